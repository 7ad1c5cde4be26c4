/*
 * Walks a PNG's chunk lengths as far as IEND before Qt decodes the file, so that one cut short is
 * refused with a cause of its own. The walk reads just the eight-byte head of a chunk; it does not
 * look at the signature, payloads or CRCs.
 */
#include "causes.h"
#include "codecs.h"

#include <QBuffer>
#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace picunite::imagefiles {

namespace {

bool readAt(QIODevice &device, qint64 offset, void *into, qint64 size)
{
    return device.seek(offset) && device.read(static_cast<char *>(into), size) == size;
}

QString checkPngChunks(QIODevice &device, qint64 fileSize)
{
    qint64 offset = 8; // after the signature
    while (offset < fileSize) {
        uchar head[8];
        if (!readAt(device, offset, head, 8))
            return causes::truncated();
        const quint32 length = qFromBigEndian<quint32>(head);
        // The 12 bytes are length, name and CRC: a 13-byte IHDR at offset 8 needs a file of at
        // least 33 bytes. Testing this before the name also refuses an IEND whose CRC is cut off.
        if (length > 0x7FFFFFFFu || offset + 12 + qint64(length) > fileSize)
            return QStringLiteral("PNG 数据块的长度超出了文件的末尾（文件被截断或已损坏）");
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            return {};
        offset += 12 + qint64(length);
    }
    return causes::truncated();
}

} // namespace

ReadResult readPng(Bytes file, const ReadOptions &options)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    if (const QString refused = checkPngChunks(device, qint64(file.size())); !refused.isEmpty())
        return {{}, refused};
    return readWithQt(file, "png", options);
}

} // namespace picunite::imagefiles
