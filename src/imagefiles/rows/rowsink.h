#pragma once

#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

// Pictures written band by band, never held whole, into a file written whole or not at all (see
// OutputFile): a file not finished is removed and an existing one of that name stays as it was.
namespace picunite::imagefiles {

class RowSink
{
public:
    virtual ~RowSink() = default;
    RowSink(const RowSink &) = delete;
    RowSink &operator=(const RowSink &) = delete;

    // The next `count` opaque RGB32 rows, top down, `stride` bytes apart.
    virtual bool write(const uchar *rows, qsizetype stride, int count) = 0;
    // After the last row: completes the file, syncs it when `sync` or when it replaces another,
    // and renames it into place.
    virtual bool finish(bool sync) = 0;
    const Cause &cause() const { return m_cause; }

protected:
    RowSink() = default;
    Cause m_cause;
};

// The formats written by rows.
bool writesByRows(const QByteArray &format);

// Creates `fileName` for an opaque picture of `width` x `height` in `format` ("bmp": a 24-bit
// bottom-up BMP whose rows are placed at their offsets in a file reserved at its full size first;
// "png": the parallel encoder of pngwrite.h on up to `threads` threads). Null with `cause` set
// when the file cannot be created or the picture cannot be held by the format: a BMP past 4 GiB
// is refused before anything is written. A PNG keeps `metadata` (as metadataForOutput makes it
// for the picture) and is packed at `compression` (PngEncoder::setCompression); a BMP has neither.
std::unique_ptr<RowSink> createRowSink(const QString &fileName, const QByteArray &format, int width, int height,
    int dotsPerMeter, int threads, Cause &cause, const Metadata &metadata = {}, int compression = -1);

} // namespace picunite::imagefiles
