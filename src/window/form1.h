#pragma once

#include "composition/settings.h"
#include "files/filecommands.h"
#include "files/filedialog.h"
#include "links/forumlinks.h"
#include "picturebox/picturebox.h"

#include <QWidget>
#include <map>
#include <memory>
#include <string>

namespace picunite {

class ClickLabel;
class CommandButton;
class EtchedFrame;
class FocusSlider;
class ModeButton;
class PictureBoxWidget;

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
        PictureLoader load = LoadPicture; // tests: a stand-in
    };

    // Creates the window hidden, creates its controls in table order and runs the Load initialisation.
    explicit Form1(Services services);
    ~Form1() override;

    // Shows the window and gives the focus to the first control in tab order that takes it.
    void start();

    PictureBox &Picture1();
    PictureBox &Picture2();
    PictureBox &Picture3();
    const CompositionSettings &settings() const { return m_settings; }
    CommonDialog &CmnDlg1() { return m_dialog; }

    // A control by its design name.
    QWidget *control(const char *name) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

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
    void setWorking(bool working);

public:
    // The controls by kind, kept as the table is walked (CmnDlg1 is m_dialog). Children of the
    // window, destroyed first in ~Form1; each pane's model belongs to its widget.
    struct Controls
    {
        CommandButton *CmdCls = nullptr, *CmdSave = nullptr, *Cmdunite = nullptr, *CmdBack = nullptr,
                      *CmdFore = nullptr;
        PictureBoxWidget *Picture3 = nullptr, *Picture2 = nullptr, *Picture1 = nullptr;
        FocusSlider *SliderY = nullptr, *SliderX = nullptr;
        EtchedFrame *Frame1 = nullptr;
        ModeButton *Option3 = nullptr, *Option2 = nullptr, *Option1 = nullptr;
        ClickLabel *Label5 = nullptr, *Label4 = nullptr, *Label3 = nullptr, *Label2 = nullptr, *Label1 = nullptr;
    };

private:
    Services m_services;
    CompositionSettings m_settings;
    CommonDialog m_dialog;
    Controls m_ctl;
    std::map<std::string, QWidget *> m_controls;
    bool m_working = false; // a file command reads or writes: the window takes no input
};

} // namespace picunite
