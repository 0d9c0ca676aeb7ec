#pragma once
// YCbCr to RGBA conversion in 16.16 fixed point and the RGBA downscale of
// thumbnails.
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::video {

struct YCbCrCoefficients {
    std::int32_t cr_to_r = 0;
    std::int32_t cb_to_g = 0;
    std::int32_t cr_to_g = 0;
    std::int32_t cb_to_b = 0;
    bool full_range = false;

    friend bool operator==(const YCbCrCoefficients&, const YCbCrCoefficients&) = default;
};

inline constexpr YCbCrCoefficients kBt601{91881, 22553, 46802, 116130, false};
inline constexpr YCbCrCoefficients kBt709{103206, 12276, 30679, 121609, false};

// BT.601 for matrix coefficients 5 and 6, and for unspecified ones below 600
// lines; BT.709 otherwise.
YCbCrCoefficients ycbcr_coefficients(std::uint8_t matrix_coefficients, std::uint32_t height, bool full_range);

// Planar 8-bit YCbCr to RGBA (width x height x 4 bytes). Samples past the end
// of a plane read as black luma and neutral chroma.
std::vector<std::uint8_t> ycbcr_to_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                        std::size_t y_stride, std::span<const std::uint8_t> cb,
                                        std::span<const std::uint8_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                                        std::uint32_t sub_y, const YCbCrCoefficients& k);

// The same into `out`, resized to width x height x 4; every byte is written,
// so a buffer that already has that size is reused without clearing it.
void ycbcr_to_rgba_into(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> y, std::size_t y_stride, std::span<const std::uint8_t> cb,
                        std::span<const std::uint8_t> cr, std::size_t c_stride, std::uint32_t sub_x,
                        std::uint32_t sub_y, const YCbCrCoefficients& k);

// Box-filtered resize (at most 4 x 4 samples a target pixel).
std::vector<std::uint8_t> downscale_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t target_width,
                                         std::uint32_t target_height);

}  // namespace ostrel::video
