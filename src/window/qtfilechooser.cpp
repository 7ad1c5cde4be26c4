#include "window/qtfilechooser.h"

#include <QDir>
#include <QFileDialog>

namespace picunite {

std::optional<QString> QtFileChooser::chooseOpen(const FileDialogSettings &settings)
{
    return choose(settings, false);
}

std::optional<QString> QtFileChooser::chooseSave(const FileDialogSettings &settings)
{
    return choose(settings, true);
}

std::optional<QString> QtFileChooser::choose(const FileDialogSettings &settings, bool save)
{
    QFileDialog dialog(m_parent, settings.DialogTitle);
    dialog.setObjectName(QStringLiteral("CmnDlg1"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (settings.FileName.isEmpty())
        dialog.setDirectory(QDir::home());
    else
        dialog.selectFile(settings.FileName);
    // After the file: selectFile() makes the dialog list that file whatever filter was set before it.
    dialog.setNameFilters(qtNameFilters(settings.Filter));
    // Must precede exec(), which would otherwise make the dialog block the whole application
    // instead of its parent window.
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // Accepting without a name counts as cancelling, so a returned path is never empty.
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

} // namespace picunite
