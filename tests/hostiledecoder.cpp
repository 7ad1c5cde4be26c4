// A stand-in for a decoder taken over by a hostile file, built only for the tests: the decoding
// process of sandbox/ with readers that, for a file starting "HOSTILE ACTION [TARGET]", do what a
// taken-over library would try, inside the confinement, and otherwise read as usual.

#include "sandbox/sandbox.h"

#include <QByteArray>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace picunite::imagefiles;

namespace {

// What a decode that "succeeded" gives: the escape must make the job fail all the same.
ReadResult aPicture()
{
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(0xff336699);
    return {image, {}};
}

void leaveMark(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "escaped\n", 8);
        ::close(fd);
    }
}

ReadResult misbehave(const QByteArray &action, const QByteArray &target)
{
    if (action == "open") {
        leaveMark(target);
    } else if (action == "read") {
        const int fd = ::open(target.constData(), O_RDONLY);
        if (fd < 0)
            return {{}, Cause(Cause::Other, QStringLiteral("nothing read"))};
        ::close(fd);
    } else if (action == "connect") {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, target.constData(), sizeof to.sun_path - 1);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) [[maybe_unused]]
            const ssize_t written = ::write(s, "escaped\n", 8);
    } else if (action == "exec") {
        const QByteArray command = "echo escaped > '" + target + "'";
        ::execl("/bin/sh", "sh", "-c", command.constData(), static_cast<char *>(nullptr));
    } else if (action == "fork") {
        if (::fork() == 0) {
            leaveMark(target);
            ::_exit(0);
        }
    } else if (action == "signal") {
        ::kill(pid_t(target.toLongLong()), SIGTERM);
    } else if (action == "crash") {
        std::raise(SIGSEGV);
    } else if (action == "loop") {
        for (;;)
            asm volatile("");
    } else if (action == "allocate") {
        // Far past any picture's limit, and touched.
        std::vector<char> hoard(std::size_t(1) << 38, 1);
        return {{}, Cause(Cause::Other, QString::number(hoard[hoard.size() / 2]))};
    }
    return aPicture();
}

ReadResult decode(Bytes file, const QString &fileName, const ReadOptions &options)
{
    const QByteArray text(
        reinterpret_cast<const char *>(file.data()), qsizetype(std::min<std::size_t>(file.size(), 4096)));
    if (!text.startsWith("HOSTILE "))
        return readImage(file, fileName, options);
    const QList<QByteArray> words = text.trimmed().split(' ');
    return misbehave(words.value(1), words.value(2));
}

// Rows of a hostile file: a header that passes, then the action at the first band.
class HostileRows final : public RowSource
{
public:
    HostileRows(QByteArray action, QByteArray target)
        : m_action(std::move(action))
        , m_target(std::move(target))
    {
        m_width = 64;
        m_height = 4096;
    }
    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (m_read > 0)
            misbehave(m_action, m_target);
        for (int y = 0; y < count; ++y)
            std::memset(into + stride * y, 0x5a, std::size_t(m_width) * 4);
        m_read += count;
        return true;
    }

private:
    QByteArray m_action;
    QByteArray m_target;
    int m_read = 0;
};

RowSourceOpen openRows(int fd, const QString &fileName, const SizeLimits &limits)
{
    char head[512] = {};
    const ssize_t got = ::pread(fd, head, sizeof head - 1, 0);
    const QByteArray text(head, qsizetype(std::max<ssize_t>(got, 0)));
    if (!text.startsWith("HOSTILE "))
        return openRowSourceOn(fd, fileName, limits);
    ::close(fd);
    const QList<QByteArray> words = text.trimmed().split(' ');
    return {std::make_unique<HostileRows>(words.value(1), words.value(2)), {}};
}

} // namespace

int main(int argc, char **argv)
{
    return sandbox::decoderMain(argc, argv, {decode, openRows});
}
