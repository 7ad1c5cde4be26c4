#pragma once

#include "imagefile.h"
#include "rows/rowsource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Every decode of a file's bytes runs in a decoding process of our own (picunite-decode), confined
// before it reads a byte: it gets a read-only descriptor of the file and hands the pixels back in
// shared memory that the parent sized and checked against the limits. A decoder that crashes, is
// stopped by its filter, or runs out of time fails that one file; its process is replaced.
// Processes are started once and reused. PICUNITE_SANDBOX=off decodes in this process, and so does
// a kernel that refuses the confinement (the notice below says so once).
namespace picunite::imagefiles::sandbox {

// The file `fileName`, already open as `fd` (taken over), read whole; or its band source. None
// when decodes run in this process after all (the caller reads the file itself).
std::optional<ReadResult> decodeFile(int fd, const QString &fileName, const ReadOptions &options);
std::optional<RowSourceOpen> openRows(int fd, const QString &fileName, const SizeLimits &limits);

// False when decodes run in this process.
bool inUse();
// The Confined* bits of the decoding processes (protocol.h), for tests; 0 when none run.
unsigned confinement();

// The jobs that run at a time: two idle processes are kept for each (a job may hold a band source,
// which keeps its process for as long as it lives, and read a foreground meanwhile). More are
// started when all are busy at once.
void setProcessCount(int count);
// The compiled catalogue (.qm) that translates the causes into the program's language.
void setCatalogue(const QByteArray &catalogue);
// Called once, with the reason, when decodes fall back to this process; the window sets none.
void setFallbackNotice(std::function<void(const QString &reason)> notice);
// Another decoding program in place of picunite-decode (tests: a stand-in that misbehaves).
void setDecoderProgram(const QString &program);
// Starts decoding processes now, up to `count` idle ones, so that the first pictures do not wait
// for them: they set themselves up meanwhile.
void prepare(int count = 1);
// Starts a process with the module of modern formats now when one of `files` is a HEIF, AVIF or
// JPEG XL file, by its first bytes: that process takes longest to set itself up.
void prepareFor(const QStringList &files);

// The decoding process's side: serves requests on descriptor 3 until its parent closes it.
struct DecoderHooks
{
    std::function<ReadResult(Bytes file, const QString &fileName, const ReadOptions &options)> decode;
    // Takes over `fd`.
    std::function<RowSourceOpen(int fd, const QString &fileName, const SizeLimits &limits)> openRows;
};
DecoderHooks standardHooks();
int decoderMain(int argc, char **argv, const DecoderHooks &hooks);

} // namespace picunite::imagefiles::sandbox
