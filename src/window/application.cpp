#include "window/application.h"

#include "version.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QStyleFactory>
#include <QTranslator>

namespace picunite {

void setUpApplication(QApplication &app)
{
    QApplication::setApplicationName(QStringLiteral("picunite"));
    QApplication::setApplicationVersion(QString::fromLatin1(VersionText));
    QApplication::setDesktopFileName(QStringLiteral("org.picunite.Picunite"));
    // Read as PNG and nothing else: detecting the format would load every image plugin at start-up.
    QImageReader icon(QStringLiteral(":/picunite/picunite-32.png"), "png");
    icon.setAutoDetectImageFormat(false);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon.read())));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));

    // "宋体" is not installed on Linux; these Song faces take its place for the link labels.
    QFont::insertSubstitutions(
        QStringLiteral("宋体"), {QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Serif CJK SC")});
    // Named explicitly, so that Han characters get their Simplified Chinese forms.
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(12); // 9 pt at 96 dpi
    QApplication::setFont(font);

    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
}

} // namespace picunite
