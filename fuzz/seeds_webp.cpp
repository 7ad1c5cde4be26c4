// Writes the seed corpus of fuzz_webp: small WebP files of every kind (lossy, lossy with alpha,
// lossless, an animation whose first frame sits inside the canvas, EXIF orientation).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>

#include <webp/encode.h>
#include <webp/mux.h>

namespace {

// Draws a repeatable pattern whose channels wrap at 256. An alphaStep of 0 gives an opaque
// picture; with 5, alpha falls along the diagonals, reaches 255 - 255 = 0 at x + y = 51 and starts
// again with 255 - 4 = 251 at 52.
QImage picture(int width, int height, int alphaStep)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 7, y * 12, (x ^ y) * 9, 255 - ((x + y) * alphaStep) % 256));
    return image;
}

// Passes the pixels as BGRA, which is how an ARGB32 word lies in memory on a little-endian
// machine. The image must be in that format, as picture makes it. Gives an empty array when
// libwebp cannot encode.
QByteArray encoded(const QImage &image, bool lossless)
{
    uint8_t *out = nullptr;
    const std::size_t size = lossless
        ? WebPEncodeLosslessBGRA(image.constBits(), image.width(), image.height(), int(image.bytesPerLine()), &out)
        : WebPEncodeBGRA(image.constBits(), image.width(), image.height(), int(image.bytesPerLine()), 75, &out);
    // Copies the bytes before WebPFree releases libwebp's buffer; on failure out is still null and
    // size 0.
    QByteArray file(reinterpret_cast<const char *>(out), qsizetype(size));
    WebPFree(out);
    return file;
}

// Builds two frames of different kinds: a small lossy one with alpha, then an opaque lossless one
// that fills the canvas.
QByteArray animation()
{
    WebPMux *mux = WebPMuxNew();
    const QByteArray first = encoded(picture(10, 8, 9), false);
    const QByteArray second = encoded(picture(24, 16, 0), true);
    // The first frame goes to (4, 2) and spans to (14, 10) in the 24 x 16 canvas; x then drops to
    // 0, which puts the second at the origin. Offsets must be even, because WebP stores them
    // halved.
    int x = 4;
    for (const QByteArray *frame : {&first, &second}) {
        WebPMuxFrameInfo info{};
        info.bitstream = {reinterpret_cast<const uint8_t *>(frame->constData()), std::size_t(frame->size())};
        info.x_offset = x;
        info.y_offset = x / 2;
        info.duration = 50;
        info.id = WEBP_CHUNK_ANMF;
        info.blend_method = WEBP_MUX_BLEND;
        // The final 1 makes the mux copy the frame, so it does not depend on the array afterwards.
        WebPMuxPushFrame(mux, &info, 1);
        x = 0;
    }
    WebPMuxSetCanvasSize(mux, 24, 16);
    // A loop count of 0 repeats the animation without end.
    const WebPMuxAnimParams params{0, 0};
    WebPMuxSetAnimationParams(mux, &params);
    WebPData data{};
    WebPMuxAssemble(mux, &data);
    QByteArray file(reinterpret_cast<const char *>(data.bytes), qsizetype(data.size));
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return file;
}

// `webp` in an extended container with an EXIF chunk giving `orientation`.
QByteArray withOrientation(const QByteArray &webp, int orientation)
{
    // The body of an EXIF chunk is itself a small TIFF, here low byte first, so orientation goes
    // into the first byte of its value field and the rest of that field stays zero.
    const char tiff[]
        = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, char(orientation), 0, 0, 0, 0, 0, 0, 0};
    const WebPData image{reinterpret_cast<const uint8_t *>(webp.constData()), std::size_t(webp.size())};
    const WebPData exif{reinterpret_cast<const uint8_t *>(tiff), sizeof tiff};
    // Parses a whole WebP file, still or animated, which lets main pass the result of animation()
    // through here as well.
    WebPMux *mux = WebPMuxCreate(&image, 1);
    WebPMuxSetChunk(mux, "EXIF", &exif, 1);
    WebPData data{};
    WebPMuxAssemble(mux, &data);
    QByteArray file(reinterpret_cast<const char *>(data.bytes), qsizetype(data.size));
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return file;
}

// `webp` with ICCP, EXIF and XMP chunks, as a photo's metadata comes.
QByteArray withMetadata(const QByteArray &webp)
{
    const char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    // A profile begins with its own size, high byte first, so the fourth byte must equal the 200
    // allocated here. The replacement below swaps four bytes for four and keeps that size true.
    QByteArray icc(200, '\x22');
    icc[0] = 0, icc[1] = 0, icc[2] = 0, icc[3] = char(200);
    icc.replace(36, 4, "acsp");
    const QByteArray xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    const WebPData image{reinterpret_cast<const uint8_t *>(webp.constData()), std::size_t(webp.size())};
    const WebPData chunks[] = {{reinterpret_cast<const uint8_t *>(tiff), sizeof tiff},
        {reinterpret_cast<const uint8_t *>(icc.constData()), std::size_t(icc.size())},
        {reinterpret_cast<const uint8_t *>(xmp.constData()), std::size_t(xmp.size())}};
    WebPMux *mux = WebPMuxCreate(&image, 1);
    WebPMuxSetChunk(mux, "EXIF", &chunks[0], 1);
    WebPMuxSetChunk(mux, "ICCP", &chunks[1], 1);
    // Chunk names are four characters long, hence the trailing space. The order of these calls
    // does not matter: assembling puts ICCP before the image and EXIF and XMP after it.
    WebPMuxSetChunk(mux, "XMP ", &chunks[2], 1);
    WebPData data{};
    WebPMuxAssemble(mux, &data);
    QByteArray file(reinterpret_cast<const char *>(data.bytes), qsizetype(data.size));
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return file;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    // Uses dir by reference, so the folder is created first.
    const auto save = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    save("lossy.webp", encoded(picture(37, 21, 0), false));
    save("lossy-alpha.webp", encoded(picture(37, 21, 5), false));
    save("lossless.webp", encoded(picture(37, 21, 0), true));
    save("lossless-alpha.webp", encoded(picture(37, 21, 5), true));
    save("animation.webp", animation());
    save("orientation6.webp", withOrientation(encoded(picture(37, 21, 0), false), 6));
    save("metadata.webp", withMetadata(encoded(picture(37, 21, 0), false)));
    save("orientation3-alpha.webp", withOrientation(encoded(picture(37, 21, 5), true), 3));
    save("orientation8-animation.webp", withOrientation(animation(), 8));
    return 0;
}
