#pragma once

// What the benchmarks share: the tests' noisy pictures and the process's resident memory.

#include "noise.h"

#include <QImage>
#include <fstream>
#include <string>

namespace picunite::bench {

using test::noisyImage;

// VmRSS of this process, in KiB.
inline double residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6));
    return 0;
}

} // namespace picunite::bench
