// The layer's entry points: the decoding templates they fork from, and a process of its own for
// every file.

#include "base/programfolder.h"
#include "imagefiles/formats.h"
#include "imagefiles/sandbox/bandsource.h"
#include "imagefiles/sandbox/parent.h"
#include "imagefiles/sandbox/sandbox.h"
#include "imagefiles/sandbox/wholeread.h"

#include <QFile>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::imagefiles::sandbox {

namespace {

// The address space a process may map in all, beyond its template's: three times the largest
// picture it may produce, and a margin for the libraries' own state.
quint64 addressSpaceFor(double pictureBytes)
{
    return quint64(std::min(3 * pictureBytes + double(1ULL << 30), 1e15));
}

class Pool
{
public:
    Pool()
    {
        const QByteArray setting = qgetenv("PICUNITE_SANDBOX").toLower();
        m_inProcess = setting == "off" || setting == "0" || setting == "no";
    }

    bool inProcess() const { return m_inProcess; }

    // A process for one request, from the template for `modernFormats`, started if need be; a
    // template that has gone is replaced, once.
    std::unique_ptr<ForkedProcess> fork(
        bool modernFormats, quint64 cpu, quint64 addressSpace, Clock::time_point deadline, Cause &failure)
    {
        const std::size_t slot = m_next++;
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<DecodingTemplate> from = templateFor(modernFormats, slot, failure);
            if (!from)
                return nullptr;
            if (std::unique_ptr<ForkedProcess> process = from->fork(cpu, addressSpace, deadline, failure))
                return process;
            if (from->alive())
                return nullptr;
            const std::lock_guard lock(m_guard);
            for (auto &held : m_templates[modernFormats])
                if (held == from)
                    held.reset();
        }
        return nullptr;
    }

    // A template forks its processes one after another: as many templates as jobs run at once
    // (up to MaxTemplates, and no more than the jobs there are) fork for them side by side.
    void setCount(int count)
    {
        const std::lock_guard lock(m_guard);
        m_count = std::clamp(count, 1, MaxTemplates);
    }

    void prepareFor(int jobs)
    {
        if (m_inProcess)
            return;
        const std::lock_guard lock(m_guard);
        const auto count = std::size_t(std::clamp(jobs, 1, m_count));
        if (m_templates[0].size() < count)
            m_templates[0].resize(count);
        // Those with the module load dozens of libraries each: two at most.
        if (m_templates[1].size() < std::min<std::size_t>(count, 2))
            m_templates[1].resize(std::min<std::size_t>(count, 2));
        Cause ignored;
        for (auto &one : m_templates[0]) // started now, they set themselves up meanwhile
            if (!one)
                one = startTemplate(false, ignored);
    }

    void prepare(bool modernFormats)
    {
        Cause ignored;
        if (!m_inProcess)
            templateFor(modernFormats, 0, ignored);
    }

    void setCatalogue(const QByteArray &catalogue)
    {
        const std::lock_guard lock(m_guard);
        m_catalogue = catalogue;
        for (auto &held : m_templates)
            for (auto &one : held)
                if (one && !one->giveCatalogue(catalogue))
                    one.reset(); // started with another one
    }

    void adoptForkedHere(pid_t pid, Descriptor socket)
    {
        const std::lock_guard lock(m_guard);
        m_templates[0][0] = DecodingTemplate::forkedHere(pid, std::move(socket));
        m_templates[0][0]->giveCatalogue(m_catalogue);
    }

    void setProgram(const QString &program)
    {
        const std::lock_guard lock(m_guard);
        m_program = QFile::encodeName(program);
        clear();
    }

    unsigned confinement()
    {
        const std::lock_guard lock(m_guard);
        for (const auto &held : m_templates)
            for (const auto &one : held)
                if (one)
                    return one->confinement();
        return 0;
    }

private:
    void clear()
    {
        for (auto &held : m_templates)
            for (auto &one : held)
                one.reset();
    }

    // The template of `slot`; while it is still starting, the first one, which started first.
    std::shared_ptr<DecodingTemplate> templateFor(bool modernFormats, std::size_t slot, Cause &failure)
    {
        const std::lock_guard lock(m_guard);
        auto &held = m_templates[modernFormats];
        std::shared_ptr<DecodingTemplate> &chosen = held[slot % held.size()];
        if (!chosen || !chosen->alive())
            chosen = startTemplate(modernFormats, failure);
        if (chosen && chosen->readyNow())
            return chosen;
        if (!held[0] || !held[0]->alive())
            held[0] = startTemplate(modernFormats, failure);
        return held[0];
    }

    std::shared_ptr<DecodingTemplate> startTemplate(bool modernFormats, Cause &failure)
    {
        QByteArrayList candidates;
        if (!m_program.isEmpty())
            candidates << m_program;
        else
            candidates << programFolder() + "/" PICUNITE_MODULE_FROM_BINDIR "/picunite-decode"
                       << QByteArray(PICUNITE_MODULE_DIR "/picunite-decode");
        failure = causes::decoderMissing(); // only when none is there to run
        for (const QByteArray &program : candidates)
            if (::access(program.constData(), X_OK) == 0)
                return DecodingTemplate::start(program, m_catalogue, modernFormats, failure);
        return nullptr;
    }

    std::mutex m_guard;
    bool m_inProcess = false;
    static constexpr int MaxTemplates = 8;
    // For all formats but HEIF, AVIF and JPEG XL; for those (started when the first one comes).
    std::vector<std::shared_ptr<DecodingTemplate>> m_templates[2]
        = {std::vector<std::shared_ptr<DecodingTemplate>>(1), std::vector<std::shared_ptr<DecodingTemplate>>(1)};
    int m_count = 1; // the jobs that run at once
    std::atomic<std::size_t> m_next{0};
    QByteArray m_catalogue;
    QByteArray m_program;
};

Pool &pool()
{
    static Pool instance;
    return instance;
}

// Whether the regular file open as `fd` starts as a HEIF, AVIF or JPEG XL file does: the
// signatures over its first bytes, nothing decoded. It only picks the template to fork from; the
// process makes its own judgement of the whole file.
bool looksModern(int fd, const QString &fileName)
{
    uchar head[512];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got <= 0)
        return false;
    return readByModule(sniffFormat(Bytes(head, std::size_t(got)), fileName));
}

qint64 fileSize(int fd)
{
    struct stat status
    { };
    return ::fstat(fd, &status) == 0 ? qint64(status.st_size) : 0;
}

double limitArea(const SizeLimits &limits)
{
    return double(std::min(limits.maxArea, limits.maxSide * limits.maxSide));
}

// One request for the file open as `file`, from the template for `modernFormats`.
ReadResult decodeOnce(
    Descriptor file, const QString &fileName, const ReadOptions &options, bool modernFormats, bool &elsewhere)
{
    const Clock::time_point began = Clock::now();
    const double area = areaBound(fileSize(file.get()), limitArea(options.limits));
    Cause failure;
    // The process of a band source opened for this file only to learn its size, if one is left.
    std::unique_ptr<ForkedProcess> process = modernFormats ? nullptr : processLeftFor(identityOf(file.get()));
    if (process)
        process->bringDeadlineTo(began + wallTime(area));
    else
        process = pool().fork(modernFormats, cpuSeconds(area, options.threads),
            addressSpaceFor(limitArea(options.limits) * 4), began + wallTime(area), failure);
    if (!process)
        return {{}, failure};
    return readWhole(*process, std::move(file), fileName, options, elsewhere);
}

} // namespace

std::optional<ReadResult> decodeFile(int fd, const QString &fileName, const ReadOptions &options)
{
    Descriptor file(fd);
    if (pool().inProcess())
        return std::nullopt;
    bool elsewhere = false;
    const bool modern = looksModern(file.get(), fileName);
    Descriptor second(modern ? -1 : ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    ReadResult result = decodeOnce(std::move(file), fileName, options, modern, elsewhere);
    // A HEIF, AVIF or JPEG XL file goes on to a process forked from the template with their module.
    if (elsewhere && second.valid())
        result = decodeOnce(std::move(second), fileName, options, true, elsewhere);
    else if (elsewhere)
        result = {{}, causes::decoderFailed()};
    return result;
}

std::optional<RowSourceOpen> openRows(int fd, const QString &fileName, const SizeLimits &limits)
{
    Descriptor file(fd);
    if (pool().inProcess())
        return std::nullopt;
    const Clock::time_point began = Clock::now();
    const double area = areaBound(fileSize(file.get()), limitArea(limits));
    const double side = double(limits.maxSide) * 4;
    const double ring = 3 * std::max(double(2 << 20), side) + 256 * side;
    Cause failure;
    // The whole picture's time runs while the process keeps the reader waiting, not while the
    // reader works: its process's own deadline is its CPU time.
    std::unique_ptr<ForkedProcess> process
        = pool().fork(false, cpuSeconds(area, 1), addressSpaceFor(ring), NoDeadline, failure);
    if (!process)
        return RowSourceOpen{nullptr, failure};
    return openBands(std::move(process), std::move(file), fileName, limits, began + wallTime(area), area);
}

void forkTemplateAtStart(int argc, char **argv)
{
    if (argc < 1 || pool().inProcess())
        return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return; // the first request starts picunite-decode instead
    Descriptor mine(pair[0]), theirs(pair[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The template's descriptors as picunite-decode has them: its standard streams lead
        // nowhere, the program is on 3.
        const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(nowhere, stream);
        ::dup2(theirs.get(), 3);
        char *arguments[] = {argv[0], nullptr};
        ::_exit(decoderMain(1, arguments, standardHooks()));
    }
    if (pid > 0)
        pool().adoptForkedHere(pid, std::move(mine));
}

bool inUse()
{
    return !pool().inProcess();
}

unsigned confinement()
{
    return pool().confinement();
}

void setProcessCount(int count)
{
    pool().setCount(count);
}

void setCatalogue(const QByteArray &catalogue)
{
    pool().setCatalogue(catalogue);
}

void setDecoderProgram(const QString &program)
{
    pool().setProgram(program);
}

void prepare(int count)
{
    pool().prepare(false);
    pool().prepareFor(count);
}

void prepareFor(const QStringList &files)
{
    if (pool().inProcess())
        return;
    for (const QString &file : files) {
        // Non-blocking: a FIFO or a device given as a picture must not hold the program here.
        const Descriptor fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd.valid())
            continue;
        struct stat status
        { };
        if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && looksModern(fd.get(), file)) {
            pool().prepare(true);
            return;
        }
    }
}

} // namespace picunite::imagefiles::sandbox
