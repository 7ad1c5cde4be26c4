#pragma once

#include "imagefiles/core/picturememory.h"
#include "imagefiles/imagefile.h"

#include <QByteArray>

// HEIF, AVIF and JPEG XL are read by a module of their own (picunite-modern.so), loaded the first
// time such a file is read: their libraries and the encoders those pull in (x265, aom, rav1e,
// SVT-AV1) are dozens of shared libraries, which every start of the window would otherwise map.
namespace picunite::imagefiles::modern {

enum class Kind : int { Heif = 1, Avif = 2, Jxl = 3 };

// The module's entry; fills `result` and returns true, or returns false for a kind it does not
// know. The picture takes its memory from `memory` when not null (a decoding process's shared
// memory: the module's copy of picturememory.cpp knows nothing of the program's).
using Entry = bool (*)(int kind, const uchar *data, std::size_t size, const ReadOptions *options, ReadResult *result,
    PictureMemory *memory);
inline constexpr const char *EntryName = "picunite_read_modern";
inline constexpr const char *ModuleName = "picunite-modern.so";

// Loads the module now, if it is not loaded yet (a decoding process does so before it gives up
// opening files); null when it is not installed. In the program only, not in the module.
Entry preload();

// What the program and the module must agree on before one calls the other: the entry passes
// ReadOptions and ReadResult, with Qt's QImage and QString (Cause) inside, by pointer, so a module of
// another build would read and write them by another layout. The module exports its own answer
// (InterfaceName); the loader calls the entry only when it equals the program's.
struct Interface
{
    quint32 version; // raised with every change to Kind, Entry, ReadOptions, ReadResult or PictureMemory
    quint32 qtVersion; // the major and minor Qt version built against (QT_VERSION without the patch)
    quint32 readOptionsSize;
    quint32 readResultSize;
    bool operator==(const Interface &) const = default;
};
inline constexpr Interface ThisInterface{4, QT_VERSION & 0xFFFF00u, sizeof(ReadOptions), sizeof(ReadResult)};
using InterfaceQuery = const Interface *(*)();
inline constexpr const char *InterfaceName = "picunite_modern_interface";

struct Loaded
{
    Entry entry = nullptr;
    Cause cause; // when `entry` is null: the module is missing, or stale
};

// Opens the module at `path` (never unloaded: its libraries keep threads and caches for the life
// of the process) and gives its entry, or why there is none: a module without the interface
// symbol, or with another answer, is stale and is not called.
Loaded openModule(const QByteArray &path);

} // namespace picunite::imagefiles::modern
