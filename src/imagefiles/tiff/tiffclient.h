#pragma once

#include "base/bytes.h"
#include "imagefiles/rows/rowsource.h"

#include <tiffio.h>

#include <cstdarg>

#include <memory>

// The one way this layer opens a TIFF with libtiff: a client handle over a RowInput, reading only
// (every write fails), its messages dropped (our refusal is the report), every single allocation
// of libtiff's capped.
namespace picunite::imagefiles::tiff {

// The callbacks of a client that maps nothing and closes nothing itself, and libtiff's messages
// dropped: for the reading client below and the writer's.
int closeNothing(thandle_t);
int mapNothing(thandle_t, tdata_t *, toff_t *);
void unmapNothing(thandle_t, tdata_t, toff_t);
int dropMessage(TIFF *, void *, const char *, const char *, va_list);

// libtiff's largest single allocation: far above any strip, tile or table of a picture we accept.
inline constexpr tmsize_t MaxAllocation = tmsize_t(256) * 1024 * 1024;

class TiffClient
{
public:
    // Null when libtiff refuses the header or the first directory. `input` must outlive the
    // client. Each client keeps its own read position, so several can read one input at once.
    // Never a memory mapping, even of bytes in memory: libtiff checks strips and tiles differently
    // in a mapping, and both readers must take and refuse the same files.
    static std::unique_ptr<TiffClient> open(RowInput &input);
    ~TiffClient();
    TiffClient(const TiffClient &) = delete;
    TiffClient &operator=(const TiffClient &) = delete;

    TIFF *tiff() const { return m_tiff; }

private:
    explicit TiffClient(RowInput &input)
        : m_input(input)
    { }
    static tsize_t read(thandle_t handle, tdata_t into, tsize_t count);
    static toff_t seek(thandle_t handle, toff_t offset, int whence);
    static toff_t size(thandle_t handle);

    RowInput &m_input;
    quint64 m_at = 0;
    TIFF *m_tiff = nullptr;
};

} // namespace picunite::imagefiles::tiff
