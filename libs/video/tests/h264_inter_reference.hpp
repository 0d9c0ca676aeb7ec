#pragma once
// Predictions of one block from a plain reference plane, each reference
// sample coordinate clamped into the plane on its own, through the
// interpolation entry points that motion compensation runs: the windows are
// gathered sample by sample here, so the decoder's own fetching (in place,
// row copies, edge gathering) is checked against them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "h264/fault.hpp"
#include "h264/inter.hpp"

namespace ostrel::video::h264::test {

// width x height samples, row r at r * stride; reads are clamped into it.
struct RefPlane {
    std::span<const std::uint8_t> samples;
    std::size_t stride = 0;
    int width = 0;
    int height = 0;
};

inline void check_plane(const RefPlane& ref) {
    if (ref.width < 1 || ref.height < 1 || ref.stride < std::size_t(ref.width) ||
        (std::size_t(ref.height) - 1) * ref.stride + std::size_t(ref.width) > ref.samples.size())
        decoder_fault("reference plane does not fit its samples");
}

inline std::uint8_t clamped_sample(const RefPlane& ref, std::int64_t x, std::int64_t y) {
    return ref.samples[std::size_t(std::clamp<std::int64_t>(y, 0, ref.height - 1)) * ref.stride +
                       std::size_t(std::clamp<std::int64_t>(x, 0, ref.width - 1))];
}

// The luma prediction of the width x height block at (x, y) with motion
// vector (mvx, mvy) in quarter samples.
inline void predict_luma_block(const RefPlane& ref, int x, int y, std::int32_t mvx, std::int32_t mvy, int width,
                               int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    check_plane(ref);
    constexpr std::size_t kStride = 24;
    std::array<std::uint8_t, kStride * 21> window{};
    const std::int64_t x0 = std::int64_t(x) + (mvx >> 2) - 2, y0 = std::int64_t(y) + (mvy >> 2) - 2;
    for (int k = 0; k < std::min(height + 5, 21); ++k)
        for (int c = 0; c < std::min(width + 5, 24); ++c)
            window[std::size_t(k) * kStride + std::size_t(c)] = clamped_sample(ref, x0 + c, y0 + k);
    interpolate_block(inter_dsp(), window, kStride, int(mvx & 3), int(mvy & 3), width, height, dst, dst_stride);
}

// The chroma prediction (one component) of the width x height block at
// chroma position (xc, yc) with the luma motion vector read in eighth
// samples. The block goes through the paired kernel as both components,
// which must agree.
inline void predict_chroma_block(const RefPlane& ref, int xc, int yc, std::int32_t mvx, std::int32_t mvy, int width,
                                 int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    check_plane(ref);
    constexpr std::size_t kStride = 16;
    std::array<std::uint8_t, kStride * 9> window{};
    const std::int64_t x0 = std::int64_t(xc) + (mvx >> 3), y0 = std::int64_t(yc) + (mvy >> 3);
    for (int k = 0; k < std::min(height + 1, 9); ++k)
        for (int c = 0; c < std::min(width + 1, 16); ++c)
            window[std::size_t(k) * kStride + std::size_t(c)] = clamped_sample(ref, x0 + c, y0 + k);
    std::array<std::uint8_t, 16 * 16> twin{};
    const std::span<std::uint8_t> other = std::span(twin).first(std::min(dst.size(), twin.size()));
    std::copy_n(dst.begin(), other.size(), other.begin());
    interpolate_chroma(inter_dsp(), window, window, kStride, int(mvx & 7), int(mvy & 7), width, height, dst, other,
                       dst_stride);
    if (!std::equal(other.begin(), other.end(), dst.begin())) decoder_fault("the paired chroma kernel disagrees");
}

}  // namespace ostrel::video::h264::test
