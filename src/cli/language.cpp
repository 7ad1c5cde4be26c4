#include "cli/language.h"

#include "imagefiles/sandbox/sandbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

namespace picunite::cli {

namespace {

// The language part of a locale or LANGUAGE entry: "zh_CN.UTF-8@x" -> "zh".
QString languageOf(const QString &entry)
{
    qsizetype end = 0;
    while (end < entry.size() && entry[end].isLetter())
        ++end;
    return entry.left(end).toLower();
}

bool isCLocale(const QString &locale)
{
    return locale.isEmpty() || locale == QLatin1String("C") || locale == QLatin1String("POSIX")
        || locale.startsWith(QLatin1String("C."));
}

} // namespace

Language languageFor(const std::function<QString(const char *)> &environment)
{
    QString locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment(name);
        if (!locale.isEmpty())
            break;
    }
    if (isCLocale(locale))
        return Language::English;
    QStringList preferences = environment("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    preferences << locale;
    for (const QString &entry : preferences) {
        const QString language = languageOf(entry);
        if (language == QLatin1String("zh"))
            return Language::Chinese;
        if (language == QLatin1String("en"))
            return Language::English;
    }
    return Language::English;
}

void installCatalogues(Language language)
{
    // Held for the life of the process: QCoreApplication keeps only pointers.
    static QTranslator catalogue;
    const QString file = language == Language::Chinese ? QStringLiteral(":/i18n/picunite-cli_zh_CN.qm")
                                                       : QStringLiteral(":/i18n/picunite-causes_en.qm");
    if (catalogue.load(file))
        QCoreApplication::installTranslator(&catalogue);
    // The causes are worded where the pictures are decoded: in the decoding processes too.
    if (QFile compiled(file); compiled.open(QIODevice::ReadOnly))
        imagefiles::sandbox::setCatalogue(compiled.readAll());
}

} // namespace picunite::cli
