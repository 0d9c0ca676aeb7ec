#pragma once
// The per-macroblock record of a picture, and the entry of the slice data
// stage (macroblock layer with CAVLC or CABAC) that picture decoding calls for
// every queued slice.
#include <array>
#include <cstdint>

#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {

enum class MbKind : std::uint8_t { Unset = 0, I4x4 = 1, I8x8 = 2, I16x16 = 3, IPcm = 4, PSkip = 5, BSkip = 6, BDirect16x16 = 7, Inter = 8 };

inline bool is_intra(MbKind k) { return std::uint8_t(std::uint8_t(k) - 1) < 4; }

struct MotionVector {
    std::int16_t x = 0;
    std::int16_t y = 0;
    friend bool operator==(const MotionVector&, const MotionVector&) = default;
};

inline constexpr std::uint32_t kNotDecoded = 0xFFFFFFFFu;

struct MacroblockInfo {
    std::array<MotionVector, 16> mv_l0{};
    std::array<MotionVector, 16> mv_l1{};
    std::array<std::array<std::uint8_t, 2>, 16> abs_mvd_l0{};
    std::array<std::array<std::uint8_t, 2>, 16> abs_mvd_l1{};
    std::array<std::uint8_t, 16> intra_pred_modes{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    std::array<std::uint8_t, 16> total_coeff{};
    std::array<std::uint8_t, 8> total_coeff_chroma{};
    std::array<std::int8_t, 4> ref_idx_l0{-1, -1, -1, -1};
    std::array<std::int8_t, 4> ref_idx_l1{-1, -1, -1, -1};
    std::uint32_t slice_num = kNotDecoded;
    std::uint8_t qp_cb = 0;
    std::uint8_t qp_cr = 0;
    std::uint16_t nonzero_blocks = 0;
    std::uint8_t cbp = 0;
    std::uint8_t qp_y = 0;
    std::uint8_t intra_chroma_pred_mode = 0;
    std::uint8_t dc_coded = 0;
    std::uint8_t direct_8x8 = 0;
    MbKind kind = MbKind::Unset;
    std::uint8_t transform_8x8 = 0;
};

struct PendingSlice;
struct PictureDecodeState;

// Decodes the slice data of one queued slice into the picture's working state:
// appends the slice's record to the state, then runs the CAVLC or CABAC slice
// data loop by the PPS's entropy_coding_mode_flag. An error ends the slice
// only; the macroblocks decoded before it stay. A slice that begins once the
// picture's slices have decoded as many macroblocks as it holds is refused
// ("slices hold more macroblocks than their picture").
H264Result<void> decode_slice_data(const PendingSlice& slice, PictureDecodeState& state);

}  // namespace ostrel::video::h264
