#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace picunite {

// What the window's one file dialog remembers from one use to the next, whichever command used it.
// All three start empty.
struct FileDialogSettings
{
    QString DialogTitle;
    QString Filter; // "description|pattern|description|pattern…"; empty lists every file
    QString FileName; // the file chosen last, folder and name
};

// Shows a file dialog with the given settings; the chosen name, or nothing for a cancel.
// The real one is Qt's file dialog; tests put a scripted one in its place.
class FileChooser
{
public:
    virtual ~FileChooser() = default;
    virtual std::optional<QString> chooseOpen(const FileDialogSettings &settings) = 0;
    virtual std::optional<QString> chooseSave(const FileDialogSettings &settings) = 0;
};

// CmnDlg1: the settings and the two calls of the window's file dialog.
class CommonDialog
{
public:
    explicit CommonDialog(FileChooser &chooser)
        : m_chooser(chooser)
    { }

    FileDialogSettings settings;

    // True when the user chose a name, which is then in settings.FileName; false for a cancel,
    // which changes nothing.
    bool ShowOpen();
    bool ShowSave();

private:
    bool take(std::optional<QString> chosen);

    FileChooser &m_chooser;
};

// The filter text as Qt's file dialog takes it: one entry per description and pattern pair, the
// description shown exactly as written, the patterns (separated by ';') doing the filtering.
// "位图文件(*.bmp)|*.bmp" gives the one entry "位图文件(*.bmp) (*.bmp)", which the dialog shows as
// "位图文件(*.bmp)" when it hides filter details. A description without a pattern lists every file.
QStringList qtNameFilters(const QString &filter);

} // namespace picunite
