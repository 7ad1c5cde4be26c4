/*
 * Runs the open and save commands from dialog to warning. Each sets the dialog's texts, asks for a
 * name and ends on a cancel; otherwise the file work runs inside a Busy scope, and a failure is
 * told only after that scope has closed. Loading goes through the shared LoadThread, while saving
 * stays on the calling thread.
 */
#include "files/filecommands.h"

#include "files/filedialog.h"
#include "picturebox/picturebox.h"
#include "picturebox/picturefile.h"

#include <QDir>

namespace picunite {

namespace {
const QString OpenTitle = QStringLiteral("打开");
const QString SaveTitle = QStringLiteral("保存");
const QString BitmapFilter = QStringLiteral("位图文件(*.bmp)|*.bmp");

QString failureMessage(const QString &headline, const QString &fileName, const QString &cause)
{
    // One arg call fills all three places in a single pass, so a file named a%3.bmp keeps its %3.
    return QStringLiteral("%1“%2”：\n%3").arg(headline, QDir::toNativeSeparators(fileName), cause);
}
class Busy
{
public:
    explicit Busy(const CommandFeedback &feedback)
        : m_busy(feedback.busy)
    {
        if (m_busy)
            m_busy(true);
    }
    ~Busy()
    {
        if (m_busy)
            m_busy(false);
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    // A reference, not a copy: the CommandFeedback must outlive this object.
    const std::function<void(bool)> &m_busy;
};

void tell(const CommandFeedback &feedback, const QString &message)
{
    if (feedback.warn)
        feedback.warn(message);
}

} // namespace

QString loadFailureMessage(const QString &fileName, const QString &cause)
{
    return failureMessage(QStringLiteral("无法打开图片文件"), fileName, cause);
}

QString saveFailureMessage(const QString &fileName, const QString &cause)
{
    return failureMessage(QStringLiteral("无法保存文件"), fileName, cause);
}

void loadCommand(CommonDialog &CmnDlg1, PictureBox &pane, const CommandFeedback &feedback, const PictureLoader &load)
{
    LoadThread &thread = LoadThread::shared();
    // Tested before the settings are touched, since a command can arrive through the events run()
    // handles.
    if (thread.busy())
        return;
    CmnDlg1.settings.DialogTitle = OpenTitle;
    if (!CmnDlg1.ShowOpen())
        return;
    // Copied, because events handled during run() could change the settings.
    const QString fileName = CmnDlg1.settings.FileName;
    LoadResult loaded;
    {
        const Busy busy(feedback);
        loaded = thread.run(load, fileName);
        if (loaded)
            pane.setPicture(std::move(loaded.picture));
    }
    // Tests the cause, not the picture: a result with both fills the pane and still warns.
    if (!loaded.cause.isEmpty())
        tell(feedback, loadFailureMessage(fileName, loaded.cause.text()));
}

void saveCommand(CommonDialog &CmnDlg1, const PictureBox &Picture3, const CommandFeedback &feedback)
{
    CmnDlg1.settings.DialogTitle = SaveTitle;
    CmnDlg1.settings.Filter = BitmapFilter;
    if (!CmnDlg1.ShowSave())
        return;
    SaveResult saved;
    QString fileName;
    {
        const Busy busy(feedback);
        const QImage image = Picture3.Image();
        fileName = CmnDlg1.settings.FileName;
        saved = SavePicture(image, fileName);
    }
    if (!saved)
        tell(feedback, saveFailureMessage(fileName, saved.cause.text()));
}

} // namespace picunite
