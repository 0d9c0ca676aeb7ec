#pragma once
// The constant tables of H.264's CABAC arithmetic decoding engine (clause
// 9.3.3.2) as printed in the standard.
#include <array>
#include <cstdint>

namespace ostrel::video::h264 {

// Table 9-44: codIRangeLPS, [pStateIdx][qCodIRangeIdx].
extern const std::array<std::array<std::uint8_t, 4>, 64> range_tab_lps_table_9_44;
// Table 9-45: the next pStateIdx after an LPS, by pStateIdx.
extern const std::array<std::uint8_t, 64> trans_idx_lps_table_9_45;
// Table 9-45: the next pStateIdx after an MPS, by pStateIdx.
extern const std::array<std::uint8_t, 64> trans_idx_mps_table_9_45;

// (m, n) pairs of the context initialisation for every ctxIdx 0 to 1023.
using CabacInitRow = std::array<std::array<std::int8_t, 2>, 1024>;

// Tables 9-12 to 9-33: rows 0, 1, 2 are cabac_init_idc 0, 1, 2 (P, SP and B
// slices), row 3 is the column of I slices, (0, 0) where the standard gives
// no value (ctxIdx 11 to 59 in row 3, ctxIdx 276 everywhere).
extern const std::array<CabacInitRow, 4> cabac_init_mn_tables_9_12_to_9_33;

}  // namespace ostrel::video::h264
