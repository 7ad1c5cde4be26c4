#pragma once

#include <QString>
#include <QtGlobal>

namespace picunite::imagefiles {

// Why the layer refused a file: a stable identity, for programs (the command line's JSON report)
// and tests, and its text for people, each in a field of its own. A Cause is made only by the
// functions below (or from an identity and a text that came with it, from a decoding process):
// never from a bare string, so a cause cannot lose its identity on its way through a sentence.
// Code that shows one takes its text (`.arg(cause.text())`).
class Cause
{
public:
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
        TooManyOpenFiles, // the process or the system is out of file descriptors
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
        ReplacesInput, // the output is one of the job's inputs
        // Decoding in a confined process
        DecoderFailed,
        DecoderTimedOut,
        DecoderMissing,
        ConfinementRefused,
        DecoderNotStarted, // no decoding process could be had for the file
    };

    Cause() = default;
    Cause(Id id, QString text)
        : m_id(id)
        , m_text(std::move(text))
    { }

    Id id() const { return m_id; }
    // The identity's stable ASCII name ("truncated").
    const char *name() const { return causeName(m_id); }
    // For people, in the user's language: "图片数据已损坏".
    const QString &text() const { return m_text; }
    // No cause: nothing was refused.
    bool isEmpty() const { return m_id == None; }

    static const char *causeName(Id id);

    friend bool operator==(const Cause &a, const Cause &b) { return a.m_id == b.m_id && a.m_text == b.m_text; }
    friend bool operator!=(const Cause &a, const Cause &b) { return !(a == b); }

private:
    Id m_id = None;
    QString m_text;
};

} // namespace picunite::imagefiles

// Every reason the picture-file layer gives for a refusal, in one place. The texts are the
// window's (Simplified Chinese); the command line translates them through its catalogue
// (src/cli/translations/picunite-causes_en.ts). A new cause is an Id above, its name in
// Cause::causeName, and a function here.
namespace picunite::imagefiles::causes {

Cause noName();
Cause system(int error); // an errno, named
// Memory or descriptors the system would not give (an errno from allocating, mapping, opening or
// starting a thread): EMFILE and ENFILE are too many open files, anything else is out of memory.
Cause outOfResources(int error);
Cause tooManyOpenFiles();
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

Cause writeFailed();
Cause diskFull();
Cause folderMissing();
Cause outputNotRegular();
Cause symlinkLoop();
Cause nameTooLong();
Cause tooLargeForBmp();
Cause replacesInput();

} // namespace picunite::imagefiles::causes
