#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace picunite {

// The processors this process is given: those of its CPU affinity (sched_getaffinity: taskset,
// Slurm's and a container's cpuset) or of its cgroup's CPU quota, whichever are fewer; at least
// 1. The quota is cgroup v2's cpu.max or v1's cpu.cfs_quota_us over cpu.cfs_period_us, rounded
// up, the least of the process's cgroup and its ancestors. Measured once, at the first call: the
// size of every pool and of the command line's -j default. std::thread::hardware_concurrency()
// counts the machine's processors, which a pinned or limited process would oversubscribe.
int availableProcessors();

namespace processors {

// The parts of availableProcessors(), for tests. A cgroup v2 cpu.max ("max 100000", "150000
// 100000"): the processors its quota amounts to, nullopt when unlimited or not understood.
std::optional<int> fromCpuMax(std::string_view text);
// A cgroup v1 quota and period in microseconds (-1: unlimited).
std::optional<int> fromCfsQuota(std::string_view quota, std::string_view period);
// The least quota over the cgroups of the process and their ancestors: `cgroups` as
// /proc/self/cgroup, `mountInfo` as /proc/self/mountinfo, and `read` the contents of a file (none
// when it cannot be read). Unlimited: nullopt.
std::optional<int> cgroupQuota(std::string_view cgroups, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string &path)> &read);

} // namespace processors

// A fixed set of helper threads shared by the whole process. parallelFor hands out the indices of
// one job to the caller and to whichever helpers are free; the caller always takes part, so a job
// finishes even when every helper is busy, and a job that runs on a helper and splits itself again
// cannot deadlock: every index a caller waits for is being run by a thread that is not waiting.
class WorkPool
{
public:
    // `helpers` threads besides the callers; fewer if the system refuses to start more.
    explicit WorkPool(int helpers);
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // The process's pool: one helper per processor it is given but one (availableProcessors), or
    // per thread of reserveShared when more, started at the first call.
    static WorkPool &shared();
    // Asks shared() for `threads` threads, callers included, when that is more than the
    // processors (jobs that mostly wait, as -j above them asks). Only before shared()'s first
    // call: false once the pool exists.
    static bool reserveShared(int threads);

    // Threads that can work on one job at once: the helpers and the caller.
    int concurrency() const { return int(m_threads.size()) + 1; }

    // Calls work(i) once for every i in [0, count) and returns when all have returned, with at
    // most `maxHelpers` helpers joining the caller. The indices run in no particular order and on
    // no particular thread. If calls throw, the indices not yet started are skipped and the first
    // exception is rethrown here once the running calls have ended.
    template <class Work>
    void parallelFor(int count, const Work &work, int maxHelpers = -1)
    {
        run(
            count, maxHelpers, [](const void *context, int i) { (*static_cast<const Work *>(context))(i); }, &work);
    }

private:
    using Call = void (*)(const void *context, int index);
    struct Job;

    void run(int count, int maxHelpers, Call call, const void *context);
    void helperLoop();
    static void drain(Job &job);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job *> m_open; // jobs that still take helpers, oldest first
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// WorkPool::shared().parallelFor(count, work).
template <class Work>
void parallelFor(int count, const Work &work, int maxHelpers = -1)
{
    WorkPool::shared().parallelFor(count, work, maxHelpers);
}

} // namespace picunite
