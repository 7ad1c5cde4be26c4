// Writes the seed corpus of fuzz_pnm: each of the six kinds, plain and raw, at maxvals 1, 15, 255,
// 1000 and 65535, with comments in their headers; and PAM files of every tuple type.

#include <QByteArray>
#include <QDir>
#include <QFile>

// Builds each file as a byte array in memory, header first and samples after it, and hands it to
// save, which writes it into the folder named by the only argument. Plain and raw variants are
// filled in the same loop from the same values, so both forms of a pair hold the same picture.
// Samples follow from their index alone, which makes every run repeat the same bytes.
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
    // The plain bitmap's rows again, packed from the high bit with each row padded to a byte:
    // 10110 becomes 0xB0.
    rawBitmap += QByteArray("\xB0\x50\xF8", 3);
    save(QStringLiteral("raw.pbm"), rawBitmap);
    for (const int maxValue : {15, 255, 1000, 65535}) {
        for (const int channels : {1, 3}) {
            QByteArray plain = QByteArray(channels == 1 ? "P2" : "P3") + "\n#c\n" + QByteArray::number(width) + ' '
                + QByteArray::number(height) + '\n' + QByteArray::number(maxValue) + '\n';
            QByteArray raw = QByteArray(channels == 1 ? "P5" : "P6") + ' ' + QByteArray::number(width) + ' '
                + QByteArray::number(height) + ' ' + QByteArray::number(maxValue) + '\n';
            for (int i = 0; i < width * height * channels; ++i) {
                // The remainder keeps samples within 0 to maxValue: for i = 1 it is 15 at maxval
                // 15, 239 at 255 and 912 at 1000.
                const int v = (i * 7919) % (maxValue + 1);
                // Breaks the line after five numbers, so an rgb row of 15 samples spans three
                // lines; plain PNM takes any whitespace between samples.
                plain += QByteArray::number(v) + (i % width == width - 1 ? '\n' : ' ');
                // Above maxval 255 a raw sample takes two bytes, high byte first: 912 is written
                // as 03 90.
                if (maxValue > 255)
                    raw += char(v >> 8);
                raw += char(v & 0xFF);
            }
            const QString stem = QStringLiteral("%1-%2").arg(channels == 1 ? "grey" : "rgb").arg(maxValue);
            save(stem + QStringLiteral("-plain.pnm"), plain);
            save(stem + QStringLiteral("-raw.pnm"), raw);
        }
    }
    // PAM: each tuple type as a file, and the 'G' inputs fuzz_pnm makes PAM files of (type, depth,
    // width, height, maxval, header layout, then samples).
    const char *const types[]
        = {"BLACKANDWHITE", "GRAYSCALE", "RGB", "BLACKANDWHITE_ALPHA", "GRAYSCALE_ALPHA", "RGB_ALPHA"};
    // Matched to types by index, so both tables must keep the same order.
    const int depths[] = {1, 1, 3, 2, 2, 4};
    for (int t = 0; t < 6; ++t)
        for (const int maxValue : {1, 255, 4095, 65535}) {
            // The two bilevel tuple types are made at maxval 1 only.
            if ((t == 0 || t == 3) && maxValue != 1)
                continue;
            QByteArray pam = "P7\nWIDTH 5\nHEIGHT 3\nDEPTH " + QByteArray::number(depths[t]) + "\nMAXVAL "
                + QByteArray::number(maxValue) + "\nTUPLTYPE " + types[t] + "\nENDHDR\n";
            for (int i = 0; i < 15 * depths[t]; ++i) {
                const int v = (i * 7919) % (maxValue + 1);
                if (maxValue > 255)
                    pam += char(v >> 8);
                pam += char(v & 0xFF);
            }
            save(QStringLiteral("%1-%2.pam").arg(QString::fromLatin1(types[t])).arg(maxValue), pam);
        }
    // Runs to 6, one past the last index of types. The bytes after the G must keep the order given
    // above; for t = 6 they are 6, 2, 10, 2, 240, 79 and 30.
    for (int t = 0; t < 7; ++t) {
        QByteArray made("G");
        made += char(t);
        made += char(t % 4);
        made += char(4 + t);
        made += char(2 + t % 3);
        made += char(t * 40);
        made += char(t * 13 + 1);
        made += char(t * 5);
        for (int i = 0; i < 200; ++i)
            made += char(i * 31 + t);
        save(QStringLiteral("made-%1.g").arg(t), made);
    }
    return 0;
}
