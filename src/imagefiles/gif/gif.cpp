#include "gif/giffile.h"

#include "core/causes.h"
#include "core/picturememory.h"
#include "core/pixelform.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

// The first frame of a GIF as browsers show it: a picture of the logical screen's size, transparent
// wherever the first image does not cover it (the background colour is not painted), grown to hold
// a first image that reaches past the screen. giflib's record-level calls read the file; DGifSlurp
// would decode every frame, so only the records up to the first image are read and nothing after
// it. Two passes over the bytes in memory: the first walks every record and sub-block up to the end
// of the first image's data, so that a file cut short is refused before the picture is allocated;
// the second decodes.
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

private:
    Source m_source;
    GifFileType *m_gif = nullptr;
    int m_error = 0;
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
};

// The first pass: the first image's place and colours, every byte of its data present.
Cause survey(Bytes file, FirstImage &image)
{
    GifReader reader(file);
    int transparent = -1;
    if (Cause refused = reader.toFirstImage(transparent); !refused.isEmpty())
        return refused;
    GifFileType *gif = reader.gif();
    const GifImageDesc &desc = gif->Image;
    image.left = desc.Left;
    image.top = desc.Top;
    image.width = desc.Width;
    image.height = desc.Height;
    image.interlaced = desc.Interlace;
    image.canvasWidth = std::max(gif->SWidth, desc.Left + desc.Width);
    image.canvasHeight = std::max(gif->SHeight, desc.Top + desc.Height);
    image.colours.fill(qRgb(0, 0, 0));
    if (const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap) {
        const int count = std::clamp(map->ColorCount, 0, 256);
        for (int i = 0; i < count; ++i)
            image.colours[i] = qRgb(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    }
    if (transparent >= 0)
        image.colours[transparent] = 0;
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

class Painter
{
public:
    Painter(QImage &picture, const FirstImage &image)
        : m_picture(picture)
        , m_image(image)
    { }

    QRgb *row(int line) const
    {
        const int y = m_image.top + rowOfLine(line, m_image.height, m_image.interlaced);
        return reinterpret_cast<QRgb *>(m_picture.scanLine(y)) + m_image.left;
    }
    QRgb colour(GifPixelType index) const { return m_image.colours[index]; }

private:
    QImage &m_picture;
    const FirstImage &m_image;
};

// The second pass. When the data ends early in line n, a giflib line call leaves no count of the
// pixels it did decode, so a third pass decodes the lines before n again and line n one pixel at a time.
Cause decode(Bytes file, const FirstImage &image, QImage &picture)
{
    const Painter painter(picture, image);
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
            QRgb *to = painter.row(n);
            for (int x = 0; x < image.width; ++x)
                to[x] = painter.colour(line[std::size_t(x)]);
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
    QRgb *to = painter.row(*endedInLine);
    for (int x = 0; x < image.width; ++x) {
        GifPixelType pixel = 0;
        if (DGifGetLine(reader.gif(), &pixel, 1) == GIF_ERROR) // DGifGetPixel takes its pixel by value
            break;
        to[x] = painter.colour(pixel);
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
