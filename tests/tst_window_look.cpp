// What a person sees: the real window on a real X server, grabbed from the screen.

#include "testsupport.h"
#include "window/application.h"
#include "window/form1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOption>
#include <QTest>
#include <QThread>

#include <future>

using namespace picunite;

namespace {

// The 150 and 110 limits keep only strongly coloured pixels. Pure blue (0, 0, 255) passes. Blue
// blended half and half with the window colour (192, 255, 192) is about (96, 128, 224) and fails
// on its green, so soft glyph edges do not count.
bool isBlue(QRgb c)
{
    return qBlue(c) > 150 && qRed(c) < 110 && qGreen(c) < 110;
}
bool isRed(QRgb c)
{
    return qRed(c) > 150 && qBlue(c) < 110 && qGreen(c) < 110;
}

// The box around every pixel of `rect` in `shot` that `match` accepts.
QRect boxOf(const QImage &shot, QRect rect, bool (*match)(QRgb))
{
    QRect box;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (match(shot.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The width that a control leaves for its caption, by the style's own geometry.
int roomForCaption(QWidget *widget)
{
    QStyle *style = widget->style();
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QStyleOptionButton option;
        // Copies the widget's rectangle, state and font metrics into the option. The style
        // computes the contents from that rectangle, so without this call the width would not be
        // the widget's own.
        option.initFrom(button);
        option.text = button->text();
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    }
    if (auto *radio = qobject_cast<QRadioButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = radio->text();
        return style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio).width();
    }
    // A group box is worked out by hand: with a width of 100 and a frame width of 1 the title gets
    // 100 - 2 - 8 = 90 pixels.
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        return frame->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth) - 8;
    return widget->contentsRect().width();
}

// Push buttons and radio buttons both come through QAbstractButton. Any other kind of widget gives
// a null string, which everyCaptionFits() skips.
QString captionOf(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        return frame->title();
    return {};
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

class TestWindowLook : public QObject
{
    Q_OBJECT

    test::ScriptedChooser chooser;
    // Holds a pointer to `chooser`, which is declared earlier and therefore outlives the form.
    std::unique_ptr<Form1> form;
    // The form reaches this through a lambda that reads it at call time, so a test can swap the
    // loader after the form is built.
    PictureLoader loader = LoadPicture;
    // Taken once in initTestCase(); the tests read it and do not change it.
    QImage shot; // device pixels
    qreal scale = 1; // device pixels per logical pixel (QT_SCALE_FACTOR)

    // Takes logical window coordinates and cuts fractions off: at scale 1.5 the point (5, 7) reads
    // device pixel (7, 10).
    QRgb at(QPoint logical) const { return shot.pixel(QPoint(int(logical.x() * scale), int(logical.y() * scale))); }
    QRect device(QRect logical) const
    {
        return QRect(QPoint(int(logical.left() * scale), int(logical.top() * scale)),
            QSize(int(logical.width() * scale), int(logical.height() * scale)));
    }

private slots:
    // Qt Test runs this once before the other slots, and a failure here skips them all.
    void initTestCase()
    {
        setUpApplication(*qApp);
        form = std::make_unique<Form1>(Form1::Services{&chooser, [](const QUrl &) { return true; }, {},
            [this](const QString &fileName) { return loader(fileName); }});
        // Installed before start(), so that the first paint cannot be missed. Being exposed does
        // not yet mean being painted, hence the two waits below.
        PaintCounter windowPaints(form.get());
        form->start();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_VERIFY(windowPaints.paints > 0);
        // A 3 x 2 picture of six colours in the foreground pane: every picture pixel must show as a
        // sharp scale x scale block.
        QImage tiny(3, 2, QImage::Format_RGB32);
        const QRgb colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
        // Fills row by row: i = 4 gives column 1, row 1. picturePixelsAreSharpBlocks() walks the
        // same colours in the same order.
        for (int i = 0; i < 6; ++i)
            tiny.setPixel(i % 3, i / 3, colours[i]);
        auto *pane = form->findChild<QWidget *>(QStringLiteral("Picture1"));
        QVERIFY(pane);
        PaintCounter panePaints(pane);
        form->Picture1().setPicture(makePicture(tiny));
        // The grab goes to the X server after the repaint's own requests, on the same connection:
        // once the pane has painted the picture, the screen holds it.
        QTRY_VERIFY(panePaints.paints > 0);
        scale = form->devicePixelRatioF();
        shot = form->screen()->grabWindow(form->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        // At scale 2 this demands 1238 x 1138 device pixels, so a wrong scale or a cropped grab
        // stops the run here.
        QCOMPARE(shot.size(), QSize(qRound(619 * scale), qRound(569 * scale)));
        if (const QByteArray keep = qgetenv("PICUNITE_KEEP_SCREENSHOT"); !keep.isEmpty())
            shot.save(QString::fromLocal8Bit(keep));
    }

    void colours_data()
    {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QColor>("color");
        QTest::newRow("window, right of the panes") << QPoint(610, 100) << QColor(192, 255, 192);
        QTest::newRow("window, between the rows") << QPoint(150, 240) << QColor(192, 255, 192);
        QTest::newRow("Picture2 empty inside") << QPoint(300, 250) << QColor(240, 240, 240);
        QTest::newRow("Picture2 inside") << QPoint(400, 150) << QColor(240, 240, 240);
        QTest::newRow("Picture3 inside") << QPoint(400, 440) << QColor(240, 240, 240);
        QTest::newRow("Frame1 inside") << QPoint(170, 365) << QColor(192, 255, 192);
        QTest::newRow("Label5 right of its text") << QPoint(230, 560) << QColor(192, 255, 192);
    }

    void colours()
    {
        QFETCH(QPoint, pos);
        QFETCH(QColor, color);
        QCOMPARE(QColor(at(pos)), color);
    }

    void paneFramesAreSunken()
    {
        // Compares the outermost left and right columns, 50 logical pixels below the top: a sunken
        // frame is darker on the left.
        const QRect pane = form->control("Picture2")->geometry();
        const QRgb topLeft = at(QPoint(pane.left(), pane.top() + 50));
        const QRgb bottomRight = at(QPoint(pane.right(), pane.top() + 50));
        QVERIFY(qGray(topLeft) < qGray(bottomRight));
        QCOMPARE(form->control("Picture3")->geometry().height() - form->Picture3().drawingArea().height(), 4);
    }

    // The link texts are blue and the note red, inside their labels and beginning at their left.
    void coloredTextsStandWhereTheLabelsAre_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("blue");
        QTest::newRow("Label3") << "Label3" << true;
        QTest::newRow("Label4") << "Label4" << true;
        QTest::newRow("Label5") << "Label5" << false;
    }

    void coloredTextsStandWhereTheLabelsAre()
    {
        QFETCH(QString, label);
        QFETCH(bool, blue);
        const QRect rect = device(form->findChild<QWidget *>(label)->geometry());
        const QRect text = boxOf(shot, rect, blue ? isBlue : isRed);
        // Has to come first: a null box has left 0 and right -1, which would slip through both
        // edge checks below.
        QVERIFY2(!text.isEmpty(), "no text of the label's colour");
        QVERIFY(text.left() - rect.left() < 4 * scale);
        // Not cut off: the text ends before the label's right edge.
        QVERIFY2(text.right() < rect.right(),
            qPrintable(QString("text ends at %1, label at %2").arg(text.right()).arg(rect.right())));
        // Nowhere else in the window.
        const QRect above(0, 0, shot.width(), int(500 * scale));
        // At scale 1 this searches rows 230 to 499 over the full width; rows above 230 are not
        // looked at.
        QVERIFY(boxOf(shot, above.adjusted(0, int(230 * scale), 0, 0), blue ? isBlue : isRed).isEmpty());
    }

    void picturePixelsAreSharpBlocks()
    {
        const QPoint origin = form->control("Picture1")->geometry().topLeft() + QPoint(2, 2);
        const int block = qRound(scale);
        const QRgb colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
        for (int i = 0; i < 6; ++i) {
            const int column = i % 3, row = i / 3;
            // With scale 2 and origin (10, 20), i = 4 starts at (22, 42) and covers up to (23,
            // 43). Each of those pixels must match exactly, so any smoothing fails.
            const QPoint first(qRound((origin.x() + column) * scale), qRound((origin.y() + row) * scale));
            for (int dy = 0; dy < block; ++dy)
                for (int dx = 0; dx < block; ++dx)
                    QCOMPARE(shot.pixel(first + QPoint(dx, dy)), colours[i]);
        }
        // The pane took the picture's size: its frame follows right after the picture.
        QCOMPARE(form->control("Picture1")->size(), QSize(7, 6));
    }

    void everyCaptionFits()
    {
        // Gathers every caption that is too wide, so one run reports them all.
        QStringList tooWide;
        for (QWidget *widget : form->findChildren<QWidget *>()) {
            const QString caption = captionOf(widget);
            if (widget->objectName().isEmpty() || caption.isEmpty())
                continue;
            const int needed = QFontMetrics(widget->font()).horizontalAdvance(caption);
            if (needed > roomForCaption(widget))
                tooWide
                    << QString("%1 needs %2, has %3").arg(widget->objectName()).arg(needed).arg(roomForCaption(widget));
        }
        QVERIFY2(tooWide.isEmpty(), qPrintable(tooWide.join("; ")));
    }

    void linkFontsAreSongFaces()
    {
        // QFontInfo describes the font really in use, not the one requested, so a missing font
        // shows up as another family.
        const QFontInfo name(form->control("Label3")->font());
        const QFontInfo address(form->control("Label4")->font());
        QCOMPARE(name.family(), QString("AR PL UMing CN"));
        QCOMPARE(name.pixelSize(), 21);
        QVERIFY(name.bold());
        QCOMPARE(address.pixelSize(), 16);
        QVERIFY(!address.bold());
        QCOMPARE(QFontInfo(form->control("CmdFore")->font()).family(), QString("Noto Sans CJK SC"));
    }

    // A load looks like no load at all while it runs (the cursor aside, which no grab shows), and
    // its picture looks as the same picture set directly.
    void aLoadLooksTheSameWhileAndAfter()
    {
        const auto grab
            = [&] { return form->screen()->grabWindow(form->winId()).toImage().convertToFormat(QImage::Format_RGB32); };
        const QImage tiny = form->Picture1().Picture()->image();
        QImage during;
        bool offThread = false;
        // Runs the grab in the GUI thread through a queued call while the load is held open. The
        // wait also keeps `looked` alive until the grab has set it.
        loader = [&](const QString &) {
            offThread = QThread::currentThread() != qApp->thread();
            std::promise<void> looked;
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    during = grab();
                    looked.set_value();
                },
                Qt::QueuedConnection);
            // Waiting on the GUI thread would deadlock, because the queued grab could then never
            // run.
            if (offThread)
                looked.get_future().wait();
            return LoadResult{makePicture(tiny), {}};
        };
        chooser.answer(QStringLiteral("tiny.png"));
        PaintCounter panePaints(form->control("Picture1"));
        QTest::mouseClick(form->control("CmdFore"), Qt::LeftButton);
        // Also fails if the loader was not called at all. It relies on the click returning only
        // after the load has run.
        QVERIFY(offThread);
        QTRY_VERIFY(panePaints.paints > 0);
        // `shot` shows the same picture set directly, so the earlier tests must leave the window's
        // look unchanged.
        COMPARE_IMAGES(during, shot);
        COMPARE_IMAGES(grab(), shot);
    }
};

QTEST_MAIN(TestWindowLook)
#include "tst_window_look.moc"
