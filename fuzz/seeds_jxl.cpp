// Writes the seed corpus of fuzz_jxl through cjxl: lossy (VarDCT) and lossless (modular), alpha,
// 10 bits, and the container form.

#include "seeds_modern.h"

int main(int argc, char *argv[])
{
    using seeds::picture;
    return seeds::make(argc, argv, QStringLiteral("cjxl"), QStringLiteral(".jxl"), {},
        {
            {"lossy", picture(16, 16, false, false), {"-d", "2", "-e", "3"}},
            {"alpha", picture(16, 16, true, false), {"-d", "0", "-e", "3"}},
            {"lossless", picture(16, 16, false, false), {"-d", "0", "-e", "3"}},
            {"tenbit", picture(16, 16, false, true), {"-d", "0", "-e", "3", "--override_bitdepth=10"}},
            {"container", picture(8, 8, false, false), {"-d", "0", "--container=1"}},
        });
}
