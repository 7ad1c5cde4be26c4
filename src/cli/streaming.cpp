#include "cli/streaming.h"

#include "base/workpool.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/stampset.h"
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

QString named(const QString &file)
{
    return displayName(file);
}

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

StreamResult failed(Failure problem)
{
    return StreamResult{StreamVerdict::Failed, std::move(problem)};
}

// What an exception in a stage means for the user: memory not to be had, almost always.
Failure compositeProblem(const StreamRequest &request, const std::exception_ptr &error)
{
    imagefiles::Cause why = imagefiles::causes::outOfMemory();
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error &e) {
        // A thread the system would not start (EAGAIN) is short of memory too.
        if (e.code().value() != EAGAIN)
            why = imagefiles::causes::system(e.code().value());
    } catch (...) { }
    return about(Text::tr("cannot composite onto %1: %2").arg(named(request.background), why.text()), why);
}

// The background opened by rows where it can be, and whether the composite is streamed at all:
// a verdict when it is not (the whole-picture path takes it) or cannot be, else nothing.
std::optional<StreamResult> chooseStreamedPath(const StreamRequest &request, imagefiles::RowSourceOpen &opened)
{
    using namespace imagefiles;
    opened = openRowSource(request.background, StreamLimits);
    if (!opened.source && !opened.cause.isEmpty())
        return failed(
            about(Text::tr("cannot open background %1: %2").arg(named(request.background), opened.cause.text()),
                opened.cause));
    if (!request.always) {
        if (!opened.source || !writesByRows(request.format))
            return StreamResult{};
        if (qint64(opened.source->width()) * opened.source->height() * 4
            < std::min(request.wholeBudget, StreamFromBytes))
            return StreamResult{};
    }
    for (const Stamp &stamp : request.stamps)
        if (!QFileInfo(stamp.file).isFile()) { // the reader names the reason
            const Cause cause = readImageFile(stamp.file).cause;
            return failed(about(Text::tr("cannot open foreground %1: %2").arg(named(stamp.file), cause.text()), cause));
        }
    return std::nullopt;
}

// A background that cannot be read by rows decoded whole and served by rows; the background's
// metadata into `metadata`, for an output that keeps it. A failure when it cannot be read.
Failure openBackground(const StreamRequest &request, imagefiles::RowSourceOpen &opened, imagefiles::Metadata &metadata)
{
    using namespace imagefiles;
    if (!opened.source) {
        ReadOptions options;
        options.metadata = request.keepMetadata;
        ReadResult whole = readImageFile(request.background, options);
        if (!whole)
            return about(Text::tr("cannot open background %1: %2").arg(named(request.background), whole.cause.text()),
                whole.cause);
        metadata = std::move(whole.metadata);
        opened.source = std::make_unique<WholeRows>(std::move(whole.image));
    } else if (request.keepMetadata) {
        metadata = opened.source->metadata();
    }
    return {};
}

// The writer of the result: by rows where the format is written so, else collected whole.
std::unique_ptr<imagefiles::RowSink> makeSink(
    const StreamRequest &request, int width, int height, const imagefiles::Metadata &metadata, Failure &problem)
{
    using namespace imagefiles;
    Cause cause;
    std::unique_ptr<RowSink> sink;
    if (writesByRows(request.format)) {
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
        problem = about(Text::tr("cannot save %1: %2").arg(named(request.output), cause.text()), cause);
    return sink;
}

// The three stages a band goes through, read, painted and written, and the bands between them.
class BandStages
{
public:
    BandStages(const StreamRequest &request, imagefiles::RowSource &source, imagefiles::RowSink &sink, StampSet &stamps)
        : m_request(request)
        , m_source(source)
        , m_sink(sink)
        , m_stamps(stamps)
        , m_width(source.width())
        , m_height(source.height())
        , m_stride(qsizetype(m_width) * 4)
        , m_bandRows(request.bandRows > 0
                  ? request.bandRows
                  : int(std::clamp<qint64>(
                      std::min(BandBytes, request.wholeBudget / 8) / (qint64(m_width) * 4), 1, 4096)))
        , m_form(source.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32)
        , m_progress(request.progress ? request.progress : rowListener())
    { }

    // The bands in flight, made before any is read; false when memory is short for them.
    bool makeBands()
    {
        const std::size_t bandPixels = std::size_t(m_width) * std::size_t(std::min(m_bandRows, m_height));
        for (int i = 0; i < BandsInFlight; ++i) {
            auto band = std::make_shared<Band>();
            band->pixels.reset(new (std::nothrow) quint32[bandPixels]);
            if (m_source.hasAlpha())
                band->out.reset(new (std::nothrow) quint32[bandPixels]);
            if (!band->pixels || (m_source.hasAlpha() && !band->out))
                return false;
            m_empty.put(std::move(band));
        }
        m_bandBytes = qint64(BandsInFlight) * qint64(bandPixels) * 4 * (m_source.hasAlpha() ? 2 : 1);
        return true;
    }

    // The reader and the writer on threads of their own, each held at a gate until both have
    // started: when the system refuses a thread, neither has touched the picture, and the bands go
    // through the three stages in turn on this thread instead.
    void run()
    {
        std::thread reader;
        std::thread writer;
        try {
            reader = std::thread([&] {
                if (waitAtGate())
                    readAll();
            });
            writer = std::thread([&] {
                if (waitAtGate())
                    writeAll();
            });
        } catch (const std::system_error &) {
            openGate(-1);
            if (reader.joinable())
                reader.join();
            if (writer.joinable())
                writer.join();
        }
        if (reader.joinable() && writer.joinable()) {
            openGate(1);
            paintAll();
            reader.join();
            writer.join();
        } else {
            runInTurn();
        }
    }

    // The first stage's failure, in the order read, paint, write; null when none failed.
    const Failure *problem() const
    {
        for (const Failure *problem : {&m_readProblem, &m_paintProblem, &m_writeProblem})
            if (!problem->isEmpty())
                return problem;
        return nullptr;
    }

    qint64 bandBytes() const { return m_bandBytes; }

private:
    bool waitAtGate()
    {
        std::unique_lock lock(m_gateMutex);
        m_gateOpen.wait(lock, [&] { return m_gate != 0; });
        return m_gate > 0;
    }

    void openGate(int to)
    {
        {
            const std::lock_guard lock(m_gateMutex);
            m_gate = to;
        }
        m_gateOpen.notify_all();
    }

    bool readBand(Band &b, int top)
    {
        b.top = top;
        b.rows = std::min(m_bandRows, m_height - top);
        if (!m_source.read(reinterpret_cast<uchar *>(b.pixels.get()), m_stride, b.rows)) {
            m_readProblem = about(
                Text::tr("cannot open background %1: %2").arg(named(m_request.background), m_source.cause().text()),
                m_source.cause());
            return false;
        }
        return true;
    }

    void paintBand(Band &b)
    {
        // A view of the band's rows alone: the last band may be shorter than the buffers.
        QImage out(reinterpret_cast<uchar *>(b.result()), m_width, b.rows, m_stride, QImage::Format_RGB32);
        if (m_source.hasAlpha()) {
            const QImage pixels(reinterpret_cast<const uchar *>(b.pixels.get()), m_width, b.rows, m_stride, m_form);
            renderPane(out, PaneLayers{DefaultPaneBackColor, &pixels}, nullptr, m_request.threads);
        }
        m_paintProblem = m_stamps.paint(out, b.top, m_height, m_request.threads);
        if (!m_paintProblem.isEmpty())
            m_stop = true;
    }

    void writeBand(const Band &b)
    {
        if (m_writeProblem.isEmpty() && !m_sink.write(reinterpret_cast<const uchar *>(b.result()), m_stride, b.rows)) {
            m_writeProblem = about(
                Text::tr("cannot save %1: %2").arg(named(m_request.output), m_sink.cause().text()), m_sink.cause());
            m_stop = true;
        }
        m_rowsWritten += b.rows;
        if (m_progress && m_writeProblem.isEmpty())
            m_progress(m_rowsWritten, m_height);
    }

    // The reader's thread: the background's rows into empty bands, top down.
    void readAll()
    {
        try {
            for (int top = 0; top < m_height && !m_stop;) {
                std::optional<std::shared_ptr<Band>> band = m_empty.take();
                if (!band || !readBand(**band, top))
                    break;
                top += (*band)->rows;
                m_read.put(std::move(*band));
            }
        } catch (...) {
            m_readProblem = compositeProblem(m_request, std::current_exception());
        }
        m_read.close();
    }

    // The writer's thread: every band painted is written, also those still queued when the
    // painting ends.
    void writeAll()
    {
        while (std::optional<std::shared_ptr<Band>> band = m_painted.take()) {
            try {
                writeBand(**band);
            } catch (...) {
                if (m_writeProblem.isEmpty())
                    m_writeProblem = compositeProblem(m_request, std::current_exception());
                m_stop = true;
            }
            m_empty.put(std::move(*band));
        }
    }

    // This thread's stage with the reader and the writer running: each band read is painted.
    void paintAll()
    {
        try {
            while (std::optional<std::shared_ptr<Band>> band = m_read.take()) {
                if (!m_stop && m_paintProblem.isEmpty())
                    paintBand(**band);
                if (m_stop)
                    m_empty.put(std::move(*band));
                else
                    m_painted.put(std::move(*band));
            }
        } catch (...) {
            m_paintProblem = compositeProblem(m_request, std::current_exception());
        }
        m_stop = true;
        m_empty.close();
        m_painted.close();
    }

    // The three stages in turn on this thread, one band at a time.
    void runInTurn()
    {
        try {
            std::shared_ptr<Band> band = *m_empty.take();
            for (int top = 0; top < m_height && !m_stop; top += band->rows) {
                if (!readBand(*band, top))
                    break;
                paintBand(*band);
                if (!m_stop)
                    writeBand(*band);
            }
        } catch (...) {
            m_paintProblem = compositeProblem(m_request, std::current_exception());
        }
    }

    const StreamRequest &m_request;
    imagefiles::RowSource &m_source;
    imagefiles::RowSink &m_sink;
    StampSet &m_stamps;
    const int m_width;
    const int m_height;
    const qsizetype m_stride;
    const int m_bandRows;
    const QImage::Format m_form;
    const std::function<void(qint64, qint64)> &m_progress;
    Channel<std::shared_ptr<Band>> m_empty, m_read, m_painted;
    qint64 m_bandBytes = 0;
    std::atomic<bool> m_stop{false};
    Failure m_readProblem;
    Failure m_paintProblem;
    Failure m_writeProblem;
    qint64 m_rowsWritten = 0;
    std::mutex m_gateMutex;
    std::condition_variable m_gateOpen;
    int m_gate = 0; // 0: closed, 1: go, -1: give up
};

} // namespace

StreamResult streamComposite(const StreamRequest &request)
{
    using namespace imagefiles;
    if (request.bandRows < 0 && !request.always)
        return {};
    RowSourceOpen opened;
    if (std::optional<StreamResult> verdict = chooseStreamedPath(request, opened))
        return *verdict;
    Metadata metadata; // the background's, for an output that keeps it
    if (Failure problem = openBackground(request, opened, metadata); !problem.isEmpty())
        return failed(std::move(problem));
    RowSource &source = *opened.source;
    StampSet stamps(request.stamps, QSize(source.width(), source.height()), std::size_t(std::max(1, request.threads)),
        request.stampsByRowsFrom);
    Failure sinkProblem;
    const std::unique_ptr<RowSink> sink = makeSink(request, source.width(), source.height(), metadata, sinkProblem);
    if (!sink)
        return failed(std::move(sinkProblem));

    BandStages stages(request, source, *sink, stamps);
    if (!stages.makeBands())
        return failed(
            about(Text::tr("cannot composite onto %1: %2").arg(named(request.background), causes::outOfMemory().text()),
                causes::outOfMemory()));
    stages.run();
    if (const Failure *problem = stages.problem())
        return failed(*problem); // the sink, not finished, removes what it wrote
    try {
        if (!sink->finish(request.syncNewFile))
            return failed(
                about(Text::tr("cannot save %1: %2").arg(named(request.output), sink->cause().text()), sink->cause()));
    } catch (...) {
        return failed(compositeProblem(request, std::current_exception()));
    }
    return {StreamVerdict::Written, {}, stages.bandBytes() + stamps.peakBytes()};
}

} // namespace picunite::cli
