#include "imagefiles/core/causes.h"
#include "imagefiles/jpeg/jpegfile.h"
#include "imagefiles/jpeg/jpegheader.h"
#include "imagefiles/jpeg/jpegmetadata.h"
#include "imagefiles/rows/rowsource.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace picunite::imagefiles::rowsources {

namespace {

constexpr std::size_t ChunkBytes = 64 * 1024;
// The most bytes of a multi-scan file held at once to count its scans: far more than any picture
// within the whole-picture reader's limits takes. A longer file is left to that reader.
constexpr quint64 MaxCountedBytes = quint64(512) << 20;

// Everything libjpeg's callbacks and the longjmp touch, outside the frames that call setjmp.
struct JpegState
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    RowStream *stream = nullptr;
    JOCTET buffer[ChunkBytes];
    bool truncated = false;
    int code = 0;
    // Of a file with several scans, held to the whole-picture reader's bounds on the scans libjpeg
    // meets (see its onProgress): a set `scanRefusal` stops the decode with that cause.
    quint64 budget = ~quint64(0);
    quint64 work = 0;
    int scansCounted = 0;
    Cause scanRefusal;
};

JpegState &stateOf(j_common_ptr common)
{
    return *static_cast<JpegState *>(common->client_data);
}

[[noreturn]] void onError(j_common_ptr common)
{
    JpegState &state = stateOf(common);
    state.code = common->err->msg_code;
    std::longjmp(state.jump, 1);
}

// As the whole-picture reader: a cut file is refused, other damage repaired. Nothing is printed.
void onMessage(j_common_ptr common, int level)
{
    if (level < 0 && jpegDataRanOut(common)) {
        stateOf(common).truncated = true;
        std::longjmp(stateOf(common).jump, 1);
    }
}

void silent(j_common_ptr) { }

// libjpeg absorbs every scan of a multi-scan file inside jpeg_start_decompress; this is called before
// each step of that input, so a scan over a limit is stopped before it is decoded.
void onProgress(j_common_ptr common)
{
    JpegState &state = stateOf(common);
    const jpeg_decompress_struct &info = state.info;
    if (info.input_scan_number == state.scansCounted)
        return;
    state.scansCounted = info.input_scan_number;
    if (info.input_scan_number > MaxJpegScans)
        state.scanRefusal = causes::tooManyScans(MaxJpegScans);
    else if ((state.work += jpegScanBlocks(info, info.cur_comp_info, info.comps_in_scan)) > state.budget)
        state.scanRefusal = causes::tooMuchWork();
    if (!state.scanRefusal.isEmpty())
        std::longjmp(state.jump, 1);
}

void initSource(j_decompress_ptr) { }
void termSource(j_decompress_ptr) { }

boolean fillInput(j_decompress_ptr info)
{
    JpegState &state = stateOf(reinterpret_cast<j_common_ptr>(info));
    const std::size_t got = state.stream->read(state.buffer, sizeof state.buffer);
    if (got == 0) {
        // libjpeg's own answer to a source that ends: a fake end marker, after a warning.
        WARNMS(info, JWRN_JPEG_EOF);
        state.buffer[0] = 0xFF;
        state.buffer[1] = JPEG_EOI;
        state.source.next_input_byte = state.buffer;
        state.source.bytes_in_buffer = 2;
        return TRUE;
    }
    state.source.next_input_byte = state.buffer;
    state.source.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count)
{
    JpegState &state = stateOf(reinterpret_cast<j_common_ptr>(info));
    if (count <= 0)
        return;
    while (std::size_t(count) > state.source.bytes_in_buffer) {
        count -= long(state.source.bytes_in_buffer);
        state.source.bytes_in_buffer = 0;
        fillInput(info);
    }
    state.source.next_input_byte += count;
    state.source.bytes_in_buffer -= std::size_t(count);
}

Cause causeOf(const JpegState &state)
{
    if (!state.scanRefusal.isEmpty())
        return state.scanRefusal;
    return state.truncated ? causes::truncated() : jpegErrorCause(state.code);
}

// JPEG scanline by scanline straight into the caller's 32-bit rows (BGRX, X written as 0xFF). A file
// of several scans (progressive, or sequential with components apart) has all of them absorbed into
// libjpeg's coefficient buffer before the first row; its rows then come out of the last pass, band
// by band, so no whole RGB picture is held. Since that buffer holds every coefficient (two bytes a
// sample), such a file is read by rows only within the whole-picture reader's limits; a larger one,
// CMYK and files that need turning are left to the whole-picture reader.
class JpegRows : public RowSource
{
public:
    explicit JpegRows(std::unique_ptr<RowInput> input)
        : m_input(std::move(input))
        , m_stream(*m_input)
        , m_state(std::make_unique<JpegState>())
    {
        m_state->stream = &m_stream;
    }

    ~JpegRows() override
    {
        if (m_created)
            jpeg_destroy_decompress(&m_state->info);
    }

    // False with `refusal` set for a broken file, with it empty for a kind read whole.
    bool start(const SizeLimits &limits, Cause &refusal)
    {
        JpegState &s = *m_state;
        s.info.err = jpeg_std_error(&s.errors);
        s.errors.error_exit = onError;
        s.errors.emit_message = onMessage;
        s.errors.output_message = silent;
        s.info.client_data = &s;
        if (setjmp(s.jump)) {
            refusal = causeOf(s);
            return false;
        }
        jpeg_create_decompress(&s.info);
        m_created = true;
        s.source.init_source = initSource;
        s.source.fill_input_buffer = fillInput;
        s.source.skip_input_data = skipInput;
        s.source.resync_to_restart = jpeg_resync_to_restart;
        s.source.term_source = termSource;
        s.info.src = &s.source;
        saveMetadataMarkers(&s.info);
        jpeg_read_header(&s.info, TRUE);
        if (jpegOrientation(s.info) != 1)
            return false;
        switch (s.info.jpeg_color_space) {
        case JCS_GRAYSCALE:
        case JCS_YCbCr:
        case JCS_RGB:
            break;
        default:
            return false;
        }
        if (Cause refused = sizeRefusal(s.info.image_width, s.info.image_height, limits); !refused.isEmpty()) {
            refusal = refused;
            return false;
        }
        const quint64 consumed = m_stream.position() - s.source.bytes_in_buffer;
        if ((m_input->size() - consumed) * 8 < jpegLeastScanBits(s.info)) {
            refusal = causes::truncated();
            return false;
        }
        if (jpeg_has_multiple_scans(&s.info)) {
            if (!fitsLimits(s.info.image_width, s.info.image_height, WindowLimits)
                || m_input->size() - consumed > MaxCountedBytes)
                return false;
            refusal = scanRefusal(consumed);
            if (!refusal.isEmpty())
                return false;
        }
        s.info.out_color_space = JCS_EXT_BGRX;
        jpeg_start_decompress(&s.info);
        if (s.info.output_width != s.info.image_width || s.info.output_height != s.info.image_height
            || s.info.output_components != 4) {
            refusal = causes::damaged();
            return false;
        }
        m_width = int(s.info.output_width);
        m_height = int(s.info.output_height);
        m_metadata = jpegMetadata(&s.info);
        return true;
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        JpegState &s = *m_state;
        if (count < 0 || quint64(count) > quint64(s.info.output_height - s.info.output_scanline))
            return fail(causes::damaged());
        if (setjmp(s.jump))
            return fail(causeOf(s));
        for (int done = 0; done < count;) {
            JSAMPROW rows[16];
            const int batch = std::min(16, count - done);
            for (int i = 0; i < batch; ++i)
                rows[i] = into + stride * (done + i);
            const JDIMENSION got = jpeg_read_scanlines(&s.info, rows, JDIMENSION(batch));
            if (got == 0)
                return fail(causes::truncated());
            done += int(got);
        }
        return true;
    }

private:
    // The whole-picture reader's bounds on the scans, counted from the markers of the file's bytes
    // after the header (read once, then let go) before any is decoded, and held again on the scans
    // libjpeg meets. Empty when the file is within them.
    Cause scanRefusal(quint64 consumed)
    {
        JpegState &s = *m_state;
        s.budget = jpegWorkBudget(s.info);
        JpegScanCount count;
        {
            std::vector<uchar> rest(std::size_t(m_input->size() - consumed));
            if (!rest.empty() && !m_input->readAt(consumed, rest.data(), rest.size()))
                return causes::truncated();
            count = jpegCountScans(s.info, Bytes(rest.data(), rest.size()), s.budget);
        }
        if (count.scans > MaxJpegScans)
            return causes::tooManyScans(MaxJpegScans);
        if (count.blocks > s.budget)
            return causes::tooMuchWork();
        s.progress.progress_monitor = onProgress;
        s.info.progress = &s.progress;
        return {};
    }

    std::unique_ptr<RowInput> m_input;
    RowStream m_stream;
    std::unique_ptr<JpegState> m_state;
    bool m_created = false;
};

} // namespace

RowSourceOpen openJpeg(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    auto rows = std::make_unique<JpegRows>(std::move(input));
    Cause refusal;
    if (!rows->start(limits, refusal))
        return {{}, refusal};
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
