#pragma once

#include <cstddef>

namespace picunite::imagefiles {

// Where an encoder puts its bytes, in order: a file being written, or memory.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual bool write(const void *data, std::size_t size) = 0;
};

} // namespace picunite::imagefiles
