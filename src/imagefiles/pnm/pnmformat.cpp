#include "imagefiles/pnm/pnmfile.h"

#include <algorithm>
#include <cstring>

// PBM's, PGM's, PPM's and PAM's row: "P1" to "P7", read by pnm.cpp.
namespace picunite::imagefiles::pnm {

namespace {

constexpr FormatRow Rows[] = {
    {"pnm", "PBM/PGM/PPM/PAM", "pbm pgm ppm pnm pam", matches, false, header, readPnm, nullptr, nullptr, false,
        DecodedBy::Ours, "fuzz_pnm"},
};

constexpr quint64 Cap = quint64(1) << 40; // far past any limit; keeps the products in range

bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next decimal number at or after `at`, past whitespace and comments; 0 when there is none.
quint64 nextNumber(Bytes file, std::size_t &at)
{
    while (at < file.size() && (isSpace(file[at]) || file[at] == '#'))
        if (file[at] == '#')
            while (at < file.size() && file[at] != '\n' && file[at] != '\r')
                ++at;
        else
            ++at;
    quint64 value = 0;
    while (at < file.size() && file[at] >= '0' && file[at] <= '9')
        value = std::min<quint64>(value * 10 + (file[at++] - '0'), Cap);
    return value;
}

// PAM: the number after the line's key WIDTH or HEIGHT, up to ENDHDR.
std::optional<PictureHeader> pamHeader(Bytes file)
{
    PictureHeader found;
    for (std::size_t at = 3; at < file.size();) {
        const auto end = std::find(file.begin() + qsizetype(at), file.end(), uchar('\n'));
        const Bytes line = file.subspan(at, std::size_t(end - file.begin()) - at);
        at += line.size() + 1;
        if (startsWith(line, "ENDHDR", 6))
            break;
        for (auto [key, into] : {std::pair{"WIDTH", &found.width}, std::pair{"HEIGHT", &found.height}}) {
            std::size_t after = std::strlen(key);
            if (startsWith(line, key, after) && line.size() > after && isSpace(line[after]))
                *into = qint64(nextNumber(line, after));
        }
    }
    if (found.width <= 0 || found.height <= 0)
        return std::nullopt;
    return found;
}

} // namespace

bool matches(Bytes head)
{
    if (startsWith(head, "P7\n", 3)) // PAM; "P7 332" is XV's thumbnail format
        return true;
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6'
        && (isSpace(head[2]) || head[2] == '#');
}

std::optional<PictureHeader> header(Bytes file)
{
    if (!matches(file))
        return std::nullopt;
    if (file[1] == '7')
        return pamHeader(file);
    std::size_t at = 2;
    const quint64 width = nextNumber(file, at);
    const quint64 height = nextNumber(file, at);
    if (width == 0 || height == 0)
        return std::nullopt;
    return PictureHeader{qint64(width), qint64(height), 0};
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::pnm
