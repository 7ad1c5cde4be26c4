#pragma once

#include "picturebox/picturefile.h"

#include <QString>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class QEventLoop;

namespace picunite {

// Reads one chosen picture file: LoadPicture, or a stand-in in tests.
using PictureLoader = std::function<LoadResult(const QString &fileName)>;

// The thread that reads picture files for the window, so that the window's own thread goes on
// drawing while a decoder works, or hangs until its deadline. One thread for the life of the
// process, started at the first read: the decoding processes it starts stay with a thread that
// lives as long as they may.
class LoadThread
{
public:
    LoadThread() = default;
    ~LoadThread();
    LoadThread(const LoadThread &) = delete;
    LoadThread &operator=(const LoadThread &) = delete;

    static LoadThread &shared();

    // Calls load(fileName) on the thread and, until it returns, runs the calling thread's events
    // in a local event loop, as a modal dialog does; then gives its result (or rethrows what it
    // threw). Without an application object, or when the system starts no thread, it is read on
    // the calling thread, and so is a read asked for while one runs. One calling thread.
    LoadResult run(const PictureLoader &load, const QString &fileName);

    // True from the start of run() to its end.
    bool busy() const { return m_busy; }

private:
    struct Job
    {
        const PictureLoader *load = nullptr;
        QString fileName;
        QEventLoop *waiting = nullptr;
        LoadResult result;
        std::exception_ptr error;
        bool finished = false;
    };

    bool started();
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    Job *m_job = nullptr; // guarded by m_mutex, like each Job's fields while it is posted
    bool m_stopping = false;
    bool m_busy = false; // the calling thread's
    std::thread m_thread;
};

} // namespace picunite
