// What a person sees: the real window on a real X server, grabbed from the screen.

#include "application.h"
#include "form1.h"
#include "testsupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOption>
#include <QTest>

using namespace picunite;

namespace {

bool isBlue(QRgb c) { return qBlue(c) > 150 && qRed(c) < 110 && qGreen(c) < 110; }
bool isRed(QRgb c) { return qRed(c) > 150 && qBlue(c) < 110 && qGreen(c) < 110; }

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
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        return frame->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth) - 8;
    return widget->contentsRect().width();
}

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

} // namespace

class TestWindowLook : public QObject
{
    Q_OBJECT

    test::ScriptedChooser chooser;
    std::unique_ptr<Form1> form;
    QImage shot;

private slots:
    void initTestCase()
    {
        setUpApplication(*qApp);
        form = std::make_unique<Form1>(Form1::Services{&chooser, [](const QUrl &) { return true; }, {}});
        form->start();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTest::qWait(200);
        shot = form->screen()->grabWindow(form->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shot.size(), QSize(619, 569));
        if (const QByteArray keep = qgetenv("PICUNITE_KEEP_SCREENSHOT"); !keep.isEmpty())
            shot.save(QString::fromLocal8Bit(keep));
    }

    void colours_data()
    {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QColor>("color");
        QTest::newRow("window, right of the panes") << QPoint(610, 100) << QColor(192, 255, 192);
        QTest::newRow("window, between the rows") << QPoint(150, 240) << QColor(192, 255, 192);
        QTest::newRow("Picture1 inside") << QPoint(100, 100) << QColor(240, 240, 240);
        QTest::newRow("Picture2 inside") << QPoint(400, 150) << QColor(240, 240, 240);
        QTest::newRow("Picture3 inside") << QPoint(400, 440) << QColor(240, 240, 240);
        QTest::newRow("Frame1 inside") << QPoint(170, 365) << QColor(192, 255, 192);
        QTest::newRow("Label5 right of its text") << QPoint(230, 560) << QColor(192, 255, 192);
    }

    void colours()
    {
        QFETCH(QPoint, pos);
        QFETCH(QColor, color);
        QCOMPARE(QColor(shot.pixel(pos)), color);
    }

    void paneFramesAreSunken()
    {
        const QRect pane = form->control("Picture1")->geometry();
        const QRgb topLeft = shot.pixel(pane.left(), pane.top() + 50);
        const QRgb bottomRight = shot.pixel(pane.right(), pane.top() + 50);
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
        const QRect rect = form->findChild<QWidget *>(label)->geometry();
        const QRect text = boxOf(shot, rect, blue ? isBlue : isRed);
        QVERIFY2(!text.isEmpty(), "no text of the label's colour");
        QVERIFY(text.left() - rect.left() < 4);
        // Not cut off: the text ends before the label's right edge.
        QVERIFY2(text.right() < rect.right(), qPrintable(QString("text ends at %1, label at %2").arg(text.right()).arg(rect.right())));
        // Nowhere else in the window.
        QRect elsewhere = boxOf(shot, shot.rect().adjusted(0, 0, 0, -(shot.height() - 500)), blue ? isBlue : isRed);
        QVERIFY(elsewhere.isEmpty());
    }

    void everyCaptionFits()
    {
        QStringList tooWide;
        for (QWidget *widget : form->findChildren<QWidget *>()) {
            const QString caption = captionOf(widget);
            if (widget->objectName().isEmpty() || caption.isEmpty())
                continue;
            const int needed = QFontMetrics(widget->font()).horizontalAdvance(caption);
            if (needed > roomForCaption(widget))
                tooWide << QString("%1 needs %2, has %3").arg(widget->objectName()).arg(needed).arg(roomForCaption(widget));
        }
        QVERIFY2(tooWide.isEmpty(), qPrintable(tooWide.join("; ")));
    }

    void linkFontsAreSongFaces()
    {
        const QFontInfo name(form->control("Label3")->font());
        const QFontInfo address(form->control("Label4")->font());
        QCOMPARE(name.family(), QString("AR PL UMing CN"));
        QCOMPARE(name.pixelSize(), 21);
        QVERIFY(name.bold());
        QCOMPARE(address.pixelSize(), 16);
        QVERIFY(!address.bold());
        QCOMPARE(QFontInfo(form->control("CmdFore")->font()).family(), QString("Noto Sans CJK SC"));
    }
};

QTEST_MAIN(TestWindowLook)
#include "tst_window_look.moc"
