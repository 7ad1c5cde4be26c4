// Writes the seed corpus of fuzz_avif through avifenc: lossy and lossless, alpha, 10 and 12 bits,
// 4:2:0 and 4:2:2, turns (irot, imir), a clean aperture, a grid and a sequence with alpha.

#include "seeds_modern.h"

int main(int argc, char *argv[])
{
    using seeds::picture;
    // The sequence's second frame, given to avifenc before the first.
    QTemporaryDir work;
    const QString second = work.filePath(QStringLiteral("second.png"));
    QImageWriter(second, "png").write(picture(16, 16, true, false).mirrored(true, false));
    const int made = seeds::make(argc, argv, QStringLiteral("avifenc"), QStringLiteral(".avif"), {},
        {
            {"lossy", picture(16, 16, false, false), {"-s", "10", "-y", "420"}},
            {"alpha", picture(16, 16, true, false), {"-s", "10"}},
            {"lossless", picture(16, 16, false, false), {"-l", "-s", "10"}},
            {"tenbit", picture(16, 16, false, true), {"-l", "-d", "10", "-s", "10"}},
            {"turned", picture(16, 8, true, false), {"-s", "10", "--irot", "1", "--imir", "0"}},
            {"grid", picture(128, 64, false, false), {"-s", "10", "--grid", "2x1"}},
            {"tenbit420", picture(17, 15, true, true), {"-s", "10", "-y", "420", "-d", "10"}},
            {"twelvebit422", picture(16, 16, false, true), {"-s", "10", "-y", "422", "-d", "12"}},
            {"aperture", picture(16, 16, false, false), {"-s", "10", "--clap", "8,1,8,1,0,1,0,1"}},
            {"sequence", picture(16, 16, true, false), {"-s", "10", second}},
        });
    if (made != 0)
        return made;
    // The sequence again with its alpha in the track alone: the alpha item's type made unknown.
    QFile sequence(QDir(QString::fromLocal8Bit(argv[argc - 1])).filePath(QStringLiteral("sequence.avif")));
    QByteArray bytes = sequence.open(QIODevice::ReadOnly) ? sequence.readAll() : QByteArray();
    if (const qsizetype urn = bytes.indexOf("auxiliary:alpha"); urn > 0) {
        bytes[urn + 14] = 'X';
        QFile colourItem(
            QDir(QString::fromLocal8Bit(argv[argc - 1])).filePath(QStringLiteral("sequence-colour-item.avif")));
        if (colourItem.open(QIODevice::WriteOnly))
            colourItem.write(bytes);
    }
    return 0;
}
