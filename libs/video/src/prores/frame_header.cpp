// The ProRes frame header, the slice layout of a macroblock row and the blank
// picture buffer.
#include <algorithm>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/prores.hpp"

namespace ostrel::video {

namespace {

// Assembles the bytes most significant first, so the result does not depend on the processor's
// byte order. Needs four readable bytes at p.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// The checks go from the outside in, so that each read of the buffer is covered by an earlier size
// test. A frame may be shorter than the buffer; from the size field on, limits are taken from
// frame_size and not from the span.
ProResResult<ProResFrameHeader> parse_prores_frame_header(std::span<const std::uint8_t> frame) {
    if (frame.size() < 28) return tl::unexpected(ProResError::truncated());
    if (frame[4] != 'i' || frame[5] != 'c' || frame[6] != 'p' || frame[7] != 'f')
        return tl::unexpected(ProResError::invalid("missing 'icpf' frame identifier"));
    ProResFrameHeader h;
    h.frame_size = be32(frame.data());
    if (h.frame_size < 28 || h.frame_size > frame.size()) return tl::unexpected(ProResError::truncated());
    h.frame_header_size = std::uint16_t((frame[8] << 8) | frame[9]);
    // The stored header size leaves out the 8 bytes of frame size and identifier before it, hence
    // the 8 added here and in picture_offset. The sum is 64-bit.
    if (h.frame_header_size < 20 || 8 + std::uint64_t(h.frame_header_size) > h.frame_size)
        return tl::unexpected(ProResError::invalid("bad frame header size"));
    h.picture_offset = 8 + std::uint64_t(h.frame_header_size);

    media::BitReader br(frame.subspan(8, std::size_t(h.frame_size - 8)));
    // Skips the header size, already read above. The reads below take 144 bits, which end at frame
    // byte 8 + 2 + 18 = 28, where the matrices start, so adding or dropping one shifts every later
    // field.
    br.set_position(16);
    bool short_read = false;
    // A failed read yields 0 and sets a flag, so the field list needs only the one test of
    // short_read after it. No field may be relied on before that test.
    auto bits = [&](std::uint32_t n) -> std::uint32_t {
        auto v = br.read_bits(n);
        if (!v) {
            short_read = true;
            return 0;
        }
        return *v;
    };
    bits(8);  // reserved
    h.bitstream_version = std::uint8_t(bits(8));
    const std::uint32_t encoder = bits(32);
    h.width = std::uint16_t(bits(16));
    h.height = std::uint16_t(bits(16));
    const std::uint32_t chroma_format = bits(2);
    bits(2);
    h.interlace_mode = std::uint8_t(bits(2));
    bits(2);
    h.aspect_ratio_information = std::uint8_t(bits(4));
    h.frame_rate_code = std::uint8_t(bits(4));
    h.colour_primaries = std::uint8_t(bits(8));
    h.transfer_characteristic = std::uint8_t(bits(8));
    h.matrix_coefficients = std::uint8_t(bits(8));
    bits(4);
    h.alpha_channel_type = std::uint8_t(bits(4));
    bits(14);
    h.load_luma_matrix = bits(1) != 0;
    h.load_chroma_matrix = bits(1) != 0;
    if (short_read) return tl::unexpected(ProResError::truncated());
    h.encoder_id = {std::uint8_t(encoder >> 24), std::uint8_t(encoder >> 16), std::uint8_t(encoder >> 8),
                    std::uint8_t(encoder)};

    if (chroma_format != 2 && chroma_format != 3) return tl::unexpected(ProResError::unsupported("chroma format"));
    h.chroma_444 = chroma_format == 3;
    if (h.interlace_mode == 3) return tl::unexpected(ProResError::invalid("interlace mode"));
    if (h.alpha_channel_type >= 3) return tl::unexpected(ProResError::unsupported("alpha channel type"));

    h.luma_matrix.fill(4);
    std::uint64_t pos = 28;
    if (h.load_luma_matrix) {
        if (h.frame_size < 92) return tl::unexpected(ProResError::truncated());
        std::copy_n(frame.data() + 28, 64, h.luma_matrix.begin());
        pos = 92;
    }
    // Without a chroma matrix of its own, chroma takes the luma matrix, loaded or default, so this
    // copy has to follow the luma load.
    h.chroma_matrix = h.luma_matrix;
    if (h.load_chroma_matrix) {
        if (pos + 64 > h.frame_size) return tl::unexpected(ProResError::truncated());
        std::copy_n(frame.data() + pos, 64, h.chroma_matrix.begin());
    }
    // The copies above were bounded by the frame; this checks that the header itself claims the
    // matrices: 20 bytes with none, 84 with one, 148 with both.
    const unsigned needed = 20 + 64 * (unsigned(h.load_luma_matrix) + unsigned(h.load_chroma_matrix));
    if (h.frame_header_size < needed)
        return tl::unexpected(ProResError::invalid("quantisation matrices exceed frame header"));
    for (const auto* m : {&h.luma_matrix, &h.chroma_matrix})
        if (std::find(m->begin(), m->end(), 0) != m->end())
            return tl::unexpected(ProResError::invalid("zero quantisation matrix entry"));
    if (h.width == 0 || h.height == 0) return tl::unexpected(ProResError::invalid("zero frame dimension"));
    return h;
}

// Full slices first, then the remainder split into falling powers of two. With 45 columns and
// log2_slice_mbs 3 this gives five slices of 8, then 4 and 1. The widths add up to mb_columns, and
// each is a power of two of at most 8.
std::vector<std::uint32_t> prores_slice_widths(std::uint64_t mb_columns, std::uint32_t log2_slice_mbs) {
    const std::uint64_t s = std::uint64_t(1) << std::min<std::uint32_t>(log2_slice_mbs, 3);
    std::vector<std::uint32_t> widths(std::size_t(mb_columns / s), std::uint32_t(s));
    std::uint64_t rest = mb_columns % s;
    for (std::uint64_t w = s / 2; w >= 1 && rest > 0; w /= 2) {
        if (w <= rest) {
            widths.push_back(std::uint32_t(w));
            rest -= w;
        }
    }
    return widths;
}

ProResPicture ProResPicture::make(std::uint32_t width, std::uint32_t height, bool chroma_444, std::uint8_t bit_depth,
                                  bool with_alpha) {
    ProResPicture p;
    p.width = width;
    p.height = height;
    p.chroma_444 = chroma_444;
    p.bit_depth = bit_depth;
    const unsigned shift = bit_depth > 8 ? bit_depth - 8u : 0u;
    // Video black scaled to the bit depth: 64 for luma and 512 for chroma at 10 bits. A shift past
    // these limits would no longer fit 16 bits, so 0 is used.
    const std::uint16_t luma = shift > 11 ? 0 : std::uint16_t(16u << shift);
    const std::uint16_t chroma = shift > 8 ? 0 : std::uint16_t(128u << shift);
    const std::size_t n = std::size_t(width) * height;
    const std::size_t nc = std::size_t(p.chroma_width()) * height;
    p.y.assign(n, luma);
    p.cb.assign(nc, chroma);
    p.cr.assign(nc, chroma);
    if (with_alpha) {
        // Alpha starts fully opaque, 1023 at 10 bits.
        const std::uint32_t a = bit_depth >= 16 ? 0xFFFFu : ((1u << bit_depth) - 1u);
        p.alpha.emplace(n, std::uint16_t(a));
    }
    return p;
}

}  // namespace ostrel::video
