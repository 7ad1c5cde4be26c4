#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/jpeg/jpegfile.h"
#include "imagefiles/jpeg/jpegheader.h"
#include "imagefiles/jpeg/jpegmetadata.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>

#include <jpeglib.h>

namespace picunite::imagefiles {

namespace {

enum class Stop {
    None,
    Error, // libjpeg's error_exit; `code` holds its message code
    Truncated, // the data ran out (see jpegDataRanOut)
    TooManyScans,
    TooMuchWork, // the scans so far cost more than the picture's budget
};

// Everything the decode touches lives here, outside the frame that calls setjmp, so that nothing
// with a destructor is skipped by the longjmp and nothing read after it is indeterminate.
struct Decoder
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    Stop stop;
    int code;
    quint64 budget; // block visits, from jpegWorkBudget
    quint64 work; // block visits of the scans met so far
    int scansCounted;
    QImage image;
    Cause cause;
    QImage batch; // rows on their way into a turned picture
    Metadata metadata; // when asked for
};

Decoder &decoderOf(j_common_ptr common)
{
    return *static_cast<Decoder *>(common->client_data);
}

[[noreturn]] void stopWith(j_common_ptr common, Stop stop)
{
    Decoder &decoder = decoderOf(common);
    decoder.stop = stop;
    decoder.code = common->err->msg_code;
    std::longjmp(decoder.jump, 1);
}

void onError(j_common_ptr common)
{
    stopWith(common, Stop::Error);
}

// Trace messages (level >= 0) are dropped, and nothing is printed.
void onMessage(j_common_ptr common, int level)
{
    if (level < 0 && jpegDataRanOut(common))
        stopWith(common, Stop::Truncated);
}

// Called before each step of input, so a file is stopped at its first scan over a limit, before
// that scan is decoded. The scans were counted from the markers before decoding began; this holds
// the same limits on the scans libjpeg actually meets.
void onProgress(j_common_ptr common)
{
    Decoder &decoder = decoderOf(common);
    const jpeg_decompress_struct &info = decoder.info;
    if (info.input_scan_number == decoder.scansCounted)
        return;
    decoder.scansCounted = info.input_scan_number;
    if (info.input_scan_number > MaxJpegScans)
        stopWith(common, Stop::TooManyScans);
    decoder.work += jpegScanBlocks(info, info.cur_comp_info, info.comps_in_scan);
    if (decoder.work > decoder.budget)
        stopWith(common, Stop::TooMuchWork);
}

void silent(j_common_ptr) { }

Cause causeOf(const Decoder &decoder)
{
    switch (decoder.stop) {
    case Stop::Truncated:
        return causes::truncated();
    case Stop::TooManyScans:
        return causes::tooManyScans(MaxJpegScans);
    case Stop::TooMuchWork:
        return causes::tooMuchWork();
    case Stop::None:
    case Stop::Error:
        break;
    }
    return jpegErrorCause(decoder.code);
}

inline quint32 scaled(quint32 a, quint32 b) // round(a * b / 255)
{
    const quint32 product = a * b + 128;
    return (product + (product >> 8)) >> 8;
}

// CMYK rows as libjpeg gives them (C, M, Y, K bytes) become BGRX in place. Adobe's applications
// write the four channels inverted (255 is no ink) and mark the file with their APP14 segment;
// without that marker the values are taken as plain ink amounts.
void cmykToRgb32(uchar *row, JDIMENSION width, bool inverted)
{
    for (JDIMENSION x = 0; x < width; ++x, row += 4) {
        quint32 c = row[0], m = row[1], y = row[2], k = row[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        row[0] = uchar(scaled(y, k));
        row[1] = uchar(scaled(m, k));
        row[2] = uchar(scaled(c, k));
        row[3] = 0xFF;
    }
}

// Rows go straight to where the camera's orientation puts them (core/exif.h): for 5 to 8, which
// turn the picture, a batch of rows is held in a small buffer and placed as a band of columns. No
// full-size second buffer and no second pass over the picture.
constexpr JDIMENSION TurnBatch = 32;

// Runs the whole decode; false with decoder.stop or decoder.cause telling why. No object with a
// destructor is created in this frame after setjmp.
// The header's picture within the limits, and the scans within their bounds; else the cause or
// the stop.
bool admitHeader(Decoder &decoder, const ReadOptions &options)
{
    jpeg_decompress_struct &info = decoder.info;
    decoder.cause = sizeRefusal(info.image_width, info.image_height, options.limits);
    if (!decoder.cause.isEmpty())
        return false;
    if (quint64(info.src->bytes_in_buffer) * 8 < jpegLeastScanBits(info)) {
        decoder.stop = Stop::Truncated;
        return false;
    }
    decoder.budget = jpegWorkBudget(info);
    if (jpeg_has_multiple_scans(&info)) {
        const JpegScanCount count
            = jpegCountScans(info, Bytes(info.src->next_input_byte, info.src->bytes_in_buffer), decoder.budget);
        if (count.scans > MaxJpegScans) {
            decoder.stop = Stop::TooManyScans;
            return false;
        }
        if (count.blocks > decoder.budget) {
            decoder.stop = Stop::TooMuchWork;
            return false;
        }
    }
    return true;
}

// The output form for the file's colour space: RGB32 bytes, or CMYK converted by row.
bool chooseOutputColors(Decoder &decoder)
{
    jpeg_decompress_struct &info = decoder.info;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        info.out_color_space = JCS_EXT_BGRX; // Format_RGB32's byte order; X is written as 0xFF
        break;
    case JCS_CMYK:
    case JCS_YCCK: // libjpeg turns YCCK into CMYK
        info.out_color_space = JCS_CMYK;
        break;
    default:
        decoder.cause = causes::unsupportedVariant();
        return false;
    }
    return true;
}

// The picture, of the size its orientation gives, and the batch a turned one is read through.
bool makePicture(Decoder &decoder, bool turned)
{
    const jpeg_decompress_struct &info = decoder.info;
    decoder.image = turned ? newPicture(int(info.image_height), int(info.image_width), QImage::Format_RGB32)
                           : newPicture(int(info.image_width), int(info.image_height), QImage::Format_RGB32);
    if (decoder.image.isNull()) {
        decoder.cause = causes::outOfMemory();
        return false;
    }
    if (turned) {
        decoder.batch = QImage(int(info.image_width), int(TurnBatch), QImage::Format_RGB32);
        if (decoder.batch.isNull()) {
            decoder.cause = causes::outOfMemory();
            return false;
        }
    }

    return true;
}

// Every row decoded into the picture, converted, mirrored and turned as the orientation says.
bool readRows(Decoder &decoder, int orientation, bool turned, bool cmyk)
{
    jpeg_decompress_struct &info = decoder.info;
    jpeg_start_decompress(&info);
    if (info.output_width != info.image_width || info.output_height != info.image_height
        || info.output_components != 4) {
        decoder.cause = causes::damaged();
        return false;
    }
    const JDIMENSION width = info.output_width, height = info.output_height;
    uchar *const bits = decoder.image.bits();
    const qsizetype stride = decoder.image.bytesPerLine();
    JSAMPROW rows[TurnBatch];
    while (info.output_scanline < height) {
        const JDIMENSION first = info.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(TurnBatch, height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = turned ? decoder.batch.scanLine(int(i))
                             : bits + qsizetype(orientedRow(orientation, int(first + i), int(height))) * stride;
        // libjpeg hands out a few rows a call; a turned batch is filled whole before it is placed.
        for (JDIMENSION got = 0; got < count;) {
            const JDIMENSION more = jpeg_read_scanlines(&info, rows + got, count - got);
            if (more == 0) {
                decoder.stop = Stop::Truncated;
                return false;
            }
            got += more;
        }
        for (JDIMENSION i = 0; i < count; ++i) {
            if (cmyk)
                cmykToRgb32(rows[i], width, info.saw_Adobe_marker);
            if (orientationMirrors(orientation))
                mirrorRow(rows[i], int(width));
        }
        if (turned)
            placeTurnedRows(decoder.image, decoder.batch.constBits(), decoder.batch.bytesPerLine(), int(first),
                int(count), int(width), int(height), orientation);
    }
    return true;
}

bool decode(Decoder &decoder, Bytes file, const ReadOptions &options)
{
    jpeg_decompress_struct &info = decoder.info;
    info.err = jpeg_std_error(&decoder.errors);
    decoder.errors.error_exit = onError;
    decoder.errors.emit_message = onMessage;
    decoder.errors.output_message = silent;
    info.client_data = &decoder;
    decoder.budget = ~quint64(0); // until the header gives the picture
    if (setjmp(decoder.jump))
        return false;
    jpeg_create_decompress(&info); // keeps err and client_data
    decoder.progress.progress_monitor = onProgress;
    info.progress = &decoder.progress;
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    if (options.metadata)
        saveMetadataMarkers(&info);
    else
        jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF); // the orientation's
    jpeg_read_header(&info, TRUE);
    if (options.metadata)
        decoder.metadata = jpegMetadata(&info);

    if (!admitHeader(decoder, options))
        return false;
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    if (!chooseOutputColors(decoder))
        return false;
    const int orientation = jpegOrientation(info);
    const bool turned = orientationTurns(orientation);
    if (!makePicture(decoder, turned) || !readRows(decoder, orientation, turned, cmyk))
        return false;
    // What follows the last row is left unread, so bytes appended after the end marker are no fault.
    // A file cut anywhere, even just before its end marker, has stopped above: the entropy decoder
    // reads ahead to the end of its segment.
    return true;
}

} // namespace

ReadResult readJpeg(Bytes file, const ReadOptions &options)
{
    Decoder decoder{};
    const bool decoded = decode(decoder, file, options);
    jpeg_destroy_decompress(&decoder.info);
    if (!decoded)
        return {{}, decoder.cause.isEmpty() ? causeOf(decoder) : decoder.cause};
    ReadResult result(std::move(decoder.image));
    result.metadata = std::move(decoder.metadata);
    return result;
}

} // namespace picunite::imagefiles
