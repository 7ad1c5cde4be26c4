/*
 * Runs the indices of one job on the calling thread and on helpers that sleep until a job is
 * listed. run builds the Job on its own stack, lists it in m_open and drains it beside the
 * helpers, while each thread draws its next index from one shared counter. The pool's mutex guards
 * the list, the helper counts and the first exception; run leaves only when no helper still holds
 * the job.
 */
#include "workpool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace picunite {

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
    // May end above count, since each thread that finds no index left has still added one.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    // Guarded by the pool's mutex.
    int helpersJoined = 0;
    int helpersActive = 0;
    std::exception_ptr error;
    std::mutex &poolMutex;
    std::condition_variable helpersDone;
};

WorkPool::WorkPool(int helpers)
{
    m_threads.reserve(std::size_t(std::max(0, helpers)));
    for (int i = 0; i < helpers; ++i) {
        try {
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
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

WorkPool &WorkPool::shared()
{
    // hardware_concurrency may return 0 when unknown; that counts as one core and gives no
    // helpers. Eight cores give seven.
    static WorkPool pool(int(std::max(1u, std::thread::hardware_concurrency())) - 1);
    return pool;
}

void WorkPool::drain(Job &job)
{
    for (;;) {
        if (job.failed.load(std::memory_order_relaxed))
            return;
        // Relaxed order suffices: the addition alone gives each index to one thread, and helpers'
        // results reach the caller through the mutex they take when leaving.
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
    // With 4 indices, 7 threads and no limit this is min(3, 7, 4) = 3, as the caller takes a share
    // too.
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
    if (helpers == 1)
        m_wake.notify_one();
    else
        m_wake.notify_all();

    drain(job);

    std::unique_lock lock(m_mutex);
    // From here no helper joins, so once the active ones are out, every index has been run.
    if (const auto it = std::find(m_open.begin(), m_open.end(), &job); it != m_open.end())
        m_open.erase(it);
    // The Job dies with this stack frame, so returning while a helper is active would leave it a
    // dangling reference.
    job.helpersDone.wait(lock, [&] { return job.helpersActive == 0; });
    if (job.error)
        std::rethrow_exception(job.error);
}

void WorkPool::helperLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_open.empty(); });
        if (m_open.empty())
            return; // stopping, and nothing is left to help with
        Job &job = *m_open.front();
        ++job.helpersActive;
        // The lock has been held since front() was read, so the job popped is this one.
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

} // namespace picunite
