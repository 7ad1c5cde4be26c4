/*
 * Counts the scans of a JPEG before Qt decodes it, and refuses a file with too many. readJpeg()
 * wraps the bytes in a device, checkJpegScans() walks its markers through a ByteStream, and an
 * empty answer lets readWithQt() do the decoding.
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

// Each progressive scan is a full decoding pass.
constexpr int MaxJpegScans = 1000;

// A block-buffered forward reader, so that byte-wise parsing of a large file stays cheap.
class ByteStream
{
public:
    ByteStream(QIODevice &device, qint64 offset)
        : m_device(device)
    {
        m_ok = device.seek(offset);
    }

    // False at the end of the data or on a read error, and from then on for every further call.
    bool next(uchar &byte)
    {
        if (m_pos == m_end) {
            if (!m_ok)
                return false;
            const qint64 got = m_device.read(reinterpret_cast<char *>(m_buffer), sizeof m_buffer);
            if (got <= 0)
                return m_ok = false;
            m_pos = 0;
            m_end = got;
        }
        byte = m_buffer[m_pos++];
        return true;
    }

    bool skip(qint64 count)
    {
        // The device already stands behind the buffered bytes, so these are used up first and only
        // the rest is sought: with 10 bytes buffered, a skip of 100 moves the device by 90.
        const qint64 buffered = std::min(count, m_end - m_pos);
        m_pos += buffered;
        count -= buffered;
        if (count == 0)
            return true;
        m_ok = m_ok && m_device.seek(m_device.pos() + count);
        return m_ok;
    }

private:
    QIODevice &m_device;
    uchar m_buffer[64 * 1024];
    qint64 m_pos = 0;
    qint64 m_end = 0;
    bool m_ok = true;
};

// Empty means no objection, also for a file that ends early or has a broken segment; judging those
// is left to the decoder.
QString checkJpegScans(QIODevice &device)
{
    ByteStream in(device, 2); // after SOI
    int scans = 0;
    uchar byte = 0;
    while (in.next(byte)) {
        if (byte != 0xFF)
            continue; // entropy-coded data, or padding between segments
        uchar marker = 0;
        // A marker may be preceded by any number of 0xFF fill bytes.
        do {
            if (!in.next(marker))
                return {};
        } while (marker == 0xFF);
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue; // stuffed byte, restart marker, TEM: no segment follows
        if (marker == 0xD9)
            return {}; // EOI
        if (marker == 0xD8)
            continue;
        uchar lengthBytes[2];
        if (!in.next(lengthBytes[0]) || !in.next(lengthBytes[1]))
            return {};
        const int length = (lengthBytes[0] << 8) | lengthBytes[1];
        // The length counts its own two bytes: 17 leaves 15 to skip, and less than 2 would give a
        // negative skip.
        if (length < 2)
            return {};
        // Only the scan header is skipped; the outer loop then reads through the coded data to the
        // next marker.
        if (marker == 0xDA && ++scans > MaxJpegScans)
            return causes::tooManyScans(MaxJpegScans);
        if (!in.skip(length - 2))
            return {};
    }
    return {};
}

} // namespace

ReadResult readJpeg(Bytes file, const ReadOptions &options)
{
    // fromRawData() does not copy, so the file's bytes must stay valid while the device is in use.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    if (const QString refused = checkJpegScans(device); !refused.isEmpty())
        return {{}, refused};
    return readWithQt(file, "jpeg", options);
}

} // namespace picunite::imagefiles
