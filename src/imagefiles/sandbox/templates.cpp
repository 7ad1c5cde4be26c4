// The program's side of a decoding template, and of the processes it forks.

#include "imagefiles/sandbox/parent.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the program's end of a template: gets one by spawning, adopting or forking, asks it for a
// process per request, and works out how each ended. Unless adopted as ready, a template gets a
// Hello with the catalogue and must answer Ready, which fork() sees to before its first request.
// Threads may share a template: whichever reads the socket files the answers in m_answers by
// request and kind, under m_guard, for the thread that waits for them. A ForkedProcess keeps its
// template alive, speaks to its process over a socket of its own, and turns the Ended answer into
// an Ending.
extern char **environ;

namespace picunite::imagefiles::sandbox {

namespace {

// Shared by all templates, and incremented before use: the first request is 1, which leaves 0 to
// the Hello and Ready messages.
std::atomic<std::uint32_t> lastRequest{0};

// The template's own answers (a fork, an end) come at once; this is for one that has hung.
constexpr auto TemplateTime = std::chrono::seconds(30);

Clock::time_point soonest(Clock::time_point a, Clock::time_point b)
{
    return std::min(a, b);
}

} // namespace

// Five seconds plus 250 ms for each million pixels: 12 million give 5000 + 3000 = 8000 ms. The cap
// on the area keeps the conversion to an integer in range.
Clock::duration wallTime(double area)
{
    return std::chrono::milliseconds(5000 + qint64(std::min(area, 1e12) * 250e-6));
}

// Five seconds plus 60 ns a pixel for each thread, since CPU time adds up over threads: 100
// million pixels on 4 threads give 5 + 24 = 29. A thread count of 0 or less counts as one.
quint64 cpuSeconds(double area, int threads)
{
    return quint64(std::min(5.0 + area * 60e-9 * std::max(1, threads), 1e6));
}

// At most 1024 pixels for each byte of the file: 10,000 bytes give 10,240,000, unless limitArea is
// lower. An empty file counts as one byte, so the bound isn't zero on its account.
double areaBound(qint64 fileBytes, double limitArea)
{
    // Far above what real compression reaches for a photo (a flat PNG reaches a few thousand
    // pixels a byte, and is quick to decode).
    return std::min(limitArea, double(std::max<qint64>(fileBytes, 1)) * 1024.0);
}

Cause causeOf(Ending ending)
{
    return ending == Ending::OutOfTime ? causes::decoderTimedOut() : causes::decoderFailed();
}

// Returns without waiting for Ready, which ensureReady() collects at the first fork. If the Hello
// cannot be sent, dropping `started` kills and reaps the child.
std::shared_ptr<DecodingTemplate> DecodingTemplate::start(
    const QByteArray &program, const QByteArray &catalogue, bool modernFormats, Cause &failure)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        failure = causes::decoderNotStarted(errno);
        return nullptr;
    }
    Descriptor mine(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its standard streams lead nowhere: its words are no channel into ours (`-o -` writes a
    // picture to our standard output; a hostile text would reach the terminal).
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy on descriptor 3 loses the close-on-exec flag that the original carries, so it
    // survives the exec. It must be made before everything from 4 up is closed, or its source
    // could be gone.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    char *arguments[]
        = {const_cast<char *>("picunite-decode"), modernFormats ? const_cast<char *>("--modern") : nullptr, nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        failure = causes::decoderNotStarted(error);
        return nullptr;
    }
    std::shared_ptr<DecodingTemplate> started(new DecodingTemplate);
    started->m_pid = pid;
    started->m_modernFormats = modernFormats;
    started->m_socket = std::move(mine);
    ::fcntl(started->m_socket.get(), F_SETFL, O_NONBLOCK);
    if (!send(started->m_socket.get(), Op::Hello, 0, NoBody{}, catalogue, {}, Clock::now() + TemplateTime)) {
        failure = causes::decoderNotStarted(0);
        return nullptr;
    }
    return started; // it sets itself up while the program goes on
}

// For a socket whose handshake is already over: ensureReady() then neither sends a Hello nor waits
// for a Ready.
std::shared_ptr<DecodingTemplate> DecodingTemplate::adopt(Descriptor socket)
{
    std::shared_ptr<DecodingTemplate> adopted(new DecodingTemplate);
    adopted->m_socket = std::move(socket);
    ::fcntl(adopted->m_socket.get(), F_SETFL, O_NONBLOCK);
    adopted->m_ready = true;
    return adopted;
}

// The Hello is held back until the first use, so that giveCatalogue() can still supply the
// language.
std::shared_ptr<DecodingTemplate> DecodingTemplate::forkedHere(pid_t pid, Descriptor socket)
{
    std::shared_ptr<DecodingTemplate> forked(new DecodingTemplate);
    forked->m_pid = pid;
    forked->m_socket = std::move(socket);
    ::fcntl(forked->m_socket.get(), F_SETFL, O_NONBLOCK);
    forked->m_helloPending = true;
    return forked;
}

// False once the Hello has gone out or when none was pending: this template can no longer take a
// catalogue.
bool DecodingTemplate::giveCatalogue(const QByteArray &catalogue)
{
    const std::lock_guard lock(m_guard);
    if (!m_helloPending)
        return false;
    m_catalogue = catalogue;
    return true;
}

// The lock is held through the whole handshake, so threads that come meanwhile wait and then find
// the outcome. A failure is final: m_gone stays set, and later callers get the cause kept in
// m_failure.
bool DecodingTemplate::ensureReady(Cause &failure)
{
    const std::lock_guard lock(m_guard);
    if (m_ready)
        return true;
    if (m_helloPending && !m_gone) {
        // Cleared before the attempt, so that a Hello is tried once at most, even when sending it
        // fails.
        m_helloPending = false;
        if (!send(m_socket.get(), Op::Hello, 0, NoBody{}, m_catalogue, {}, Clock::now() + TemplateTime))
            m_gone = true;
    }
    if (!m_gone) {
        if (handshake(m_failure)) {
            m_ready = true;
            return true;
        }
        m_gone = true;
    }
    failure = m_failure.isEmpty() ? causes::decoderNotStarted(0) : m_failure;
    return false;
}

// Called with m_guard held. A Ready that carries text is a refusal: the template could not confine
// itself, and the text says why.
bool DecodingTemplate::handshake(Cause &failure)
{
    Message ready;
    if (receive(m_socket.get(), ready, Clock::now() + TemplateTime) != Received::Message || ready.op() != Op::Ready)
        return false;
    if (!ready.text().isEmpty()) {
        failure = causes::confinementRefused(sanitisedText(ready.text()));
        return false;
    }
    m_confinement = ready.body<ReadyBody>().confinement;
    return true;
}

// Runs only when no ForkedProcess is left, as each holds a shared pointer to its template.
DecodingTemplate::~DecodingTemplate()
{
    m_socket.reset(); // it ends the processes it still has, and itself
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Retried when a signal interrupts it, so that the killed child does not stay behind as a
        // zombie.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }
}

// True means that there is nothing to gain by waiting, not that a fork will succeed. A pending
// Hello counts too: only ensureReady() sends it, so no Ready could arrive before that call.
bool DecodingTemplate::readyNow()
{
    const std::lock_guard lock(m_guard);
    if (m_ready || m_helloPending || m_gone)
        return true; // the last: fork() says why
    pollfd wait{m_socket.get(), POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

// Tells what the exchanges so far have shown: a template that died since the last one still counts
// as alive.
bool DecodingTemplate::alive() const
{
    const std::lock_guard lock(m_guard);
    return !m_gone;
}

// Returns the answer `op` to `request`, whichever thread read it, or none at the deadline or once
// the template is gone.
std::optional<Message> DecodingTemplate::awaitAnswer(std::uint32_t request, Op op, Clock::time_point deadline)
{
    // In slices, the lock let go between them: another thread's answer may be what comes.
    for (;;) {
        const std::lock_guard lock(m_guard);
        // Looked up before the checks below, so an answer already filed is returned even if the
        // deadline has passed or the template has gone.
        if (const auto found = m_answers.find({request, op}); found != m_answers.end()) {
            std::optional<Message> answer(std::move(found->second));
            m_answers.erase(found);
            return answer;
        }
        if (m_gone || Clock::now() >= deadline)
            return std::nullopt;
        Message message;
        const Received got
            = receive(m_socket.get(), message, soonest(deadline, Clock::now() + std::chrono::milliseconds(20)));
        if (got == Received::TimedOut)
            continue;
        if (got != Received::Message || (message.op() != Op::Forked && message.op() != Op::Ended)) {
            m_gone = true; // the template reads no file: ours, gone wrong
            continue;
        }
        // Nobody will collect this answer. The entry stays until Ended, the last answer to a
        // request, so that a late Forked is dropped as well.
        if (m_forgotten.count(message.request())) {
            if (message.op() == Op::Ended)
                m_forgotten.erase(message.request());
            continue;
        }
        // Filed even when it is the one awaited here: the next round finds it.
        m_answers[{message.request(), message.op()}] = std::move(message);
    }
}

// Gives the template one end of a fresh socket pair and keeps the other for the ForkedProcess. The
// Forked answer brings a pidfd, the handle that kill() uses.
std::unique_ptr<ForkedProcess> DecodingTemplate::fork(
    quint64 cpuSeconds, quint64 addressSpace, Clock::time_point deadline, Cause &failure)
{
    if (!ensureReady(failure))
        return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        failure = causes::decoderNotStarted(errno);
        return nullptr;
    }
    Descriptor mine(pair[0]), theirs(pair[1]);
    ::fcntl(mine.get(), F_SETFL, O_NONBLOCK);
    const std::uint32_t request = ++lastRequest;
    ForkBody limits;
    limits.cpuSeconds = cpuSeconds;
    limits.addressSpace = addressSpace;
    bool sent;
    {
        const std::lock_guard lock(m_guard);
        sent = !m_gone
            && send(m_socket.get(), Op::Fork, request, limits, {}, {theirs.get()},
                soonest(deadline, Clock::now() + TemplateTime));
        if (!sent)
            m_gone = true;
    }
    // With our copy closed, the end of the process can show as a closed connection on `mine`.
    theirs.reset();
    std::optional<Message> forked
        = sent ? awaitAnswer(request, Op::Forked, soonest(deadline, Clock::now() + TemplateTime)) : std::nullopt;
    if (!forked) {
        forget(request);
        failure = causes::decoderNotStarted(0);
        return nullptr;
    }
    return std::make_unique<ForkedProcess>(
        shared_from_this(), request, std::move(mine), forked->takeFd(0), cpuSeconds, deadline);
}

std::optional<EndedBody> DecodingTemplate::awaitEnd(std::uint32_t request, Clock::time_point deadline)
{
    std::optional<Message> ended = awaitAnswer(request, Op::Ended, deadline);
    if (!ended)
        return std::nullopt;
    return ended->body<EndedBody>();
}

// Drops what has arrived for a request and has the rest discarded on arrival. If Ended is already
// here nothing more will come, and an entry in m_forgotten would never be removed.
void DecodingTemplate::forget(std::uint32_t request)
{
    const std::lock_guard lock(m_guard);
    const bool ended = m_answers.erase({request, Op::Ended}) > 0;
    m_answers.erase({request, Op::Forked});
    if (!ended)
        m_forgotten.insert(request);
}

ForkedProcess::ForkedProcess(std::shared_ptr<DecodingTemplate> from, std::uint32_t request, Descriptor socket,
    Descriptor handle, quint64 cpuSeconds, Clock::time_point deadline)
    : m_template(std::move(from))
    , m_request(request)
    , m_socket(std::move(socket))
    , m_handle(std::move(handle))
    , m_cpuSeconds(cpuSeconds)
    , m_deadline(deadline)
{ }

// Without an end() the process is killed and its answers are given up, with no wait for them.
ForkedProcess::~ForkedProcess()
{
    if (!m_ending) {
        kill();
        m_template->forget(m_request);
    }
}

bool ForkedProcess::modernFormats() const
{
    return m_template->modernFormats();
}

// Signals through the pidfd, which cannot hit another process that has been given the same pid.
// m_killed is set even without a handle, and end() then never reports Clean.
void ForkedProcess::kill()
{
    if (!m_killed && m_handle.valid())
        ::syscall(SYS_pidfd_send_signal, m_handle.get(), SIGKILL, nullptr, 0);
    m_killed = true;
}

// The caller's deadline can shorten the process's own but not extend it. A message with another
// request's number is a breach.
Received ForkedProcess::await(Message &message, Clock::time_point deadline)
{
    const Received got = receive(m_socket.get(), message, soonest(deadline, m_deadline));
    if (got == Received::Message && message.request() != m_request)
        return Received::Breach;
    return got;
}

// Waits for the end and judges it once; later calls return the same Ending. A process not killed
// has until m_deadline, then it is killed and the template gets TemplateTime to report it.
Ending ForkedProcess::end(bool killFirst)
{
    if (m_ending)
        return *m_ending;
    if (Clock::now() >= m_deadline)
        m_outOfTime = true;
    if (killFirst || m_outOfTime)
        kill();
    m_socket.reset();
    std::optional<EndedBody> ended
        = m_template->awaitEnd(m_request, m_killed ? Clock::now() + TemplateTime : m_deadline);
    if (!ended && !m_killed) {
        m_outOfTime = true; // it ran past its deadline, or never ended after its answer
        kill();
        ended = m_template->awaitEnd(m_request, Clock::now() + TemplateTime);
    }
    if (!ended) {
        m_template->forget(m_request);
        m_ending = Ending::Breach;
        return *m_ending;
    }
    const int status = ended->status;
    // The CPU limit shows as SIGXCPU, or as SIGKILL with the time used within 0.1 s of the limit:
    // with 29 s, from 28,900,000 microseconds on.
    const bool outOfCpu = WIFSIGNALED(status)
        && (WTERMSIG(status) == SIGXCPU
            || (WTERMSIG(status) == SIGKILL && ended->cpuMicroseconds + 100000 >= m_cpuSeconds * 1000000));
    // Tested first, so that a process we killed for its deadline is out of time and not a breach.
    // Clean takes a normal exit with code 0 and no kill from us.
    if (m_outOfTime || outOfCpu)
        m_ending = Ending::OutOfTime;
    else if (!m_killed && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        m_ending = Ending::Clean;
    else
        m_ending = Ending::Breach;
    return *m_ending;
}

} // namespace picunite::imagefiles::sandbox
