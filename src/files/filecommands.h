#pragma once

#include "files/loadthread.h"

#include <QString>
#include <functional>

namespace picunite {

class CommonDialog;
class PictureBox;

// Shows the user one warning; the window's is a modal message box, tests count the calls.
using WarningSink = std::function<void(const QString &message)>;

// What the file commands tell the user besides their result.
struct CommandFeedback
{
    WarningSink warn;
    std::function<void(bool working)> busy; // optional: true when reading or writing starts, false when it ends
};

// The foreground and background commands: title "打开", the open dialog, then the chosen file
// into the pane. A cancel ends the command with nothing changed; a file that cannot be read is
// explained in one warning and leaves the pane as it was. The file is read on the load thread
// while this thread's events run, from busy(true) to busy(false) (the caller takes no other
// command meanwhile); the command returns once the pane has the picture or the warning is shown.
// A command that arrives while another load runs does nothing.
void loadCommand(
    CommonDialog &CmnDlg1, PictureBox &pane, const CommandFeedback &feedback, const PictureLoader &load = LoadPicture);

// The save command: title "保存", the bitmap filter, the save dialog, then Picture3's persistent
// image as a BMP under exactly the chosen name. A failure is explained in one warning.
void saveCommand(CommonDialog &CmnDlg1, const PictureBox &Picture3, const CommandFeedback &feedback);

// The warning texts, naming the file and the cause.
QString loadFailureMessage(const QString &fileName, const QString &cause);
QString saveFailureMessage(const QString &fileName, const QString &cause);

} // namespace picunite
