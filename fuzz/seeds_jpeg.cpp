// Writes the seed corpus of fuzz_jpeg: small JPEGs of every kind the reader takes apart (grey,
// colour, progressive, restart markers, arithmetic coding, CMYK and YCCK, EXIF orientation in both
// byte orders, a scan per component, many scans, a second picture after the first).

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "encoders.h"

namespace {

// Neither 37 nor 21 is a multiple of 8, so the blocks at the right and bottom edges are only
// partly filled. Red and green stay below 256, while blue passes 255 and is cut to its low byte by
// qRgb: at (29, 0), 29 * 9 = 261 becomes 5.
QImage picture()
{
    QImage image(37, 21, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 7, y * 12, (x ^ y) * 9));
    return image;
}

QByteArray qtEncoded(const QImage &image, bool progressive)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return out;
}

// Puts an APP1 segment straight after the two-byte start marker, ahead of the segments the encoder
// wrote. `orientation` has to fit the low byte of a 16-bit value.
QByteArray withOrientation(const QByteArray &jpeg, int orientation, bool bigEndian)
{
    // Both blocks are 26 bytes: an 8-byte TIFF header, a one-entry count, the 12-byte entry for
    // tag 0x0112 and a zero link to a next directory. A SHORT sits at the front of its four-byte
    // value field, so the orientation is the first byte here and the second in the big-endian
    // block.
    const char little[]
        = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, char(orientation), 0, 0, 0, 0, 0, 0, 0};
    const char big[]
        = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, char(orientation), 0, 0, 0, 0, 0, 0};
    const QByteArray payload = QByteArray("Exif\0\0", 6) + QByteArray(bigEndian ? big : little, 26);
    // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, stored
    // high byte first whichever order the TIFF block uses.
    const int length = int(payload.size()) + 2;
    return jpeg.left(2) + QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length) + payload + jpeg.mid(2);
}

// The metadata a photo carries: an EXIF block with an Exif directory, XMP, and an ICC profile of
// 300 bytes in two APP2 chunks (so that the joining by number is reached).
QByteArray withMetadata(const QByteArray &jpeg)
{
    const auto segment = [](int marker, const QByteArray &payload) {
        const int length = int(payload.size()) + 2;
        return QByteArray("\xFF", 1) + char(marker) + char(length >> 8) + char(length) + payload;
    };
    // The first directory holds orientation 6 and tag 0x8769, which points to offset 38: 8 for the
    // header, 2 for the count, 24 for two entries and 4 for the next link. The Exif directory
    // starts there, so adding an entry before it means changing that 38.
    const char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0x69, char(0x87),
        4, 0, 1, 0, 0, 0, 38, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x02, char(0xA0), 3, 0, 1, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0};
    QByteArray icc(300, '\x11');
    // The profile's big-endian size field, 1 * 256 + 44 = 300, must agree with the array's length.
    icc[0] = 0, icc[1] = 0, icc[2] = 1, icc[3] = char(44);
    icc.replace(36, 4, "acsp");
    const QByteArray head = QByteArray("ICC_PROFILE\0", 12);
    return jpeg.left(2) + segment(0xE1, QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff))
        + segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
        + segment(0xE2, head + char(1) + char(2) + icc.left(150))
        + segment(0xE2, head + char(2) + char(2) + icc.mid(150)) + jpeg.mid(2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    const auto save = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };

    const QImage image = picture();
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // Format_RGB32 lies in memory as B, G, R and an unused byte on a little-endian machine, hence
    // JCS_EXT_BGRX. `tune` must run once the component table exists, since one of the callers
    // writes to comp_info.
    const auto rgb = [&](const std::function<void(jpeg_compress_struct &)> &tune) {
        return picunite::test::libjpegEncoded(image.constBits(), image.width(), image.height(), 4, JCS_EXT_BGRX, tune);
    };
    std::vector<uchar> cmyk(std::size_t(image.width()) * image.height() * 4);
    for (std::size_t i = 0; i < cmyk.size(); ++i)
        cmyk[i] = uchar(i * 37);

    save("colour.jpg", qtEncoded(image, false));
    save("metadata.jpg", withMetadata(qtEncoded(image, false)));
    save("grey.jpg", qtEncoded(grey, false));
    save("progressive.jpg", qtEncoded(image, true));
    save("progressive-grey.jpg", qtEncoded(grey, true));
    // With libjpeg's default 16 x 16 units the picture has 3 x 2 = 6 of them, so restart markers
    // follow the second and the fourth.
    save("restarts.jpg", rgb([](jpeg_compress_struct &info) { info.restart_interval = 2; }));
    save("444.jpg", rgb([](jpeg_compress_struct &info) {
        for (int i = 0; i < 3; ++i)
            info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
    }));
    save("arithmetic.jpg", rgb([](jpeg_compress_struct &info) { info.arith_code = TRUE; }));
    save("arithmetic-progressive.jpg", rgb([](jpeg_compress_struct &info) {
        jpeg_simple_progression(&info);
        info.arith_code = TRUE;
    }));
    save("cmyk.jpg",
        picunite::test::libjpegEncoded(cmyk.data(), image.width(), image.height(), 4, JCS_CMYK,
            [](jpeg_compress_struct &info) { jpeg_set_colorspace(&info, JCS_CMYK); }));
    save("ycck.jpg",
        picunite::test::libjpegEncoded(cmyk.data(), image.width(), image.height(), 4, JCS_CMYK,
            [](jpeg_compress_struct &info) { jpeg_set_colorspace(&info, JCS_YCCK); }));
    // Static, so the lambda can name it without a capture and the pointer left in scan_info stays
    // valid.
    static jpeg_scan_info apart[3];
    for (int i = 0; i < 3; ++i)
        apart[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
    save("scan-per-component.jpg", rgb([](jpeg_compress_struct &info) {
        info.scan_info = apart;
        info.num_scans = 3;
    }));
    // Spectral selection one band of coefficients at a time: 3 DC + 3 x 21 AC scans.
    static jpeg_scan_info bands[66];
    // One DC scan for three components comes first, as libjpeg refuses AC scans before it. AC
    // scans take one component each, in bands 1-3, 4-6 up to 61-63. That makes 1 + 3 * 21 = 64
    // entries, and num_scans takes this counter, not the array's size.
    int scans = 0;
    bands[scans++] = {3, {0, 1, 2, 0}, 0, 0, 0, 0};
    for (int component = 0; component < 3; ++component)
        for (int band = 1; band < 64; band += 3)
            bands[scans++] = {1, {component, 0, 0, 0}, band, band + 2, 0, 0};
    save("many-scans.jpg", rgb([&](jpeg_compress_struct &info) {
        info.scan_info = bands;
        info.num_scans = scans;
    }));
    save("two-pictures.jpg", qtEncoded(image, true) + qtEncoded(grey, false));
    // Gives orientations 2, 5 and 8: a mirroring that keeps the size and two that swap width and
    // height.
    for (int orientation = 2; orientation <= 8; orientation += 3)
        for (const bool bigEndian : {false, true})
            save(qPrintable(QStringLiteral("orientation%1%2.jpg").arg(orientation).arg(bigEndian ? "-mm" : "")),
                withOrientation(qtEncoded(image, false), orientation, bigEndian));
    return 0;
}
