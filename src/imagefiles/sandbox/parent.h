#pragma once

#include "imagefiles/sandbox/protocol.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

// The program's side: the decoding templates it starts, the processes it has them fork (one a
// request), and the budgets of each request.
namespace picunite::imagefiles::sandbox {

// The wall-clock time one request may take, from the pixels it may produce: a floor of a few
// seconds, then far more than any reader needs a pixel. No message of the process extends it.
Clock::duration wallTime(double area);
// The CPU seconds a process may use, summed over its threads.
quint64 cpuSeconds(double area, int threads);
// The pixels a file of `fileBytes` may reasonably produce, within `limitArea`: what the deadline
// and the CPU time of its request are measured from.
double areaBound(qint64 fileBytes, double limitArea);

// How a decoding process ended, as its template saw it: never by the process's own word.
enum class Ending {
    Clean, // exit status 0
    Breach, // a signal (SIGSYS from its filter, a crash), another status, or ended for a breach
    OutOfTime, // its deadline or its CPU time
};

Cause causeOf(Ending ending);

class DecodingTemplate;

// One decoding process as the program holds it, for its one request.
class ForkedProcess
{
public:
    ForkedProcess(std::shared_ptr<DecodingTemplate> from, std::uint32_t request, Descriptor socket, Descriptor handle,
        quint64 cpuSeconds, Clock::time_point deadline);
    // Ends the process if it still runs.
    ~ForkedProcess();
    ForkedProcess(const ForkedProcess &) = delete;
    ForkedProcess &operator=(const ForkedProcess &) = delete;

    // Sent by `deadline` (at most the request's); false when the process does not take it.
    template <class Body = NoBody>
    bool post(Op op, const Body &body = {}, const QByteArray &text = {}, std::initializer_list<int> fds = {},
        Clock::time_point deadline = NoDeadline)
    {
        return send(m_socket.get(), op, m_request, body, text, fds, std::min(deadline, m_deadline));
    }
    // The next message of its request, by `deadline` (at most the request's); one of another
    // request is a breach.
    Received await(Message &message, Clock::time_point deadline = NoDeadline);
    // Waits until the process has ended (ending it first when `kill`, or at the deadline), and
    // says how.
    Ending end(bool kill);
    // The deadline can only come closer.
    void bringDeadlineTo(Clock::time_point deadline) { m_deadline = std::min(m_deadline, deadline); }
    Clock::time_point deadline() const { return m_deadline; }
    bool modernFormats() const;

private:
    void kill();

    std::shared_ptr<DecodingTemplate> m_template;
    std::uint32_t m_request;
    Descriptor m_socket;
    Descriptor m_handle; // a pidfd: signals reach this process and no other
    quint64 m_cpuSeconds;
    Clock::time_point m_deadline;
    bool m_killed = false;
    bool m_outOfTime = false;
    std::optional<Ending> m_ending;
};

// A decoding template (picunite-decode) as the program holds it. Threads share it: one at a time
// reads its socket, and files the answers by request.
class DecodingTemplate : public std::enable_shared_from_this<DecodingTemplate>
{
public:
    // Started; it sets itself up meanwhile. Null with `failure` set when it cannot be.
    static std::shared_ptr<DecodingTemplate> start(
        const QByteArray &program, const QByteArray &catalogue, bool modernFormats, Cause &failure);
    // A template that is the far end of `socket` and said it is confined already (the fuzz
    // target's scripted one).
    static std::shared_ptr<DecodingTemplate> adopt(Descriptor socket);
    // The template forked from this program at its start (`pid`, the far end of `socket`): it
    // sets itself up once it has its catalogue, sent with the first request.
    static std::shared_ptr<DecodingTemplate> forkedHere(pid_t pid, Descriptor socket);
    // The catalogue for a template that has not had it yet; false when it has.
    bool giveCatalogue(const QByteArray &catalogue);
    ~DecodingTemplate();

    // A new process for one request; null with `failure` set when none could be forked.
    std::unique_ptr<ForkedProcess> fork(
        quint64 cpuSeconds, quint64 addressSpace, Clock::time_point deadline, Cause &failure);
    // How the process of `request` ended, by `deadline`.
    std::optional<EndedBody> awaitEnd(std::uint32_t request, Clock::time_point deadline);
    // Nothing more is waited for from `request`.
    void forget(std::uint32_t request);

    bool alive() const;
    // Whether it has set itself up already (or will at once, with the catalogue): a request
    // waits for no other template to start.
    bool readyNow();
    unsigned confinement() const { return m_confinement; }
    bool modernFormats() const { return m_modernFormats; }

private:
    DecodingTemplate() = default;
    bool handshake(Cause &failure);
    // Waits for the template to say it is confined, the first time; then as it was.
    bool ensureReady(Cause &failure);
    // The answer `op` for `request`, reading the socket meanwhile; none by the deadline or once the
    // template is gone.
    std::optional<Message> awaitAnswer(std::uint32_t request, Op op, Clock::time_point deadline);

    mutable std::mutex m_guard;
    pid_t m_pid = -1;
    Descriptor m_socket;
    bool m_modernFormats = false;
    bool m_gone = false;
    bool m_ready = false;
    bool m_helloPending = false;
    QByteArray m_catalogue;
    Cause m_failure;
    unsigned m_confinement = 0;
    std::map<std::pair<std::uint32_t, Op>, Message> m_answers;
    std::set<std::uint32_t> m_forgotten;
};

// A decoder's words, as data: control and formatting characters dropped, at most `maxCharacters`.
QString sanitisedText(const QByteArray &utf8, qsizetype maxCharacters = 240);
// The cause a decoding process gave: of the catalogue's own words where it has no figures to
// carry; those that carry figures keep the process's words, sanitised; an identity a reader
// cannot give is a damaged file.
Cause relayedCause(std::uint32_t id, const QByteArray &text);

// Shared memory of `size` that the decoding process may write but never resize.
Descriptor sharedMemory(const char *name, std::size_t size, int seals);
// The metadata a process wrote into `area` (MetadataAreaBytes, mapped): each block within its
// cap, larger ones dropped.
Metadata metadataFrom(const uchar *area, const MetadataSizes &sizes);

} // namespace picunite::imagefiles::sandbox
