// The decoding process: sets itself up while it may still open files, confines itself, then
// serves one request at a time from its parent.

#include "core/causes.h"
#include "core/picturememory.h"
#include "formats.h"
#include "module/modernformats.h"
#include "sandbox/confine.h"
#include "sandbox/protocol.h"
#include "sandbox/sandbox.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QTranslator>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::imagefiles::sandbox {

namespace {

constexpr int Parent = 3;
quint64 baseline = 0; // address space of the process once set up
bool modernLoaded = false; // the HEIF, AVIF and JPEG XL module
uchar *arena = nullptr; // ArenaBytes shared with the parent, or null

// The CPU time a picture of `area` pixels may take, summed over `threads`: far above what any
// reader needs (a few nanoseconds a pixel), with a floor for the smallest files.
double cpuBudget(double area, int threads)
{
    return std::min(4.0 + area * 60e-9 * std::max(1, threads), 1e6);
}

quint64 addressSpaceFor(double bytes)
{
    const double limit = double(baseline) + 3 * bytes + double(1ULL << 30);
    return limit >= 4e18 ? 0 : quint64(limit);
}

// What loads lazily is loaded now, while open() still works: the HEIF, AVIF and JPEG XL module
// and its libraries (in the processes for those formats only: 39 libraries), Qt's image plugins. No codec library is
// called here, on no bytes at all: a library taken over could act before the confinement.
void warmUp(bool modernFormats)
{
    if (modernFormats)
        modern::preload();
    QBuffer nothing;
    nothing.open(QIODevice::ReadOnly);
    for (const char *format : {"gif", "ico", "cur", "xbm", "xpm"})
        QImageReader(&nothing, format).canRead();
}

bool reply(const Header &header, const QByteArray &text = {})
{
    return send(Parent, header, text);
}

bool failed(const Cause &cause)
{
    Header header{};
    header.op = Op::Failed;
    header.causeId = cause.id();
    header.flags = violated() ? Violated : 0;
    return reply(header, cause.text().toUtf8());
}

// The file's bytes, into a buffer the process keeps from request to request: a fresh one a
// file is as many fresh pages, faulted in by the read. One of more than KeptReadBytes is let go
// after the request.
constexpr std::size_t KeptReadBytes = 32 << 20;

struct ReadBuffer
{
    std::unique_ptr<uchar[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;

    void release()
    {
        if (capacity > KeptReadBytes) {
            data.reset();
            capacity = 0;
        }
        size = 0;
    }
};

ReadBuffer readBuffer;

bool readAll(int fd, ReadBuffer &buffer)
{
    buffer.size = 0;
    struct stat status
    { };
    if (::fstat(fd, &status) != 0 || status.st_size <= 0)
        return false;
    const auto want = std::size_t(status.st_size);
    if (want > buffer.capacity) {
        buffer.data.reset(); // the old one first: the address-space limit counts both
        buffer.capacity = 0;
        buffer.data.reset(new uchar[want]);
        buffer.capacity = want;
    }
    std::size_t done = 0;
    while (done < want) {
        const ssize_t got = ::pread(fd, buffer.data.get() + done, want - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // cut short while read: the decoder sees what is there
        done += std::size_t(got);
    }
    buffer.size = done;
    return done > 0;
}

// The parent's shared memory for a picture: asked for with the picture's size when a reader
// takes memory for it, so the pixels are decoded where the parent will read them. The first
// picture of a decode only; the rest (a reader's scratch, a turned copy) come from the heap.
class SharedPicture final : public PictureMemory
{
public:
    explicit SharedPicture(int threads)
        : m_threads(threads)
    { }

    PictureBuffer take(qint64 width, qint64 height, QImage::Format format, std::size_t bytes) override
    {
        if (m_asked) {
            void *data = std::malloc(bytes);
            return {static_cast<uchar *>(data), std::free, data};
        }
        m_asked = true;
        if (arena && bytes <= ArenaBytes) {
            m_data = arena;
            m_width = width;
            m_height = height;
            return {arena, nullptr, nullptr};
        }
        if (!ask(width, height, format, bytes))
            return {};
        limitWork(cpuBudget(double(width) * double(height), m_threads), addressSpaceFor(double(bytes)));
        return {m_data, released, this};
    }

    // Asks the parent for `bytes` of shared memory for a width x height picture and maps it.
    bool ask(qint64 width, qint64 height, QImage::Format format, std::size_t bytes)
    {
        Header picture{};
        picture.op = Op::Picture;
        picture.width = width;
        picture.height = height;
        picture.format = int(format);
        picture.rows = qint64(bytes);
        Message answer;
        if (!reply(picture) || !receive(Parent, answer) || answer.header.op != Op::Pixels || answer.fds.size() != 1)
            return false;
        void *shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, answer.fds.front(), 0);
        closeAll(answer.fds);
        if (shared == MAP_FAILED)
            return false;
        m_data = static_cast<uchar *>(shared);
        m_size = bytes;
        m_width = width;
        m_height = height;
        return true;
    }

    // Whether `image` is the picture in the shared memory, as the parent will read it.
    bool holds(const QImage &image) const
    {
        return m_data && image.constBits() == m_data && image.width() == m_width && image.height() == m_height
            && image.bytesPerLine() == qsizetype(m_width) * 4;
    }
    bool inArena() const { return m_data && m_data == arena; }
    uchar *data() const { return m_data; }
    void useArena(qint64 width, qint64 height)
    {
        m_data = arena;
        m_width = width;
        m_height = height;
    }
    void unmap()
    {
        if (m_data && m_data != arena)
            ::munmap(m_data, m_size);
        m_data = nullptr;
    }

private:
    static void released(void *self) { static_cast<SharedPicture *>(self)->unmap(); }

    int m_threads;
    bool m_asked = false;
    uchar *m_data = nullptr;
    std::size_t m_size = 0;
    qint64 m_width = 0;
    qint64 m_height = 0;
};

bool decodeWhole(const DecoderHooks &hooks, Message &request)
{
    const int fd = request.fds.empty() ? -1 : request.fds.front();
    ReadOptions options;
    options.limits = {request.header.maxSide, request.header.maxArea};
    options.threads = std::clamp(request.header.threads, 1, 64);
    limitWork(cpuBudget(double(std::min(options.limits.maxArea, options.limits.maxSide * options.limits.maxSide)),
                  options.threads),
        addressSpaceFor(double(options.limits.maxArea) * 4));
    resetViolated();
    SharedPicture shared(options.threads);
    ReadResult result;
    try {
        const bool read = fd >= 0 && readAll(fd, readBuffer);
        closeAll(request.fds);
        if (!read) {
            readBuffer.release();
            return failed(causes::emptyFile());
        }
        const Bytes bytes{readBuffer.data.get(), readBuffer.size};
        if (!modernLoaded) {
            if (readByModule(sniffFormat(bytes, QString::fromUtf8(request.text)))) {
                readBuffer.release();
                return reply(Header{Op::Elsewhere});
            }
        }
        setPictureMemory(&shared);
        result = hooks.decode(bytes, QString::fromUtf8(request.text), options);
        setPictureMemory(nullptr);
        readBuffer.release();
    } catch (const std::bad_alloc &) {
        setPictureMemory(nullptr);
        readBuffer.release();
        return failed(causes::decoderFailed()); // past the process's limit
    }
    if (result.image.isNull() || violated())
        return failed(result.cause.isEmpty() ? causes::damaged() : result.cause);

    const int width = result.image.width();
    const int height = result.image.height();
    const auto format = result.image.format();
    if (!shared.holds(result.image)) {
        // Turned, converted, or from a reader that takes its memory elsewhere: copied over.
        const QImage image = std::move(result.image);
        shared.unmap();
        const std::size_t row = std::size_t(width) * 4;
        const std::size_t size = row * std::size_t(height);
        if (arena && size <= ArenaBytes)
            shared.useArena(width, height);
        else if (!shared.ask(width, height, format, size))
            return failed(causes::outOfMemory()); // refused: the parent gives its own reason
        for (int y = 0; y < height; ++y)
            std::memcpy(shared.data() + row * std::size_t(y), image.constScanLine(y), row);
    }
    const bool inArena = shared.inArena();
    // The parent seals the memory against writes once we have let go of it.
    result = {};
    shared.unmap();
    Header done{};
    done.op = Op::Done;
    done.slot = inArena ? 1 : 0;
    done.width = width;
    done.height = height;
    done.format = int(format);
    done.flags = violated() ? Violated : 0;
    return reply(done);
}

bool pending()
{
    pollfd wait{Parent, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

bool streamRows(const DecoderHooks &hooks, Message &request)
{
    if (request.fds.size() != 1)
        return false;
    const int fd = request.fds.front();
    request.fds.clear();
    const SizeLimits limits{request.header.maxSide, request.header.maxArea};
    limitWork(cpuBudget(0, 1), addressSpaceFor(0));
    resetViolated();
    RowSourceOpen opened;
    try {
        opened = hooks.openRows(fd, QString::fromUtf8(request.text), limits);
    } catch (const std::bad_alloc &) {
        return failed(causes::decoderFailed()); // past the process's limit
    }
    if (violated())
        return failed(causes::damaged());
    if (!opened.source) {
        if (!opened.cause.isEmpty())
            return failed(opened.cause);
        Header none{};
        none.op = Op::RowsNone;
        return reply(none);
    }
    RowSource &source = *opened.source;
    Header open{};
    open.op = Op::RowsOpen;
    open.width = source.width();
    open.height = source.height();
    open.format = source.hasAlpha() ? 1 : 0;
    if (!reply(open))
        return false;

    Message message;
    if (!receive(Parent, message) || message.header.op != Op::Ring || message.fds.size() != 1)
        return message.header.op == Op::Close && reply(Header{Op::Closed});
    const std::size_t row = std::size_t(source.width()) * 4;
    const qint64 bandRows = message.header.rows;
    const int slotCount = message.header.slotCount;
    if (bandRows < 1 || slotCount < 1 || slotCount > 8)
        return false;
    const std::size_t band = row * std::size_t(bandRows);
    const std::size_t size = band * std::size_t(slotCount);
    auto *ring
        = static_cast<uchar *>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, message.fds.front(), 0));
    closeAll(message.fds);
    if (ring == MAP_FAILED)
        return false;
    bool freeSlot[8] = {true, true, true, true, true, true, true, true};
    qint64 next = 0;
    int slot = 0;
    bool broken = false;
    for (;;) {
        const bool canWrite = !broken && next < source.height() && freeSlot[slot];
        if (!canWrite || pending()) {
            if (!receive(Parent, message))
                break;
            if (message.header.op == Op::Free && message.header.slot >= 0 && message.header.slot < slotCount) {
                freeSlot[message.header.slot] = true;
                continue;
            }
            if (message.header.op == Op::Close)
                break;
            ::munmap(ring, size);
            return false;
        }
        const int count = int(std::min<qint64>(bandRows, source.height() - next));
        limitWork(
            cpuBudget(double(count) * double(source.width()), 1), addressSpaceFor(double(size) + double(row) * 256));
        bool read = false;
        try {
            read = source.read(ring + band * std::size_t(slot), qsizetype(row), count);
        } catch (const std::bad_alloc &) {
            broken = true;
            failed(causes::decoderFailed()); // past the process's limit
            continue;
        }
        if (!read || violated()) {
            broken = true;
            failed(source.cause().isEmpty() ? causes::damaged() : source.cause());
            continue;
        }
        Header written{};
        written.op = Op::Band;
        written.slot = slot;
        written.rows = count;
        if (!reply(written))
            break;
        freeSlot[slot] = false;
        slot = (slot + 1) % slotCount;
        next += count;
    }
    ::munmap(ring, size);
    return reply(Header{Op::Closed});
}

} // namespace

DecoderHooks standardHooks()
{
    return {[](Bytes file, const QString &fileName, const ReadOptions &options) {
                return readImage(file, fileName, options);
            },
        [](int fd, const QString &fileName, const SizeLimits &limits) {
            return openRowSourceOn(fd, fileName, limits);
        }};
}

int decoderMain(int argc, char **argv, const DecoderHooks &hooks)
{
    // Nothing but the standard streams and the socket to the parent stays open.
    ::close_range(Parent + 1, ~0U, 0);
    // The standard error is a pipe the parent reads and filters: the in-process diversion of
    // libjxl's and dav1d's complaints (core/quietstderr.h) has no place here.
    ::setenv("PICUNITE_DECODER_PROCESS", "1", 1);
    // Few malloc arenas: each reserves 64 MiB of the address space the limit counts.
    ::mallopt(M_ARENA_MAX, 2);
    QCoreApplication application(argc, argv);

    Message hello;
    if (!receive(Parent, hello) || hello.header.op != Op::Hello)
        return 2;
    if (hello.fds.size() == 1) {
        void *shared = ::mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, hello.fds.front(), 0);
        arena = shared == MAP_FAILED ? nullptr : static_cast<uchar *>(shared);
    }
    closeAll(hello.fds);
    QTranslator catalogue;
    if (!hello.text.isEmpty()
        && catalogue.load(reinterpret_cast<const uchar *>(hello.text.constData()), int(hello.text.size())))
        QCoreApplication::installTranslator(&catalogue);

    modernLoaded = argc > 1 && std::strcmp(argv[1], "--modern") == 0;
    warmUp(modernLoaded);
    baseline = addressSpaceInUse();
    QString why;
    Header ready{};
    ready.op = Op::Ready;
    ready.flags = confine(why);
    if (!why.isEmpty()) {
        reply(ready, why.toUtf8());
        return 3;
    }
    if (!reply(ready))
        return 0;
    for (;;) {
        Message request;
        if (!receive(Parent, request))
            return 0;
        bool going = false;
        if (request.header.op == Op::Decode)
            going = decodeWhole(hooks, request);
        else if (request.header.op == Op::OpenRows)
            going = streamRows(hooks, request);
        if (!going)
            return 0;
    }
}

} // namespace picunite::imagefiles::sandbox
