#include "imagefiles/core/causes.h"
#include "imagefiles/core/quietlibraries.h"
#include "imagefiles/formats.h"
#include "imagefiles/io/inputfile.h"
#include "imagefiles/sandbox/sandbox.h"

#include <new>

namespace picunite::imagefiles {

namespace {

// The header first: a picture its header puts past the limits is refused before the reader
// allocates anything; what the header cannot tell is the reader's to refuse.
ReadResult decode(Bytes file, const FormatRow *row, const ReadOptions &options)
{
    if (!row)
        return {{}, causes::unrecognised()};
    if (row->header)
        if (const std::optional<PictureHeader> header = row->header(file); header && header->width > 0
            && header->height > 0 && !fitsLimits(header->width, header->height, options.limits))
            return {{}, causes::tooLarge(header->width, header->height, options.limits.maxSide)};
    return row->read(file, options);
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
    if (const Cause refused = sizeRefusal(result.image.width(), result.image.height(), options.limits);
        !refused.isEmpty())
        return {{}, refused};
    return result;
}

ReadResult readImageFile(const QString &fileName, const ReadOptions &options)
{
    if (sandbox::inUse()) {
        Cause cause;
        const int fd = InputFile::open(fileName, cause);
        if (fd < 0)
            return {{}, cause};
        if (std::optional<ReadResult> confined = sandbox::decodeFile(fd, fileName, options))
            return std::move(*confined);
    }
    const InputFile file = InputFile::read(fileName);
    if (!file.ok())
        return {{}, file.cause()};
    return readImage(file.bytes(), fileName, options);
}

} // namespace picunite::imagefiles
