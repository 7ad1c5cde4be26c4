// A whole picture from a decoding process: it reports the picture's size when it takes memory for
// it (the program checks it against the limits and sizes the shared memory), then says it is done,
// or fails; then it ends, and only a clean end makes its answer count.

#include "imagefiles/sandbox/wholeread.h"
#include "imagefiles/sandbox/decoderprocess.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>

namespace picunite::imagefiles::sandbox {

namespace {

// The time a process that has given its last answer has to end.
constexpr auto EndTime = std::chrono::seconds(5);

void unmapPicture(void *info)
{
    auto *mapping = static_cast<std::pair<void *, std::size_t> *>(info);
    ::munmap(mapping->first, mapping->second);
    delete mapping;
}

bool wellFormed(const PictureBody &picture)
{
    // Compared as numbers: a value outside the enumeration is no QImage::Format at all.
    return (picture.format == int(QImage::Format_RGB32) || picture.format == int(QImage::Format_ARGB32))
        && picture.width > 0 && picture.height > 0 && picture.width <= StreamLimits.maxSide
        && picture.height <= StreamLimits.maxSide;
}

// The metadata area of a request, mapped for the program to read once the process has ended.
class MetadataMapping
{
public:
    explicit MetadataMapping(bool wanted)
    {
        if (!wanted)
            return;
        m_memory = sharedMemory("picunite-metadata", MetadataAreaBytes, F_SEAL_SEAL);
        void *mapped = m_memory.valid() ? ::mmap(nullptr, MetadataAreaBytes, PROT_READ, MAP_SHARED, m_memory.get(), 0)
                                        : MAP_FAILED;
        m_area = mapped == MAP_FAILED ? nullptr : static_cast<const uchar *>(mapped);
    }
    ~MetadataMapping()
    {
        if (m_area)
            ::munmap(const_cast<uchar *>(m_area), MetadataAreaBytes);
    }
    MetadataMapping(const MetadataMapping &) = delete;
    MetadataMapping &operator=(const MetadataMapping &) = delete;

    int fd() const { return m_area ? m_memory.get() : -1; }
    Metadata read(const MetadataSizes &sizes) const { return metadataFrom(m_area, sizes); }

private:
    Descriptor m_memory;
    const uchar *m_area = nullptr;
};

// The picture in `memory`, once its process has ended: sealed against writes (which only succeeds
// once no one maps it writable), then mapped copy-on-write, so that a composite paints into it in
// place and only the pages it paints are copied.
ReadResult pictureIn(const Descriptor &memory, const PictureBody &announced)
{
    if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {{}, causes::decoderFailed()};
    const auto size = std::size_t(announced.bytes);
    void *mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, memory.get(), 0);
    if (mapped == MAP_FAILED)
        return {{}, causes::outOfMemory()};
    auto *mapping = new std::pair<void *, std::size_t>(mapped, size);
    return {QImage(static_cast<uchar *>(mapped), int(announced.width), int(announced.height),
                qsizetype(announced.width) * 4, QImage::Format(announced.format), unmapPicture, mapping),
        {}};
}

// The memory for the picture a process announced, or the refusal.
Cause allot(const PictureBody &picture, const SizeLimits &limits, Descriptor &memory)
{
    if (!wellFormed(picture))
        return causes::decoderFailed();
    if (Cause refused = sizeRefusal(picture.width, picture.height, limits); !refused.isEmpty())
        return refused;
    const quint64 pixels = quint64(picture.width) * 4 * quint64(picture.height);
    // A reader may ask for more than the pixels: the PNG reader inflates its rows into the
    // picture's own memory, up to 8 bytes a pixel (16-bit RGBA) and a byte a row; and a page.
    if (picture.bytes < pixels || picture.bytes > 2 * pixels + quint64(picture.height) + 4096)
        return causes::decoderFailed();
    memory = sharedMemory("picunite-picture", std::size_t(picture.bytes), 0);
    return memory.valid() ? Cause() : causes::outOfMemory();
}

} // namespace

ReadResult readWhole(
    ForkedProcess &process, Descriptor file, const QString &fileName, const ReadOptions &options, bool &elsewhere)
{
    DecodeBody request;
    request.maxSide = options.limits.maxSide;
    request.maxArea = options.limits.maxArea;
    request.threads = options.threads;
    const MetadataMapping metadata(options.metadata);
    request.metadata = metadata.fd() >= 0 ? 1 : 0;
    const bool sent = metadata.fd() >= 0
        ? process.post(Op::Decode, request, QFile::encodeName(fileName), {file.get(), metadata.fd()})
        : process.post(Op::Decode, request, QFile::encodeName(fileName), {file.get()});
    file.reset();
    Descriptor memory;
    std::optional<PictureBody> announced;
    Cause refusal;
    Message message;
    for (bool first = true; sent; first = false) {
        const Received got = process.await(message);
        if (got == Received::TimedOut)
            return {{}, causeOf(process.end(true))};
        if (got != Received::Message)
            break;
        if (message.op() == Op::Elsewhere && first && !process.modernFormats()) {
            process.bringDeadlineTo(Clock::now() + EndTime);
            elsewhere = process.end(false) == Ending::Clean;
            return elsewhere ? ReadResult() : ReadResult{{}, causes::decoderFailed()};
        }
        if (message.op() == Op::Failed) {
            const Cause given = relayedCause(message.body<FailedBody>().causeId, message.text());
            process.bringDeadlineTo(Clock::now() + EndTime);
            const Ending ending = process.end(false);
            if (ending != Ending::Clean)
                return {{}, causeOf(ending)};
            return {{}, refusal.isEmpty() ? given : refusal};
        }
        if (message.op() == Op::Picture && !announced) {
            // The first claim of a size is the only one: it is checked here, once.
            announced = message.body<PictureBody>();
            refusal = allot(*announced, options.limits, memory);
            if (!refusal.isEmpty() ? !process.post(Op::Refuse)
                                   : !process.post(Op::Pixels, NoBody{}, {}, {memory.get()}))
                break;
            continue;
        }
        if (message.op() == Op::Done && announced && memory.valid()) {
            const auto done = message.body<DoneBody>();
            // The same pixels; a reader may find them opaque only once decoded (its ARGB32 then
            // said to be RGB32).
            PictureBody finished = *announced;
            finished.format = done.format;
            if (done.width != announced->width || done.height != announced->height || !wellFormed(finished))
                break;
            announced = finished;
            process.bringDeadlineTo(Clock::now() + EndTime);
            const Ending ending = process.end(false);
            if (ending != Ending::Clean)
                return {{}, causeOf(ending)};
            ReadResult result = pictureIn(memory, *announced);
            if (result)
                result.metadata = metadata.read(done.metadata);
            return result;
        }
        break; // out of order, repeated, or not for this request
    }
    const Ending ending = process.end(true);
    return {{}, causeOf(ending)};
}

} // namespace picunite::imagefiles::sandbox
