// A second reference for start-up: the bare window with one line of Chinese text, so that what the
// first text costs (fontconfig and a CJK font) can be told apart from what picunite adds.
#include <QApplication>
#include <QLabel>
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("图片合成软件(澄枫资源专用版)"));
    window.resize(619, 569);
    QLabel label(QStringLiteral("左右移动"), &window);
    window.show();
    return app.exec();
}
