// Colour conversion and RGBA downscale; integer arithmetic only.
#include "ostrel/video/convert.hpp"

#include <algorithm>

namespace ostrel::video {

YCbCrCoefficients ycbcr_coefficients(std::uint8_t mc, std::uint32_t height, bool full_range) {
    const bool bt601 = mc == 5 || mc == 6 || (mc != 1 && height < 600);
    YCbCrCoefficients k = bt601 ? kBt601 : kBt709;
    k.full_range = full_range;
    return k;
}

namespace {

inline std::uint8_t clamp8(std::int32_t v) { return std::uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

namespace {

inline void put_pixel(std::uint8_t* o, std::int32_t Y, std::int32_t Cb, std::int32_t Cr, const YCbCrCoefficients& k) {
    std::int32_t yy, u, v;
    if (k.full_range) {
        yy = Y * 65536;
        u = Cb;
        v = Cr;
    } else {
        yy = 76309 * Y - 1220944;
        u = (74606 * Cb) >> 16;
        v = (74606 * Cr) >> 16;
    }
    o[0] = clamp8((yy + k.cr_to_r * v + 32768) >> 16);
    o[1] = clamp8((yy + 32768 - (k.cr_to_g * v + k.cb_to_g * u)) >> 16);
    o[2] = clamp8((yy + k.cb_to_b * u + 32768) >> 16);
    o[3] = 255;
}

// An 8-bit sample; wider samples are narrowed (values above 255 become 255).
template <class T>
inline std::int32_t s8(T v) {
    if constexpr (sizeof(T) == 1) return v;
    else return v < 255 ? std::int32_t(v) : 255;
}

// A row whose samples all lie inside the planes, with a fixed subsampling.
template <std::uint32_t SubX, class T>
void convert_row(std::uint8_t* o, std::uint32_t width, const T* y, const T* cb, const T* cr,
                 const YCbCrCoefficients& k) {
    for (std::uint32_t x = 0; x < width; ++x, o += 4)
        put_pixel(o, s8(y[x]), s8(cb[x / SubX]) - 128, s8(cr[x / SubX]) - 128, k);
}

template <class T>
std::vector<std::uint8_t> convert(std::uint32_t width, std::uint32_t height, std::span<const T> y,
                                  std::size_t y_stride, std::span<const T> cb, std::span<const T> cr,
                                  std::size_t c_stride, std::uint32_t sub_x, std::uint32_t sub_y,
                                  const YCbCrCoefficients& k) {
    if (width == 0 || height == 0) return {};
    if (sub_x == 0) sub_x = 1;
    if (sub_y == 0) sub_y = 1;
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    std::uint8_t* o = out.data();
    const std::size_t chroma_len = std::size_t(width - 1) / sub_x + 1;
    for (std::uint32_t row = 0; row < height; ++row, o += std::size_t(width) * 4) {
        const std::size_t yrow = std::size_t(row) * y_stride;
        const std::size_t crow = std::size_t(row / sub_y) * c_stride;
        const bool inside = yrow + width <= y.size() && crow + chroma_len <= cb.size() && crow + chroma_len <= cr.size();
        if (inside && (sub_x == 1 || sub_x == 2)) {
            if (sub_x == 1) convert_row<1, T>(o, width, y.data() + yrow, cb.data() + crow, cr.data() + crow, k);
            else convert_row<2, T>(o, width, y.data() + yrow, cb.data() + crow, cr.data() + crow, k);
            continue;
        }
        std::uint8_t* p = o;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            const std::size_t yi = yrow + x;
            const std::int32_t Y = yi < y.size() ? s8(y[yi]) : 16;
            const std::size_t ci = crow + x / sub_x;
            const std::int32_t Cb = ci < cb.size() ? s8(cb[ci]) - 128 : 0;
            const std::int32_t Cr = ci < cr.size() ? s8(cr[ci]) - 128 : 0;
            put_pixel(p, Y, Cb, Cr, k);
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> ycbcr_to_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                        std::size_t y_stride, std::span<const std::uint8_t> cb,
                                        std::span<const std::uint8_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                                        std::uint32_t sub_y, const YCbCrCoefficients& k) {
    return convert<std::uint8_t>(width, height, y, y_stride, cb, cr, c_stride, sub_x, sub_y, k);
}

std::vector<std::uint8_t> ycbcr_to_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint16_t> y,
                                        std::size_t y_stride, std::span<const std::uint16_t> cb,
                                        std::span<const std::uint16_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                                        std::uint32_t sub_y, const YCbCrCoefficients& k) {
    return convert<std::uint16_t>(width, height, y, y_stride, cb, cr, c_stride, sub_x, sub_y, k);
}

std::vector<std::uint8_t> downscale_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t tw, std::uint32_t th) {
    if (tw == 0) tw = 1;
    if (th == 0) th = 1;
    std::vector<std::uint8_t> out(std::size_t(tw) * th * 4, 0);
    if (width == 0 || height == 0 || rgba.size() < std::size_t(width) * height * 4) return out;
    const auto box = [](std::uint64_t t, std::uint64_t src, std::uint64_t target, std::uint64_t& a,
                        std::uint64_t& b, std::uint64_t& step) {
        a = t * src / target;
        b = std::max((t + 1) * src / target, a + 1);
        b = std::min(b, src);
        step = std::max<std::uint64_t>((b - a + 3) / 4, 1);
    };
    std::uint8_t* o = out.data();
    for (std::uint32_t ty = 0; ty < th; ++ty) {
        std::uint64_t y0, y1, sy;
        box(ty, height, th, y0, y1, sy);
        for (std::uint32_t tx = 0; tx < tw; ++tx, o += 4) {
            std::uint64_t x0, x1, sx;
            box(tx, width, tw, x0, x1, sx);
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
            for (int c = 0; c < 4; ++c) o[c] = std::uint8_t(n ? sum[c] / n : 0);
        }
    }
    return out;
}

}  // namespace ostrel::video
