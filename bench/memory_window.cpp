// Peak memory of the window's road on large pictures: load a background and a foreground from
// files, composite, save. Prints the resident set at each step and the peak against the sum of the
// pictures' own 32-bit sizes (background, foreground, result).
// Usage: memory_window [WIDTH HEIGHT] (default 8192 6144; the foreground is 60 % of it)

#include "benchsupport.h"
#include "composition/commands.h"
#include "picturebox/picturebox.h"
#include "picturebox/picturefile.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <sys/resource.h>

using namespace picunite;

namespace {

// High-water mark of the whole process: it never falls, so a reading also covers everything done
// earlier. Linux gives ru_maxrss in KiB, hence the single division to get MiB.
double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Both sizes must be given; a lone WIDTH is ignored and the defaults stand.
    const int width = argc >= 3 ? std::atoi(argv[1]) : 8192;
    const int height = argc >= 3 ? std::atoi(argv[2]) : 6144;
    // Multiplying first keeps the integer result close to 60 %: 8192 * 6 / 10 is 4915.
    const int fgW = width * 6 / 10;
    const int fgH = height * 6 / 10;
    QTemporaryDir dir;
    for (const char *format : {"bmp", "png"}) {
        const QString bgName = dir.filePath(QStringLiteral("bg.") + QLatin1String(format));
        const QString fgName = dir.filePath(QStringLiteral("fg.") + QLatin1String(format));
        {
            // Both generated images die at the end of this block, before the starting resident
            // size is read, so they don't count towards it.
            QImage bg = bench::noisyImage(width, height, 1);
            bg.save(bgName, format, format == std::string("png") ? 1 : -1);
            QImage fg = bench::noisyImage(fgW, fgH, 2);
            fg.save(fgName, format, format == std::string("png") ? 1 : -1);
        }
        std::printf("%s inputs, %d x %d background, %d x %d foreground\n", format, width, height, fgW, fgH);
        const double before = (bench::residentKiB() / 1024.0);
        PictureBox Picture1({3225, 3120, true, false});
        PictureBox Picture2({5175, 4335, true, false});
        PictureBox Picture3({5295, 3375, false, true});
        // The temporary load result is gone by the end of this statement, so the next reading sees
        // what the pane keeps.
        Picture2.setPicture(LoadPicture(bgName).picture);
        const double afterBackground = (bench::residentKiB() / 1024.0);
        Picture1.setPicture(LoadPicture(fgName).picture);
        const double afterForeground = (bench::residentKiB() / 1024.0);
        // Mode 2 is XOR. The result pane has held no picture until now, so this step's growth
        // includes its memory.
        compositeCommand(CompositionSettings{32767, 32767, 2}, Picture1, Picture2, Picture3);
        const double afterComposite = (bench::residentKiB() / 1024.0);
        const bool saved = bool(SavePicture(Picture3.Image(), dir.filePath(QStringLiteral("out.bmp"))));
        // Background and result share one size, hence the 2. The default sizes give about 453 MiB.
        const double pictures = (double(width) * height * 2 + double(fgW) * fgH) * 4 / (1024.0 * 1024.0);
        // These are differences between settled readings; a buffer freed within a step shows only
        // in the peak.
        std::printf("  resident: start %.0f MiB, +background %.0f, +foreground %.0f, +composite %.0f, saved %s\n",
            before, afterBackground - before, afterForeground - afterBackground, afterComposite - afterForeground,
            saved ? "yes" : "NO");
        // A factor near 1 means a load left little more than its pixels resident.
        std::printf("  background costs %.3f x its 32-bit size, foreground %.3f x\n",
            (afterBackground - before) / (double(width) * height * 4 / 1048576.0),
            (afterForeground - afterBackground) / (double(fgW) * fgH * 4 / 1048576.0));
        // The png pass reports a peak that includes the bmp pass and the writing of the inputs.
        std::printf("  peak so far %.0f MiB = start + %.0f MiB; the pictures' own sizes sum to %.0f MiB (ratio %.3f)\n",
            peakMiB(), peakMiB() - before, pictures, (peakMiB() - before) / pictures);
    }
    return 0;
}
