#include "imagefiles/sandbox/confine.h"
#include "imagefiles/sandbox/protocol.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/sandbox/descriptor.h"

#include <vector>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define PICUNITE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PICUNITE_ASAN 1
#endif
#endif

namespace picunite::imagefiles::sandbox {

namespace {

volatile sig_atomic_t refused = 0;

// glibc counts processors by reading these (sysconf, get_nprocs) and falls back to
// sched_getaffinity when it cannot; its malloc asks the kernel's overcommit policy before it
// gives memory back. Refusing them is harmless, and no sign of a hostile file.
bool countsProcessors(const char *path)
{
    for (const char *known : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible", "/proc/stat",
             "/proc/cpuinfo", "/sys/devices/system/cpu", "/proc/sys/vm/overcommit_memory"})
        if (std::strcmp(path, known) == 0)
            return true;
    return false;
}

void writeAll(const char *text, std::size_t length)
{
    while (length > 0) {
        const ssize_t done = ::write(STDERR_FILENO, text, length);
        if (done <= 0)
            return;
        text += done;
        length -= std::size_t(done);
    }
}

// The filter traps the open calls here: the call returns EACCES (ENOENT for the processor
// counts) as if the file were not there to see.
void onTrappedCall(int, siginfo_t *info, void *context)
{
#if defined(__x86_64__)
    auto *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const char *path = nullptr;
    if (info->si_syscall == SYS_open)
        path = reinterpret_cast<const char *>(registers[REG_RDI]);
    else if (info->si_syscall == SYS_openat || info->si_syscall == SYS_openat2)
        path = reinterpret_cast<const char *>(registers[REG_RSI]);
    const bool harmless = path && countsProcessors(path);
    if (!harmless) {
        refused = 1;
        static const char prefix[] = "picunite-decode: refused to open ";
        writeAll(prefix, sizeof prefix - 1);
        if (path)
            writeAll(path, strnlen(path, 512));
        writeAll("\n", 1);
    }
    registers[REG_RAX] = harmless ? -ENOENT : -EACCES;
#else
    (void)info;
    (void)context;
    refused = 1;
#endif
}

void setLimit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit limit{soft, hard};
    ::setrlimit(resource, &limit);
}

// Values of kernels newer than this system's header.
constexpr quint64 AccessFsTruncate = 1ULL << 14;
constexpr quint64 AccessFsIoctlDev = 1ULL << 15;
constexpr quint64 AccessNetBindTcp = 1ULL << 0;
constexpr quint64 AccessNetConnectTcp = 1ULL << 1;
constexpr quint64 ScopeAbstractUnixSocket = 1ULL << 0;
constexpr quint64 ScopeSignal = 1ULL << 1;

struct Ruleset
{
    quint64 handledAccessFs;
    quint64 handledAccessNet; // ABI 4
    quint64 scoped; // ABI 6
};

// A ruleset that handles every right the kernel knows and grants none.
bool landlock(int abiLimit)
{
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abiLimit >= 0)
        abi = std::min<long>(abi, abiLimit);
    if (abi < 1)
        return false;
    Ruleset rules{};
    rules.handledAccessFs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    std::size_t size = sizeof(quint64);
    if (abi >= 2)
        rules.handledAccessFs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rules.handledAccessFs |= AccessFsTruncate;
    if (abi >= 4) {
        rules.handledAccessNet = AccessNetBindTcp | AccessNetConnectTcp;
        size = 2 * sizeof(quint64);
    }
    if (abi >= 5)
        rules.handledAccessFs |= AccessFsIoctlDev;
    if (abi >= 6) {
        rules.scoped = ScopeAbstractUnixSocket | ScopeSignal;
        size = sizeof rules;
    }
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &rules, size, 0);
    if (ruleset < 0)
        return false;
    const bool done = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(int(ruleset));
    return done;
}

// One condition on a call's argument `index`: for SCMP_CMP_MASKED_EQ, `a` is the mask and `b`
// the value; else `a` is the value.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
    scmp_arg_cmp condition{};
    condition.arg = index;
    condition.op = op;
    condition.datum_a = a;
    condition.datum_b = b;
    return condition;
}

constexpr scmp_datum_t Namespaces
    = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// glibc's fork().
constexpr scmp_datum_t ForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

class Filter
{
public:
    Filter()
        : m_context(seccomp_init(SCMP_ACT_KILL_PROCESS))
    {
        // no_new_privs is set by the template itself, before; the decoding process has it already
        // and may call no prctl() to set it again.
        if (m_context)
            seccomp_attr_set(m_context, SCMP_FLTATR_CTL_NNP, 0);
    }
    ~Filter()
    {
        if (m_context)
            seccomp_release(m_context);
    }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    void allow(const char *name) { add(SCMP_ACT_ALLOW, name, 0, nullptr); }
    void fail(const char *name, int error) { add(SCMP_ACT_ERRNO(std::uint32_t(error)), name, 0, nullptr); }
    void rule(std::uint32_t action, const char *name, scmp_arg_cmp condition) { add(action, name, 1, &condition); }
    void rules(std::uint32_t action, const char *name, std::initializer_list<scmp_arg_cmp> conditions)
    {
        add(action, name, unsigned(conditions.size()), conditions.begin());
    }
    void trap(const char *name) { add(SCMP_ACT_TRAP, name, 0, nullptr); }
    int load()
    {
        if (!m_context)
            return -ENOMEM;
        return m_error ? m_error : seccomp_load(m_context);
    }
    const char *failedOn() const { return m_failedOn; }
    // The program the kernel would be given, as BPF instructions; empty when it cannot be had.
    std::vector<sock_filter> program() const
    {
        std::vector<sock_filter> instructions;
        const Descriptor out(::memfd_create("picunite-filter", MFD_CLOEXEC));
        if (!m_context || m_error || !out.valid() || seccomp_export_bpf(m_context, out.get()) != 0)
            return instructions;
        const off_t size = ::lseek(out.get(), 0, SEEK_END);
        if (size <= 0 || size % off_t(sizeof(sock_filter)) != 0 || size > 65536)
            return instructions;
        instructions.resize(std::size_t(size) / sizeof(sock_filter));
        if (::pread(out.get(), instructions.data(), std::size_t(size), 0) != size)
            instructions.clear();
        return instructions;
    }

private:
    void add(std::uint32_t action, const char *name, unsigned count, const scmp_arg_cmp *conditions)
    {
        const int number = seccomp_syscall_resolve_name(name);
        if (!m_context || number == __NR_SCMP_ERROR)
            return; // a call this architecture does not have
        const int error = count ? seccomp_rule_add_array(m_context, action, number, count, conditions)
                                : seccomp_rule_add(m_context, action, number, 0);
        if (error && !m_error) {
            m_error = error;
            m_failedOn = name;
        }
    }
    scmp_filter_ctx m_context;
    int m_error = 0;
    const char *m_failedOn = "";
};

// fcntl's commands that decoding needs: none that signals, leases or watches (F_SETOWN, F_SETSIG,
// F_SETLEASE, F_NOTIFY), and no O_ASYNC through F_SETFL, which would have the kernel signal a
// process of the decoder's choosing whenever the program writes to a socket it holds.
void allowFcntl(Filter &filter)
{
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_GET_SEALS})
        filter.rule(SCMP_ACT_ALLOW, "fcntl", argument(1, SCMP_CMP_EQ, scmp_datum_t(command)));
    filter.rules(
        SCMP_ACT_ALLOW, "fcntl", {argument(1, SCMP_CMP_EQ, F_SETFL), argument(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
}

// What a decode may do: reads and writes on what the process holds (the file, the shared
// memory, the socket to its parent, its standard error), memory that is never executable,
// threads of its own, clocks and exit. Whatever is not named ends the process.
void allowDecoding(Filter &filter, pid_t self)
{
    for (const char *name : {"read", "pread64", "readv", "preadv", "write", "writev", "lseek", "close", "fstat",
             "recvmsg", "sendmsg", "recvfrom", "sendto", "poll", "ppoll"})
        filter.allow(name);
    allowFcntl(filter);
    // fstat() is newfstatat(fd, "", AT_EMPTY_PATH); with a path it only says "not there".
    filter.rule(SCMP_ACT_ALLOW, "newfstatat", argument(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    filter.rule(SCMP_ACT_ERRNO(EACCES), "newfstatat", argument(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
    for (const char *name : {"stat", "lstat", "access", "faccessat", "faccessat2", "statx", "readlink", "readlinkat"})
        filter.fail(name, EACCES);
    for (const char *name : {"open", "openat", "openat2"})
        filter.trap(name);
    // Memory, never executable: the libraries are all loaded before the filter.
    for (const char *name : {"munmap", "mremap", "madvise", "brk"})
        filter.allow(name);
    filter.rule(SCMP_ACT_ALLOW, "mmap", argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    filter.rule(SCMP_ACT_ALLOW, "mprotect", argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // Threads of its own, in no namespace of their own; glibc falls back from clone3, whose
    // flags a filter cannot see.
    filter.rule(SCMP_ACT_ALLOW, "clone", argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD | Namespaces, CLONE_THREAD));
    filter.fail("clone3", ENOSYS);
    for (const char *name : {"futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "sched_yield",
             "sched_getaffinity", "set_tid_address", "exit", "exit_group", "gettid", "getpid", "membarrier"})
        filter.allow(name);
    filter.rule(SCMP_ACT_ALLOW, "prctl", argument(0, SCMP_CMP_EQ, PR_SET_NAME));
    filter.rule(SCMP_ACT_ALLOW, "prctl", argument(0, SCMP_CMP_EQ, PR_GET_NAME));
    // Signals to itself only (abort() raises one); SIGSYS's handler is never replaced.
    for (const char *name : {"rt_sigprocmask", "rt_sigreturn", "sigaltstack", "restart_syscall"})
        filter.allow(name);
    filter.rule(SCMP_ACT_ALLOW, "rt_sigaction", argument(0, SCMP_CMP_NE, SIGSYS));
    filter.rule(SCMP_ACT_ALLOW, "tgkill", argument(0, SCMP_CMP_EQ, scmp_datum_t(self)));
    filter.rule(SCMP_ACT_ALLOW, "kill", argument(0, SCMP_CMP_EQ, scmp_datum_t(self)));
    // Clocks, time used, facts of the machine; its limits read, never raised.
    for (const char *name :
        {"clock_gettime", "clock_getres", "gettimeofday", "clock_nanosleep", "nanosleep", "getrusage", "times",
            "getrandom", "sysinfo", "uname", "getuid", "geteuid", "getgid", "getegid", "getcpu", "getrlimit"})
        filter.allow(name);
    filter.rules(SCMP_ACT_ALLOW, "prlimit64", {argument(0, SCMP_CMP_EQ, 0), argument(2, SCMP_CMP_EQ, 0)});
#if PICUNITE_ASAN
    // AddressSanitizer's runtime: it tests whether memory can be read by writing it to a pipe.
    for (const char *name : {"pipe", "pipe2", "getppid", "sched_getparam"})
        filter.allow(name);
#endif
}

// The template's filter: the decoding one, and what it takes to fork, confine and reap a
// decoding process (the child's own filter takes these away again). It reads no file.
void allowTemplate(Filter &filter)
{
    filter.rule(SCMP_ACT_ALLOW, "clone", argument(0, SCMP_CMP_EQ, ForkFlags));
    for (const char *name :
        {"wait4", "signalfd4", "pidfd_open", "setrlimit", "seccomp", "setgroups", "setresuid", "setresgid"})
        filter.allow(name);
    filter.rule(SCMP_ACT_ALLOW, "prlimit64", argument(0, SCMP_CMP_EQ, 0));
    filter.rule(SCMP_ACT_ALLOW, "unshare", argument(0, SCMP_CMP_EQ, CLONE_NEWUSER));
    // A pair of its own for each process it forks ahead (no address, nothing to reach).
    filter.rule(SCMP_ACT_ALLOW, "socketpair", argument(0, SCMP_CMP_EQ, AF_UNIX));
    // Its processes' signals to themselves, and its own to them.
    filter.allow("tgkill");
    filter.allow("kill");
}

// A pid no process has (above the kernel's pid_max), standing in the decoding filter, which the
// template compiles once, for the pid of each process it forks.
constexpr pid_t PidToBe = 0x7ffffff7;
std::vector<sock_filter> decodingProgram;

// The decoding filter as the template compiled it, with the process's own pid in place: a
// libseccomp build of the filter in each process would cost more than the rest of its start.
bool loadDecodingProgram()
{
    std::vector<sock_filter> instructions = decodingProgram;
    const auto self = std::uint32_t(::getpid());
    for (sock_filter &instruction : instructions)
        if (BPF_CLASS(instruction.code) == BPF_JMP && BPF_SRC(instruction.code) == BPF_K
            && instruction.k == std::uint32_t(PidToBe))
            instruction.k = self;
    const sock_fprog program{static_cast<unsigned short>(instructions.size()), instructions.data()};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

int applyFilter(bool forTemplate, QString &why)
{
    Filter filter;
    allowDecoding(filter, ::getpid());
    if (forTemplate)
        allowTemplate(filter);
    const int error = filter.load();
    if (error)
        why = causes::confinementRefused(QStringLiteral("seccomp: ") + QString::fromLocal8Bit(std::strerror(-error)))
                  .text();
    return error;
}

} // namespace

bool violated()
{
    return refused != 0;
}

quint64 addressSpaceInUse()
{
    // Only before the filter: it reads /proc.
    quint64 pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "re")) {
        unsigned long long size = 0;
        if (std::fscanf(statm, "%llu", &size) == 1)
            pages = size;
        std::fclose(statm);
    }
    return pages * quint64(::sysconf(_SC_PAGESIZE));
}

std::uint32_t confineTemplate(int landlockAbiLimit, QString &why)
{
    std::uint32_t done = 0;
    { // exported through a file: before RLIMIT_FSIZE
        Filter decoding;
        allowDecoding(decoding, PidToBe);
        decodingProgram = decoding.program();
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    setLimit(RLIMIT_CORE, 0, 0);
    setLimit(RLIMIT_FSIZE, 0, 0);
    setLimit(RLIMIT_NOFILE, 32, 32);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = causes::confinementRefused(
            QStringLiteral("no_new_privs: ") + QString::fromLocal8Bit(std::strerror(errno)))
                  .text();
        return 0;
    }
    if (landlock(landlockAbiLimit))
        done |= ConfinedLandlock;
    struct sigaction trapped
    { };
    trapped.sa_sigaction = onTrappedCall;
    trapped.sa_flags = SA_SIGINFO;
    sigemptyset(&trapped.sa_mask);
    ::sigaction(SIGSYS, &trapped, nullptr);
    if (applyFilter(true, why) != 0)
        return 0;
    done |= ConfinedSeccomp;
#if !PICUNITE_ASAN
    done |= ConfinedMemory;
#endif
    return done;
}

bool confineDecodingProcess(quint64 cpuSeconds, quint64 addressSpace, bool &threadsBounded)
{
    setLimit(RLIMIT_CPU, rlim_t(std::max<quint64>(cpuSeconds, 1)), rlim_t(std::max<quint64>(cpuSeconds, 1)));
#if !PICUNITE_ASAN // the sanitizer's shadow memory is terabytes of address space
    if (addressSpace)
        setLimit(RLIMIT_AS, rlim_t(addressSpace), rlim_t(addressSpace));
#else
    (void)addressSpace;
#endif
    setLimit(RLIMIT_NOFILE, 16, 16);
    // The kernel never holds root to RLIMIT_NPROC, in any user namespace and without any
    // capability: root's process becomes nobody's, which it may, as the descriptors it holds and
    // will be given need no rights.
    if (::geteuid() == 0 || ::getuid() == 0) {
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            return false;
    }
    // Threads count against RLIMIT_NPROC by user, and so against all the user's processes,
    // unless the process is in a user namespace of its own, where only its own count.
    threadsBounded = ::unshare(CLONE_NEWUSER) == 0;
    if (threadsBounded)
        setLimit(RLIMIT_NPROC, MaxThreads, MaxThreads);
    if (!decodingProgram.empty())
        return loadDecodingProgram();
    QString why;
    return applyFilter(false, why) == 0;
}

} // namespace picunite::imagefiles::sandbox
