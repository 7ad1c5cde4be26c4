#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <vector>

// The messages between a program and its decoding processes, over a SOCK_SEQPACKET pair: one
// fixed header per message, a text or name after it, and descriptors beside it (SCM_RIGHTS).
// Both ends are of one build, so the layout is shared as it stands; every field the parent reads
// is checked by the parent all the same, since the other end may have been taken over.
namespace picunite::imagefiles::sandbox {

enum class Op : std::uint32_t {
    // parent -> decoder
    Hello = 1, // text: the catalogue that translates the causes (.qm bytes), maybe empty; fd: the arena
    Decode, // a whole picture; fd: the file; text: its name
    Pixels, // fd: the shared memory for the picture the decoder announced
    Refuse, // no memory for the picture it announced: the parent refuses it
    OpenRows, // a band source; fd: the file; text: its name
    Ring, // fd: the shared bands, `slotCount` of `rows` rows each
    Free, // band `slot` may be written again
    Close, // the band source is done with
    // decoder -> parent
    Ready = 32, // confined; or, with a text, the reason it could not be
    Failed, // the file's cause: causeId and text
    Picture, // width, height, format: the decoded picture, asking for memory
    Done, // the picture is in the shared memory; slot 1: in the arena
    RowsNone, // the file is not one for bands: read it whole
    RowsOpen, // width, height, alpha
    Band, // slot, rows: written
    Closed,
    Elsewhere, // a HEIF, AVIF or JPEG XL file, for a process that has their module loaded
};

struct Header
{
    Op op{};
    std::uint32_t causeId = 0;
    qint64 width = 0;
    qint64 height = 0;
    qint64 maxSide = 0;
    qint64 maxArea = 0;
    std::int32_t format = 0; // QImage::Format of a picture; 1 for bands with alpha
    std::int32_t threads = 1;
    std::int32_t slot = 0;
    std::int32_t slotCount = 0;
    qint64 rows = 0;
    std::uint32_t flags = 0; // Ready: Confined* bits; Done: set when a forbidden call was refused
};

inline constexpr std::uint32_t ConfinedSeccomp = 1;
inline constexpr std::uint32_t ConfinedLandlock = 2;
inline constexpr std::uint32_t ConfinedMemory = 4;
inline constexpr std::uint32_t Violated = 1;

// Shared memory that a decoding process keeps for small pictures: they are decoded there without
// asking, and the parent copies them out, which costs less than a round trip and fresh pages.
inline constexpr std::size_t ArenaBytes = 4 << 20;

// The largest text a message carries (a catalogue, a cause, a name).
inline constexpr std::size_t MaxText = 96 * 1024;

struct Message
{
    Header header;
    QByteArray text;
    std::vector<int> fds; // owned by the receiver
};

// False when the other end is gone. MSG_NOSIGNAL: a dead decoder is no SIGPIPE for the program.
bool send(int socket, const Header &header, const QByteArray &text = {}, int fd = -1);
// Blocks until a message comes; false at the end (the other end closed or died) or on a
// malformed message. Descriptors received are close-on-exec.
bool receive(int socket, Message &message);
void closeAll(std::vector<int> &fds);

} // namespace picunite::imagefiles::sandbox
