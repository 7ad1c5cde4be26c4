#pragma once

#include "files/filedialog.h"

class QWidget;

namespace picunite {

// Qt's own file dialog widget (not the desktop's native one, so it behaves alike everywhere),
// modal to the window, with the remembered title, filter and file name. It opens in the folder of
// the last chosen file, else in the user's home folder; no default suffix, no overwrite question.
class QtFileChooser : public FileChooser
{
public:
    void setParentWindow(QWidget *parent) { m_parent = parent; }

    std::optional<QString> chooseOpen(const FileDialogSettings &settings) override;
    std::optional<QString> chooseSave(const FileDialogSettings &settings) override;

private:
    std::optional<QString> choose(const FileDialogSettings &settings, bool save);

    QWidget *m_parent = nullptr;
};

} // namespace picunite
