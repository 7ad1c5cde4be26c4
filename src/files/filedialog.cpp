/*
 * Hands the remembered settings to the chooser and keeps the name it returns for the next call,
 * and separately rewrites filter text into Qt's form.
 */
#include "files/filedialog.h"

namespace picunite {

bool CommonDialog::ShowOpen()
{
    return take(m_chooser.chooseOpen(settings));
}

bool CommonDialog::ShowSave()
{
    return take(m_chooser.chooseSave(settings));
}

bool CommonDialog::take(std::optional<QString> chosen)
{
    if (!chosen)
        return false;
    settings.FileName = std::move(*chosen);
    return true;
}

QStringList qtNameFilters(const QString &filter)
{
    QStringList entries;
    if (filter.isEmpty())
        return entries;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Steps by pairs: "A|*.x|B" gives "A (*.x)" and "B (*)".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        QStringList patterns;
        if (i + 1 < parts.size())
            patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns)
            pattern = pattern.trimmed();
        // Trimming can empty a pattern that SkipEmptyParts let through: "*.bmp; ;*.png" ends as
        // "*.bmp *.png".
        patterns.removeAll(QString());
        if (patterns.isEmpty())
            patterns << QStringLiteral("*");
        entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return entries;
}

} // namespace picunite
