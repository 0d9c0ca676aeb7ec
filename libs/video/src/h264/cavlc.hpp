#pragma once
// CAVLC residual block parsing (clauses 7.3.5.3.2 and 9.2): direct-lookup code
// tables built once per process, the symbol reader and the block parser.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {

// 17 rows (number of leading zeros, 16 meaning 16 or more) of 32 columns (the
// 5 bits after the first 1). Entry = (code length << 8) | symbol; 0 = no code.
using VlcTable = std::array<std::uint16_t, 544>;

struct VlcCode {
    std::string_view code;  // '0'/'1' characters; empty = no code, skipped
    std::uint8_t value;
};

// Fails on characters other than '0'/'1' or more than 5 bits after the first
// 1 ("suffix too long in {}"), and on two codes claiming one entry (a table
// that is not prefix-free).
H264Result<VlcTable> build_vlc_table(std::span<const VlcCode> codes);

struct CavlcTables {
    // coeff_token by column of Table 9-5: 0 <= nC < 2, 2 <= nC < 4,
    // 4 <= nC < 8, 8 <= nC, nC == -1, nC == -2.
    // Symbol = (TrailingOnes << 5) | TotalCoeff.
    std::array<VlcTable, 6> coeff_token;
    std::array<VlcTable, 15> total_zeros_4x4;       // [TotalCoeff - 1]
    std::array<VlcTable, 3> total_zeros_chroma_2x2;  // [TotalCoeff - 1]
    std::array<VlcTable, 7> total_zeros_chroma_2x4;  // [TotalCoeff - 1]
    std::array<VlcTable, 7> run_before;              // [min(zerosLeft, 7) - 1]
};

// The shared tables; the first call builds them (thread-safe one-time
// initialisation). The decoder calls it at creation so no slice pays for it.
const CavlcTables& cavlc_tables();

// Column of Table 9-5 for nC: -2 -> 5, -1 -> 4, 0..1 -> 0, 2..3 -> 1,
// 4..7 -> 2, 8+ -> 3.
int coeff_token_table_index(int nc);

// One symbol. "invalid VLC code" when no code starts with the next bits;
// BitstreamError::UnexpectedEnd (position unchanged) when the code runs past
// the data.
H264Result<std::uint8_t> read_vlc(media::BitReader& reader, const VlcTable& table);

// One residual block. coeff_level must be zero on entry and hold at least
// end_idx + 1 entries; only the TotalCoeff nonzero levels are written, by scan
// position. Returns TotalCoeff (0..16).
// Errors: "TotalCoeff exceeds maxNumCoeff", "level_prefix too large",
// "total_zeros out of range", "run_before out of range", "invalid VLC code",
// and the bit reader's UnexpectedEnd. Levels placed before an error stay.
H264Result<std::uint8_t> residual_block_cavlc(media::BitReader& reader, std::span<std::int32_t> coeff_level,
                                              int start_idx, int end_idx, int max_num_coeff, int nc);

// nC of clause 9.2.1 from the counts of the left (n_a) and upper (n_b) blocks;
// a negative count means that neighbour is not available.
inline int cavlc_nc(int n_a, int n_b) {
    if (n_a >= 0 && n_b >= 0) return (n_a + n_b + 1) >> 1;
    if (n_a >= 0) return n_a;
    if (n_b >= 0) return n_b;
    return 0;
}

}  // namespace ostrel::video::h264
