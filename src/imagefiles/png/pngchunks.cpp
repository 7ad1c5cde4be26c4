#include "imagefiles/png/pngchunks.h"

#include "imagefiles/core/causes.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace picunite::imagefiles::png {

int Layout::channels() const
{
    switch (colourType) {
    case Rgb:
        return 3;
    case GreyAlpha:
        return 2;
    case Rgba:
        return 4;
    default:
        return 1;
    }
}

// Samples are packed, so the bits are summed and rounded up once per row: 10 pixels of 1-bit grey
// take (10 + 7) / 8 = 2 bytes. The 64-bit operands keep a wide row from overflowing.
quint64 Layout::rowBytes() const
{
    return (quint64(width) * quint64(channels()) * quint64(bitDepth) + 7) / 8;
}

quint64 Layout::filteredSize() const
{
    return (rowBytes() + 1) * quint64(height);
}

// A pass without columns or rows contributes nothing, not even filter bytes. An interlaced 1x1
// picture in 8-bit RGB has pixels in the first pass alone, so its stream is 1 * (1 + 3) = 4 bytes.
quint64 Layout::inflatedSize() const
{
    if (!interlaced)
        return filteredSize();
    quint64 total = 0;
    for (const Pass &pass : Adam7) {
        const quint64 columns = pass.columns(width);
        const quint64 rows = pass.rows(height);
        if (columns && rows)
            total += rows * (1 + (columns * quint64(channels()) * quint64(bitDepth) + 7) / 8);
    }
    return total;
}

// An 8-bit RGBA row exceeds its picture row by just the filter byte, so such a picture fits up to
// 1,048,576 rows. 16-bit RGB needs 6 bytes a pixel against 4 and fits only while the surplus stays
// within the 1 MiB.
bool Layout::rowsFitInPicture() const
{
    return !interlaced && filteredSize() <= quint64(width) * height * 4 + (quint64(1) << 20);
}

namespace {

// Packs the letters with the first one on top, the order in which be32 reads a name from the file,
// so that names compare as plain integers.
constexpr quint32 chunkName(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
        | quint32(uchar(name[3]));
}

constexpr quint32 IHDR = chunkName("IHDR");
constexpr quint32 PLTE = chunkName("PLTE");
constexpr quint32 IDAT = chunkName("IDAT");
constexpr quint32 IEND = chunkName("IEND");
constexpr quint32 tRNS = chunkName("tRNS");
constexpr quint32 eXIf = chunkName("eXIf");
constexpr quint32 iCCP = chunkName("iCCP");
constexpr quint32 iTXt = chunkName("iTXt");
constexpr quint32 zTXt = chunkName("zTXt");
constexpr std::size_t MostTexts = 16; // iTXt and zTXt chunks looked at for the XMP packet

// Notes where a metadata chunk lies; its bytes are read only when asked for (pngmetadata.h).
void noteMetadata(quint32 name, Extent extent, Layout &layout)
{
    if (extent.length == 0)
        return;
    if (name == eXIf && layout.exif.length == 0)
        layout.exif = extent;
    else if (name == iCCP && layout.iccProfile.length == 0)
        layout.iccProfile = extent;
    else if ((name == iTXt || name == zTXt) && layout.texts.size() < MostTexts)
        layout.texts.push_back({extent.offset, extent.length, name == zTXt});
}

bool isLetter(uchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The case of the first letter decides: bit 29 of the packed name is that letter's 0x20 bit, clear
// in the capital of IHDR and set in the small letter of tRNS.
bool isCritical(quint32 name)
{
    return (name & 0x20000000u) == 0;
}

bool validDepth(int colourType, int depth)
{
    switch (colourType) {
    case Grey:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case Indexed:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case Rgb:
    case GreyAlpha:
    case Rgba:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// Fields are stored before they are judged, so after a refusal `layout` may hold invalid values.
// The size limits come last, once the dimensions are known to be from 1 to 0x7FFFFFFF.
Cause readHeader(const uchar *p, quint32 length, Layout &layout, const SizeLimits &limits)
{
    if (length != 13)
        return causes::badHeader();
    layout.width = be32(p);
    layout.height = be32(p + 4);
    layout.bitDepth = p[8];
    layout.colourType = p[9];
    if (layout.width == 0 || layout.height == 0 || layout.width > 0x7FFFFFFFu || layout.height > 0x7FFFFFFFu)
        return causes::badHeader();
    if (!validDepth(layout.colourType, layout.bitDepth) || p[10] != 0 || p[12] > 1)
        return causes::badHeader();
    if (p[11] != 0) // 64 is the MNG filter method, which a PNG may not use
        return causes::unsupportedVariant();
    layout.interlaced = p[12] == 1;
    return sizeRefusal(layout.width, layout.height, limits);
}

// What libpng's handlers do with a PLTE and a tRNS before the first IDAT, in the same order, so
// that every path honours exactly the transparency libpng does.
struct AncillaryState
{
    bool havePalette = false; // set by any PLTE, even an ignored one
    bool transparencyRead = false; // a later tRNS is a duplicate, even once cancelled
    quint32 paletteEntries = 0;
};

Cause readPalette(const uchar *data, quint32 length, Layout &layout, AncillaryState &state)
{
    if (state.havePalette)
        return causes::damaged(); // two PLTEs
    state.havePalette = true;
    if ((layout.colourType & 2) == 0)
        return {}; // a grey picture has no use for a palette
    // A bad length matters only to an indexed picture. For a colour one the palette is ignored,
    // yet havePalette stays set, so a further PLTE is still refused.
    if (length > 3 * 256 || length % 3 != 0)
        return layout.colourType == Indexed ? causes::damaged() : Cause();
    quint32 entries = length / 3;
    if (entries == 0)
        return causes::damaged();
    // Indices of this depth cannot reach further entries: at 1 bit a palette of 5 entries is cut
    // to 2, which is 6 bytes, and a tRNS longer than 2 is then ignored.
    if (layout.colourType == Indexed)
        entries = std::min(entries, 1u << layout.bitDepth);
    state.paletteEntries = entries;
    layout.palette.assign(data, data + entries * 3);
    layout.transparency.clear(); // a tRNS must follow the PLTE
    return {};
}

// A tRNS that does not suit the colour type is left without setting transparencyRead, so a later
// one of the right length can still take effect.
void readTransparency(const uchar *data, quint32 length, Layout &layout, AncillaryState &state)
{
    if (state.transparencyRead)
        return;
    switch (layout.colourType) {
    case Grey:
        if (length != 2)
            return;
        break;
    case Rgb:
        if (length != 6)
            return;
        break;
    case Indexed:
        if (!state.havePalette || length == 0 || length > state.paletteEntries)
            return;
        break;
    default:
        return; // the picture has an alpha channel of its own
    }
    layout.transparency.assign(data, data + length);
    state.transparencyRead = true;
}

// A chunk's payload, in place or read into `buffer`; null when it cannot be read.
const uchar *payload(RowInput &input, Bytes inMemory, quint64 offset, quint32 length, std::vector<uchar> &buffer)
{
    if (!inMemory.empty())
        return inMemory.data() + offset;
    // At least one byte is allocated, because data() of an empty vector may be null and a chunk of
    // length 0 would then pass for a failed read.
    buffer.resize(std::max<std::size_t>(length, 1));
    return input.readAt(offset, buffer.data(), length) ? buffer.data() : nullptr;
}

// Whether the CRC after a payload matches it; reads a large payload piece by piece.
bool crcMatches(RowInput &input, Bytes inMemory, const uchar *head, quint64 offset, quint32 length, bool &readFailed)
{
    // The CRC covers the name and the payload but not the length, so it starts with the four name
    // bytes and is carried on over the data.
    quint32 crc = quint32(libdeflate_crc32(0, head + 4, 4));
    uchar stored[4];
    if (!inMemory.empty()) {
        crc = quint32(libdeflate_crc32(crc, inMemory.data() + offset, length));
        std::memcpy(stored, inMemory.data() + offset + length, 4);
        return crc == be32(stored);
    }
    // Holds at most 256 KiB whatever length the chunk claims. For an empty payload the vector is
    // empty too, but the loop does not run and only the stored CRC is read.
    std::vector<uchar> piece(std::min<quint32>(length, 256 * 1024));
    for (quint64 at = offset, left = length; left > 0;) {
        const std::size_t step = std::size_t(std::min<quint64>(left, piece.size()));
        if (!input.readAt(at, piece.data(), step)) {
            // Tells a read that failed from a CRC that differs: the walk calls the first
            // truncated, and may merely drop the chunk for the second.
            readFailed = true;
            return false;
        }
        crc = quint32(libdeflate_crc32(crc, piece.data(), step));
        at += step;
        left -= step;
    }
    if (!input.readAt(offset + length, stored, 4)) {
        readFailed = true;
        return false;
    }
    return crc == be32(stored);
}

// One chunk's head: its length and name as stored, and where its payload begins.
struct Chunk
{
    uchar head[8];
    quint32 length = 0;
    quint32 name = 0;
    quint64 data = 0;
};

// The head of the chunk at `offset`, bounded by the file, and `offset` moved past the chunk.
Cause readChunkHead(RowInput &input, quint64 size, quint64 &offset, Chunk &chunk)
{
    if (offset > size || size - offset < 8 || !input.readAt(offset, chunk.head, 8))
        return causes::truncated();
    chunk.length = be32(chunk.head);
    chunk.name = be32(chunk.head + 4);
    if (chunk.length > 0x7FFFFFFFu)
        return causes::damaged();
    if (quint64(chunk.length) + 4 > size - offset - 8)
        return causes::truncated();
    const uchar *name = chunk.head + 4;
    if (!isLetter(name[0]) || !isLetter(name[1]) || !isLetter(name[2]) || !isLetter(name[3]))
        return causes::damaged();
    chunk.data = offset + 8;
    offset += 12 + quint64(chunk.length);
    return {};
}

// What the walk has seen of the chunks after IHDR.
struct Walk
{
    RowInput &input;
    Bytes inMemory;
    Layout &layout;
    AncillaryState state;
    enum { Before, Inside, After } imageData = Before;
    std::vector<uchar> buffer;
};

// The image data's end, checked: deflate makes at most 1032 bytes of a byte (a 258-byte match in
// two bits), so image data that cannot fill the rows is refused before anything is allocated.
Cause atEnd(const Walk &walk)
{
    if (walk.imageData == Walk::Before)
        return causes::damaged();
    if (walk.layout.inflatedSize() > 1032 * walk.layout.imageDataSize + 258)
        return causes::truncated();
    return {};
}

// Takes one chunk after IHDR whose check has passed. Empty while the walk goes on, else how it
// ended (an empty cause at a sound IEND).
std::optional<Cause> takeChunk(Walk &walk, const Chunk &chunk)
{
    Layout &layout = walk.layout;
    const quint32 name = chunk.name;
    if (name == IDAT) {
        if (walk.imageData == Walk::After) {
            layout.laterImageData.push_back({chunk.data, chunk.length});
            return std::nullopt;
        }
        if (walk.imageData == Walk::Before && layout.colourType == Indexed && !walk.state.havePalette)
            return causes::damaged();
        walk.imageData = Walk::Inside;
        layout.imageData.push_back({chunk.data, chunk.length});
        layout.imageDataSize += chunk.length;
        return std::nullopt;
    }
    if (walk.imageData == Walk::Inside)
        walk.imageData = Walk::After;
    if (name == IEND)
        return atEnd(walk);
    if (name == IHDR)
        return causes::damaged();
    noteMetadata(name, {chunk.data, chunk.length}, layout);
    if (isCritical(name) && name != PLTE)
        return causes::unsupportedVariant(); // a critical chunk we do not know
    if (walk.imageData != Walk::Before || (name != PLTE && name != tRNS))
        return std::nullopt; // libpng reads nothing but IDAT and IEND after the image data
    const uchar *p = payload(walk.input, walk.inMemory, chunk.data, chunk.length, walk.buffer);
    if (!p)
        return causes::truncated();
    if (name == PLTE) {
        if (Cause refused = readPalette(p, chunk.length, layout, walk.state); !refused.isEmpty())
            return refused;
    } else {
        readTransparency(p, chunk.length, layout, walk.state);
    }
    return std::nullopt;
}

} // namespace

Cause walkChunks(RowInput &input, Bytes inMemory, Layout &layout, const SizeLimits &limits, CheckImageData check)
{
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const quint64 size = input.size();
    uchar first[8];
    if (size < 8 || !input.readAt(0, first, 8))
        return causes::truncated();
    if (std::memcmp(first, signature, 8) != 0)
        return causes::unrecognised();
    layout = {};
    Walk walk{input, inMemory, layout, {}, Walk::Before, {}};
    bool haveHeader = false;
    quint64 offset = 8;
    for (;;) {
        Chunk chunk;
        if (Cause refused = readChunkHead(input, size, offset, chunk); !refused.isEmpty())
            return refused;
        if (chunk.name != IDAT || check == CheckImageData::InWalk) {
            bool readFailed = false;
            if (!crcMatches(input, inMemory, chunk.head, chunk.data, chunk.length, readFailed)) {
                if (readFailed)
                    return causes::truncated();
                if (isCritical(chunk.name))
                    return causes::damaged();
                continue; // dropped, as if it were not there
            }
        }
        if (!haveHeader) {
            if (chunk.name != IHDR)
                return causes::badHeader();
            haveHeader = true;
            const uchar *p = payload(input, inMemory, chunk.data, chunk.length, walk.buffer);
            if (!p)
                return causes::truncated();
            if (Cause refused = readHeader(p, chunk.length, layout, limits); !refused.isEmpty())
                return refused;
            continue;
        }
        if (std::optional<Cause> ended = takeChunk(walk, chunk))
            return *ended;
    }
}

Cause walkChunks(Bytes file, Layout &layout, const SizeLimits &limits)
{
    MemoryInput input(file);
    return walkChunks(input, file, layout, limits, CheckImageData::InWalk);
}

// The layout must come from a walk of this same file, since it was that walk which held the
// extents against the file's size. laterImageData is left out.
std::vector<Bytes> imageDataOf(Bytes file, const Layout &layout)
{
    std::vector<Bytes> pieces;
    pieces.reserve(layout.imageData.size());
    for (const Extent &e : layout.imageData)
        pieces.push_back(slice(file, e.offset, e.length));
    return pieces;
}

struct ImageDataInflater::State
{
    inflate_state isal;
};

ImageDataInflater::ImageDataInflater()
    : m_state(std::make_unique<State>())
{
    isal_inflate_init(&m_state->isal);
    m_state->isal.crc_flag = ISAL_DEFLATE; // raw deflate: the header is read here, the check never
    // Makes needsInput() true before the first give().
    m_state->isal.avail_in = 0;
}

// Defined here because unique_ptr needs the complete State to delete it.
ImageDataInflater::~ImageDataInflater() = default;

// The two header bytes may lie in different pieces, so they are gathered across calls. Call this
// only once the previous piece is used up: its pointer and count are overwritten.
void ImageDataInflater::give(const uchar *data, std::size_t size)
{
    while (m_headerBytes < 2 && size > 0) {
        m_header[m_headerBytes++] = *data++;
        --size;
        if (m_headerBytes == 2) {
            const int h0 = m_header[0], h1 = m_header[1];
            // The usual header 78 9C passes: the low four bits are 8 for deflate, the high four
            // are 7 for a 32 KiB window, 0x789C = 30876 = 31 * 996, and the dictionary bit 0x20 is
            // clear.
            if ((h0 & 0x0F) != 8 || (h0 >> 4) > 7 || (h0 << 8 | h1) % 31 != 0 || (h1 & 0x20) != 0)
                m_failed = true;
        }
    }
    m_state->isal.next_in = const_cast<uchar *>(data);
    // The count is 32 bits wide, which a chunk's payload of at most 0x7FFFFFFF bytes fits.
    m_state->isal.avail_in = quint32(size);
}

bool ImageDataInflater::needsInput() const
{
    return m_state->isal.avail_in == 0;
}

std::size_t ImageDataInflater::inflate(uchar *out, std::size_t size)
{
    inflate_state &s = m_state->isal;
    std::size_t made = 0;
    while (!m_failed && made < size && m_headerBytes == 2) {
        // Reached only while bytes are still wanted: a stream that finishes exactly with the last
        // one leaves the loop by its condition and does not fail.
        if (s.block_state == ISAL_BLOCK_FINISH) {
            m_failed = true; // the stream ended before the rows did
            break;
        }
        // avail_out has 32 bits, so a larger request is served in steps of up to 1 GiB.
        const std::size_t step = std::min<std::size_t>(size - made, 1u << 30);
        s.next_out = out + made;
        s.avail_out = quint32(step);
        const int status = isal_inflate(&s);
        made += step - s.avail_out;
        if (status < 0) {
            // igzip may report a fault only after writing bytes past it: none it gave is trusted.
            m_failed = true;
            return 0;
        }
        if (s.avail_out != 0 && s.block_state != ISAL_BLOCK_FINISH)
            break; // every bit given is used: it wants more input
    }
    return made;
}

// With `out` null the scratch buffer is overwritten on each call and only the count is kept: a
// size of 600 KiB is asked for as 256, 256 and 88 KiB.
bool inflateImageData(const std::vector<Bytes> &pieces, uchar *out, quint64 size)
{
    ImageDataInflater inflater;
    std::vector<uchar> scratch(out ? 0 : 256 * 1024);
    quint64 made = 0;
    for (const Bytes &piece : pieces) {
        inflater.give(piece.data(), piece.size());
        while (made < size && !inflater.failed()) {
            const std::size_t want = std::size_t(out ? std::min<quint64>(size - made, quint64(1) << 40)
                                                     : std::min<quint64>(size - made, scratch.size()));
            const std::size_t got = inflater.inflate(out ? out + made : scratch.data(), want);
            made += got;
            // A short count means that this piece can give no more, so the next is given; a full
            // one may leave input unread, so the same piece goes on.
            if (got < want)
                break; // the piece is used up, or the stream broken
        }
        if (made == size || inflater.failed())
            break;
    }
    // Running out of pieces early leaves `made` below `size`, which is how a stream that is too
    // short is refused.
    return made == size && !inflater.failed();
}

} // namespace picunite::imagefiles::png
