/*
 * Points descriptor 2 at a memory file when the first object is made and puts it back when the
 * last one goes, then replays the captured text through a line filter. The count and both
 * descriptors belong to the whole process, as descriptor 2 does, so they change only under the
 * mutex.
 */
#include "imagefiles/core/quietstderr.h"

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace picunite::imagefiles {

namespace {

std::mutex guard;
int depth = 0;
int savedStderr = -1;
int capture = -1;

// A decoding process (sandbox/) hands its standard error to its parent through a pipe that the
// parent filters; the descriptor stays as it is there.
bool divert()
{
    // Read once, so a constructor and its destructor agree and the count stays balanced.
    static const bool inDecoder = qEnvironmentVariableIsSet("PICUNITE_DECODER_PROCESS");
    return !inDecoder;
}

bool fromLibrary(std::string_view line)
{
    return isLibraryChatter(line);
}

} // namespace

// libjxl: "./lib/jxl/dec_frame.cc:490: JXL_..." and the like; dav1d: its dav1d_log lines.
bool isLibraryChatter(std::string_view line)
{
    // The path may stand anywhere in the line with ".cc:" after it; the dav1d phrases below count
    // only at its start.
    const auto jxl = line.find("lib/jxl/");
    if (jxl != std::string_view::npos && line.find(".cc:", jxl) != std::string_view::npos)
        return true;
    for (std::string_view dav1d :
        {"Error parsing ", "Frame size ", "Failed to ", "Decoding error", "Error decoding", "Unknown OBU type "})
        if (line.substr(0, dav1d.size()) == dav1d)
            return true;
    return false;
}

namespace {

void passOn(int file, int to)
{
    QByteArray text;
    char buffer[4096];
    if (lseek(file, 0, SEEK_SET) != 0)
        return;
    for (ssize_t got; (got = read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, qsizetype(got));
    QByteArray kept;
    // Empty lines are dropped and a last line without a newline gains one: "a\n\nb" goes out as
    // "a\nb\n".
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty() && !fromLibrary(std::string_view(line.constData(), size_t(line.size()))))
            kept += line + '\n';
    // One write may take only part of the text, so the rest is offered again.
    for (qsizetype at = 0; at < kept.size();) {
        const ssize_t written = write(to, kept.constData() + at, size_t(kept.size() - at));
        if (written <= 0)
            break;
        at += written;
    }
}

} // namespace

QuietStderr::QuietStderr()
{
    if (!divert())
        return;
    const std::lock_guard lock(guard);
    if (depth++ > 0)
        return;
    std::fflush(stderr);
    capture = memfd_create("picunite-stderr", MFD_CLOEXEC);
    savedStderr = capture >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    // After a failure both descriptors are -1, which tells the destructor there is nothing to
    // restore; the object still counts in depth.
    if (savedStderr < 0 || dup2(capture, STDERR_FILENO) < 0) {
        if (savedStderr >= 0)
            close(savedStderr);
        if (capture >= 0)
            close(capture);
        savedStderr = capture = -1;
    }
}

QuietStderr::~QuietStderr()
{
    if (!divert())
        return;
    const std::lock_guard lock(guard);
    if (--depth > 0 || savedStderr < 0)
        return;
    std::fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    // Runs after the dup2 above, or the kept lines would go back into the capture file.
    passOn(capture, STDERR_FILENO);
    close(savedStderr);
    close(capture);
    savedStderr = capture = -1;
}

} // namespace picunite::imagefiles
