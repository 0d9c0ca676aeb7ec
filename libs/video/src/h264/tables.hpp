#pragma once
// Constant tables of the H.264 standard used by the parameter-set readers.
#include <array>
#include <cstdint>

namespace ostrel::video::h264::tables {

// Table 7-3, scan order.
inline constexpr std::array<std::uint8_t, 16> kDefault4x4Intra{6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
inline constexpr std::array<std::uint8_t, 16> kDefault4x4Inter{10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};

// Table 7-4, scan order.
inline constexpr std::array<std::uint8_t, 64> kDefault8x8Intra{
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
inline constexpr std::array<std::uint8_t, 64> kDefault8x8Inter{
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Table 8-13, zig-zag: scan index to raster position of a 4x4 block.
inline constexpr std::array<std::uint8_t, 16> kZigzag4x4{0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Table 8-14, 8x8 zig-zag for frame macroblocks: scan index to raster position.
constexpr std::array<std::uint8_t, 64> make_zigzag8x8() {
    std::array<std::uint8_t, 64> t{};
    int x = 0, y = 0;
    for (int k = 0; k < 64; ++k) {
        t[k] = std::uint8_t(y * 8 + x);
        if ((x + y) % 2 == 0) {  // moving up and right
            if (x == 7) ++y;
            else if (y == 0) ++x;
            else { ++x; --y; }
        } else {  // moving down and left
            if (y == 7) ++x;
            else if (x == 0) ++y;
            else { --x; ++y; }
        }
    }
    return t;
}
inline constexpr std::array<std::uint8_t, 64> kZigzag8x8 = make_zigzag8x8();

// Table E-1: sample aspect ratios of aspect_ratio_idc 1 to 16.
inline constexpr std::array<std::array<std::uint16_t, 2>, 16> kSampleAspectRatios{{
    {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1},
}};

}  // namespace ostrel::video::h264::tables
