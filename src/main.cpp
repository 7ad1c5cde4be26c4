#include "application.h"
#include "form1.h"
#include "qtfilechooser.h"

#include <QApplication>

// The window reads no command line: arguments are ignored.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    picunite::setUpApplication(app);

    picunite::QtFileChooser chooser;
    picunite::Form1 window({&chooser, {}, {}});
    chooser.setParentWindow(&window);
    window.start();
    return app.exec();
}
