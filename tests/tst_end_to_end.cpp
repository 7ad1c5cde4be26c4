// The whole window on a real X server, its file dialog answered the way a person answers it:
// load a foreground and a background, pick a mode, composite, save, and look at the file.

#include "testsupport.h"
#include "window/application.h"
#include "window/form1.h"
#include "window/qtfilechooser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImageReader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <optional>

using namespace picunite;

namespace {

// What the dialog showed before it was answered.
struct Visit
{
    bool shown = false;
    QString title;
    QString fileType;
    QStringList listed; // the files (not folders) it listed in the folder looked at
    bool focused = false; // its name field had the focus when the answer was typed
    bool stuck = false; // still open after the answer, so the driver closed it
};

QFileDialog *openFileDialog()
{
    if (auto *modal = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()))
        return modal;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Lists the files in `folder` as the dialog shows them, once its model has read the folder: the
// folder `sub` (folders are listed whatever the filter) shows that it has.
std::optional<QStringList> filesListed(QFileDialog &dialog, const QString &folder)
{
    auto *model = dialog.findChild<QFileSystemModel *>();
    if (!model)
        return std::nullopt;
    const QModelIndex parent = model->index(folder);
    QStringList files;
    bool read = false;
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex child = model->index(row, 0, parent);
        if (!model->isDir(child))
            files << model->fileName(child);
        else if (model->fileName(child) == QLatin1String("sub"))
            read = true;
    }
    files.sort();
    return read ? std::optional(files) : std::nullopt;
}

// Types over whatever the field holds, as a person does (select all, type), then Return. A
// completion list that opened while typing would take the Return from the keyboard: Escape
// closes it first and leaves the text.
void typeAnswer(QLineEdit *edit, const QString &text)
{
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
    if (QWidget *popup = QApplication::activePopupWidget())
        QTest::keyClick(popup, Qt::Key_Escape);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Clicks `button` and plays the person at the file dialog that it opens: brings the dialog to the
// front, waits until it has listed `folder`, notes what it shows, then types `answer` and Return,
// or cancels when there is no answer. Never leaves a dialog or a message box open.
//
// Qt's dialog reads a typed name differently when its name field lacks the focus (a matching
// file then replaces the text by its bare name), so the dialog is activated as a window manager
// would; on a bare X server Qt then sets the input focus itself.
Visit clickAndAnswer(QWidget *button, const QString &folder, const std::optional<QString> &answer)
{
    Visit visit;
    QPointer<QFileDialog> dialog;
    enum { Appearing, Activating, Listing, Closing, Done } phase = Appearing;
    int polls = 0;
    constexpr int PatientPolls = 500; // 10 s at 20 ms: far beyond what any step takes here

    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++polls;
        const bool patient = polls < PatientPolls;
        if (phase != Appearing && !dialog)
            phase = Done;
        switch (phase) {
        case Appearing:
            dialog = openFileDialog();
            if (!dialog) {
                if (!patient)
                    phase = Done;
                return;
            }
            visit.shown = true;
            visit.title = dialog->windowTitle();
            dialog->activateWindow();
            phase = Activating;
            polls = 0;
            return;
        case Activating:
            if (!dialog->isActiveWindow() && patient)
                return;
            phase = Listing;
            polls = 0;
            return;
        case Listing: {
            const std::optional<QStringList> listed = filesListed(*dialog, folder);
            if (!listed && patient)
                return;
            visit.listed = listed.value_or(QStringList{"(folder not read)"});
            if (auto *combo = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
                visit.fileType = combo->currentText();
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            visit.focused = edit && edit->hasFocus();
            if (answer && edit)
                typeAnswer(edit, *answer);
            else
                dialog->reject();
            phase = Closing;
            polls = 0;
            return;
        }
        case Closing:
            if (dialog->isVisible() && patient)
                return;
            if (dialog->isVisible()) {
                visit.stuck = true;
                // A "file not found" box would keep its own loop running inside the dialog's.
                for (QWidget *widget : QApplication::topLevelWidgets())
                    if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                        box->reject();
                dialog->reject();
            }
            phase = Done;
            return;
        case Done:
            timer.stop();
            return;
        }
    });
    timer.start();
    // The click returns once the command has run, the dialog's own event loop included.
    QTest::mouseClick(button, Qt::LeftButton);
    timer.stop();
    return visit;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }

    void loadCompositeSaveThroughTheRealDialog()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QImage fore = test::noisyImage(7, 5, 11);
        const QImage back = test::noisyImage(11, 9, 12);
        QVERIFY(fore.save(dir.filePath("fore.png")));
        QVERIFY(back.save(dir.filePath("back.png")));
        QFile notes(dir.filePath("notes.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("not a picture\n") > 0);
        notes.close();
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        // The dialog's first use opens the home folder.
        qputenv("HOME", QFile::encodeName(dir.path()));

        int warnings = 0;
        QtFileChooser chooser;
        Form1 form({&chooser, {}, [&](const QString &) { ++warnings; }});
        chooser.setParentWindow(&form);
        form.start();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto *sliderX = qobject_cast<QSlider *>(form.control("SliderX"));
        auto *sliderY = qobject_cast<QSlider *>(form.control("SliderY"));
        const QList<int> sliderMaxima{sliderX->maximum(), sliderY->maximum()};

        // No filter yet: every file is listed.
        const QStringList everyFile{"back.png", "fore.png", "notes.txt"};
        Visit visit = clickAndAnswer(form.control("CmdFore"), dir.path(), dir.filePath("fore.png"));
        QVERIFY(visit.shown);
        QVERIFY(visit.focused);
        QVERIFY(!visit.stuck);
        QCOMPARE(visit.title, QStringLiteral("打开"));
        QCOMPARE(visit.listed, everyFile);
        QVERIFY(form.Picture1().Picture());
        QCOMPARE(form.Picture1().Picture()->image(), fore);
        QCOMPARE(form.Picture1().Width(), float((7 + 4) * 15));
        // The sliders keep the ranges the window started with.
        QCOMPARE((QList<int>{sliderX->maximum(), sliderY->maximum()}), sliderMaxima);

        visit = clickAndAnswer(form.control("CmdBack"), dir.path(), dir.filePath("back.png"));
        QVERIFY(visit.shown);
        QVERIFY(!visit.stuck);
        QCOMPARE(visit.title, QStringLiteral("打开"));
        QCOMPARE(visit.listed, everyFile);
        QVERIFY(form.Picture2().Picture());
        QCOMPARE(form.Picture2().Picture()->image(), back);

        QTest::mouseClick(form.control("Option2"), Qt::LeftButton);
        QCOMPARE(form.settings().UniteMode, qint16(2));
        // 90 and 30 twips: 6 and 2 pixels; the foreground runs past the right edge.
        sliderX->setValue(90);
        sliderY->setValue(30);
        QTest::mouseClick(form.control("Cmdunite"), Qt::LeftButton);
        const QImage expected = test::expectedComposite(back, fore, {6, 2}, 2);
        QCOMPARE(form.Picture3().Image(), expected);

        const QString result = dir.filePath("result.bmp");
        visit = clickAndAnswer(form.control("CmdSave"), dir.path(), result);
        QVERIFY(visit.shown);
        QVERIFY(!visit.stuck);
        QCOMPARE(visit.title, QStringLiteral("保存"));
        QCOMPARE(visit.fileType, QStringLiteral("位图文件(*.bmp)"));
        QCOMPARE(visit.listed, QStringList());
        QFile saved(result);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        QVERIFY(bytes.startsWith("BM"));
        QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 28), quint16(24));
        QImageReader reader(result, "bmp");
        QCOMPARE(reader.read().convertToFormat(QImage::Format_RGB32), expected);

        // The open dialog after the save keeps the bitmap filter; a cancel changes nothing.
        const PictureRef foreBefore = form.Picture1().Picture();
        visit = clickAndAnswer(form.control("CmdFore"), dir.path(), std::nullopt);
        QVERIFY(visit.shown);
        QCOMPARE(visit.title, QStringLiteral("打开"));
        QCOMPARE(visit.fileType, QStringLiteral("位图文件(*.bmp)"));
        QCOMPARE(visit.listed, QStringList{"result.bmp"});
        QCOMPARE(form.Picture1().Picture(), foreBefore);
        QCOMPARE(form.CmnDlg1().settings.FileName, result);
        QCOMPARE(warnings, 0);
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
