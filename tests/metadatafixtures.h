#pragma once

// Metadata as photos carry it, for the readers' and writers' tests: a camera's EXIF block, an
// ICC profile large enough to take two JPEG markers, an XMP packet; and a plainly written reader
// of EXIF values, the oracle for what the writers put back.

#include "imagefiles/core/metadata.h"

#include <QByteArray>
#include <QtEndian>

#include <optional>

namespace picunite::test {

inline void put16(QByteArray &out, qsizetype at, quint16 v, bool big)
{
    uchar b[2];
    big ? qToBigEndian(v, b) : qToLittleEndian(v, b);
    out[at] = char(b[0]);
    out[at + 1] = char(b[1]);
}

inline void put32(QByteArray &out, qsizetype at, quint32 v, bool big)
{
    uchar b[4];
    big ? qToBigEndian(v, b) : qToLittleEndian(v, b);
    for (int i = 0; i < 4; ++i)
        out[at + i] = char(b[i]);
}

// The first directory holds Make ("Cam"), Orientation and the Exif directory's offset; the Exif
// directory PixelXDimension (a SHORT) and PixelYDimension (a LONG), as cameras store them.
inline QByteArray cameraExif(bool big, int orientation, quint32 pixelX, quint32 pixelY)
{
    QByteArray t(80, '\0');
    t[0] = t[1] = big ? 'M' : 'I';
    put16(t, 2, 42, big);
    put32(t, 4, 8, big);
    put16(t, 8, 3, big);
    const auto entry = [&](qsizetype at, quint16 tag, quint16 type, quint32 count) {
        put16(t, at, tag, big);
        put16(t, at + 2, type, big);
        put32(t, at + 4, count, big);
    };
    entry(10, 0x010F, 2, 4);
    t[18] = 'C', t[19] = 'a', t[20] = 'm';
    entry(22, 0x0112, 3, 1);
    put16(t, 30, quint16(orientation), big);
    entry(34, 0x8769, 4, 1);
    put32(t, 42, 50, big);
    put16(t, 50, 2, big);
    entry(52, 0xA002, 3, 1);
    put16(t, 60, quint16(pixelX), big);
    entry(64, 0xA003, 4, 1);
    put32(t, 72, pixelY, big);
    return t;
}

// The value of `tag` in the first directory, or in the Exif directory it points to: a SHORT or
// a LONG held in its entry. nullopt where it is not there.
inline std::optional<quint32> exifValue(const QByteArray &tiff, quint16 tag)
{
    if (tiff.size() < 8)
        return std::nullopt;
    const bool big = tiff.startsWith("MM");
    const auto *p = reinterpret_cast<const uchar *>(tiff.constData());
    const auto u16
        = [&](qsizetype at) { return big ? qFromBigEndian<quint16>(p + at) : qFromLittleEndian<quint16>(p + at); };
    const auto u32
        = [&](qsizetype at) { return big ? qFromBigEndian<quint32>(p + at) : qFromLittleEndian<quint32>(p + at); };
    for (qsizetype directory = u32(4), hops = 0; directory > 0 && hops < 2; ++hops) {
        if (directory + 2 > tiff.size())
            return std::nullopt;
        qsizetype next = 0;
        for (int i = 0; i < u16(directory); ++i) {
            const qsizetype e = directory + 2 + 12 * i;
            if (e + 12 > tiff.size())
                return std::nullopt;
            if (u16(e) == tag)
                return u16(e + 2) == 3 ? quint32(u16(e + 8)) : u32(e + 8);
            if (u16(e) == 0x8769)
                next = u32(e + 8);
        }
        directory = next;
    }
    return std::nullopt;
}

// `size` bytes with an ICC header: the size, the 'acsp' signature, and bytes that tell a chunk
// put back out of place.
inline QByteArray iccProfile(int size = 70000)
{
    QByteArray icc(size, '\0');
    for (int i = 0; i < size; ++i)
        icc[i] = char(i * 7 + i / 251);
    put32(icc, 0, quint32(size), true);
    icc.replace(36, 4, "acsp");
    return icc;
}

inline QByteArray xmpPacket()
{
    return QByteArrayLiteral("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                             "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                             "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/jpeg'/></rdf:RDF>"
                             "</x:xmpmeta><?xpacket end='w'?>");
}

// What a photo of `width` x `height` taken turned a quarter clockwise carries.
inline imagefiles::Metadata cameraMetadata(int width, int height, bool big = false)
{
    return {cameraExif(big, 6, quint32(width), quint32(height)), iccProfile(), xmpPacket()};
}

} // namespace picunite::test
