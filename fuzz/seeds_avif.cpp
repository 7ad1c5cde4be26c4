// Writes the seed corpus of fuzz_avif through avifenc: lossy and lossless, alpha, 10 and 12 bits,
// 4:2:0 and 4:2:2, turns (irot, imir), a clean aperture and a grid.

#include "seeds_modern.h"

int main(int argc, char *argv[])
{
    using seeds::picture;
    return seeds::make(argc, argv, QStringLiteral("avifenc"), QStringLiteral(".avif"), {},
        {
            {"lossy", picture(16, 16, false, false), {"-s", "10", "-y", "420"}},
            {"alpha", picture(16, 16, true, false), {"-s", "10"}},
            {"lossless", picture(16, 16, false, false), {"-l", "-s", "10"}},
            {"tenbit", picture(16, 16, false, true), {"-l", "-d", "10", "-s", "10"}},
            {"turned", picture(16, 8, true, false), {"-s", "10", "--irot", "1", "--imir", "0"}},
            {"grid", picture(128, 64, false, false), {"-s", "10", "--grid", "2x1"}},
            {"tenbit420", picture(17, 15, true, true), {"-s", "10", "-y", "420", "-d", "10"}},
            {"twelvebit422", picture(16, 16, false, true), {"-s", "10", "-y", "422", "-d", "12"}},
            {"aperture", picture(16, 16, false, false), {"-s", "10", "--clap", "8,1,8,1,0,1,0,1"}},
        });
}
