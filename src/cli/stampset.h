#pragma once

// The stamps of a streamed composite, decoded ahead of the bands and painted onto them. Only
// streaming.cpp includes this.

#include "base/workpool.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/streaming.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "picturebox/render.h"

#include <QFileInfo>
#include <QImage>
#include <QSize>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace picunite::cli {

// How far below the band at hand stamps are decoded ahead, in rows, and how many at once.
inline constexpr int LookAheadRows = 1024;
// Stamps read by rows at once, at most: each holds a decoding process and a band of its rows.
inline constexpr int MaxStreamedStamps = 8;

// A sentence about a file, for people, with the cause it gives.
inline Failure about(QString sentence, const imagefiles::Cause &cause)
{
    return {cause, std::move(sentence)};
}

// A stamp read by rows as the bands reach it, for a large foreground that is painted once: only a
// band of its rows is held at a time. The rows are those the whole-picture reader gives.
struct StreamedStamp
{
    std::unique_ptr<imagefiles::RowSource> source;
    std::unique_ptr<quint32[]> rows; // room for `capacity` rows, made at the first band it crosses
    int capacity = 0;
    qint64 next = 0; // the stamp's rows read so far
};

// A stamp's pixels once at hand: decoded whole (shared by the stamps of one file), or by rows.
struct Held
{
    std::shared_ptr<const imagefiles::ReadResult> whole;
    std::shared_ptr<StreamedStamp> rows;
    bool ready() const { return whole || rows; }
};

// The stamps in the order given, each decoded when the first band it may cross is near and
// dropped once the bands have passed its last row. Stamps of one file share one decode, held while
// any of them is still to be painted; a file painted once whose pixels come to `streamFrom` bytes
// or more, and that can be read by rows, is read by rows instead (up to MaxStreamedStamps at a
// time). The decodes run ahead of the bands on one decoding thread of the composite's own
// (several at once on the process's pool), never on a thread per stamp or per file; when that
// thread cannot start, the painter decodes them itself as the bands reach them. A stamp placed
// from the bottom or the middle needs its height to be placed: it is decoded with the first bands.
class StampSet
{
public:
    StampSet(const std::vector<Stamp> &stamps, QSize canvas, std::size_t ahead, qint64 streamFrom)
        : m_stamps(stamps)
        , m_canvas(canvas)
        , m_ahead(std::max<std::size_t>(1, ahead))
        , m_streamFrom(streamFrom)
        , m_decoded(stamps.size())
        , m_top(stamps.size())
        , m_key(stamps.size())
        , m_order(stamps.size())
        , m_done(stamps.size(), 0)
        , m_failed(std::make_shared<const imagefiles::ReadResult>(
              imagefiles::ReadResult{QImage(), imagefiles::causes::outOfMemory()}))
    {
        for (std::size_t i = 0; i < m_order.size(); ++i) {
            m_order[i] = i;
            ++m_uses[m_stamps[i].file];
            m_key[i] = needsHeight(m_stamps[i].anchor) ? std::numeric_limits<qint64>::min() : m_stamps[i].at.y();
            m_top[i] = m_key[i];
        }
        std::stable_sort(
            m_order.begin(), m_order.end(), [&](std::size_t a, std::size_t b) { return m_key[a] < m_key[b]; });
        m_horizon = LookAheadRows;
        if (m_order.empty())
            return;
        try {
            m_decoder = std::thread([this] { decodeAhead(); });
        } catch (const std::system_error &) {
            // No thread: paint() decodes as the bands come.
        }
    }

    ~StampSet()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_decoder.joinable())
            m_decoder.join();
    }

    StampSet(const StampSet &) = delete;
    StampSet &operator=(const StampSet &) = delete;

    // Paints every stamp crossing band rows [top, top + rows) of `out`, in the order given.
    Failure paint(QImage &out, int top, int height, int threads)
    {
        const int bottom = top + out.height();
        {
            const std::lock_guard lock(m_mutex);
            m_horizon = qint64(bottom) + LookAheadRows;
        }
        m_changed.notify_all();
        if (!m_decoder.joinable())
            decodeSome(qint64(bottom) + LookAheadRows, 0);
        for (std::size_t i = 0; i < m_stamps.size(); ++i) {
            if (m_done[i] || m_top[i] >= bottom)
                continue;
            Held held;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_decoded[i].ready(); });
                held = m_decoded[i];
            }
            if (held.rows) {
                if (Failure problem = paintRows(i, *held.rows, out, top, threads); !problem.isEmpty())
                    return problem;
                continue;
            }
            const imagefiles::ReadResult &read = *held.whole;
            if (!read)
                return about(
                    Text::tr("cannot open foreground %1: %2").arg(displayName(m_stamps[i].file), read.cause.text()),
                    read.cause);
            const QImage &image = read.image;
            const QPoint placed = placedAt(m_canvas, image.size(), m_stamps[i].at, m_stamps[i].anchor);
            m_top[i] = placed.y();
            if (m_top[i] >= bottom)
                continue;
            // As the whole-picture composite clamps it: past these nothing is painted, and
            // within them shifting by the band's top cannot overflow.
            const QPoint at(
                std::clamp(placed.x(), -image.width(), out.width()), std::clamp(placed.y(), -image.height(), height));
            if (qint64(at.y()) + image.height() <= top) {
                retire(i);
                continue;
            }
            const Painting painting{&image, QPoint(at.x(), at.y() - top), m_stamps[i].op};
            paintOnto(out, painting, threads);
            if (qint64(at.y()) + image.height() <= bottom)
                retire(i);
        }
        return {};
    }

    qint64 peakBytes() const
    {
        const std::lock_guard lock(m_mutex);
        return m_peakBytes;
    }

private:
    // Paints the rows of streamed stamp `i` that cross band rows [top, top + out.height()),
    // reading past those above them; the stamp's rows come in top down, each read once.
    Failure paintRows(std::size_t i, StreamedStamp &stamp, QImage &out, int top, int threads)
    {
        imagefiles::RowSource &source = *stamp.source;
        const int width = source.width();
        const qint64 height = source.height();
        const qint64 bottom = qint64(top) + out.height();
        const QPoint placed = placedAt(m_canvas, QSize(width, int(height)), m_stamps[i].at, m_stamps[i].anchor);
        m_top[i] = placed.y();
        if (m_top[i] >= bottom)
            return {};
        const qint64 first = std::max<qint64>(top, placed.y()) - placed.y(); // the stamp's rows
        const qint64 end = std::min<qint64>(bottom, placed.y() + height) - placed.y();
        if (first < end) {
            if (!stamp.rows) {
                stamp.capacity = int(std::min<qint64>(height, out.height()));
                stamp.rows.reset(new quint32[std::size_t(width) * std::size_t(stamp.capacity)]);
                const std::lock_guard lock(m_mutex);
                m_heldBytes += qint64(width) * stamp.capacity * 4;
                m_peakBytes = std::max(m_peakBytes, m_heldBytes);
            }
            const qsizetype stride = qsizetype(width) * 4;
            auto *into = reinterpret_cast<uchar *>(stamp.rows.get());
            const QImage::Format form = source.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
            // As the whole-picture composite clamps it; the band's rows are what is painted.
            const int x = std::clamp(placed.x(), -width, out.width());
            while (stamp.next < end) {
                const bool above = stamp.next < first;
                const int count = int(std::min<qint64>(stamp.capacity, (above ? first : end) - stamp.next));
                if (!source.read(into, stride, count))
                    return about(Text::tr("cannot open foreground %1: %2")
                                     .arg(displayName(m_stamps[i].file), source.cause().text()),
                        source.cause());
                if (!above) {
                    const QImage rows(into, width, count, stride, form);
                    const Painting painting{&rows, QPoint(x, int(placed.y() + stamp.next - top)), m_stamps[i].op};
                    paintOnto(out, painting, threads);
                }
                stamp.next += count;
            }
        }
        if (placed.y() + height <= bottom)
            retire(i);
        return {};
    }

    // The decoding thread: the stamps whose top lies above the bands' horizon, and `m_ahead`
    // more below it, in top order.
    void decodeAhead()
    {
        try {
            std::unique_lock lock(m_mutex);
            while (!m_stopping && m_started < m_order.size()) {
                const qint64 horizon = m_horizon;
                lock.unlock();
                const bool any = decodeSome(horizon, m_ahead);
                lock.lock();
                if (!any)
                    m_changed.wait(lock, [&] { return m_stopping || m_horizon != horizon; });
            }
        } catch (...) {
            // Nothing leaves the thread: the stamps not yet decoded fail, short of memory.
            {
                const std::lock_guard lock(m_mutex);
                for (; m_started < m_order.size(); ++m_started)
                    m_decoded[m_order[m_started]] = Held{m_failed, {}};
            }
            m_changed.notify_all();
        }
    }

    // Decodes, side by side on the pool, the stamps not yet started whose top lies above
    // `horizon`, and up to `beyond` after them; false when there were none.
    bool decodeSome(qint64 horizon, std::size_t beyond)
    {
        std::vector<QString> files; // to decode now, each once
        std::unique_lock lock(m_mutex);
        const auto above
            = std::partition_point(m_order.begin(), m_order.end(), [&](std::size_t i) { return m_key[i] < horizon; });
        const std::size_t until = std::min(m_order.size(), std::size_t(above - m_order.begin()) + beyond);
        for (std::size_t k = m_started; k < until; ++k) {
            const QString &file = m_stamps[m_order[k]].file;
            if (!m_byFile.count(file)) {
                m_byFile.emplace(file, Held{});
                files.push_back(file);
            }
        }
        lock.unlock();
        if (until <= m_started)
            return false;
        std::vector<Held> results(files.size());
        parallelFor(int(files.size()), [&](int i) {
            const QString &file = files[std::size_t(i)];
            try {
                if (std::shared_ptr<StreamedStamp> rows = byRows(file)) {
                    results[std::size_t(i)].rows = std::move(rows);
                    return;
                }
            } catch (...) {
                // Read whole instead, which gives its own verdict.
            }
            imagefiles::ReadResult read;
            try {
                read = imagefiles::readImageFile(file, imagefiles::ReadOptions{});
            } catch (...) {
                read.cause = imagefiles::causes::outOfMemory();
            }
            results[std::size_t(i)].whole = std::make_shared<const imagefiles::ReadResult>(std::move(read));
        });
        {
            const std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (results[i].whole)
                    m_heldBytes += results[i].whole->image.sizeInBytes();
                m_byFile[files[i]] = std::move(results[i]);
            }
            m_peakBytes = std::max(m_peakBytes, m_heldBytes);
            for (; m_started < until; ++m_started) {
                const std::size_t index = m_order[m_started];
                m_decoded[index] = m_byFile[m_stamps[index].file];
            }
        }
        m_changed.notify_all();
        return true;
    }

    // `file` opened for reading by rows, when it is painted once, large, and of a kind read so;
    // else null, and it is read whole. A file under 1/256 of the bytes its pixels must come to is
    // not tried: no picture format packs a large picture that tightly but the rarest of contents,
    // and small stamps are kept from a second trip to a decoding process.
    std::shared_ptr<StreamedStamp> byRows(const QString &file)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_uses[file] != 1 || m_streaming >= MaxStreamedStamps)
                return {};
            ++m_streaming;
        }
        std::shared_ptr<StreamedStamp> stamp;
        if (QFileInfo(file).size() >= m_streamFrom / 256) {
            imagefiles::RowSourceOpen opened = imagefiles::openRowSource(file, imagefiles::WindowLimits);
            if (opened.source && qint64(opened.source->width()) * opened.source->height() * 4 >= m_streamFrom) {
                stamp = std::make_shared<StreamedStamp>();
                stamp->source = std::move(opened.source);
            }
        }
        if (!stamp) {
            const std::lock_guard lock(m_mutex);
            --m_streaming;
        }
        return stamp;
    }

    void retire(std::size_t i)
    {
        std::shared_ptr<StreamedStamp> finished; // closed outside the lock: it may wait on its decoder
        {
            const std::lock_guard lock(m_mutex);
            if (m_decoded[i].rows) {
                finished = std::move(m_decoded[i].rows);
                m_heldBytes -= qint64(finished->source->width()) * finished->capacity * 4;
                --m_streaming;
            }
            m_decoded[i] = {};
            m_done[i] = true;
            if (--m_uses[m_stamps[i].file] == 0) {
                const auto it = m_byFile.find(m_stamps[i].file);
                if (it != m_byFile.end() && it->second.whole)
                    m_heldBytes -= it->second.whole->image.sizeInBytes();
                m_byFile.erase(it);
            }
        }
    }

    const std::vector<Stamp> &m_stamps;
    const QSize m_canvas;
    const std::size_t m_ahead;
    const qint64 m_streamFrom;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Held> m_decoded; // empty until decoded
    std::vector<qint64> m_top; // the painter's: as given, or once placed; the least for one not yet placed
    std::vector<qint64> m_key; // the top row the decodes are ordered by, fixed

    std::map<QString, Held> m_byFile; // decodes still wanted
    std::map<QString, int> m_uses; // stamps of each file not yet retired
    std::vector<std::size_t> m_order; // by top row as given
    std::size_t m_started = 0;
    std::vector<char> m_done;
    int m_streaming = 0; // stamps read by rows, open now
    const std::shared_ptr<const imagefiles::ReadResult> m_failed;
    qint64 m_horizon = 0; // rows the bands will soon reach
    bool m_stopping = false;
    qint64 m_heldBytes = 0;
    qint64 m_peakBytes = 0;
    std::thread m_decoder;
};

} // namespace picunite::cli
