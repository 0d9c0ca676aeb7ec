#pragma once
// read_vlc and residual_block_cavlc on a plain BitReader, as the CAVLC slice
// data loop runs them: through its bit cache, which hands the position back,
// with the failures as H264Error and a block's levels laid out at their scan
// indices in a zeroed list.
#include <cstdint>
#include <span>

#include "h264/cavlc.hpp"
#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264::test {

inline H264Result<std::uint8_t> read_vlc_from(media::BitReader& reader, const VlcTable& table) {
    CavlcBits bits(reader);
    const int v = read_vlc(bits, table);
    if (v < 0) return tl::unexpected(cavlc_status_error(v));
    bits.sync();
    return std::uint8_t(v);
}

inline H264Result<std::uint8_t> residual_block_from(media::BitReader& reader, std::span<std::int32_t> coeff_level,
                                                    int start_idx, int end_idx, int max_num_coeff, int nc) {
    CavlcBits bits(reader);
    BlockLevels<16> levels;
    const int tc = residual_block_cavlc(bits, cavlc_tables(), levels, start_idx, end_idx, max_num_coeff, nc);
    bits.sync();
    for (int i = 0; i < levels.count; ++i)
        coeff_level[levels.scan[std::size_t(i)]] = levels.level[std::size_t(i)];
    if (tc < 0) return tl::unexpected(cavlc_status_error(tc));
    return std::uint8_t(tc);
}

}  // namespace ostrel::video::h264::test
