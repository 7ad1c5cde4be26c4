// Writes the seed corpus of fuzz_joblist: lists of every column form, comments, blank lines,
// CR LF, odd names, bad modes and offsets, a line past UTF-8, and a long list. The first byte of
// each seed is the target's knobs.

#include <QByteArray>
#include <QDir>
#include <QFile>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    int n = 0;
    auto save = [&](char knobs, const QByteArray &bytes) {
        QFile file(dir.filePath(QStringLiteral("list-%1.tsv").arg(n++)));
        if (file.open(QIODevice::WriteOnly))
            file.write(knobs + bytes);
    };
    save(0, "a.png\tb.png\tc.bmp\n");
    save(1, "# fg\tbg\tout\tmode\tX,Y\na.png\tb.png\tc.bmp\txor\t-3,4\r\n\n   \nd\te\tf\t\t1,1\n");
    save(2, " a b \t'q\"$(x)\t-名.bmp\tCOVER\t+7,-0\n");
    save(3, "a\tb\n\tb\tc\na\tb\tc\tor\na\tb\tc\tand\t1\na\tb\tc\tand\t1,2\t3\n");
    save(4, "a\tb\tc\tand\t99999999999,1\na\tb\tc\tand\t1,2,3\n");
    save(5, "a\tb\tc\n\xe9\tb\tc\n");
    save(6, "a\tb\tc\xe5\x90");
    QByteArray many;
    for (int i = 0; i < 2000; ++i)
        many += "fg" + QByteArray::number(i % 7) + ".png\tbg" + QByteArray::number(i) + ".png\tout/"
            + QByteArray::number(i) + ".bmp\t" + (i % 3 ? "and" : "xor") + "\t" + QByteArray::number(i - 1000) + ",0\n";
    save(char(0x38), many);
    return 0;
}
