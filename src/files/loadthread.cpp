#include "files/loadthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <system_error>

namespace picunite {

LoadThread::~LoadThread()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

LoadThread &LoadThread::shared()
{
    static LoadThread thread;
    return thread;
}

bool LoadThread::started()
{
    if (m_thread.joinable())
        return true;
    try {
        m_thread = std::thread([this] { serve(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

LoadResult LoadThread::run(const PictureLoader &load, const QString &fileName)
{
    if (m_busy)
        return load(fileName); // asked for from within a read's events: the thread is taken
    struct Busy
    {
        explicit Busy(bool &flag)
            : flag(flag)
        {
            flag = true;
        }
        ~Busy() { flag = false; }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;
        bool &flag;
    } busy(m_busy);

    if (!QCoreApplication::instance() || !started())
        return load(fileName);

    QEventLoop loop;
    Job job{&load, fileName, &loop, {}, {}, false};
    {
        const std::lock_guard lock(m_mutex);
        m_job = &job;
    }
    m_wake.notify_all();
    loop.exec();
    // The loop ends at the thread's word, or earlier when the application quits every loop: the
    // read still ends before its job goes out of scope.
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return job.finished; });
    if (job.error)
        std::rethrow_exception(job.error);
    return std::move(job.result);
}

void LoadThread::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_job; });
        if (!m_job)
            return;
        Job &job = *std::exchange(m_job, nullptr);
        lock.unlock();
        LoadResult result;
        std::exception_ptr error;
        try {
            result = (*job.load)(job.fileName);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        job.result = std::move(result);
        job.error = error;
        // Posted while the job is still waited for, so the loop is alive; a loop that has ended
        // already drops it when it goes.
        QMetaObject::invokeMethod(job.waiting, "quit", Qt::QueuedConnection);
        job.finished = true;
        m_wake.notify_all();
    }
}

} // namespace picunite
