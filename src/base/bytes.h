#pragma once

#include <QtEndian>
#include <QtGlobal>

#include <cstring>
#include <span>

namespace picunite::imagefiles {

using Bytes = std::span<const uchar>;

// Bounded views into a file held in memory: every read names its offset and fails, rather than
// reading past the end, when the file is shorter.
inline bool has(Bytes file, quint64 offset, quint64 count)
{
    return offset <= file.size() && count <= file.size() - offset;
}

inline Bytes slice(Bytes file, quint64 offset, quint64 count)
{
    return has(file, offset, count) ? file.subspan(offset, count) : Bytes{};
}

inline quint16 le16(const uchar *p)
{
    return qFromLittleEndian<quint16>(p);
}
inline quint32 le32(const uchar *p)
{
    return qFromLittleEndian<quint32>(p);
}
inline qint32 les32(const uchar *p)
{
    return qFromLittleEndian<qint32>(p);
}
inline quint16 be16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}
inline quint32 be32(const uchar *p)
{
    return qFromBigEndian<quint32>(p);
}

inline bool startsWith(Bytes file, const char *magic, std::size_t length)
{
    return file.size() >= length && std::memcmp(file.data(), magic, length) == 0;
}

} // namespace picunite::imagefiles
