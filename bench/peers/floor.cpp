// A floor for one composite: the work no tool can skip, done plainly. Both inputs are read from
// the page cache and decoded at the same time (an uncompressed 24-bit BMP by a loop over its rows,
// anything else by Qt's decoder, which for PNG is libpng); then one pass on every core writes the
// 24-bit BMP rows straight from the two pictures, and one write puts the file down. No atomic
// rename, no result image in between.
//
//   floor FOREGROUND BACKGROUND OUTPUT and|xor|cover X Y

#include <QFile>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

quint32 get32(const uchar *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | quint32(p[3]) << 24;
}

// An uncompressed bottom-up 24-bit BMP with a 40-byte header; null for anything else.
QImage loadPlainBmp(QFile &file)
{
    uchar head[54];
    if (file.read(reinterpret_cast<char *>(head), 54) != 54 || head[0] != 'B' || head[1] != 'M'
        || get32(head + 14) != 40 || head[28] != 24 || get32(head + 30) != 0 || qint32(get32(head + 22)) <= 0)
        return {};
    const int w = int(get32(head + 18));
    const int h = int(get32(head + 22));
    const qsizetype stride = (qsizetype(w) * 3 + 3) & ~qsizetype(3);
    QImage image(w, h, QImage::Format_RGB32);
    std::unique_ptr<char[]> rows(new char[stride * 64]);
    if (!file.seek(get32(head + 10)))
        return {};
    for (int y = h - 1; y >= 0;) {
        const int n = std::min(64, y + 1);
        if (file.read(rows.get(), stride * n) != stride * n)
            return {};
        for (int i = 0; i < n; ++i, --y) {
            const auto *b = reinterpret_cast<const uchar *>(rows.get() + stride * i);
            auto *p = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < w; ++x)
                p[x] = 0xFF000000u | b[3 * x] | b[3 * x + 1] << 8 | quint32(b[3 * x + 2]) << 16;
        }
    }
    return image;
}

QImage load(const char *name)
{
    QFile file(QString::fromLocal8Bit(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QImage image = loadPlainBmp(file);
    if (image.isNull()) {
        file.seek(0);
        QImageReader reader(&file);
        image = reader.read();
    }
    if (image.format() != QImage::Format_RGB32)
        image.convertTo(QImage::Format_RGB32);
    return image;
}

void put32(unsigned char *p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: floor FOREGROUND BACKGROUND OUTPUT and|xor|cover X Y\n");
        return 2;
    }
    QImageReader::setAllocationLimit(4096);
    const char mode = argv[4][0];
    const int atX = std::atoi(argv[5]);
    const int atY = std::atoi(argv[6]);

    QImage fg;
    std::thread reader([&] { fg = load(argv[1]); });
    const QImage bg = load(argv[2]);
    reader.join();
    if (fg.isNull() || bg.isNull()) {
        std::fprintf(stderr, "floor: cannot read the inputs\n");
        return 1;
    }

    const int w = bg.width();
    const int h = bg.height();
    const qsizetype stride = (qsizetype(w) * 3 + 3) & ~qsizetype(3);
    const qsizetype size = 54 + stride * h;
    std::unique_ptr<unsigned char[]> file(new unsigned char[size]); // every byte is written below
    unsigned char *hd = file.get();
    hd[0] = 'B';
    hd[1] = 'M';
    put32(hd + 2, quint32(size));
    put32(hd + 10, 54);
    put32(hd + 14, 40);
    put32(hd + 18, quint32(w));
    put32(hd + 22, quint32(h));
    hd[26] = 1;
    hd[28] = 24;
    put32(hd + 34, quint32(stride * h));
    put32(hd + 38, 3780);
    put32(hd + 42, 3780);

    const int x0 = std::clamp(atX, 0, w);
    const int x1 = std::clamp(atX + fg.width(), 0, w);
    const int y0 = std::clamp(atY, 0, h);
    const int y1 = std::clamp(atY + fg.height(), 0, h);
    const auto rows = [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            const auto *b = reinterpret_cast<const quint32 *>(bg.constScanLine(y));
            const bool painted = y >= y0 && y < y1 && x0 < x1;
            const auto *f = painted ? reinterpret_cast<const quint32 *>(fg.constScanLine(y - atY)) - atX : nullptr;
            unsigned char *o = file.get() + 54 + stride * (h - 1 - y);
            for (int x = 0; x < w; ++x) {
                quint32 p = b[x];
                if (painted && x >= x0 && x < x1)
                    p = mode == 'a' ? (p & f[x]) : mode == 'x' ? (p ^ f[x]) : f[x];
                o[3 * x] = p & 0xFF;
                o[3 * x + 1] = (p >> 8) & 0xFF;
                o[3 * x + 2] = (p >> 16) & 0xFF;
            }
        }
    };
    const int n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (int i = 1; i < n; ++i)
        pool.emplace_back(rows, int(qint64(h) * i / n), int(qint64(h) * (i + 1) / n));
    rows(0, h / n);
    for (std::thread &t : pool)
        t.join();

    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    for (qsizetype done = 0; done < size;) {
        const ssize_t n = ::write(fd, file.get() + done, size_t(size - done));
        if (n <= 0)
            return 1;
        done += n;
    }
    return ::close(fd) == 0 ? 0 : 1;
}
