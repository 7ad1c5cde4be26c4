// Long use: the window's whole road (load both pictures, pick a mode, composite, clear, composite,
// save) over and over, printing the resident memory at the start, after 1,000 cycles and at the
// end. The growth after the first thousand must stay under 1 MB.
// Usage: soak [CYCLES] (default 10000)

#include "benchsupport.h"
#include "files/filedialog.h"
#include "picturebox/picturebox.h"
#include "window/form1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>

using namespace picunite;

namespace {

// Answers the open dialog with the foreground and background in turn, the save dialog with the result.
class Answers : public FileChooser
{
public:
    QString foreground, background, result;
    bool nextIsForeground = true;

    std::optional<QString> chooseOpen(const FileDialogSettings &) override
    {
        const QString name = nextIsForeground ? foreground : background;
        nextIsForeground = !nextIsForeground;
        return name;
    }
    std::optional<QString> chooseSave(const FileDialogSettings &) override { return result; }
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int cycles = argc >= 2 ? std::atoi(argv[1]) : 10000;

    QTemporaryDir dir;
    Answers answers;
    answers.foreground = dir.filePath(QStringLiteral("fg.png"));
    answers.background = dir.filePath(QStringLiteral("bg.bmp"));
    answers.result = dir.filePath(QStringLiteral("result.bmp"));
    bench::noisyImage(614, 460, 2, 160).save(answers.foreground);
    bench::noisyImage(1024, 768, 1, 255).save(answers.background);

    int warnings = 0;
    Form1 form({&answers, [](const QUrl &) { return true; }, [&](const QString &) { ++warnings; }});
    form.start();
    auto click = [&](const char *name) {
        static_cast<QAbstractButton *>(form.control(name))->click();
        QApplication::processEvents();
    };
    const char *modes[] = {"Option1", "Option2", "Option3"};

    double start = 0;
    double atThousand = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        click("CmdFore");
        click("CmdBack");
        click(modes[cycle % 3]);
        click("Cmdunite");
        click("CmdCls");
        click("Cmdunite");
        click("CmdSave");
        if (cycle == 0)
            start = bench::residentKiB();
        if (cycle + 1 == 1000)
            atThousand = bench::residentKiB();
    }
    const double end = bench::residentKiB();
    std::printf("cycles: %d, warnings: %d\n", cycles, warnings);
    std::printf("resident: after the first cycle %.0f KiB, at the end %.0f KiB\n", start, end);
    if (cycles >= 1000)
        std::printf(
            "after 1000 cycles %.0f KiB; growth since: %.0f KiB (goal: under 1024)\n", atThousand, end - atThousand);
    return warnings == 0 ? 0 : 1;
}
