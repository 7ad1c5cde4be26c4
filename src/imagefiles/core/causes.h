#pragma once

#include <QString>
#include <QtGlobal>

namespace picunite::imagefiles {

// Why the layer refused a file: a stable identity, for programs (the command line's JSON report)
// and tests, and the text for people. The text is the QString a Cause is, so code that shows a
// cause takes it as it stands (`.arg(cause)`, `QString text = cause`). A plain QString made into
// a Cause, a text from outside this catalogue, has the identity Other (None when empty); so does a
// cause that went through a QString on its way, which is why the readers pass Cause, not QString.
class Cause : public QString
{
public:
    // Stable: the names below are what reports carry. Add at the end of a group, never renumber a
    // name's meaning.
    enum Id : quint8 {
        None, // no cause: nothing was refused
        Other, // a text without an identity of its own
        // Finding and opening a file
        NoName,
        NotFound,
        NotAFolder, // a part of the path
        AccessDenied,
        IsFolder,
        NotRegularFile,
        EmptyFile,
        ReadOnlyFileSystem,
        NameTooLong,
        SymlinkLoop,
        DeviceError,
        SystemError,
        // Reading a picture
        Unrecognised,
        UnsupportedVariant,
        ModuleMissing,
        Truncated,
        Damaged,
        BadHeader,
        TooLarge,
        OutOfMemory,
        TooManyScans,
        ModuleStale, // the module is of another build
        TooMuchWork, // decoding would cost far more than the picture's size
        // Writing a file
        WriteFailed,
        DiskFull,
        FolderMissing,
        OutputNotRegular,
        TooLargeForBmp,
        // Decoding in a confined process
        DecoderFailed,
        DecoderTimedOut,
        DecoderMissing,
        ConfinementRefused,
        DecoderNotStarted, // no decoding process could be had for the file
    };

    Cause() = default;
    Cause(Id id, QString text)
        : QString(std::move(text))
        , m_id(id)
    { }
    Cause(const QString &text) // implicit on purpose, see above
        : QString(text)
        , m_id(text.isEmpty() ? None : Other)
    { }
    Cause(QString &&text)
        : QString(std::move(text))
        , m_id(isEmpty() ? None : Other)
    { }

    Id id() const { return m_id; }
    // The identity's stable ASCII name ("truncated").
    const char *name() const { return causeName(m_id); }
    const QString &text() const { return *this; }

    static const char *causeName(Id id);

    friend bool operator==(const Cause &a, const Cause &b)
    {
        return a.m_id == b.m_id && static_cast<const QString &>(a) == static_cast<const QString &>(b);
    }
    friend bool operator!=(const Cause &a, const Cause &b) { return !(a == b); }

private:
    Id m_id = None;
};

} // namespace picunite::imagefiles

// Every reason the picture-file layer gives for a refusal, in one place. The texts are the
// window's (Simplified Chinese); the command line translates them through its catalogue
// (src/cli/translations/picunite-causes_en.ts). A new cause is an Id above, its name in
// Cause::causeName, and a function here.
namespace picunite::imagefiles::causes {

Cause noName();
Cause system(int error); // an errno, named
Cause isFolder();
Cause notRegularFile();
Cause emptyFile();

Cause unrecognised(); // not a format on our list
Cause unsupportedVariant(); // a kind of a listed format that we do not read
Cause moduleMissing(); // the module that reads HEIF, AVIF and JPEG XL is not installed
Cause moduleStale(); // that module is of another build, with another interface
Cause truncated(); // the file ends before its picture data does
Cause damaged(); // the picture data contradicts itself
Cause badHeader();
Cause tooLarge(qint64 width, qint64 height, qint64 maxSide);
Cause outOfMemory();
Cause tooManyScans(int limit);
Cause tooMuchWork(); // decoding would cost far more than the picture's size warrants
Cause decoderFailed(); // the decoding process crashed, was stopped by its filter, or broke its protocol
Cause decoderTimedOut(); // the decoding process ran out of time
Cause decoderMissing(); // the decoding program is not installed
Cause decoderNotStarted(int error); // no decoding process could be started or forked; an errno, or 0
// A cause a decoding process gave, of those that carry figures (too large, too many scans, a
// system error): its identity, with the process's words, which the caller has sanitised.
Cause relayed(Cause::Id id, const QString &sanitisedWords);
Cause confinementRefused(const QString &detail); // the kernel would not confine a decoding process
Cause decodingUnconfined(const QString &reason); // the command line's one notice of it

Cause writeFailed();
Cause diskFull();
Cause folderMissing();
Cause outputNotRegular();
Cause symlinkLoop();
Cause nameTooLong();
Cause tooLargeForBmp();

} // namespace picunite::imagefiles::causes
