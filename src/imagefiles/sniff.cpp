#include "sniff.h"

#include <QFileInfo>

#include <algorithm>

namespace picunite::imagefiles {

namespace {

bool isPnm(Bytes file)
{
    if (startsWith(file, "P7\n", 3)) // PAM; "P7 332" is XV's thumbnail format
        return true;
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
    const std::size_t length = std::strlen(text);
    return std::search(head.begin(), head.end(), text, text + length) != head.end();
}

// ISO base media file: an ftyp box naming the major brand and the compatible ones.
Format isoBrand(Bytes file)
{
    if (file.size() < 16 || std::memcmp(&file[4], "ftyp", 4) != 0)
        return Format::Unknown;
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
    bool heif = isHeif(major);
    for (quint64 at = 16; at + 4 <= boxSize; at += 4) {
        avif = avif || isAvif(&file[at]);
        heif = heif || isHeif(&file[at]);
    }
    if (avif)
        return Format::Avif;
    return heif ? Format::Heif : Format::Unknown;
}

} // namespace

Format sniffFormat(Bytes file, const QString &fileName)
{
    static const uchar png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const uchar jxlBox[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    Format format = Format::Unknown;
    if (startsWith(file, "BM", 2))
        format = Format::Bmp;
    else if (file.size() >= 8 && std::memcmp(file.data(), png, 8) == 0)
        format = Format::Png;
    else if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF)
        format = Format::Jpeg;
    else if (startsWith(file, "GIF87a", 6) || startsWith(file, "GIF89a", 6))
        format = Format::Gif;
    else if (file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 && std::memcmp(&file[8], "WEBP", 4) == 0)
        format = Format::Webp;
    else if (startsWith(file, "II*\0", 4) || startsWith(file, "MM\0*", 4))
        format = Format::Tiff;
    else if ((file.size() >= 2 && file[0] == 0xFF && file[1] == 0x0A) // a bare codestream, or its box
        || (file.size() >= 12 && std::memcmp(file.data(), jxlBox, 12) == 0))
        format = Format::Jxl;
    else if (const Format iso = isoBrand(file); iso != Format::Unknown)
        format = iso;
    else if (isIcoOrCur(file, 1))
        format = Format::Ico;
    else if (isIcoOrCur(file, 2))
        format = Format::Cur;
    else if (isPnm(file))
        format = Format::Pnm;
    else if (const Bytes head = file.first(std::min<std::size_t>(file.size(), 512)); containsText(head, "/* XPM */"))
        format = Format::Xpm;
    else if (containsText(head, "#define") && containsText(head, "_width"))
        format = Format::Xbm;

    const bool tgaName = QFileInfo(fileName).suffix().compare(QLatin1String("tga"), Qt::CaseInsensitive) == 0;
    if (tgaName && (format == Format::Unknown || format == Format::Ico || format == Format::Cur))
        return Format::Tga;
    return format;
}

const char *formatName(Format format)
{
    switch (format) {
    case Format::Bmp:
        return "bmp";
    case Format::Png:
        return "png";
    case Format::Jpeg:
        return "jpeg";
    case Format::Gif:
        return "gif";
    case Format::Webp:
        return "webp";
    case Format::Tiff:
        return "tiff";
    case Format::Ico:
        return "ico";
    case Format::Cur:
        return "cur";
    case Format::Tga:
        return "tga";
    case Format::Pnm:
        return "ppm";
    case Format::Xbm:
        return "xbm";
    case Format::Xpm:
        return "xpm";
    case Format::Heif:
        return "heif";
    case Format::Avif:
        return "avif";
    case Format::Jxl:
        return "jxl";
    case Format::Unknown:
        break;
    }
    return "";
}

} // namespace picunite::imagefiles
