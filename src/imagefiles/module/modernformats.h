#pragma once

#include "imagefile.h"

// HEIF, AVIF and JPEG XL are read by a module of their own (picunite-modern.so), loaded the first
// time such a file is read: their libraries and the encoders those pull in (x265, aom, rav1e,
// SVT-AV1) are dozens of shared libraries, which every start of the window would otherwise map.
namespace picunite::imagefiles::modern {

enum class Kind : int { Heif = 1, Avif = 2, Jxl = 3 };

// The module's one entry; fills `result` and returns true, or returns false for a kind it does
// not know (a module of another build).
using Entry = bool (*)(int kind, const uchar *data, std::size_t size, const ReadOptions *options, ReadResult *result);
inline constexpr const char *EntryName = "picunite_read_modern";
inline constexpr const char *ModuleName = "picunite-modern.so";

// Loads the module now, if it is not loaded yet (a decoding process does so before it gives up
// opening files); null when it is not installed. In the program only, not in the module.
Entry preload();

} // namespace picunite::imagefiles::modern
