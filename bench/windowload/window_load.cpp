// One window loading one picture file R times into Picture1, end to end: from the command to the
// pane painted with the new picture. MODE "thread" is the window's own CmdFore (the file read on
// the load thread while the window's events run); "inline" is the load command as it was before,
// the file read on the window's thread. Prints the seconds of each load after a first one, which
// starts the decoding process. bench/windowload/run-windowload runs both side by side.
//
//     window_load thread|inline FILE ROUNDS

#include "imagefiles/sandbox/sandbox.h"
#include "window/busycursor.h"
#include "window/form1.h"

#include <QAbstractButton>
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace picunite;

namespace {

class FixedChooser : public FileChooser
{
public:
    explicit FixedChooser(QString file)
        : m_file(std::move(file))
    { }
    std::optional<QString> chooseOpen(const FileDialogSettings &) override { return m_file; }
    std::optional<QString> chooseSave(const FileDialogSettings &) override { return std::nullopt; }

private:
    QString m_file;
};

// The load command before the load thread, word for word but for its warning.
bool loadOnThisThread(Form1 &form)
{
    CommonDialog &dialog = form.CmnDlg1();
    dialog.settings.DialogTitle = QStringLiteral("打开");
    if (!dialog.ShowOpen())
        return false;
    const BusyCursor busy;
    LoadResult loaded = LoadPicture(dialog.settings.FileName);
    if (!loaded)
        return false;
    form.Picture1().setPicture(std::move(loaded.picture));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (std::strcmp(argv[1], "thread") != 0 && std::strcmp(argv[1], "inline") != 0)) {
        std::fprintf(stderr, "usage: window_load thread|inline FILE ROUNDS\n");
        return 2;
    }
    const bool onThread = std::strcmp(argv[1], "thread") == 0;
    const int rounds = std::atoi(argv[3]);
    QApplication app(argc, argv);
    imagefiles::sandbox::prepare();
    FixedChooser chooser(QString::fromLocal8Bit(argv[2]));
    int warnings = 0;
    Form1 form({&chooser, [](const QUrl &) { return true; },
        [&](const QString &message) {
            ++warnings;
            std::fprintf(stderr, "%s\n", qPrintable(message));
        }});
    form.start();
    QApplication::processEvents();
    auto *CmdFore = static_cast<QAbstractButton *>(form.control("CmdFore"));

    for (int i = 0; i <= rounds; ++i) {
        form.Picture1().setPicture({});
        QApplication::processEvents();
        const auto start = std::chrono::steady_clock::now();
        if (onThread)
            CmdFore->click();
        else if (!loadOnThisThread(form))
            return 1;
        form.control("Picture1")->repaint();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (warnings || !form.Picture1().Picture())
            return 1;
        if (i > 0)
            std::printf("%.6f\n", took.count());
    }
    return 0;
}
