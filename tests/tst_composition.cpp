// The composition settings and the composite and clear commands, on three panes built as the main
// window builds them, without any widget.

#include "composition/commands.h"
#include "composition/settings.h"
#include "picturebox/picturebox.h"
#include "testsupport.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace picunite;

// Test table cells travel as QVariant, so the optional needs a metatype before the first addColumn
// or QFETCH that uses it. The macro specialises a Qt template and therefore has to stay outside
// the unnamed namespace below.
Q_DECLARE_METATYPE(std::optional<qint32>)

namespace {

// Expected colour wherever a pane has no picture; the panes' own fill must match it exactly, alpha
// included.
constexpr QRgb Back = 0xFFF0F0F0u;

// The three panes at their design sizes (twips), as the main window sets them up.
struct Panes
{
    // At 15 twips to the pixel and a frame that takes 4 pixels from each dimension, 5175 x 4335
    // twips give 345 x 289 pixels outside and 341 x 285 inside. Picture3 lacks autoSize, so its
    // size changes here through the composite command and not through a picture's own size.
    PictureBox Picture1{{.width = 3225, .height = 3120, .autoSize = true}};
    PictureBox Picture2{{.width = 5175, .height = 4335, .autoSize = true}};
    PictureBox Picture3{{.width = 5295, .height = 3375, .autoRedraw = true}};
};

// `under` with `foreground` combined at `at` (pixels) by UniteMode `mode`, clipped.
QImage withForeground(const QImage &under, const QImage &foreground, QPoint at, qint16 mode)
{
    // Callers pass just the painting modes 1 to 3; for other modes composite() compares with the
    // plain background instead.
    return test::withPainting(under, foreground, at, test::rasterOpOfMode(mode));
}

} // namespace

// Each test builds its own Panes or settings, so no state passes from one test to the next and
// their order does not matter. Slots ending in _data fill the table for the slot of the same name,
// which then runs once per row.
class TestComposition : public QObject
{
    Q_OBJECT

private slots:
    void startValuesAndLoad();
    void roundToInt32HalfToEven_data();
    void roundToInt32HalfToEven();
    void sliderScrollKeeps16Bits_data();
    void sliderScrollKeeps16Bits();
    void optionClickOnlyWhenSelected_data();
    void optionClickOnlyWhenSelected();

    void composite_data();
    void composite();
    void eachCompositeShowsOneForeground();
    void clearAfterComposite();
    void clearBeforeAnyComposite();
    void newBackgroundWaitsForNextComposite();
};

void TestComposition::startValuesAndLoad()
{
    // A new settings object holds mode 0, which composite_data lists as painting nothing.
    // loadInitialisation has to move it to 1 before a composite can show a foreground.
    CompositionSettings settings;
    QCOMPARE(settings.PosX, qint16(0));
    QCOMPARE(settings.PosY, qint16(0));
    QCOMPARE(settings.UniteMode, qint16(0));

    Panes panes;
    // Picture1 has no picture yet, so the slider maxima are its design size in twips, not pixels:
    // 3225 and 3120.
    const SliderMaxima maxima = loadInitialisation(settings, panes.Picture1);
    QCOMPARE(maxima.x, std::optional<qint32>(3225));
    QCOMPARE(maxima.y, std::optional<qint32>(3120));
    QCOMPARE(settings.UniteMode, qint16(1));
    QCOMPARE(settings.PosX, qint16(0));
    QCOMPARE(settings.PosY, qint16(0));
}

void TestComposition::roundToInt32HalfToEven_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<std::optional<qint32>>("expected");

    const float inf = std::numeric_limits<float>::infinity();
    // Ties go to the even neighbour. This row and the next belong together: rounding halves up
    // would also give 3226 for 3225.5, but would turn 3224.5 into 3225.
    QTest::newRow("3224.5 to even 3224") << 3224.5f << std::optional<qint32>(3224);
    QTest::newRow("3225.5 to even 3226") << 3225.5f << std::optional<qint32>(3226);
    QTest::newRow("3225.25 to nearest") << 3225.25f << std::optional<qint32>(3225);
    // The negative ties rule out other roundings: halves away from zero would give -3 here, and
    // truncation would give -3 for the -3.5 in the next row.
    QTest::newRow("-2.5 to even -2") << -2.5f << std::optional<qint32>(-2);
    QTest::newRow("-3.5 to even -4") << -3.5f << std::optional<qint32>(-4);
    // -2^31 is exact as a float and still fits, so the lower bound is inclusive.
    QTest::newRow("lowest 32-bit value") << -2147483648.f << std::optional<qint32>(std::numeric_limits<qint32>::min());
    // Floats just below 2^31 lie 128 apart, so 2147483648 - 128 is the last one that fits. The
    // qint32 maximum 2147483647 has no exact float and rounds up to 2^31, so it cannot serve as a
    // float upper bound.
    QTest::newRow("largest float below 2^31") << 2147483520.f << std::optional<qint32>(2147483520);
    QTest::newRow("2^31 is out of range") << 2147483648.f << std::optional<qint32>();
    QTest::newRow("below the range") << -3e9f << std::optional<qint32>();
    QTest::newRow("infinity") << inf << std::optional<qint32>();
    QTest::newRow("minus infinity") << -inf << std::optional<qint32>();
    // NaN compares false with both bounds, so a check that looks just for values outside the range
    // would let it through.
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << std::optional<qint32>();
}

void TestComposition::roundToInt32HalfToEven()
{
    QFETCH(float, value);
    QFETCH(std::optional<qint32>, expected);
    QCOMPARE(roundToInt32(value), expected);
}

void TestComposition::sliderScrollKeeps16Bits_data()
{
    QTest::addColumn<qint32>("position");
    QTest::addColumn<qint16>("expected");

    QTest::newRow("in range") << 3225 << qint16(3225);
    QTest::newRow("32767 is stored") << 32767 << qint16(32767);
    QTest::newRow("-32768 is stored") << -32768 << qint16(-32768);
    // A refused position leaves the field alone, so the expected value is the 77 the test starts
    // with.
    QTest::newRow("32768 is refused") << 32768 << qint16(77);
    QTest::newRow("-32769 is refused") << -32769 << qint16(77);
    // 65613 is 65536 + 77, so a plain cast to 16 bits would yield 77, the same as the untouched
    // start value. This row is decided by the has_value() check in the test, not by PosX.
    QTest::newRow("65613 would wrap to 77, refused") << 65613 << qint16(77);
}

void TestComposition::sliderScrollKeeps16Bits()
{
    QFETCH(qint32, position);
    QFETCH(qint16, expected);

    QCOMPARE(narrowToInt16(position).has_value(), position >= -32768 && position <= 32767);
    // Both fields start at 77 so that the last comparison can show that scrolling one slider
    // leaves the other position alone.
    CompositionSettings settings{.PosX = 77, .PosY = 77};
    sliderScroll(settings.PosX, position);
    QCOMPARE(settings.PosX, expected);
    QCOMPARE(settings.PosY, qint16(77));
}

void TestComposition::optionClickOnlyWhenSelected_data()
{
    QTest::addColumn<qint16>("mode");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<qint16>("expected");

    QTest::newRow("XOR selected") << qint16(2) << true << qint16(2);
    QTest::newRow("cover selected") << qint16(3) << true << qint16(3);
    // A click on an option that is not selected must keep the starting mode 1.
    QTest::newRow("cover clicked but not selected") << qint16(3) << false << qint16(1);
}

void TestComposition::optionClickOnlyWhenSelected()
{
    QFETCH(qint16, mode);
    QFETCH(bool, selected);
    QFETCH(qint16, expected);

    CompositionSettings settings{.UniteMode = 1};
    optionClick(settings, mode, selected);
    QCOMPARE(settings.UniteMode, expected);
}

void TestComposition::composite_data()
{
    QTest::addColumn<QImage>("background"); // Picture2's picture; null for none
    QTest::addColumn<QImage>("foreground"); // Picture1's picture; null for none
    QTest::addColumn<qint16>("mode");
    QTest::addColumn<qint16>("posX");
    QTest::addColumn<qint16>("posY");
    // Positions are in twips, 15 to the pixel: 90 and 45 land at (6, 3). Rows that paint nothing
    // leave this as QPoint(), since the test does not read it for them.
    QTest::addColumn<QPoint>("at"); // where PosX, PosY land, in pixels
    QTest::addColumn<bool>("painted");

    const QImage bg = test::noisyImage(40, 30, 1);
    const QImage fg = test::noisyImage(12, 9, 2);

    QTest::newRow("neither picture") << QImage() << QImage() << qint16(1) << qint16(0) << qint16(0) << QPoint()
                                     << false;
    // Without a foreground there is nothing to paint, even in a valid mode, yet Picture3 still
    // takes over the background.
    QTest::newRow("only the background") << bg << QImage() << qint16(3) << qint16(90) << qint16(45) << QPoint()
                                         << false;
    QTest::newRow("only the foreground: and on the back colour")
        << QImage() << fg << qint16(1) << qint16(90) << qint16(45) << QPoint(6, 3) << true;
    QTest::newRow("and") << bg << fg << qint16(1) << qint16(90) << qint16(45) << QPoint(6, 3) << true;
    QTest::newRow("xor") << bg << fg << qint16(2) << qint16(90) << qint16(45) << QPoint(6, 3) << true;
    QTest::newRow("cover") << bg << fg << qint16(3) << qint16(90) << qint16(45) << QPoint(6, 3) << true;
    QTest::newRow("and at the origin") << bg << fg << qint16(1) << qint16(0) << qint16(0) << QPoint(0, 0) << true;
    // Offsets go to the nearest pixel: 100 / 15 = 6.67 gives 7 and 52 / 15 = 3.47 gives 3.
    // Truncation would give 6 for the first.
    QTest::newRow("xor, offsets between pixels")
        << bg << fg << qint16(2) << qint16(100) << qint16(52) << QPoint(7, 3) << true;
    // 480 and 375 twips are pixel (32, 25). Of the 12 x 9 foreground just 8 x 5 pixels fall inside
    // the 40 x 30 background; the rest is clipped.
    QTest::newRow("cover across right and bottom edges")
        << bg << fg << qint16(3) << qint16(480) << qint16(375) << QPoint(32, 25) << true;
    QTest::newRow("mode 0 paints nothing") << bg << fg << qint16(0) << qint16(90) << qint16(45) << QPoint() << false;
    QTest::newRow("mode 4 paints nothing") << bg << fg << qint16(4) << qint16(90) << qint16(45) << QPoint() << false;
    QTest::newRow("mode -1 paints nothing") << bg << fg << qint16(-1) << qint16(90) << qint16(45) << QPoint() << false;
}

void TestComposition::composite()
{
    QFETCH(QImage, background);
    QFETCH(QImage, foreground);
    QFETCH(qint16, mode);
    QFETCH(qint16, posX);
    QFETCH(qint16, posY);
    QFETCH(QPoint, at);
    QFETCH(bool, painted);

    Panes panes;
    // A null image means the pane gets no setPicture call at all and so stays at its design size.
    if (!foreground.isNull())
        panes.Picture1.setPicture(makePicture(foreground));
    if (!background.isNull())
        panes.Picture2.setPicture(makePicture(background));

    compositeCommand({.PosX = posX, .PosY = posY, .UniteMode = mode}, panes.Picture1, panes.Picture2, panes.Picture3);

    QCOMPARE(panes.Picture3.Width(), panes.Picture2.Width());
    QCOMPARE(panes.Picture3.Height(), panes.Picture2.Height());
    // Compares the object addresses: Picture3 must share Picture2's picture, not hold an equal
    // copy.
    QCOMPARE(panes.Picture3.Picture().get(), panes.Picture2.Picture().get());
    QCOMPARE(panes.Picture3.hasPainting(), painted);

    // Picture2 is AutoSize: with a background its drawing area is exactly that picture.
    const QImage under = background.isNull() ? test::solidImage(341, 285, Back) : background;
    // With no background, Picture2 keeps its design size, whose inside is 341 x 285 pixels of back
    // colour.
    const QImage expected = painted ? withForeground(under, foreground, at, mode) : under;
    COMPARE_IMAGES(panes.Picture3.Image(), expected);
}

// A second composite starts again from the background: with XOR a piled-up second painting would
// undo the first where they overlap.
void TestComposition::eachCompositeShowsOneForeground()
{
    const QImage bg = test::noisyImage(40, 30, 11);
    const QImage fg = test::noisyImage(12, 9, 12);
    Panes panes;
    panes.Picture1.setPicture(makePicture(fg));
    panes.Picture2.setPicture(makePicture(bg));

    compositeCommand({.PosX = 90, .PosY = 45, .UniteMode = 2}, panes.Picture1, panes.Picture2, panes.Picture3);
    compositeCommand({.PosX = 120, .PosY = 45, .UniteMode = 2}, panes.Picture1, panes.Picture2, panes.Picture3);
    // The two paintings would cover columns 6 to 17 and 8 to 19, so piling them up would show in
    // the shared columns. The expected image has just the second one, at 120 / 15 = 8.
    COMPARE_IMAGES(panes.Picture3.Image(), withForeground(bg, fg, QPoint(8, 3), 2));
}

void TestComposition::clearAfterComposite()
{
    const QImage bg = test::noisyImage(40, 30, 21);
    Panes panes;
    panes.Picture1.setPicture(makePicture(test::noisyImage(12, 9, 22)));
    panes.Picture2.setPicture(makePicture(bg));
    compositeCommand({.PosX = 90, .PosY = 45, .UniteMode = 3}, panes.Picture1, panes.Picture2, panes.Picture3);

    // Clearing drops the painting but keeps the picture and the size that the composite gave
    // Picture3, so the pane goes back to the bare background.
    clearCommand(panes.Picture3);
    QVERIFY(!panes.Picture3.hasPainting());
    QCOMPARE(panes.Picture3.Picture().get(), panes.Picture2.Picture().get());
    QCOMPARE(panes.Picture3.Width(), panes.Picture2.Width());
    COMPARE_IMAGES(panes.Picture3.Image(), bg);
}

void TestComposition::clearBeforeAnyComposite()
{
    const QImage bg = test::noisyImage(40, 30, 31);
    const QImage fg = test::noisyImage(12, 9, 32);
    Panes panes;
    panes.Picture1.setPicture(makePicture(fg));
    panes.Picture2.setPicture(makePicture(bg));

    // Clearing an untouched pane must change nothing: it keeps its design size, has no picture,
    // and shows 349 x 221 pixels of back colour. The composite afterwards checks that the early
    // clear has no later effect.
    clearCommand(panes.Picture3);
    QCOMPARE(panes.Picture3.Width(), 5295.f);
    QCOMPARE(panes.Picture3.Height(), 3375.f);
    QVERIFY(!panes.Picture3.Picture());
    COMPARE_IMAGES(panes.Picture3.Image(), test::solidImage(349, 221, Back));

    compositeCommand({.PosX = 90, .PosY = 45, .UniteMode = 1}, panes.Picture1, panes.Picture2, panes.Picture3);
    COMPARE_IMAGES(panes.Picture3.Image(), withForeground(bg, fg, QPoint(6, 3), 1));
}

// Picture3 keeps the picture object it was given; a new one on Picture2 (which also resizes it)
// shows only once the command runs again.
void TestComposition::newBackgroundWaitsForNextComposite()
{
    const QImage first = test::noisyImage(40, 30, 41);
    // Differs from the first picture in both width and height, so a size taken over too early
    // would show.
    const QImage second = test::noisyImage(33, 44, 42);
    const QImage fg = test::noisyImage(12, 9, 43);
    Panes panes;
    panes.Picture1.setPicture(makePicture(fg));
    panes.Picture2.setPicture(makePicture(first));
    const CompositionSettings settings{.PosX = 90, .PosY = 45, .UniteMode = 2};
    compositeCommand(settings, panes.Picture1, panes.Picture2, panes.Picture3);
    const PictureRef shown = panes.Picture3.Picture();

    panes.Picture2.setPicture(makePicture(second));
    QCOMPARE(panes.Picture3.Picture().get(), shown.get());
    // The first picture's 40 + 4 frame pixels, in twips. Picture2 has already resized itself to
    // the second picture, and Picture3 must not follow yet.
    QCOMPARE(panes.Picture3.Width(), float(44 * 15));
    COMPARE_IMAGES(panes.Picture3.Image(), withForeground(first, fg, QPoint(6, 3), 2));

    compositeCommand(settings, panes.Picture1, panes.Picture2, panes.Picture3);
    QCOMPARE(panes.Picture3.Width(), float(37 * 15));
    QCOMPARE(panes.Picture3.Height(), float(48 * 15));
    COMPARE_IMAGES(panes.Picture3.Image(), withForeground(second, fg, QPoint(6, 3), 2));
}

// Runs on a QCoreApplication, so the tests need no display; the panes are plain models that paint
// into images.
QTEST_GUILESS_MAIN(TestComposition)
#include "tst_composition.moc"
