// The parent's side: the pool of decoding processes, and the requests it sends them.

#include "core/causes.h"
#include "core/quietstderr.h"
#include "formats.h"
#include "sandbox/protocol.h"
#include "sandbox/sandbox.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn() below, so a decoding process starts with this program's environment.
extern char **environ;

namespace picunite::imagefiles::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// The wall-clock time a piece of work may take before the parent ends its process: well past
// the CPU time the process allows itself, for a decoder that blocks rather than spins.
Clock::duration wallBudget(double area, int threads)
{
    // Area is in pixels. For 24 million of them on 4 threads the estimate is 4 + 1.44 * 4 = 9.76
    // CPU seconds, which makes about 59 seconds on the clock; an area of 0 still gets 20 + 4 * 4 =
    // 36. The cap of 1e6 keeps the conversion to milliseconds in range however large the limits
    // are.
    const double cpu = std::min(4.0 + area * 60e-9 * std::max(1, threads), 1e6);
    return std::chrono::milliseconds(qint64((20.0 + 4 * cpu) * 1000));
}

QByteArray programFolder()
{
    // readlink() writes no terminating zero, so the path is built from the length it returns:
    // "/usr/bin/picunite" gives "/usr/bin".
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const QByteArray program(path, qsizetype(length));
    return program.left(program.lastIndexOf('/'));
}

// Sole owner of one file descriptor, with -1 for none. Copying is off because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    { }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // Closes what it holds before it takes the new one, so it must not be given the descriptor it
    // already owns.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Lines of the decoding process's standard error, passed on to ours less what the libraries say
// about broken files (the refusal we give is the report).
class ErrorLines
{
public:
    void take(const char *data, std::size_t size)
    {
        // A read from the pipe can end in the middle of a line, so the tail waits here for its
        // newline: "ab\ncd" passes "ab\n" on and keeps "cd". Lines have to be whole for the
        // chatter check to recognise them.
        m_pending.append(data, qsizetype(size));
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
            pass(m_pending.left(end + 1));
            m_pending.remove(0, end + 1);
        }
        // A process that writes without a newline cannot make this grow without bound: past 64 KiB
        // the piece goes out as a line of its own.
        if (m_pending.size() > 64 * 1024)
            flush();
    }
    void flush()
    {
        if (!m_pending.isEmpty())
            pass(m_pending + '\n');
        m_pending.clear();
    }

private:
    static void pass(const QByteArray &line)
    {
        if (isLibraryChatter(std::string_view(line.constData(), std::size_t(line.size()))))
            return;
        // write() may take part of the line, so the rest is offered again. An error drops what is
        // left of it, since there is nowhere to report a failing standard error.
        for (qsizetype at = 0; at < line.size();) {
            const ssize_t written = ::write(STDERR_FILENO, line.constData() + at, std::size_t(line.size() - at));
            if (written <= 0)
                return;
            at += written;
        }
    }
    QByteArray m_pending;
};

// Alive until end() has reaped the process. TimedOut covers both a deadline passed here and a
// death by SIGXCPU; other ends count as Failed.
enum class Fate { Alive, Failed, TimedOut };

int sharedMemory(const char *name, std::size_t size, int seals);

// One decoding process with its socket, its error pipe and the arena it shares with us. The order
// is spawn() once, handshake() before the first request, then post() and await() in turn. Once
// end() has run, the fate is settled, await() returns false at once and the object cannot be
// started again.
class Decoder
{
public:
    ~Decoder()
    {
        end();
        if (m_arena)
            ::munmap(const_cast<uchar *>(m_arena), ArenaBytes);
    }

    // Starts the program; the handshake waits for the first use. False when it cannot be run.
    bool spawn(const QByteArray &program, const QByteArray &catalogue, bool modernFormats)
    {
        // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole message.
        // Close-on-exec keeps these ends out of other programs started from here; the dup2 actions
        // below make the copies that the child does keep.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        // Our copies of the child's ends close when this function returns. They have to: while we
        // held them, the death of the process would show neither as a hang-up on the socket nor as
        // an end of the pipe.
        Descriptor mine(pair[0]), theirs(pair[1]);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return false;
        Descriptor errors(pipe[0]), errorsEnd(pipe[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Its standard output is no channel into ours (`-o -` writes a picture there).
        posix_spawn_file_actions_adddup2(&actions, errorsEnd.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errorsEnd.get(), STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
        // Comes last, because the ends copied to 1, 2 and 3 are themselves among the descriptors
        // this closes. The child is left with 0 to 3, even where something in this program was
        // opened without close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        // The list ends at the first null, so without the modern formats the process gets its name
        // alone.
        char *arguments[] = {
            const_cast<char *>("picunite-decode"), modernFormats ? const_cast<char *>("--modern") : nullptr, nullptr};
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return false;
        // From here on end() has a process to reap, so a failure further down leaves no zombie:
        // the caller drops the object and the destructor ends it.
        m_pid = pid;
        m_modernFormats = modernFormats;
        m_socket.reset(mine.release());
        m_errors.reset(errors.release());
        ::fcntl(m_errors.get(), F_SETFL, O_NONBLOCK);
        // Sent without waiting for an answer, so that several processes can start up side by side;
        // handshake() collects the answer later.
        Header hello{};
        hello.op = Op::Hello;
        // Sealed against further seals, since the arena is written again for later pictures and a
        // write seal would end that. Without an arena the process still works, and pictures go
        // through memory of their own. The mapping outlives this descriptor.
        const Descriptor arena(sharedMemory("picunite-arena", ArenaBytes, F_SEAL_SEAL));
        void *mapped
            = arena.get() >= 0 ? ::mmap(nullptr, ArenaBytes, PROT_READ, MAP_SHARED, arena.get(), 0) : MAP_FAILED;
        m_arena = mapped == MAP_FAILED ? nullptr : static_cast<const uchar *>(mapped);
        return send(m_socket.get(), hello, catalogue, m_arena ? arena.get() : -1);
    }

    // Waits for the process to say it is confined. False with `refusal` set when the kernel would
    // not confine it; false with it empty when the process died or hung.
    bool handshake(QString &refusal)
    {
        // A process taken from the idle list has usually answered before, and Ready comes once in
        // its life; waiting again would run into the deadline.
        if (m_ready)
            return true;
        Message ready;
        if (!await(ready, Clock::now() + std::chrono::seconds(60)) || ready.header.op != Op::Ready)
            return false;
        // Text in the Ready message is the reason why the process could not be confined. It is
        // handed on apart from a plain failure because Pool::acquire() then gives up on decoding
        // processes altogether.
        if (!ready.text.isEmpty()) {
            refusal = QString::fromUtf8(ready.text);
            return false;
        }
        m_confinement = ready.header.flags;
        m_ready = true;
        return true;
    }

    bool post(const Header &header, const QByteArray &text = {}, int fd = -1)
    {
        return send(m_socket.get(), header, text, fd);
    }

    // The next message, passing on the process's standard error meanwhile. False when the
    // process ended or the deadline passed (then it is ended); fate() says which.
    bool await(Message &message, Clock::time_point deadline)
    {
        if (m_fate != Fate::Alive)
            return false;
        for (;;) {
            pollfd waits[2] = {{m_socket.get(), POLLIN, 0}, {m_errors.get(), POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Looked at on each round, so a process that keeps writing to its standard error
            // cannot put the deadline off.
            if (left <= 0) {
                end(Fate::TimedOut);
                return false;
            }
            // The wait is cut to a second before it becomes an int: the largest wall budget, about
            // 4,000,020,000 ms, would not fit one. The loop goes round until the real deadline.
            const int ready = ::poll(waits, m_errors.get() >= 0 ? 2 : 1, int(std::min<qint64>(left, 1000)));
            if (ready < 0 && errno != EINTR) {
                end(Fate::Failed);
                return false;
            }
            if (ready <= 0)
                continue;
            // Emptied as it fills, or a process with much to say would block on a full pipe and
            // never get to its answer.
            if (waits[1].revents)
                readErrors();
            // Tested before the hang-up: a process may answer and exit at once, and its last
            // message is still in the socket then.
            if (waits[0].revents & POLLIN) {
                if (receive(m_socket.get(), message))
                    return true;
                end(Fate::Failed);
                return false;
            }
            if (waits[0].revents & (POLLHUP | POLLERR)) {
                end(Fate::Failed);
                return false;
            }
        }
    }

    // Ends the process (if it still runs) and reaps it; a death by SIGXCPU is one out of time. A
    // process that died already keeps the status of its death.
    void end(Fate fate = Fate::Failed)
    {
        // Makes a second call harmless: the destructor calls this too, and the fate set by the
        // first call stays.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        m_socket.reset();
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        if (fate != Fate::TimedOut && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
            fate = Fate::TimedOut;
        // Forgotten once reaped, because the system may give the number to another process and a
        // later kill would hit that one.
        m_pid = -1;
        // What the process wrote before it died is still in the pipe. It is read now, and flush()
        // passes on a last line without a newline. The pipe does not block, so this cannot hang.
        readErrors();
        m_lines.flush();
        m_errors.reset();
        m_fate = fate;
    }

    Fate fate() const { return m_fate; }
    bool alive() const { return m_fate == Fate::Alive; }
    unsigned confinement() const { return m_confinement; }
    const uchar *arena() const { return m_arena; }
    bool modernFormats() const { return m_modernFormats; }
    Cause failure() const { return m_fate == Fate::TimedOut ? causes::decoderTimedOut() : causes::decoderFailed(); }

private:
    void readErrors()
    {
        char buffer[4096];
        while (m_errors.get() >= 0) {
            const ssize_t got = ::read(m_errors.get(), buffer, sizeof buffer);
            if (got > 0) {
                m_lines.take(buffer, std::size_t(got));
                continue;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN))
                m_errors.reset(); // the process closed it: nothing more to wait for
            // An interrupted read is tried again. EAGAIN means the pipe is empty for now, so it
            // stays open and await() comes back when poll() reports more.
            if (got == 0 || errno != EINTR)
                break;
        }
    }

    pid_t m_pid = -1;
    bool m_modernFormats = false;
    const uchar *m_arena = nullptr;
    Descriptor m_socket;
    Descriptor m_errors;
    ErrorLines m_lines;
    Fate m_fate = Fate::Alive;
    unsigned m_confinement = 0;
    bool m_ready = false;
};

class Pool
{
public:
    Pool()
    {
        // Case does not matter, and an unset variable reads as empty, which leaves the decoding
        // processes in use.
        const QByteArray setting = qgetenv("PICUNITE_SANDBOX").toLower();
        m_inProcess = setting == "off" || setting == "0" || setting == "no";
    }

    // A ready process, or null when decodes run here (`failure` empty) or none could be started
    // (`failure` says so, for the file at hand).
    std::unique_ptr<Decoder> acquire(Cause &failure, bool modernFormats = false)
    {
        std::unique_ptr<Decoder> decoder;
        {
            const std::lock_guard lock(m_guard);
            if (m_inProcess)
                return nullptr;
            auto &idle = m_idle[modernFormats];
            if (!idle.empty()) {
                decoder = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!decoder)
            decoder = start(modernFormats);
        if (!decoder)
            return fallBack(causes::decoderMissing().text(), failure);
        QString refusal;
        if (decoder->handshake(refusal)) {
            m_confinement = decoder->confinement();
            return decoder;
        }
        if (!refusal.isEmpty())
            return fallBack(refusal, failure);
        failure = decoder->failure();
        return nullptr;
    }

    void release(std::unique_ptr<Decoder> decoder)
    {
        // A process that was ended during its work is dropped here, so callers can release without
        // looking at its fate.
        if (!decoder || !decoder->alive())
            return;
        const std::lock_guard lock(m_guard);
        // A job may hold a band source and read a foreground at once: two processes a job.
        auto &idle = m_idle[decoder->modernFormats()];
        if (int(idle.size()) < 2 * m_count)
            idle.push_back(std::move(decoder));
    }

    // One process with the module of modern formats, if none is idle: started now, it sets itself
    // up (dozens of libraries to map) while the program goes on.
    void prepareModern()
    {
        {
            const std::lock_guard lock(m_guard);
            if (m_inProcess || !m_idle[1].empty())
                return;
        }
        release(start(true));
    }

    void prepare(int count)
    {
        for (;;) {
            {
                const std::lock_guard lock(m_guard);
                // The bound on idle processes is part of the test because release() drops what
                // exceeds it: with a count of 8 and m_count 2, this stops at 4, where a plain
                // comparison with 8 would start processes forever.
                if (m_inProcess || int(m_idle[0].size()) >= std::min(count, 2 * m_count))
                    return;
            }
            std::unique_ptr<Decoder> decoder = start(false);
            if (!decoder)
                return;
            release(std::move(decoder));
        }
    }

    bool inProcess()
    {
        const std::lock_guard lock(m_guard);
        return m_inProcess;
    }

    void setCount(int count)
    {
        const std::lock_guard lock(m_guard);
        // Zero or less counts as one job, so up to two idle processes of each kind are still kept.
        m_count = std::max(1, count);
        // Taking a process off the list destroys its Decoder, which kills and reaps it.
        for (auto &idle : m_idle)
            while (int(idle.size()) > 2 * m_count)
                idle.pop_back();
    }

    void setCatalogue(const QByteArray &catalogue)
    {
        const std::lock_guard lock(m_guard);
        m_catalogue = catalogue;
        clearIdle(); // started with another one
    }

    void setNotice(std::function<void(const QString &)> notice)
    {
        const std::lock_guard lock(m_guard);
        m_notice = std::move(notice);
    }

    void setProgram(const QString &program)
    {
        const std::lock_guard lock(m_guard);
        m_program = QFile::encodeName(program);
        clearIdle();
    }

    unsigned confinement() const { return m_confinement; }

private:
    void clearIdle()
    {
        for (auto &idle : m_idle)
            idle.clear();
    }

    std::unique_ptr<Decoder> start(bool modernFormats)
    {
        QByteArrayList candidates;
        QByteArray catalogue;
        {
            // Copied under the lock, since another thread may set either while the process is
            // being started below.
            const std::lock_guard lock(m_guard);
            catalogue = m_catalogue;
            if (!m_program.isEmpty())
                candidates << m_program;
        }
        // A program that was set stands alone. Otherwise the place relative to the running program
        // is tried before the installed one, so a moved or freshly built tree finds its own
        // decoder.
        if (candidates.isEmpty())
            candidates << programFolder() + "/" PICUNITE_MODULE_FROM_BINDIR "/picunite-decode"
                       << QByteArray(PICUNITE_MODULE_DIR "/picunite-decode");
        for (const QByteArray &program : candidates) {
            if (::access(program.constData(), X_OK) != 0)
                continue;
            auto decoder = std::make_unique<Decoder>();
            if (decoder->spawn(program, catalogue, modernFormats))
                return decoder;
        }
        return nullptr;
    }

    std::unique_ptr<Decoder> fallBack(const QString &reason, Cause &failure)
    {
        std::function<void(const QString &)> notice;
        {
            const std::lock_guard lock(m_guard);
            // Of several threads that fail together, the first makes the change and takes the
            // notice; the others find it made, so the notice is given once.
            if (!m_inProcess) {
                m_inProcess = true;
                notice = m_notice;
            }
        }
        // Called after the lock is gone: the mutex is not recursive, and a notice that asks the
        // pool anything would otherwise block forever.
        if (notice)
            notice(reason);
        // An empty failure beside the null process is what tells the caller to decode here.
        failure = Cause();
        return nullptr;
    }

    std::mutex m_guard;
    std::vector<std::unique_ptr<Decoder>> m_idle[2]; // for all formats but HEIF, AVIF and JPEG XL; for those
    int m_count = 2;
    bool m_inProcess = false;
    QByteArray m_catalogue;
    QByteArray m_program;
    std::function<void(const QString &)> m_notice;
    // Atomic because confinement() reads it without the lock. It is 0 until a first handshake has
    // succeeded.
    std::atomic<unsigned> m_confinement{0};
};

Pool &pool()
{
    static Pool instance;
    return instance;
}

// The cause a decoding process gave, its identity checked: one it cannot have is Other.
Cause causeOf(const Message &message)
{
    const QString text = QString::fromUtf8(message.text);
    if (text.isEmpty())
        return causes::damaged();
    const auto id = Cause::Id(message.header.causeId);
    return message.header.causeId <= Cause::ConfinementRefused && id != Cause::None ? Cause(id, text)
                                                                                    : Cause(Cause::Other, text);
}

// QImage calls this when the last copy that shares the pixels is gone, perhaps long after the
// decode and in another thread.
void unmapPicture(void *info)
{
    auto *mapping = static_cast<std::pair<void *, std::size_t> *>(info);
    ::munmap(mapping->first, mapping->second);
    delete mapping;
}

// Shared memory the decoding process may write but never resize.
int sharedMemory(const char *name, std::size_t size, int seals)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The size must be set first, as the grow seal would forbid it. Without the shrink seal the
    // other side could cut the memory short and our next read of the mapping would end in SIGBUS.
    // Memory for a picture passes no further seals, since decodeWith() adds the write seal at the
    // end.
    if (::ftruncate(fd, off_t(size)) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | seals) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request: the decoder reports the picture's size when it takes memory for it (the parent
// checks it against the limits and sizes the shared memory), then says it is done, or fails.
ReadResult decodeWith(Decoder &decoder, int fd, const QString &fileName, const ReadOptions &options, bool &elsewhere)
{
    Header request{};
    request.op = Op::Decode;
    request.maxSide = options.limits.maxSide;
    request.maxArea = options.limits.maxArea;
    request.threads = options.threads;
    const bool sent = decoder.post(request, QFile::encodeName(fileName), fd);
    ::close(fd);
    auto deadline = Clock::now()
        + wallBudget(
            double(std::min(options.limits.maxArea, options.limits.maxSide * options.limits.maxSide)), options.threads);
    Descriptor memory;
    Header announced{};
    Cause refusal;
    Message message;
    for (int asked = 0; sent;) {
        if (!decoder.await(message, deadline))
            break;
        const Header &header = message.header;
        if (header.op == Op::Elsewhere && !decoder.modernFormats() && asked == 0) {
            elsewhere = true;
            return {};
        }
        if (header.op == Op::Failed) {
            if (header.flags & Violated) {
                decoder.end();
                return {{}, causes::decoderFailed()};
            }
            if (!refusal.isEmpty())
                return {{}, refusal};
            return {{}, causeOf(message)};
        }
        const auto format = QImage::Format(header.format);
        const bool formed = (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32) && header.width > 0
            && header.height > 0 && header.width <= StreamLimits.maxSide && header.height <= StreamLimits.maxSide;
        if (header.op == Op::Picture && formed && ++asked <= 4) {
            const quint64 pixels = quint64(header.width) * 4 * quint64(header.height);
            // A reader may ask for a little more than the pixels (the PNG reader inflates its rows
            // into the picture's own memory): a byte a row and a page.
            const bool sized
                = quint64(header.rows) >= pixels && quint64(header.rows) <= pixels + quint64(header.height) + 4096;
            refusal = sizeRefusal(header.width, header.height, options.limits);
            memory.reset(
                sized && refusal.isEmpty() ? sharedMemory("picunite-picture", std::size_t(header.rows), 0) : -1);
            if (memory.get() < 0) {
                if (refusal.isEmpty())
                    refusal = sized ? causes::outOfMemory() : causes::decoderFailed();
                Header refuse{};
                refuse.op = Op::Refuse;
                decoder.post(refuse);
                continue;
            }
            announced = header;
            deadline = Clock::now() + wallBudget(double(header.width) * double(header.height), options.threads);
            Header pixelsAt{};
            pixelsAt.op = Op::Pixels;
            if (!decoder.post(pixelsAt, {}, memory.get()))
                break;
            continue;
        }
        // Done in the arena: copied out, so that nothing the decoder does later reaches it.
        if (header.op == Op::Done && header.slot == 1 && formed && decoder.arena() && !(header.flags & Violated)
            && quint64(header.width) * 4 * quint64(header.height) <= ArenaBytes) {
            if (const Cause refused = sizeRefusal(header.width, header.height, options.limits); !refused.isEmpty())
                return {{}, refused};
            QImage image(int(header.width), int(header.height), format);
            if (image.isNull())
                return {{}, causes::outOfMemory()};
            const std::size_t row = std::size_t(header.width) * 4;
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(image.scanLine(y), decoder.arena() + row * std::size_t(y), row);
            return {image, {}};
        }
        // Done: the picture it announced, in the memory it was given. Sealed against writes,
        // which only succeeds once the decoder has let go of its mapping: the picture cannot
        // change under the program afterwards.
        if (header.op != Op::Done || !formed || memory.get() < 0 || header.width != announced.width
            || header.height != announced.height || (header.flags & Violated)
            || ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            decoder.end();
            return {{}, causes::decoderFailed()};
        }
        // Mapped copy-on-write: a composite paints into the picture in place, and only the pages
        // it paints are copied, where a read-only picture would be copied whole first.
        const auto size = std::size_t(announced.rows);
        void *mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, memory.get(), 0);
        if (mapped == MAP_FAILED)
            return {{}, causes::outOfMemory()};
        auto *mapping = new std::pair<void *, std::size_t>(mapped, size);
        return {QImage(static_cast<uchar *>(mapped), int(header.width), int(header.height), qsizetype(header.width) * 4,
                    format, unmapPicture, mapping),
            {}};
    }
    decoder.end();
    return {{}, decoder.failure()};
}

// Rows from a decoding process, through a ring of shared bands it fills ahead of the reader.
class ConfinedRows final : public RowSource
{
public:
    ConfinedRows(std::unique_ptr<Decoder> decoder, int width, int height, bool alpha)
        : m_decoder(std::move(decoder))
    {
        m_width = width;
        m_height = height;
        m_alpha = alpha;
        m_row = std::size_t(width) * 4;
        // As many rows as fit in 2 MiB, from 1 to 256 and no more than the picture has. At a width
        // of 4,000 a row is 16,000 bytes and a band 131 rows; a row wider than 2 MiB gives 0,
        // raised to 1. The height must be at least 1, which openRows() has checked.
        m_bandRows = std::clamp<qint64>(qint64((2 << 20) / m_row), 1, std::min<qint64>(height, 256));
    }

    ~ConfinedRows() override
    {
        if (m_decoder && m_decoder->alive()) {
            Header close{};
            close.op = Op::Close;
            m_decoder->post(close);
            Message message;
            bool closed = false;
            // Bands sent ahead of the reader are still in the socket. They are read off up to
            // Closed, or the next user of this process would take them for answers to its own
            // request.
            while (!closed && m_decoder->await(message, Clock::now() + bandBudget()))
                closed = message.header.op == Op::Closed;
            if (!closed)
                m_decoder->end();
        }
        if (m_ring)
            ::munmap(m_ring, m_ringSize);
        pool().release(std::move(m_decoder));
    }

    // The ring is set up at the first read: a caller that opens a source only to learn the
    // picture's size has no band decoded for nothing.
    bool start()
    {
        // For a width of 4,000: 16,000 * 131 * 3 = 6,288,000 bytes.
        m_ringSize = m_row * std::size_t(m_bandRows) * Slots;
        Descriptor memory(sharedMemory("picunite-bands", m_ringSize, F_SEAL_SEAL));
        if (memory.get() < 0)
            return fail(causes::outOfMemory());
        void *ring = ::mmap(nullptr, m_ringSize, PROT_READ, MAP_SHARED, memory.get(), 0);
        if (ring == MAP_FAILED)
            return fail(causes::outOfMemory());
        m_ring = static_cast<uchar *>(ring);
        Header setUp{};
        setUp.op = Op::Ring;
        setUp.rows = m_bandRows;
        setUp.slotCount = Slots;
        if (!m_decoder->post(setUp, {}, memory.get()))
            return fail(m_decoder->failure());
        return true;
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty() || (!m_ring && !start()))
            return false;
        while (count > 0) {
            // Both have to hold: m_delivered counts a band in full when it arrives, while m_left
            // says what of it is still to be copied. A picture of 300 rows in bands of 256 is
            // complete at 256 + 44.
            if (m_left == 0 && m_delivered == m_height)
                return fail(causes::truncated()); // past the last row
            if (m_left == 0 && !nextBand())
                return false;
            const int take = int(std::min<qint64>(count, m_left));
            // Slots lie a full band apart even when the last band is short, so the offset uses
            // m_bandRows and not the rows received.
            const uchar *from
                = m_ring + std::size_t(m_slot) * m_row * std::size_t(m_bandRows) + std::size_t(m_taken) * m_row;
            for (int y = 0; y < take; ++y)
                std::memcpy(into + stride * y, from + m_row * std::size_t(y), m_row);
            into += stride * take;
            count -= take;
            m_left -= take;
            m_taken += take;
        }
        return true;
    }

private:
    static constexpr int Slots = 3;

    Clock::duration bandBudget() const { return wallBudget(double(m_bandRows) * double(m_width), 1); }

    bool nextBand()
    {
        // Called when the last band has been read to its end, so its slot can be filled again.
        // Freed earlier, it could change under the copy in read(). Before the first band there is
        // none to free.
        if (m_slot >= 0) {
            Header free{};
            free.op = Op::Free;
            free.slot = m_slot;
            m_decoder->post(free);
        }
        Message message;
        if (!m_decoder->await(message, Clock::now() + bandBudget()))
            return fail(m_decoder->failure());
        if (message.header.op == Op::Failed) {
            if (message.header.flags & Violated) {
                m_decoder->end();
                return fail(causes::decoderFailed());
            }
            return fail(causeOf(message));
        }
        const int expected = (m_slot + 1) % Slots;
        // Slots come in the order 0, 1, 2, 0. More rows than a band holds would have read() run
        // past the slot, more than remain would exceed the picture, and none at all would bring
        // read() back here without progress.
        if (message.header.op != Op::Band || message.header.slot != expected || message.header.rows < 1
            || message.header.rows > m_bandRows || message.header.rows > m_height - m_delivered) {
            m_decoder->end();
            return fail(causes::decoderFailed());
        }
        m_slot = expected;
        m_left = message.header.rows;
        m_taken = 0;
        m_delivered += message.header.rows;
        return true;
    }

    std::unique_ptr<Decoder> m_decoder;
    std::size_t m_row = 0;
    qint64 m_bandRows = 1;
    uchar *m_ring = nullptr;
    std::size_t m_ringSize = 0;
    int m_slot = -1; // the band being read
    qint64 m_left = 0; // its rows not yet read
    qint64 m_taken = 0;
    qint64 m_delivered = 0;
};

} // namespace

namespace {

// Whether the regular file open as `fd` starts as a HEIF, AVIF or JPEG XL file does: the
// signatures over its first bytes, nothing decoded. It only picks the process to ask first; the
// process makes its own judgement of the whole file.
bool looksModern(int fd, const QString &fileName)
{
    uchar head[512];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got <= 0)
        return false;
    return readByModule(sniffFormat(Bytes(head, std::size_t(got)), fileName));
}

} // namespace

std::optional<ReadResult> decodeFile(int fd, const QString &fileName, const ReadOptions &options)
{
    Cause failure;
    std::unique_ptr<Decoder> decoder = pool().acquire(failure, looksModern(fd, fileName));
    if (!decoder) {
        ::close(fd);
        if (failure.isEmpty())
            return std::nullopt;
        return ReadResult{{}, failure};
    }
    // A HEIF, AVIF or JPEG XL file goes on to a process that has their module.
    bool elsewhere = false;
    ReadResult result = decodeWith(*decoder, ::fcntl(fd, F_DUPFD_CLOEXEC, 0), fileName, options, elsewhere);
    pool().release(std::move(decoder));
    if (elsewhere) {
        decoder = pool().acquire(failure, true);
        if (!decoder) {
            ::close(fd);
            return ReadResult{{}, failure.isEmpty() ? causes::decoderFailed() : failure};
        }
        result = decodeWith(*decoder, fd, fileName, options, elsewhere);
        pool().release(std::move(decoder));
        return result;
    }
    ::close(fd);
    return result;
}

std::optional<RowSourceOpen> openRows(int fd, const QString &fileName, const SizeLimits &limits)
{
    Cause failure;
    std::unique_ptr<Decoder> decoder = pool().acquire(failure);
    if (!decoder) {
        ::close(fd);
        if (failure.isEmpty())
            return std::nullopt;
        return RowSourceOpen{nullptr, failure};
    }
    Header request{};
    request.op = Op::OpenRows;
    request.maxSide = limits.maxSide;
    request.maxArea = limits.maxArea;
    const bool sent = decoder->post(request, QFile::encodeName(fileName), fd);
    ::close(fd);
    Message message;
    // No pixels are decoded yet, so the budget is the fixed part: 36 seconds.
    if (!sent || !decoder->await(message, Clock::now() + wallBudget(0, 1)))
        return RowSourceOpen{nullptr, decoder->failure()};
    const Header opened = message.header;
    // The process is fit for more work in both cases. RowsNone leaves the cause empty: there is no
    // row source for this file, which is not an error of the file.
    if (opened.op == Op::RowsNone || (opened.op == Op::Failed && !(opened.flags & Violated))) {
        pool().release(std::move(decoder));
        return RowSourceOpen{nullptr, opened.op == Op::Failed ? causeOf(message) : Cause()};
    }
    // The sizes were sent by the process, so they are checked before they become ints and the
    // sizes of buffers.
    if (opened.op != Op::RowsOpen || opened.width < 1 || opened.height < 1
        || !sizeRefusal(opened.width, opened.height, limits).isEmpty() || opened.width > StreamLimits.maxSide
        || opened.height > StreamLimits.maxSide) {
        decoder->end();
        return RowSourceOpen{nullptr, causes::decoderFailed()};
    }
    // The source owns the process from here and returns it to the pool when it is destroyed, so an
    // open source keeps one process busy.
    return RowSourceOpen{
        std::make_unique<ConfinedRows>(std::move(decoder), int(opened.width), int(opened.height), opened.format != 0),
        {}};
}

bool inUse()
{
    // True as well before any process has been started; it turns false when one is missing or
    // cannot be confined.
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

void setFallbackNotice(std::function<void(const QString &reason)> notice)
{
    pool().setNotice(std::move(notice));
}

void setDecoderProgram(const QString &program)
{
    pool().setProgram(program);
}

void prepare(int count)
{
    pool().prepare(count);
}

void prepareFor(const QStringList &files)
{
    if (pool().inProcess())
        return;
    for (const QString &file : files) {
        // Non-blocking: a FIFO or a device given as a picture must not hold the program here.
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat status
        { };
        const bool modern = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && looksModern(fd, file);
        ::close(fd);
        if (modern) {
            pool().prepareModern();
            return;
        }
    }
}

} // namespace picunite::imagefiles::sandbox
