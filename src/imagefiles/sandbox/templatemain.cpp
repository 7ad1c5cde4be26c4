// A decoding template: sets itself up while it may still open files, confines itself, then forks
// one decoding process for each request of its program and tells the program how each ended. It
// reads no byte of any file itself.

#include "imagefiles/heifavifjxl/moduleinterface.h"
#include "imagefiles/sandbox/confine.h"
#include "imagefiles/sandbox/decoderprocess.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QTranslator>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace picunite::imagefiles::sandbox {

namespace {

constexpr int Program = 3;

// What loads lazily is loaded now, while open() still works: the HEIF, AVIF and JPEG XL module
// and its libraries (in the templates for those formats only), and Qt's image-format factory,
// which the XBM and XPM readers consult (it reads the plugins' metadata). A picture of each, one
// pixel, is read, so that the built-in readers answer and no plugin is loaded: Qt loads every
// one of them to find a reader for bytes that its own does not take. No codec library is called
// here, on no file's bytes at all.
void warmUp(bool modernFormats)
{
    if (modernFormats)
        modern::preload();
    for (const auto &[format, picture] :
        {std::pair{"xbm", QByteArray("#define a_width 1\n#define a_height 1\nstatic char a_bits[] = { 0x00 };\n")},
            std::pair{"xpm", QByteArray("/* XPM */\nstatic char *a[] = {\"1 1 1 1\", \"a c #000000\", \"a\"};\n")}}) {
        QByteArray bytes = picture;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, format);
        reader.setAutoDetectImageFormat(false);
        reader.read();
    }
}

[[noreturn]] void runDecodingProcess(Message &fork, const DecoderHooks &hooks, bool modernLoaded, quint64 baseline)
{
    const auto limits = fork.body<ForkBody>();
    Descriptor socket = fork.takeFd(0);
    bool threadsBounded = false;
    const quint64 addressSpace = limits.addressSpace ? baseline + limits.addressSpace : 0;
    if (!confineDecodingProcess(limits.cpuSeconds, addressSpace, threadsBounded))
        ::_exit(BreachExitCode);
    ::_exit(decodeOneRequest(socket.get(), fork.request(), hooks, modernLoaded));
}

// A process forked ahead of its request, so that the fork's cost (the page tables, the first
// writes to pages it shares with the template) is paid while the program does other work. It
// waits for its request, handed on by the template, and then confines itself as any other.
struct Spare
{
    pid_t pid = -1;
    Descriptor assignment; // the template's end: the request goes this way
};

Spare forkSpare(const DecoderHooks &hooks, bool modernLoaded, quint64 baseline, int endings)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return Spare();
    Descriptor mine(pair[0]), theirs(pair[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(Program);
        ::close(endings);
        mine.reset();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGCHLD, SIG_DFL);
        Message fork;
        if (receive(theirs.get(), fork) != Received::Message || fork.op() != Op::Fork)
            ::_exit(0); // the template is gone, or had nothing for it
        theirs.reset();
        runDecodingProcess(fork, hooks, modernLoaded, baseline);
    }
    if (pid < 0)
        return Spare();
    return {pid, std::move(mine)};
}

// Reports how each process of a request ended.
void reap(int endings, std::map<pid_t, std::uint32_t> &running)
{
    signalfd_siginfo info;
    while (::read(endings, &info, sizeof info) > 0) { }
    int status = 0;
    rusage used{};
    for (pid_t pid; (pid = ::wait4(-1, &status, WNOHANG, &used)) > 0;) {
        const auto found = running.find(pid);
        if (found == running.end())
            continue; // a spare that was never used
        EndedBody ended;
        ended.status = status;
        ended.cpuMicroseconds = quint64(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000
            + quint64(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
        send(Program, Op::Ended, found->second, ended);
        running.erase(found);
    }
}

// Forks and reaps until the program closes its end; then ends every process still running.
int serve(const DecoderHooks &hooks, bool modernLoaded, quint64 baseline)
{
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEnded, nullptr);
    const int endings = ::signalfd(-1, &childEnded, SFD_CLOEXEC | SFD_NONBLOCK);
    if (endings < 0)
        return 4;
    std::map<pid_t, std::uint32_t> running; // pid -> request
    Spare spare = forkSpare(hooks, modernLoaded, baseline, endings);
    for (;;) {
        pollfd waits[2] = {{Program, POLLIN, 0}, {endings, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        if (waits[1].revents & POLLIN)
            reap(endings, running);
        if (!(waits[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Message fork;
        if (receive(Program, fork) != Received::Message || fork.op() != Op::Fork)
            break;
        pid_t pid = -1;
        if (spare.pid > 0
            && send(spare.assignment.get(), Op::Fork, fork.request(), fork.body<ForkBody>(), {}, {fork.fd(0)})) {
            pid = spare.pid;
        } else {
            if (spare.pid > 0)
                ::kill(spare.pid, SIGKILL);
            pid = ::fork();
            if (pid == 0) {
                ::close(Program);
                ::close(endings);
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                runDecodingProcess(fork, hooks, modernLoaded, baseline);
            }
        }
        ForkedBody forked;
        forked.pid = pid;
        const Descriptor handle(pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1);
        if (pid > 0)
            running[pid] = fork.request();
        if (handle.valid())
            send(Program, Op::Forked, fork.request(), forked, {}, {handle.get()});
        else
            send(Program, Op::Ended, fork.request(), EndedBody{W_EXITCODE(BreachExitCode, 0), 0});
        fork = Message(); // its descriptor closed before the next fork
        spare = forkSpare(hooks, modernLoaded, baseline, endings);
    }
    if (spare.pid > 0)
        ::kill(spare.pid, SIGKILL);
    for (const auto &[pid, request] : running)
        ::kill(pid, SIGKILL);
    return 0;
}

} // namespace

DecoderHooks standardHooks()
{
    return {[](Bytes file, const QString &fileName, const ReadOptions &options) {
                return readImage(file, fileName, options);
            },
        [](int fd, const QString &fileName, const SizeLimits &limits) { return openRowSourceOn(fd, fileName, limits); },
        -1};
}

int decoderMain(int argc, char **argv, const DecoderHooks &hooks)
{
    // Nothing but the standard streams and the socket to the program stays open.
    ::close_range(Program + 1, ~0U, 0);
    // Its standard error goes nowhere the user sees: the in-process diversion of libjxl's and
    // dav1d's complaints (core/quietstderr.h) has no place here.
    ::setenv("PICUNITE_DECODER_PROCESS", "1", 1);
    // Few malloc arenas: each reserves 64 MiB of the address space the limit counts.
    ::mallopt(M_ARENA_MAX, 2);
    QCoreApplication application(argc, argv);

    const bool modernLoaded = argc > 1 && std::strcmp(argv[1], "--modern") == 0;
    warmUp(modernLoaded);
    const quint64 baseline = addressSpaceInUse();
    QString why;
    ReadyBody ready;
    ready.confinement = confineTemplate(hooks.landlockAbiLimit, why);
    // The catalogue comes after: a template forked from the program at its start is confined
    // by the time the program has chosen its language. Loaded from memory, it opens nothing.
    Message hello;
    if (receive(Program, hello) != Received::Message || hello.op() != Op::Hello)
        return 2;
    QTranslator catalogue;
    if (!hello.text().isEmpty()
        && catalogue.load(reinterpret_cast<const uchar *>(hello.text().constData()), int(hello.text().size())))
        QCoreApplication::installTranslator(&catalogue);
    if (!why.isEmpty()) {
        send(Program, Op::Ready, 0, ready, why.toUtf8().left(qsizetype(MaxText)));
        return 3;
    }
    if (!send(Program, Op::Ready, 0, ready))
        return 0;
    return serve(hooks, modernLoaded, baseline);
}

} // namespace picunite::imagefiles::sandbox
