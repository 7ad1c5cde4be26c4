/*
 * Hands the indices of a job to a fixed set of helper threads and works out how many processors
 * the process may use. run() lists a Job from its own stack in m_open, wakes helpers and works
 * alongside them in drain(), where an atomic counter deals out the indices; it returns once no
 * helper still holds the job. The pool's mutex guards the list, the stopping flag and each job's
 * helper counts and error. The processor count starts from the CPU affinity and is lowered by the
 * tightest cgroup quota found. reserveShared() must come before the first shared(), which fixes
 * the pool's size.
 */
#include "base/workpool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <system_error>
#include <unistd.h>

namespace picunite {

namespace {

std::atomic<int> g_reservedThreads{0};
std::atomic<bool> g_sharedMade{false};

} // namespace

// Lives on the stack of run(), with only its address in m_open, so it must be off that list and
// free of active helpers before run() leaves, by return or by exception.
struct WorkPool::Job
{
    Job(Call call, const void *context, int count, int helperLimit, std::mutex &poolMutex)
        : call(call)
        , context(context)
        , count(count)
        , helperLimit(helperLimit)
        , poolMutex(poolMutex)
    { }

    const Call call;
    const void *const context;
    const int count;
    const int helperLimit;
    // Ends above count, because a thread that finds nothing left has still added one.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    // Guarded by the pool's mutex.
    int helpersJoined = 0;
    // Helpers inside drain() now. helpersJoined never goes down, so helperLimit bounds the joins
    // over the job's life, not the helpers present at one time.
    int helpersActive = 0;
    std::exception_ptr error;
    std::mutex &poolMutex;
    std::condition_variable helpersDone;
};

WorkPool::WorkPool(int helpers)
{
    // The clamp matters: a negative count turned into size_t would be huge and make reserve()
    // throw.
    m_threads.reserve(std::size_t(std::max(0, helpers)));
    for (int i = 0; i < helpers; ++i) {
        try {
            // The thread may run before this constructor ends. That works because m_threads is
            // declared last, so the mutex, the condition and the list it uses already exist.
            m_threads.emplace_back([this] { helperLoop(); });
        } catch (const std::system_error &) {
            break; // the caller still does every job alone
        }
    }
}

WorkPool::~WorkPool()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that a helper which has just tested the wait condition cannot
        // miss the change and sleep through the notification.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

WorkPool &WorkPool::shared()
{
    static WorkPool pool([] {
        // Raised before the reservation is read, while reserveShared() stores first and tests this
        // flag second. A call that returns true has therefore stored its number in time to be
        // counted here. With 8 processors and 12 reserved, the pool asks for 11 helpers, the
        // caller being the twelfth thread.
        g_sharedMade = true;
        return std::max(availableProcessors(), g_reservedThreads.load()) - 1;
    }());
    return pool;
}

bool WorkPool::reserveShared(int threads)
{
    g_reservedThreads = threads;
    return !g_sharedMade.load();
}

void WorkPool::drain(Job &job)
{
    for (;;) {
        // Tested before an index is taken, so a failure stops new indices while those already
        // running finish.
        if (job.failed.load(std::memory_order_relaxed))
            return;
        // Relaxed order is enough: fetch_add gives each index to one thread regardless, and what
        // helpers wrote reaches the caller through the mutex they take after drain().
        const int i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count)
            return;
        try {
            job.call(job.context, i);
        } catch (...) {
            std::lock_guard lock(job.poolMutex);
            if (!job.error)
                job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

void WorkPool::run(int count, int maxHelpers, Call call, const void *context)
{
    if (count <= 0)
        return;
    // The caller takes a share itself, hence count - 1. With count 4, 7 threads and maxHelpers -1
    // this is min(3, 7, 4) = 3; a maxHelpers of 0 keeps the job on the caller.
    const int helpers = std::min({count - 1, int(m_threads.size()), maxHelpers < 0 ? count : maxHelpers});
    if (helpers <= 0) {
        for (int i = 0; i < count; ++i)
            call(context, i);
        return;
    }

    Job job(call, context, count, helpers, m_mutex);
    {
        std::lock_guard lock(m_mutex);
        m_open.push_back(&job);
    }
    // A notification that finds the helpers busy is not lost work: they test m_open again before
    // they sleep.
    if (helpers == 1)
        m_wake.notify_one();
    else
        m_wake.notify_all();

    drain(job);

    // The job may be off the list already, taken by the helper that filled its last place, so the
    // erase below depends on finding it.
    std::unique_lock lock(m_mutex);
    // From here no helper joins, so once the active ones are out, every index has been run.
    if (const auto it = std::find(m_open.begin(), m_open.end(), &job); it != m_open.end())
        m_open.erase(it);
    job.helpersDone.wait(lock, [&] { return job.helpersActive == 0; });
    if (job.error)
        std::rethrow_exception(job.error);
}

void WorkPool::helperLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_open.empty(); });
        // Stopping alone does not end a helper: while jobs are open it still joins them.
        if (m_open.empty())
            return; // stopping, and nothing is left to help with
        Job &job = *m_open.front();
        // Counted before the mutex is released; otherwise run() could see no active helper and
        // destroy the job while this thread enters drain().
        ++job.helpersActive;
        // The job stays at the front until its limit is reached, so several helpers can join it.
        // With a limit of 2, the second one removes it.
        if (++job.helpersJoined >= job.helperLimit)
            m_open.pop_front();
        lock.unlock();
        drain(job);
        lock.lock();
        // The caller may be gone as soon as the lock is released after the last helper leaves.
        if (--job.helpersActive == 0)
            job.helpersDone.notify_one();
    }
}

namespace processors {

namespace {

// Kernel files are small; more than this is not one we understand.
constexpr std::size_t MaxFileBytes = std::size_t(1) << 20;

// The number must fill the text: "100000\n", "+5", an empty text and a value too large for long
// long give nullopt, while "-1" is read as -1.
std::optional<long long> wholeNumber(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Quota over period, rounded up: a quota of 1.5 processors keeps two threads busy part time.
std::optional<int> processorsOf(long long quota, long long period)
{
    // A v1 quota of -1, meaning unlimited, ends here, and a zero period never reaches the
    // division.
    if (quota <= 0 || period <= 0)
        return std::nullopt;
    // 150000 over 100000 gives 1 + 1 = 2, and 50000 over 100000 gives 0 + 1 = 1. Adding the
    // remainder test cannot overflow as quota + period - 1 could.
    const long long count = quota / period + (quota % period != 0);
    return int(std::clamp<long long>(count, 1, INT_MAX));
}

// Empty parts are kept, so an empty text gives one empty part. The parts are views into text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// A mountinfo field: spaces, tabs, newlines and backslashes come as octal escapes ("\040").
std::string unescaped(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs the backslash and three more characters. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a
        // space; a backslash without three octal digits is copied as it is.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The cgroup path of the hierarchy whose controllers include `controller` ("" for cgroup v2's).
std::optional<std::string> cgroupPath(std::string_view cgroups, std::string_view controller)
{
    for (const std::string_view line : split(cgroups, '\n')) {
        // Only the first two colons separate fields, so a path may hold colons. From
        // "4:cpu,cpuacct:/user" the controller "cpu" gives "/user"; names are compared whole, so
        // "cpuset" does not match.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::vector<std::string_view> names = split(controllers, ',');
        const bool v2 = controller.empty() && controllers.empty() && line.substr(0, first) == "0";
        if (v2 || (!controller.empty() && std::find(names.begin(), names.end(), controller) != names.end()))
            return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

struct Hierarchy
{
    std::string mountPoint;
    std::string root; // the cgroup the mount shows as its top (a container's own)
    bool v2 = false;
};

std::vector<Hierarchy> cpuHierarchies(std::string_view mountInfo)
{
    std::vector<Hierarchy> found;
    for (const std::string_view line : split(mountInfo, '\n')) {
        // The optional fields before this separator vary in number, so fields are counted from the
        // line's start and again from after it. Names are unescaped only after the split, since an
        // escaped space must not divide a field.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || after.size() < 3)
            continue;
        const std::vector<std::string_view> options = split(after[2], ',');
        const bool v2 = after[0] == "cgroup2";
        if (!v2 && !(after[0] == "cgroup" && std::find(options.begin(), options.end(), "cpu") != options.end()))
            continue;
        found.push_back({unescaped(fields[4]), unescaped(fields[3]), v2});
    }
    return found;
}

std::optional<int> quotaIn(
    const std::string &folder, bool v2, const std::function<std::optional<std::string>(const std::string &path)> &read)
{
    if (v2) {
        const std::optional<std::string> max = read(folder + "/cpu.max");
        return max ? fromCpuMax(*max) : std::nullopt;
    }
    const std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us");
    const std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
    return quota && period ? fromCfsQuota(*quota, *period) : std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // The end of the file, an error and too much text all leave here, but only the first gives
        // a result: a file cut short is never returned as whole.
        if (got <= 0 || text.size() + std::size_t(got) > MaxFileBytes) {
            ::close(fd);
            return got == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
        }
        text.append(buffer, std::size_t(got));
    }
}

int affinityCount()
{
    // Sets of up to a million processors, grown while the kernel's own is larger.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set)
            break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const int got = ::sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        // Saved before CPU_FREE, which might change errno. EINVAL means the set is smaller than
        // the kernel's, so the next round doubles it; other errors end the search.
        const int error = errno;
        CPU_FREE(set);
        if (got == 0 && count > 0)
            return count;
        if (got != 0 && error != EINVAL)
            break;
    }
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

std::optional<int> fromCpuMax(std::string_view text)
{
    const std::vector<std::string_view> parts = split(trimmed(text), ' ');
    if (parts.size() != 2 || parts[0] == "max")
        return std::nullopt;
    const std::optional<long long> quota = wholeNumber(parts[0]);
    const std::optional<long long> period = wholeNumber(parts[1]);
    return quota && period ? processorsOf(*quota, *period) : std::nullopt;
}

std::optional<int> fromCfsQuota(std::string_view quota, std::string_view period)
{
    const std::optional<long long> q = wholeNumber(trimmed(quota));
    const std::optional<long long> p = wholeNumber(trimmed(period));
    return q && p ? processorsOf(*q, *p) : std::nullopt;
}

std::optional<int> cgroupQuota(std::string_view cgroups, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string &path)> &read)
{
    std::optional<int> least;
    for (const Hierarchy &hierarchy : cpuHierarchies(mountInfo)) {
        const std::optional<std::string> path = cgroupPath(cgroups, hierarchy.v2 ? "" : "cpu");
        if (!path || path->empty() || path->front() != '/')
            continue;
        // Below the mount's own top; a path outside it (a cgroup namespace shows paths from its
        // own root) is taken from the mount point itself.
        std::string below = *path;
        if (hierarchy.root != "/") {
            // The character after the root must be a slash or the end: under root "/docker/abc"
            // the path "/docker/abc/job" becomes "/job", but "/docker/abcd" counts as outside.
            const bool inside = below.compare(0, hierarchy.root.size(), hierarchy.root) == 0
                && (below.size() == hierarchy.root.size() || below[hierarchy.root.size()] == '/');
            below = inside ? below.substr(hierarchy.root.size()) : std::string();
        }
        // The cgroup, then each ancestor up to the mount point: a parent's quota binds its children.
        std::string folder = hierarchy.mountPoint + (below == "/" ? std::string() : below);
        // For mount "/sys/fs/cgroup" and "/a/b" below it, this reads the folders of /a/b, /a and
        // the mount point, then stops. A folder without a readable quota is passed over and its
        // parents still count.
        for (;;) {
            if (const std::optional<int> quota = quotaIn(folder, hierarchy.v2, read))
                least = least ? std::min(*least, *quota) : *quota;
            if (folder.size() <= hierarchy.mountPoint.size())
                break;
            folder.erase(folder.rfind('/'));
        }
    }
    return least;
}

} // namespace processors

int availableProcessors()
{
    static const int count = [] {
        int processors = processors::affinityCount();
        const std::optional<std::string> cgroups = processors::readSmallFile("/proc/self/cgroup");
        const std::optional<std::string> mountInfo = processors::readSmallFile("/proc/self/mountinfo");
        // Without both files the affinity stands alone. A quota can only lower it: 8 processors
        // with a quota of 2 give 2, and a quota of 16 leaves 8.
        if (cgroups && mountInfo)
            if (const std::optional<int> quota
                = processors::cgroupQuota(*cgroups, *mountInfo, processors::readSmallFile))
                processors = std::min(processors, *quota);
        return std::max(1, processors);
    }();
    return count;
}

namespace {

// Measured as the program starts, before a decoding process confines itself: from then on it
// may open no file, and its pool is sized from what was read here.
[[maybe_unused]] const int g_processorsAtStart = availableProcessors();

} // namespace

} // namespace picunite
