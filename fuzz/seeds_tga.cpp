// Writes the seed corpus of fuzz_tga: one small file of each kind the decoder reads, and run-length
// files whose packets are long, cross rows and overrun the picture, so that mutations start near
// the edges of positions and sizes.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>

namespace {

QByteArray header(
    int type, int mapType, int mapFirst, int mapLength, int mapBits, int width, int height, int bits, int descriptor)
{
    QByteArray h(18, '\0');
    h[1] = char(mapType);
    h[2] = char(type);
    h[3] = char(mapFirst & 0xFF);
    h[4] = char(mapFirst >> 8);
    h[5] = char(mapLength & 0xFF);
    h[6] = char(mapLength >> 8);
    h[7] = char(mapBits);
    h[12] = char(width & 0xFF);
    h[13] = char(width >> 8);
    h[14] = char(height & 0xFF);
    h[15] = char(height >> 8);
    h[16] = char(bits);
    h[17] = char(descriptor);
    return h;
}

QByteArray pattern(int count, int bytesPerPixel)
{
    QByteArray bytes;
    for (int i = 0; i < count * bytesPerPixel; ++i)
        bytes.append(char((i * 37) ^ (i >> 3)));
    return bytes;
}

// A 2.0 footer after an extension area whose attributes type is `attributes`.
QByteArray footer(qsizetype extensionAt, int attributes)
{
    QByteArray extension(495, '\0');
    extension[0] = char(495 & 0xFF);
    extension[1] = char(495 >> 8);
    extension[494] = char(attributes);
    QByteArray tail(8, '\0');
    for (int i = 0; i < 4; ++i)
        tail[i] = char((quint32(extensionAt) >> (8 * i)) & 0xFF);
    return extension + tail + QByteArray("TRUEVISION-XFILE.", 17) + '\0';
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

    save("rgb24.tga", header(2, 0, 0, 0, 0, 5, 3, 24, 0) + pattern(15, 3));
    save("rgba32-topright.tga", header(2, 0, 0, 0, 0, 4, 3, 32, 0x38) + pattern(12, 4));
    save("rgb16-alpha.tga", header(2, 0, 0, 0, 0, 4, 2, 16, 0x21) + pattern(8, 2));
    save("rgb15.tga", header(2, 0, 0, 0, 0, 3, 3, 15, 0) + pattern(9, 2));
    save("grey8.tga", header(3, 0, 0, 0, 0, 4, 4, 8, 0) + pattern(16, 1));
    save("grey16.tga", header(3, 0, 0, 0, 0, 3, 2, 16, 8) + pattern(6, 2));
    save("mapped24.tga", header(1, 1, 2, 6, 24, 4, 3, 8, 0) + pattern(6, 3) + pattern(12, 1));
    save("mapped16-index16.tga", header(1, 1, 0, 4, 16, 3, 2, 16, 0x20) + pattern(4, 2) + pattern(6, 2));
    save("mapped32.tga", header(1, 1, 0, 3, 32, 3, 2, 8, 8) + pattern(3, 4) + QByteArray("\0\1\2\3\0\1", 6));

    // Run-length: a run of 128 across rows of 5, a raw packet across rows, a run past the end.
    QByteArray rle24 = header(10, 0, 0, 0, 0, 5, 40, 24, 0);
    rle24 += QByteArray("\xFF\x10\x20\x30", 4);
    rle24 += char(6) + pattern(7, 3);
    rle24 += QByteArray("\xFF\x01\x02\x03", 4);
    save("rle24.tga", rle24);
    QByteArray rleMapped = header(9, 1, 0, 2, 24, 300, 200, 8, 0x20) + pattern(2, 3);
    for (int i = 0; i < 500; ++i)
        rleMapped += QByteArray(i % 3 ? "\xFF\x01" : "\x7F\x00", 2) + (i % 3 ? QByteArray() : pattern(128, 1));
    save("rle-mapped-long.tga", rleMapped);
    save("rle-grey.tga", header(11, 0, 0, 0, 0, 4, 4, 8, 0) + QByteArray("\x83\x40\x02\x10\x20\x30\x88\xF0", 8));
    QByteArray rle32 = header(10, 0, 0, 0, 0, 3, 3, 32, 8) + QByteArray("\x88\x10\x20\x30\x40", 5);
    save("rle32-premultiplied.tga", rle32 + footer(rle32.size(), 4));
    QByteArray raw32 = header(2, 0, 0, 0, 0, 2, 2, 32, 8) + pattern(4, 4);
    save("rgba32-extension-none.tga", raw32 + footer(raw32.size(), 0));
    return 0;
}
