#include "cli/streaming.h"

#include "base/workpool.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsink.h"
#include "imagefiles/rows/rowsource.h"
#include "picturebox/picturebox.h"
#include "picturebox/render.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace picunite::cli {

namespace {

constexpr int StandardDotsPerMeter = 3780; // 96 dpi, as the whole-picture path pins it
constexpr qint64 BandBytes = 4 << 20;
constexpr int BandsInFlight = 4; // read ahead, being painted, being written
// How far below the band at hand stamps are decoded ahead, in rows, and how many at once.
constexpr int LookAheadRows = 1024;
// Stamps read by rows at once, at most: each holds a decoding process and a band of its rows.
constexpr int MaxStreamedStamps = 8;

// A sentence about a file, for people, with the cause it gives.
Failure about(QString sentence, const imagefiles::Cause &cause)
{
    return {cause, std::move(sentence)};
}

// A queue of bounded length by construction (the bands in flight are a fixed set); close() wakes
// every waiter and makes take() give nothing once empty.
template <class T>
class Channel
{
public:
    void put(T item)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }
    std::optional<T> take()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_closed || !m_items.empty(); });
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    void close()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_closed = false;
};

struct Band
{
    std::unique_ptr<quint32[]> pixels; // the background's rows, in the source's form
    std::unique_ptr<quint32[]> out; // the result's rows (RGB32) when the background has alpha
    int top = 0;
    int rows = 0;
    quint32 *result() const { return out ? out.get() : pixels.get(); }
};

// Rows served from a picture decoded whole, for backgrounds that cannot be read by rows.
class WholeRows : public imagefiles::RowSource
{
public:
    explicit WholeRows(QImage image)
        : m_image(std::move(image))
    {
        m_width = m_image.width();
        m_height = m_image.height();
        m_alpha = m_image.format() == QImage::Format_ARGB32;
    }
    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (count < 0 || count > m_height - m_next)
            return false;
        const auto bytes = std::size_t(m_width) * 4;
        for (int i = 0; i < count; ++i)
            std::memcpy(into + stride * i, m_image.constScanLine(m_next + i), bytes);
        m_next += count;
        return true;
    }

private:
    QImage m_image;
    int m_next = 0;
};

// The result collected whole, for output formats written only from a whole picture.
class WholeSink : public imagefiles::RowSink
{
public:
    WholeSink(QString fileName, imagefiles::WriteOptions options, int width, int height)
        : m_fileName(std::move(fileName))
        , m_options(std::move(options))
        , m_image(width, height, QImage::Format_RGB32)
    {
        m_image.setDotsPerMeterX(StandardDotsPerMeter);
        m_image.setDotsPerMeterY(StandardDotsPerMeter);
    }
    bool ok() const { return !m_image.isNull(); }
    bool write(const uchar *rows, qsizetype stride, int count) override
    {
        if (count < 0 || count > m_image.height() - m_next)
            return false;
        for (int i = 0; i < count; ++i)
            std::memcpy(m_image.scanLine(m_next + i), rows + stride * i, std::size_t(m_image.width()) * 4);
        m_next += count;
        return true;
    }
    bool finish(bool sync) override
    {
        m_options.syncNewFile = sync;
        const imagefiles::WriteResult written = imagefiles::writeImageFile(m_image, m_fileName, m_options);
        m_cause = written.cause;
        return bool(written);
    }

private:
    QString m_fileName;
    imagefiles::WriteOptions m_options;
    QImage m_image;
    int m_next = 0;
};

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

QString named(const QString &file)
{
    return displayName(file);
}

} // namespace

QString parseStamp(const QString &text, const Options &defaults, Stamp &stamp)
{
    const qsizetype split = text.lastIndexOf(QLatin1Char('@'));
    const auto expected
        = [&] { return Text::tr("stamp %1: expected FILE@X,Y[:MODE] or FILE@POS+X+Y[:MODE]").arg(text); };
    if (split <= 0)
        return expected();
    QString place = text.mid(split + 1);
    RasterOp op = defaults.op;
    if (const qsizetype colon = place.indexOf(QLatin1Char(':')); colon >= 0) {
        const std::optional<RasterOp> named = parseMode(place.mid(colon + 1));
        if (!named)
            return Text::tr("stamp %1: unknown mode %2 (and, xor or cover)").arg(text, place.mid(colon + 1));
        op = *named;
        place.truncate(colon);
    }
    Anchor anchor = defaults.anchor;
    QPoint at;
    // POS, POS+X+Y or +X+Y, as ImageMagick writes a geometry's offset; or X,Y.
    static const QRegularExpression geometry(QStringLiteral("^([A-Za-z]*)(?:([+-][0-9]+)([+-][0-9]+))?$"));
    if (const QRegularExpressionMatch m = geometry.match(place); m.hasMatch() && !place.isEmpty()) {
        if (!m.captured(1).isEmpty()) {
            const std::optional<Anchor> named = parseAnchor(m.captured(1));
            if (!named)
                return Text::tr("stamp %1: unknown anchor %2 (nw, n, ne, w, center, e, sw, s or se)")
                    .arg(text, m.captured(1));
            anchor = *named;
        }
        if (m.hasCaptured(2)) {
            const std::optional<int> x = parseWhole(m.captured(2));
            const std::optional<int> y = parseWhole(m.captured(3));
            if (!x || !y)
                return expected();
            at = QPoint(*x, *y);
        }
    } else if (const std::optional<QPoint> xy = parseOffset(place)) {
        at = *xy;
    } else {
        return expected();
    }
    stamp = Stamp{text.left(split), defaults.toPixels(at), op, anchor};
    return {};
}

QString readStampList(const QString &listFile, const Options &defaults, std::vector<Stamp> &into, QStringList *faults)
{
    QFile file(listFile);
    const QFileInfo info(listFile);
    if (info.isDir())
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::isFolder().text());
    if (!info.exists())
        return Text::tr("cannot read stamp list %1: %2")
            .arg(named(listFile), imagefiles::causes::system(ENOENT).text());
    if (!file.open(QIODevice::ReadOnly))
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::system(errno).text());
    const QDir folder = info.absoluteDir();
    std::vector<Stamp> stamps;
    QStringList found; // the first MaxStampListFaults faults
    qsizetype more = 0;
    for (int line = 1; !file.atEnd(); ++line) {
        QByteArray bytes = file.readLine();
        if (bytes.endsWith('\n'))
            bytes.chop(1);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        // Every line is read: each faulty one is named, up to a bound, and the rest counted.
        const auto fault = [&](const QString &what) {
            if (found.size() < MaxStampListFaults)
                found << Text::tr("stamp list %1, line %2: %3").arg(named(listFile)).arg(line).arg(what);
            else
                ++more;
        };
        // UTF-8 only, as the job list: a byte-order mark of UTF-16 is not text here.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(bytes);
        if (decoder.hasError() || text.contains(QChar(0))) {
            fault(Text::tr("not UTF-8 text"));
            continue;
        }
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        QStringList fields = text.split(text.contains(QLatin1Char('\t')) ? QLatin1Char('\t') : QLatin1Char(','));
        for (QString &field : fields)
            field = field.trimmed();
        if (fields.size() < 3 || fields.size() > 5 || fields[0].isEmpty()) {
            fault(Text::tr("expected FILE, X, Y and an optional MODE and ANCHOR"));
            continue;
        }
        const std::optional<int> x = parseWhole(fields[1]);
        const std::optional<int> y = parseWhole(fields[2]);
        if (!x || !y) {
            fault(Text::tr("X and Y must be whole numbers"));
            continue;
        }
        RasterOp op = defaults.op;
        if (fields.size() >= 4 && !fields[3].isEmpty()) {
            const std::optional<RasterOp> mode = parseMode(fields[3]);
            if (!mode) {
                fault(Text::tr("unknown mode %1 (and, xor or cover)").arg(fields[3]));
                continue;
            }
            op = *mode;
        }
        Anchor anchor = defaults.anchor;
        if (fields.size() == 5 && !fields[4].isEmpty()) {
            const std::optional<Anchor> named = parseAnchor(fields[4]);
            if (!named) {
                fault(Text::tr("unknown anchor %1 (nw, n, ne, w, center, e, sw, s or se)").arg(fields[4]));
                continue;
            }
            anchor = *named;
        }
        stamps.push_back(Stamp{folder.filePath(fields[0]), defaults.toPixels(QPoint(*x, *y)), op, anchor});
    }
    if (file.error() != QFile::NoError)
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::system(EIO).text());
    if (!found.isEmpty()) {
        if (faults) {
            *faults << found;
            if (more > 0)
                *faults << Text::tr("and %1 more lines with faults").arg(more);
        }
        return found.first();
    }
    into.insert(into.end(), stamps.begin(), stamps.end());
    return {};
}

namespace {

std::function<void(qint64, qint64)> &rowListener()
{
    static std::function<void(qint64, qint64)> listener;
    return listener;
}

} // namespace

void reportRowsTo(std::function<void(qint64 rowsDone, qint64 rowsTotal)> listener)
{
    rowListener() = std::move(listener);
}

int bandRowsFromEnvironment()
{
    const QByteArray value = qgetenv("PICUNITE_BAND_ROWS");
    if (value == "whole")
        return -1;
    bool ok = false;
    const int rows = value.toInt(&ok);
    return ok && rows > 0 ? rows : 0;
}

namespace {

imagefiles::WriteOptions encodingOf(const StreamRequest &request, imagefiles::Metadata metadata)
{
    imagefiles::WriteOptions options;
    options.format = request.format;
    options.quality = request.quality;
    options.subsampling = request.subsampling;
    options.compression = request.compression;
    options.metadata = std::move(metadata);
    return options;
}

} // namespace

StreamResult streamComposite(const StreamRequest &request)
{
    using namespace imagefiles;
    const auto failed = [](Failure problem) { return StreamResult{StreamVerdict::Failed, std::move(problem)}; };

    if (request.bandRows < 0 && !request.always)
        return {};
    RowSourceOpen opened = openRowSource(request.background, StreamLimits);
    if (!opened.source && !opened.cause.isEmpty())
        return failed(
            about(Text::tr("cannot open background %1: %2").arg(named(request.background), opened.cause.text()),
                opened.cause));
    const bool byRows = writesByRows(request.format);
    if (!request.always) {
        if (!opened.source || !byRows)
            return {};
        if (qint64(opened.source->width()) * opened.source->height() * 4
            < std::min(request.wholeBudget, StreamFromBytes))
            return {};
    }
    for (const Stamp &stamp : request.stamps)
        if (!QFileInfo(stamp.file).isFile()) { // the reader names the reason
            const Cause cause = readImageFile(stamp.file).cause;
            return failed(about(Text::tr("cannot open foreground %1: %2").arg(named(stamp.file), cause.text()), cause));
        }
    Metadata metadata; // the background's, for an output that keeps it
    if (!opened.source) {
        ReadOptions options;
        options.metadata = request.keepMetadata;
        ReadResult whole = readImageFile(request.background, options);
        if (!whole)
            return failed(
                about(Text::tr("cannot open background %1: %2").arg(named(request.background), whole.cause.text()),
                    whole.cause));
        metadata = std::move(whole.metadata);
        opened.source = std::make_unique<WholeRows>(std::move(whole.image));
    } else if (request.keepMetadata) {
        metadata = opened.source->metadata();
    }
    RowSource &source = *opened.source;
    const int width = source.width();
    const int height = source.height();
    StampSet stamps(
        request.stamps, QSize(width, height), std::size_t(std::max(1, request.threads)), request.stampsByRowsFrom);

    Cause cause;
    std::unique_ptr<RowSink> sink;
    if (byRows) {
        sink = createRowSink(request.output, request.format, width, height, StandardDotsPerMeter, request.threads,
            cause, metadata, request.compression);
    } else if (const auto refused = sizeRefusal(width, height, WindowLimits); !refused.isEmpty()) {
        cause = refused;
    } else if (auto whole = std::make_unique<WholeSink>(request.output, encodingOf(request, metadata), width, height);
               whole->ok()) {
        sink = std::move(whole);
    } else {
        cause = causes::outOfMemory();
    }
    if (!sink)
        return failed(about(Text::tr("cannot save %1: %2").arg(named(request.output), cause.text()), cause));

    const int bandRows = request.bandRows > 0
        ? request.bandRows
        : int(std::clamp<qint64>(std::min(BandBytes, request.wholeBudget / 8) / (qint64(width) * 4), 1, 4096));
    const QImage::Format form = source.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32;

    Channel<std::shared_ptr<Band>> empty, read, painted;
    const qsizetype stride = qsizetype(width) * 4;
    const std::size_t bandPixels = std::size_t(width) * std::size_t(std::min(bandRows, height));
    for (int i = 0; i < BandsInFlight; ++i) {
        auto band = std::make_shared<Band>();
        band->pixels.reset(new (std::nothrow) quint32[bandPixels]);
        if (source.hasAlpha())
            band->out.reset(new (std::nothrow) quint32[bandPixels]);
        if (!band->pixels || (source.hasAlpha() && !band->out))
            return failed(about(
                Text::tr("cannot composite onto %1: %2").arg(named(request.background), causes::outOfMemory().text()),
                causes::outOfMemory()));
        empty.put(std::move(band));
    }
    const qint64 bandBytes = qint64(BandsInFlight) * qint64(bandPixels) * 4 * (source.hasAlpha() ? 2 : 1);

    const std::function<void(qint64, qint64)> &progress = request.progress ? request.progress : rowListener();
    // What an exception in a stage means for the user: memory not to be had, almost always.
    const auto problemOf = [&](const std::exception_ptr &error) {
        Cause why = causes::outOfMemory();
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error &e) {
            // A thread the system would not start (EAGAIN) is short of memory too.
            if (e.code().value() != EAGAIN)
                why = causes::system(e.code().value());
        } catch (...) { }
        return about(Text::tr("cannot composite onto %1: %2").arg(named(request.background), why.text()), why);
    };

    std::atomic<bool> stop{false};
    Failure readProblem;
    const auto readBand = [&](Band &b, int top) {
        b.top = top;
        b.rows = std::min(bandRows, height - top);
        if (!source.read(reinterpret_cast<uchar *>(b.pixels.get()), stride, b.rows)) {
            readProblem
                = about(Text::tr("cannot open background %1: %2").arg(named(request.background), source.cause().text()),
                    source.cause());
            return false;
        }
        return true;
    };
    Failure writeProblem;
    qint64 rowsWritten = 0;
    const auto writeBand = [&](const Band &b) {
        if (writeProblem.isEmpty() && !sink->write(reinterpret_cast<const uchar *>(b.result()), stride, b.rows)) {
            writeProblem
                = about(Text::tr("cannot save %1: %2").arg(named(request.output), sink->cause().text()), sink->cause());
            stop = true;
        }
        rowsWritten += b.rows;
        if (progress && writeProblem.isEmpty())
            progress(rowsWritten, height);
    };
    Failure paintProblem;
    const auto paintBand = [&](Band &b) {
        // A view of the band's rows alone: the last band may be shorter than the buffers.
        QImage out(reinterpret_cast<uchar *>(b.result()), width, b.rows, stride, QImage::Format_RGB32);
        if (source.hasAlpha()) {
            const QImage pixels(reinterpret_cast<const uchar *>(b.pixels.get()), width, b.rows, stride, form);
            renderPane(out, PaneLayers{DefaultPaneBackColor, &pixels}, nullptr, request.threads);
        }
        paintProblem = stamps.paint(out, b.top, height, request.threads);
        if (!paintProblem.isEmpty())
            stop = true;
    };

    // The reader and the writer on threads of their own, each held at a gate until both have
    // started: when the system refuses a thread, neither has touched the picture, and the bands go
    // through the three stages in turn on this thread instead.
    std::mutex gateMutex;
    std::condition_variable gateOpen;
    int gate = 0; // 0: closed, 1: go, -1: give up
    const auto wait = [&] {
        std::unique_lock lock(gateMutex);
        gateOpen.wait(lock, [&] { return gate != 0; });
        return gate > 0;
    };
    const auto open = [&](int to) {
        {
            const std::lock_guard lock(gateMutex);
            gate = to;
        }
        gateOpen.notify_all();
    };
    std::thread reader;
    std::thread writer;
    try {
        reader = std::thread([&] {
            if (!wait())
                return;
            try {
                for (int top = 0; top < height && !stop;) {
                    std::optional<std::shared_ptr<Band>> band = empty.take();
                    if (!band || !readBand(**band, top))
                        break;
                    top += (*band)->rows;
                    read.put(std::move(*band));
                }
            } catch (...) {
                readProblem = problemOf(std::current_exception());
            }
            read.close();
        });
        writer = std::thread([&] {
            if (!wait())
                return;
            // Every band painted is written, also those still queued when the painting ends.
            while (std::optional<std::shared_ptr<Band>> band = painted.take()) {
                try {
                    writeBand(**band);
                } catch (...) {
                    if (writeProblem.isEmpty())
                        writeProblem = problemOf(std::current_exception());
                    stop = true;
                }
                empty.put(std::move(*band));
            }
        });
    } catch (const std::system_error &) {
        open(-1);
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
    }

    if (reader.joinable() && writer.joinable()) {
        open(1);
        try {
            while (std::optional<std::shared_ptr<Band>> band = read.take()) {
                if (!stop && paintProblem.isEmpty())
                    paintBand(**band);
                if (stop)
                    empty.put(std::move(*band));
                else
                    painted.put(std::move(*band));
            }
        } catch (...) {
            paintProblem = problemOf(std::current_exception());
        }
        stop = true;
        empty.close();
        painted.close();
        reader.join();
        writer.join();
    } else {
        try {
            std::shared_ptr<Band> band = *empty.take();
            for (int top = 0; top < height && !stop; top += band->rows) {
                if (!readBand(*band, top))
                    break;
                paintBand(*band);
                if (!stop)
                    writeBand(*band);
            }
        } catch (...) {
            paintProblem = problemOf(std::current_exception());
        }
    }

    for (const Failure *problem : {&readProblem, &paintProblem, &writeProblem})
        if (!problem->isEmpty())
            return failed(*problem); // the sink, not finished, removes what it wrote
    try {
        if (!sink->finish(request.syncNewFile))
            return failed(
                about(Text::tr("cannot save %1: %2").arg(named(request.output), sink->cause().text()), sink->cause()));
    } catch (...) {
        return failed(problemOf(std::current_exception()));
    }
    return {StreamVerdict::Written, {}, bandBytes + stamps.peakBytes()};
}

} // namespace picunite::cli
