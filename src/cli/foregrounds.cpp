#include "cli/foregrounds.h"

namespace picunite::cli {

ForegroundCache::ForegroundCache(qint64 maxBytes, int maxEntries)
    : m_maxBytes(maxBytes)
    , m_maxEntries(std::max(1, maxEntries))
{ }

void ForegroundCache::expect(const QString &name)
{
    std::lock_guard lock(m_mutex);
    ++m_entries[name].remaining;
}

std::shared_future<ForegroundCache::Decoded> ForegroundCache::take(const QString &name)
{
    std::lock_guard lock(m_mutex);
    Entry &entry = m_entries[name];
    entry.lastUse = ++m_clock;
    if (entry.remaining > 0)
        --entry.remaining;
    if (!entry.decoded.valid()) {
        const auto decode
            = [name] { return std::make_shared<const imagefiles::ReadResult>(imagefiles::readImageFile(name)); };
        // Decoded by the first job that waits for it, on whichever thread of the pool that job
        // gives it (beside its own background's decode); a job that waits later waits for that.
        entry.decoded = std::async(std::launch::deferred, decode).share();
        entry.bytes = 0;
        m_held.insert(name);
    }
    std::shared_future<Decoded> decoded = entry.decoded;
    if (entry.remaining == 0) {
        dropLocked(name);
        m_entries.remove(name);
    }
    trimLocked(name);
    return decoded;
}

void ForegroundCache::dropLocked(const QString &name)
{
    const auto it = m_entries.find(name);
    if (it == m_entries.end())
        return;
    m_heldBytes -= it->bytes;
    it->bytes = 0;
    it->decoded = {}; // the entry keeps its count of uses to come
    m_held.remove(name);
}

void ForegroundCache::trimLocked(const QString &keep)
{
    // Sizes become known as decodes end; a decode still running counts for nothing yet.
    for (const QString &name : std::as_const(m_held)) {
        Entry &entry = m_entries[name];
        if (entry.bytes == 0 && entry.decoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            entry.bytes = std::max<qint64>(1, entry.decoded.get()->image.sizeInBytes());
            m_heldBytes += entry.bytes;
        }
    }
    while (m_heldBytes > m_maxBytes || m_held.size() > m_maxEntries) {
        QString oldest;
        quint64 oldestUse = 0;
        for (const QString &name : std::as_const(m_held))
            if (name != keep && (oldest.isNull() || m_entries[name].lastUse < oldestUse)) {
                oldest = name;
                oldestUse = m_entries[name].lastUse;
            }
        if (oldest.isNull())
            return; // only the one just taken is held: it stays, whatever its size
        dropLocked(oldest);
    }
}

} // namespace picunite::cli
