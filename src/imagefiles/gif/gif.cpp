#include "imagefiles/gif/giffile.h"

#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

// The first frame of a GIF as browsers show it: a picture of the logical screen's size, transparent
// wherever the first image does not cover it (the background colour is not painted), grown to hold
// a first image larger than it. giflib's record-level calls read the file; DGifSlurp
// would decode every frame, so only the records up to the first image are read and nothing after
// it. Two passes over the bytes in memory: the first walks every record and sub-block up to the end
// of the first image's data, so that a file cut short is refused before the picture is allocated;
// the second decodes. giflib refuses an LZW minimum code size above 8, which the format allows up
// to 11 (codes stay within 12 bits) and browsers read: such an image is decoded by our own LZW
// decoder below, from the bytes where giflib stopped.
namespace picunite::imagefiles {

namespace {

// The file in memory as giflib's input. giflib asks for exact counts; a request past the end is
// the file ending early, told apart from data that contradicts itself.
struct Source
{
    Bytes file;
    quint64 at = 0;
    bool ranOut = false;
};

int readSource(GifFileType *gif, GifByteType *to, int length)
{
    auto *source = static_cast<Source *>(gif->UserData);
    const quint64 wanted = quint64(std::max(length, 0));
    const quint64 count = std::min<quint64>(wanted, source->file.size() - source->at);
    if (count < wanted)
        source->ranOut = true;
    std::memcpy(to, source->file.data() + source->at, count);
    source->at += count;
    return int(count);
}

// The LZW minimum code sizes giflib refuses and we decode ourselves.
constexpr int LeastWideCodeSize = 9;
constexpr int MostCodeSize = 11;

class GifReader
{
public:
    explicit GifReader(Bytes file)
        : m_source{file}
    {
        m_gif = DGifOpen(&m_source, readSource, &m_error);
    }
    ~GifReader()
    {
        if (m_gif)
            DGifCloseFile(m_gif, nullptr);
    }
    GifReader(const GifReader &) = delete;
    GifReader &operator=(const GifReader &) = delete;

    GifFileType *gif() const { return m_gif; }

    // Why the last call failed.
    Cause cause() const
    {
        if (m_source.ranOut)
            return causes::truncated();
        const int error = m_gif ? m_gif->Error : m_error;
        return error == D_GIF_ERR_NOT_ENOUGH_MEM ? causes::outOfMemory() : causes::damaged();
    }

    // Reads the records up to the first image descriptor, taking the transparent index from the
    // last graphic control extension before it. Empty on success, else the refusal.
    Cause toFirstImage(int &transparent)
    {
        if (!m_gif)
            return cause();
        transparent = -1;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(m_gif, &type) == GIF_ERROR)
                return cause();
            switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                m_inDescriptor = true;
                return DGifGetImageDesc(m_gif) == GIF_ERROR ? cause() : Cause();
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType *block = nullptr;
                if (DGifGetExtension(m_gif, &code, &block) == GIF_ERROR)
                    return cause();
                // Graphic control: flags, delay (2 bytes), transparent index; bit 0 of the flags
                // says whether that index is transparent.
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                    transparent = (block[1] & 1) ? block[4] : -1;
                while (block)
                    if (DGifGetExtensionNext(m_gif, &block) == GIF_ERROR)
                        return cause();
                break;
            }
            case TERMINATE_RECORD_TYPE: // a file without an image
            default:
                return causes::damaged();
            }
        }
    }

    // After toFirstImage failed: the minimum code size giflib read last and refused, when that
    // was the failure (else 0); the image's descriptor and colour table are read then, and its
    // data starts at dataAt().
    int refusedCodeSize() const
    {
        if (!m_inDescriptor || m_source.ranOut || !m_gif || m_gif->Error != D_GIF_ERR_READ_FAILED || m_source.at == 0)
            return 0;
        const int codeSize = m_source.file[m_source.at - 1];
        return codeSize >= LeastWideCodeSize ? codeSize : 0;
    }
    quint64 dataAt() const { return m_source.at; }

private:
    Source m_source;
    GifFileType *m_gif = nullptr;
    int m_error = 0;
    bool m_inDescriptor = false;
};

// GIF's LZW: codes of 1 bit more than the minimum code size, least significant bit first, growing
// by a bit whenever the table fills the current width, up to 12 bits (4096 entries), when the table
// stops growing until a clear code. Every step is bounded: a code is read only within the data, a
// string walked only through entries made before it, and the output stops at the count asked for.
// The data ending, or a code the table does not hold yet, ends the image there, as giflib's
// damaged and short images do.
class LzwDecoder
{
public:
    LzwDecoder(Bytes data, int minCodeSize)
        : m_data(data)
        , m_clear(1 << minCodeSize)
        , m_minCodeSize(minCodeSize)
    {
        for (int code = 0; code < m_clear; ++code) {
            m_suffix[std::size_t(code)] = quint16(code);
            m_first[std::size_t(code)] = quint16(code);
        }
        reset();
    }

    // Decodes up to `count` indices to `out`: fewer only where the image's data ends.
    int decode(quint16 *out, int count)
    {
        int produced = 0;
        while (produced < count) {
            if (m_pending > 0) {
                out[produced++] = m_stack[std::size_t(--m_pending)];
                continue;
            }
            if (m_ended || !nextString())
                break;
        }
        return produced;
    }

private:
    static constexpr int MaxCodes = 4096;
    static constexpr int MaxBits = 12;

    void reset()
    {
        m_codeBits = m_minCodeSize + 1;
        m_next = m_clear + 2;
        m_previous = -1;
    }

    int readCode()
    {
        if (m_bitAt + quint64(m_codeBits) > quint64(m_data.size()) * 8)
            return -1;
        quint32 bits = 0;
        const quint64 byte = m_bitAt / 8;
        for (quint64 i = 0; i < 3 && byte + i < m_data.size(); ++i)
            bits |= quint32(m_data[byte + i]) << (8 * i);
        const int code = int((bits >> (m_bitAt % 8)) & ((1u << m_codeBits) - 1));
        m_bitAt += quint64(m_codeBits);
        return code;
    }

    // Reads codes up to the next one that yields pixels and puts its string on the stack, last
    // pixel first. False at the end of the image's data.
    bool nextString()
    {
        for (;;) {
            const int code = readCode();
            if (code < 0 || code == m_clear + 1) {
                m_ended = true;
                return false;
            }
            if (code == m_clear) {
                reset();
                continue;
            }
            if (m_previous < 0) {
                if (code > m_clear) { // the first code after a clear must be a single pixel
                    m_ended = true;
                    return false;
                }
                m_stack[0] = quint16(code);
                m_pending = 1;
                m_previous = code;
                return true;
            }
            int walk = code;
            if (code == m_next && m_next < MaxCodes) {
                // The string the previous code makes, and its own first pixel after it.
                m_stack[0] = m_first[std::size_t(m_previous)];
                m_pending = 1;
                walk = m_previous;
            } else if (code >= m_next) {
                m_ended = true;
                return false;
            }
            while (walk > m_clear + 1 && m_pending < int(m_stack.size()) - 1) {
                m_stack[std::size_t(m_pending++)] = m_suffix[std::size_t(walk)];
                walk = m_prefix[std::size_t(walk)];
            }
            m_stack[std::size_t(m_pending++)] = quint16(walk);
            if (m_next < MaxCodes) {
                m_prefix[std::size_t(m_next)] = quint16(m_previous);
                m_suffix[std::size_t(m_next)] = m_first[std::size_t(code == m_next ? m_previous : code)];
                m_first[std::size_t(m_next)] = m_first[std::size_t(m_previous)];
                ++m_next;
                if (m_next == (1 << m_codeBits) && m_codeBits < MaxBits)
                    ++m_codeBits;
            }
            m_previous = code;
            return true;
        }
    }

    Bytes m_data;
    quint64 m_bitAt = 0;
    const int m_clear;
    const int m_minCodeSize;
    int m_codeBits = 0;
    int m_next = 0;
    int m_previous = -1;
    bool m_ended = false;
    int m_pending = 0;
    std::array<quint16, MaxCodes> m_prefix{};
    std::array<quint16, MaxCodes> m_suffix{};
    std::array<quint16, MaxCodes> m_first{};
    std::array<quint16, MaxCodes + 1> m_stack{};
};

struct FirstImage
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool interlaced = false;
    int canvasWidth = 0;
    int canvasHeight = 0;
    // Index to pixel: the image's colour table (its own, else the global one), black past its end,
    // the transparent index fully transparent.
    std::array<QRgb, 256> colours{};
    // Set when giflib refuses the image's minimum code size: the sub-blocks' data, joined.
    int wideCodeSize = 0;
    std::vector<uchar> wideCodes;
};

// The screen the first image is shown on: an image no larger than the screen is drawn at its
// place, clipped, so that one wholly off the screen draws nothing (its offset never grows the
// screen, which would let a few bytes claim 65535 x 65535 pixels); one wider or taller than the
// screen grows it to hold the image where it lies, as Chromium, libnsgif and Pillow do.
void placeOnScreen(const GifFileType &gif, FirstImage &image)
{
    image.canvasWidth = gif.SWidth;
    image.canvasHeight = gif.SHeight;
    if (image.width > gif.SWidth || image.height > gif.SHeight) {
        image.canvasWidth = std::max(gif.SWidth, image.left + image.width);
        image.canvasHeight = std::max(gif.SHeight, image.top + image.height);
    }
}

// The sub-blocks of an image's data from `at`, joined, up to the empty block that ends them.
Cause joinSubBlocks(Bytes file, quint64 at, std::vector<uchar> &joined)
{
    for (;;) {
        if (!has(file, at, 1))
            return causes::truncated();
        const quint64 length = file[at++];
        if (length == 0)
            return {};
        if (!has(file, at, length))
            return causes::truncated();
        joined.insert(joined.end(), file.begin() + qsizetype(at), file.begin() + qsizetype(at + length));
        at += length;
    }
}

// The first pass: the first image's place and colours, every byte of its data present.
Cause survey(Bytes file, FirstImage &image)
{
    GifReader reader(file);
    int transparent = -1;
    Cause refused = reader.toFirstImage(transparent);
    const int wideCodeSize = refused.isEmpty() ? 0 : reader.refusedCodeSize();
    if (!refused.isEmpty() && !wideCodeSize)
        return refused;
    if (wideCodeSize > MostCodeSize)
        return causes::damaged();
    GifFileType *gif = reader.gif();
    const GifImageDesc &desc = gif->Image;
    image.left = desc.Left;
    image.top = desc.Top;
    image.width = desc.Width;
    image.height = desc.Height;
    image.interlaced = desc.Interlace;
    placeOnScreen(*gif, image);
    image.colours.fill(qRgb(0, 0, 0));
    if (const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap) {
        const int count = std::clamp(map->ColorCount, 0, 256);
        for (int i = 0; i < count; ++i)
            image.colours[i] = qRgb(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    }
    if (transparent >= 0)
        image.colours[transparent] = 0;
    if (wideCodeSize) {
        image.wideCodeSize = wideCodeSize;
        return joinSubBlocks(file, reader.dataAt(), image.wideCodes);
    }
    int codeSize = 0;
    GifByteType *block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR)
        return reader.cause();
    while (block)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR)
            return reader.cause();
    return {};
}

// The picture's row of the image's n-th line: interlaced images come in four passes, every 8th
// row from row 0, every 8th from 4, every 4th from 2, every 2nd from 1.
int rowOfLine(int n, int height, bool interlaced)
{
    if (!interlaced)
        return n;
    static constexpr int start[] = {0, 4, 2, 1};
    static constexpr int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const int rows = height > start[pass] ? (height - start[pass] + step[pass] - 1) / step[pass] : 0;
        if (n < rows)
            return start[pass] + n * step[pass];
        n -= rows;
    }
    return height - 1;
}

// giflib's LZW decoder fails when the image's data ends, or turns inconsistent, before every pixel
// is decoded; browsers show what came before and leave the rest transparent, and so do we.
bool dataEndedEarly(const GifFileType *gif)
{
    return gif->Error == D_GIF_ERR_EOF_TOO_SOON || gif->Error == D_GIF_ERR_IMAGE_DEFECT;
}

// Paints the image's lines onto the canvas, clipped to it.
class Painter
{
public:
    Painter(QImage &picture, const FirstImage &image)
        : m_picture(picture)
        , m_image(image)
        , m_visibleWidth(std::clamp(image.canvasWidth - image.left, 0, image.width))
    { }

    // `count` pixels of line `line` from its pixel `from` on.
    template <typename Index>
    void paint(int line, const Index *indices, int count, int from = 0) const
    {
        const int y = m_image.top + rowOfLine(line, m_image.height, m_image.interlaced);
        if (y >= m_image.canvasHeight)
            return;
        QRgb *to = reinterpret_cast<QRgb *>(m_picture.scanLine(y)) + m_image.left;
        const int end = std::min(from + count, m_visibleWidth);
        for (int x = from; x < end; ++x)
            to[x] = colour(indices[x - from]);
    }

private:
    QRgb colour(unsigned index) const
    {
        return index < m_image.colours.size() ? m_image.colours[index] : qRgb(0, 0, 0);
    }

    QImage &m_picture;
    const FirstImage &m_image;
    int m_visibleWidth;
};

// The second pass for an image giflib refuses: our own decoder over the joined data.
void decodeWideCodes(const FirstImage &image, const Painter &painter)
{
    LzwDecoder lzw({image.wideCodes.data(), image.wideCodes.size()}, image.wideCodeSize);
    std::vector<quint16> line(std::size_t(image.width));
    for (int n = 0; n < image.height; ++n) {
        const int decoded = lzw.decode(line.data(), image.width);
        painter.paint(n, line.data(), decoded);
        if (decoded < image.width)
            return;
    }
}

// The second pass. When the data ends early in line n, a giflib line call leaves no count of the
// pixels it did decode, so a third pass decodes the lines before n again and line n one pixel at a time.
Cause decode(Bytes file, const FirstImage &image, QImage &picture)
{
    const Painter painter(picture, image);
    if (image.wideCodeSize) {
        decodeWideCodes(image, painter);
        return {};
    }
    std::vector<GifPixelType> line(std::size_t(image.width));
    std::optional<int> endedInLine;
    {
        GifReader reader(file);
        int transparent = -1;
        if (Cause refused = reader.toFirstImage(transparent); !refused.isEmpty())
            return refused;
        for (int n = 0; n < image.height; ++n) {
            if (DGifGetLine(reader.gif(), line.data(), image.width) == GIF_ERROR) {
                if (!dataEndedEarly(reader.gif()))
                    return reader.cause();
                endedInLine = n;
                break;
            }
            painter.paint(n, line.data(), image.width);
        }
    }
    if (!endedInLine)
        return {};
    GifReader reader(file);
    int transparent = -1;
    if (Cause refused = reader.toFirstImage(transparent); !refused.isEmpty())
        return refused;
    for (int n = 0; n < *endedInLine; ++n)
        if (DGifGetLine(reader.gif(), line.data(), image.width) == GIF_ERROR)
            return reader.cause();
    for (int x = 0; x < image.width; ++x) {
        GifPixelType pixel = 0;
        if (DGifGetLine(reader.gif(), &pixel, 1) == GIF_ERROR) // DGifGetPixel takes its pixel by value
            break;
        painter.paint(*endedInLine, &pixel, 1, x);
    }
    return {};
}

} // namespace

ReadResult readGif(Bytes file, const ReadOptions &options)
{
    FirstImage image;
    if (Cause refused = survey(file, image); !refused.isEmpty())
        return {{}, std::move(refused)};
    if (const Cause refused = sizeRefusal(image.canvasWidth, image.canvasHeight, options.limits); !refused.isEmpty())
        return {{}, refused};
    QImage picture = newPicture(image.canvasWidth, image.canvasHeight, QImage::Format_ARGB32);
    if (picture.isNull())
        return {{}, causes::outOfMemory()};
    picture.fill(Qt::transparent);
    if (image.width > 0 && image.height > 0)
        if (Cause refused = decode(file, image, picture); !refused.isEmpty())
            return {{}, std::move(refused)};
    picture = toStoredForm(std::move(picture));
    if (picture.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(picture), {}};
}

} // namespace picunite::imagefiles
