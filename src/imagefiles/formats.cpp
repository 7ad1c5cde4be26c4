/*
 * Joins the rows of every format folder into one table and answers each lookup by walking it from
 * the start, so the first row that fits wins. The pointers handed out lead into that table, which
 * is built once and not changed afterwards. Writing through Qt is also here, for rows that share
 * it.
 */
#include "imagefiles/formats.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/formatfolders.h" // generated: every format folder's face, in the table's order

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>

#include <vector>

namespace picunite::imagefiles {

namespace {

const std::vector<FormatRow> &rows()
{
    // Built on first use; a push_back after that could move the rows and leave earlier pointers
    // dangling.
    static const std::vector<FormatRow> table = [] {
        std::vector<FormatRow> all;
        for (const auto folderRows : FormatFolders)
            for (const FormatRow &row : folderRows())
                all.push_back(row);
        return all;
    }();
    return table;
}

} // namespace

std::span<const FormatRow> formatTable()
{
    return rows();
}

const FormatRow *formatNamed(QByteArrayView name)
{
    // An exact comparison: "PNG" does not find "png" here, while writerNamed lowers the case
    // first.
    for (const FormatRow &row : rows())
        if (name == row.name)
            return &row;
    return nullptr;
}

const FormatRow *sniffFormat(Bytes file, const QString &fileName)
{
    const FormatRow *found = nullptr;
    for (const FormatRow &row : rows())
        if (row.matches && row.matches(file)) {
            found = &row;
            break;
        }
    // A strong signature settles the matter whatever the file is called. Otherwise the suffix may
    // pick a row that has no signature, so a weak match named "x.TGA" becomes TGA; if no such row
    // fits, the weak match stands.
    if (!found || found->weakSignature) {
        const QString suffix = QFileInfo(fileName).suffix().toLower();
        for (const FormatRow &row : rows())
            if (!row.matches && !suffix.isEmpty() && suffixesOf(row).contains(suffix))
                return &row;
    }
    return found;
}

const char *formatName(const FormatRow *format)
{
    return format ? format->name : "";
}

bool readByModule(const FormatRow *format)
{
    return format && format->inModule;
}

QStringList suffixesOf(const FormatRow &row)
{
    return QString::fromLatin1(row.suffixes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const FormatRow *writerNamed(QByteArrayView name)
{
    const QString wanted = QString::fromLatin1(name).toLower();
    // Rows without a writer are passed over, so a format that is only read gives null.
    for (const FormatRow &row : rows())
        if (row.write && (wanted == QLatin1String(row.name) || suffixesOf(row).contains(wanted)))
            return &row;
    return nullptr;
}

QStringList readFormatLabels()
{
    QStringList labels;
    for (const FormatRow &row : rows())
        if (!labels.contains(QLatin1String(row.label)))
            labels << QLatin1String(row.label);
    return labels;
}

QStringList writtenSuffixes()
{
    QStringList suffixes;
    for (const FormatRow &row : rows())
        if (row.write)
            suffixes << suffixesOf(row);
    return suffixes;
}

bool isStoredForm(const QImage &image)
{
    return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
}

WriteResult writeWithQt(const QImage &image, Sink &sink, const char *format)
{
    // Encoded into memory first, so an encoder that fails partway leaves nothing in the sink.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return {causes::writeFailed()};
    return sink.write(bytes.constData(), std::size_t(bytes.size())) ? WriteResult{}
                                                                    : WriteResult{causes::writeFailed()};
}

} // namespace picunite::imagefiles
