#pragma once

namespace picunite::imagefiles {

// While one lives on a thread, Qt's messages from that thread (its image readers' complaints
// about broken files) are dropped: the refusal we return is the report. Messages from other
// threads, and all messages outside a decode, pass to the handler that was installed before.
class QuietLibraries
{
public:
    QuietLibraries();
    ~QuietLibraries();
    QuietLibraries(const QuietLibraries &) = delete;
    QuietLibraries &operator=(const QuietLibraries &) = delete;
};

} // namespace picunite::imagefiles
