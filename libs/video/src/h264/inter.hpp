#pragma once
// Sample-level inter prediction kernels of clause 8.4.2 for 8-bit 4:2:0 frame
// coding: luma quarter-sample interpolation (8.4.2.2.1), chroma eighth-sample
// interpolation (8.4.2.2.2) and weighted sample prediction (8.4.2.3). The
// functions work on plain sample planes or windows and keep no state;
// motion_compensate (slice_decoder.hpp) fetches the windows from a stored
// reference frame and runs the kernels through inter_dsp().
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

// A reference sample plane: width x height samples, row r at r * stride.
// width and height must be at least 1; reads are clamped into the plane.
struct RefPlane {
    std::span<const std::uint8_t> samples;
    std::size_t stride = 0;
    int width = 0;
    int height = 0;
};

// Luma interpolation from a window whose sample at column 2, row 2 is the
// full-sample position G of the block's top-left sample; the window holds
// width + 5 columns and height + 5 rows. x_frac, y_frac in 0..3.
void interpolate_block(std::span<const std::uint8_t> window, std::size_t window_stride, int x_frac, int y_frac,
                       int width, int height, std::span<std::uint8_t> dst, std::size_t dst_stride);

// Chroma interpolation from a window whose sample at column 0, row 0 is the
// full-sample position of the block's top-left sample; the window holds
// width + 1 columns and height + 1 rows. x_frac, y_frac in 0..7.
void interpolate_chroma(std::span<const std::uint8_t> window, std::size_t window_stride, int x_frac, int y_frac,
                        int width, int height, std::span<std::uint8_t> dst, std::size_t dst_stride);

// The luma prediction of the width x height block at (x, y) of the current
// picture with motion vector (mvx, mvy) in quarter samples: reference sample
// coordinates are clamped into the plane (equations 8-239, 8-240).
void predict_luma_block(const RefPlane& ref, int x, int y, std::int32_t mvx, std::int32_t mvy, int width,
                        int height, std::span<std::uint8_t> dst, std::size_t dst_stride);

// The chroma prediction (one component, 4:2:0 frame) of the width x height
// block at chroma position (xc, yc) with the luma motion vector (mvx, mvy),
// read as eighth chroma samples (8-227, 8-228); coordinates clamped (8-262 to 8-269).
void predict_chroma_block(const RefPlane& ref, int xc, int yc, std::int32_t mvx, std::int32_t mvy, int width,
                          int height, std::span<std::uint8_t> dst, std::size_t dst_stride);

// Clause 8.4.2.3: writes width x height final samples from the list 0 and/or
// list 1 predictions (an empty span means the list does not predict; with
// neither nothing is written). Both predictions share pred_stride.
void weighted_sample_prediction(std::span<std::uint8_t> dst, std::size_t dst_stride,
                                std::span<const std::uint8_t> pred0, std::span<const std::uint8_t> pred1,
                                std::size_t pred_stride, int width, int height, const SampleWeights& weights);

// The kernels behind the functions above, with arguments already checked.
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
const InterDsp& inter_dsp();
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

}  // namespace ostrel::video::h264
