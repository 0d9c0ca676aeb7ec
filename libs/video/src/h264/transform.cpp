// Dequantisation and inverse transforms (clauses 8.5.9 to 8.5.14), 8-bit.
#include "transform.hpp"

#include <algorithm>
#include <cstdlib>

#include "tables.hpp"

namespace ostrel::video::h264 {

namespace {

// Products wrap like the two's-complement hardware the streams were made for;
// only invalid streams get there.
std::int32_t wrap_mul(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) * std::uint32_t(b)); }
std::int32_t wrap_add(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }
// Shifting as unsigned keeps bits that leave the top from being signed overflow; s must stay
// within 0 to 31.
std::int32_t wrap_shl(std::int32_t a, int s) { return std::int32_t(std::uint32_t(a) << s); }

std::int32_t clamp16(std::int32_t v) { return std::clamp<std::int32_t>(v, -32768, 32767); }
std::uint8_t clip_pixel(std::int32_t v) { return std::uint8_t(std::clamp<std::int32_t>(v, 0, 255)); }

// A lone DC coefficient of 64 spreads to 64 in all 16 positions, and (64 + 32) >> 6 adds 1 to each
// sample.
void itx_4x4_add_c(const std::int32_t* coefficients, std::uint8_t* dst, std::ptrdiff_t stride) {
    std::int32_t t[16];
    for (int i = 0; i < 16; ++i) t[i] = clamp16(coefficients[i]);
    // Rows first (clause 8.5.12.2), then columns; 16-bit inputs cannot overflow.
    for (int r = 0; r < 4; ++r) {
        std::int32_t* d = t + 4 * r;
        const std::int32_t e0 = d[0] + d[2], e1 = d[0] - d[2];
        const std::int32_t e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
        d[0] = e0 + e3;
        d[1] = e1 + e2;
        d[2] = e1 - e2;
        d[3] = e0 - e3;
    }
    for (int c = 0; c < 4; ++c) {
        const std::int32_t g0 = t[c], g1 = t[4 + c], g2 = t[8 + c], g3 = t[12 + c];
        const std::int32_t e0 = g0 + g2, e1 = g0 - g2;
        const std::int32_t e2 = (g1 >> 1) - g3, e3 = g1 + (g3 >> 1);
        // The column is finished before its samples are written; adding 32 rounds the division by
        // 64 to nearest.
        const std::int32_t h[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
        for (int r = 0; r < 4; ++r) {
            std::uint8_t& s = dst[r * stride + c];
            s = clip_pixel(s + ((h[r] + 32) >> 6));
        }
    }
}

// The 8-point butterfly of clause 8.5.13.2 over d[0], d[step], ..., d[7 step].
void idct8(std::int32_t* d, int step) {
    // All eight inputs are read before the first write, because the results replace them in place.
    const std::int32_t d0 = d[0], d1 = d[step], d2 = d[2 * step], d3 = d[3 * step];
    const std::int32_t d4 = d[4 * step], d5 = d[5 * step], d6 = d[6 * step], d7 = d[7 * step];
    const std::int32_t a0 = d0 + d4, a4 = d0 - d4;
    const std::int32_t a2 = (d2 >> 1) - d6, a6 = d2 + (d6 >> 1);
    const std::int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const std::int32_t a1 = -d3 + d5 - d7 - (d7 >> 1);
    const std::int32_t a3 = d1 + d7 - d3 - (d3 >> 1);
    const std::int32_t a5 = -d1 + d7 + d5 + (d5 >> 1);
    const std::int32_t a7 = d3 + d5 + d1 + (d1 >> 1);
    const std::int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
    const std::int32_t b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    d[0] = b0 + b7;
    d[step] = b2 + b5;
    d[2 * step] = b4 + b3;
    d[3 * step] = b6 + b1;
    d[4 * step] = b6 - b1;
    d[5 * step] = b4 - b3;
    d[6 * step] = b2 - b5;
    d[7 * step] = b0 - b7;
}

void itx_8x8_add_c(const std::int32_t* coefficients, std::uint8_t* dst, std::ptrdiff_t stride) {
    std::int32_t t[64];
    for (int i = 0; i < 64; ++i) t[i] = clamp16(coefficients[i]);
    // Step 1 walks along a row and step 8 down a column. The halving shifts drop bits, so swapping
    // the two passes could change samples.
    for (int r = 0; r < 8; ++r) idct8(t + 8 * r, 1);
    for (int c = 0; c < 8; ++c) idct8(t + c, 8);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            std::uint8_t& s = dst[r * stride + c];
            s = clip_pixel(s + ((t[8 * r + c] + 32) >> 6));
        }
}

constexpr TransformDsp kReference{itx_4x4_add_c, itx_8x8_add_c};

// The last row needs only n bytes, not a full stride: a 4x4 block with stride 16 needs 3 * 16 + 4
// = 52. This lets blocks at the very end of a plane pass.
bool block_fits(std::size_t size, std::size_t stride, std::size_t n) {
    return stride >= n && size >= (n - 1) * stride + n;
}

}  // namespace

// The clamp keeps the index inside the 52 entries whatever the offset. QP 40 with offset 2 looks
// up entry 42 and gives 37.
int chroma_qp(int qp_y, int qp_offset) {
    return chroma_qp_table_8_15[std::size_t(std::clamp(qp_y + qp_offset, 0, 51))];
}

int norm_adjust_4x4(int m, int r) {
    const int i = r >> 2, j = r & 3;
    // Class 0 has row and column both even, class 1 both odd, class 2 one of each. Position 5 is
    // row 1, column 1, so with m = 0 the factor is 16.
    const int cls = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
    return norm_adjust_4x4_8_315[std::size_t(m)][std::size_t(cls)];
}

int norm_adjust_8x8(int m, int r) {
    const int i = r >> 3, j = r & 7;
    // Class 5 is what the tests below leave over: one index odd and the other 2 or 6. Position 10
    // is row 1, column 2, so it stays in class 5 and gives 24 for m = 0.
    int cls = 5;
    if (i % 4 == 0 && j % 4 == 0) cls = 0;
    else if (i % 2 == 1 && j % 2 == 1) cls = 1;
    else if (i % 4 == 2 && j % 4 == 2) cls = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) cls = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) cls = 4;
    return norm_adjust_8x8_8_318[std::size_t(m)][std::size_t(cls)];
}

// Folds weight and position factor into one number per entry, leaving a single multiplication and
// a shift per level. A flat weight of 16 at position 0 with m = 0 gives 160.
void build_level_scale_tables(const std::array<std::array<std::uint8_t, 16>, 6>& lists_4x4,
                              const std::array<std::array<std::uint8_t, 64>, 6>& lists_8x8, LevelScaleTables& out) {
    for (int list = 0; list < 6; ++list)
        for (int m = 0; m < 6; ++m) {
            for (int r = 0; r < 16; ++r)
                out.level_scale_4x4[list][m][r] = lists_4x4[list][r] * norm_adjust_4x4(m, r);
            for (int r = 0; r < 64; ++r)
                out.level_scale_8x8[list][m][r] = lists_8x8[list][r] * norm_adjust_8x8(m, r);
        }
}

std::int32_t scale_level_4x4(std::int32_t level, std::int32_t level_scale, int qp) {
    const std::int32_t p = wrap_mul(level, level_scale);
    const int d = qp / 6;
    // From qp 24 on the shift goes left, and the rounding term below would need a negative shift
    // count. Below that it rounds: level 3, scale 160 and qp 0 give (480 + 8) >> 4 = 30.
    if (d >= 4) return wrap_shl(p, d - 4);
    return wrap_add(p, 1 << (3 - d)) >> (4 - d);
}

std::int32_t scale_level_8x8(std::int32_t level, std::int32_t level_scale, int qp) {
    const std::int32_t p = wrap_mul(level, level_scale);
    const int d = qp / 6;
    // The 8x8 scale has two more fractional bits than the 4x4 one, so the switch comes at qp 36.
    // Level 1 with scale 320 at qp 12 gives (320 + 8) >> 4 = 20.
    if (d >= 6) return wrap_shl(p, d - 6);
    return wrap_add(p, 1 << (5 - d)) >> (6 - d);
}

// Works in place: the row pass goes to a temporary, so the column pass can overwrite c while still
// reading complete rows. A lone DC level of 4 with scale 160 at qp 12 gives (640 + 8) >> 4 = 40 in
// all 16 places.
void inverse_luma_dc_transform(std::span<std::int32_t, 16> c, int qp, std::int32_t scale) {
    // F = H X H, H symmetric with rows (1 1 1 1), (1 1 -1 -1), (1 -1 -1 1), (1 -1 1 -1).
    auto butterfly = [](std::int32_t x0, std::int32_t x1, std::int32_t x2, std::int32_t x3, std::int32_t out[4]) {
        const std::int32_t s01 = wrap_add(x0, x1), d01 = wrap_add(x0, -x1);
        const std::int32_t s23 = wrap_add(x2, x3), d23 = wrap_add(x2, -x3);
        out[0] = wrap_add(s01, s23);
        out[1] = wrap_add(s01, -s23);
        out[2] = wrap_add(d01, -d23);
        out[3] = wrap_add(d01, d23);
    };
    std::int32_t t[16];
    for (int r = 0; r < 4; ++r) butterfly(c[4 * r], c[4 * r + 1], c[4 * r + 2], c[4 * r + 3], t + 4 * r);
    const int d = qp / 6;
    for (int col = 0; col < 4; ++col) {
        std::int32_t f[4];
        butterfly(t[col], t[4 + col], t[8 + col], t[12 + col], f);
        for (int r = 0; r < 4; ++r) {
            const std::int32_t p = wrap_mul(f[r], scale);
            c[std::size_t(4 * r + col)] = d >= 6 ? wrap_shl(p, d - 6) : wrap_add(p, 1 << (5 - d)) >> (6 - d);
        }
    }
}

// All four levels are read up front, since the results go back into the same span.
void inverse_chroma_dc_transform(std::span<std::int32_t, 4> c, int qpc, std::int32_t scale) {
    const std::int32_t x0 = c[0], x1 = c[1], x2 = c[2], x3 = c[3];
    const std::int32_t f[4] = {
        wrap_add(wrap_add(x0, x1), wrap_add(x2, x3)),
        wrap_add(wrap_add(x0, -x1), wrap_add(x2, -x3)),
        wrap_add(wrap_add(x0, x1), -wrap_add(x2, x3)),
        wrap_add(wrap_add(x0, -x1), -wrap_add(x2, -x3)),
    };
    // Unlike the luma case there is no rounding term; the shift right simply drops the low bits. A
    // lone first level of 2 with scale 160 at qpc 12 gives 320 << 2 = 1280, then 40 for each of
    // the four blocks.
    for (int i = 0; i < 4; ++i) c[std::size_t(i)] = wrap_shl(wrap_mul(f[i], scale), qpc / 6) >> 5;
}

bool inverse_transform_4x4_add(std::span<const std::int32_t, 16> coefficients, std::span<std::uint8_t> dst,
                               std::size_t stride) {
    // The kernels get bare pointers and cannot check bounds, so this test has to come before the
    // call.
    if (!block_fits(dst.size(), stride, 4)) return false;
    transform_dsp().itx_4x4_add(coefficients.data(), dst.data(), std::ptrdiff_t(stride));
    return true;
}

bool inverse_transform_8x8_add(std::span<const std::int32_t, 64> coefficients, std::span<std::uint8_t> dst,
                               std::size_t stride) {
    if (!block_fits(dst.size(), stride, 8)) return false;
    transform_dsp().itx_8x8_add(coefficients.data(), dst.data(), std::ptrdiff_t(stride));
    return true;
}

const TransformDsp& transform_dsp() {
    // The static is initialised once, even with several threads calling, so changing the
    // environment variable later has no effect.
    static const TransformDsp* const chosen = [] {
        // Only the presence of the variable counts, so setting it to 0 also selects the plain
        // kernels.
        if (std::getenv("OSTREL_H264_PLAIN_KERNELS")) return &kReference;
        // The widest variant is asked first, and a null result falls through to the next one down
        // to the plain kernels.
        if (const TransformDsp* d = transform_dsp_avx2()) return d;
        if (const TransformDsp* d = transform_dsp_sse2()) return d;
        return &kReference;
    }();
    return *chosen;
}
// Bypasses the choice above, so the plain kernels can be compared with the selected ones in the
// same process.
const TransformDsp& transform_dsp_reference() { return kReference; }

}  // namespace ostrel::video::h264
