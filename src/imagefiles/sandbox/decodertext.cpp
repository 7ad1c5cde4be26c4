// What the program takes from a decoding process's words, and from its metadata area.

#include "imagefiles/sandbox/decoderprocess.h"
#include "imagefiles/sandbox/parent.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace picunite::imagefiles::sandbox {

QString sanitisedText(const QByteArray &utf8, qsizetype maxCharacters)
{
    // Bounded before it is decoded, so that no text costs more than its bound.
    const QString text = QString::fromUtf8(utf8.left(maxCharacters * 4));
    QString kept;
    kept.reserve(std::min(text.size(), maxCharacters));
    for (const QChar c : text) {
        if (kept.size() >= maxCharacters)
            break;
        // Control characters (ESC and the rest of C0, DEL, C1), and format characters, among
        // them the marks that turn the order of what follows them on a terminal.
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || c.isSurrogate()
            || category == QChar::Other_NotAssigned || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            continue;
        kept.append(c);
    }
    return kept;
}

Cause relayedCause(std::uint32_t id, const QByteArray &text)
{
    if (id > 0xff)
        return causes::damaged();
    switch (Cause::Id(id)) {
    case Cause::EmptyFile:
        return causes::emptyFile();
    case Cause::Unrecognised:
        return causes::unrecognised();
    case Cause::UnsupportedVariant:
        return causes::unsupportedVariant();
    case Cause::ModuleMissing:
        return causes::moduleMissing();
    case Cause::ModuleStale:
        return causes::moduleStale();
    case Cause::Truncated:
        return causes::truncated();
    case Cause::BadHeader:
        return causes::badHeader();
    case Cause::OutOfMemory:
        return causes::outOfMemory();
    case Cause::DecoderFailed:
        return causes::decoderFailed();
    case Cause::TooLarge:
    case Cause::TooManyScans:
    case Cause::SystemError: {
        const QString words = sanitisedText(text);
        return words.isEmpty() ? causes::damaged() : causes::relayed(Cause::Id(id), words);
    }
    default:
        return causes::damaged();
    }
}

Descriptor sharedMemory(const char *name, std::size_t size, int seals)
{
    Descriptor memory(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid() || ::ftruncate(memory.get(), off_t(size)) != 0
        || ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | seals) != 0)
        return Descriptor();
    return memory;
}

Metadata metadataFrom(const uchar *area, const MetadataSizes &sizes)
{
    Metadata metadata;
    if (!area)
        return metadata;
    const auto block = [area](quint64 size, std::size_t offset, std::size_t cap) {
        if (size == 0 || size > cap)
            return QByteArray(); // dropped: never more than its cap
        return QByteArray(reinterpret_cast<const char *>(area + offset), qsizetype(size));
    };
    metadata.exif = block(sizes.exif, ExifOffset, MaxExifBytes);
    metadata.icc = block(sizes.icc, IccOffset, MaxIccBytes);
    metadata.xmp = block(sizes.xmp, XmpOffset, MaxXmpBytes);
    return metadata;
}

} // namespace picunite::imagefiles::sandbox
