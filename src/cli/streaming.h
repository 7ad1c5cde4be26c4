#pragma once

#include "cli/options.h"
#include "cli/report.h"
#include "imagefiles/core/causes.h"
#include "picturebox/rasterops.h"

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Composites of any size in bounded memory: the background is read in bands of rows, each band is
// painted with every stamp that crosses it and handed to the writer, the three overlapping on
// their own threads with a bounded queue between them. Memory is O(width x band rows) plus the
// stamps that the bands at hand cross: a band of rows of each large one painted once, the whole of
// the others.
namespace picunite::cli {

// One foreground painted onto the background: the whole picture, at `at` pixels (any sign) from
// `anchor` (see placedAt), combined by `op`, clipped.
struct Stamp
{
    QString file;
    QPoint at;
    RasterOp op = RasterOp::SrcAnd;
    Anchor anchor = Anchor::NorthWest;
};

// "FILE@X,Y", "FILE@POS+X+Y" (POS an anchor, each offset signed: "logo.png@se+10+20", "x@n-5+0")
// or "FILE@POS", each optionally followed by ":MODE" (and, xor or cover). What a stamp leaves
// out comes from `defaults` (--mode, --anchor); offsets are read as --twips says. The last '@'
// splits, so a file name may hold one. Empty on success, else what is wrong.
QString parseStamp(const QString &text, const Options &defaults, Stamp &stamp);

// A stamp list: one stamp a line, "FILE X Y [MODE [ANCHOR]]" separated by tabs, or by commas when
// the line has no tab, each field trimmed; blank lines and lines starting with '#' are skipped. A
// relative FILE is taken from the list's folder. UTF-8 only. Empty on success, else the file and
// line of the first fault. With `faults`, every faulty line is named there, the first
// MaxStampListFaults of them and a count of the rest.
QString readStampList(
    const QString &listFile, const Options &defaults, std::vector<Stamp> &into, QStringList *faults = nullptr);
inline constexpr qsizetype MaxStampListFaults = 20;

// Pixel bytes of a job's share of the memory for pictures in flight: a background up to it may be
// held whole, and it bounds the bands of a streamed one.
inline constexpr qint64 WholePictureBudget = qint64(64) << 20;

// Pixel bytes from which a background that can be read by rows is streamed even though it would fit
// whole: 2 megapixels. Measured (bench/streaming/run-sizes), one PNG -> BMP job on 2 cores: at 1024
// x 768 both paths take the same time, from 2000 x 1500 on the bands are 1.5-2x faster and
// hold less; in a list of small jobs the whole path costs less, since a streamed job starts its
// stage threads.
inline constexpr qint64 StreamFromBytes = qint64(8) << 20;

// Pixel bytes from which a stamp is read by rows: a 2048 x 2048 picture.
inline constexpr qint64 StampsByRowsFrom = qint64(16) << 20;

struct StreamRequest
{
    QString background;
    QString output;
    QByteArray format = "bmp";
    int quality = -1; // JPEG and WebP
    bool keepMetadata = false; // the background's EXIF, ICC profile and XMP go into the output
    imagefiles::ChromaSubsampling subsampling = imagefiles::ChromaSubsampling::Auto; // JPEG
    int compression = -1; // PNG 0-9; -1: the adaptive default
    std::vector<Stamp> stamps; // painted in this order
    bool syncNewFile = false;
    int threads = 1;
    int bandRows = 0; // 0: chosen from the width; negative: never streamed unless `always`
    // Streams even a picture small enough to be held whole (the tests' knob).
    bool always = false;
    // Pixel bytes up to which a background takes the whole-picture path instead, and a bound on
    // the bands a streamed one holds (up to 8 of them in flight); a job list lowers it so that
    // all its jobs in flight fit together.
    qint64 wholeBudget = WholePictureBudget;
    // Pixel bytes from which a foreground painted once is read by rows as the bands reach it,
    // rather than held whole (the tests lower it).
    qint64 stampsByRowsFrom = StampsByRowsFrom;
    // Told the rows written so far after every band, from the writer's thread. Empty: the listener
    // of reportRowsTo, if any.
    std::function<void(qint64 rowsDone, qint64 rowsTotal)> progress;
};

// The listener of every streamed composite whose request names none of its own, such as the
// progress bar of a run. Set it before any composite starts; it may be called from several
// threads when composites run side by side.
void reportRowsTo(std::function<void(qint64 rowsDone, qint64 rowsTotal)> listener);

enum class StreamVerdict {
    Written,
    Failed, // `problem` says what, naming the file
    Whole, // not streamed: the background's kind or the output's format needs the whole picture,
           // or it is small enough to take the whole-picture path
};

struct StreamResult
{
    StreamVerdict verdict = StreamVerdict::Whole;
    Failure problem;
    qint64 pixelBytes = 0; // the bands and the stamps held at the peak
};

StreamResult streamComposite(const StreamRequest &request);

// The band size the tests and benchmarks may set: PICUNITE_BAND_ROWS=N (N > 0) streams every
// BMP and PNG background in bands of N rows; PICUNITE_BAND_ROWS=whole gives -1, the whole-picture
// path for every composite of one foreground; otherwise 0.
int bandRowsFromEnvironment();

} // namespace picunite::cli
