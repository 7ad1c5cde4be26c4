#pragma once

#include <string_view>

// libjxl (built by Debian with its failure trace on) and dav1d (through libavif, which sets no
// logger) write their complaints about broken files straight to the standard error stream, with
// no way to turn them off. While at least one QuietStderr lives, on any thread, descriptor 2 goes
// to an anonymous file; when the last one ends, the stream is put back and whatever was written
// meanwhile is passed on, less the lines those two libraries write. Other writers lose nothing:
// their lines arrive late, in order. In a decoding process (sandbox/) it does nothing: the parent
// reads that process's standard error through a pipe and drops those lines itself.
namespace picunite::imagefiles {

// A line that libjxl or dav1d writes about a broken file.
bool isLibraryChatter(std::string_view line);

class QuietStderr
{
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;
};

} // namespace picunite::imagefiles
