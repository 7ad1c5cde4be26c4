#pragma once

#include "core/bytes.h"
#include "core/sink.h"
#include "imagefile.h"
#include "rows/rowsource.h"
#include "sniff.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>
#include <span>

// The formats on our list, one row each: what sniffing, reading, reading by bands, writing, the
// command line's help and the tests know of a format, and the only place that lists them. Adding a
// format is its folder and its row here (README.md, "Adding a format").
namespace picunite::imagefiles {

// Who turns the file's bytes into pixels, for the fuzzing rule: a decoder of our own has a
// libFuzzer target of its own; a library's or Qt's is fuzzed through the entry (fuzz_load) at
// least, behind our structural checks.
enum class Decoder { Ours, Library, QtPlugin };

struct FormatRow
{
    Format format;
    const char *name; // lower case, one word: Qt's name for the format, and what -f takes
    const char *label; // as the documentation lists it; rows of one family share it ("ICO/CUR")
    const char *suffixes; // lower case, space-separated; the first is what an output is named with
    // The signature, over the file's first bytes (at least 16 where the file has them). Null for a
    // format without one (TGA), which its suffix alone names when no other signature matches, or
    // only a weak one does.
    bool (*matches)(Bytes head);
    bool weakSignature; // a few bytes that another format's header can hold by chance
    ReadResult (*read)(Bytes file, const ReadOptions &options);
    // The band reader (rows/rowsource.h); null: the file is read whole.
    RowSourceOpen (*openRows)(std::unique_ptr<RowInput> input, const SizeLimits &limits);
    // The writer; null: not written.
    WriteResult (*write)(const QImage &image, Sink &sink);
    bool inModule; // read by picunite-modern.so (module/modernformats.h)
    Decoder decoder;
    const char *fuzzTarget; // the fuzz/ target that drives this row's reader
};

// Every row, in the order signatures are tried (that of Format).
std::span<const FormatRow> formatTable();

// The row of a format; null for Format::Unknown.
const FormatRow *formatRow(Format format);

// Whether picunite-modern.so reads `format` (its row's inModule).
bool readByModule(Format format);

// The row with a writer whose name or one of whose suffixes is `name` (any case); null if none.
const FormatRow *writerNamed(QByteArrayView name);

QStringList suffixesOf(const FormatRow &row);

// The documentation's lists: each label once, in the table's order ("BMP", ..., "ICO/CUR", ...),
// and the suffixes of the formats written ("bmp", "png", "jpg", "jpeg", ...).
QStringList readFormatLabels();
QStringList writtenSuffixes();

} // namespace picunite::imagefiles
