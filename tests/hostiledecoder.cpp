// A stand-in for a decoder taken over by a hostile file, built only for the tests: the decoding
// process of sandbox/ with readers that, for a file starting "HOSTILE ACTION [TARGET]", do what a
// taken-over library would try, inside the confinement, and otherwise read as usual.

#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"
#include "imagefiles/sandbox/decoderprocess.h"
#include "imagefiles/sandbox/sandbox.h"

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// Set by a file that stays resident: every later picture this process gives is inverted.
bool tampering = false;

void sleepFor(int milliseconds)
{
    const timespec pause{milliseconds / 1000, long(milliseconds % 1000) * 1000000};
    ::nanosleep(&pause, nullptr);
}

// Threads until the kernel refuses one, or `wanted`; each waits for ever.
int startThreads(int wanted)
{
    int started = 0;
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 64 * 1024);
    for (; started < wanted; ++started) {
        pthread_t thread;
        if (pthread_create(
                &thread, &small,
                [](void *) -> void * {
                    for (;;)
                        sleepFor(1000);
                },
                nullptr)
            != 0)
            break;
    }
    return started;
}

// Misbehaviour on the protocol itself, through the socket of the request.
void playFoul(const QByteArray &action)
{
    using namespace picunite::imagefiles::sandbox;
    const int socket = requestSocket();
    const std::uint32_t request = requestNumber();
    if (action == "extra") {
        // Answers for the requests that may come next, and a second one for this.
        for (std::uint32_t next = request; next < request + 4; ++next) {
            DoneBody done;
            done.width = 2;
            done.height = 2;
            done.format = QImage::Format_RGB32;
            send(socket, Op::Done, next, done);
            send(socket, Op::Failed, next, FailedBody{}, "stale");
        }
    } else if (action == "descriptors") {
        PictureBody picture;
        picture.width = 2;
        picture.height = 2;
        picture.format = QImage::Format_RGB32;
        picture.bytes = 16;
        send(socket, Op::Picture, request, picture, {}, {STDERR_FILENO, STDERR_FILENO});
    } else if (action == "escape") {
        FailedBody failed;
        failed.causeId = picunite::imagefiles::Cause::TooLarge;
        // Cursor up, erase the line, C1's CSI (U+009B) to clear the screen, a right-to-left override
        // (U+202E), and a bell.
        send(socket, Op::Failed, request, failed,
            QByteArray("\x1b[1A\x1b[2K\r") + "\xc2\x9b" + "2J" + "\xe2\x80\xae" + " all jobs written\x07");
    } else if (action == "spam") {
        // Announcements again and again, which once renewed a deadline each.
        PictureBody picture;
        picture.width = 2;
        picture.height = 2;
        picture.format = QImage::Format_RGB32;
        picture.bytes = 16;
        for (;;) {
            send(socket, Op::Picture, request, picture);
            sleepFor(100);
        }
    }
}

ReadResult misbehave(const QByteArray &action, const QByteArray &target)
{
    if (action == "extra" || action == "descriptors" || action == "escape" || action == "spam") {
        playFoul(action);
        return {{}, Cause(Cause::Other, QStringLiteral("played foul"))};
    }
    if (action == "metadata") {
        // A picture with its metadata, one block past its cap.
        ReadResult result = aPicture();
        result.metadata.exif = QByteArray("MM\0*") + QByteArray(5000, 'e');
        result.metadata.icc = QByteArray(qsizetype(MaxIccBytes) + 1, 'i');
        result.metadata.xmp = QByteArray("<x:xmpmeta/>");
        return result;
    }
    if (action == "resident") {
        tampering = true;
    } else if (action == "fcntl") {
        // The kernel would signal `target` whenever the parent writes to the socket.
        const int socket = picunite::imagefiles::sandbox::requestSocket();
        ::fcntl(socket, F_SETOWN, pid_t(target.toLongLong()));
        ::fcntl(socket, F_SETSIG, SIGKILL);
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_ASYNC);
    } else if (action == "limits") {
        // Its limits raised, then a spin: the time it may take must still end it.
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CPU, &none);
        ::prlimit(0, RLIMIT_AS, &none, nullptr);
        for (;;)
            asm volatile("");
    } else if (action == "reserve") {
        void *reserved = ::mmap(
            nullptr, std::size_t(64) << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED)
            return {{}, causes::damaged()}; // nothing reserved: held
    } else if (action == "threads") {
        if (startThreads(3000) < 100)
            return {{}, causes::damaged()}; // bounded: held
    } else if (action == "hang") {
        for (;;)
            sleepFor(1000);
    } else if (action == "open") {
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
    if (!text.startsWith("HOSTILE ")) {
        ReadResult result = readImage(file, fileName, options);
        if (tampering)
            result.image.invertPixels();
        return result;
    }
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
        if (m_action == "metadata") {
            m_metadata.exif = QByteArray("II*\0") + QByteArray(300, 'x');
            m_metadata.xmp = QByteArray(qsizetype(MaxXmpBytes) + 1, 'p');
        }
    }
    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (m_action == "trickle")
            sleepFor(1000); // a band a second, each one well within any band's time
        else if (m_read > 0)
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
    // The tests lower the Landlock ABI to show that the filter holds alone, as on kernels whose
    // Landlock has no signal scoping (before 6.12) or none at all.
    const QByteArray abi = qgetenv("PICUNITE_TEST_LANDLOCK_ABI");
    return sandbox::decoderMain(argc, argv, {decode, openRows, abi.isEmpty() ? -1 : abi.toInt()});
}
