#pragma once
// Intra prediction of clause 8.3 for 8-bit 4:2:0 frame macroblocks: Intra_4x4,
// Intra_8x8 (with the reference sample filtering), Intra_16x16 and chroma.
// Predictions are written straight into the picture plane; the residual is
// added afterwards in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::video::h264 {

// Which neighbours of a block may be read.
struct IntraAvailability {
    bool left = false;       // p[-1, y]
    bool top = false;        // p[x, -1], x = 0..N-1
    bool top_left = false;   // p[-1, -1]
    bool top_right = false;  // p[x, -1], x = N..2N-1 (4x4 and 8x8 only)
};

// Neighbour samples of a 4x4 or 8x8 block; entries that are not gathered hold
// 128. A 4x4 block uses top[0..7] and left[0..3].
struct IntraSamples {
    std::array<std::int32_t, 16> top;
    std::array<std::int32_t, 8> left;
    std::int32_t top_left;
};

enum IntraNxNMode : std::uint8_t {
    kIntraVertical = 0,
    kIntraHorizontal = 1,
    kIntraDc = 2,
    kIntraDiagonalDownLeft = 3,
    kIntraDiagonalDownRight = 4,
    kIntraVerticalRight = 5,
    kIntraHorizontalDown = 6,
    kIntraVerticalLeft = 7,
    kIntraHorizontalUp = 8,
};
enum Intra16x16Mode : std::uint8_t { kIntra16x16Vertical = 0, kIntra16x16Horizontal = 1, kIntra16x16Dc = 2, kIntra16x16Plane = 3 };
enum IntraChromaMode : std::uint8_t { kIntraChromaDc = 0, kIntraChromaHorizontal = 1, kIntraChromaVertical = 2, kIntraChromaPlane = 3 };

// Availability of the four neighbouring macroblocks (in the picture, in the
// same slice, and intra coded when constrained_intra_pred_flag is set).
struct IntraNeighbourMbs {
    bool left = false, top = false, top_left = false, top_right = false;
};

// Macroblock availability for Intra_16x16 and chroma (top_right not read).
IntraAvailability intra_mb_availability(IntraNeighbourMbs mbs);
// The 4x4 block at (column, row) in 4x4 units of the macroblock; top_right
// follows the decoding order of the sixteen 4x4 blocks.
IntraAvailability intra_4x4_availability(IntraNeighbourMbs mbs, int column, int row);
// The 8x8 block blk (raster order 0..3).
IntraAvailability intra_8x8_availability(IntraNeighbourMbs mbs, int blk);

// The samples around the n x n block (n = 4 or 8) at (x, y) of plane. Missing
// top-right samples are copies of p[n-1, -1] when the top is present.
IntraSamples gather_intra_samples(std::span<const std::uint8_t> plane, std::size_t stride, int x, int y, int n,
                                  IntraAvailability avail);
// Clause 8.3.2.2.1: the filtered samples p' of an 8x8 block.
IntraSamples filter_intra_8x8_samples(const IntraSamples& p, IntraAvailability avail);
// Writes the n x n prediction of mode (0..8) from s; only avail.left/top are
// read (by DC). dst starts at the block's top-left sample.
void predict_intra_nxn(std::uint8_t mode, const IntraSamples& s, int n, IntraAvailability avail,
                       std::span<std::uint8_t> dst, std::size_t stride);
// The same, sample by sample from the formulas of clauses 8.3.1.2 and
// 8.3.2.2: the reference that the unrolled kernels are tested against.
void predict_intra_nxn_reference(std::uint8_t mode, const IntraSamples& s, int n, IntraAvailability avail,
                                 std::span<std::uint8_t> dst, std::size_t stride);

void predict_intra_4x4(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                       IntraAvailability avail);
void predict_intra_8x8(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                       IntraAvailability avail);
// x and y are multiples of 16; missing top or left samples read as 0, a
// missing top-left sample as 128.
void predict_intra_16x16(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                         IntraAvailability avail);
// One 8x8 chroma component (4:2:0), x and y multiples of 8; substitutes as
// for 16x16.
void predict_intra_chroma(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, std::uint8_t mode,
                          IntraAvailability avail);

}  // namespace ostrel::video::h264
