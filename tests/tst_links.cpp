// The forum links: both labels open the very same page, through the desktop's opener, and nothing
// else happens to the window.

#include "links/forumlinks.h"
#include "testsupport.h"
#include "window/application.h"
#include "window/form1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

using namespace picunite;

// Drives a real, exposed form with window-level mouse clicks and checks which URL reaches its
// opener. The tests split by the opener they hand to makeForm: a recording one counts clicks in
// opened, while an empty one lets the click go on to the desktop, where PATH decides which program
// is found. Both tests that alter PATH save it first and put it back at the end, because the
// environment is shared by the whole process.
class TestLinks : public QObject
{
    Q_OBJECT

    test::ScriptedChooser chooser;
    QList<QUrl> opened;

    // The warning callback fails the running test if the form raises a warning. A null result
    // means the window was not exposed in time, so callers check it with QVERIFY before use.
    std::unique_ptr<Form1> makeForm(UrlOpener opener)
    {
        auto form = std::make_unique<Form1>(
            Form1::Services{&chooser, std::move(opener), [](const QString &) { QFAIL("no warning expected"); }});
        form->start();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return nullptr;
        return form;
    }

    // geometry() is relative to the label's parent, so its centre is a window position as long as
    // the label sits directly in the form.
    static void clickLabel(Form1 &form, const char *name) { clickAt(form, form.control(name)->geometry().center()); }

    // A click as the window system delivers it: to whichever label lies on top there.
    static void clickAt(Form1 &form, QPoint pos) { QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, pos); }

private slots:
    void initTestCase() { setUpApplication(*qApp); }

    void addressIsShownAndOpenedWithASlash()
    {
        QCOMPARE(QString::fromUtf16(ForumAddress), QString("http://bbs.example.org"));
        QCOMPARE(forumUrl().toString(), QString("http://bbs.example.org/"));
        QVERIFY(forumUrl().isValid());
        auto form = makeForm({});
        QVERIFY(form);
        const auto *label4 = qobject_cast<QLabel *>(form->control("Label4"));
        QCOMPARE(label4->text() + "/", forumUrl().toString());
        QCOMPARE(label4->textFormat(), Qt::PlainText);
        // The labels must look like plain text: no underline and no hand cursor.
        for (const char *name : {"Label3", "Label4"}) {
            const QWidget *label = form->control(name);
            QVERIFY(!label->font().underline());
            QCOMPARE(label->cursor().shape(), Qt::ArrowCursor);
        }
    }

    void eachLinkLabelOpensThePageOnce_data()
    {
        QTest::addColumn<QList<QPoint>>("clicks"); // in the window
        QTest::addColumn<int>("opens");
        // Label3 spans rows 504 to 528, Label4 528 to 552, Label5 552 to 568; where two overlap by
        // a row, the one created earlier (Label5, then Label4) lies on top.
        QTest::newRow("Label3") << QList<QPoint>{{100, 516}} << 1;
        QTest::newRow("Label4") << QList<QPoint>{{100, 540}} << 1;
        // Row 510 falls in Label3 and row 545 in Label4, so each label adds one open.
        QTest::newRow("two clicks open twice") << QList<QPoint>{{30, 510}, {200, 545}} << 2;
        // Row 528 belongs to both labels, yet the click must open the page once, not twice.
        QTest::newRow("Label4's top row, over Label3's bottom") << QList<QPoint>{{100, 528}} << 1;
        // Label5 lies on top at row 552 and takes the click, so Label4 must not react.
        QTest::newRow("Label4's bottom row, under Label5's top") << QList<QPoint>{{100, 552}} << 0;
        QTest::newRow("beside Label4's text, inside the label") << QList<QPoint>{{205, 535}} << 1;
        QTest::newRow("right of Label4") << QList<QPoint>{{215, 535}} << 0;
    }

    void eachLinkLabelOpensThePageOnce()
    {
        QFETCH(QList<QPoint>, clicks);
        QFETCH(int, opens);
        // The same test object runs every data row, so URLs from the row before must go first.
        opened.clear();
        auto form = makeForm([this](const QUrl &url) {
            opened << url;
            return true;
        });
        QVERIFY(form);
        const CompositionSettings before = form->settings();
        const QImage resultBefore = form->Picture3().Image();
        for (const QPoint &pos : clicks)
            clickAt(*form, pos);
        // The count is compared first because the loop below checks nothing when no URL was
        // opened.
        QCOMPARE(opened.size(), opens);
        for (const QUrl &url : opened)
            QCOMPARE(url, forumUrl());
        QCOMPARE(form->settings().UniteMode, before.UniteMode);
        QCOMPARE(form->settings().PosX, before.PosX);
        QCOMPARE(form->Picture3().Image(), resultBefore);
        QVERIFY(form->isVisible());
        QCOMPARE(chooser.shown.size(), 0);
    }

    // Without any browser on the desktop the click does nothing visible, and the window goes on.
    void noBrowserLeavesTheWindowWorking()
    {
        QTemporaryDir empty;
        const QByteArray path = qgetenv("PATH");
        // With an empty directory as PATH and both browser variables unset, Qt's lookup finds no
        // program to start.
        qputenv("PATH", empty.path().toLocal8Bit());
        qunsetenv("BROWSER");
        qunsetenv("DEFAULT_BROWSER");
        auto form = makeForm({});
        QVERIFY(form);
        // This has to be set before the click, and the test also fails if the message does not
        // come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unable to detect a web browser.*"));
        clickLabel(*form, "Label3");
        qputenv("PATH", path);
        // A mode change after the failed open shows that the form still handles input.
        qobject_cast<QAbstractButton *>(form->control("Option2"))->click();
        QCOMPARE(form->settings().UniteMode, qint16(2));
    }

    // The whole road from a click to the desktop's opener: a stand-in xdg-open records its arguments.
    void realClickReachesTheDesktopOpener()
    {
        QTemporaryDir bin;
        const QString record = bin.filePath("opened.txt");
        QFile script(bin.filePath("xdg-open"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Each argument goes on its own line and is appended, so two launches with one URL each
        // leave two lines.
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$PICUNITE_OPENED\"\n");
        // The script must be flushed and closed before it is run, since Linux refuses to execute a
        // file still open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
        qputenv("PICUNITE_OPENED", record.toLocal8Bit());

        auto form = makeForm({});
        QVERIFY(form);
        clickLabel(*form, "Label3");
        clickLabel(*form, "Label4");
        // Reads the record afresh on each call; a file not yet written counts as no lines.
        auto lines = [&] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                                  : QStringList();
        };
        // The opener runs as a separate process, so the record is polled for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 2, 10000);
        QCOMPARE(lines(), (QStringList{"http://bbs.example.org/", "http://bbs.example.org/"}));
        qputenv("PATH", path);
    }
};

QTEST_MAIN(TestLinks)
#include "tst_links.moc"
