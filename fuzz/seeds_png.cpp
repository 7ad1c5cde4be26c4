// Writes the seed corpus of fuzz_png with libpng: every colour type and depth, progressive and
// interlaced, with and without tRNS, each filter alone and all of them, in many small IDATs or one;
// and pictures with long rows and many rows, so that mutations start near the extremes of sizes;
// and pictures with metadata: an ICC profile, an EXIF block, XMP in an iTXt (compressed or not) and
// in a zTXt, for the metadata reader.

#include "encoders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Seed
{
    int width, height, depth, colourType;
    bool interlaced, transparency;
    int filters;
    size_t idatSize;
    bool metadata = false;
};

// A small profile that passes libpng's checks of its header and tag table, an EXIF block with an
// orientation and an Exif directory, and an XMP packet.
void setMetadata(png_structp png, png_infop info, bool compressed)
{
    static png_byte icc[144] = {};
    const auto be32 = [](png_byte *p, unsigned v) {
        p[0] = png_byte(v >> 24), p[1] = png_byte(v >> 16), p[2] = png_byte(v >> 8), p[3] = png_byte(v);
    };
    be32(icc, sizeof icc);
    icc[8] = 4; // version 4.0
    std::memcpy(icc + 12, "mntrRGB XYZ ", 12);
    std::memcpy(icc + 36, "acsp", 4);
    be32(icc + 68, 0x0000F6D6), be32(icc + 72, 0x00010000), be32(icc + 76, 0x0000D32D); // D50
    png_set_iCCP(png, info, "seed", PNG_COMPRESSION_TYPE_BASE, icc, sizeof icc);
    static png_byte exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0x69, 0x87,
        4, 0, 1, 0, 0, 0, 38, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x02, 0xA0, 3, 0, 1, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0};
    png_set_eXIf_1(png, info, sizeof exif, exif);
    static char key[] = "XML:com.adobe.xmp";
    static char packet[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    png_text text{};
    text.compression = compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
    text.key = key;
    text.text = packet;
    png_text ztxt = text;
    ztxt.compression = PNG_TEXT_COMPRESSION_zTXt;
    png_text both[] = {text, ztxt};
    png_set_text(png, info, both, 2);
}

// The seed's file with its rows: its palette and tRNS made up here.
QByteArray encoded(const Seed &s, std::vector<QByteArray> rows)
{
    picunite::test::LibpngFixture f;
    f.width = s.width;
    f.height = s.height;
    f.depth = s.depth;
    f.colourType = s.colourType;
    f.interlaced = s.interlaced;
    const int entries = s.colourType == PNG_COLOR_TYPE_PALETTE ? std::min(256, (1 << s.depth) - (s.depth > 1)) : 0;
    for (int i = 0; i < entries; ++i)
        f.palette.push_back(png_color{png_byte(i * 7), png_byte(255 - i), png_byte(i * 13)});
    if (s.transparency && entries)
        for (int i = 0; i < std::max(1, entries / 2); ++i)
            f.paletteAlpha.push_back(png_byte(i * 37));
    if (s.transparency && !entries) {
        const auto first = quint32(uchar(rows[0][0]));
        const quint32 key = (first << 8 | first) & ((1u << s.depth) - 1);
        f.key = (s.colourType & PNG_COLOR_MASK_COLOR) ? std::vector<quint32>{key, 0, 0} : std::vector<quint32>{key};
    }
    f.filters = s.filters;
    f.idatSize = s.idatSize;
    f.rows = std::move(rows);
    if (s.metadata)
        f.moreChunks = [&s](png_structp png, png_infop info) { setMetadata(png, info, s.interlaced); };
    return picunite::test::libpngEncoded(f);
}

int channels(int colourType)
{
    return colourType == PNG_COLOR_TYPE_RGB       ? 3
        : colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
        : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                  : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    std::vector<Seed> seeds;
    const struct
    {
        int type;
        std::vector<int> depths;
    } types[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_RGB, {8, 16}},
        {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}}, {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
    for (const auto &t : types)
        for (const int depth : t.depths)
            for (const bool interlaced : {false, true})
                for (const bool transparency : {false, true})
                    if (!transparency || !(t.type & PNG_COLOR_MASK_ALPHA))
                        seeds.push_back({11, 7, depth, t.type, interlaced, transparency, PNG_ALL_FILTERS, 64});
    for (const int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH})
        for (const int type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA})
            seeds.push_back({19, 5, 8, type, false, false, filter, 8192});
    seeds.push_back({3000, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, false, PNG_ALL_FILTERS, 8192});
    seeds.push_back({1, 3000, 16, PNG_COLOR_TYPE_RGB, false, true, PNG_ALL_FILTERS, 8192});
    seeds.push_back({2000, 3, 1, PNG_COLOR_TYPE_GRAY, true, true, PNG_ALL_FILTERS, 8192});
    seeds.push_back({13, 9, 8, PNG_COLOR_TYPE_RGB, false, false, PNG_ALL_FILTERS, 8192, true});
    seeds.push_back({13, 9, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, false, PNG_ALL_FILTERS, 8192, true});

    unsigned state = 12345;
    int index = 0;
    for (const Seed &s : seeds) {
        const size_t rowBytes = (size_t(s.width) * channels(s.colourType) * s.depth + 7) / 8;
        std::vector<QByteArray> rows(size_t(s.height), QByteArray(qsizetype(rowBytes), '\0'));
        for (QByteArray &row : rows)
            for (size_t i = 0; i < rowBytes; ++i) {
                state = state * 1103515245u + 12345u;
                // Smooth runs broken by noise, so that every filter has something to win.
                row[qsizetype(i)] = char((i % 5 == 0) ? (state >> 16) : (i * 3));
            }
        const QByteArray file = encoded(s, std::move(rows));
        const std::string name = dir + "/seed-" + std::to_string(index++) + ".png";
        FILE *out = std::fopen(name.c_str(), "wb");
        if (file.isEmpty() || !out || std::fwrite(file.constData(), 1, size_t(file.size()), out) != size_t(file.size()))
            return 1;
        std::fclose(out);
    }
    return 0;
}
