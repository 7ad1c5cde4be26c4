// Writes the seed corpus of fuzz_pnm: each of the six kinds, plain and raw, at maxvals 1, 15, 255,
// 1000 and 65535, with comments in their headers.

#include <QByteArray>
#include <QDir>
#include <QFile>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    auto save = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    const int width = 5, height = 3;
    save(QStringLiteral("plain.pbm"), "P1\n# a comment\n5 3\n10110\n0 1 0 1 0\n1 1 1 1 1\n");
    QByteArray rawBitmap("P4 5 3\n");
    rawBitmap += QByteArray("\xB0\x50\xF8", 3);
    save(QStringLiteral("raw.pbm"), rawBitmap);
    for (const int maxValue : {15, 255, 1000, 65535}) {
        for (const int channels : {1, 3}) {
            QByteArray plain = QByteArray(channels == 1 ? "P2" : "P3") + "\n#c\n" + QByteArray::number(width) + ' '
                + QByteArray::number(height) + '\n' + QByteArray::number(maxValue) + '\n';
            QByteArray raw = QByteArray(channels == 1 ? "P5" : "P6") + ' ' + QByteArray::number(width) + ' '
                + QByteArray::number(height) + ' ' + QByteArray::number(maxValue) + '\n';
            for (int i = 0; i < width * height * channels; ++i) {
                const int v = (i * 7919) % (maxValue + 1);
                plain += QByteArray::number(v) + (i % width == width - 1 ? '\n' : ' ');
                if (maxValue > 255)
                    raw += char(v >> 8);
                raw += char(v & 0xFF);
            }
            const QString stem = QStringLiteral("%1-%2").arg(channels == 1 ? "grey" : "rgb").arg(maxValue);
            save(stem + QStringLiteral("-plain.pnm"), plain);
            save(stem + QStringLiteral("-raw.pnm"), raw);
        }
    }
    return 0;
}
