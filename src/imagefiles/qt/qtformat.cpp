#include "imagefiles/qt/qtfile.h"

#include <algorithm>
#include <cstring>

// XPM's and XBM's rows: text formats read by Qt's readers behind qtformats.cpp's checks, their
// marks looked for anywhere in the first bytes (hence their place near the table's end).
namespace picunite::imagefiles::qt {

namespace {

bool containsText(Bytes head, const char *text)
{
    const Bytes start = head.first(std::min<std::size_t>(head.size(), 512));
    const std::size_t length = std::strlen(text);
    return std::search(start.begin(), start.end(), text, text + length) != start.end();
}

bool matchesXpm(Bytes head)
{
    return containsText(head, "/* XPM */");
}

bool matchesXbm(Bytes head)
{
    return containsText(head, "#define") && containsText(head, "_width");
}

ReadResult readXpm(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "xpm", options);
}

ReadResult readXbm(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "xbm", options);
}

constexpr FormatRow Rows[] = {
    {"xpm", "XPM", "xpm", matchesXpm, false, nullptr, readXpm, nullptr, nullptr, false, DecodedBy::QtPlugin,
        "fuzz_load"},
    {"xbm", "XBM", "xbm", matchesXbm, false, nullptr, readXbm, nullptr, nullptr, false, DecodedBy::QtPlugin,
        "fuzz_load"},
};

} // namespace

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::qt
