#pragma once

// The seed makers of fuzz_heif, fuzz_avif and fuzz_jxl: tiny pictures through the Debian encoders
// (heif-enc, avifenc, cjxl), each kind the readers treat apart made once.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <initializer_list>

namespace seeds {

struct Kind
{
    const char *name; // the seed's file name, without suffix
    QImage picture;
    QStringList options; // before the input name
};

inline QImage picture(int width, int height, bool alpha, bool wide)
{
    QImage image(width, height, wide ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y,
                QColor(x * 255 / width, y * 255 / height, (x ^ y) * 16 % 256, alpha ? (x * 40 + y * 20) % 256 : 255));
    if (!alpha)
        image.convertTo(wide ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    return image;
}

// Runs `program` for every kind: program OPTIONS INPUT.png [outputFlag] OUTPUT.suffix
inline int make(int argc, char *argv[], const QString &program, const QString &suffix, const QStringList &outputFlag,
    std::initializer_list<Kind> kinds)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(QStringLiteral("."));
    QTemporaryDir work;
    int failed = 0;
    for (const Kind &kind : kinds) {
        const QString input = work.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".png"));
        QImageWriter(input, "png").write(kind.picture);
        QProcess encoder;
        encoder.start(program,
            kind.options + QStringList{input} + outputFlag
                + QStringList{out.filePath(QString::fromLatin1(kind.name) + suffix)});
        if (!encoder.waitForFinished(60000) || encoder.exitCode() != 0)
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace seeds
