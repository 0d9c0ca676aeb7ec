/*
 * Supplies the constants that turn decoded symbols into coefficient places and pick the next
 * codebook. A scan table maps a scan position to a raster index in an 8 x 8 block. The codebook
 * arrays are indexed by the previous code, run or level, capped at the last entry, so their
 * lengths and the caps in the slice decoder must change together.
 */
#pragma once
// Constant tables of the ProRes bitstream: coefficient scan orders and the
// adaptive Rice/Exp-Golomb codebooks.
#include <array>
#include <cstdint>

namespace ostrel::video::prores {

inline constexpr std::array<std::uint8_t, 64> kProgressiveScan = {
    0,  1,  8,  9,  2,  3,  10, 11, 16, 17, 24, 25, 18, 19, 26, 27, 4,  5,  12, 20, 13, 6,
    7,  14, 21, 28, 29, 22, 15, 23, 30, 31, 32, 33, 40, 48, 41, 34, 35, 42, 49, 56, 57, 50,
    43, 36, 37, 44, 51, 58, 59, 52, 45, 38, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline constexpr std::array<std::uint8_t, 64> kInterlacedScan = {
    0,  8,  1,  9,  16, 24, 17, 25, 2,  10, 3,  11, 18, 26, 19, 27, 32, 40, 33, 34, 41, 48,
    56, 49, 42, 35, 43, 50, 57, 58, 51, 59, 4,  12, 5,  6,  13, 20, 28, 21, 14, 7,  15, 22,
    29, 36, 44, 37, 30, 23, 31, 38, 45, 52, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Rice order, Exp-Golomb order and switch value of one codebook.
struct Codebook {
    std::uint8_t rice;
    std::uint8_t exp;
    // The largest number of leading zeros still read as a Rice code; one more switches to
    // Exp-Golomb.
    std::uint8_t sw;
};

inline constexpr std::array<Codebook, 7> kDcCodebooks = {{
    {0, 1, 0}, {1, 2, 0}, {1, 2, 0}, {2, 3, 1}, {2, 3, 1}, {3, 4, 0}, {3, 4, 0}}};

// The look-up tables of the slice decoder are built from this array and the level one at compile
// time, so both follow a change here.
inline constexpr std::array<Codebook, 16> kRunCodebooks = {{
    {0, 1, 2}, {0, 1, 2}, {0, 1, 1}, {0, 1, 1}, {0, 1, 0}, {1, 2, 1}, {1, 2, 1}, {1, 2, 1},
    {1, 2, 1}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {2, 3, 0}}};

inline constexpr std::array<Codebook, 10> kLevelCodebooks = {{
    {0, 1, 0}, {0, 2, 2}, {0, 1, 1}, {0, 1, 2}, {0, 1, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0},
    {1, 2, 0}, {2, 3, 0}}};

}  // namespace ostrel::video::prores
