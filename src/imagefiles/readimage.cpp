#include "codecs.h"
#include "core/causes.h"
#include "core/quietlibraries.h"
#include "io/inputfile.h"
#include "sniff.h"

#include <new>

namespace picunite::imagefiles {

namespace {

ReadResult decode(Bytes file, Format format, const ReadOptions &options)
{
    switch (format) {
    case Format::Bmp:
        return readBmp(file, options);
    case Format::Png:
        return readPng(file, options);
    case Format::Jpeg:
        return readJpeg(file, options);
    case Format::Webp:
        return readWebp(file, options);
    case Format::Tga:
        return readTga(file, options);
    case Format::Tiff:
        return readTiff(file, options);
    case Format::Pnm:
        return readPnm(file, options);
    case Format::Heif:
        return readHeif(file, options);
    case Format::Avif:
        return readAvif(file, options);
    case Format::Jxl:
        return readJxl(file, options);
    case Format::Gif:
        return readGif(file, options);
    case Format::Ico:
    case Format::Cur:
        return readIco(file, options);
    case Format::Xbm:
    case Format::Xpm:
        return readWithQt(file, formatName(format), options);
    case Format::Unknown:
        break;
    }
    return {{}, causes::unrecognised()};
}

} // namespace

ReadResult readImage(std::span<const uchar> file, const QString &fileName, const ReadOptions &options)
{
    if (file.empty())
        return {{}, causes::emptyFile()};
    const QuietLibraries quiet;
    ReadResult result;
    try {
        result = decode(file, sniffFormat(file, fileName), options);
    } catch (const std::bad_alloc &) {
        return {{}, causes::outOfMemory()};
    }
    if (result.image.isNull()) {
        if (result.cause.isEmpty())
            result.cause = causes::damaged();
        return result;
    }
    // Every reader hands back one of the two forms and stays within the limits; a reader that
    // did not is a fault of ours, not of the file, and must not reach a pane.
    Q_ASSERT(result.image.format() == QImage::Format_RGB32 || result.image.format() == QImage::Format_ARGB32);
    if (const QString refused = sizeRefusal(result.image.width(), result.image.height(), options.limits);
        !refused.isEmpty())
        return {{}, refused};
    return result;
}

ReadResult readImageFile(const QString &fileName, const ReadOptions &options)
{
    const InputFile file = InputFile::read(fileName);
    if (!file.ok())
        return {{}, file.cause()};
    return readImage(file.bytes(), fileName, options);
}

} // namespace picunite::imagefiles
