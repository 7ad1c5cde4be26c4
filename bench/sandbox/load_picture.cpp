// The window's load path (LoadPicture) on one file, R times: prints the seconds of each load.
// bench/sandbox/run-sandbox runs it with the decoding processes and with PICUNITE_SANDBOX=off.

#include "picturebox/picturefile.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int rounds = std::atoi(argv[2]);
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const picunite::LoadResult loaded = picunite::LoadPicture(file);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!loaded.picture) {
            std::fprintf(stderr, "%s\n", qPrintable(loaded.cause.text()));
            return 1;
        }
        std::printf("%.6f\n", took.count());
    }
    return 0;
}
