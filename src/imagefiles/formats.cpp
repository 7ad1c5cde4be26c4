#include "formats.h"

#include "bmp/bmpwrite.h"
#include "codecs.h"
#include "core/causes.h"
#include "png/pngwrite.h"

#include <QBuffer>
#include <QImageWriter>

#include <algorithm>
#include <array>
#include <thread>

namespace picunite::imagefiles {

namespace {

using namespace signatures;

bool isStoredForm(const QImage &image)
{
    return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
}

WriteResult writeWithQt(const QImage &image, Sink &sink, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return {causes::writeFailed()};
    return sink.write(bytes.constData(), std::size_t(bytes.size())) ? WriteResult{}
                                                                    : WriteResult{causes::writeFailed()};
}

WriteResult writeBmp(const QImage &image, Sink &sink)
{
    if (!fitsBmp(image.width(), image.height()))
        return {causes::tooLargeForBmp()};
    if (!isStoredForm(image))
        return writeWithQt(image, sink, "bmp");
    return writeBmp24(image, sink) ? WriteResult{} : WriteResult{causes::writeFailed()};
}

WriteResult writePngFile(const QImage &image, Sink &sink)
{
    if (!fitsPng(image.width(), image.height()))
        return {causes::writeFailed()};
    const QImage stored = isStoredForm(image)
        ? image
        : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    return writePng(stored, sink, threads) ? WriteResult{} : WriteResult{causes::writeFailed()};
}

// The formats still read or written through Qt's own readers and writers, by their Qt names.
ReadResult readXpmWithQt(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "xpm", options);
}
ReadResult readXbmWithQt(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "xbm", options);
}
WriteResult writeJpegWithQt(const QImage &image, Sink &sink)
{
    return writeWithQt(image, sink, "jpeg");
}
WriteResult writeWebpWithQt(const QImage &image, Sink &sink)
{
    return writeWithQt(image, sink, "webp");
}
WriteResult writeTiffWithQt(const QImage &image, Sink &sink)
{
    return writeWithQt(image, sink, "tiff");
}

// One row per value of Format but Unknown, in its order. Columns: format, name, label, suffixes,
// signature, weak signature, reader, band reader, writer, in the module, decoder, fuzz target.
constexpr auto Table = std::to_array<FormatRow>({
    {Format::Bmp, "bmp", "BMP", "bmp", isBmp, false, readBmp, rowsources::openBmp, writeBmp, false, Decoder::Ours,
        "fuzz_bmp"},
    {Format::Png, "png", "PNG", "png", isPng, false, readPng, rowsources::openPng, writePngFile, false, Decoder::Ours,
        "fuzz_png"},
    {Format::Jpeg, "jpeg", "JPEG", "jpg jpeg", isJpeg, false, readJpeg, rowsources::openJpeg, writeJpegWithQt, false,
        Decoder::Library, "fuzz_jpeg"},
    {Format::Gif, "gif", "GIF", "gif", isGif, false, readGif, nullptr, nullptr, false, Decoder::Library, "fuzz_gif"},
    {Format::Webp, "webp", "WebP", "webp", isWebp, false, readWebp, rowsources::openWebp, writeWebpWithQt, false,
        Decoder::Library, "fuzz_webp"},
    {Format::Tiff, "tiff", "TIFF", "tif tiff", isTiff, false, readTiff, rowsources::openTiff, writeTiffWithQt, false,
        Decoder::Library, "fuzz_tiff"},
    {Format::Jxl, "jxl", "JPEG XL", "jxl", isJxl, false, readJxl, nullptr, nullptr, true, Decoder::Library, "fuzz_jxl"},
    {Format::Heif, "heif", "HEIC/HEIF", "heic heif hif", isHeif, false, readHeif, nullptr, nullptr, true,
        Decoder::Library, "fuzz_heif"},
    {Format::Avif, "avif", "AVIF", "avif", isAvif, false, readAvif, nullptr, nullptr, true, Decoder::Library,
        "fuzz_avif"},
    // An icon's six bytes of directory are mostly zeros, which a TGA header can hold.
    {Format::Ico, "ico", "ICO/CUR", "ico", isIco, true, readIco, nullptr, nullptr, false, Decoder::Ours, "fuzz_ico"},
    {Format::Cur, "cur", "ICO/CUR", "cur", isCur, true, readIco, nullptr, nullptr, false, Decoder::Ours, "fuzz_ico"},
    {Format::Pnm, "pnm", "PBM/PGM/PPM/PAM", "pbm pgm ppm pnm pam", isPnm, false, readPnm, nullptr, nullptr, false,
        Decoder::Ours, "fuzz_pnm"},
    // The text formats last: their marks are looked for anywhere in the first bytes.
    {Format::Xpm, "xpm", "XPM", "xpm", isXpm, false, readXpmWithQt, nullptr, nullptr, false, Decoder::QtPlugin,
        "fuzz_load"},
    {Format::Xbm, "xbm", "XBM", "xbm", isXbm, false, readXbmWithQt, nullptr, nullptr, false, Decoder::QtPlugin,
        "fuzz_load"},
    {Format::Tga, "tga", "TGA", "tga", nullptr, false, readTga, nullptr, nullptr, false, Decoder::Ours, "fuzz_tga"},
});

constexpr bool inFormatOrder()
{
    for (std::size_t i = 0; i < Table.size(); ++i)
        if (Table[i].format != Format(i + 1))
            return false;
    return true;
}
static_assert(inFormatOrder(), "one row per Format, in its order");
static_assert(Table.size() == std::size_t(Format::Tga), "a row for every Format up to its last, Tga");

} // namespace

std::span<const FormatRow> formatTable()
{
    return Table;
}

bool readByModule(Format format)
{
    const FormatRow *row = formatRow(format);
    return row && row->inModule;
}

const FormatRow *formatRow(Format format)
{
    // No default: a value added to Format without its row here fails the build (-Wswitch), and
    // the row's place is checked above.
    switch (format) {
    case Format::Unknown:
        return nullptr;
    case Format::Bmp:
    case Format::Png:
    case Format::Jpeg:
    case Format::Gif:
    case Format::Webp:
    case Format::Tiff:
    case Format::Jxl:
    case Format::Heif:
    case Format::Avif:
    case Format::Ico:
    case Format::Cur:
    case Format::Pnm:
    case Format::Xpm:
    case Format::Xbm:
    case Format::Tga:
        return &Table[std::size_t(format) - 1];
    }
    return nullptr;
}

QStringList suffixesOf(const FormatRow &row)
{
    return QString::fromLatin1(row.suffixes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const FormatRow *writerNamed(QByteArrayView name)
{
    const QString wanted = QString::fromLatin1(name).toLower();
    for (const FormatRow &row : Table)
        if (row.write && (wanted == QLatin1String(row.name) || suffixesOf(row).contains(wanted)))
            return &row;
    return nullptr;
}

QStringList readFormatLabels()
{
    QStringList labels;
    for (const FormatRow &row : Table)
        if (!labels.contains(QLatin1String(row.label)))
            labels << QLatin1String(row.label);
    return labels;
}

QStringList writtenSuffixes()
{
    QStringList suffixes;
    for (const FormatRow &row : Table)
        if (row.write)
            suffixes << suffixesOf(row);
    return suffixes;
}

} // namespace picunite::imagefiles
