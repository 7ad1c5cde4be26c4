#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace picunite {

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

    // The process's pool: one helper per core but one, started at the first call.
    static WorkPool &shared();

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
