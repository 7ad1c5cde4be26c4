#pragma once

#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"
#include "imagefiles/core/sizelimits.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <span>

// Picture files: reading any file on our list into 32-bit pixels, and writing a picture to a file
// whole or not at all. Nothing here knows of panes or windows.
namespace picunite::imagefiles {

struct ReadOptions
{
    SizeLimits limits = WindowLimits;
    int threads = 1; // decoder threads a library may use (WebP, HEIF, AVIF, JPEG XL)
    bool metadata = false; // also keep the file's EXIF, ICC profile and XMP (ReadResult::metadata)
};

// The pixels come as QImage::Format_RGB32 (opaque) or QImage::Format_ARGB32 (straight alpha),
// first frame, camera orientation applied. On failure `image` is null and `cause` says why, for
// the user.
struct ReadResult
{
    ReadResult() = default;
    ReadResult(QImage image, Cause cause = {})
        : image(std::move(image))
        , cause(std::move(cause))
    { }

    QImage image;
    Cause cause;
    Metadata metadata; // only when ReadOptions::metadata asked for it
    explicit operator bool() const { return !image.isNull(); }
};

// Reads the regular file `fileName`; a folder, device or pipe is refused without being read, so
// none can block the caller. The format is recognised by content; only TGA, which carries no
// signature, is recognised by the name's suffix.
ReadResult readImageFile(const QString &fileName, const ReadOptions &options = {});

// The same from bytes in memory; `fileName` only lends its suffix.
ReadResult readImage(std::span<const uchar> file, const QString &fileName = {}, const ReadOptions &options = {});

// JPEG's chroma: Auto is 4:4:4 at quality 90 and above, 4:2:0 below, as libvips chooses; Always is
// 4:2:0 at every quality, Never 4:4:4.
enum class ChromaSubsampling { Auto, Always, Never };

struct WriteOptions
{
    QByteArray format = "bmp"; // a writer's name or suffix in the table of formats (formats.h)
    // Flush the new file to the disk before it is renamed into place. Off only where nothing
    // existing can be lost: the writer always syncs a file that replaces another.
    bool syncNewFile = true;
    int quality = -1; // 1-100 for the lossy formats (JPEG, WebP: 100 is lossless); -1: the writer's own
    // Kept in JPEG, PNG, WebP and TIFF outputs as metadataForOutput (core/metadata.h) makes it for
    // the picture written; a block the format cannot hold is dropped. Never a reason to fail.
    Metadata metadata{};
    ChromaSubsampling subsampling = ChromaSubsampling::Auto; // JPEG
    int compression = -1; // PNG: 0 (stored, fastest) to 9 (smallest, slowest); -1: the adaptive default
};

struct WriteResult
{
    Cause cause;
    explicit operator bool() const { return cause.isEmpty(); }
};

// Writes `image` under exactly that name, whatever it ends in. The bytes go to a hidden temporary
// file beside the destination (".NAME.picunite-XXXXXX"), every write and flush is checked, and the
// file is renamed over the destination only once complete: a failed write leaves an existing file
// exactly as it was and leaves no temporary file. An existing destination that is not a regular
// file is refused.
WriteResult writeImageFile(const QImage &image, const QString &fileName, const WriteOptions &options = {});

// The encoding alone, into memory.
WriteResult encodeImage(const QImage &image, QByteArray &into, const QByteArray &format = "bmp");
WriteResult encodeImage(const QImage &image, QByteArray &into, const WriteOptions &options);

} // namespace picunite::imagefiles
