#include "imagefiles/avif/av1sequence.h"

namespace picunite::imagefiles::av1 {

namespace {

// Big-endian bits, as AV1's f(n); every read past the end gives 0 and fails the reader.
class Bits
{
public:
    explicit Bits(Bytes data)
        : m_data(data)
    { }
    bool ok() const { return m_ok; }
    quint32 read(int count)
    {
        quint32 value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_at >= quint64(m_data.size()) * 8) {
                m_ok = false;
                return 0;
            }
            value = value << 1 | ((m_data[m_at >> 3] >> (7 - (m_at & 7))) & 1);
            ++m_at;
        }
        return value;
    }
    // uvlc(): the value itself is not needed, only its length.
    void skipUvlc()
    {
        int leadingZeros = 0;
        while (m_ok && read(1) == 0)
            if (++leadingZeros >= 32)
                return; // the value is then 2^32 - 1 and no more bits belong to it
        read(leadingZeros);
    }

private:
    Bytes m_data;
    quint64 m_at = 0;
    bool m_ok = true;
};

constexpr int SequenceHeader = 1;

std::optional<std::pair<quint32, quint32>> parseSequenceHeader(Bytes body)
{
    Bits in(body);
    in.read(3); // seq_profile
    in.read(1); // still_picture
    if (in.read(1)) { // reduced_still_picture_header
        in.read(5); // seq_level_idx[0]
    } else {
        bool decoderModelInfo = false;
        int bufferDelayLength = 0;
        if (in.read(1)) { // timing_info_present_flag
            in.read(32); // num_units_in_display_tick
            in.read(32); // time_scale
            if (in.read(1)) // equal_picture_interval
                in.skipUvlc(); // num_ticks_per_picture_minus_1
            decoderModelInfo = in.read(1);
            if (decoderModelInfo) {
                bufferDelayLength = int(in.read(5)) + 1;
                in.read(32); // num_units_in_decoding_tick
                in.read(5); // buffer_removal_time_length_minus_1
                in.read(5); // frame_presentation_time_length_minus_1
            }
        }
        const bool initialDisplayDelay = in.read(1);
        const int operatingPoints = int(in.read(5)) + 1;
        for (int i = 0; i < operatingPoints && in.ok(); ++i) {
            in.read(12); // operating_point_idc
            if (in.read(5) > 7) // seq_level_idx
                in.read(1); // seq_tier
            if (decoderModelInfo && in.read(1)) { // decoder_model_present_for_this_op
                in.read(bufferDelayLength); // decoder_buffer_delay
                in.read(bufferDelayLength); // encoder_buffer_delay
                in.read(1); // low_delay_mode_flag
            }
            if (initialDisplayDelay && in.read(1)) // initial_display_delay_present_for_this_op
                in.read(4);
        }
    }
    const int widthBits = int(in.read(4)) + 1;
    const int heightBits = int(in.read(4)) + 1;
    const quint64 width = quint64(in.read(widthBits)) + 1;
    const quint64 height = quint64(in.read(heightBits)) + 1;
    if (!in.ok())
        return std::nullopt;
    return std::pair{quint32(width), quint32(height)};
}

} // namespace

std::optional<std::pair<quint32, quint32>> maxFrameSize(Bytes data)
{
    quint64 at = 0;
    while (at < data.size()) {
        // obu_header: forbidden bit, obu_type (4), extension flag, has_size_field, reserved bit.
        const uchar header = data[at++];
        const int type = (header >> 3) & 15;
        if (header & 4) // obu_extension_flag: one more byte
            ++at;
        quint64 size = 0;
        if (header & 2) { // obu_has_size_field: leb128, at most 8 bytes
            int shift = 0;
            for (;;) {
                if (at >= data.size() || shift > 56)
                    return std::nullopt;
                const uchar byte = data[at++];
                size |= quint64(byte & 0x7F) << shift;
                shift += 7;
                if (!(byte & 0x80))
                    break;
            }
        } else {
            size = at <= data.size() ? data.size() - at : 0; // the OBU runs to the end
        }
        if (at > data.size() || size > data.size() - at)
            return std::nullopt;
        if (type == SequenceHeader)
            return parseSequenceHeader(data.subspan(at, size));
        at += size;
    }
    return std::nullopt;
}

} // namespace picunite::imagefiles::av1
