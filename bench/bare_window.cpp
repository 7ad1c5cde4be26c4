// The reference for start-up: a bare Qt Widgets window of the same size and title, built the same
// way, with nothing in it.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("图片合成软件(澄枫资源专用版)"));
    window.resize(619, 569);
    window.show();
    return app.exec();
}
