// Video decoder configuration records: avcC, hvcC, av1C, vpcC and apvC.
#include <fmt/format.h>

#include "isobmff/bytes.hpp"
#include "ostrel/media/isobmff/codec.hpp"

namespace ostrel::media {

namespace {

// Reads a 16-bit big-endian length and copies that many bytes, so the result outlives the payload.
// A length of zero gives an empty vector.
MediaResult<Bytes> read_u16_counted(BoxCursor& c) {
    MEDIA_TRY(len, c.read_u16());
    MEDIA_TRY(bytes, c.read_bytes(len));
    return Bytes(bytes.begin(), bytes.end());
}

// Copies all that the cursor hasn't read yet, without moving it; at the end of the data the result
// is empty.
Bytes rest_of(const BoxCursor& c) {
    const auto d = c.data();
    return Bytes(d.begin() + std::ptrdiff_t(c.position()), d.end());
}

}  // namespace

// The counterpart of build_avcc. The version byte is skipped unchecked, and reserved bits are
// masked off, not stored.
MediaResult<AvcConfig> parse_avcc(ByteSpan payload) {
    BoxCursor c(payload, "avcC");
    AvcConfig cfg;
    MEDIA_CHECK(c.skip(1));
    MEDIA_TRY(profile, c.read_byte());
    MEDIA_TRY(compat, c.read_byte());
    MEDIA_TRY(level, c.read_byte());
    cfg.profile = profile;
    cfg.profile_compatibility = compat;
    cfg.level = level;
    MEDIA_TRY(len_byte, c.read_byte());
    // The low two bits hold the size minus one, so 0xFF means 4-byte NAL lengths.
    cfg.nal_length_size = std::uint8_t((len_byte & 3) + 1);
    MEDIA_TRY(sps_byte, c.read_byte());
    // Only the low five bits are the count: 0xE1 means one SPS. The PPS count below uses its whole
    // byte.
    for (unsigned i = 0, n = sps_byte & 0x1F; i < n; ++i) {
        MEDIA_TRY(nal, read_u16_counted(c));
        cfg.sps.push_back(std::move(nal));
    }
    MEDIA_TRY(pps_count, c.read_byte());
    for (unsigned i = 0; i < pps_count; ++i) {
        MEDIA_TRY(nal, read_u16_counted(c));
        cfg.pps.push_back(std::move(nal));
    }
    // Whatever follows the parameter sets is kept unparsed, so build_avcc can write it back
    // unchanged.
    cfg.extension = rest_of(c);
    return cfg;
}

// Writes version 1 and sets the reserved bits to one, whatever the parsed record had there. Counts
// and lengths are limited to what their fields can hold, and the same limited numbers drive the
// copying, so the record stays consistent with itself.
Bytes build_avcc(const AvcConfig& cfg) {
    Bytes out;
    out.push_back(1);
    out.push_back(cfg.profile);
    out.push_back(cfg.profile_compatibility);
    out.push_back(cfg.level);
    // Maps sizes 1 to 4 to codes 0 to 3; smaller and larger sizes take the nearest end.
    const unsigned len_code = cfg.nal_length_size <= 1 ? 0 : cfg.nal_length_size >= 4 ? 3 : cfg.nal_length_size - 1u;
    out.push_back(std::uint8_t(0xFC | len_code));
    // The count field has five bits, so of 40 sets the first 31 are written.
    const std::size_t sps_n = std::min<std::size_t>(cfg.sps.size(), 31);
    out.push_back(std::uint8_t(0xE0 | sps_n));
    auto put_nal = [&](const Bytes& nal) {
        const std::size_t len = std::min<std::size_t>(nal.size(), 0xFFFF);
        out.push_back(std::uint8_t(len >> 8));
        out.push_back(std::uint8_t(len));
        out.insert(out.end(), nal.begin(), nal.begin() + std::ptrdiff_t(len));
    };
    for (std::size_t i = 0; i < sps_n; ++i) put_nal(cfg.sps[i]);
    const std::size_t pps_n = std::min<std::size_t>(cfg.pps.size(), 255);
    out.push_back(std::uint8_t(pps_n));
    for (std::size_t i = 0; i < pps_n; ++i) put_nal(cfg.pps[i]);
    out.insert(out.end(), cfg.extension.begin(), cfg.extension.end());
    return out;
}

// Unpacks the fixed header, then the NAL arrays. Reserved bits are masked away without being
// checked, and bytes after the last array are ignored.
MediaResult<HevcConfig> parse_hvcc(ByteSpan payload) {
    BoxCursor c(payload, "hvcC");
    HevcConfig h;
    MEDIA_CHECK(c.skip(1));
    MEDIA_TRY(b1, c.read_byte());
    h.general_profile_space = std::uint8_t(b1 >> 6);
    h.general_tier_flag = (b1 >> 5) & 1;
    h.general_profile_idc = b1 & 0x1F;
    MEDIA_TRY(compat, c.read_u32());
    h.general_profile_compatibility_flags = compat;
    MEDIA_TRY(ci_hi, c.read_u16());
    MEDIA_TRY(ci_lo, c.read_u32());
    // The 48-bit field is read as 16 high and 32 low bits, since widths of 16 and 32 are what the
    // cursor reads here.
    h.general_constraint_indicator_flags = (std::uint64_t(ci_hi) << 32) | ci_lo;
    MEDIA_TRY(level, c.read_byte());
    h.general_level_idc = level;
    MEDIA_TRY(mss, c.read_u16());
    h.min_spatial_segmentation_idc = mss & 0x0FFF;
    MEDIA_TRY(par, c.read_byte());
    h.parallelism_type = par & 3;
    MEDIA_TRY(chroma, c.read_byte());
    h.chroma_format_idc = chroma & 3;
    MEDIA_TRY(bdl, c.read_byte());
    // Stored as depth minus eight in three bits: 0xFA gives 2 + 8 = 10 bits.
    h.bit_depth_luma = std::uint8_t((bdl & 7) + 8);
    MEDIA_TRY(bdc, c.read_byte());
    h.bit_depth_chroma = std::uint8_t((bdc & 7) + 8);
    MEDIA_TRY(afr, c.read_u16());
    h.avg_frame_rate = afr;
    MEDIA_TRY(flags, c.read_byte());
    // Four fields share this byte. 0x0F gives constant_frame_rate 0, one temporal layer, nesting
    // set and 4-byte NAL lengths.
    h.constant_frame_rate = std::uint8_t(flags >> 6);
    h.num_temporal_layers = (flags >> 3) & 7;
    h.temporal_id_nested = (flags >> 2) & 1;
    h.nal_length_size = std::uint8_t((flags & 3) + 1);
    MEDIA_TRY(num_arrays, c.read_byte());
    for (unsigned a = 0; a < num_arrays; ++a) {
        HevcNalArray arr;
        MEDIA_TRY(ab, c.read_byte());
        arr.array_completeness = (ab >> 7) & 1;
        // The top bit is the completeness flag and the next is reserved: 0xA0 is a complete array
        // of type 32, the VPS in HEVC.
        arr.nal_unit_type = ab & 0x3F;
        MEDIA_TRY(count, c.read_u16());
        // A forged count cannot make us reserve more than the payload could describe.
        if (c.remaining() < 2u * count) return tl::unexpected(MediaError::truncated("hvcC"));
        arr.nal_units.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            MEDIA_TRY(nal, read_u16_counted(c));
            arr.nal_units.push_back(std::move(nal));
        }
        h.arrays.push_back(std::move(arr));
    }
    return h;
}

MediaResult<Av1Config> parse_av1c(ByteSpan payload) {
    BoxCursor c(payload, "av1C");
    Av1Config a;
    MEDIA_TRY(b0, c.read_byte());
    // The top bit is a fixed marker; the version in the other seven bits isn't checked.
    if (!(b0 & 0x80)) return tl::unexpected(MediaError::invalid("av1C marker bit not set"));
    MEDIA_TRY(b1, c.read_byte());
    MEDIA_TRY(b2, c.read_byte());
    MEDIA_TRY(b3, c.read_byte());
    a.seq_profile = std::uint8_t(b1 >> 5);
    a.seq_level_idx_0 = b1 & 0x1F;
    // This byte is read flag by flag from the top: 0x4C means high bit depth, not twelve-bit, not
    // monochrome, and subsampling in both directions.
    a.seq_tier_0 = (b2 >> 7) & 1;
    a.high_bitdepth = (b2 >> 6) & 1;
    a.twelve_bit = (b2 >> 5) & 1;
    a.monochrome = (b2 >> 4) & 1;
    a.chroma_subsampling_x = (b2 >> 3) & 1;
    a.chroma_subsampling_y = (b2 >> 2) & 1;
    a.chroma_sample_position = b2 & 3;
    a.initial_presentation_delay_present = (b3 >> 4) & 1;
    // Stored even when the present flag is clear, so readers must test the flag first.
    a.initial_presentation_delay_minus_one = b3 & 0x0F;
    // Copies the remaining OBUs unparsed; there may be none.
    a.config_obus = rest_of(c);
    return a;
}

MediaResult<VpConfig> parse_vpcc(ByteSpan payload) {
    BoxCursor c(payload, "vpcC");
    VpConfig v;
    MEDIA_TRY(fb, c.read_full_box_header());
    MEDIA_TRY(profile, c.read_byte());
    MEDIA_TRY(level, c.read_byte());
    v.profile = profile;
    v.level = level;
    // Version 0 spreads depth, subsampling and range over two bytes and ends there. The early
    // return leaves the colour codes and initialization data at their defaults.
    if (fb.version == 0) {
        MEDIA_TRY(b6, c.read_byte());
        MEDIA_TRY(b7, c.read_byte());
        v.bit_depth = std::uint8_t(b6 >> 4);
        v.chroma_subsampling = std::uint8_t(b7 >> 4);
        v.video_full_range = b7 & 1;
        return v;
    }
    MEDIA_TRY(b6, c.read_byte());
    v.bit_depth = std::uint8_t(b6 >> 4);
    // Other versions pack all three into one byte: 0x82 gives depth 8, subsampling 1 and limited
    // range.
    v.chroma_subsampling = (b6 >> 1) & 7;
    v.video_full_range = b6 & 1;
    MEDIA_TRY(cp, c.read_byte());
    MEDIA_TRY(tc, c.read_byte());
    MEDIA_TRY(mc, c.read_byte());
    v.colour_primaries = cp;
    v.transfer_characteristics = tc;
    v.matrix_coefficients = mc;
    MEDIA_TRY(init, read_u16_counted(c));
    v.codec_initialization_data = std::move(init);
    return v;
}

// Accepts the record with or without a 4-byte FullBox header in front. A first byte of 1 is taken
// as the version of a bare record, which is why that test comes before the FullBox version check;
// a first byte of 0 means a header to step over.
MediaResult<ApvConfig> parse_apvc(ByteSpan payload) {
    if (payload.size() >= 5 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0 &&
        payload[4] == 1) {
        return parse_apv_record(payload.subspan(4));
    }
    if (!payload.empty() && payload[0] == 1) return parse_apv_record(payload);
    if (payload.size() < 4) return tl::unexpected(MediaError::truncated("apvC"));
    if (payload[0] != 0) {
        return tl::unexpected(MediaError::invalid(fmt::format("unsupported apvC FullBox version {}", payload[0])));
    }
    // Reached for a version 0 header with nonzero flags or a record that doesn't start with 1;
    // parse_apv_record checks the version itself.
    return parse_apv_record(payload.subspan(4));
}

// Keeps a copy of the whole record and fills the fields from the first frame info of the first
// entry only. Records too short for that still succeed, with just the raw bytes set.
MediaResult<ApvConfig> parse_apv_record(ByteSpan record) {
    BoxCursor c(record, "apvC");
    MEDIA_TRY(version, c.read_byte());
    if (version != 1) {
        return tl::unexpected(
            MediaError::invalid(fmt::format("unsupported APVDecoderConfigurationRecord version {}", version)));
    }
    MEDIA_TRY(entries, c.read_byte());
    ApvConfig a;
    a.record.assign(record.begin(), record.end());
    // The size test also protects the subtraction of 4 below, which would wrap for a shorter
    // record.
    if (entries == 0 || record.size() < 4) return a;
    const std::uint8_t frame_infos = record[3];
    // The fixed frame fields take 14 bytes: flags and three codes, two 32-bit sizes, the format
    // byte and the time distance. This check is what allows the unchecked reads that follow.
    if (frame_infos == 0 || record.size() - 4 < 14) return a;
    BoxCursor f(record.subspan(4), "apvC");
    const std::uint8_t flags = *f.read_byte();
    a.color_description_present = (flags >> 1) & 1;
    a.capture_time_distance_ignored = flags & 1;
    a.profile_idc = *f.read_byte();
    a.level_idc = *f.read_byte();
    a.band_idc = *f.read_byte();
    a.frame_width = *f.read_u32();
    a.frame_height = *f.read_u32();
    const std::uint8_t cf = *f.read_byte();
    a.chroma_format_idc = std::uint8_t(cf >> 4);
    // Kept as stored, without adding 8: a format byte of 0x22 means chroma format 2 and a depth of
    // 10 bits.
    a.bit_depth_minus8 = cf & 0x0F;
    a.capture_time_distance = *f.read_byte();
    // The colour description needs four more bytes. With fewer, the flag stays set and the colour
    // fields keep their defaults.
    if (a.color_description_present && f.remaining() >= 4) {
        a.colour_primaries = *f.read_byte();
        a.transfer_characteristics = *f.read_byte();
        a.matrix_coefficients = *f.read_byte();
        a.full_range = (*f.read_byte() >> 7) & 1;
    }
    return a;
}

}  // namespace ostrel::media
