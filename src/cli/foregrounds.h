#pragma once

#include "imagefiles/imagefile.h"

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>

#include <future>
#include <memory>
#include <mutex>

namespace picunite::cli {

// Decoded foregrounds shared by the jobs that use them, so a foreground named on many lines of a
// job list is decoded once. A foreground is kept while jobs still to come use it, up to `maxBytes`
// of pixels in all (the ones used longest ago go first, and are decoded again if asked for
// later), and at most `maxEntries` of them; one no job will ask for again is dropped as its last
// job takes it. A job holds the
// pixels it was given however the cache changes. Safe to call from any thread.
class ForegroundCache
{
public:
    using Decoded = std::shared_ptr<const imagefiles::ReadResult>;

    ForegroundCache(qint64 maxBytes, int maxEntries);

    // Announces that one more job will ask for `name`.
    void expect(const QString &name);

    // The decode of `name`: held, or to be run by the first thread that waits for it (no thread
    // is started here). Each call stands for one announced use.
    std::shared_future<Decoded> take(const QString &name);

private:
    struct Entry
    {
        std::shared_future<Decoded> decoded;
        qint64 remaining = 0; // announced uses not yet taken
        qint64 bytes = 0; // 0 until known
        quint64 lastUse = 0;
    };

    void trimLocked(const QString &keep);
    void dropLocked(const QString &name);

    std::mutex m_mutex;
    QHash<QString, Entry> m_entries; // every name announced and not yet taken by its last job
    QSet<QString> m_held; // the names whose pixels are held, or being decoded
    const qint64 m_maxBytes;
    const int m_maxEntries;
    qint64 m_heldBytes = 0;
    quint64 m_clock = 0;
};

} // namespace picunite::cli
