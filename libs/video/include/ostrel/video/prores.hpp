#pragma once
// ProRes frame decoding: the frame header reader, the slice layout rule, the
// planar picture buffer and the frame decoder.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/video/errors.hpp"

namespace ostrel::video {

struct ProResFrameHeader {
    std::uint64_t picture_offset = 0;  // 8 + frame_header_size
    std::array<std::uint8_t, 64> luma_matrix{};
    std::array<std::uint8_t, 64> chroma_matrix{};
    std::array<std::uint8_t, 4> encoder_id{};
    std::uint16_t frame_header_size = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t bitstream_version = 0;
    std::uint8_t aspect_ratio_information = 0;
    std::uint8_t frame_rate_code = 0;
    std::uint8_t colour_primaries = 0;
    std::uint8_t transfer_characteristic = 0;
    std::uint8_t matrix_coefficients = 0;
    std::uint8_t interlace_mode = 0;      // 0 progressive, 1 top field first, 2 bottom field first
    std::uint8_t alpha_channel_type = 0;  // 0 none, 1 8-bit, 2 16-bit
    bool chroma_444 = false;
    bool load_luma_matrix = false;
    bool load_chroma_matrix = false;
    std::uint64_t frame_size = 0;
};

ProResResult<ProResFrameHeader> parse_prores_frame_header(std::span<const std::uint8_t> frame);

// Slice widths in macroblocks of one macroblock row, left to right.
std::vector<std::uint32_t> prores_slice_widths(std::uint64_t mb_columns, std::uint32_t log2_slice_mbs);

// Chroma samples per line: the full width for 4:4:4, half rounded up for 4:2:2.
inline std::uint32_t prores_chroma_width(std::uint32_t width, bool chroma_444) {
    return chroma_444 ? width : width - width / 2;
}

struct ProResPicture {
    std::vector<std::uint16_t> y;
    std::vector<std::uint16_t> cb;
    std::vector<std::uint16_t> cr;
    std::optional<std::vector<std::uint16_t>> alpha;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool chroma_444 = false;
    std::uint8_t interlace_mode = 0;
    std::uint8_t bit_depth = 10;
    std::uint8_t colour_primaries = 1;
    std::uint8_t transfer_characteristic = 1;
    std::uint8_t matrix_coefficients = 1;
    std::uint8_t aspect_ratio_information = 0;
    std::uint8_t frame_rate_code = 0;

    // A picture of neutral samples (video black luma, mid chroma, opaque alpha).
    static ProResPicture make(std::uint32_t width, std::uint32_t height, bool chroma_444, std::uint8_t bit_depth,
                              bool with_alpha);

    std::uint32_t chroma_width() const { return prores_chroma_width(width, chroma_444); }
};

struct ProResDecodeOptions {
    bool explicit_depth = false;
    std::uint8_t bit_depth = 0;  // 8..16 when explicit_depth
};

// Decodes one frame into `picture` (its plane buffers are reused). Header
// failures leave the picture untouched; slice failures leave it with empty
// planes.
ProResResult<void> prores_decode_frame(std::span<const std::uint8_t> frame, const ProResDecodeOptions& options,
                                       ProResPicture& picture);

// Largest picture the decoders accept, in pixels (8192 x 8192).
inline constexpr std::uint64_t kMaxPicturePixels = 67108864;

}  // namespace ostrel::video
