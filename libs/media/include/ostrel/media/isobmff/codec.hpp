/*
 * Turns the bytes of an 'stsd' child into a SampleEntry that owns its data. The CodecConfig
 * variant in it holds one codec's settings, while the picture, sound and bit rate parts are
 * optionals that stay empty when not given. Parsers borrow their input as a ByteSpan, but the
 * structs keep Bytes, so a finished entry does not depend on the payload buffer. Functions
 * returning MediaResult say why they failed; those returning std::optional only say that there is
 * no value.
 */
#pragma once
// Sample entries ('stsd' children) and the codec configuration records they
// carry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ostrel/media/isobmff/source.hpp"

namespace ostrel::media {

// ---- Video codec configurations -------------------------------------------------

struct AvcConfig {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    Bytes extension;
    std::uint8_t profile = 0;
    std::uint8_t profile_compatibility = 0;
    std::uint8_t level = 0;
    // The default 0 lies outside the 1 to 4 bytes that split_length_prefixed takes as prefix_len,
    // so this must be set before samples are split with it.
    std::uint8_t nal_length_size = 0;
};

struct HevcNalArray {
    bool array_completeness = false;
    std::uint8_t nal_unit_type = 0;
    std::vector<Bytes> nal_units;
};

struct HevcConfig {
    std::uint8_t general_profile_space = 0;
    bool general_tier_flag = false;
    std::uint8_t general_profile_idc = 0;
    std::uint32_t general_profile_compatibility_flags = 0;
    // The record gives these flags 48 bits, so a 32-bit field would lose some of them.
    std::uint64_t general_constraint_indicator_flags = 0;
    std::uint8_t general_level_idc = 0;
    std::uint16_t min_spatial_segmentation_idc = 0;
    std::uint8_t parallelism_type = 0;
    std::uint8_t chroma_format_idc = 0;
    std::uint8_t bit_depth_luma = 0;
    std::uint8_t bit_depth_chroma = 0;
    std::uint16_t avg_frame_rate = 0;
    std::uint8_t constant_frame_rate = 0;
    std::uint8_t num_temporal_layers = 0;
    bool temporal_id_nested = false;
    std::uint8_t nal_length_size = 0;
    std::vector<HevcNalArray> arrays;
};

struct Av1Config {
    std::uint8_t seq_profile = 0;
    std::uint8_t seq_level_idx_0 = 0;
    bool seq_tier_0 = false;
    // Bit depth needs both flags: high_bitdepth off means 8 bits, on means 10, and on together
    // with twelve_bit in profile 2 means 12.
    bool high_bitdepth = false;
    bool twelve_bit = false;
    bool monochrome = false;
    bool chroma_subsampling_x = false;
    bool chroma_subsampling_y = false;
    std::uint8_t chroma_sample_position = 0;
    bool initial_presentation_delay_present = false;
    // Meaningful only with the flag above set: 0 then stands for a delay of 1, while without the
    // flag it is just the default.
    std::uint8_t initial_presentation_delay_minus_one = 0;
    Bytes config_obus;
};

struct VpConfig {
    std::uint8_t profile = 0;
    std::uint8_t level = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t chroma_subsampling = 0;
    bool video_full_range = false;
    std::uint8_t colour_primaries = 0;
    std::uint8_t transfer_characteristics = 0;
    std::uint8_t matrix_coefficients = 0;
    Bytes codec_initialization_data;
};

struct ApvConfig {
    Bytes record;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint8_t profile_idc = 0;
    std::uint8_t level_idc = 0;
    std::uint8_t band_idc = 0;
    std::uint8_t chroma_format_idc = 0;
    std::uint8_t bit_depth_minus8 = 0;
    std::uint8_t capture_time_distance = 0;
    bool capture_time_distance_ignored = false;
    // Tells colour values that were given apart from the zero defaults of the fields below.
    bool color_description_present = false;
    std::uint8_t colour_primaries = 0;
    std::uint8_t transfer_characteristics = 0;
    std::uint8_t matrix_coefficients = 0;
    bool full_range = false;
};

// ---- Audio codec configurations -------------------------------------------------

struct AacConfig {
    Bytes decoder_specific_info;
    std::uint32_t sample_rate = 0;
    std::uint32_t max_bitrate = 0;
    std::uint32_t avg_bitrate = 0;
    std::uint32_t buffer_size_db = 0;
    std::uint8_t audio_object_type = 0;
    std::uint8_t channel_configuration = 0;
};

struct OpusConfig {
    std::uint8_t output_channel_count = 0;
    std::uint16_t pre_skip = 0;
    std::uint32_t input_sample_rate = 0;
    // Signed because it can attenuate: Opus gain is in 1/256 dB, so 256 is +1 dB and -384 is -1.5
    // dB.
    std::int16_t output_gain = 0;
    std::uint8_t channel_mapping_family = 0;
    Bytes channel_mapping_table;
};

struct FlacConfig {
    Bytes metadata_blocks;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t bits_per_sample = 0;
    // FLAC stores this count in 36 bits, hence the 64-bit type; 0 means that the length is
    // unknown.
    std::uint64_t total_samples = 0;
};

struct PcmFormat {
    double sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    bool is_float = false;
    bool big_endian = false;
    bool is_signed = false;
};

struct TimecodeConfig {
    std::optional<std::string> name;
    // Optional because frame 0 is a valid start. The number lies in the media data, so parsing the
    // entry alone cannot supply it.
    std::optional<std::uint32_t> start_frame;  // set by the movie open from the first sample
    std::uint32_t flags = 0;
    std::uint32_t timescale = 0;
    // In units of timescale: 1001 at a timescale of 30000 gives 29.97 frames per second, counted
    // with number_of_frames 30.
    std::uint32_t frame_duration = 0;
    std::uint8_t number_of_frames = 0;
};

// Variants that carry only the entry's code or raw bytes.
struct ProResCodec { FourCc fourcc; };
struct JpegCodec { FourCc fourcc; };
struct DnxhdCodec { FourCc fourcc; };
struct Mp3Codec {};
struct AlacCodec { Bytes magic_cookie; };
struct Ac3Codec { Bytes dac3; };
struct Eac3Codec { Bytes dec3; };
struct UnknownCodec {
    FourCc fourcc;
    Bytes payload;  // the whole entry payload
};

// The codec configuration of a sample entry; the alternative order is fixed
// (CodecKind gives it a name).
using CodecConfig = std::variant<AvcConfig, HevcConfig, Av1Config, VpConfig, ProResCodec, JpegCodec, DnxhdCodec,
                                 ApvConfig, AacConfig, Mp3Codec, PcmFormat, AlacCodec, OpusConfig, FlacConfig,
                                 Ac3Codec, Eac3Codec, TimecodeConfig, UnknownCodec>;

// Must list the kinds in exactly the order of the CodecConfig alternatives. Adding or moving one
// means changing both lists at the same position, or later kinds get the wrong name without a
// compile error.
enum class CodecKind : std::uint8_t {
    Avc, Hevc, Av1, Vp9, ProRes, Jpeg, Dnxhd, Apv, Aac, Mp3, Pcm, Alac, Opus, Flac, Ac3, Eac3, Timecode, Unknown,
};
// Casts the variant's index directly: an AacConfig is alternative 8, counted from 0, and so gives
// CodecKind::Aac.
inline CodecKind codec_kind(const CodecConfig& c) { return CodecKind(c.index()); }

// ---- Sample entries --------------------------------------------------------------

struct BitRate {
    std::uint32_t buffer_size_db = 0;
    std::uint32_t max_bitrate = 0;
    std::uint32_t avg_bitrate = 0;
};

// A ratio of pixel width to height: 10 to 11 shows 704 stored columns as 640. The default
// v_spacing of 0 cannot serve as a divisor.
struct PixelAspect {
    std::uint32_t h_spacing = 0;
    std::uint32_t v_spacing = 0;
};

struct CleanAperture {
    std::uint32_t clean_aperture_width_n = 0, clean_aperture_width_d = 0;
    std::uint32_t clean_aperture_height_n = 0, clean_aperture_height_d = 0;
    std::uint32_t horiz_off_n = 0, horiz_off_d = 0;
    std::uint32_t vert_off_n = 0, vert_off_d = 0;
};

struct FieldInfo {
    std::uint8_t fields = 0;
    std::uint8_t detail = 0;
};

// Integers suit the fixed-point units of 'mdcv': chromaticity in steps of 0.00002, where 0.3127 is
// 15635, and luminance in steps of 0.0001 candela per square metre.
struct MasteringDisplay {
    std::array<std::array<std::uint16_t, 2>, 3> display_primaries{};
    std::uint16_t white_point_x = 0;
    std::uint16_t white_point_y = 0;
    std::uint32_t max_luminance = 0;
    std::uint32_t min_luminance = 0;
};

struct ContentLight {
    std::uint16_t max_content_light_level = 0;
    std::uint16_t max_pic_average_light_level = 0;
};

struct ColourNclx {
    std::uint16_t colour_primaries = 0;
    std::uint16_t transfer_characteristics = 0;
    std::uint16_t matrix_coefficients = 0;
    bool full_range = false;
};
// A separate type from ColourNclx because 'nclc' has no range flag; sharing one struct would make
// a missing flag look like limited range.
struct ColourNclc {
    std::uint16_t colour_primaries = 0;
    std::uint16_t transfer_characteristics = 0;
    std::uint16_t matrix_coefficients = 0;
};
struct ColourOther {
    FourCc colour_type;
    Bytes data;
};
using ColourInfo = std::variant<ColourNclx, ColourNclc, ColourOther>;

struct VisualEntry {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t horizontal_resolution = 0;
    std::uint32_t vertical_resolution = 0;
    FourCc vendor;
    std::uint32_t temporal_quality = 0;
    std::uint32_t spatial_quality = 0;
    std::uint16_t frame_count = 0;
    std::string compressor_name;
    std::uint16_t depth = 0;
    std::optional<ColourInfo> colour;
    std::optional<std::uint32_t> gamma;
    std::optional<PixelAspect> pixel_aspect;
    std::optional<CleanAperture> clean_aperture;
    std::optional<MasteringDisplay> mastering_display;
    std::optional<ContentLight> content_light;
    std::optional<FieldInfo> field_info;
};

struct AudioEntry {
    std::uint16_t version = 0;
    std::uint16_t sample_size = 0;
    std::uint16_t compression_id = 0;
    std::uint32_t channel_count = 0;
    double sample_rate = 0;
    std::uint32_t samples_per_packet = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t bytes_per_sample = 0;
    std::uint32_t const_bits_per_channel = 0;
    std::uint32_t format_specific_flags = 0;
    std::uint32_t const_bytes_per_audio_packet = 0;
    std::uint32_t const_lpcm_frames_per_audio_packet = 0;
    // Has three states: unset means that no byte order was recorded, which a plain bool would
    // confuse with big-endian.
    std::optional<bool> little_endian;
    FourCc vendor;  // kept for the description; not used for reading
};

struct SampleEntry {
    FourCc fourcc;
    // Counts from 1 in the file format, so the default 0 refers to no data reference.
    std::uint16_t data_reference_index = 0;
    std::optional<VisualEntry> visual;
    std::optional<AudioEntry> audio;
    std::optional<BitRate> bitrate;
    // Without this initializer the variant would start as its first alternative, AvcConfig, and an
    // entry with no recognised codec would pass for H.264.
    CodecConfig config = UnknownCodec{};
};

// One 'stsd' child. `handler_type` is the track's 'hdlr' type (0 without one).
MediaResult<SampleEntry> parse_sample_entry(FourCc fourcc, ByteSpan payload, FourCc handler_type, bool is_quicktime);

bool is_visual_fourcc(FourCc c);
bool is_audio_fourcc(FourCc c);

// One step of a child walk over an entry payload: the next child, or nothing at
// the end or at a malformed header.
struct ChildBox {
    FourCc type;
    // A view into the bytes being walked, valid only as long as they are.
    ByteSpan payload;
};
// Advances the iterator it is given. Since the end and a malformed header both give nullopt, a
// caller that must report damage needs read_box_header, which keeps the two apart.
std::optional<ChildBox> next_child_box(BoxIter& it);
CodecConfig unknown_config(FourCc fourcc, ByteSpan payload);

MediaResult<ColourInfo> parse_colr(ByteSpan payload);
MediaResult<BitRate> parse_btrt(ByteSpan payload);
// Drops the reason for a failure, for callers to whom a bad bit rate box is the same as none.
std::optional<BitRate> parse_btrt_lenient(ByteSpan payload);
std::optional<MasteringDisplay> parse_mdcv(ByteSpan payload);

MediaResult<AvcConfig> parse_avcc(ByteSpan payload);
// Has no way to report an error, so it must cope with whatever parse_avcc accepts; the fuzz target
// passes it such configs.
Bytes build_avcc(const AvcConfig& config);
MediaResult<HevcConfig> parse_hvcc(ByteSpan payload);
MediaResult<Av1Config> parse_av1c(ByteSpan payload);
MediaResult<VpConfig> parse_vpcc(ByteSpan payload);
MediaResult<ApvConfig> parse_apvc(ByteSpan payload);
MediaResult<ApvConfig> parse_apv_record(ByteSpan record);

// Audio.
struct DescriptorHeader {
    std::uint8_t tag = 0;
    std::uint32_t size = 0;
};
// Moves the caller's cursor. MPEG-4 descriptor sizes use seven bits per byte, with the high bit
// set while more follow: 81 00 is 128.
MediaResult<DescriptorHeader> read_descriptor_header(BoxCursor& cursor);
// Returns the whole variant because 'esds' serves several codecs and the object type inside it
// decides which one applies.
MediaResult<CodecConfig> parse_esds(ByteSpan payload);  // Aac or Mp3
struct AudioSpecificConfigInfo {
    std::uint32_t sample_rate = 0;
    std::uint8_t audio_object_type = 0;
    std::uint8_t channel_configuration = 0;
};
// For example, the bytes 12 10 split into object type 2, rate index 4 (44100 Hz) and channel
// configuration 2.
std::optional<AudioSpecificConfigInfo> parse_audio_specific_config(ByteSpan bytes);
// The bit rate and buffer fields cannot come from these bytes, which do not carry them; they
// belong to the enclosing descriptor.
AacConfig aac_config_from_dsi(ByteSpan dsi);
MediaResult<OpusConfig> parse_dops(ByteSpan payload);
MediaResult<FlacConfig> parse_dfla(ByteSpan payload);
MediaResult<PcmFormat> pcm_format_from_entry(FourCc fourcc, const AudioEntry& entry);
// Needs the entry as well, because 'pcmC' gives only byte order and sample size, not the rate or
// channel count.
MediaResult<PcmFormat> pcm_format_from_pcmc(FourCc fourcc, const AudioEntry& entry, ByteSpan pcmc_payload);

struct ParsedAudioEntry {
    AudioEntry audio;
    std::optional<BitRate> bitrate;
    // Has no initializer, unlike the one in SampleEntry, so a default-built value holds AvcConfig
    // until it is set.
    CodecConfig config;
};
// QuickTime version 1 and 2 entries put extra fields before the child boxes, so is_quicktime
// affects where the children start.
MediaResult<ParsedAudioEntry> parse_audio_entry(FourCc fourcc, ByteSpan payload, bool is_quicktime);

}  // namespace ostrel::media
