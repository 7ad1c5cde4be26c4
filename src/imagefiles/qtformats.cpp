/*
 * Decodes a picture held in memory with Qt's image reader and returns either an image in stored
 * form or a cause. The size from the header is checked before decoding and the size of the decoded
 * image after it, and the pixels are converted last. The first step that fails ends the read.
 */
#include "causes.h"
#include "codecs.h"
#include "pixelform.h"

#include <QBuffer>
#include <QImageReader>

namespace picunite::imagefiles {

namespace {

QString readerCause(const QImageReader &reader)
{
    switch (reader.error()) {
    case QImageReader::UnsupportedFormatError:
        return causes::unsupportedVariant();
    case QImageReader::InvalidDataError:
        return causes::damaged();
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
    case QImageReader::UnknownError:
        break;
    }
    return causes::damaged();
}

} // namespace

ReadResult readWithQt(Bytes file, const char *format, const ReadOptions &options)
{
    // The limit is process-wide; set once, so that loads on several threads do not race on it.
    // It only backs up the size check below, which refuses larger pictures from the header.
    static const bool limitSet = [] {
        // Qt takes this limit in MiB. At four bytes a pixel, an area of 100,000,000 gives 381
        // after rounding down, and the added one makes 382, so the lost fraction does not refuse a
        // picture of full area.
        QImageReader::setAllocationLimit(int(WindowLimits.maxArea * 4 / (1024 * 1024)) + 1);
        return true;
    }();
    Q_UNUSED(limitSet);

    // The bytes are not copied, so they must stay in place until the read is over.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    if (const QSize declared = reader.size(); declared.isValid())
        if (const QString refused = sizeRefusal(declared.width(), declared.height(), options.limits); !refused.isEmpty())
            return {{}, refused};
    QImage image;
    if (!reader.read(&image))
        return {{}, readerCause(reader)};
    if (image.isNull())
        return {{}, causes::damaged()};
    // A format may not tell its size before decoding, and then this is the first size check the
    // picture meets.
    if (const QString refused = sizeRefusal(image.width(), image.height(), options.limits); !refused.isEmpty())
        return {{}, refused};
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
