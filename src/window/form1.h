#pragma once

#include "filecommands.h"
#include "filedialog.h"
#include "forumlinks.h"
#include "picturebox.h"
#include "settings.h"

#include <QWidget>
#include <map>
#include <memory>
#include <string>

class QSlider;

namespace picunite {

// The one window: its twenty controls built from the control table, the three panes' models, the
// composition settings, the file dialog, and the thirteen event handlers.
class Form1 : public QWidget
{
    Q_OBJECT
public:
    struct Services
    {
        FileChooser *chooser = nullptr; // required
        UrlOpener openUrl; // empty: the desktop's opener
        WarningSink warn; // empty: a modal warning box over the window
    };

    // Creates the window hidden, creates its controls in table order and runs the Load initialisation.
    explicit Form1(Services services);
    ~Form1() override;

    // Shows the window and gives the focus to the first control in tab order that takes it.
    void start();

    PictureBox &Picture1() { return *m_picture1; }
    PictureBox &Picture2() { return *m_picture2; }
    PictureBox &Picture3() { return *m_picture3; }
    const CompositionSettings &settings() const { return m_settings; }
    CommonDialog &CmnDlg1() { return m_dialog; }

    // A control by its design name.
    QWidget *control(const char *name) const;

private:
    void createControls();
    void stackControls();
    void orderTabs();
    void connectEvents();
    QWidget *focusAtStart() const;

    void Form_Load();
    void CmdFore_Click();
    void CmdBack_Click();
    void Cmdunite_Click();
    void CmdCls_Click();
    void CmdSave_Click();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void SliderX_Scroll();
    void SliderY_Scroll();
    void Label3_Click();
    void Label4_Click();

    void warn(const QString &message);
    CommandFeedback feedback();
    QSlider *slider(const char *name) const;

    Services m_services;
    std::unique_ptr<PictureBox> m_picture1;
    std::unique_ptr<PictureBox> m_picture2;
    std::unique_ptr<PictureBox> m_picture3;
    CompositionSettings m_settings;
    CommonDialog m_dialog;
    std::map<std::string, QWidget *> m_controls;
};

} // namespace picunite
