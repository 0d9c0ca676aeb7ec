// Colour conversion and RGBA downscale; integer arithmetic only.
#include "ostrel/video/convert.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ostrel::video {

YCbCrCoefficients ycbcr_coefficients(std::uint8_t mc, std::uint32_t height, bool full_range) {
    // Code 1 forces BT.709 at any height, and 5 and 6 force BT.601. Other codes go by height: code
    // 2 gives BT.601 at 576 lines and BT.709 at 720.
    const bool bt601 = mc == 5 || mc == 6 || (mc != 1 && height < 600);
    YCbCrCoefficients k = bt601 ? kBt601 : kBt709;
    k.full_range = full_range;
    return k;
}

namespace {

inline std::uint8_t clamp8(std::int32_t v) { return std::uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

namespace {

// Works in 16.16 fixed point. Cb and Cr must already be centred on 0, while Y is the raw sample.
inline void put_pixel(std::uint8_t* o, std::int32_t Y, std::int32_t Cb, std::int32_t Cr, const YCbCrCoefficients& k) {
    std::int32_t yy, u, v;
    if (k.full_range) {
        yy = Y * 65536;
        u = Cb;
        v = Cr;
    } else {
        // 1220944 is 16 * 76309, so Y = 16 gives exactly 0, and Y = 235 comes out as 255 after the
        // shift.
        yy = 76309 * Y - 1220944;
        // The shift rounds towards minus infinity: Cb = -1 becomes -2 and Cb = 112 becomes 127.
        // The row converters repeat this same intermediate rounding, and would give different
        // pixels if it were dropped in one place.
        u = (74606 * Cb) >> 16;
        v = (74606 * Cr) >> 16;
    }
    // Adding 32768, half of 65536, rounds to nearest before the shift. Strong chroma can push the
    // result outside 0 to 255, hence the clamp.
    o[0] = clamp8((yy + k.cr_to_r * v + 32768) >> 16);
    o[1] = clamp8((yy + 32768 - (k.cr_to_g * v + k.cb_to_g * u)) >> 16);
    o[2] = clamp8((yy + k.cb_to_b * u + 32768) >> 16);
    o[3] = 255;
}

// An 8-bit sample as a signed value.
template <class T>
inline std::int32_t s8(T v) {
    // The constants used with these samples, centre 128 and black 16, fit 8-bit data only, so a
    // wider sample type stops the build.
    static_assert(sizeof(T) == 1);
    return v;
}

// The chroma terms of a pixel pair, added to each pixel's luma term.
struct ChromaTerms {
    // Each term already includes the rounding half, so neutral chroma gives 32768 in all three and
    // put_terms must not round again.
    std::int32_t r, g, b;
};

// The chroma half of put_pixel's formula, taken apart so that pixels sharing a chroma sample can
// share the result. A change to either must be made in both, and in the AVX2 loop.
inline ChromaTerms chroma_terms(std::int32_t Cb, std::int32_t Cr, const YCbCrCoefficients& k) {
    std::int32_t u = Cb, v = Cr;
    if (!k.full_range) {
        u = (74606 * Cb) >> 16;
        v = (74606 * Cr) >> 16;
    }
    return {k.cr_to_r * v + 32768, 32768 - (k.cr_to_g * v + k.cb_to_g * u), k.cb_to_b * u + 32768};
}

// Limited-range luma below 16 gives a negative term, which is kept here and clamped only after
// chroma is added.
inline std::int32_t luma_term(std::int32_t Y, const YCbCrCoefficients& k) {
    return k.full_range ? Y * 65536 : 76309 * Y - 1220944;
}

inline void put_terms(std::uint8_t* o, std::int32_t yy, const ChromaTerms& c) {
    o[0] = clamp8((yy + c.r) >> 16);
    o[1] = clamp8((yy + c.g) >> 16);
    o[2] = clamp8((yy + c.b) >> 16);
    o[3] = 255;
}

// A row whose samples all lie inside the planes, with a fixed subsampling,
// from column x on; the chroma terms are worked out once per chroma sample.
template <std::uint32_t SubX, class T>
void convert_row(std::uint8_t* o, std::uint32_t x, std::uint32_t width, const T* y, const T* cb, const T* cr,
                 const YCbCrCoefficients& k) {
    // x must start on a multiple of SubX. With SubX = 2 and a start at 17, pixels 17 and 18 would
    // both take chroma sample 8, although 18 belongs to sample 9.
    for (; x < width; x += SubX) {
        const ChromaTerms c = chroma_terms(s8(cb[x / SubX]) - 128, s8(cr[x / SubX]) - 128, k);
        put_terms(o + std::size_t(x) * 4, luma_term(s8(y[x]), k), c);
        // The last column of an odd width has no partner: at width 5, x = 4 uses chroma sample 2
        // and writes one pixel.
        if (SubX == 2 && x + 1 < width) put_terms(o + std::size_t(x) * 4 + 4, luma_term(s8(y[x + 1]), k), c);
    }
}

#if defined(__x86_64__) || defined(__i386__)

// Enables AVX2 for single functions, so the rest of the file still runs on processors without it.
// Such functions may be called only after have_avx2() has returned true.
#define OSTREL_CONVERT_AVX2 __attribute__((target("avx2")))

// Vector form of clamp8((yy + t) >> 16). Each 32-bit lane ends within 0 to 255, which lets pack8
// shift and OR the channels without overlap.
OSTREL_CONVERT_AVX2 inline __m256i channel8(__m256i yy, __m256i t) {
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(yy, t), 16);
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Eight pixels from their luma terms and (already spread) chroma terms.
OSTREL_CONVERT_AVX2 inline __m256i pack8(__m256i yy, __m256i cr, __m256i cg, __m256i cb) {
    // Red goes to the lowest byte, so R = 1, G = 2, B = 3 makes 0xFF030201, stored in memory as 1,
    // 2, 3, 255.
    __m256i px = _mm256_or_si256(channel8(yy, cr), _mm256_slli_epi32(channel8(yy, cg), 8));
    px = _mm256_or_si256(px, _mm256_slli_epi32(channel8(yy, cb), 16));
    return _mm256_or_si256(px, _mm256_set1_epi32(std::int32_t(0xFF000000u)));
}

OSTREL_CONVERT_AVX2 inline __m256i luma8(const std::uint8_t* y, bool full, __m256i ky, __m256i kyo) {
    // Loads exactly 8 bytes, so it never reads beyond the eight samples being converted.
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y)));
    return full ? _mm256_slli_epi32(v, 16) : _mm256_sub_epi32(_mm256_mullo_epi32(v, ky), kyo);
}

// The same arithmetic as convert_row, 16 pixels at a time, for one line or
// (o2 and y2 set) two lines of the same chroma samples; returns the first
// column left for the plain loop. Pixels are stored as little-endian words.
template <std::uint32_t SubX>
OSTREL_CONVERT_AVX2 std::uint32_t convert_row_avx2(std::uint8_t* o, std::uint8_t* o2, std::uint32_t width,
                                                   const std::uint8_t* y, const std::uint8_t* y2,
                                                   const std::uint8_t* cb, const std::uint8_t* cr,
                                                   const YCbCrCoefficients& k) {
    const bool full = k.full_range;
    const __m256i ky = _mm256_set1_epi32(76309), kyo = _mm256_set1_epi32(1220944);
    const __m256i kc = _mm256_set1_epi32(74606), c128 = _mm256_set1_epi32(128), half = _mm256_set1_epi32(32768);
    const __m256i crr = _mm256_set1_epi32(k.cr_to_r), crg = _mm256_set1_epi32(k.cr_to_g);
    const __m256i cbg = _mm256_set1_epi32(k.cb_to_g), cbb = _mm256_set1_epi32(k.cb_to_b);
    // Index patterns that double each chroma sample for its two pixels: lo spreads samples 0 to 3,
    // hi samples 4 to 7.
    const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    std::uint32_t x = 0;
    // Takes whole groups of 16 only: width 40 is converted up to column 32, and the last 8 are
    // left over. The returned column is therefore even, as convert_row needs for SubX = 2.
    for (; x + 16 <= width; x += 16) {
        // Chroma of these 16 pixels: 8 samples (4:2:x) or two groups of 8 (4:4:4).
        __m256i tr[2], tg[2], tb[2];
        for (int half_i = 0; half_i < (SubX == 2 ? 1 : 2); ++half_i) {
            // At x = 16 this is chroma sample 8 with SubX = 2, and samples 16 and then 24 with
            // SubX = 1.
            const std::size_t c = x / SubX + std::size_t(half_i) * 8;
            __m256i u = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + c))), c128);
            __m256i v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + c))), c128);
            if (!full) {
                u = _mm256_srai_epi32(_mm256_mullo_epi32(u, kc), 16);
                v = _mm256_srai_epi32(_mm256_mullo_epi32(v, kc), 16);
            }
            tr[half_i] = _mm256_add_epi32(_mm256_mullo_epi32(crr, v), half);
            tg[half_i] = _mm256_sub_epi32(half, _mm256_add_epi32(_mm256_mullo_epi32(crg, v), _mm256_mullo_epi32(cbg, u)));
            tb[half_i] = _mm256_add_epi32(_mm256_mullo_epi32(cbb, u), half);
        }
        if constexpr (SubX == 2) {
            // The upper half must be spread first, because the second assignment overwrites the
            // tr[0] that both read. The same order holds for tg and tb.
            tr[1] = _mm256_permutevar8x32_epi32(tr[0], hi), tr[0] = _mm256_permutevar8x32_epi32(tr[0], lo);
            tg[1] = _mm256_permutevar8x32_epi32(tg[0], hi), tg[0] = _mm256_permutevar8x32_epi32(tg[0], lo);
            tb[1] = _mm256_permutevar8x32_epi32(tb[0], hi), tb[0] = _mm256_permutevar8x32_epi32(tb[0], lo);
        }
        for (int h = 0; h < 2; ++h) {
            const __m256i px = pack8(luma8(y + x + 8 * h, full, ky, kyo), tr[h], tg[h], tb[h]);
            // Unaligned stores, since neither the output buffer nor a row start has to lie on a
            // 32-byte boundary.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + (std::size_t(x) + 8 * h) * 4), px);
            if (!o2) continue;
            // The second line reuses the chroma terms and only adds its own luma, which is the
            // gain from converting two lines together.
            const __m256i px2 = pack8(luma8(y2 + x + 8 * h, full, ky, kyo), tr[h], tg[h], tb[h]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o2 + (std::size_t(x) + 8 * h) * 4), px2);
        }
    }
    return x;
}

bool have_avx2() {
    // The processor is asked once; later calls read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#endif

// One line, or two (o2 and y2 set) that share their chroma samples.
template <std::uint32_t SubX, class T>
void convert_row_fast(std::uint8_t* o, std::uint8_t* o2, std::uint32_t width, const T* y, const T* y2, const T* cb,
                      const T* cr, const YCbCrCoefficients& k) {
    std::uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    // The compile-time test keeps the byte-only AVX2 routine from being instantiated for wider
    // samples.
    if constexpr (sizeof(T) == 1)
        if (have_avx2()) x = convert_row_avx2<SubX>(o, o2, width, y, y2, cb, cr, k);
#endif
    // Finishes the columns the vector loop left, or the whole line from x = 0 when it did not run.
    convert_row<SubX, T>(o, x, width, y, cb, cr, k);
    if (o2) convert_row<SubX, T>(o2, x, width, y2, cb, cr, k);
}

// Rows that lie wholly inside the planes take the fast path; others are converted pixel by pixel
// with bounds checks, so short planes are never read past their end. Strides count samples.
template <class T>
void convert(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height, std::span<const T> y,
             std::size_t y_stride, std::span<const T> cb, std::span<const T> cr, std::size_t c_stride,
             std::uint32_t sub_x, std::uint32_t sub_y, const YCbCrCoefficients& k) {
    // Returning here also keeps width - 1 below from wrapping around.
    if (width == 0 || height == 0) {
        out.clear();
        return;
    }
    // A subsampling of 0 counts as 1, which avoids dividing by zero below.
    if (sub_x == 0) sub_x = 1;
    if (sub_y == 0) sub_y = 1;
    // Every byte is written below: a buffer of the right size is used as it is.
    out.resize(std::size_t(width) * height * 4);
    // Taken after the resize, which may move the storage.
    std::uint8_t* o = out.data();
    // Chroma samples per line, rounded up: width 5 with sub_x 2 needs 3.
    const std::size_t chroma_len = std::size_t(width - 1) / sub_x + 1;
    for (std::uint32_t row = 0; row < height; ++row, o += std::size_t(width) * 4) {
        const std::size_t yrow = std::size_t(row) * y_stride;
        const std::size_t crow = std::size_t(row / sub_y) * c_stride;
        // Checks the used width and not the stride, so a last row without padding still counts as
        // inside.
        const bool inside = yrow + width <= y.size() && crow + chroma_len <= cb.size() && crow + chroma_len <= cr.size();
        if (inside && (sub_x == 1 || sub_x == 2)) {
            // The next line, when it has the same chroma samples, goes along.
            std::uint8_t* o2 = nullptr;
            const T* y2 = nullptr;
            // With sub_y = 2, rows 0 and 1 pair up but 1 and 2 do not; with sub_y = 1 no rows
            // pair. Only luma needs a new bounds check, as the chroma row is the one already
            // checked.
            if (row + 1 < height && (row + 1) / sub_y == row / sub_y && yrow + y_stride + width <= y.size()) {
                o2 = o + std::size_t(width) * 4;
                y2 = y.data() + yrow + y_stride;
            }
            const T* yp = y.data() + yrow;
            if (sub_x == 1) convert_row_fast<1, T>(o, o2, width, yp, y2, cb.data() + crow, cr.data() + crow, k);
            else convert_row_fast<2, T>(o, o2, width, yp, y2, cb.data() + crow, cr.data() + crow, k);
            // Row and output pointer must skip the paired line together; the loop header then
            // advances both once more.
            if (o2) ++row, o += std::size_t(width) * 4;
            continue;
        }
        std::uint8_t* p = o;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            const std::size_t yi = yrow + x;
            // Missing luma becomes 16, black in limited range, and missing chroma becomes neutral
            // 0. Subsampling factors above 2 also take this path.
            const std::int32_t Y = yi < y.size() ? s8(y[yi]) : 16;
            const std::size_t ci = crow + x / sub_x;
            const std::int32_t Cb = ci < cb.size() ? s8(cb[ci]) - 128 : 0;
            const std::int32_t Cr = ci < cr.size() ? s8(cr[ci]) - 128 : 0;
            put_pixel(p, Y, Cb, Cr, k);
        }
    }
}

}  // namespace

// Passing the same vector again lets its storage be reused when the picture size stays the same.
void ycbcr_to_rgba_into(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> y, std::size_t y_stride, std::span<const std::uint8_t> cb,
                        std::span<const std::uint8_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                        std::uint32_t sub_y, const YCbCrCoefficients& k) {
    convert<std::uint8_t>(out, width, height, y, y_stride, cb, cr, c_stride, sub_x, sub_y, k);
}

std::vector<std::uint8_t> ycbcr_to_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                        std::size_t y_stride, std::span<const std::uint8_t> cb,
                                        std::span<const std::uint8_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                                        std::uint32_t sub_y, const YCbCrCoefficients& k) {
    std::vector<std::uint8_t> out;
    ycbcr_to_rgba_into(out, width, height, y, y_stride, cb, cr, c_stride, sub_x, sub_y, k);
    return out;
}

// Averages a box of source pixels for each target pixel, reading at most 4 x 4 of them per box so
// that the cost stays bounded for large reductions.
std::vector<std::uint8_t> downscale_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t tw, std::uint32_t th) {
    if (tw == 0) tw = 1;
    if (th == 0) th = 1;
    std::vector<std::uint8_t> out(std::size_t(tw) * th * 4, 0);
    // An empty or too short source gives a picture of the target size with all bytes 0, thus fully
    // transparent.
    if (width == 0 || height == 0 || rgba.size() < std::size_t(width) * height * 4) return out;
    const auto box = [](std::uint64_t t, std::uint64_t src, std::uint64_t target, std::uint64_t& a,
                        std::uint64_t& b, std::uint64_t& step) {
        a = t * src / target;
        // When enlarging, a box could come out empty; a + 1 gives it one pixel. For src 2, target
        // 4 and t = 0, the range 0 to 0 becomes 0 to 1.
        b = std::max((t + 1) * src / target, a + 1);
        b = std::min(b, src);
        // The box length divided by 4, rounded up: reducing 1920 to 192 gives boxes of 10 and step
        // 3, which reads offsets 0, 3, 6 and 9.
        step = std::max<std::uint64_t>((b - a + 3) / 4, 1);
    };
    std::uint8_t* o = out.data();
    for (std::uint32_t ty = 0; ty < th; ++ty) {
        std::uint64_t y0, y1, sy;
        box(ty, height, th, y0, y1, sy);
        for (std::uint32_t tx = 0; tx < tw; ++tx, o += 4) {
            std::uint64_t x0, x1, sx;
            box(tx, width, tw, x0, x1, sx);
            // At most 16 pixels are added, so a sum stays within 16 * 255 = 4080.
            std::uint32_t sum[4] = {0, 0, 0, 0};
            std::uint32_t n = 0;
            for (std::uint64_t yy = y0; yy < y1; yy += sy) {
                const std::uint8_t* row = rgba.data() + yy * width * 4;
                for (std::uint64_t xx = x0; xx < x1; xx += sx) {
                    const std::uint8_t* p = row + xx * 4;
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
                    ++n;
                }
            }
            // The division truncates, and alpha is averaged separately without weighting the
            // colours.
            for (int c = 0; c < 4; ++c) o[c] = std::uint8_t(n ? sum[c] / n : 0);
        }
    }
    return out;
}

}  // namespace ostrel::video
