// Loads one picture file with the program's own loading path and prints a digest of its pixels
// (or the refusal), so tests can decode in a fresh process: under valgrind, or with MALLOC_PERTURB_.

#include "picturebox/picturefile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: decodeprobe FILE\n");
        return 2;
    }
    const picunite::LoadResult loaded = picunite::LoadPicture(QString::fromLocal8Bit(argv[1]));
    if (!loaded) {
        std::printf("refused: %s\n", loaded.cause.text().toUtf8().constData());
        return 1;
    }
    const QImage &image = loaded.picture->image();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int y = 0; y < image.height(); ++y)
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(image.constScanLine(y)), image.width() * 4));
    std::printf("%dx%d %s\n", image.width(), image.height(), hash.result().toHex().constData());
    return 0;
}
