#include "application.h"
#include "form1.h"
#include "qtfilechooser.h"
#include "sandbox/sandbox.h"

#include <QApplication>

// The window reads no command line: arguments are ignored.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The first decoding process starts while the window comes up (imagefiles/sandbox).
    picunite::imagefiles::sandbox::prepare();
    picunite::setUpApplication(app);

    picunite::QtFileChooser chooser;
    picunite::Form1 window({&chooser, {}, {}});
    chooser.setParentWindow(&window);
    window.start();
    return app.exec();
}
