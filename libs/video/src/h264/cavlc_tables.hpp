#pragma once
// The CAVLC code tables of clause 9.2 as printed in the standard: each code is
// a string of '0' and '1', first bit first; an empty string means the value
// has no code in that table.
#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::video::h264 {

// One row of Table 9-5. codes[k] is the code in column k: 0 <= nC < 2,
// 2 <= nC < 4, 4 <= nC < 8, 8 <= nC, nC == -1, nC == -2.
struct CoeffTokenRow {
    std::uint8_t trailing_ones;
    std::uint8_t total_coeff;
    std::array<std::string_view, 6> codes;
};

// 62 rows by TotalCoeff 0..16, then TrailingOnes 0..min(3, TotalCoeff).
extern const std::array<CoeffTokenRow, 62> coeff_token_table_9_5;

// total_zeros of 4x4 blocks: [tzVlcIndex - 1][total_zeros], tzVlcIndex 1..7.
extern const std::array<std::array<std::string_view, 16>, 7> total_zeros_table_9_7;
// tzVlcIndex 8..15: [tzVlcIndex - 8][total_zeros].
extern const std::array<std::array<std::string_view, 16>, 8> total_zeros_table_9_8;
// Chroma DC 2x2 (4:2:0): [tzVlcIndex - 1][total_zeros], tzVlcIndex 1..3.
extern const std::array<std::array<std::string_view, 4>, 3> total_zeros_chroma_dc_2x2_table_9_9a;
// Chroma DC 2x4 (4:2:2): [tzVlcIndex - 1][total_zeros], tzVlcIndex 1..7.
extern const std::array<std::array<std::string_view, 8>, 7> total_zeros_chroma_dc_2x4_table_9_9b;
// run_before: [min(zerosLeft, 7) - 1][run_before]; row 6 stands for zerosLeft > 6.
extern const std::array<std::array<std::string_view, 15>, 7> run_before_table_9_10;

}  // namespace ostrel::video::h264
