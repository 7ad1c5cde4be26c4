#include "imagefiles/sandbox/sandbox.h"
#include "window/application.h"
#include "window/form1.h"
#include "window/launch.h"
#include "window/qtfilechooser.h"

#include <QApplication>
#include <memory>

// The window reads no command line: arguments are ignored, but for --help and --version.
int main(int argc, char *argv[])
{
    if (const std::optional<int> status = picunite::answerWithoutWindow(argc, argv))
        return *status;
    // Before any thread exists: the decoding template is forked from this process, with no exec
    // and no library load of its own.
    picunite::imagefiles::sandbox::forkTemplateAtStart(argc, argv);
    const std::unique_ptr<QApplication> app = picunite::makeApplication(argc, argv);
    // The first decoding process starts while the window comes up (imagefiles/sandbox).
    picunite::imagefiles::sandbox::prepare();
    picunite::setUpApplication(*app);

    picunite::QtFileChooser chooser;
    picunite::Form1 window({&chooser, {}, {}});
    chooser.setParentWindow(&window);
    window.start();
    return QApplication::exec();
}
