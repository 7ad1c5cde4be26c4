#pragma once

#include "base/bytes.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/sizelimits.h"

#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

// The item boxes of an ISO base media file (ISO/IEC 14496-12, and 23008-12 for HEIF and AVIF),
// read by us before a library decodes anything: the primary item, its type, its size (ispe), its
// turns (irot, imir), the items it is derived from (dimg) and where its bytes are (iloc, idat).
// Every read is bounded by the box that holds it.
namespace picunite::imagefiles::isobmff {

quint32 fourcc(const char *name);

struct Box
{
    quint32 type = 0;
    Bytes body; // after the size, type (and large size) fields
};

// A reader over one box's body that fails, rather than reading past it, at the first short read.
class Reader
{
public:
    explicit Reader(Bytes data)
        : m_data(data)
    { }
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_at >= m_data.size(); }

    quint64 read(int bytes); // big-endian, 0 to 8 bytes
    void skip(quint64 count);
    // The next child box; std::nullopt at the end or on a box that overruns its parent.
    std::optional<Box> box();

private:
    Bytes m_data;
    quint64 m_at = 0;
    bool m_ok = true;
};

struct Extent
{
    quint64 offset;
    quint64 length; // 0: to the end of the source
};

struct Item
{
    quint32 type = 0;
    std::optional<std::pair<quint32, quint32>> ispe;
    bool turns = false; // carries irot or imir
    std::vector<quint32> parts; // dimg references: grid tiles, overlay layers
    quint32 auxOf = 0; // the item an auxl reference names (an alpha or depth plane's colour item)
    int construction = 0; // iloc construction method: 0 file offsets, 1 idat
    std::vector<Extent> extents;
};

struct Structure
{
    bool meta = false; // the file has a meta box at its top level (a sequence alone has none)
    bool hasTracks = false; // and a moov box: a sequence, beside the items or alone
    // More items or extents than any picture needs (at most 65536 items, 2^20 extents): each
    // costs memory here for a few bytes of file, so such a file is refused, not read in part.
    bool tooMany = false;
    bool readable = false; // a meta box with a primary item that the item list names
    quint32 primary = 0;
    std::map<quint32, Item> items;
    Bytes idat;
    const Item *primaryItem() const { return readable ? &items.at(primary) : nullptr; }
};

Structure readStructure(Bytes file);

// The item's own bytes, when they are one extent inside the file (or idat).
Bytes itemData(const Structure &structure, const Item &item, Bytes file);

// The bytes of the item's first extent (where a coded item starts), empty when outside the file.
Bytes firstExtent(const Structure &structure, const Item &item, Bytes file);

// True when every byte the item's extents name lies inside the file (or idat).
bool backed(const Structure &structure, const Item &item, Bytes file);

// Empty when the primary item and the items it is derived from all have their bytes in the file;
// else the refusal (truncated when the file was cut short, else damaged; damaged too for a file
// with too many items). Checked before any decoder allocates for the size the item claims.
Cause checkBacked(const Structure &structure, Bytes file);

// Empty when the primary item may be handed to a decoder, else the refusal: its size (ispe) over
// the limits; a derived item (grid, overlay, identity) whose parts are missing, derived
// themselves, of unequal sizes (grid), or do not cover its output; or a grid of more tiles than its
// own area pays for (see the definition). Needs a readable structure.
Cause checkPrimary(const Structure &structure, Bytes file, const SizeLimits &limits);

// True when the top-level boxes claim more bytes than the file holds: the file was cut short.
bool cutShort(Bytes file);

// What the ftyp box at the file's start names: AVIF, HEIF or neither. The major brand decides where
// it names a codec; only a generic one (mif1) lets the compatible brands decide, AVIF before HEIF.
enum class Brand { None, Heif, Avif };
Brand brandOf(Bytes head);

} // namespace picunite::imagefiles::isobmff
