// Writes the seed corpus of fuzz_gif with giflib's encoder: global and local colour tables of 2 to
// 256 entries, interlaced images, a transparent index, an image placed inside the screen, one
// larger than the screen, several frames, GIF87a, and images whose data ends early.

#include "encoders.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

namespace {

ColorMapObject *palette(int entries)
{
    std::vector<GifColorType> colours(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
        colours[std::size_t(i)] = {GifByteType(i * 37), GifByteType(255 - i * 11), GifByteType(i * 5 + 9)};
    return GifMakeMapObject(entries, colours.data());
}

struct Frame
{
    int left, top, width, height;
    bool interlaced;
    int localEntries; // 0: the global table
    int transparent; // -1: none
};

QByteArray gif(
    int screenWidth, int screenHeight, int globalEntries, const std::vector<Frame> &frames, bool gif89 = true)
{
    QByteArray bytes;
    int error = 0;
    GifFileType *out = picunite::test::gifWriterInto(bytes, &error);
    if (!out)
        return {};
    EGifSetGifVersion(out, gif89);
    ColorMapObject *global = globalEntries ? palette(globalEntries) : nullptr;
    EGifPutScreenDesc(out, screenWidth, screenHeight, 8, 0, global);
    for (const Frame &f : frames) {
        if (f.transparent >= 0) {
            const GifByteType control[4] = {1, 0, 0, GifByteType(f.transparent)};
            EGifPutExtension(out, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        ColorMapObject *local = f.localEntries ? palette(f.localEntries) : nullptr;
        EGifPutImageDesc(out, f.left, f.top, f.width, f.height, f.interlaced, local);
        const int entries = f.localEntries ? f.localEntries : std::max(globalEntries, 2);
        std::vector<GifPixelType> line(std::size_t(f.width));
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x)
                line[std::size_t(x)] = GifPixelType((x * 7 + y * 3 + (x / 4) * (y / 3)) % entries);
            EGifPutLine(out, line.data(), f.width);
        }
        if (local)
            GifFreeMapObject(local);
    }
    EGifCloseFile(out, &error);
    if (global)
        GifFreeMapObject(global);
    return bytes;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    auto save = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    save("plain.gif", gif(9, 7, 4, {{0, 0, 9, 7, false, 0, -1}}));
    save("two-colours.gif", gif(5, 3, 2, {{0, 0, 5, 3, false, 0, -1}}));
    save("256-colours.gif", gif(40, 30, 256, {{0, 0, 40, 30, false, 0, -1}}));
    save("interlaced.gif", gif(6, 13, 16, {{0, 0, 6, 13, true, 0, -1}}));
    save("local-table.gif", gif(8, 8, 4, {{0, 0, 8, 8, false, 32, -1}}));
    save("no-global-table.gif", gif(8, 4, 0, {{0, 0, 8, 4, false, 8, 3}}));
    save("transparent.gif", gif(7, 5, 8, {{0, 0, 7, 5, false, 0, 2}}));
    save("placed-inside.gif", gif(20, 16, 8, {{5, 3, 9, 7, true, 0, 1}}));
    save("larger-than-screen.gif", gif(6, 4, 8, {{2, 1, 9, 7, false, 0, -1}}));
    save("frames.gif", gif(10, 10, 8, {{0, 0, 4, 4, false, 0, -1}, {3, 3, 7, 7, false, 16, 0}}));
    save("gif87a.gif", gif(6, 6, 4, {{1, 1, 4, 4, false, 0, -1}}, false));
    QByteArray wide = gif(300, 2, 64, {{0, 0, 300, 2, false, 0, -1}});
    save("wide.gif", wide);
    // Data that ends early: the last sub-block cut and the block terminator kept.
    QByteArray early = gif(12, 12, 16, {{0, 0, 12, 12, false, 0, -1}});
    early.chop(1 + 1 + 4); // trailer, terminator, a few code bytes
    save("ended-early.gif", early.left(early.size()) + QByteArray(1, '\0') + QByteArray(1, ';'));
    // Inputs fuzz_gif makes into files with giflib's encoder: screen, place, size, flags (interlace,
    // global and local table bits), transparency, table seeds, then indices.
    for (int i = 0; i < 8; ++i) {
        QByteArray made("E");
        for (const int v : {6 + i * 3, 5 + i * 2, i % 3, i % 2, 4 + i * 2, 3 + i,
                 (i & 1) | ((1 + i % 8) << 1) | ((i % 3) << 4), i % 2 ? 0x80 : 0, i, i * 40, i * 9})
            made += char(v);
        for (int p = 0; p < 600; ++p)
            made += char(p * 7 + i);
        save(qPrintable(QStringLiteral("made-%1.e").arg(i)), made);
    }
    // Inputs fuzz_gif makes into files with minimum code sizes 9 to 11: screen, place, size,
    // flags (code size, interlace, table bits), transparency, then two bytes a pixel (an index,
    // its high bits, a clear code before it, or the end of the data).
    for (int i = 0; i < 6; ++i) {
        QByteArray made("W");
        for (const int v : {10 + i * 3, 8 + i, i % 3, i % 2, 20 + i * 7, 12 + i * 5, i | (i % 2) << 4 | (i + 2) << 5,
                 i % 2 ? 0x83 : 0})
            made += char(v);
        for (int p = 0; p < 4000; ++p)
            made += char((p * 7 + i) % (8 << (i % 3))) + char(p == 1500 ? 0xFE : p % 97 == 5 ? 0x81 : 0);
        save(qPrintable(QStringLiteral("wide-%1.w").arg(i)), made);
    }
    return 0;
}
