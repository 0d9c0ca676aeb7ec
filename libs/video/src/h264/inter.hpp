#pragma once
// Sample-level inter prediction kernels of clause 8.4.2 for 8-bit 4:2:0 frame
// coding: luma quarter-sample interpolation (8.4.2.2.1), chroma eighth-sample
// interpolation (8.4.2.2.2) and weighted sample prediction (8.4.2.3). The
// functions work on sample windows and keep no state; motion_compensate
// (slice_decoder.hpp) fetches the windows from a stored reference frame and
// runs them.
//
// A kernel reads no window sample outside the width + 5 columns and
// height + 5 rows (luma) or width + 1 and height + 1 (chroma) it needs.
//
// Block sizes: luma 4, 8 or 16 samples wide and high, chroma 2, 4 or 8. Other
// sizes, and blocks that do not fit their buffers, are programming errors
// (decoder_fault).
#include <cstddef>
#include <cstdint>
#include <span>

#include "h264/fault.hpp"

namespace ostrel::video::h264 {

// The weighting of one colour component of one partition (clause 8.4.2.3).
// weighted 0 is default weighting (copy, or average of two predictions);
// weighted 1 is explicit or implicit weighting with logWD, w0/w1 and o0/o1.
struct SampleWeights {
    std::uint8_t weighted = 0;
    std::int32_t log_wd = 0;
    std::int32_t w0 = 1;
    std::int32_t w1 = 1;
    std::int32_t o0 = 0;
    std::int32_t o1 = 0;
};

// The kernels behind the functions below, with arguments already checked.
// Callers go through inter_dsp(), which picks the fastest variant the CPU
// runs once, at first use (the environment variable OSTREL_H264_PLAIN_KERNELS
// forces the plain ones, for comparisons); the plain C++ versions stay as the
// reference that every faster variant must match sample for sample.
//
// The interpolation kernels see the window as its first sample (column 0,
// row 0) and a row stride: height + 5 rows of width + 5 samples for luma,
// height + 1 rows of width + 1 for chroma. Windows inside a complete
// reference frame are read where they are stored, without a copy; only
// windows crossing a picture edge, or in a frame with rows missing, are
// gathered into a buffer (motion_compensate).
struct InterDsp {
    void (*luma)(const std::uint8_t* src, std::ptrdiff_t src_stride, int x_frac, int y_frac, int width, int height,
                 std::uint8_t* dst, std::ptrdiff_t dst_stride);
    void (*chroma)(const std::uint8_t* src, std::ptrdiff_t src_stride, int x_frac, int y_frac, int width, int height,
                   std::uint8_t* dst, std::ptrdiff_t dst_stride);
    // Both chroma components of one block: the same window position and
    // fractions in two planes of one stride, into two destinations of one
    // stride; the same samples as two chroma calls.
    void (*chroma_pair)(const std::uint8_t* cb, const std::uint8_t* cr, std::ptrdiff_t src_stride, int x_frac,
                        int y_frac, int width, int height, std::uint8_t* cb_dst, std::uint8_t* cr_dst,
                        std::ptrdiff_t dst_stride);
    // pred0 or pred1 may be null (not both).
    void (*weighted)(std::uint8_t* dst, std::ptrdiff_t dst_stride, const std::uint8_t* pred0,
                     const std::uint8_t* pred1, std::ptrdiff_t pred_stride, int width, int height,
                     const SampleWeights& weights);
};
// Picks the kernels once.
const InterDsp& select_inter_dsp();
inline const InterDsp& inter_dsp() {
    static const InterDsp& chosen = select_inter_dsp();
    return chosen;
}
const InterDsp& inter_dsp_reference();
// chroma_pair for kernel sets without a paired kernel of their own: the
// set's chroma kernel once per component.
template <auto Chroma>
void chroma_pair_of(const std::uint8_t* cb, const std::uint8_t* cr, std::ptrdiff_t ss, int xf, int yf, int w, int h,
                    std::uint8_t* cb_dst, std::uint8_t* cr_dst, std::ptrdiff_t ds) {
    Chroma(cb, ss, xf, yf, w, h, cb_dst, ds);
    Chroma(cr, ss, xf, yf, w, h, cr_dst, ds);
}
// The SIMD variants; null when this build or CPU has none.
const InterDsp* inter_dsp_sse2();
const InterDsp* inter_dsp_ssse3();
const InterDsp* inter_dsp_avx2();

namespace inter_detail {
inline bool luma_size(int n) { return n == 4 || n == 8 || n == 16; }
inline bool chroma_size(int n) { return n == 2 || n == 4 || n == 8; }
inline bool any_size(int n) { return n == 2 || n == 4 || n == 8 || n == 16; }
// A width x height block with rows stride apart fits a buffer of size bytes.
inline bool fits(std::size_t size, std::size_t stride, int width, int height) {
    return stride >= std::size_t(width) && (std::size_t(height) - 1) * stride + std::size_t(width) <= size;
}
}  // namespace inter_detail

// Luma interpolation from a window whose sample at column 2, row 2 is the
// full-sample position G of the block's top-left sample; the window holds
// width + 5 columns and height + 5 rows (inside a reference frame's plane or
// gathered at its edges). x_frac, y_frac in 0..3. Writes width x height
// samples from dst's first on. dsp is the kernel set (inter_dsp(), looked up
// once by the caller) for this and the two functions below.
inline void interpolate_block(const InterDsp& dsp, std::span<const std::uint8_t> window, std::size_t window_stride,
                              int x_frac, int y_frac, int width, int height, std::span<std::uint8_t> dst,
                              std::size_t dst_stride) {
    using namespace inter_detail;
    if (!luma_size(width) || !luma_size(height) || x_frac < 0 || x_frac > 3 || y_frac < 0 || y_frac > 3 ||
        !fits(window.size(), window_stride, width + 5, height + 5) || !fits(dst.size(), dst_stride, width, height))
        decoder_fault("luma interpolation arguments out of range");
    dsp.luma(window.data(), std::ptrdiff_t(window_stride), x_frac, y_frac, width, height, dst.data(),
             std::ptrdiff_t(dst_stride));
}

// Chroma interpolation of one block in both components at once (the same
// position and fractions in the Cb and Cr planes): windows whose sample at
// column 0, row 0 is the full-sample position of the block's top-left
// sample, each width + 1 columns and height + 1 rows with one stride.
// x_frac, y_frac in 0..7. The same samples as interpolating each component
// by itself.
inline void interpolate_chroma(const InterDsp& dsp, std::span<const std::uint8_t> cb_window,
                               std::span<const std::uint8_t> cr_window, std::size_t window_stride, int x_frac,
                               int y_frac, int width, int height, std::span<std::uint8_t> cb_dst,
                               std::span<std::uint8_t> cr_dst, std::size_t dst_stride) {
    using namespace inter_detail;
    if (!chroma_size(width) || !chroma_size(height) || x_frac < 0 || x_frac > 7 || y_frac < 0 || y_frac > 7 ||
        !fits(cb_window.size(), window_stride, width + 1, height + 1) ||
        !fits(cr_window.size(), window_stride, width + 1, height + 1) ||
        !fits(cb_dst.size(), dst_stride, width, height) || !fits(cr_dst.size(), dst_stride, width, height))
        decoder_fault("chroma interpolation arguments out of range");
    dsp.chroma_pair(cb_window.data(), cr_window.data(), std::ptrdiff_t(window_stride), x_frac, y_frac, width, height,
                    cb_dst.data(), cr_dst.data(), std::ptrdiff_t(dst_stride));
}

// Clause 8.4.2.3: writes width x height final samples from the list 0 and/or
// list 1 predictions (an empty span means the list does not predict; with
// neither nothing is written). Both predictions share pred_stride.
inline void weighted_sample_prediction(const InterDsp& dsp, std::span<std::uint8_t> dst, std::size_t dst_stride,
                                       std::span<const std::uint8_t> pred0, std::span<const std::uint8_t> pred1,
                                       std::size_t pred_stride, int width, int height, const SampleWeights& weights) {
    using namespace inter_detail;
    if (pred0.empty() && pred1.empty()) return;
    if (!any_size(width) || !any_size(height) || !fits(dst.size(), dst_stride, width, height) ||
        (!pred0.empty() && !fits(pred0.size(), pred_stride, width, height)) ||
        (!pred1.empty() && !fits(pred1.size(), pred_stride, width, height)) ||
        (weights.weighted && (weights.log_wd < 0 || weights.log_wd > 7)))
        decoder_fault("weighted prediction arguments out of range");
    dsp.weighted(dst.data(), std::ptrdiff_t(dst_stride), pred0.empty() ? nullptr : pred0.data(),
                 pred1.empty() ? nullptr : pred1.data(), std::ptrdiff_t(pred_stride), width, height, weights);
}

}  // namespace ostrel::video::h264
