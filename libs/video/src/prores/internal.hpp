#pragma once
// Types and helpers of the ProRes decoder shared between the frame level, the slice level
// and the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/video/prores.hpp"

namespace ostrel::video::prores {

// How block values become output samples.
struct OutputConstants {
    float scale = 0.25f;
    float offset = 512.5f;
    std::int32_t minimum = 4;
    std::int32_t maximum = 1019;
};

OutputConstants output_constants(unsigned depth);

struct SliceContext {
    std::array<std::uint8_t, 64> luma_matrix{};
    std::array<std::uint8_t, 64> chroma_matrix{};
    OutputConstants out;
    std::uint32_t width = 0;
    std::uint32_t chroma_width = 0;
    const std::uint8_t* scan = nullptr;
    std::uint8_t depth = 10;
    std::uint8_t alpha_type = 0;
    bool chroma_444 = false;
    bool interlaced = false;
};

struct SliceRef {
    std::uint64_t offset = 0;  // in the frame
    std::uint32_t size = 0;
};

struct FieldSlices {
    std::vector<SliceRef> slices;
    std::vector<std::uint32_t> widths;      // of one macroblock row
    std::vector<std::uint32_t> first_mb;    // first column of each slice of a row
    bool bottom_field = false;
};

// One band of macroblock rows: pointers to its first line in each plane.
struct Band {
    std::uint16_t* y = nullptr;
    std::uint16_t* cb = nullptr;
    std::uint16_t* cr = nullptr;
    std::uint16_t* alpha = nullptr;  // null without alpha
    std::uint32_t lines = 0;
};

// Quantiser scale of a slice's quantisation index.
inline std::uint32_t qscale_of(std::uint32_t q) {
    if (q == 0) q = 1;
    return q <= 128 ? q : 4 * q - 384;
}

// An alpha value (8 or 16 bits by `alpha_type`) at the output depth.
inline std::uint16_t alpha_out(std::uint32_t a, unsigned alpha_type, unsigned depth) {
    if (alpha_type == 2) return std::uint16_t(a >> (16 - depth));
    if (depth == 8) return std::uint16_t(a);
    const std::uint32_t mask = depth >= 16 ? 0xFFFFu : (1u << depth) - 1u;
    return std::uint16_t(((a << (depth - 8)) | (a >> (16 - depth))) & mask);
}

struct Scratch {
    alignas(32) std::array<float, 32 * 64> blocks{};  // all zero between slices
    std::array<std::uint16_t, 2048> alpha{};
};

// Signed levels of `count` (a power of two, 1..32) blocks, not yet
// dequantised, into blocks that are all zero on entry. False on corrupt data.
bool decode_levels(std::span<const std::uint8_t> data, unsigned log2_count, const std::uint8_t* scan, float* blocks);

// Dequantised coefficients of `count` (a power of two, 1..32) blocks. False on
// corrupt data.
bool decode_coefficients(std::span<const std::uint8_t> data, unsigned log2_count, const std::uint8_t* scan,
                         const float* factors, float* blocks);

// Decodes the alpha values of one slice (256 x mbs of them). False on corrupt data.
bool decode_alpha(std::span<const std::uint8_t> data, unsigned alpha_type, unsigned mbs, std::uint16_t* values);

// Decodes every slice of one band (both fields). Returns the error of the first
// corrupt slice.
ProResResult<void> decode_band(std::span<const std::uint8_t> frame, std::span<const FieldSlices> fields,
                               const SliceContext& ctx, Scratch& scratch, const Band& band, std::uint32_t band_index);

// The hot kernels, with the plain versions as reference.
struct Dsp {
    void (*idct)(float* block);
    // Writes `rows` x `cols` samples of a transformed block; `stride` in samples.
    void (*put)(const float* block, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
                const OutputConstants& out);
    // A block of levels times `factors` (dequantisation), transformed and
    // written as `put` does; leaves the block all zero.
    void (*idct_put)(float* levels, const float* factors, std::uint16_t* dst, std::ptrdiff_t stride, int rows,
                     int cols, const OutputConstants& out);
};

const Dsp& reference_dsp();
// The fastest the processor runs, chosen once.
const Dsp& active_dsp();
// Each variant, or null where the processor lacks it (for the tests).
const Dsp* sse2_dsp();
const Dsp* avx2_dsp();

}  // namespace ostrel::video::prores
