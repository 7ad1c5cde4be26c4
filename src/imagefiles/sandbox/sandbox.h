#pragma once

#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Every decode of a file's bytes runs in a decoding process of our own, confined before it reads a
// byte, that decodes that one file and ends: a template (picunite-decode), started once and
// confined, forks one for each request. The process gets a read-only descriptor of the file and
// hands the pixels back in shared memory that the program sized and checked against the limits.
// A process that crashes, is stopped by its filter, breaks the protocol or runs out of time fails
// its one file. It fails closed: a process that cannot be had fails the file too. Only
// PICUNITE_SANDBOX=off decodes in this process.
namespace picunite::imagefiles::sandbox {

// The file `fileName`, already open as `fd` (taken over), read whole; or its band source. None
// when decodes run in this process (PICUNITE_SANDBOX=off: the caller reads the file itself).
std::optional<ReadResult> decodeFile(int fd, const QString &fileName, const ReadOptions &options);
std::optional<RowSourceOpen> openRows(int fd, const QString &fileName, const SizeLimits &limits);

// False when decodes run in this process.
bool inUse();
// The Confined* bits of the decoding processes (protocol.h), for tests; 0 when none run.
unsigned confinement();

// The jobs that run at a time: as many templates (up to 8, and no more than prepare() was told)
// fork their processes side by side.
void setProcessCount(int count);
// The compiled catalogue (.qm) that translates the causes into the program's language.
void setCatalogue(const QByteArray &catalogue);
// Another decoding program in place of picunite-decode (tests: a stand-in that misbehaves).
void setDecoderProgram(const QString &program);
// Forks the decoding template from this program itself: called first thing in main(), before
// any thread exists, so that no exec and no library load is paid for it (it has the program's).
// Nothing happens under PICUNITE_SANDBOX=off; the template with the module of modern formats is
// still started as picunite-decode when the first such file comes.
void forkTemplateAtStart(int argc, char **argv);
// Starts the decoding templates now, one for each of `count` jobs that will run at once (within
// setProcessCount's), so that the first pictures do not wait for them to set themselves up.
void prepare(int count = 1);
// Starts the template with the module of modern formats now when one of `files` is a HEIF, AVIF
// or JPEG XL file, by its first bytes: that one takes longest to set itself up.
void prepareFor(const QStringList &files);

// The template's side: forks a decoding process for each request on descriptor 3 until its
// program closes it.
struct DecoderHooks
{
    std::function<ReadResult(Bytes file, const QString &fileName, const ReadOptions &options)> decode;
    // Takes over `fd`.
    std::function<RowSourceOpen(int fd, const QString &fileName, const SizeLimits &limits)> openRows;
    // The highest Landlock ABI to use, -1 for the kernel's: the tests' stand-in lowers it to show
    // that the filter holds alone.
    int landlockAbiLimit = -1;
};
DecoderHooks standardHooks();
int decoderMain(int argc, char **argv, const DecoderHooks &hooks);

} // namespace picunite::imagefiles::sandbox
