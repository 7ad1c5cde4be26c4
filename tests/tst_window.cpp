// The main window as a person meets it: places, start-up state, focus, stacking and clicks.

#include "imagefiles/core/causes.h"
#include "imagefiles/sandbox/sandbox.h"
#include "noise.h"
#include "testsupport.h"
#include "window/application.h"
#include "window/form1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <future>

using namespace picunite;

namespace {

// Taken before and after an action to show that nothing changed. It is a plain copy of values, so
// it stays comparable while the window goes on changing.
struct Snapshot
{
    CompositionSettings settings;
    QList<bool> checked;
    QList<int> sliders;
    QList<PictureRef> pictures;
    QImage result;
    // Only the three settings named here take part. A field added to CompositionSettings goes
    // unnoticed by every "nothing changed" check until it is compared here too. The result is
    // compared by pixels, since QImage's equality looks at content.
    bool operator==(const Snapshot &o) const
    {
        return settings.PosX == o.settings.PosX && settings.PosY == o.settings.PosY
            && settings.UniteMode == o.settings.UniteMode && checked == o.checked && sliders == o.sliders
            && pictures == o.pictures && result == o.result;
    }
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    // Nothing has to remove the filter: Qt drops an event filter when the filter object is
    // destroyed, so a counter can live on the stack of one check.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The comparison adds 1 for a paint event and 0 for any other. Returning false lets the
        // event go on to the widget, so counting does not stop the painting.
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// A loader that, off the window's thread, holds the load open until `duringLoad` has run on the
// window's thread (which it can only do if that thread runs its events meanwhile), then gives
// `result`. Read on the window's thread, it gives the result at once and `offThread` stays false.
struct HeldLoader
{
    // Runs on the window's thread while the loader's thread waits. A check that fails in here
    // returns only from its own function, so the wait below is still released.
    std::function<void()> duringLoad;
    LoadResult result;
    // Written on the loading thread and read by the test once the click that started the load has
    // returned.
    bool offThread = false;

    LoadResult operator()(const QString &)
    {
        // Waiting here on the window's thread would deadlock, because the queued call below needs
        // that same thread to run its events.
        if (QThread::currentThread() == qApp->thread())
            return result;
        offThread = true;
        // The promise and the lambda's references live on this stack frame. That holds because the
        // wait below does not end before the lambda has set the value, which is its last act.
        std::promise<void> looked;
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                duringLoad();
                looked.set_value();
            },
            Qt::QueuedConnection);
        // There is no time limit: if the window's thread never runs its events during a load, the
        // test hangs here instead of failing a comparison.
        looked.get_future().wait();
        return result;
    }
};

bool busyCursorShown()
{
    // overrideCursor() is null when no override cursor is set, so the pointer is tested before its
    // shape is read.
    return QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
}

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, once per
// data row. The members are the window's surroundings: the services handed to Form1 write to them,
// and the tests read the counts back. Slots ending in _data only fill the table for the slot of
// the same name.
class TestWindow : public QObject
{
    Q_OBJECT

    test::ScriptedChooser chooser;
    int opened = 0;
    int warnings = 0;
    QString lastWarning;
    std::unique_ptr<Form1> form;
    PictureLoader loader; // what the window's load commands read with: LoadPicture unless a test says

    // The cast gives null when the control is not a T. Callers here use the result without a test,
    // so a wrong name or type shows up as a crash, not as a failed check.
    template <class T = QWidget>
    T *control(const char *name)
    {
        return qobject_cast<T *>(form->control(name));
    }

    // Reads the buttons and sliders as well as the stored settings, so a control that moved
    // without its setting, or the reverse, also counts as a change.
    Snapshot snapshot()
    {
        Snapshot s;
        s.settings = form->settings();
        for (const char *name : {"Option1", "Option2", "Option3"})
            s.checked << control<QAbstractButton>(name)->isChecked();
        for (const char *name : {"SliderX", "SliderY"})
            s.sliders << control<QSlider>(name)->value();
        s.pictures << form->Picture1().Picture() << form->Picture2().Picture() << form->Picture3().Picture();
        s.result = form->Picture3().Image();
        return s;
    }

    // A click as the window system delivers it: to whatever control lies on top at that point.
    void clickWindowAt(QPoint pos) { QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, pos); }

    // The click goes to the window at the control's centre, so a control lying over that point
    // gets it instead. Option1's centre is (60, 28) in Frame1 and Option2 covers x from 56 on, so
    // clickControl("Option1") would hit Option2. For Option1, use a point further left or click()
    // on the button.
    void clickControl(const char *name)
    {
        const QWidget *widget = control(name);
        clickWindowAt(widget->mapTo(form.get(), widget->rect().center()));
    }

    // What a load that has not ended must show: the busy cursor, a repaint when one is asked
    // for, and no command taken for `input`; the pane and every setting stay as they were.
    void checkWhileLoading(const std::function<void()> &input)
    {
        QVERIFY(busyCursorShown());
        PaintCounter counter(control("Picture2"));
        control("Picture2")->update();
        // Runs the event loop until the paint arrives or the wait times out. A window whose thread
        // is blocked could not pass this.
        QTRY_VERIFY(counter.paints > 0);
        const Snapshot before = snapshot();
        // The load under way has already shown the chooser once, so the count is compared with its
        // value here and not with zero.
        const qsizetype shown = chooser.shown.size();
        input();
        QVERIFY(snapshot() == before);
        QCOMPARE(chooser.shown.size(), shown);
        // Counted from init(), so this holds only for tests that open no address before the load.
        QCOMPARE(opened, 0);
        QVERIFY(form->isVisible());
    }

private slots:
    void initTestCase() { setUpApplication(*qApp); }

    void init()
    {
        // lastWarning keeps its old text, so a test must check that `warnings` is 1 before it
        // reads the message.
        opened = warnings = 0;
        chooser.shown.clear();
        // Besides restoring the default, this drops whatever the previous test put here, such as a
        // std::ref to a local that no longer exists.
        loader = LoadPicture;
        // The services are given by position. The last one looks up `loader` at each call and does
        // not copy it now, which lets a test replace the loader after the window has been built.
        form = std::make_unique<Form1>(Form1::Services{&chooser,
            [this](const QUrl &) {
                ++opened;
                return true;
            },
            [this](const QString &message) {
                ++warnings;
                lastWarning = message;
            },
            [this](const QString &fileName) { return loader(fileName); }});
        form->start();
        // Clicks are sent through the window's handle and several tests wait for painting, so no
        // test starts before the window is on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    // Runs after a failed test too, so each window is gone before the next init() builds another.
    // Resetting an already empty pointer does nothing.
    void cleanup() { form.reset(); }

    // A decoder that crashes on the background costs that one picture: the window stays up, every
    // pane and setting as it was, and one warning names the file and the decoder's failure.
    void decoderCrashDuringCmdBack()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString hostile = tmp.filePath(QStringLiteral("hostile.png"));
        QFile file(hostile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("HOSTILE crash\n") > 0);
        // Closing flushes the bytes to disk, where a separate decoding process can read them.
        file.close();
        // The pane must hold a picture beforehand: with an empty pane, a load that wrongly cleared
        // it would look the same as one that left it alone.
        form->Picture2().setPicture(makePicture(test::noisyImage(40, 30, 7)));
        const Snapshot before = snapshot();
        imagefiles::sandbox::setDecoderProgram(QStringLiteral(PICUNITE_BIN_DIR "/picunite-decode-hostile"));
        // The answer is set before the click because the click runs the whole command, from
        // chooser to load to warning, before it returns. The counts can therefore be checked
        // directly afterwards.
        chooser.answer(hostile);
        QTest::mouseClick(control<QAbstractButton>("CmdBack"), Qt::LeftButton);
        // Put back before the first check, since a failing check returns at once and would leave
        // the hostile decoder set for the tests that follow.
        imagefiles::sandbox::setDecoderProgram({});
        QCOMPARE(chooser.shown.size(), 1);
        QCOMPARE(warnings, 1);
        QVERIFY2(lastWarning.contains(QStringLiteral("hostile.png"))
                && lastWarning.contains(imagefiles::causes::decoderFailed().text()),
            qPrintable(lastWarning));
        QVERIFY(snapshot() == before);
        QVERIFY(form->isVisible());
    }

    // The string selects the branch in the test: "key ..." presses a key, "wheel" and "close" do
    // as they say, and anything else is taken as the name of a control to click.
    void inputWhileAFileLoads_data()
    {
        QTest::addColumn<QString>("input");
        for (const char *name :
            {"CmdFore", "CmdBack", "Cmdunite", "CmdCls", "CmdSave", "Option2", "Option3", "Label3", "Label4"})
            QTest::newRow(name) << name;
        QTest::newRow("End key on SliderY") << "key End";
        QTest::newRow("Return on CmdBack") << "key Return";
        QTest::newRow("Tab") << "key Tab";
        QTest::newRow("wheel on SliderX") << "wheel";
        QTest::newRow("closing the window") << "close";
    }

    // While the file is read the window draws, shows the busy cursor and takes no input, as under
    // a modal dialog; then the pane takes the picture, and input is taken again.
    void inputWhileAFileLoads()
    {
        QFETCH(QString, input);
        // Focus widgets exist only in an active window, and the key and click branches below
        // compare the focus.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // A composite on Picture3, which the clear command would erase.
        form->Picture1().setPicture(makePicture(test::noisyImage(10, 8, 6)));
        form->Picture2().setPicture(makePicture(test::noisyImage(40, 30, 7)));
        control<QAbstractButton>("Cmdunite")->click();
        const QImage picture = test::noisyImage(30, 20, 8);
        HeldLoader held;
        held.result = {makePicture(picture), {}};
        bool looked = false;
        held.duringLoad = [&] {
            checkWhileLoading([&] {
                if (input.startsWith("key ")) {
                    // Only "key Return" goes to CmdBack. "key End" and "key Tab" both start on
                    // SliderY, where End would move the slider to its maximum and Tab would move
                    // the focus on.
                    QWidget *target = control(input == "key Return" ? "CmdBack" : "SliderY");
                    target->setFocus();
                    const Qt::Key key = input == "key End" ? Qt::Key_End
                        : input == "key Return"            ? Qt::Key_Return
                                                           : Qt::Key_Tab;
                    // Sent to the window, not to the widget, so that the key takes the normal
                    // route, on which it can be held back during a load.
                    QTest::keyClick(form->windowHandle(), key);
                    // Tells a swallowed Tab from one that worked: from SliderY, Tab would have
                    // moved the focus to Picture3.
                    QCOMPARE(QApplication::focusWidget(), target);
                } else if (input == "wheel") {
                    QWidget *slider = control("SliderX");
                    // An angle delta of 120 is one notch of a common wheel, turned up. The slider
                    // stands at 0, so this is the direction in which an accepted event would
                    // change its value.
                    QWheelEvent wheel(QPointF(10, 5), slider->mapToGlobal(QPointF(10, 5)), QPoint(), QPoint(0, 120),
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(slider, &wheel);
                } else if (input == "close") {
                    // close() returns false when the window refuses the close event, which is how
                    // a load under way must answer.
                    QVERIFY(!form->close());
                } else {
                    QWidget *focused = QApplication::focusWidget();
                    clickControl(input.toLatin1().constData());
                    QCOMPARE(QApplication::focusWidget(), focused); // a click gives no focus either
                }
            });
            looked = true;
        };
        // std::function copies what it is given. With a plain copy, `offThread` would be set on
        // the copy and the check on `held` below would fail.
        loader = std::ref(held);
        chooser.answer(QStringLiteral("picture.png"));
        // The click returns only when the load has ended, with the checks in `duringLoad` run in
        // between, so what follows sees the finished state.
        clickControl("CmdFore");

        // Without this the test could pass emptily: a loader called on the window's thread returns
        // at once and never runs the checks.
        QVERIFY(held.offThread);
        QVERIFY(looked);
        QCOMPARE(form->Picture1().Picture()->image(), picture);
        // A pane is its picture plus a border of 2 pixels on each side: 30 + 4 by 20 + 4 gives 34
        // by 24.
        QCOMPARE(control("Picture1")->size(), QSize(34, 24));
        QCOMPARE(chooser.shown.size(), 1);
        QCOMPARE(warnings, 0);
        QVERIFY(!busyCursorShown());
        // A mode button is used because its effect is seen at once and opens nothing: it shows
        // that the block on input ended with the load.
        clickControl("Option2");
        QVERIFY(control<QAbstractButton>("Option2")->isChecked());
    }

    // A decoder that hangs: the window stays live until the decoder's deadline ends the load in
    // the time-out warning, and the pane stays as it was.
    void hangingDecoderDuringCmdBack()
    {
        if (qEnvironmentVariable("PICUNITE_SANDBOX") == QLatin1String("off"))
            QSKIP("PICUNITE_SANDBOX=off: no decoding process to stand in for");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString hostile = tmp.filePath(QStringLiteral("hangs.png"));
        QFile file(hostile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("HOSTILE loop\n") > 0);
        file.close();
        form->Picture2().setPicture(makePicture(test::noisyImage(40, 30, 7)));
        const Snapshot before = snapshot();
        // The window's read with a small size limit, whose deadline is the floor of a few seconds.
        // The look at the window is asked for as the read starts, and runs while it hangs.
        bool looked = false;
        const auto duringLoad = [&] {
            // No warning yet means that the look happens while the decoder still hangs. Had the
            // read blocked the window's thread, the look could not have run until the read was
            // over.
            QCOMPARE(warnings, 0);
            checkWhileLoading([&] {
                // One click on a command, which would show the chooser again, and one on a mode
                // button, which would change a setting.
                clickControl("CmdFore");
                clickControl("Option3");
            });
            looked = true;
        };
        loader = [&](const QString &fileName) {
            // Queued without waiting, unlike HeldLoader: the read has to start and hang by itself,
            // and the window's thread picks the call up in the meantime.
            QMetaObject::invokeMethod(qApp, duringLoad, Qt::QueuedConnection);
            imagefiles::ReadOptions small;
            small.limits = {256, 256 * 256};
            imagefiles::ReadResult read = imagefiles::readImageFile(fileName, small);
            // A read that fails becomes a null picture with its cause. The time-out text expected
            // in the warning below starts from that cause.
            return read ? LoadResult{makePicture(std::move(read.image)), {}} : LoadResult{nullptr, read.cause};
        };
        imagefiles::sandbox::setDecoderProgram(QStringLiteral(PICUNITE_BIN_DIR "/picunite-decode-hostile"));
        chooser.answer(hostile);
        clickControl("CmdBack");
        imagefiles::sandbox::setDecoderProgram({});
        // Checked apart from the rest, since the checks inside `duringLoad` report nothing if it
        // was never called.
        QVERIFY(looked);
        QCOMPARE(chooser.shown.size(), 1);
        QCOMPARE(warnings, 1);
        QVERIFY2(lastWarning.contains(QStringLiteral("hangs.png"))
                && lastWarning.contains(imagefiles::causes::decoderTimedOut().text()),
            qPrintable(lastWarning));
        QVERIFY(snapshot() == before);
        QVERIFY(!busyCursorShown());
    }

    // Each environment entry is one "NAME=value" string, added after the display variables have
    // been removed. The rows with status 0 show that --version and --help are answered without a
    // display, and that --version is found behind another argument.
    void withoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment"); // set besides a display-less one
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output"); // standard output begins so
        QTest::addColumn<bool>("refused"); // standard error ends in the one line
        QTest::newRow("no display") << QStringList() << QStringList() << 1 << QString() << true;
        QTest::newRow("no display, an argument ignored")
            << QStringList{"photo.png"} << QStringList() << 1 << QString() << true;
        QTest::newRow("xcb asked for, no DISPLAY")
            << QStringList() << QStringList{"QT_QPA_PLATFORM=xcb"} << 1 << QString() << true;
        QTest::newRow("a display that cannot be reached")
            << QStringList() << QStringList{"DISPLAY=:4711"} << 1 << QString() << true;
        QTest::newRow("--version") << QStringList{"--version"} << QStringList() << 0 << "picunite 1.0.0.0\n" << false;
        QTest::newRow("--help") << QStringList{"--help"} << QStringList() << 0 << "Usage: picunite" << false;
        QTest::newRow("--version after another argument")
            << QStringList{"photo.png", "--version"} << QStringList() << 0 << "picunite 1.0.0.0\n"
            << false;
    }

    // The window needs a display; without one it says so in one line that names picunite-cli,
    // and ends with a status, never an abort (which would leave a core and status 134).
    void withoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(bool, refused);
        // Starting from the system's environment keeps what the program needs to run, such as
        // search paths. Removing QT_QPA_PLATFORM matters when the tests themselves run on an
        // offscreen platform: the child would inherit it and need no display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            env.remove(QString::fromLatin1(name));
        // The name is the text before the first "=" and the value is everything after it, so a
        // value may itself contain "=". "DISPLAY=:4711" gives DISPLAY and ":4711".
        for (const QString &entry : environment)
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        QProcess picunite;
        picunite.setProcessEnvironment(env);
        picunite.start(QStringLiteral(PICUNITE_BIN_DIR "/picunite"), arguments);
        // -1 waits without a limit. The call also returns false when the program could not be
        // started, so a missing binary fails here.
        QVERIFY(picunite.waitForFinished(-1));
        const QString out = QString::fromUtf8(picunite.readAllStandardOutput());
        const QString err = QString::fromUtf8(picunite.readAllStandardError());
        // Tested before the exit code, which means nothing after a crash.
        QCOMPARE(picunite.exitStatus(), QProcess::NormalExit);
        QCOMPARE(picunite.exitCode(), status);
        QVERIFY2(out.startsWith(output), qPrintable(out));
        if (!refused) {
            QCOMPARE(err, QString());
            if (arguments.contains("--help"))
                QVERIFY2(out.contains("picunite-cli"), qPrintable(out));
            return;
        }
        QCOMPARE(out, QString());
        QVERIFY2(err.endsWith('\n'), qPrintable(err));
        // The text ends in a newline, so the last section is empty and the one before it is the
        // last line: "a\nb\n" gives "b".
        const QString line = err.section('\n', -2, -2);
        QVERIFY2(line.startsWith("picunite: ") && line.contains("display") && line.contains("picunite-cli"),
            qPrintable(err));
        // Only the plain case must be a single line. When a platform or display was named, other
        // lines may come before, and just the last one is checked.
        if (environment.isEmpty())
            QCOMPARE(err.count('\n'), 1);
    }

    void controlPlaces_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("pixels");
        // Left, top, width and height in pixels at 15 twips to the pixel.
        QTest::newRow("CmdCls") << "CmdCls" << QRect(80, 456, 57, 33);
        QTest::newRow("CmdSave") << "CmdSave" << QRect(136, 456, 73, 33);
        QTest::newRow("Cmdunite") << "Cmdunite" << QRect(16, 456, 65, 33);
        QTest::newRow("Picture3") << "Picture3" << QRect(248, 328, 353, 225);
        QTest::newRow("SliderY") << "SliderY" << QRect(64, 416, 129, 17);
        QTest::newRow("SliderX") << "SliderX" << QRect(64, 392, 129, 17);
        QTest::newRow("Frame1") << "Frame1" << QRect(16, 304, 177, 73);
        // Places are relative to the parent, so the option buttons count from Frame1's corner at
        // (16, 304): Option3 at (8, 40) is at (24, 344) in the window.
        QTest::newRow("Option3 in Frame1") << "Option3" << QRect(8, 40, 97, 17);
        QTest::newRow("Option2 in Frame1") << "Option2" << QRect(56, 16, 65, 25);
        QTest::newRow("Option1 in Frame1") << "Option1" << QRect(8, 16, 105, 25);
        QTest::newRow("CmdBack") << "CmdBack" << QRect(104, 264, 81, 25);
        QTest::newRow("CmdFore") << "CmdFore" << QRect(8, 264, 81, 25);
        QTest::newRow("Picture2") << "Picture2" << QRect(256, 16, 345, 289);
        QTest::newRow("Picture1") << "Picture1" << QRect(8, 16, 215, 208);
        QTest::newRow("Label5") << "Label5" << QRect(8, 552, 225, 17);
        QTest::newRow("Label4") << "Label4" << QRect(32, 528, 177, 25);
        QTest::newRow("Label3") << "Label3" << QRect(24, 504, 177, 25);
        QTest::newRow("Label2") << "Label2" << QRect(8, 416, 49, 17);
        QTest::newRow("Label1") << "Label1" << QRect(8, 392, 49, 17);
    }

    void controlPlaces()
    {
        QFETCH(QString, name);
        QFETCH(QRect, pixels);
        // Looked up by object name through Qt rather than by form->control(), so the names
        // themselves are checked as well.
        QWidget *widget = form->findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->geometry(), pixels);
        QVERIFY(widget->isVisible());
        QVERIFY(widget->isEnabled());
        QVERIFY(widget->toolTip().isEmpty());
        // Needed beside the geometry, because the same rectangle in a different parent would be a
        // different place on the screen.
        const QString expectedParent = name.startsWith("Option") ? "Frame1" : "Form1";
        QCOMPARE(widget->parentWidget()->objectName(), expectedParent);
    }

    void startUpState()
    {
        QCOMPARE(form->windowTitle(), QString("图片合成软件(澄枫资源专用版)"));
        QCOMPARE(form->size(), QSize(619, 569));
        QCOMPARE(form->windowState(), Qt::WindowNoState);
        QCOMPARE(form->palette().color(QPalette::Window), QColor(192, 255, 192));
        QVERIFY(!form->findChild<QWidget *>("CmnDlg1"));
        const QWidget *label5 = control("Label5");
        // QRect::bottom() is the last row inside, top + height - 1, hence the + 1: 552 + 17 = 569,
        // so Label5 ends exactly at the window's lower edge.
        QCOMPARE(label5->geometry().bottom() + 1, form->height());

        QVERIFY(control<QAbstractButton>("Option1")->isChecked());
        QVERIFY(!control<QAbstractButton>("Option2")->isChecked());
        QVERIFY(!control<QAbstractButton>("Option3")->isChecked());
        QCOMPARE(form->settings().UniteMode, qint16(1));
        QCOMPARE(form->settings().PosX, qint16(0));
        QCOMPARE(form->settings().PosY, qint16(0));

        // The maxima are Picture1's design size in twips, at 15 to the pixel: 215 * 15 = 3225 and
        // 208 * 15 = 3120.
        for (const auto &[name, maximum] : {std::pair{"SliderX", 3225}, std::pair{"SliderY", 3120}}) {
            const QSlider *slider = control<QSlider>(name);
            QCOMPARE(slider->minimum(), 0);
            QCOMPARE(slider->maximum(), maximum);
            QCOMPARE(slider->value(), 0);
            QCOMPARE(slider->singleStep(), 1);
            QCOMPARE(slider->pageStep(), 5);
            QCOMPARE(slider->tickPosition(), QSlider::TicksBelow);
            QCOMPARE(slider->tickInterval(), 1);
        }
        for (PictureBox *pane : {&form->Picture1(), &form->Picture2(), &form->Picture3()})
            QVERIFY(!pane->Picture());
        // With no picture the image is one flat colour, of the pane's size less its border: 353 -
        // 4 by 225 - 4.
        QCOMPARE(form->Picture3().Image(), test::solidImage(349, 221, 0xFFF0F0F0));
    }

    void focusStartsOnPicture1AndTabsInIndexOrder()
    {
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), control("Picture1"));
        // Option2 and Option3 are absent because Tab stops only at the selected button of the
        // group. The list ends on Picture1, so the eleven presses also show that the order wraps
        // round.
        const QStringList expected{"Picture2", "CmdFore", "CmdBack", "Option1", "SliderX", "SliderY", "Picture3",
            "Cmdunite", "CmdSave", "CmdCls", "Picture1"};
        QStringList seen;
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(seen, expected);
    }

    // Option3's tab index is 13, after CmdCls: once selected, Tab reaches it there and nowhere else.
    void tabReachesOnlyTheSelectedModeButton()
    {
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Frame1's corner plus Option3's corner plus a point inside the button, giving (74, 352)
        // in the window.
        clickWindowAt(QPoint(16 + 8 + 50, 304 + 40 + 8)); // Option3
        QVERIFY(control<QAbstractButton>("Option3")->isChecked());
        const QStringList expected{
            "SliderX", "SliderY", "Picture3", "Cmdunite", "CmdSave", "CmdCls", "Option3", "Picture1"};
        control("CmdBack")->setFocus();
        QStringList seen;
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(seen, expected);
    }

    // Option1 spans x 8 to 112 in the frame and Option2 x 56 to 120, in the same rows. At x = 100
    // both are there and Option2 lies on top; at 40 there is only Option1, and at 115 only
    // Option2.
    void modeButtonClicks_data()
    {
        QTest::addColumn<QPoint>("pointInFrame");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("mode");
        QTest::newRow("Option2 over the right part of Option1") << QPoint(100, 20) << "Option2" << 2;
        QTest::newRow("Option1 left of Option2") << QPoint(40, 20) << "Option1" << 1;
        QTest::newRow("Option3 beyond its caption") << QPoint(95, 48) << "Option3" << 3;
        QTest::newRow("Option2 beyond its caption") << QPoint(115, 35) << "Option2" << 2;
    }

    void modeButtonClicks()
    {
        QFETCH(QPoint, pointInFrame);
        QFETCH(QString, selected);
        QFETCH(int, mode);
        clickWindowAt(QPoint(16, 304) + pointInFrame);
        QVERIFY(form->findChild<QAbstractButton *>(selected)->isChecked());
        QCOMPARE(form->settings().UniteMode, qint16(mode));
        // Three buttons with exactly one checked shows that the previous choice was released,
        // which looking at the new one alone would not.
        int checkedCount = 0;
        for (const char *name : {"Option1", "Option2", "Option3"})
            checkedCount += control<QAbstractButton>(name)->isChecked();
        QCOMPARE(checkedCount, 1);
    }

    // `path` is one longer than `keys` and `modes`: key i leads from path[i] to path[i + 1] and
    // must leave modes[i] as the mode.
    void arrowKeysMoveTheModeAsAClickDoes_data()
    {
        QTest::addColumn<QStringList>("path"); // the button first selected, then one per key
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QList<int>>("modes"); // UniteMode after each key
        QTest::newRow("right from Option1")
            << QStringList{"Option1", "Option2"} << QList<int>{Qt::Key_Right} << QList<int>{2};
        QTest::newRow("right, then down to Option3") << QStringList{"Option1", "Option2", "Option3"}
                                                     << QList<int>{Qt::Key_Right, Qt::Key_Down} << QList<int>{2, 3};
        QTest::newRow("down from Option1, then up")
            << QStringList{"Option1", "Option3", "Option1"} << QList<int>{Qt::Key_Down, Qt::Key_Up} << QList<int>{3, 1};
        QTest::newRow("left from Option2")
            << QStringList{"Option2", "Option1"} << QList<int>{Qt::Key_Left} << QList<int>{1};
    }

    // Each key moves the selection and the focus together, and the mode follows the newly
    // selected button, whichever it is.
    void arrowKeysMoveTheModeAsAClickDoes()
    {
        QFETCH(QStringList, path);
        QFETCH(QList<int>, keys);
        QFETCH(QList<int>, modes);
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        control<QAbstractButton>(path[0].toLatin1().constData())->click();
        // The arrow key is sent to the focus widget, so the first button needs the focus as well
        // as the selection.
        control(path[0].toLatin1().constData())->setFocus();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(keys[i]));
            const QByteArray name = path[i + 1].toLatin1();
            QCOMPARE(QApplication::focusWidget(), control(name.constData()));
            QVERIFY2(control<QAbstractButton>(name.constData())->isChecked(), name.constData());
            QCOMPARE(form->settings().UniteMode, qint16(modes[i]));
        }
    }

    void sliderMovesStoreThePosition_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        QTest::newRow("arrow") << int(Qt::Key_Right) << 1;
        QTest::newRow("page") << int(Qt::Key_PageUp) << 5;
        QTest::newRow("end") << int(Qt::Key_End) << 3225;
    }

    void sliderMovesStoreThePosition()
    {
        QFETCH(int, key);
        QFETCH(int, expected);
        QSlider *slider = control<QSlider>("SliderX");
        // Sent to the slider itself, so the test needs neither the focus nor an active window.
        // Each row starts from 0 in a fresh window, so the expected value is the size of one step,
        // one page or the whole range.
        QTest::keyClick(slider, Qt::Key(key));
        QCOMPARE(form->settings().PosX, qint16(expected));
        // Guards against the two sliders being wired to the same setting.
        QCOMPARE(form->settings().PosY, qint16(0));
        QTest::keyClick(slider, Qt::Key_Home);
        QCOMPARE(form->settings().PosX, qint16(0));
    }

    void sliderYAndTheWheel()
    {
        QSlider *slider = control<QSlider>("SliderY");
        QTest::keyClick(slider, Qt::Key_End);
        QCOMPARE(form->settings().PosY, qint16(3120));
        // Turned down (-120), because from the maximum a turn up could change nothing. The size of
        // the step depends on the system's wheel setting, so the test asks only that the value
        // fell and that the setting followed it.
        QWheelEvent wheel(QPointF(10, 5), slider->mapToGlobal(QPointF(10, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(slider, &wheel);
        QCOMPARE(form->settings().PosY, qint16(slider->value()));
        QVERIFY(slider->value() < 3120);
    }

    void clicksOnInertControlsChangeNothing_data()
    {
        QTest::addColumn<QPoint>("pos");
        QTest::newRow("Label1") << QPoint(20, 400);
        QTest::newRow("Label2") << QPoint(20, 424);
        QTest::newRow("Label5") << QPoint(100, 560);
        QTest::newRow("Frame1 title") << QPoint(150, 306);
        QTest::newRow("Picture1") << QPoint(100, 100);
        QTest::newRow("Picture2") << QPoint(400, 100);
        QTest::newRow("Picture3") << QPoint(400, 400);
        QTest::newRow("window background") << QPoint(610, 10);
    }

    // The background is loaded first so that an unwanted composite would have something to show in
    // Picture3 and make the snapshots differ.
    void clicksOnInertControlsChangeNothing()
    {
        QFETCH(QPoint, pos);
        form->Picture2().setPicture(makePicture(test::noisyImage(40, 30, 7)));
        const Snapshot before = snapshot();
        clickWindowAt(pos);
        QVERIFY(snapshot() == before);
        QCOMPARE(opened, 0);
        QCOMPARE(chooser.shown.size(), 0);
        QCOMPARE(warnings, 0);
    }

    void compositeAndClearButtons()
    {
        const QImage background = test::noisyImage(60, 40, 1);
        const QImage foreground = test::noisyImage(20, 10, 2);
        form->Picture1().setPicture(makePicture(foreground));
        form->Picture2().setPicture(makePicture(background));
        control<QAbstractButton>("Option3")->click();
        control<QAbstractButton>("Cmdunite")->click();
        // After a composite Picture3 holds the background as its picture, with the foreground
        // painted over it. That is why clearing brings back the plain background and not an empty
        // pane.
        QCOMPARE(form->Picture3().Picture(), form->Picture2().Picture());
        QCOMPARE(control("Picture3")->size(), QSize(64, 44));
        const QImage shown = form->Picture3().Image();
        // At position (0, 0) in mode 3 the 20 by 10 foreground covers the top left corner
        // unchanged. The next line compares the columns from 20 on, where the background must be
        // untouched.
        QCOMPARE(shown.copy(0, 0, 20, 10), foreground);
        QCOMPARE(shown.copy(20, 0, 40, 40), background.copy(20, 0, 40, 40));
        control<QAbstractButton>("CmdCls")->click();
        QCOMPARE(form->Picture3().Image(), background);
    }

    void keysClickAFocusedCommandButton_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        for (const char *button : {"CmdFore", "CmdBack", "Cmdunite", "CmdCls", "CmdSave"}) {
            QTest::addRow("%s: Return", button) << button << int(Qt::Key_Return);
            QTest::addRow("%s: keypad Enter", button) << button << int(Qt::Key_Enter);
            QTest::addRow("%s: Space", button) << button << int(Qt::Key_Space);
        }
    }

    // One click per key press, and only for the button that has the focus.
    void keysClickAFocusedCommandButton()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // QSignalSpy cannot be copied, while the elements of a QList must be, so each spy is held
        // by a shared_ptr.
        QList<std::pair<QString, std::shared_ptr<QSignalSpy>>> spies;
        for (const char *name : {"CmdFore", "CmdBack", "Cmdunite", "CmdCls", "CmdSave"})
            spies.append(
                {name, std::make_shared<QSignalSpy>(control<QAbstractButton>(name), &QAbstractButton::clicked)});
        QWidget *target = control(button.toLatin1().constData());
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target);
        QTest::keyClick(target, Qt::Key(key));
        // The name is part of both compared pairs so that a failure can say which button it was.
        // The focused button must count 1 and the other four 0, which also catches a double click.
        for (const auto &[name, spy] : spies)
            QCOMPARE(std::pair(name, int(spy->count())), std::pair(name, name == button ? 1 : 0));
        if (button == "CmdFore" || button == "CmdBack" || button == "CmdSave")
            QCOMPARE(chooser.shown.size(), 1); // the command itself ran: it asked for a file
    }

    void returnElsewhereClicksNothing()
    {
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // A slider, a mode button and a pane: Return must not fall through from any of these to a
        // default button of the window.
        for (const char *name : {"SliderX", "Option1", "Picture1"}) {
            control(name)->setFocus();
            QTest::keyClick(control(name), Qt::Key_Return);
        }
        QCOMPARE(chooser.shown.size(), 0);
        QVERIFY(!form->Picture3().Picture());
        QCOMPARE(form->settings().PosX, qint16(0));
    }

    void focusedControlsShowIt_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name :
            {"CmdFore", "CmdBack", "Option1", "SliderX", "SliderY", "Cmdunite", "CmdSave", "CmdCls"})
            QTest::newRow(name) << name;
        QTest::newRow("Option3, once selected") << "Option3";
    }

    // Each control that takes the focus looks different with it and without it, whether the focus
    // came by a key or was set at start.
    void focusedControlsShowIt()
    {
        QFETCH(QString, name);
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QWidget *widget = control(name.toLatin1().constData());
        // A mode button is selected before either picture is taken, so that the two grabs differ
        // by the focus alone and not by the check mark. Clicking Option1, selected from the start,
        // changes nothing.
        if (auto *option = qobject_cast<QAbstractButton *>(widget); option && option->isCheckable())
            option->click();
        control("Picture2")->setFocus();
        QApplication::processEvents();
        const QImage without = widget->grab().toImage();
        // A style may draw the focus mark only after keyboard use. This reason is not a key, so
        // the mark must show without one.
        widget->setFocus(Qt::OtherFocusReason);
        QCOMPARE(QApplication::focusWidget(), widget);
        QApplication::processEvents();
        const QImage withFocus = widget->grab().toImage();
        QVERIFY2(withFocus != without, "the focus does not show");
        // Leaving as if by Tab and grabbing again shows that the mark goes away and leaves nothing
        // behind.
        control("Picture2")->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        QCOMPARE(widget->grab().toImage(), without);
    }

    // The panes belong to their widgets: a window with pictures, a painting and a pane grown past
    // its design size goes down cleanly (the sanitizer build sees any use after free).
    void closingWithPaintedPanes()
    {
        form->Picture1().setPicture(makePicture(test::noisyImage(300, 250, 3)));
        form->Picture2().setPicture(makePicture(test::noisyImage(60, 40, 4)));
        control<QAbstractButton>("Cmdunite")->click();
        QVERIFY(form->Picture3().hasPainting());
        // Gives the pane the focus, so the window is destroyed while one of its painted panes is
        // the focus widget.
        control("Picture3")->setFocus();
        form->close();
        // Destroys the window within the test, so a fault in tearing it down is reported here. The
        // reset in cleanup() then finds it empty.
        form.reset();
        QVERIFY(!form);
    }

    // withoutADisplay_data() expects the same number from --version, so a new version has to be
    // entered in both places.
    void versionIsTheProjects() { QCOMPARE(QApplication::applicationVersion(), QStringLiteral("1.0.0.0")); }

    // A null background means that Picture2 is left empty. The rows cover the pane with nothing in
    // it, with a painting, and cleared again, for an opaque and a translucent background.
    void resultPaneShowsWhatItSaves_data()
    {
        QTest::addColumn<QImage>("background");
        QTest::addColumn<bool>("composite");
        QTest::addColumn<bool>("clear");
        const QImage opaque = test::noisyImage(60, 40, 5);
        const QImage translucent = test::noisyImage(60, 40, 6, -1);
        QTest::newRow("at start") << QImage() << false << false;
        QTest::newRow("after a composite") << opaque << true << false;
        QTest::newRow("after a composite and a clear") << opaque << true << true;
        QTest::newRow("background with transparency, cleared") << translucent << true << true;
        QTest::newRow("background with transparency, painted") << translucent << true << false;
    }

    // Drawn from the persistent image or, without a painting, from the layers: the same pixels.
    void resultPaneShowsWhatItSaves()
    {
        QFETCH(QImage, background);
        QFETCH(bool, composite);
        QFETCH(bool, clear);
        form->Picture1().setPicture(makePicture(test::noisyImage(20, 10, 7, 200)));
        if (!background.isNull())
            form->Picture2().setPicture(makePicture(background));
        if (composite)
            control<QAbstractButton>("Cmdunite")->click();
        if (clear)
            control<QAbstractButton>("CmdCls")->click();
        QWidget *pane = control("Picture3");
        const QImage shown = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The grab includes the border, so 2 pixels are cut from each side before comparing: a 64
        // by 44 pane leaves 60 by 40.
        const QSize inner = pane->size() - QSize(4, 4);
        COMPARE_IMAGES(shown.copy(QRect(QPoint(2, 2), inner)), form->Picture3().Image());
    }

    // Every descendant is listed, including those inside Frame1. The two lists match item by item
    // only if resizing also creates and removes no widget.
    void resizingMovesNoControl()
    {
        QList<QRect> before;
        for (QWidget *w : form->findChildren<QWidget *>())
            before << w->geometry();
        form->resize(300, 200);
        form->showMaximized();
        QList<QRect> after;
        for (QWidget *w : form->findChildren<QWidget *>())
            after << w->geometry();
        QCOMPARE(after, before);
    }

    // A grown source pane passes under the buttons, frame and sliders, over the labels; Picture2
    // passes under everything but Picture1.
    void growingPanesStackAsCreated_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::addColumn<QSize>("pictureSize");
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QString>("onTop");
        QTest::newRow("Picture1 under CmdFore") << "Picture1" << QSize(700, 600) << QPoint(20, 270) << "CmdFore";
        QTest::newRow("Picture1 under SliderX") << "Picture1" << QSize(700, 600) << QPoint(100, 398) << "SliderX";
        QTest::newRow("Picture1 under Picture3") << "Picture1" << QSize(700, 600) << QPoint(400, 400) << "Picture3";
        QTest::newRow("Picture1 under Picture2") << "Picture1" << QSize(700, 600) << QPoint(400, 100) << "Picture2";
        QTest::newRow("Picture1 over Label1") << "Picture1" << QSize(700, 600) << QPoint(20, 398) << "Picture1";
        QTest::newRow("Picture1 over Label5") << "Picture1" << QSize(700, 600) << QPoint(100, 560) << "Picture1";
        QTest::newRow("Picture2 under Picture3") << "Picture2" << QSize(500, 500) << QPoint(400, 400) << "Picture3";
        QTest::newRow("Picture2 over Picture1") << "Picture2" << QSize(500, 500) << QPoint(400, 100) << "Picture2";
    }

    void growingPanesStackAsCreated()
    {
        QFETCH(QString, pane);
        QFETCH(QSize, pictureSize);
        QFETCH(QPoint, pos);
        QFETCH(QString, onTop);
        PictureBox &box = pane == "Picture1" ? form->Picture1() : form->Picture2();
        // Taken before the picture is set, to show that the pane grows to the right and down while
        // its top left corner stays.
        const QPoint corner = form->findChild<QWidget *>(pane)->pos();
        box.setPicture(makePicture(test::solidImage(pictureSize.width(), pictureSize.height(), 0xFF808080)));
        // Both panes must be large here, or "Picture2 over Picture1" would prove nothing: at its
        // design size Picture1 does not reach (400, 100).
        if (pane == "Picture2")
            form->Picture1().setPicture(makePicture(test::solidImage(700, 600, 0xFF404040)));
        QCOMPARE(form->findChild<QWidget *>(pane)->geometry(), QRect(corner, pictureSize + QSize(4, 4)));
        // childAt() gives the innermost widget, which may be part of a control, so the loop climbs
        // to the direct child of the window, whose name the row expects.
        QWidget *hit = form->childAt(pos);
        while (hit && hit->parentWidget() != form.get())
            hit = hit->parentWidget();
        QVERIFY(hit);
        QCOMPARE(hit->objectName(), onTop);
        // The range belongs to the design size of Picture1: a picture of 700 by 600 must not
        // stretch it.
        QCOMPARE(control<QSlider>("SliderX")->maximum(), 3225);
        QCOMPARE(control<QSlider>("SliderY")->maximum(), 3120);
    }
};

// Creates the QApplication that qApp refers to and then runs the slots. The moc output is included
// after the class because a Q_OBJECT class declared in a .cpp file is compiled together with it.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
