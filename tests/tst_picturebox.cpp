// The picture pane as data: its size and frame, its picture, and what PaintPicture leaves in its
// image, every pixel held against a plainly written oracle.

#include "base/workpool.h"
#include "picturebox/picture.h"
#include "picturebox/picturebox.h"
#include "picturebox/render.h"
#include "picturebox/twips.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace picunite;

// QFETCH and addColumn carry values through QVariant, which needs these two types declared. The
// macro specialises a Qt template, so it must stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(picunite::RasterOp)
Q_DECLARE_METATYPE(picunite::PictureRef)

namespace {

// An opaque light grey. paneOf sets no back colour, so the tests that use it hold only while
// PictureBox's own default equals this value.
constexpr QRgb Back = 0xFFF0F0F0u;

using test::expectedLayers;
using test::withPainting;

// Noisy colours with alpha values scattered so that neighbours differ; 256 or more pixels hold
// every value from 0 to 255 (167 is odd, so idx * 167 mod 256 runs through them all).
QImage alphaPattern(int width, int height, quint32 seed)
{
    // Only the colours of this noise are kept; the loop overwrites the alpha byte of each pixel.
    QImage image = test::noisyImage(width, height, seed, 0);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        // Indices 0, 1 and 2 get alpha 0, 167 and 78 (334 - 256). In a picture 16 wide, the pixel
        // below differs by 16 * 167 mod 256 = 112.
        for (int x = 0; x < width; ++x)
            row[x] = (quint32((y * width + x) * 167) & 0xFFu) << 24 | (row[x] & 0x00FFFFFFu);
    }
    return image;
}

// A pane whose drawing area is `area` pixels.
PictureBox::Settings paneOf(QSize area)
{
    // The frame is added on both sides before converting, because Settings takes the outer size.
    // At 15 twips a pixel and a frame of 2 pixels, an area of 23 x 17 gives 27 * 15 = 405 by 21 *
    // 15 = 315 twips.
    return {.width = float((area.width() + 2 * PaneBorderPixels) * TwipsPerPixel),
        .height = float((area.height() + 2 * PaneBorderPixels) * TwipsPerPixel)};
}

} // namespace

// Qt Test runs each private slot as a test, once for each row that the slot of the same name
// ending in _data adds. A helper must therefore stay out of the slots section, or it would be run
// as a test too.
class TestPictureBox : public QObject
{
    Q_OBJECT

private slots:
    void twipsToPixelsRounding_data();
    void twipsToPixelsRounding();

    void paintPicture_data();
    void paintPicture();
    void alphaRule_data();
    // QFETCH looks columns up by name in the table of the test now running, so the body of
    // paintPicture works on the rows of alphaRule_data. Both tables must keep the same columns,
    // hence addPaintingColumns.
    void alphaRule() { paintPicture(); }
    void pictureWithTransparencyOverBackColour();

    void emptyPane_data();
    void emptyPane();
    void autoSize_data();
    void autoSize();
    void paintingsPileUpUntilClsOrNewPicture();
    void failedPaintChangesNothing_data();
    void failedPaintChangesNothing();
    void sharedPictureIsNeverPainted();

    void toPaneFormat_data();
    void toPaneFormat();

    void renderPaths_data();
    void renderPaths();

    void poolRunsEveryIndexOnce_data();
    void poolRunsEveryIndexOnce();
    void poolCallerFinishesWhileHelpersAreBusy();
    void poolNestedJobsFinish();
    void poolRethrowsAndStaysUsable();

private:
    static void addPaintingColumns();
};

// The borders lie at half a pixel, 7.5 twips: 22 / 15 is 1.47 and 23 / 15 is 1.53. The negative
// rows rule out a plain cast, which would send -8 to 0, and a floor, which would send -7 to -1.
void TestPictureBox::twipsToPixelsRounding_data()
{
    QTest::addColumn<double>("twips");
    QTest::addColumn<int>("pixels");

    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("7 is nearer 0") << 7.0 << 0;
    QTest::newRow("8 is nearer 1") << 8.0 << 1;
    QTest::newRow("15 is one pixel") << 15.0 << 1;
    QTest::newRow("22 is nearer 1") << 22.0 << 1;
    QTest::newRow("23 is nearer 2") << 23.0 << 2;
    QTest::newRow("7.5, halfway, goes to 0") << 7.5 << 0;
    QTest::newRow("-7 is nearer 0") << -7.0 << 0;
    QTest::newRow("-8 is nearer -1") << -8.0 << -1;
    QTest::newRow("-15 is minus one pixel") << -15.0 << -1;
    QTest::newRow("-22 is nearer -1") << -22.0 << -1;
    QTest::newRow("-23 is nearer -2") << -23.0 << -2;
    QTest::newRow("3225 (Picture1's width)") << 3225.0 << 215;
    // 1e12 / 15 is about 6.7e10, beyond the range of int. Converting such a double directly is
    // undefined behaviour, so the limit has to be applied before the cast.
    QTest::newRow("far above saturates") << 1e12 << INT_MAX;
    QTest::newRow("far below saturates") << -1e12 << INT_MIN;
}

void TestPictureBox::twipsToPixelsRounding()
{
    QFETCH(double, twips);
    QFETCH(int, pixels);
    QCOMPARE(twipsToPixels(twips), pixels);
}

// Rows stream their values in exactly this order. The pixel position is written out by hand beside
// the twips, so the oracle does not rely on the conversion under test.
void TestPictureBox::addPaintingColumns()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QImage>("background"); // the pane's Picture; null for none
    QTest::addColumn<QImage>("foreground");
    QTest::addColumn<float>("xTwips");
    QTest::addColumn<float>("yTwips");
    QTest::addColumn<QPoint>("at"); // where those twips land, in pixels
    QTest::addColumn<RasterOp>("op");
}

void TestPictureBox::paintPicture_data()
{
    addPaintingColumns();
    // Width and height differ in the area and in the foreground, so swapped axes would show.
    const QSize area(23, 17);
    const QImage bg = test::noisyImage(23, 17, 1);
    const QImage fg = test::noisyImage(7, 5, 2);
    constexpr auto And = RasterOp::SrcAnd;
    constexpr auto Xor = RasterOp::SrcInvert;
    constexpr auto Cover = RasterOp::SrcCopy;

    // 45 / 15 = 3 and 30 / 15 = 2, so the 7 x 5 foreground lies wholly inside the area.
    QTest::newRow("and: inside") << area << bg << fg << 45.f << 30.f << QPoint(3, 2) << And;
    QTest::newRow("xor: inside") << area << bg << fg << 45.f << 30.f << QPoint(3, 2) << Xor;
    QTest::newRow("cover: inside") << area << bg << fg << 45.f << 30.f << QPoint(3, 2) << Cover;
    // At (19, 14) the foreground would reach column 26 and row 19, so only its left 4 columns and
    // top 3 rows are visible.
    QTest::newRow("and: across right and bottom edges") << area << bg << fg << 285.f << 210.f << QPoint(19, 14) << And;
    QTest::newRow("xor: across right and bottom edges") << area << bg << fg << 285.f << 210.f << QPoint(19, 14) << Xor;
    QTest::newRow("cover: across right and bottom edges")
        << area << bg << fg << 285.f << 210.f << QPoint(19, 14) << Cover;
    // From (-3, -2), 29 x 21 pixels end at (26, 19): 3 columns are cut off at the left and right,
    // 2 rows at the top and bottom.
    QTest::newRow("xor: larger than the pane on every side")
        << area << bg << test::noisyImage(29, 21, 3) << -45.f << -30.f << QPoint(-3, -2) << Xor;
    // Clipping at the left and top must also move the start within the foreground: its columns 4
    // to 6 and rows 3 to 4 land at the pane's corner.
    QTest::newRow("and: negative offsets") << area << bg << fg << -60.f << -45.f << QPoint(-4, -3) << And;
    QTest::newRow("cover: negative offsets") << area << bg << fg << -60.f << -45.f << QPoint(-4, -3) << Cover;
    // 53 / 15 = 3.53 rounds up to 4, while 22 / 15 = 1.47 rounds down to 1.
    QTest::newRow("xor: twips between pixels go to the nearest")
        << area << bg << fg << 53.f << 22.f << QPoint(4, 1) << Xor;
    QTest::newRow("and: twips just short of halfway") << area << bg << fg << 52.f << 37.f << QPoint(3, 2) << And;
    QTest::newRow("cover: negative twips between pixels")
        << area << bg << fg << -8.f << -23.f << QPoint(-1, -2) << Cover;
    // Column 23 is the first one outside. A painting that is wholly clipped still counts as a
    // success: PaintPicture must return true and leave the layers as they were.
    QTest::newRow("xor: wholly right of the pane") << area << bg << fg << 345.f << 0.f << QPoint(23, 0) << Xor;
    QTest::newRow("and: wholly above the pane") << area << bg << fg << 0.f << -75.f << QPoint(0, -5) << And;
    QTest::newRow("and: no picture, back colour beneath")
        << area << QImage() << fg << 45.f << 30.f << QPoint(3, 2) << And;
    // The foreground covers columns 6 to 12 and rows 5 to 9, but the picture ends after column 9
    // and row 7. One painting thus meets both picture and back colour.
    QTest::newRow("xor: across the edge of a smaller pane picture")
        << area << test::noisyImage(10, 8, 4) << fg << 90.f << 75.f << QPoint(6, 5) << Xor;
    QTest::newRow("cover: pane picture larger than the pane")
        << area << test::noisyImage(30, 20, 5) << fg << 285.f << 210.f << QPoint(19, 14) << Cover;
    QTest::newRow("xor: pane picture with transparency beneath")
        << area << alphaPattern(23, 17, 6) << fg << 45.f << 30.f << QPoint(3, 2) << Xor;
}

// Each case twice: painted directly after setPicture (layers and painting written in one pass), and
// painted onto an image already taken, which must keep the pixels it had.
void TestPictureBox::paintPicture()
{
    QFETCH(QSize, area);
    QFETCH(QImage, background);
    QFETCH(QImage, foreground);
    QFETCH(float, xTwips);
    QFETCH(float, yTwips);
    QFETCH(QPoint, at);
    QFETCH(RasterOp, op);

    const QImage layers = expectedLayers(area, background);
    const QImage expected = withPainting(layers, foreground, at, op);
    const PictureRef painted = makePicture(foreground);

    PictureBox fresh(paneOf(area));
    if (!background.isNull())
        fresh.setPicture(makePicture(background));
    QVERIFY(fresh.PaintPicture(painted, xTwips, yTwips, op));
    QCOMPARE(fresh.Image().format(), QImage::Format_RGB32);
    COMPARE_IMAGES(fresh.Image(), expected);

    PictureBox shown(paneOf(area));
    if (!background.isNull())
        shown.setPicture(makePicture(background));
    // QImage copies share their pixels until one of them is written to. This copy must be taken
    // before the painting, as it shows whether the pane writes into pixels that someone else still
    // holds.
    const QImage before = shown.Image();
    QVERIFY(shown.PaintPicture(painted, xTwips, yTwips, op));
    COMPARE_IMAGES(shown.Image(), expected);
    COMPARE_IMAGES(before, layers);
}

void TestPictureBox::alphaRule_data()
{
    addPaintingColumns();
    const QSize area(23, 17);
    const QImage bg = test::noisyImage(23, 17, 11);
    const QImage transparent = test::noisyImage(7, 5, 12, 0);
    const QImage half = test::noisyImage(7, 5, 13, 128);
    // 16 x 16 is 256 pixels, so each alpha value occurs exactly once.
    const QImage every = alphaPattern(16, 16, 14);
    const std::pair<const char *, RasterOp> ops[]
        = {{"and", RasterOp::SrcAnd}, {"xor", RasterOp::SrcInvert}, {"cover", RasterOp::SrcCopy}};

    for (const auto &[name, op] : ops) {
        QTest::addRow("%s: alpha 0 leaves the pane", name)
            << area << bg << transparent << 45.f << 30.f << QPoint(3, 2) << op;
        QTest::addRow("%s: alpha 128", name) << area << bg << half << 45.f << 30.f << QPoint(3, 2) << op;
        // From (10, 4) only 13 x 13 of the 16 x 16 pixels fit, so some alpha values are clipped
        // away here. The row below places the whole foreground inside the area and so covers all
        // 256.
        QTest::addRow("%s: every alpha, across right and bottom edges", name)
            << area << bg << every << 150.f << 60.f << QPoint(10, 4) << op;
        QTest::addRow("%s: every alpha over the back colour", name)
            << area << QImage() << every << 0.f << 0.f << QPoint(0, 0) << op;
    }
}

void TestPictureBox::pictureWithTransparencyOverBackColour()
{
    const QImage picture = alphaPattern(16, 16, 21);
    // The pane is 3 columns wider and 2 rows taller than the picture, so the back colour shows
    // both through the picture and beside it.
    PictureBox pane(paneOf(QSize(19, 18)));
    pane.setPicture(makePicture(picture));
    // The picture has an alpha channel, but the pane's image does not: the blend onto the back
    // colour is already done when the image is handed out.
    QCOMPARE(pane.Image().format(), QImage::Format_RGB32);
    COMPARE_IMAGES(pane.Image(), expectedLayers(QSize(19, 18), picture, Back));
}

void TestPictureBox::emptyPane_data()
{
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("height");
    QTest::addColumn<QRgb>("backColor");
    QTest::addColumn<QSize>("area");

    // 3225 / 15 = 215 and 3120 / 15 = 208 pixels; the frame takes 4 from each, leaving 211 x 204.
    QTest::newRow("Picture1's design size") << 3225.f << 3120.f << Back << QSize(211, 204);
    QTest::newRow("Picture3's design size") << 5295.f << 3375.f << Back << QSize(349, 221);
    // The outer size is rounded to pixels before the frame comes off: 3232 / 15 = 215.47 gives 215
    // and 3113 / 15 = 207.53 gives 208.
    QTest::newRow("twips between pixels") << 3232.f << 3113.f << Back << QSize(211, 204);
    QTest::newRow("another back colour") << 150.f << 120.f << qRgb(0x12, 0x34, 0x56) << QSize(6, 4);
    // 3 x 2 pixels outside would leave -1 x -2 inside. The area must stop at 0 x 0, since a
    // negative size could not be used for an image.
    QTest::newRow("no room inside the frame") << 45.f << 30.f << Back << QSize(0, 0);
}

void TestPictureBox::emptyPane()
{
    QFETCH(float, width);
    QFETCH(float, height);
    QFETCH(QRgb, backColor);
    QFETCH(QSize, area);

    const PictureBox pane({.width = width, .height = height, .backColor = backColor});
    QCOMPARE(pane.drawingArea(), area);
    COMPARE_IMAGES(pane.Image(), test::solidImage(area.width(), area.height(), backColor));
}

void TestPictureBox::autoSize_data()
{
    QTest::addColumn<bool>("autoSize");
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("height");
    QTest::addColumn<int>("resizes");

    // The 7 x 5 picture needs 11 x 9 pixels with its frame, that is 165 x 135 twips. Width and
    // height both change, yet one signal is expected.
    QTest::newRow("AutoSize: picture + 4 px") << true << float(11 * 15) << float(9 * 15) << 1;
    QTest::newRow("fixed size stays") << false << 3225.f << 3120.f << 0;
}

void TestPictureBox::autoSize()
{
    QFETCH(bool, autoSize);
    QFETCH(float, width);
    QFETCH(float, height);
    QFETCH(int, resizes);

    const QImage picture = test::noisyImage(7, 5, 31);
    PictureBox pane({.width = 3225, .height = 3120, .autoSize = autoSize});
    // The spy counts only signals sent after it is connected, so it has to exist before
    // setPicture.
    QSignalSpy resized(&pane, &PictureBox::resized);
    pane.setPicture(makePicture(picture));

    QCOMPARE(pane.Width(), width);
    QCOMPARE(pane.Height(), height);
    QCOMPARE(resized.count(), resizes);
    COMPARE_IMAGES(pane.Image(), expectedLayers(pane.drawingArea(), picture));
}

void TestPictureBox::paintingsPileUpUntilClsOrNewPicture()
{
    const QSize area(23, 17);
    const QImage bg = test::noisyImage(20, 14, 41); // smaller than the area: back colour shows too
    const QImage a = test::noisyImage(7, 5, 42);
    const QImage b = test::noisyImage(9, 6, 43);
    PictureBox pane(paneOf(area));
    pane.setPicture(makePicture(bg));
    const QImage layers = expectedLayers(area, bg);

    QVERIFY(pane.PaintPicture(makePicture(a), 45, 30, RasterOp::SrcInvert));
    // Reading the image here makes the next paintings land on one that is already built. The two
    // after it follow each other without a read between them.
    const QImage afterFirst = pane.Image();
    QVERIFY(pane.PaintPicture(makePicture(b), 75, 45, RasterOp::SrcAnd));
    QVERIFY(pane.PaintPicture(makePicture(a), 45, 30, RasterOp::SrcInvert));
    // The oracle repeats the paintings in the same order, because the order matters. The two XORs
    // of a cancel where b does not reach, but under b the result is ((layer ^ a) & b) ^ a.
    QImage expected = withPainting(layers, a, QPoint(3, 2), RasterOp::SrcInvert);
    COMPARE_IMAGES(afterFirst, expected);
    expected = withPainting(expected, b, QPoint(5, 3), RasterOp::SrcAnd);
    expected = withPainting(expected, a, QPoint(3, 2), RasterOp::SrcInvert);
    COMPARE_IMAGES(pane.Image(), expected);
    QVERIFY(pane.hasPainting());

    pane.Cls();
    QVERIFY(!pane.hasPainting());
    COMPARE_IMAGES(pane.Image(), layers);

    // After Cls the next painting lies on the plain layers, not on what was erased.
    QVERIFY(pane.PaintPicture(makePicture(b), 75, 45, RasterOp::SrcInvert));
    COMPARE_IMAGES(pane.Image(), withPainting(layers, b, QPoint(5, 3), RasterOp::SrcInvert));

    const QImage next = test::noisyImage(12, 10, 44);
    // No Cls comes first: setting a picture must drop the painting by itself.
    pane.setPicture(makePicture(next));
    QVERIFY(!pane.hasPainting());
    COMPARE_IMAGES(pane.Image(), expectedLayers(area, next));
}

void TestPictureBox::failedPaintChangesNothing_data()
{
    QTest::addColumn<PictureRef>("picture");
    QTest::addColumn<RasterOp>("rasterOp");

    // The two rows fail at different depths: here there is no picture object at all, in the next
    // row there is one that holds a null image.
    QTest::newRow("no picture") << PictureRef() << RasterOp::SrcCopy;
    QTest::newRow("picture without an image") << makePicture(QImage()) << RasterOp::SrcCopy;
}

// Tried on a pane whose image is still to be built and on one that holds a painting.
void TestPictureBox::failedPaintChangesNothing()
{
    QFETCH(PictureRef, picture);
    QFETCH(RasterOp, rasterOp);

    const QSize area(23, 17);
    const QImage bg = test::noisyImage(23, 17, 52);
    const QImage fg = test::noisyImage(7, 5, 53);
    PictureBox pane(paneOf(area));
    pane.setPicture(makePicture(bg));
    // Connected after setPicture so that its signal is not counted. The final count of 1 then
    // shows that neither a refused painting nor a read of the image announces a change.
    QSignalSpy changed(&pane, &PictureBox::contentChanged);

    QVERIFY(!pane.PaintPicture(picture, 45, 30, rasterOp));
    QVERIFY(!pane.hasPainting());
    COMPARE_IMAGES(pane.Image(), expectedLayers(area, bg));

    QVERIFY(pane.PaintPicture(makePicture(fg), 45, 30, RasterOp::SrcInvert));
    const QImage painted = withPainting(expectedLayers(area, bg), fg, QPoint(3, 2), RasterOp::SrcInvert);
    // The refused painting is aimed at a different place than the good one, so a stray write would
    // not be hidden beneath it.
    QVERIFY(!pane.PaintPicture(picture, 0, 0, rasterOp));
    QVERIFY(pane.hasPainting());
    COMPARE_IMAGES(pane.Image(), painted);
    QCOMPARE(changed.count(), 1); // the one good painting
}

// Two panes hold the very same picture; painting either, even with that picture itself, leaves the
// picture's pixels and the other pane as they were.
void TestPictureBox::sharedPictureIsNeverPainted()
{
    const QImage pixels = test::noisyImage(23, 17, 61);
    const QImage fg = test::noisyImage(7, 5, 62);
    const PictureRef shared = makePicture(pixels);
    PictureBox one(paneOf(QSize(23, 17)));
    PictureBox two(paneOf(QSize(23, 17)));
    one.setPicture(shared);
    two.setPicture(shared);
    // Comparing addresses shows that both panes keep the object they were given and not a copy,
    // which is what puts the shared pixels at risk below.
    QCOMPARE(one.Picture().get(), two.Picture().get());

    QVERIFY(one.PaintPicture(makePicture(fg), 45, 30, RasterOp::SrcCopy));
    QVERIFY(two.PaintPicture(shared, 0, 0, RasterOp::SrcInvert)); // S ^ S: black
    QVERIFY(two.PaintPicture(shared, 30, 15, RasterOp::SrcCopy));

    COMPARE_IMAGES(shared->image(), pixels);
    COMPARE_IMAGES(one.Image(), withPainting(pixels, fg, QPoint(3, 2), RasterOp::SrcCopy));
    // Only the colour channels cancel in S ^ S; the expected black stays opaque. The copy at (2,
    // 1) then leaves column 0, column 1 and row 0 black.
    const QImage black = test::solidImage(23, 17, 0xFF000000u);
    COMPARE_IMAGES(two.Image(), withPainting(black, pixels, QPoint(2, 1), RasterOp::SrcCopy));
    QCOMPARE(one.Picture().get(), shared.get());
}

void TestPictureBox::toPaneFormat_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QImage>("colours"); // straight ARGB, as QImage::pixel() gives it
    QTest::addColumn<QImage::Format>("format");

    // The index (x + 2y) % 3 uses all three table entries, so the entry that becomes transparent
    // below does occur in the picture.
    QImage indexed(5, 3, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(255, 0, 0), qRgb(0, 128, 255), qRgb(1, 2, 3)});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            indexed.setPixel(x, y, uint((x + 2 * y) % 3));
    QImage indexedAlpha = indexed;
    indexedAlpha.setColor(2, qRgba(10, 20, 30, 0));

    // The brightest pixel is 17 * 4 + 60 * 2 = 188, so no value wraps in a byte.
    QImage grey(5, 3, QImage::Format_Grayscale8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            grey.scanLine(y)[x] = uchar(17 * x + 60 * y);

    // Alpha 0, 51 and 255 with channels in steps of 5: premultiplying by 51/255 divides by 5
    // exactly, so the straight colours come back without rounding.
    QImage straight(5, 3, QImage::Format_ARGB32);
    QImage premultiplied(5, 3, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const int alpha[] = {0, 51, 255};
            const int a = alpha[(x + 2 * y) % 3];
            // At (1, 0) alpha is 51 and red is 5 * 8 = 40. It is stored premultiplied as 40 * 51 /
            // 255 = 8 and comes back as 40. Where alpha is 0 the channels must be 0 too, because
            // premultiplying erases them.
            const int r = a ? 5 * ((7 * x + 11 * y + 1) % 52) : 0;
            const int g = a ? 5 * ((3 * x + 13 * y + 7) % 52) : 0;
            const int b = a ? 5 * ((11 * x + 5 * y + 3) % 52) : 0;
            straight.setPixel(x, y, qRgba(r, g, b, a));
            // The word is written directly because its channels are already scaled by alpha.
            reinterpret_cast<quint32 *>(premultiplied.scanLine(y))[x] = qRgba(r * a / 255, g * a / 255, b * a / 255, a);
        }

    const QImage opaque = test::noisyImage(5, 3, 71);
    QImage argbOpaque = opaque.copy();
    // This relabels the same 32-bit pixels without converting them, so the alpha bytes begin to
    // count while their values stay 255.
    argbOpaque.reinterpretAsFormat(QImage::Format_ARGB32);
    QImage argbOneShy = argbOpaque.copy();
    // Only the last pixel is not opaque, so a scan for transparency that stops early would wrongly
    // report RGB32.
    argbOneShy.setPixel(4, 2, (argbOneShy.pixel(4, 2) & 0x00FFFFFFu) | 0xFE000000u);

    QTest::newRow("indexed") << indexed << indexed << QImage::Format_RGB32;
    QTest::newRow("indexed with a transparent entry") << indexedAlpha << indexedAlpha << QImage::Format_ARGB32;
    QTest::newRow("grey") << grey << grey << QImage::Format_RGB32;
    QTest::newRow("RGB888") << opaque.convertToFormat(QImage::Format_RGB888) << opaque << QImage::Format_RGB32;
    QTest::newRow("premultiplied with transparency") << premultiplied << straight << QImage::Format_ARGB32;
    QTest::newRow("premultiplied, all opaque")
        << opaque.convertToFormat(QImage::Format_ARGB32_Premultiplied) << opaque << QImage::Format_RGB32;
    QTest::newRow("ARGB32, all alpha 255") << argbOpaque << opaque << QImage::Format_RGB32;
    QTest::newRow("ARGB32, last pixel alpha 254") << argbOneShy << argbOneShy << QImage::Format_ARGB32;
    QTest::newRow("RGBA8888, all opaque")
        << opaque.convertToFormat(QImage::Format_RGBA8888) << opaque << QImage::Format_RGB32;
}

void TestPictureBox::toPaneFormat()
{
    QFETCH(QImage, source);
    QFETCH(QImage, colours);
    QFETCH(QImage::Format, format);

    const QImage result = Picture::toPaneFormat(source);
    QCOMPARE(result.format(), format);
    COMPARE_IMAGES(result, colours);
    // ARGB32 is reserved for pictures in which some pixel is not opaque. hasAlpha must agree with
    // that, whatever format the source had.
    QCOMPARE(Picture(source).hasAlpha(), format == QImage::Format_ARGB32);
}

void TestPictureBox::renderPaths_data()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QImage>("background");
    QTest::addColumn<QImage>("foreground");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<RasterOp>("op");
    constexpr auto And = RasterOp::SrcAnd;
    constexpr auto Xor = RasterOp::SrcInvert;
    constexpr auto Cover = RasterOp::SrcCopy;

    // Seven bands or more on seven threads at the default limits (256 Ki pixels, 64 rows a band).
    const QSize banded(1201, 1537);
    QTest::newRow("bands: xor inside") << banded << test::noisyImage(1201, 1537, 71) << test::noisyImage(601, 403, 72)
                                       << QPoint(37, 511) << Xor;
    QTest::newRow("bands: and out past the left and top edges")
        << banded << test::noisyImage(1201, 1537, 73) << test::noisyImage(777, 901, 74) << QPoint(-301, -455) << And;
    // The picture ends at column 999 and row 1401, inside the foreground, which starts at (901,
    // 1201). Bands therefore meet picture, back colour and clipping together.
    QTest::newRow("bands: cover out past the right and bottom edges")
        << banded << test::noisyImage(999, 1401, 75) << test::noisyImage(513, 613, 76) << QPoint(901, 1201) << Cover;
    QTest::newRow("bands: alpha foreground larger than the pane on every side")
        << banded << test::noisyImage(1201, 1537, 77) << test::noisyImage(1301, 1601, 78, -1) << QPoint(-43, -29)
        << Xor;
    QTest::newRow("bands: picture with transparency beneath, smaller than the pane")
        << banded << test::noisyImage(1111, 1333, 79, -1) << test::noisyImage(333, 1500, 80) << QPoint(1000, 3) << And;

    // Above 32 MiB (8 Mi pixels) the target is written with streaming stores.
    const QSize huge(2897, 2903);
    // 2897 * 2903 = 8,409,991 pixels, just over the 8,388,608 of 8 Mi.
    QTest::newRow("streaming: xor inside, odd width")
        << huge << test::noisyImage(2897, 2903, 81) << test::noisyImage(1001, 999, 82) << QPoint(1, 1201) << Xor;
    QTest::newRow("streaming: and over every edge")
        << huge << test::noisyImage(2897, 2903, 83) << test::noisyImage(2999, 3001, 84) << QPoint(-51, -49) << And;
    QTest::newRow("streaming: cover past the right edge, no picture beneath")
        << huge << QImage() << test::noisyImage(701, 2999, 85, -1) << QPoint(2501, -7) << Cover;
    QTest::newRow("streaming: picture narrower than the pane")
        << huge << test::noisyImage(1999, 2903, 86) << test::noisyImage(905, 97, 87) << QPoint(1700, 2850) << Xor;
}

// Every path of the renderer against the oracle: one pass and two (layers, then painting onto
// them), on one thread, on several, and on more than the pool has, at the default limits; and at
// limits lowered so that every case splits into many thin bands and streams its stores.
void TestPictureBox::renderPaths()
{
    QFETCH(QSize, area);
    QFETCH(QImage, background);
    QFETCH(QImage, foreground);
    QFETCH(QPoint, at);
    QFETCH(RasterOp, op);

    const QImage layers = expectedLayers(area, background);
    const QImage expected = withPainting(layers, foreground, at, op);
    // The layers and the painting hold pointers to the images fetched above, so those must outlive
    // every render call. A null pointer means that only the back colour lies beneath.
    const PaneLayers paneLayers{Back, background.isNull() ? nullptr : &background};
    const Painting painting{&foreground, at, op};
    const RenderLimits lowered{.streamingFrom = 1, .minBandPixels = 1, .minBandRows = 1};

    for (const int threads : {1, 7, 64}) {
        for (const bool low : {false, true}) {
            const RenderLimits limits = low ? lowered : RenderLimits{};
            const QByteArray where = QByteArray::number(threads) + " threads" + (low ? ", lowered limits" : "");
            // QImage leaves new pixels uninitialised, so renderPane has to write every one of
            // them, and a gap between two bands would show up as garbage.
            QImage once(area, QImage::Format_RGB32);
            renderPane(once, paneLayers, &painting, threads, limits);
            // The difference is fetched as text, so that a failure can name the pass, the thread
            // count and the limits.
            const QString onceDiff = test::difference(once, expected);
            QVERIFY2(onceDiff.isEmpty(), qPrintable("one pass, " + where + ": " + onceDiff));

            QImage twice(area, QImage::Format_RGB32);
            renderPane(twice, paneLayers, nullptr, threads, limits);
            const QString layersDiff = test::difference(twice, layers);
            QVERIFY2(layersDiff.isEmpty(), qPrintable("layers, " + where + ": " + layersDiff));
            // The second pass gets no layers, so it must read what lies beneath from the target
            // and leave every pixel outside the foreground alone.
            paintOnto(twice, painting, threads, limits);
            const QString twiceDiff = test::difference(twice, expected);
            QVERIFY2(twiceDiff.isEmpty(), qPrintable("two passes, " + where + ": " + twiceDiff));
        }
    }
}

void TestPictureBox::poolRunsEveryIndexOnce_data()
{
    QTest::addColumn<int>("helpers");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("maxHelpers");

    // A cap of -1 means no cap. The calling thread always works too and is not counted among the
    // helpers.
    QTest::newRow("no helpers: the caller runs all") << 0 << 100 << -1;
    QTest::newRow("one index") << 3 << 1 << -1;
    QTest::newRow("fewer indices than threads") << 8 << 3 << -1;
    QTest::newRow("many indices") << 4 << 10000 << -1;
    QTest::newRow("helpers capped at one") << 6 << 500 << 1;
    QTest::newRow("helpers capped at none") << 6 << 500 << 0;
    QTest::newRow("nothing to do") << 3 << 0 << -1;
}

// Each index runs exactly once, and no more threads take part than the cap allows.
void TestPictureBox::poolRunsEveryIndexOnce()
{
    QFETCH(int, helpers);
    QFETCH(int, count);
    QFETCH(int, maxHelpers);

    WorkPool pool(helpers);
    QCOMPARE(pool.concurrency(), helpers + 1);
    // Atomics can be neither copied nor moved, so the vector gets its full size at once. All
    // counters start at zero.
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::set<std::thread::id> threads;
    pool.parallelFor(
        count,
        [&](int i) {
            runs[std::size_t(i)].fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(20)); // room for the helpers to join
            // The set is not safe for several threads at once. It is read without the lock after
            // parallelFor has returned, when no index is running any more.
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        },
        maxHelpers);
    for (int i = 0; i < count; ++i)
        QCOMPARE(runs[std::size_t(i)].load(), 1);
    // With 6 helpers capped at one, 2 threads are allowed. This is an upper bound only, since
    // nothing promises that a helper wakes in time to take an index.
    const int allowed = 1 + (maxHelpers < 0 ? helpers : std::min(helpers, maxHelpers));
    QVERIFY2(int(threads.size()) <= allowed, qPrintable(QString::number(threads.size())));
}

// With every helper held in another job, a new job still finishes: its caller runs every index.
void TestPictureBox::poolCallerFinishesWhileHelpersAreBusy()
{
    WorkPool pool(3);
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    std::thread other([&] {
        // Four indices for three helpers and the caller: none of them returns before the release,
        // so each thread holds exactly one.
        pool.parallelFor(4, [&](int) {
            held.fetch_add(1);
            while (!release.load())
                std::this_thread::yield();
        });
    });
    while (held.load() < 4) // the three helpers and the other job's caller
        std::this_thread::yield();

    std::atomic<int> ran{0};
    std::atomic<bool> onlyTheCaller{true};
    const std::thread::id caller = std::this_thread::get_id();
    pool.parallelFor(50, [&](int) {
        ran.fetch_add(1);
        if (std::this_thread::get_id() != caller)
            onlyTheCaller.store(false);
    });
    // The release and the join come before the checks. QCOMPARE and QVERIFY return from the
    // function on failure, and destroying a std::thread that is still joinable ends the program.
    release.store(true);
    other.join();
    QCOMPARE(ran.load(), 50);
    QVERIFY(onlyTheCaller.load());
}

// Jobs that run on helpers and split themselves again, three levels deep, with every helper busy
// in the outer job: each caller works through its own indices, so all of them finish.
void TestPictureBox::poolNestedJobsFinish()
{
    WorkPool pool(3);
    std::atomic<int> leaves{0};
    std::atomic<int> waiting{0};
    pool.parallelFor(4, [&](int) {
        // Hold every outer index until all four threads are in one, so no helper is free below.
        waiting.fetch_add(1);
        // The counter never goes down, so once the fourth thread arrives all of them pass. The
        // wait ends only because the pool gives the four indices to four different threads.
        while (waiting.load() < 4)
            std::this_thread::yield();
        // If a caller waited for a helper to start its job, this would hang: at this point every
        // helper is itself such a caller.
        pool.parallelFor(5, [&](int) { pool.parallelFor(6, [&](int) { leaves.fetch_add(1); }); });
    });
    QCOMPARE(leaves.load(), 4 * 5 * 6);
}

void TestPictureBox::poolRethrowsAndStaysUsable()
{
    WorkPool pool(3);
    bool caught = false;
    try {
        // Index 10 may run on a helper, where an exception leaving the thread would end the
        // program. The pool has to catch it there and throw it again in the caller.
        pool.parallelFor(1000, [&](int i) {
            if (i == 10)
                throw std::runtime_error("index 10");
        });
    } catch (const std::runtime_error &error) {
        caught = QByteArray(error.what()) == "index 10";
    }
    QVERIFY(caught);

    // A full count shows that the failed job left behind neither a lost helper nor a stale error.
    std::atomic<int> after{0};
    pool.parallelFor(100, [&](int) { after.fetch_add(1); });
    QCOMPARE(after.load(), 100);
}

// The guiless main creates no GUI application, so the tests run without a display; QImage does not
// need one. The moc output is included because the class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestPictureBox)
#include "tst_picturebox.moc"
