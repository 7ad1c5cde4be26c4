/*
 * Reads the box structure of HEIF and AVIF files into a table of items, and judges from it whether
 * the primary picture's data is present and its claimed sizes are affordable. readStructure()
 * walks the top-level boxes and passes the children of the first meta box to one helper each, all
 * filling the same Structure. checkBacked() and checkPrimary() then work on that table and the
 * file's bytes, and itemData() gives views into those bytes, not copies. checkPrimary()
 * dereferences the primary item untested, so its caller must know that there is one. brandOf()
 * stands apart and needs only the first bytes.
 */
#include "imagefiles/iso/isobmff.h"

#include "imagefiles/core/causes.h"

#include <algorithm>
#include <cstring>

namespace picunite::imagefiles::isobmff {

// Puts the first character in the top byte, so the result equals a type read as a 4-byte
// big-endian number: "ispe" gives 0x69737065. `name` must hold at least four characters.
quint32 fourcc(const char *name)
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
        | quint32(uchar(name[3]));
}

// Big-endian, up to 8 bytes: 01 02 gives 258. A failure sticks: every later read gives 0 and moves
// nothing, so callers can read several fields and test ok() once. A width of 0 gives 0 and takes
// no bytes, which readIloc() uses for absent fields.
quint64 Reader::read(int bytes)
{
    if (!m_ok || bytes < 0 || bytes > 8 || !has(m_data, m_at, quint64(bytes))) {
        m_ok = false;
        return 0;
    }
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | m_data[m_at + i];
    m_at += quint64(bytes);
    return value;
}

void Reader::skip(quint64 count)
{
    if (!m_ok || !has(m_data, m_at, count))
        m_ok = false;
    else
        m_at += count;
}

// Null means either the end of the data or a broken box; ok() tells them apart. The position moves
// past the whole box at once, so a fault inside its body, met by another Reader, does not stop the
// walk over its siblings.
std::optional<Box> Reader::box()
{
    if (!m_ok || atEnd())
        return std::nullopt;
    const quint64 start = m_at;
    quint64 size = read(4);
    const quint32 type = quint32(read(4));
    // A size of 1 announces a 64-bit size after the type, which makes the header 16 bytes instead
    // of 8.
    if (size == 1)
        size = read(8);
    else if (size == 0)
        size = m_data.size() - start; // to the end of the enclosing box
    const quint64 header = m_at - start;
    // The size counts the header too: 20 with an 8-byte header leaves a body of 12. A smaller size
    // than the header would make the subtraction below wrap around.
    if (!m_ok || size < header || !has(m_data, start, size)) {
        m_ok = false;
        return std::nullopt;
    }
    m_at = start + size;
    return Box{type, m_data.subspan(start + header, size - header)};
}

// Follows the top-level boxes by their sizes alone, to tell a file that ends too early from one
// that is broken. In a file of 100 bytes, a first box of 24 and a second claiming 200 give true.
bool cutShort(Bytes file)
{
    quint64 at = 0;
    while (at < file.size()) {
        if (!has(file, at, 8))
            return true;
        quint64 size = be32(&file[at]);
        if (size == 1) {
            if (!has(file, at, 16))
                return true;
            size = quint64(be32(&file[at + 8])) << 32 | be32(&file[at + 12]);
        } else if (size == 0) {
            return false; // runs to the end, whatever that is
        }
        // This also keeps the loop moving: a 64-bit size of 0 would leave `at` where it is.
        if (size < 8)
            return false; // broken, not short
        if (!has(file, at, size))
            return true;
        at += size;
    }
    return false;
}

namespace {

constexpr std::size_t MaxItems = 65536;
constexpr quint64 MaxExtents = quint64(1) << 20;

// The item of that id, made if new; null, with the structure marked, past MaxItems.
Item *itemFor(Structure &out, quint32 id)
{
    if (const auto found = out.items.find(id); found != out.items.end())
        return &found->second;
    // Tested after the lookup, so an id already known still gets its item when the table is full.
    if (out.items.size() >= MaxItems) {
        out.tooMany = true;
        return nullptr;
    }
    return &out.items[id];
}

void readIinf(Bytes body, Structure &out)
{
    Reader in(body);
    const int version = int(in.read(1));
    in.skip(3);
    // The entry count is only stepped over; the boxes themselves end the loop.
    in.read(version == 0 ? 2 : 4);
    while (const auto infe = in.box()) {
        if (infe->type != fourcc("infe"))
            continue;
        Reader entry(infe->body);
        const int entryVersion = int(entry.read(1));
        entry.skip(3);
        if (entryVersion < 2)
            continue; // no item type before version 2
        const quint32 id = quint32(entry.read(entryVersion == 2 ? 2 : 4));
        entry.read(2); // protection index
        const quint32 type = quint32(entry.read(4));
        // An entry cut off before its type makes no item.
        if (Item *item = entry.ok() ? itemFor(out, id) : nullptr)
            item->type = type;
    }
}

void readIref(Bytes body, Structure &out)
{
    Reader in(body);
    // Version 0 has item ids of 2 bytes, later ones 4, for both ends of a reference.
    const int idBytes = in.read(1) == 0 ? 2 : 4;
    in.skip(3);
    while (const auto reference = in.box()) {
        const bool derived = reference->type == fourcc("dimg");
        if (!derived && reference->type != fourcc("auxl"))
            continue;
        Reader entry(reference->body);
        const quint32 from = quint32(entry.read(idBytes));
        const quint64 count = entry.read(2);
        std::vector<quint32> to;
        // The count comes from the file, so the loop also stops at the first id that is not there.
        for (quint64 i = 0; i < count && entry.ok(); ++i)
            to.push_back(quint32(entry.read(idBytes)));
        Item *item = entry.ok() ? itemFor(out, from) : nullptr;
        if (!item)
            continue;
        // A "dimg" reference lists the items that `from` is built from, in order; a second one for
        // the same item replaces the list. An "auxl" reference with several targets leaves auxOf
        // unset.
        if (derived)
            item->parts = std::move(to);
        else if (to.size() == 1)
            item->auxOf = to.front();
    }
}

void readIprp(Bytes body, Structure &out)
{
    std::vector<Box> properties;
    Reader in(body);
    // Kept until the whole body is read, since an association is a number into the property list
    // and may stand ahead of it.
    std::vector<Bytes> associations;
    while (const auto box = in.box()) {
        if (box->type == fourcc("ipco")) {
            Reader list(box->body);
            while (const auto property = list.box())
                properties.push_back(*property);
        } else if (box->type == fourcc("ipma")) {
            associations.push_back(box->body);
        }
    }
    for (const Bytes ipma : associations) {
        Reader entries(ipma);
        const int version = int(entries.read(1));
        // The lowest flag bit makes each association 2 bytes wide instead of 1.
        const bool wideIndex = entries.read(3) & 1;
        const quint64 count = entries.read(4);
        for (quint64 i = 0; i < count && entries.ok(); ++i) {
            const quint32 id = quint32(entries.read(version < 1 ? 2 : 4));
            const int n = int(entries.read(1));
            for (int k = 0; k < n && entries.ok(); ++k) {
                // The top bit is a flag, not part of the index: 0x83, or 0x8003 when wide, both
                // give 3, which is properties[2]. Indexes count from 1, and 0 means no property.
                const quint64 index = wideIndex ? entries.read(2) & 0x7FFF : entries.read(1) & 0x7F;
                if (index == 0 || index > properties.size())
                    continue;
                const Box &property = properties[index - 1];
                Item *item = itemFor(out, id);
                if (!item)
                    return;
                if (property.type == fourcc("ispe")) {
                    Reader size(property.body);
                    // Version and flags come ahead of the width and height.
                    size.skip(4);
                    const quint32 width = quint32(size.read(4));
                    const quint32 height = quint32(size.read(4));
                    if (size.ok())
                        item->ispe = {width, height};
                } else if (property.type == fourcc("irot") || property.type == fourcc("imir")) {
                    item->turns = true;
                }
            }
        }
    }
}

void readIloc(Bytes body, Structure &out)
{
    Reader in(body);
    const int version = int(in.read(1));
    in.skip(3);
    const int sizes = int(in.read(2));
    // Four widths of 4 bits each: 0x4480 means offsets of 4 bytes, lengths of 4, base offsets of 8
    // and no index.
    const int offsetSize = sizes >> 12;
    const int lengthSize = (sizes >> 8) & 15;
    const int baseOffsetSize = (sizes >> 4) & 15;
    const int indexSize = version == 1 || version == 2 ? sizes & 15 : 0;
    // Other widths end the reading with no item touched, so the items keep whatever extents they
    // had.
    for (int size : {offsetSize, lengthSize, baseOffsetSize, indexSize})
        if (size != 0 && size != 4 && size != 8)
            return;
    const quint64 count = in.read(version < 2 ? 2 : 4);
    quint64 allExtents = 0;
    for (quint64 i = 0; i < count && in.ok(); ++i) {
        const quint32 id = quint32(in.read(version < 2 ? 2 : 4));
        // Where the offsets count from: 0 the file, 1 the idat box, 2 another item's data.
        const int construction = version == 1 || version == 2 ? int(in.read(2) & 15) : 0;
        in.read(2); // data reference index
        const quint64 base = in.read(baseOffsetSize);
        const quint64 extents = in.read(2);
        // With every field 0 bytes wide an extent takes no bytes of the file at all.
        allExtents += extents;
        // Checked before the list is filled, over all items together, so that the memory for
        // extents stays bounded.
        if (allExtents > MaxExtents) {
            out.tooMany = true;
            return;
        }
        std::vector<Extent> list;
        for (quint64 k = 0; k < extents && in.ok(); ++k) {
            in.read(indexSize);
            const quint64 offset = in.read(offsetSize);
            const quint64 length = in.read(lengthSize);
            // ~base is the largest offset that can be added to base without passing 64 bits. Items
            // stored before this point keep their extents.
            if (offset > ~base)
                return;
            list.push_back({base + offset, length});
        }
        // The extents are stored only when the entry was read to its end; a repeated id replaces
        // the earlier ones.
        if (Item *item = in.ok() ? itemFor(out, id) : nullptr) {
            item->construction = construction;
            item->extents = std::move(list);
        }
    }
}

} // namespace

Structure readStructure(Bytes file)
{
    Structure out;
    Reader top(file);
    while (const auto box = top.box()) {
        // The walk goes on after the meta box, so tracks are noticed on either side of it.
        if (box->type == fourcc("moov"))
            out.hasTracks = true;
        if (box->type != fourcc("meta") || out.meta) // the first meta box counts
            continue;
        out.meta = true;
        Reader meta(box->body);
        meta.skip(4); // version and flags
        bool primary = false;
        while (const auto child = meta.box()) {
            const quint32 type = child->type;
            if (type == fourcc("pitm")) {
                Reader in(child->body);
                const int version = int(in.read(1));
                in.skip(3);
                out.primary = quint32(in.read(version == 0 ? 2 : 4));
                // Without this flag a failed read, which gives 0, would pass for item 0.
                primary = in.ok();
            } else if (type == fourcc("iinf")) {
                readIinf(child->body, out);
            } else if (type == fourcc("iref")) {
                readIref(child->body, out);
            } else if (type == fourcc("iprp")) {
                readIprp(child->body, out);
            } else if (type == fourcc("iloc")) {
                readIloc(child->body, out);
            } else if (type == fourcc("idat")) {
                out.idat = child->body;
            }
        }
        // Decided after all children, because the primary item's id may come before the boxes that
        // make the items.
        out.readable = primary && out.items.count(out.primary);
    }
    return out;
}

Bytes itemData(const Structure &structure, const Item &item, Bytes file)
{
    // Several extents may lie apart in the source, and a single view cannot join them.
    if (item.extents.size() != 1)
        return {};
    const Extent extent = item.extents.front();
    const Bytes source = item.construction == 0 ? file : item.construction == 1 ? structure.idat : Bytes{};
    // A length of 0 means "to the end of the source".
    const quint64 length
        = extent.length ? extent.length : (extent.offset <= source.size() ? source.size() - extent.offset : 0);
    return slice(source, extent.offset, length);
}

Bytes firstExtent(const Structure &structure, const Item &item, Bytes file)
{
    if (item.extents.empty())
        return {};
    // A copy with one extent meets itemData()'s condition; the result may be just the start of the
    // item's data.
    Item first = item;
    first.extents.resize(1);
    return itemData(structure, first, file);
}

bool backed(const Structure &structure, const Item &item, Bytes file)
{
    const Bytes source = item.construction == 0 ? file : item.construction == 1 ? structure.idat : Bytes{};
    if (item.extents.empty() || (item.construction != 0 && item.construction != 1))
        return false;
    // An extent of length 0 runs to the end of its source, so only its start is tested, and a
    // start exactly at the end passes.
    for (const Extent &extent : item.extents)
        if (extent.length ? !has(source, extent.offset, extent.length) : extent.offset > source.size())
            return false;
    return true;
}

// An empty cause also comes back when there is no primary item, so it does not prove that one
// exists.
Cause checkBacked(const Structure &structure, Bytes file)
{
    if (structure.tooMany)
        return causes::damaged();
    const Item *primary = structure.primaryItem();
    if (!primary)
        return {};
    bool complete = backed(structure, *primary, file);
    bool byReference = primary->construction == 2; // bytes of another item: neither library reads it
    // Looks one level down: the parts' own parts are not followed.
    for (const quint32 id : primary->parts) {
        const auto part = structure.items.find(id);
        complete = complete && part != structure.items.end() && backed(structure, part->second, file);
        byReference = byReference || (part != structure.items.end() && part->second.construction == 2);
    }
    // Comes before the other results because backed() is false for such an item, which would
    // otherwise be reported as truncated or damaged.
    if (byReference)
        return causes::unsupportedVariant();
    if (complete)
        return {};
    return cutShort(file) ? causes::truncated() : causes::damaged();
}

namespace {

// libheif 1.15 and libavif 0.11 decode every tile of a grid whole before they place it, and take
// the tiles' sizes from the tiles themselves: a grid whose tiles claim far more than the picture,
// or a derived item whose parts are themselves derived, would make them decode and allocate
// without bound.
bool isDerived(quint32 type)
{
    return type == fourcc("grid") || type == fourcc("iovl") || type == fourcc("iden");
}

// Each tile starts a decoder of its own, which costs about as much as decoding 256 x 256 pixels:
// a grid may have as many tiles as its area holds 256 x 256 blocks, and 256 more, so that its
// decoding stays within a small multiple of its own pixels' (a grid of 128 x 128 tiles, all
// pointing at one coded tile, would otherwise cost a minute for a file of a few hundred KB).
constexpr qint64 TileCost = 256 * 256;
constexpr quint64 FreeTiles = 256;

} // namespace

// The cheap tests come first: the item's own claimed size, then its parts' sizes from the table,
// and for a grid the description stored in its data. An item that is not derived is done after the
// first.
Cause checkPrimary(const Structure &structure, Bytes file, const SizeLimits &limits)
{
    const Item &primary = *structure.primaryItem();
    if (primary.ispe)
        if (Cause refused = sizeRefusal(primary.ispe->first, primary.ispe->second, limits); !refused.isEmpty())
            return refused;
    if (!isDerived(primary.type))
        return {};
    if (primary.parts.empty() || !primary.ispe)
        return causes::damaged();
    qint64 partsArea = 0;
    quint64 tileWidth = 0;
    quint64 tileHeight = 0;
    for (const quint32 id : primary.parts) {
        const auto part = structure.items.find(id);
        if (part == structure.items.end() || !part->second.ispe || isDerived(part->second.type))
            return causes::damaged();
        const auto [width, height] = *part->second.ispe;
        if (!fitsLimits(width, height, limits))
            return causes::damaged();
        // An id listed twice counts twice. The sum is compared after each part, and each part
        // already fits the limits, so it is stopped soon after passing twice the allowed area.
        partsArea += qint64(width) * height;
        if (partsArea > limits.maxArea * 2)
            return causes::damaged();
        // tileWidth is 0 until the first part has been seen. Parts of other derived items may
        // differ in size.
        if (tileWidth && (tileWidth != width || tileHeight != height) && primary.type == fourcc("grid"))
            return causes::damaged(); // a grid's tiles all have one size
        tileWidth = width;
        tileHeight = height;
    }
    if (primary.type != fourcc("grid"))
        return {};
    // ImageGrid: version, flags (bit 0: 32-bit sizes), rows - 1, columns - 1, output width, height.
    Reader grid(itemData(structure, primary, file));
    grid.read(1);
    const int fieldBytes = (grid.read(1) & 1) ? 4 : 2;
    // Stored less one, so a byte of 0 to 255 means 1 to 256 rows.
    const quint64 rows = grid.read(1) + 1;
    const quint64 columns = grid.read(1) + 1;
    const quint64 width = grid.read(fieldBytes);
    const quint64 height = grid.read(fieldBytes);
    if (!grid.ok())
        return cutShort(file) ? causes::truncated() : causes::damaged();
    // The grid states its output size itself, and it need not agree with the item's, so it is held
    // to the limits too, before the area is computed from it.
    if (Cause refused = sizeRefusal(qint64(width), qint64(height), limits); !refused.isEmpty())
        return refused;
    if (rows * columns != primary.parts.size())
        return causes::damaged();
    // The tiles cover the picture, and the last row and column each reach into it.
    if (tileWidth * columns < width || tileHeight * rows < height || tileWidth * (columns - 1) >= width
        || tileHeight * (rows - 1) >= height)
        return causes::damaged();
    // A picture of 4096 x 4096 holds 256 such blocks and may have 512 tiles; 128 x 128 tiles,
    // 16384 in all, are refused.
    if (rows * columns > quint64(qint64(width * height) / TileCost) + FreeTiles)
        return causes::tooMuchWork();
    return {};
}

Brand brandOf(Bytes head)
{
    if (head.size() < 16 || std::memcmp(&head[4], "ftyp", 4) != 0)
        return Brand::None;
    // Bounded by the bytes at hand, so a box longer than `head` is judged by the brands that
    // `head` contains.
    const quint64 boxSize = std::min<quint64>(be32(&head[0]), head.size());
    auto brandIs = [](const uchar *brand, const char *name) { return std::memcmp(brand, name, 4) == 0; };
    auto isAvif = [&](const uchar *brand) { return brandIs(brand, "avif") || brandIs(brand, "avis"); };
    auto isHevc = [&](const uchar *brand) {
        for (const char *name : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
            if (brandIs(brand, name))
                return true;
        return false;
    };
    auto isHeif = [&](const uchar *brand) { return isHevc(brand) || brandIs(brand, "mif1") || brandIs(brand, "msf1"); };
    // A HEIC that also lists "avif" among its compatible brands is a HEIC.
    const uchar *major = &head[8];
    // A major brand that names the coding decides at once; "mif1" and "msf1" do not, and leave it
    // to the list of compatible brands.
    if (isAvif(major))
        return Brand::Avif;
    if (isHevc(major))
        return Brand::Heif;
    bool avif = false;
    bool heif = isHeif(major);
    // Bytes 12 to 15 are the minor version, so the list starts at 16: a box of 24 bytes has brands
    // at 16 and 20.
    for (quint64 at = 16; at + 4 <= boxSize; at += 4) {
        avif = avif || isAvif(&head[at]);
        heif = heif || isHeif(&head[at]);
    }
    // With a general major brand, "avif" in the list wins even where an HEVC brand is listed too.
    if (avif)
        return Brand::Avif;
    return heif ? Brand::Heif : Brand::None;
}

} // namespace picunite::imagefiles::isobmff
