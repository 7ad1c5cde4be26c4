#pragma once

#include "base/bytes.h"
#include "imagefiles/core/sizelimits.h"
#include "imagefiles/rows/rowsource.h"

#include "imagefiles/core/causes.h"

#include <memory>
#include <vector>

// What the whole-picture reader and the band reader both know of a PNG before its rows: one walk
// over the chunks, and one inflater of the image data, so that both give the same pixels or the
// same refusal. The leniency is libpng's default (and so libvips' and ImageMagick's): an ancillary
// chunk whose CRC is wrong is dropped as if absent; a critical chunk's (IHDR, PLTE, IDAT, IEND) is
// a refusal; the image data must give every row, and whatever follows the rows' last byte (more
// data, the Adler-32, the stream's end, IDATs past a gap) is not read, but for a fault in the
// deflate data a few codes past the rows, which igzip finds as it gives them: that refuses.
namespace picunite::imagefiles::png {

enum ColourType : int { Grey = 0, Rgb = 2, Indexed = 3, GreyAlpha = 4, Rgba = 6 };

// The seven passes of an interlaced picture (Adam7): each takes every dx-th pixel from x0 on of
// every dy-th row from y0 on.
struct Pass
{
    quint32 x0, y0, dx, dy;
    quint64 columns(quint32 width) const { return width > x0 ? (width - x0 + dx - 1) / dx : 0; }
    quint64 rows(quint32 height) const { return height > y0 ? (height - y0 + dy - 1) / dy : 0; }
};
inline constexpr Pass Adam7[7]
    = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// A chunk's payload: where it lies in the file, and how long it is.
struct Extent
{
    quint64 offset = 0;
    quint32 length = 0;
    bool compressedText = false; // of Layout::texts: a zTXt rather than an iTXt
};

struct Layout
{
    quint32 width = 0;
    quint32 height = 0;
    int bitDepth = 0;
    int colourType = Grey;
    bool interlaced = false;
    // The palette in effect (3 bytes an entry, at most 2^depth entries for an indexed picture), and
    // the tRNS payload in effect, empty when there is none. Both as libpng takes them: a second
    // tRNS, a tRNS of the wrong length, or one before the PLTE of an indexed picture is ignored,
    // and a PLTE after a tRNS cancels it.
    std::vector<uchar> palette;
    std::vector<uchar> transparency;
    // The first run of consecutive IDATs, in file order: together one zlib stream. IDATs after
    // another chunk only have their CRC checked; their data is never part of the picture.
    std::vector<Extent> imageData;
    quint64 imageDataSize = 0;
    std::vector<Extent> laterImageData;
    // Where the metadata lies, for pngMetadata (pngmetadata.h): the first eXIf and iCCP whose
    // CRCs hold, and the first few iTXt and zTXt chunks (one of them may be the XMP packet, which
    // libvips writes as zTXt). A length of 0: none.
    Extent exif;
    Extent iccProfile;
    std::vector<Extent> texts;

    int channels() const;
    bool hasAlpha() const { return (colourType & 4) != 0 || !transparency.empty(); }
    int bytesPerPixel() const { return std::max(1, channels() * bitDepth / 8); }
    // Bytes of one row of samples, and of all rows each with its filter byte (non-interlaced).
    quint64 rowBytes() const;
    quint64 filteredSize() const;
    // All of the stream that is read: filteredSize(), or for an interlaced picture the seven
    // passes' rows (Adam7), each with its filter byte.
    quint64 inflatedSize() const;
    // Whether the filtered rows can be inflated into the tail of the picture's own buffer (made at
    // most 1 MiB longer): progressive 8-bit kinds, whose rows are no wider than 4 bytes a pixel.
    bool rowsFitInPicture() const;
};

enum class CheckImageData { InWalk, ByCaller };

// Walks the file: the signature, every chunk's length against the file, IHDR first and valid
// (refused over `limits` as soon as it is read), the CRCs as above, a PLTE before the rows of an
// indexed picture, no critical chunk we do not know, IEND present, and enough image data that it
// could give the rows. The CRCs of IDATs are checked here, or left to a caller that reads their
// data anyway (CheckImageData::ByCaller). `inMemory`, when not empty, is the whole of `input`,
// read in place. Empty on success, else the cause.
Cause walkChunks(RowInput &input, Bytes inMemory, Layout &layout, const SizeLimits &limits, CheckImageData check);
Cause walkChunks(Bytes file, Layout &layout, const SizeLimits &limits);

// The image data's zlib stream, inflated as its pieces are given: the two-byte header checked as
// zlib checks it (deflate, a window of at most 32 KiB, no preset dictionary), then the deflate data,
// always with the full 32 KiB window, as libpng is told to and libdeflate does. Nothing after the
// bytes asked for is inflated.
class ImageDataInflater
{
public:
    ImageDataInflater();
    ~ImageDataInflater();
    ImageDataInflater(const ImageDataInflater &) = delete;
    ImageDataInflater &operator=(const ImageDataInflater &) = delete;

    // The next piece of the stream, read from until needsInput(); it must stay in place till then.
    void give(const uchar *data, std::size_t size);
    bool needsInput() const;
    // Inflates into `out` as far as the input given goes; the bytes made. failed() once the stream
    // is broken or ends before the output does; the call that finds it so gives 0, whatever it
    // wrote, since igzip may find a fault only after writing past it.
    std::size_t inflate(uchar *out, std::size_t size);
    bool failed() const { return m_failed; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    uchar m_header[2] = {};
    int m_headerBytes = 0;
    bool m_failed = false;
};

// Exactly `size` bytes from the stream held in `pieces` (in memory), or false; `out` null inflates
// into a scratch buffer, only to see that the stream gives them.
bool inflateImageData(const std::vector<Bytes> &pieces, uchar *out, quint64 size);

// The image data of a walked file held in memory, piece by piece.
std::vector<Bytes> imageDataOf(Bytes file, const Layout &layout);

} // namespace picunite::imagefiles::png
