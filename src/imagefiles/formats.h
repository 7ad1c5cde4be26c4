#pragma once

#include "base/bytes.h"
#include "imagefiles/core/sink.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>

// The formats on our list, one row each: what sniffing, reading, reading by bands, writing, the
// command line's help and the tests know of a format. Each format's folder gives its rows from its
// face (NAMEfile.h: NAME::formatRows()), with its signature, its header reader and its reader; the
// table is those folders' rows in the order of PICUNITE_FORMATS (src/imagefiles/CMakeLists.txt),
// the order signatures are tried. A format is identified by its row: the formats we read, each
// vetted and fuzzed, and any other file, whatever a plugin on the machine could make of it, is
// unrecognised (no row). README.md, "Adding a format", says what a new one takes.
namespace picunite::imagefiles {

// Who turns the file's bytes into pixels, for the fuzzing rule: a decoder of our own has a
// libFuzzer target of its own and a header reader; a library's or Qt's is fuzzed through the
// entry (fuzz_load) at least, behind our structural checks.
enum class DecodedBy { Ours, Library, QtPlugin };

// What a file's header says of its picture, read before anything is decoded.
struct PictureHeader
{
    qint64 width = 0;
    qint64 height = 0;
    int depth = 0; // bits per pixel as stored; 0 when the header does not say
};

struct FormatRow
{
    const char *name; // lower case, one word: Qt's name for the format, and what -f takes
    const char *label; // as the documentation lists it; rows of one family share it ("ICO/CUR")
    const char *suffixes; // lower case, space-separated; the first is what an output is named with
    // The signature, over the file's first bytes (at least 16 where the file has them). Null for a
    // format without one (TGA), which its suffix alone names when no other signature matches, or
    // only a weak one does.
    bool (*matches)(Bytes head);
    bool weakSignature; // a few bytes that another format's header can hold by chance
    // The picture's size from the whole file's header, for the entry to hold against the limits
    // before the reader allocates anything; nullopt when the header cannot tell, which leaves the
    // refusal to the reader. Null: the reader checks the size alone (a library's).
    std::optional<PictureHeader> (*header)(Bytes file);
    ReadResult (*read)(Bytes file, const ReadOptions &options);
    // The band reader (rows/rowsource.h); null: the file is read whole.
    RowSourceOpen (*openRows)(std::unique_ptr<RowInput> input, const SizeLimits &limits);
    // The writer, with the settings and metadata it keeps; null: not written.
    WriteResult (*write)(const QImage &image, Sink &sink, const WriteOptions &options);
    bool inModule; // read by picunite-modern.so (heifavifjxl/moduleinterface.h)
    DecodedBy decodedBy;
    const char *fuzzTarget; // the fuzz/ target that drives this row's reader
};

// Every row, in the order signatures are tried.
std::span<const FormatRow> formatTable();

// The row named `name` ("png"); null if none.
const FormatRow *formatNamed(QByteArrayView name);

// Recognises a file by its first bytes, trying each row's signature in turn; null when none
// matches. TGA alone carries no signature: a name ending in ".tga" whose content matches nothing
// else, or only an icon's few bytes, is taken as TGA.
const FormatRow *sniffFormat(Bytes file, const QString &fileName);

// The row's name ("png"); empty for none.
const char *formatName(const FormatRow *format);

// Whether picunite-modern.so reads `format` (its row's inModule).
bool readByModule(const FormatRow *format);

// The row with a writer whose name or one of whose suffixes is `name` (any case); null if none.
const FormatRow *writerNamed(QByteArrayView name);

QStringList suffixesOf(const FormatRow &row);

// The documentation's lists: each label once, in the table's order ("BMP", ..., "ICO/CUR", ...),
// and the suffixes of the formats written ("bmp", "png", "jpg", "jpeg", ...).
QStringList readFormatLabels();
QStringList writtenSuffixes();

// The writers shared by several rows: through Qt's writer of `format` ("jpeg"), and whether a
// picture is in one of the two forms our own writers take.
WriteResult writeWithQt(const QImage &image, Sink &sink, const char *format);
bool isStoredForm(const QImage &image);

} // namespace picunite::imagefiles
