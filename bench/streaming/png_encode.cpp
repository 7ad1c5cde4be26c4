// Times picunite's PNG encoder alone on a decoded picture: png_encode IN OUT.png [threads]
// prints "seconds bytes". The picture is read first, whole, outside the timing.
#include "imagefiles/core/sink.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/io/outputfile.h"
#include "imagefiles/png/pngwrite.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace picunite::imagefiles;

namespace {

// Reads and decodes one picture, then times its encoding: main hands the encoder a sink that
// passes each block on to the output file and adds up the sizes for the printed total.
class FileSink : public Sink
{
public:
    explicit FileSink(OutputFile &file)
        : m_file(file)
    { }
    bool write(const void *data, std::size_t size) override
    {
        m_bytes += size;
        return m_file.write(data, size);
    }
    std::size_t m_bytes = 0;

private:
    OutputFile &m_file;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: png_encode IN OUT.png [threads]\n");
        return 2;
    }
    ReadOptions options;
    // Sides up to 1,048,576 and an area up to 4,294,967,296; without the cast, 1 << 32 would
    // overflow a 32-bit int.
    options.limits = {1 << 20, qint64(1) << 32};
    const ReadResult read = readImageFile(QString::fromLocal8Bit(argv[1]), options);
    if (!read) {
        std::fprintf(stderr, "%s\n", qPrintable(read.cause.text()));
        return 1;
    }
    const int threads = argc > 3 ? std::atoi(argv[3]) : int(std::thread::hardware_concurrency());
    // Started before the file is created and read after the commit, so the seconds include both.
    const auto start = std::chrono::steady_clock::now();
    Cause cause;
    auto file = OutputFile::create(QString::fromLocal8Bit(argv[2]), cause);
    if (!file)
        return 1;
    FileSink sink(*file);
    // The commit runs only if writePng succeeded; a failure of either ends the run with no figures
    // printed.
    if (!writePng(read.image, sink, threads) || !file->commit(false))
        return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %zu\n", seconds, sink.m_bytes);
    return 0;
}
