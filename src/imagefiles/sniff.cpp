/*
 * Decides which picture format a file holds from its first bytes, with the file name as a
 * fallback. The functions in signatures each test one format, and sniffFormat runs them through
 * the rows of formatTable, where the first match wins, so the table's order matters. HEIF and AVIF
 * share one container and are told apart by a common brand reader. Each test checks the length
 * before it indexes, so short or empty input simply fails to match.
 */
#include "sniff.h"

#include "formats.h"

#include <QFileInfo>

#include <algorithm>

namespace picunite::imagefiles {

namespace {

bool isPnmHead(Bytes file)
{
    if (startsWith(file, "P7\n", 3)) // PAM; "P7 332" is XV's thumbnail format
        return true;
    // The byte after the digit must be white space or a comment's '#', so text such as "P3x" is
    // not taken for a PNM.
    return file.size() >= 3 && file[0] == 'P' && file[1] >= '1' && file[1] <= '6'
        && (file[2] == ' ' || file[2] == '\t' || file[2] == '\n' || file[2] == '\r' || file[2] == '\f'
            || file[2] == '\v' || file[2] == '#');
}

bool isIcoOrCur(Bytes file, uchar type)
{
    // ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), at least one image.
    return file.size() >= 6 && file[0] == 0 && file[1] == 0 && file[2] == type && file[3] == 0 && le16(&file[4]) > 0;
}

bool containsText(Bytes head, const char *text)
{
    // The text must end in a NUL; the head need not, since the search stops at its end.
    const std::size_t length = std::strlen(text);
    return std::search(head.begin(), head.end(), text, text + length) != head.end();
}

// ISO base media file: an ftyp box naming the major brand and the compatible ones.
Format isoBrand(Bytes file)
{
    // Sixteen bytes cover the box size, "ftyp", the major brand at 8 and the minor version at 12,
    // so the fixed reads below stay in range.
    if (file.size() < 16 || std::memcmp(&file[4], "ftyp", 4) != 0)
        return Format::Unknown;
    // The size is the file's own claim, so it is cut to the bytes at hand. A box of 24 bytes has
    // compatible brands at 16 and 20; a stored size below 20 gives none, and the major brand
    // decides alone.
    const quint64 boxSize = std::min<quint64>(be32(&file[0]), file.size());
    auto brandIs = [](const uchar *brand, const char *name) { return std::memcmp(brand, name, 4) == 0; };
    auto isAvif = [&](const uchar *brand) { return brandIs(brand, "avif") || brandIs(brand, "avis"); };
    auto isHevc = [&](const uchar *brand) {
        for (const char *name : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
            if (brandIs(brand, name))
                return true;
        return false;
    };
    auto isHeif = [&](const uchar *brand) { return isHevc(brand) || brandIs(brand, "mif1") || brandIs(brand, "msf1"); };
    // The major brand decides where it names a codec: a HEIC that also lists "avif" among its
    // compatible brands is a HEIC. Only a generic major brand (mif1) lets the others decide.
    const uchar *major = &file[8];
    if (isAvif(major))
        return Format::Avif;
    if (isHevc(major))
        return Format::Heif;
    bool avif = false;
    // The HEVC brands have returned by now, so only "mif1" or "msf1" can make this true here.
    bool heif = isHeif(major);
    for (quint64 at = 16; at + 4 <= boxSize; at += 4) {
        avif = avif || isAvif(&file[at]);
        heif = heif || isHeif(&file[at]);
    }
    // AVIF goes first: a "mif1" file that lists both "avif" and "heic" is an AVIF.
    if (avif)
        return Format::Avif;
    return heif ? Format::Heif : Format::Unknown;
}

} // namespace

namespace signatures {

bool isBmp(Bytes head)
{
    return startsWith(head, "BM", 2);
}

bool isPng(Bytes head)
{
    static const uchar signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return head.size() >= 8 && std::memcmp(head.data(), signature, 8) == 0;
}

bool isJpeg(Bytes head)
{
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool isGif(Bytes head)
{
    return startsWith(head, "GIF87a", 6) || startsWith(head, "GIF89a", 6);
}

bool isWebp(Bytes head)
{
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(&head[8], "WEBP", 4) == 0;
}

bool isTiff(Bytes head)
{
    // The length is passed because these signatures contain NUL bytes, at which a string
    // comparison would stop.
    return startsWith(head, "II*\0", 4) || startsWith(head, "MM\0*", 4) // TIFF
        || startsWith(head, "II+\0", 4) || startsWith(head, "MM\0+", 4); // BigTIFF
}

bool isJxl(Bytes head)
{
    static const uchar box[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return (head.size() >= 2 && head[0] == 0xFF && head[1] == 0x0A)
        || (head.size() >= 12 && std::memcmp(head.data(), box, 12) == 0);
}

bool isHeif(Bytes head)
{
    return isoBrand(head) == Format::Heif;
}

bool isAvif(Bytes head)
{
    return isoBrand(head) == Format::Avif;
}

bool isIco(Bytes head)
{
    return isIcoOrCur(head, 1);
}

bool isCur(Bytes head)
{
    return isIcoOrCur(head, 2);
}

bool isPnm(Bytes head)
{
    return isPnmHead(head);
}

bool isXpm(Bytes head)
{
    // The mark may follow other text, so it is searched for, but only in the first 512 bytes; the
    // minimum keeps first() within a shorter file.
    return containsText(head.first(std::min<std::size_t>(head.size(), 512)), "/* XPM */");
}

bool isXbm(Bytes head)
{
    const Bytes start = head.first(std::min<std::size_t>(head.size(), 512));
    // Both words are required, since "#define" alone also opens ordinary C headers.
    return containsText(start, "#define") && containsText(start, "_width");
}

} // namespace signatures

Format sniffFormat(Bytes file, const QString &fileName)
{
    const FormatRow *found = nullptr;
    for (const FormatRow &row : formatTable())
        if (row.matches && row.matches(file)) {
            found = &row;
            break;
        }
    // A strong signature settles the format whatever the name says: a PNG named "a.tga" stays a
    // PNG. With no match or a weak one, the suffix may choose, but only among rows that have no
    // signature test; if none lists it, the weak match stands.
    if (!found || found->weakSignature) {
        const QString suffix = QFileInfo(fileName).suffix().toLower();
        for (const FormatRow &row : formatTable())
            if (!row.matches && !suffix.isEmpty() && suffixesOf(row).contains(suffix))
                return row.format;
    }
    return found ? found->format : Format::Unknown;
}

const char *formatName(Format format)
{
    // A format without a row yields an empty string rather than null.
    const FormatRow *row = formatRow(format);
    return row ? row->name : "";
}

} // namespace picunite::imagefiles
