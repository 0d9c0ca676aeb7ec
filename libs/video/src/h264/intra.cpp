// Intra prediction (clause 8.3), 8-bit samples, 4:2:0, frame macroblocks.
#include "intra.hpp"

#include <algorithm>
#include <cstring>

#include "fault.hpp"

namespace ostrel::video::h264 {

namespace {

// Predicts 4x4, 8x8, 16x16 and chroma blocks from samples bordering them in the same plane. Each
// plane-level entry point first checks the geometry and copies the neighbours into a local struct,
// then overwrites the block, so writing cannot disturb its own input. The small blocks go through
// a gather step, for 8x8 a smoothing step, and then a kernel chosen by mode and size; 16x16 and
// chroma share another gather step and compute their modes inline. Availability flags come from
// separate helpers, and the same flags must be passed to each step for one block.
std::uint8_t clip1(std::int32_t v) { return std::uint8_t(std::clamp<std::int32_t>(v, 0, 255)); }

// The block and every neighbour that avail lets us read must lie inside the
// plane; the callers guarantee it, so a violation is an internal fault.
void check_block(std::size_t size, std::size_t stride, int x, int y, int n, IntraAvailability a, bool reads_top_right) {
    // The sign tests come first so that the casts to size_t see no negative value. The last row
    // needs just x + n samples, not a full stride: with stride 16, x = 4, y = 8, n = 4 the plane
    // must hold 11 * 16 + 8 = 184 samples.
    const bool ok = x >= 0 && y >= 0 && std::size_t(x) + std::size_t(n) <= stride &&
                    (std::size_t(y) + std::size_t(n) - 1) * stride + std::size_t(x) + std::size_t(n) <= size &&
                    (!(a.top || a.top_left) || y >= 1) && (!(a.left || a.top_left) || x >= 1) &&
                    (!(reads_top_right && a.top && a.top_right) || std::size_t(x) + 2 * std::size_t(n) <= stride);
    if (!ok) decoder_fault("intra prediction outside the plane");
}

void fill_row(std::uint8_t* row, int n, std::uint8_t v) { std::fill(row, row + n, v); }

// p[x, y] of clause 8.3 with x = -1 or y = -1.
struct Neighbours {
    // Held by reference, so the samples must outlive this view.
    const IntraSamples& s;
    // y is tested first, so p(-1, -1) gives the corner. With y >= 0 the left column is read and x
    // is ignored.
    std::int32_t operator()(int x, int y) const {
        if (y < 0) return x < 0 ? s.top_left : s.top[std::size_t(x)];
        return s.left[std::size_t(y)];
    }
};

// Rounded mean of the sides that are present. Both sides are summed regardless, but a missing one
// is left out of the result. For n = 4 with sums 400 (top) and 440 (left): (840 + 4) >> 3 = 105;
// with top alone, (400 + 2) >> 2 = 100.
std::int32_t dc_value(const IntraSamples& s, int n, IntraAvailability a) {
    std::int32_t top = 0, left = 0;
    for (int i = 0; i < n; ++i) {
        top += s.top[std::size_t(i)];
        left += s.left[std::size_t(i)];
    }
    // Holds for n = 4 and 8, the sizes the callers admit.
    const int log2n = n == 4 ? 2 : 3;
    if (a.top && a.left) return (top + left + n) >> (log2n + 1);
    if (a.left) return (left + n / 2) >> log2n;
    if (a.top) return (top + n / 2) >> log2n;
    return 128;
}

// One sample of a non-DC mode, shared by the unrolled kernels and the reference path, so a change
// here alters both. DC has no case and would end in the default fault; callers handle it
// beforehand.
[[gnu::always_inline]] inline std::int32_t predict_sample(std::uint8_t mode, const Neighbours& p, const IntraSamples& s,
                                                          int n, int x, int y) {
    const auto& t = s.top;
    const auto& l = s.left;
    switch (mode) {
    case kIntraVertical: return t[std::size_t(x)];
    case kIntraHorizontal: return l[std::size_t(y)];
    case kIntraDiagonalDownLeft:
        // The general formula would need t[2n] at this corner, one past the gathered row, so the
        // last sample takes the weight of the missing one.
        if (x == n - 1 && y == n - 1) return (t[std::size_t(2 * n - 2)] + 3 * t[std::size_t(2 * n - 1)] + 2) >> 2;
        return (t[std::size_t(x + y)] + 2 * t[std::size_t(x + y + 1)] + t[std::size_t(x + y + 2)] + 2) >> 2;
    case kIntraDiagonalDownRight:
        // Next to the diagonal the first tap lands on the corner: x = 1, y = 0 gives p(-1, -1) + 2
        // * p(0, -1) + p(1, -1). The x < y case does the same down the left column.
        if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case kIntraVerticalRight: {
        // z tells which edge the sample projects onto: z >= 0 the top row, -1 the corner, lower
        // values the left column. For x = 1, y = 1, z is 1 and xo is 1, so the taps are the
        // corner, top[0] and top[1].
        const int z = 2 * x - y, xo = x - (y >> 1);
        // The z >= 0 test is needed because z = -2 is even too but belongs to the left column.
        if (z >= 0 && z % 2 == 0) return (p(xo - 1, -1) + p(xo, -1) + 1) >> 1;
        if (z > 0) return (p(xo - 2, -1) + 2 * p(xo - 1, -1) + p(xo, -1) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // Serves both sizes: in a 4x4 block z <= -2 occurs just at x = 0, where the 2 * x terms
        // vanish.
        return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case kIntraHorizontalDown: {
        // Vertical-right with x and y, and so top and left, exchanged.
        const int z = 2 * y - x, yo = y - (x >> 1);
        if (z >= 0 && z % 2 == 0) return (p(-1, yo - 1) + p(-1, yo) + 1) >> 1;
        if (z > 0) return (p(-1, yo - 2) + 2 * p(-1, yo - 1) + p(-1, yo) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case kIntraVerticalLeft: {
        // Reaches into the top-right half of the row: at x = y = 7 of an 8x8 block i is 10 and the
        // last tap is t[12].
        const std::size_t i = std::size_t(x + (y >> 1));
        if (y % 2 == 0) return (t[i] + t[i + 1] + 1) >> 1;
        return (t[i] + 2 * t[i + 1] + t[i + 2] + 2) >> 2;
    }
    case kIntraHorizontalUp: {
        // There are no samples below left[n - 1], so the filter runs out at z = 2n - 3. For n = 4,
        // z = 3 still reads l[1] to l[3], z = 5 weights l[3] three times, and z > 5 repeats l[3].
        const int z = x + 2 * y;
        const std::size_t i = std::size_t(y + (x >> 1));
        if (z < 2 * n - 3 && z % 2 == 0) return (l[i] + l[i + 1] + 1) >> 1;
        if (z < 2 * n - 3) return (l[i] + 2 * l[i + 1] + l[i + 2] + 2) >> 2;
        if (z == 2 * n - 3) return (l[std::size_t(n - 2)] + 3 * l[std::size_t(n - 1)] + 2) >> 2;
        return l[std::size_t(n - 1)];
    }
    default: decoder_fault("intra prediction mode out of range");
    }
}

// One directional mode for a fixed block size: with the mode and the size
// known, the loops unroll and every case of predict_sample is settled at
// compile time, leaving straight-line arithmetic per sample.
template <int N, std::uint8_t Mode>
void predict_directional(const IntraSamples& s, std::uint8_t* dst, std::size_t stride) {
    const Neighbours p{s};
#pragma GCC unroll 8
    for (int y = 0; y < N; ++y) {
        // The row is built in a local array because a store through dst, a byte pointer, could
        // alias s and force its samples to be reloaded.
        std::uint8_t row[N];
#pragma GCC unroll 8
        for (int x = 0; x < N; ++x) row[x] = std::uint8_t(predict_sample(Mode, p, s, N, x, y));
        std::memcpy(dst + std::size_t(y) * stride, row, N);
    }
}

// Turns the run-time mode into a compile-time one. It does no bounds check itself;
// predict_intra_nxn has checked dst by then.
template <int N>
void predict_nxn(std::uint8_t mode, const IntraSamples& s, IntraAvailability avail, std::uint8_t* dst,
                 std::size_t stride) {
    switch (mode) {
    case kIntraVertical: {
        std::uint8_t row[N];
        for (int x = 0; x < N; ++x) row[x] = std::uint8_t(s.top[std::size_t(x)]);
        for (int y = 0; y < N; ++y) std::memcpy(dst + std::size_t(y) * stride, row, N);
        return;
    }
    case kIntraHorizontal:
        for (int y = 0; y < N; ++y) std::memset(dst + std::size_t(y) * stride, std::uint8_t(s.left[std::size_t(y)]), N);
        return;
    case kIntraDc: {
        const auto v = std::uint8_t(dc_value(s, N, avail));
        for (int y = 0; y < N; ++y) std::memset(dst + std::size_t(y) * stride, v, N);
        return;
    }
    case kIntraDiagonalDownLeft: return predict_directional<N, kIntraDiagonalDownLeft>(s, dst, stride);
    case kIntraDiagonalDownRight: return predict_directional<N, kIntraDiagonalDownRight>(s, dst, stride);
    case kIntraVerticalRight: return predict_directional<N, kIntraVerticalRight>(s, dst, stride);
    case kIntraHorizontalDown: return predict_directional<N, kIntraHorizontalDown>(s, dst, stride);
    case kIntraVerticalLeft: return predict_directional<N, kIntraVerticalLeft>(s, dst, stride);
    case kIntraHorizontalUp: return predict_directional<N, kIntraHorizontalUp>(s, dst, stride);
    default: decoder_fault("intra prediction mode out of range");
    }
}

// Samples of a 16x16 or 8x8 (chroma) block: missing top or left read as 0,
// a missing top-left as 128. Only the first N entries of top and left are
// set, and read.
struct LargeSamples {
    std::array<std::int32_t, 16> top;
    std::array<std::int32_t, 16> left;
    std::int32_t top_left;
};

template <int N>
LargeSamples gather_large(std::span<const std::uint8_t> plane, std::size_t stride, int x, int y, IntraAvailability a) {
    check_block(plane.size(), stride, x, y, N, a, false);
    // Every entry is written exactly once, without a clearing pass first.
    LargeSamples s;
    // Formed after check_block, which ensures that the negative offsets used below stay inside the
    // plane.
    const std::uint8_t* p = plane.data() + std::size_t(y) * stride + std::size_t(x);
    // The offset is computed in signed arithmetic, since i - stride in size_t would wrap round.
    if (a.top)
        for (int i = 0; i < N; ++i) s.top[std::size_t(i)] = p[std::ptrdiff_t(i) - std::ptrdiff_t(stride)];
    else
        for (int i = 0; i < N; ++i) s.top[std::size_t(i)] = 0;
    if (a.left)
        for (int i = 0; i < N; ++i) s.left[std::size_t(i)] = p[std::ptrdiff_t(std::size_t(i) * stride) - 1];
    else
        for (int i = 0; i < N; ++i) s.left[std::size_t(i)] = 0;
    s.top_left = a.top_left ? p[-std::ptrdiff_t(stride) - 1] : 128;
    return s;
}

// p[i, -1] and p[-1, i] with i = -1 meaning the top-left sample.
std::int32_t top_at(const LargeSamples& s, int i) { return i < 0 ? s.top_left : s.top[std::size_t(i)]; }
std::int32_t left_at(const LargeSamples& s, int i) { return i < 0 ? s.top_left : s.left[std::size_t(i)]; }

}  // namespace

IntraAvailability intra_mb_availability(IntraNeighbourMbs mbs) {
    // Positional, so the values must follow the field order left, top, top_left, top_right.
    return {mbs.left, mbs.top, mbs.top_left, false};
}

IntraAvailability intra_4x4_availability(IntraNeighbourMbs mbs, int column, int row) {
    // Decoding index of a 4x4 block: quadrant first, then position inside it. Block (2, 1) has
    // index 6 and its top-right (3, 0) index 5, so that one is ready; block (1, 1) has index 3 and
    // its top-right (2, 0) index 4, so it is not.
    auto order = [](int c, int r) { return 4 * (2 * (r >> 1) + (c >> 1)) + 2 * (r & 1) + (c & 1); };
    IntraAvailability a;
    a.left = column > 0 || mbs.left;
    a.top = row > 0 || mbs.top;
    // The corner sample belongs to this macroblock for inner blocks, to the one above along the
    // top row, to the left one along the left column, and to the diagonal one for block (0, 0).
    if (column > 0 && row > 0) a.top_left = true;
    else if (row == 0 && column > 0) a.top_left = mbs.top;
    else if (column == 0 && row > 0) a.top_left = mbs.left;
    else a.top_left = mbs.top_left;
    // Below the top row, column 3 would look into the macroblock to the right, which is decoded
    // later.
    if (row == 0) a.top_right = column < 3 ? mbs.top : mbs.top_right;
    else if (column == 3) a.top_right = false;
    else a.top_right = order(column + 1, row - 1) < order(column, row);
    return a;
}

IntraAvailability intra_8x8_availability(IntraNeighbourMbs mbs, int blk) {
    IntraAvailability a = intra_4x4_availability(mbs, 2 * (blk & 1), 2 * (blk >> 1));
    // The 4x4 answer covers a neighbour just 4 samples wide and is wrong for two quadrants: for
    // blk 1 it gives mbs.top instead of mbs.top_right, and for blk 3 it gives true, though the
    // samples lie in the macroblock to the right. For blk 2 they lie in blk 1, already decoded.
    a.top_right = blk == 0 ? mbs.top : blk == 1 ? mbs.top_right : blk == 2;
    return a;
}

IntraSamples gather_intra_samples(std::span<const std::uint8_t> plane, std::size_t stride, int x, int y, int n,
                                  IntraAvailability avail) {
    if (n != 4 && n != 8) decoder_fault("intra block size must be 4 or 8");
    check_block(plane.size(), stride, x, y, n, avail, true);
    IntraSamples s;
    // For n = 4 the entries past top[7] and left[3] keep this value.
    s.top.fill(128);
    s.left.fill(128);
    s.top_left = 128;
    const std::size_t base = std::size_t(y) * stride + std::size_t(x);
    if (avail.top) {
        // base - stride cannot wrap, because check_block demands y >= 1 when top is set. This loop
        // must precede the next, which may repeat top[n - 1].
        for (int i = 0; i < n; ++i) s.top[std::size_t(i)] = plane[base - stride + std::size_t(i)];
        for (int i = n; i < 2 * n; ++i)
            s.top[std::size_t(i)] = avail.top_right ? plane[base - stride + std::size_t(i)] : s.top[std::size_t(n - 1)];
    }
    if (avail.left)
        for (int i = 0; i < n; ++i) s.left[std::size_t(i)] = plane[base + std::size_t(i) * stride - 1];
    if (avail.top_left) s.top_left = plane[base - stride - 1];
    return s;
}

IntraSamples filter_intra_8x8_samples(const IntraSamples& p, IntraAvailability a) {
    // Results go to a copy because each tap needs unfiltered neighbours; filtering in place would
    // feed smoothed values into the next sample.
    IntraSamples f = p;
    if (a.top) {
        // Without a corner, top[0] takes over its weight. With top[0] = 10, top[1] = 14 and corner
        // 30 the result is 66 >> 2 = 16; without the corner it is 46 >> 2 = 11.
        f.top[0] = a.top_left ? (p.top_left + 2 * p.top[0] + p.top[1] + 2) >> 2 : (3 * p.top[0] + p.top[1] + 2) >> 2;
        for (std::size_t x = 1; x < 15; ++x) f.top[x] = (p.top[x - 1] + 2 * p.top[x] + p.top[x + 1] + 2) >> 2;
        f.top[15] = (p.top[14] + 3 * p.top[15] + 2) >> 2;
    }
    if (a.top_left) {
        // A corner with neither side present stays unfiltered.
        if (a.top && a.left) f.top_left = (p.top[0] + 2 * p.top_left + p.left[0] + 2) >> 2;
        else if (a.top) f.top_left = (3 * p.top_left + p.top[0] + 2) >> 2;
        else if (a.left) f.top_left = (3 * p.top_left + p.left[0] + 2) >> 2;
    }
    if (a.left) {
        f.left[0] = a.top_left ? (p.top_left + 2 * p.left[0] + p.left[1] + 2) >> 2 : (3 * p.left[0] + p.left[1] + 2) >> 2;
        for (std::size_t y = 1; y < 7; ++y) f.left[y] = (p.left[y - 1] + 2 * p.left[y] + p.left[y + 1] + 2) >> 2;
        // The left column has no extension below, so its last sample counts three times.
        f.left[7] = (p.left[6] + 3 * p.left[7] + 2) >> 2;
    }
    return f;
}

void predict_intra_nxn(std::uint8_t mode, const IntraSamples& s, int n, IntraAvailability avail,
                       std::span<std::uint8_t> dst, std::size_t stride) {
    // The last row needs n samples rather than a full stride, so a subspan ending with the plane
    // is accepted.
    if ((n != 4 && n != 8) || stride < std::size_t(n) || dst.size() < std::size_t(n - 1) * stride + std::size_t(n))
        decoder_fault("intra prediction outside the plane");
    if (n == 4) predict_nxn<4>(mode, s, avail, dst.data(), stride);
    else predict_nxn<8>(mode, s, avail, dst.data(), stride);
}

void predict_intra_nxn_reference(std::uint8_t mode, const IntraSamples& s, int n, IntraAvailability avail,
                                 std::span<std::uint8_t> dst, std::size_t stride) {
    if ((n != 4 && n != 8) || stride < std::size_t(n) || dst.size() < std::size_t(n - 1) * stride + std::size_t(n))
        decoder_fault("intra prediction outside the plane");
    // Tested before the loops, so a bad mode is reported before dst is touched.
    if (mode > kIntraHorizontalUp) decoder_fault("intra prediction mode out of range");
    if (mode == kIntraDc) {
        const auto v = std::uint8_t(dc_value(s, n, avail));
        for (int y = 0; y < n; ++y) fill_row(dst.data() + std::size_t(y) * stride, n, v);
        return;
    }
    const Neighbours p{s};
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            dst[std::size_t(y) * stride + std::size_t(x)] = std::uint8_t(predict_sample(mode, p, s, n, x, y));
}

void predict_intra_4x4(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                       IntraAvailability avail) {
    // The gather step also validates x, y and the block's extent, so it must come before the
    // subspan below.
    const IntraSamples s = gather_intra_samples(plane, stride, x, y, 4, avail);
    predict_intra_nxn(mode, s, 4, avail, plane.subspan(std::size_t(y) * stride + std::size_t(x)), stride);
}

void predict_intra_8x8(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                       IntraAvailability avail) {
    // Smoothing applies whatever the mode, DC included, and must use the flags given to the gather
    // step.
    const IntraSamples s = filter_intra_8x8_samples(gather_intra_samples(plane, stride, x, y, 8, avail), avail);
    predict_intra_nxn(mode, s, 8, avail, plane.subspan(std::size_t(y) * stride + std::size_t(x)), stride);
}

void predict_intra_16x16(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                         IntraAvailability avail) {
    const LargeSamples s = gather_large<16>(plane, stride, x, y, avail);
    std::uint8_t* dst = plane.data() + std::size_t(y) * stride + std::size_t(x);
    switch (mode) {
    case kIntra16x16Vertical:
        for (std::size_t r = 0; r < 16; ++r)
            for (std::size_t c = 0; c < 16; ++c) dst[r * stride + c] = std::uint8_t(s.top[c]);
        return;
    case kIntra16x16Horizontal:
        for (std::size_t r = 0; r < 16; ++r) fill_row(dst + r * stride, 16, std::uint8_t(s.left[r]));
        return;
    case kIntra16x16Dc: {
        std::int32_t top = 0, left = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            top += s.top[i];
            left += s.left[i];
        }
        // Stays 128 when neither side is present. Otherwise 32 or 16 samples are averaged with
        // rounding: top all 100 and left all 50 give (1600 + 800 + 16) >> 5 = 75.
        std::int32_t v = 128;
        if (avail.top && avail.left) v = (top + left + 16) >> 5;
        else if (avail.left) v = (left + 8) >> 4;
        else if (avail.top) v = (top + 8) >> 4;
        for (std::size_t r = 0; r < 16; ++r) fill_row(dst + r * stride, 16, std::uint8_t(v));
        return;
    }
    case kIntra16x16Plane: {
        std::int32_t h = 0, v = 0;
        for (int i = 0; i < 8; ++i) {
            // Differences mirrored about sample 7, weighted by distance; at i = 7 the index 6 - i
            // is -1, the corner. For corner 0 and top[x] = 8 * (x + 1), h = 16 * 204 = 3264 and b
            // = 255, close to 8 per column in units of 1/32.
            h += (i + 1) * (top_at(s, 8 + i) - top_at(s, 6 - i));
            v += (i + 1) * (left_at(s, 8 + i) - left_at(s, 6 - i));
        }
        // 32 times the mean of the two far end samples, matching the final shift by 5.
        const std::int32_t a = 16 * (s.left[15] + s.top[15]);
        const std::int32_t b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
        // Gradients can overshoot 0..255, hence clip1. Continuing the ramp with a left column of
        // 0: a = 2048, so column 0 gives 279 >> 5 = 8 and column 15 gives 4104 >> 5 = 128.
        for (int r = 0; r < 16; ++r)
            for (int col = 0; col < 16; ++col)
                dst[std::size_t(r) * stride + std::size_t(col)] = clip1((a + b * (col - 7) + c * (r - 7) + 16) >> 5);
        return;
    }
    default: decoder_fault("Intra16x16PredMode out of range");
    }
}

void predict_intra_chroma(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                          IntraAvailability avail) {
    const LargeSamples s = gather_large<8>(plane, stride, x, y, avail);
    std::uint8_t* dst = plane.data() + std::size_t(y) * stride + std::size_t(x);
    switch (mode) {
    case kIntraChromaDc:
        for (int blk = 0; blk < 4; ++blk) {
            // Each 4x4 quarter gets its own DC from the four top and four left samples in line
            // with it.
            const int xo = 4 * (blk & 1), yo = 4 * (blk >> 1);
            std::int32_t top = 0, left = 0;
            for (int i = 0; i < 4; ++i) {
                top += s.top[std::size_t(xo + i)];
                left += s.left[std::size_t(yo + i)];
            }
            // Clause 8.3.4.1-3: the off-diagonal blocks prefer their nearer side.
            std::int32_t v = 128;
            // Blocks 0 and 3 average both sides. Block 1 takes the top and block 2 the left,
            // falling back to the other side if theirs is missing.
            if (xo == yo) {
                if (avail.top && avail.left) v = (top + left + 4) >> 3;
                else if (avail.left) v = (left + 2) >> 2;
                else if (avail.top) v = (top + 2) >> 2;
            } else if (xo > 0) {
                if (avail.top) v = (top + 2) >> 2;
                else if (avail.left) v = (left + 2) >> 2;
            } else {
                if (avail.left) v = (left + 2) >> 2;
                else if (avail.top) v = (top + 2) >> 2;
            }
            for (int r = 0; r < 4; ++r) fill_row(dst + std::size_t(yo + r) * stride + std::size_t(xo), 4, std::uint8_t(v));
        }
        return;
    case kIntraChromaHorizontal:
        for (std::size_t r = 0; r < 8; ++r) fill_row(dst + r * stride, 8, std::uint8_t(s.left[r]));
        return;
    case kIntraChromaVertical:
        for (std::size_t r = 0; r < 8; ++r)
            for (std::size_t c = 0; c < 8; ++c) dst[r * stride + c] = std::uint8_t(s.top[c]);
        return;
    case kIntraChromaPlane: {
        std::int32_t h = 0, v = 0;
        for (int i = 0; i < 4; ++i) {
            // As in the 16x16 plane but mirrored about sample 3; i = 3 reaches the corner.
            h += (i + 1) * (top_at(s, 4 + i) - top_at(s, 2 - i));
            v += (i + 1) * (left_at(s, 4 + i) - left_at(s, 2 - i));
        }
        const std::int32_t a = 16 * (s.left[7] + s.top[7]);
        // The factor 34 keeps the slope on the 16x16 scale: the squared weights sum to 30 here and
        // 204 there, and 34 * 30 = 5 * 204 = 1020.
        const std::int32_t b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 8; ++col)
                dst[std::size_t(r) * stride + std::size_t(col)] = clip1((a + b * (col - 3) + c * (r - 3) + 16) >> 5);
        return;
    }
    default: decoder_fault("intra_chroma_pred_mode out of range");
    }
}

}  // namespace ostrel::video::h264
