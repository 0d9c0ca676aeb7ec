#pragma once
// Scaling of transform coefficient levels and the inverse transforms of
// clauses 8.5.9 to 8.5.14 for 8-bit samples (QP'Y = QPY, QP'C = QPC).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::video::h264 {

// Table 8-15: QPC for qPI 0..51.
inline constexpr std::array<std::uint8_t, 52> chroma_qp_table_8_15{
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// QPC of a chroma component: qPI = Clip3(0, 51, qp_y + offset), then Table 8-15.
int chroma_qp(int qp_y, int qp_offset);

// The v matrices of equations 8-315 (4x4, three position classes) and 8-318
// (8x8, six position classes), rows m = qP % 6.
inline constexpr std::array<std::array<std::int16_t, 3>, 6> norm_adjust_4x4_8_315{{
    {10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}}};
inline constexpr std::array<std::array<std::int16_t, 6>, 6> norm_adjust_8x8_8_318{{
    {20, 18, 32, 19, 25, 24},
    {22, 19, 35, 21, 28, 26},
    {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33},
    {32, 28, 51, 30, 40, 38},
    {36, 32, 58, 34, 46, 43}}};

// normAdjust4x4(m, i, j) and normAdjust8x8(m, i, j) for raster position r.
int norm_adjust_4x4(int m, int r);
int norm_adjust_8x8(int m, int r);

// LevelScale4x4 / LevelScale8x8 of clause 8.5.9 with the weights already in
// raster order.
struct LevelScaleTables {
    // [list 0..5: Intra Y, Intra Cb, Intra Cr, Inter Y, Inter Cb, Inter Cr][qP % 6][raster]
    std::array<std::array<std::array<std::int32_t, 16>, 6>, 6> level_scale_4x4;
    // [list 0..5: Intra Y, Inter Y, Intra Cb, Inter Cb, Intra Cr, Inter Cr][qP % 6][raster]
    std::array<std::array<std::array<std::int32_t, 64>, 6>, 6> level_scale_8x8;
};

// From a PPS's raster-order scaling lists (the 6 4x4 lists, then the 6 8x8
// lists 6..11 in the standard's order).
void build_level_scale_tables(const std::array<std::array<std::uint8_t, 16>, 6>& lists_4x4,
                              const std::array<std::array<std::uint8_t, 64>, 6>& lists_8x8, LevelScaleTables& out);

// One level of a 4x4 block (clause 8.5.12.1): level_scale is the LevelScale4x4
// entry of its position, qp the block's qP (0..51). Wraps on overflow.
std::int32_t scale_level_4x4(std::int32_t level, std::int32_t level_scale, int qp);
// One level of an 8x8 block (clause 8.5.13.1).
std::int32_t scale_level_8x8(std::int32_t level, std::int32_t level_scale, int qp);

// The scaling of one block with its LevelScale row and qP worked out once, so
// that the residual parsers can scale each level as it is decoded: the same
// arithmetic as scale_level_4x4 / scale_level_8x8 (products and sums wrap,
// right shifts are arithmetic), with the qP / 6 case folded into a rounding
// term and two shifts.
struct LevelScaler {
    const std::int32_t* level_scale = nullptr;  // one [list][qP % 6] row, raster order
    std::uint32_t round = 0;
    int right = 0;
    int left = 0;

    // log2_norm: 4 for 4x4 blocks, 6 for 8x8 blocks.
    static LevelScaler make(const std::int32_t* row, int qp, int log2_norm) {
        LevelScaler s;
        s.level_scale = row;
        const int d = qp / 6;
        if (d >= log2_norm) {
            s.left = d - log2_norm;
        } else {
            s.round = 1u << (log2_norm - 1 - d);
            s.right = log2_norm - d;
        }
        return s;
    }
    // The coefficient of level at raster position r.
    std::int32_t operator()(std::int32_t level, std::size_t r) const {
        const std::uint32_t p = std::uint32_t(level) * std::uint32_t(level_scale[r]) + round;
        return std::int32_t(std::uint32_t(std::int32_t(p) >> right) << left);
    }
};

// The non-zero levels of one residual block as the block parsers give them:
// `count` levels, each with its scan index, in the order they were placed
// (scan indices differ; a level is never 0).
template <std::size_t N>
struct BlockLevels {
    int count = 0;
    std::array<std::uint8_t, N> scan;
    std::array<std::int32_t, N> level;
};

// Intra_16x16 DC (clause 8.5.10): c is the 4x4 raster matrix of DC levels (the
// caller places them by the inverse zig-zag scan); on return c[4i + j] is the
// DC of the luma 4x4 block in row i, column j. scale = LevelScale4x4 of the
// intra luma list at [qp % 6][0].
void inverse_luma_dc_transform(std::span<std::int32_t, 16> c, int qp, std::int32_t scale);

// 4:2:0 chroma DC (clause 8.5.11): c holds the 4 levels in parsing order; on
// return c[2i + j] is the DC of chroma block 2i + j. scale = LevelScale4x4 of
// the component's list at [qpc % 6][0].
void inverse_chroma_dc_transform(std::span<std::int32_t, 4> c, int qpc, std::int32_t scale);

// Inverse transforms with addition to the prediction and clipping (clauses
// 8.5.12.2, 8.5.13.2, 8.5.14). dst views the plane from the block's top-left
// sample to the plane's end; rows are stride bytes apart. Coefficients are in
// raster order and clamped to 16 bits first. Returns false and writes nothing
// when the block does not fit inside dst.
bool inverse_transform_4x4_add(std::span<const std::int32_t, 16> coefficients, std::span<std::uint8_t> dst,
                               std::size_t stride);
bool inverse_transform_8x8_add(std::span<const std::int32_t, 64> coefficients, std::span<std::uint8_t> dst,
                               std::size_t stride);

// The transform kernels. Callers go through transform_dsp(), which picks the
// fastest variant the CPU runs once, at first use (OSTREL_H264_PLAIN_KERNELS
// in the environment forces the plain ones); the plain C++ versions stay as
// the reference that every faster variant must match sample for sample.
struct TransformDsp {
    void (*itx_4x4_add)(const std::int32_t* coefficients, std::uint8_t* dst, std::ptrdiff_t stride);
    void (*itx_8x8_add)(const std::int32_t* coefficients, std::uint8_t* dst, std::ptrdiff_t stride);
};
const TransformDsp& transform_dsp();
const TransformDsp& transform_dsp_reference();
// The SIMD variants; null when this build or CPU has none. The AVX2 one
// keeps the SSE2 4x4 kernel.
const TransformDsp* transform_dsp_sse2();
const TransformDsp* transform_dsp_avx2();

}  // namespace ostrel::video::h264
