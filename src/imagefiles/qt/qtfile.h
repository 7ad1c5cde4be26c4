#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// XBM and XPM, the formats still read through Qt's own readers, behind our structural checks.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readWithQt(Bytes file, const char *format, const ReadOptions &options);

namespace qt {
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace qt

} // namespace picunite::imagefiles
