#include "streaming.h"

#include "core/causes.h"
#include "imagefile.h"
#include "options.h"
#include "picturebox.h"
#include "progress.h"
#include "render.h"
#include "rows/rowsink.h"
#include "rows/rowsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <sys/stat.h>

namespace picunite::cli {

namespace {

constexpr int StandardDotsPerMeter = 3780; // 96 dpi, as the whole-picture path pins it
constexpr qint64 BandBytes = 8 << 20;
constexpr int BandsInFlight = 4; // read ahead, being painted, being written
// How far below the band at hand stamps are decoded ahead, in rows, and how many at once.
constexpr int LookAheadRows = 1024;

// A sentence about a file, for people, carrying the identity of the cause it gives.
imagefiles::Cause about(QString sentence, const imagefiles::Cause &cause)
{
    return {cause.id(), std::move(sentence)};
}

std::optional<RasterOp> opNamed(const QString &name)
{
    const QString mode = name.trimmed().toLower();
    if (mode == QLatin1String("and"))
        return RasterOp::SrcAnd;
    if (mode == QLatin1String("xor"))
        return RasterOp::SrcInvert;
    if (mode == QLatin1String("cover"))
        return RasterOp::SrcCopy;
    return std::nullopt;
}

std::optional<int> integer(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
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
    WholeSink(QString fileName, QByteArray format, int width, int height)
        : m_fileName(std::move(fileName))
        , m_format(std::move(format))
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
        const imagefiles::WriteResult written = imagefiles::writeImageFile(m_image, m_fileName, {m_format, sync});
        m_cause = written.cause;
        return bool(written);
    }

private:
    QString m_fileName;
    QByteArray m_format;
    QImage m_image;
    int m_next = 0;
};

// The stamps in the order given, each decoded when the first band it may cross is near and
// dropped once the bands have passed its last row. Stamps of one file share one decode, held while
// any of them is still to be painted.
class StampSet
{
public:
    StampSet(const std::vector<Stamp> &stamps, std::size_t ahead)
        : m_stamps(stamps)
        , m_ahead(ahead)
        , m_decoded(stamps.size())
        , m_order(stamps.size())
    {
        for (std::size_t i = 0; i < m_order.size(); ++i) {
            m_order[i] = i;
            ++m_uses[m_stamps[i].file];
        }
        std::stable_sort(m_order.begin(), m_order.end(),
            [&](std::size_t a, std::size_t b) { return m_stamps[a].at.y() < m_stamps[b].at.y(); });
    }

    // Starts the decodes of stamps whose top lies above `row`, and of the next `ahead` below it, so
    // that they overlap the reading of the background above them.
    void decodeAbove(qint64 row, std::size_t ahead)
    {
        const auto above = std::partition_point(
            m_order.begin(), m_order.end(), [&](std::size_t i) { return m_stamps[i].at.y() < row; });
        const std::size_t until = std::min(m_order.size(), std::size_t(above - m_order.begin()) + ahead);
        while (m_started < until) {
            const std::size_t index = m_order[m_started++];
            const QString &file = m_stamps[index].file;
            auto shared = m_byFile.find(file);
            if (shared == m_byFile.end())
                shared = m_byFile
                             .emplace(file,
                                 std::async(std::launch::async,
                                     [file] { return imagefiles::readImageFile(file, imagefiles::ReadOptions{}); })
                                     .share())
                             .first;
            m_decoded[index] = shared->second;
        }
    }

    // Paints every stamp crossing band rows [top, top + rows) of `out`, in the order given.
    imagefiles::Cause paint(QImage &out, int top, int height, int threads)
    {
        const int bottom = top + out.height();
        decodeAbove(qint64(bottom) + LookAheadRows, m_ahead);
        for (std::size_t i = 0; i < m_stamps.size(); ++i) {
            if (m_stamps[i].at.y() >= bottom || m_done.count(i))
                continue;
            if (!m_ready.count(i)) {
                const imagefiles::ReadResult &read = m_decoded[i].get();
                if (!read)
                    return about(
                        Text::tr("cannot open foreground %1: %2").arg(displayName(m_stamps[i].file), read.cause),
                        read.cause);
                m_ready.emplace(i, read.image); // shares the pixels
            }
            const QImage &image = m_ready.at(i);
            // As the whole-picture composite clamps it: past these nothing is painted, and
            // within them shifting by the band's top cannot overflow.
            const QPoint at(std::clamp(m_stamps[i].at.x(), -image.width(), out.width()),
                std::clamp(m_stamps[i].at.y(), -image.height(), height));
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

private:
    void retire(std::size_t i)
    {
        m_ready.erase(i);
        m_decoded[i] = {};
        m_done.emplace(i, true);
        if (--m_uses[m_stamps[i].file] == 0)
            m_byFile.erase(m_stamps[i].file);
    }

    const std::vector<Stamp> &m_stamps;
    const std::size_t m_ahead;
    std::vector<std::shared_future<imagefiles::ReadResult>> m_decoded;
    std::map<QString, std::shared_future<imagefiles::ReadResult>> m_byFile; // decodes still wanted
    std::map<QString, int> m_uses; // stamps of each file not yet retired
    std::vector<std::size_t> m_order; // by top row
    std::size_t m_started = 0;
    std::map<std::size_t, QImage> m_ready;
    std::map<std::size_t, bool> m_done;
};

QString named(const QString &file)
{
    return displayName(file);
}

} // namespace

QString parseStamp(const QString &text, RasterOp defaultOp, Stamp &stamp)
{
    const qsizetype split = text.lastIndexOf(QLatin1Char('@'));
    if (split <= 0)
        return Text::tr("stamp %1: expected FILE@X,Y[:MODE]").arg(text);
    QString place = text.mid(split + 1);
    RasterOp op = defaultOp;
    if (const qsizetype colon = place.indexOf(QLatin1Char(':')); colon >= 0) {
        const std::optional<RasterOp> named = opNamed(place.mid(colon + 1));
        if (!named)
            return Text::tr("stamp %1: unknown mode %2 (and, xor or cover)").arg(text, place.mid(colon + 1));
        op = *named;
        place.truncate(colon);
    }
    const QStringList xy = place.split(QLatin1Char(','));
    const std::optional<int> x = xy.size() == 2 ? integer(xy[0]) : std::nullopt;
    const std::optional<int> y = xy.size() == 2 ? integer(xy[1]) : std::nullopt;
    if (!x || !y)
        return Text::tr("stamp %1: expected FILE@X,Y[:MODE]").arg(text);
    stamp = Stamp{text.left(split), QPoint(*x, *y), op};
    return {};
}

QString readStampList(const QString &listFile, RasterOp defaultOp, std::vector<Stamp> &into)
{
    QFile file(listFile);
    if (!QFileInfo(listFile).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return Text::tr("cannot read stamp list %1: %2")
            .arg(named(listFile), file.exists() ? file.errorString() : imagefiles::causes::system(ENOENT));
    const QDir folder = QFileInfo(listFile).absoluteDir();
    QTextStream in(&file);
    std::vector<Stamp> stamps;
    for (int line = 1; !in.atEnd(); ++line) {
        const QString text = in.readLine();
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = text.split(text.contains(QLatin1Char('\t')) ? QLatin1Char('\t') : QLatin1Char(','));
        const auto fault = [&](const QString &what) {
            return Text::tr("stamp list %1, line %2: %3").arg(named(listFile)).arg(line).arg(what);
        };
        if (fields.size() < 3 || fields.size() > 4 || fields[0].trimmed().isEmpty())
            return fault(Text::tr("expected FILE, X, Y and an optional MODE"));
        const std::optional<int> x = integer(fields[1]);
        const std::optional<int> y = integer(fields[2]);
        if (!x || !y)
            return fault(Text::tr("X and Y must be whole numbers of pixels"));
        RasterOp op = defaultOp;
        if (fields.size() == 4 && !fields[3].trimmed().isEmpty()) {
            const std::optional<RasterOp> named = opNamed(fields[3]);
            if (!named)
                return fault(Text::tr("unknown mode %1 (and, xor or cover)").arg(fields[3].trimmed()));
            op = *named;
        }
        stamps.push_back(Stamp{folder.filePath(fields[0].trimmed()), QPoint(*x, *y), op});
    }
    if (in.status() != QTextStream::Ok || file.error() != QFile::NoError)
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), file.errorString());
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

StreamResult streamComposite(const StreamRequest &request)
{
    using namespace imagefiles;
    const auto failed = [](Cause problem) { return StreamResult{StreamVerdict::Failed, std::move(problem)}; };

    if (request.bandRows < 0 && !request.always)
        return {};
    RowSourceOpen opened = openRowSource(request.background, StreamLimits);
    if (!opened.source && !opened.cause.isEmpty())
        return failed(about(
            Text::tr("cannot open background %1: %2").arg(named(request.background), opened.cause), opened.cause));
    const bool byRows = writesByRows(request.format);
    if (!request.always) {
        if (!opened.source || !byRows)
            return {};
        if (qint64(opened.source->width()) * opened.source->height() * 4 <= WholePictureBudget)
            return {};
    }
    // A stamp is an input like the background: an output that would replace it is refused.
    struct stat output
    { };
    if (::stat(QFile::encodeName(request.output).constData(), &output) == 0)
        for (const Stamp &stamp : request.stamps) {
            struct stat input
            { };
            if (::stat(QFile::encodeName(stamp.file).constData(), &input) == 0 && input.st_dev == output.st_dev
                && input.st_ino == output.st_ino)
                return failed(Text::tr("not writing %1: it would replace the input %2")
                                  .arg(named(request.output), named(stamp.file)));
        }
    for (const Stamp &stamp : request.stamps)
        if (!QFileInfo(stamp.file).isFile()) { // the reader names the reason
            const Cause cause = readImageFile(stamp.file).cause;
            return failed(about(Text::tr("cannot open foreground %1: %2").arg(named(stamp.file), cause), cause));
        }
    // The stamps near the top are decoded while the background is opened and its first bands read.
    StampSet stamps(request.stamps, std::size_t(std::max(1, request.threads)));
    stamps.decodeAbove(LookAheadRows, std::size_t(std::max(1, request.threads)));
    if (!opened.source) {
        ReadResult whole = readImageFile(request.background);
        if (!whole)
            return failed(about(
                Text::tr("cannot open background %1: %2").arg(named(request.background), whole.cause), whole.cause));
        opened.source = std::make_unique<WholeRows>(std::move(whole.image));
    }
    RowSource &source = *opened.source;
    const int width = source.width();
    const int height = source.height();

    Cause cause;
    std::unique_ptr<RowSink> sink;
    if (byRows) {
        sink = createRowSink(
            request.output, request.format, width, height, StandardDotsPerMeter, request.threads, cause);
    } else if (const Cause refused = sizeRefusal(width, height, WindowLimits); !refused.isEmpty()) {
        cause = refused;
    } else if (auto whole = std::make_unique<WholeSink>(request.output, request.format, width, height); whole->ok()) {
        sink = std::move(whole);
    } else {
        cause = causes::outOfMemory();
    }
    if (!sink)
        return failed(about(Text::tr("cannot save %1: %2").arg(named(request.output), cause), cause));

    const int bandRows
        = request.bandRows > 0 ? request.bandRows : int(std::clamp<qint64>(BandBytes / (qint64(width) * 4), 1, 4096));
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
            return failed(about(Text::tr("cannot composite onto %1: %2")
                                    .arg(named(request.background), imagefiles::causes::outOfMemory()),
                causes::outOfMemory()));
        empty.put(std::move(band));
    }

    const std::function<void(qint64, qint64)> &progress = request.progress ? request.progress : rowListener();

    std::atomic<bool> stop{false};
    Cause readProblem;
    std::thread reader([&] {
        for (int top = 0; top < height && !stop;) {
            std::optional<std::shared_ptr<Band>> band = empty.take();
            if (!band)
                break;
            Band &b = **band;
            b.top = top;
            b.rows = std::min(bandRows, height - top);
            if (!source.read(reinterpret_cast<uchar *>(b.pixels.get()), stride, b.rows)) {
                readProblem
                    = about(Text::tr("cannot open background %1: %2").arg(named(request.background), source.cause()),
                        source.cause());
                break;
            }
            top += b.rows;
            read.put(std::move(*band));
        }
        read.close();
    });

    Cause writeProblem;
    std::thread writer([&] {
        qint64 done = 0;
        while (std::optional<std::shared_ptr<Band>> band = painted.take()) {
            Band &b = **band;
            if (writeProblem.isEmpty() && !sink->write(reinterpret_cast<const uchar *>(b.result()), stride, b.rows)) {
                writeProblem
                    = about(Text::tr("cannot save %1: %2").arg(named(request.output), sink->cause()), sink->cause());
                stop = true;
            }
            done += b.rows;
            if (progress && writeProblem.isEmpty())
                progress(done, height);
            empty.put(std::move(*band));
        }
    });

    Cause paintProblem;
    while (std::optional<std::shared_ptr<Band>> band = read.take()) {
        Band &b = **band;
        if (!stop && paintProblem.isEmpty()) {
            // A view of the band's rows alone: the last band may be shorter than the buffers.
            QImage out(reinterpret_cast<uchar *>(b.result()), width, b.rows, stride, QImage::Format_RGB32);
            if (source.hasAlpha()) {
                const QImage pixels(reinterpret_cast<const uchar *>(b.pixels.get()), width, b.rows, stride, form);
                renderPane(out, PaneLayers{DefaultPaneBackColor, &pixels}, nullptr, request.threads);
            }
            paintProblem = stamps.paint(out, b.top, height, request.threads);
            if (!paintProblem.isEmpty())
                stop = true;
        }
        if (stop)
            empty.put(std::move(*band));
        else
            painted.put(std::move(*band));
    }
    stop = true;
    empty.close();
    painted.close();
    reader.join();
    writer.join();

    for (const Cause *problem : {&readProblem, &paintProblem, &writeProblem})
        if (!problem->isEmpty())
            return failed(*problem); // the sink, not finished, removes what it wrote
    if (!sink->finish(request.syncNewFile))
        return failed(about(Text::tr("cannot save %1: %2").arg(named(request.output), sink->cause()), sink->cause()));
    return {StreamVerdict::Written, {}};
}

} // namespace picunite::cli
