#pragma once

#include "core/bytes.h"
#include "imagefile.h"

#include <libheif/heif.h>

#include <optional>

// The HEIF reader's decoding of the primary item through libheif, shared with the AVIF reader,
// which hands libheif the files libavif refuses but keeps libavif's colour conversion.
namespace picunite::imagefiles {

// Turns libheif's decoded planes (YCbCr or monochrome, as the codec gave them, after libheif's
// crop and turns; `width` x `height`) into RGB32 or straight ARGB32; std::nullopt for a layout it
// does not convert, which libheif's own RGB conversion then reads.
using PlaneConversion
    = std::optional<ReadResult> (*)(const heif_image *decoded, const heif_image_handle *handle, int width, int height);

// The primary item through libheif, its colours by `planes` where given, else by libheif.
ReadResult readHeifItems(Bytes file, const ReadOptions &options, PlaneConversion planes);

} // namespace picunite::imagefiles
