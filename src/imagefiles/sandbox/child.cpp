// A decoding process, forked from its template for one request: it decodes one file, answers,
// and ends. Nothing of it outlives the request.

#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/formats.h"
#include "imagefiles/sandbox/confine.h"
#include "imagefiles/sandbox/decoderprocess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::imagefiles::sandbox {

namespace {

int channel = -1;
std::uint32_t requestId = 0;

template <class Body = NoBody>
bool reply(Op op, const Body &body = {}, const QByteArray &text = {})
{
    return send(channel, op, requestId, body, text);
}

bool failed(const Cause &cause)
{
    FailedBody body;
    body.causeId = cause.id();
    return reply(Op::Failed, body, cause.text().toUtf8().left(qsizetype(MaxText)));
}

// The next message of this request from the program; false on any other.
bool nextMessage(Message &message)
{
    return receive(channel, message) == Received::Message && message.request() == requestId;
}

QByteArray readAll(int fd)
{
    struct stat status
    { };
    if (::fstat(fd, &status) != 0 || status.st_size <= 0)
        return {};
    QByteArray bytes(qsizetype(status.st_size), Qt::Uninitialized);
    std::size_t done = 0;
    while (done < std::size_t(bytes.size())) {
        const ssize_t got = ::pread(fd, bytes.data() + done, std::size_t(bytes.size()) - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // cut short while read: the decoder sees what is there
        done += std::size_t(got);
    }
    bytes.truncate(qsizetype(done));
    return bytes;
}

// The program's area for the metadata, mapped; the blocks within their caps are written there.
class MetadataArea
{
public:
    explicit MetadataArea(int fd)
    {
        if (fd < 0)
            return;
        void *mapped = ::mmap(nullptr, MetadataAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        m_data = mapped == MAP_FAILED ? nullptr : static_cast<uchar *>(mapped);
    }
    ~MetadataArea()
    {
        if (m_data)
            ::munmap(m_data, MetadataAreaBytes);
    }
    MetadataArea(const MetadataArea &) = delete;
    MetadataArea &operator=(const MetadataArea &) = delete;

    bool wanted() const { return m_data != nullptr; }
    MetadataSizes write(const Metadata &metadata)
    {
        MetadataSizes sizes;
        if (!m_data)
            return sizes;
        sizes.exif = put(metadata.exif, ExifOffset, MaxExifBytes);
        sizes.icc = put(metadata.icc, IccOffset, MaxIccBytes);
        sizes.xmp = put(metadata.xmp, XmpOffset, MaxXmpBytes);
        return sizes;
    }

private:
    quint64 put(const QByteArray &block, std::size_t offset, std::size_t cap)
    {
        if (block.isEmpty() || std::size_t(block.size()) > cap)
            return 0; // dropped, as the readers drop a larger one
        std::memcpy(m_data + offset, block.constData(), std::size_t(block.size()));
        return quint64(block.size());
    }
    uchar *m_data = nullptr;
};

// The program's shared memory for the picture: asked for with the picture's size when a reader
// takes memory for it, so the pixels are decoded where the program will read them. The first
// picture of a decode only; the rest (a reader's scratch, a turned copy) come from the heap.
class SharedPicture final : public PictureMemory
{
public:
    ~SharedPicture() override { unmap(); }

    PictureBuffer take(qint64 width, qint64 height, QImage::Format format, std::size_t bytes) override
    {
        if (m_asked) {
            void *data = std::malloc(bytes);
            return {static_cast<uchar *>(data), std::free, data};
        }
        m_asked = true;
        if (!ask(width, height, format, bytes))
            return {};
        return {m_data, released, this};
    }

    // Asks the program for `bytes` of shared memory for a width x height picture and maps it.
    bool ask(qint64 width, qint64 height, QImage::Format format, std::size_t bytes)
    {
        PictureBody picture;
        picture.width = width;
        picture.height = height;
        picture.format = int(format);
        picture.bytes = bytes;
        Message answer;
        if (!reply(Op::Picture, picture) || !nextMessage(answer) || answer.op() != Op::Pixels)
            return false;
        void *shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, answer.fd(0), 0);
        if (shared == MAP_FAILED)
            return false;
        m_data = static_cast<uchar *>(shared);
        m_size = bytes;
        m_width = width;
        m_height = height;
        return true;
    }

    // Whether `image` is the picture in the shared memory, as the program will read it.
    bool holds(const QImage &image) const
    {
        return m_data && image.constBits() == m_data && image.width() == m_width && image.height() == m_height
            && image.bytesPerLine() == qsizetype(m_width) * 4;
    }
    uchar *data() const { return m_data; }
    void unmap()
    {
        if (m_data)
            ::munmap(m_data, m_size);
        m_data = nullptr;
    }

private:
    static void released(void *self) { static_cast<SharedPicture *>(self)->unmap(); }

    bool m_asked = false;
    uchar *m_data = nullptr;
    std::size_t m_size = 0;
    qint64 m_width = 0;
    qint64 m_height = 0;
};

bool decodeWhole(const DecoderHooks &hooks, Message &request, bool modernLoaded)
{
    const auto asked = request.body<DecodeBody>();
    ReadOptions options;
    options.limits = {asked.maxSide, asked.maxArea};
    options.threads = std::clamp(asked.threads, 1, MaxThreads / 2);
    MetadataArea metadata(asked.metadata && request.fdCount() == 2 ? request.fd(1) : -1);
    options.metadata = metadata.wanted();
    const QString fileName = QString::fromUtf8(request.text());
    SharedPicture shared;
    ReadResult result;
    try {
        const QByteArray file = readAll(request.fd(0));
        { // the file's descriptor goes as soon as its bytes are here
            Descriptor closed = request.takeFd(0);
        }
        if (file.isEmpty())
            return failed(causes::emptyFile());
        const Bytes bytes{reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())};
        if (!modernLoaded && readByModule(sniffFormat(bytes, fileName)))
            return reply(Op::Elsewhere);
        setPictureMemory(&shared);
        result = hooks.decode(bytes, fileName, options);
        setPictureMemory(nullptr);
    } catch (const std::bad_alloc &) {
        setPictureMemory(nullptr);
        return failed(causes::decoderFailed()); // past the process's limit
    }
    if (result.image.isNull())
        return failed(result.cause.isEmpty() ? causes::damaged() : result.cause);

    const int width = result.image.width();
    const int height = result.image.height();
    const auto format = result.image.format();
    if (!shared.holds(result.image)) {
        // Turned, converted, or from a reader that takes its memory elsewhere: copied over.
        const QImage image = std::move(result.image);
        shared.unmap();
        const std::size_t row = std::size_t(width) * 4;
        if (!shared.ask(width, height, format, row * std::size_t(height)))
            return failed(causes::outOfMemory()); // refused: the program gives its own reason
        for (int y = 0; y < height; ++y)
            std::memcpy(shared.data() + row * std::size_t(y), image.constScanLine(y), row);
    }
    DoneBody done;
    done.width = width;
    done.height = height;
    done.format = int(format);
    done.metadata = metadata.write(result.metadata);
    // The program seals the memory against writes once the process has ended.
    result = {};
    shared.unmap();
    return reply(Op::Done, done);
}

bool pending()
{
    pollfd wait{channel, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

// The bands, into the ring the program gives, each slot written again once the program frees it.
bool serveBands(RowSource &source, Message &setUp)
{
    const auto ringShape = setUp.body<RingBody>();
    const std::size_t row = std::size_t(source.width()) * 4;
    const qint64 bandRows = ringShape.bandRows;
    const int slotCount = ringShape.slotCount;
    if (bandRows < 1 || bandRows > source.height() || slotCount < 1 || slotCount > 8)
        return false;
    const std::size_t band = row * std::size_t(bandRows);
    const std::size_t size = band * std::size_t(slotCount);
    auto *ring = static_cast<uchar *>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, setUp.fd(0), 0));
    if (ring == MAP_FAILED)
        return false;
    bool freeSlot[8] = {true, true, true, true, true, true, true, true};
    qint64 next = 0;
    int slot = 0;
    for (;;) {
        if (next == source.height() || !freeSlot[slot] || pending()) {
            Message message;
            if (!nextMessage(message) || message.op() != Op::Free)
                break; // the program is done with the source, or breaks the protocol
            const int freed = message.body<FreeBody>().slot;
            if (freed < 0 || freed >= slotCount)
                break;
            freeSlot[freed] = true;
            continue;
        }
        const int count = int(std::min<qint64>(bandRows, source.height() - next));
        if (!source.read(ring + band * std::size_t(slot), qsizetype(row), count) || violated()) {
            failed(source.cause().isEmpty() ? causes::damaged() : source.cause());
            break;
        }
        BandBody written;
        written.slot = slot;
        written.rows = count;
        if (!reply(Op::Band, written))
            break;
        freeSlot[slot] = false;
        slot = (slot + 1) % slotCount;
        next += count;
    }
    ::munmap(ring, size);
    return true;
}

bool streamRows(const DecoderHooks &hooks, Message &request, bool modernLoaded)
{
    const auto asked = request.body<OpenRowsBody>();
    const SizeLimits limits{asked.maxSide, asked.maxArea};
    MetadataArea metadata(asked.metadata && request.fdCount() == 2 ? request.fd(1) : -1);
    RowSourceOpen opened;
    try {
        opened = hooks.openRows(request.takeFd(0).release(), QString::fromUtf8(request.text()), limits);
        if (!opened.source)
            return opened.cause.isEmpty() ? reply(Op::RowsNone) : failed(opened.cause);
        RowSource &source = *opened.source;
        RowsOpenBody open;
        open.width = source.width();
        open.height = source.height();
        open.alpha = source.hasAlpha() ? 1 : 0;
        open.metadata = metadata.write(source.metadata());
        Message setUp;
        if (!reply(Op::RowsOpen, open) || !nextMessage(setUp))
            return true; // the program only wanted the size, or is gone
        if (setUp.op() == Op::Decode) {
            // The program wanted the size, and now the same file whole: it checked that it is.
            opened.source.reset();
            return decodeWhole(hooks, setUp, modernLoaded);
        }
        return setUp.op() == Op::Ring && serveBands(source, setUp);
    } catch (const std::bad_alloc &) {
        return failed(causes::decoderFailed()); // past the process's limit
    }
}

} // namespace

int requestSocket()
{
    return channel;
}

std::uint32_t requestNumber()
{
    return requestId;
}

int decodeOneRequest(int socket, std::uint32_t request, const DecoderHooks &hooks, bool modernLoaded)
{
    channel = socket;
    requestId = request;
    Message message;
    if (!nextMessage(message))
        return 0;
    if (message.op() == Op::Decode)
        decodeWhole(hooks, message, modernLoaded);
    else if (message.op() == Op::OpenRows)
        streamRows(hooks, message, modernLoaded);
    return violated() ? BreachExitCode : 0;
}

} // namespace picunite::imagefiles::sandbox
