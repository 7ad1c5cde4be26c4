// Writes the seed corpus of fuzz_heif through heif-enc: lossy and lossless, alpha, 10 bits, and an
// odd size (which heif-enc writes as a one-tile grid over a padded tile), and a thumbnail.

#include "seeds_modern.h"

int main(int argc, char *argv[])
{
    using seeds::picture;
    const QStringList lossless{"-L", "-p", "chroma=444", "--matrix_coefficients=0"};
    return seeds::make(argc, argv, QStringLiteral("heif-enc"), QStringLiteral(".heic"), {QStringLiteral("-o")},
        {
            {"lossy", picture(16, 16, false, false), {"-q", "50"}},
            {"alpha", picture(16, 16, true, false), {"-q", "50"}},
            {"lossless", picture(16, 16, false, false), lossless},
            {"tenbit", picture(16, 16, false, true), lossless + QStringList{"-b", "10"}},
            {"grid", picture(13, 9, false, false), {"-q", "50"}},
            {"thumbnail", picture(32, 32, false, false), {"-q", "50", "-t", "8"}},
        });
}
