#pragma once
// Decoded frames held as write-once macroblock rows, the working state of the
// picture being decoded, display descriptions and the cropped output record.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <vector>

#include "ostrel/video/h264/params.hpp"
#include "ostrel/video/h264/slicedec.hpp"

namespace ostrel::video::h264 {

struct Planes {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> cb;
    std::vector<std::uint8_t> cr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t chroma_width = 0;

    // Luma 0, chroma 128.
    static Planes make(std::uint64_t width, std::uint64_t height);
};

struct PictureRow {
    std::vector<std::uint8_t> luma;  // 16 lines of 16*W
    std::vector<std::uint8_t> cb;    // 8 lines of 8*W
    std::vector<std::uint8_t> cr;
    std::vector<MotionVector> mv_l0;  // 16 per macroblock, raster order
    std::vector<MotionVector> mv_l1;
    std::vector<std::int8_t> ref_idx_l0;  // 4 per macroblock
    std::vector<std::int8_t> ref_idx_l1;
    std::vector<std::uint32_t> ref_decode_num_l0;
    std::vector<std::uint32_t> ref_decode_num_l1;
    std::vector<std::uint8_t> is_intra;  // 1 per macroblock

    // Samples 128, no motion, every macroblock intra.
    static PictureRow grey(std::uint64_t width_mbs);
};

class DecodedPicture {
public:
    DecodedPicture(std::uint64_t width_mbs, std::uint64_t height_mbs, std::uint32_t decode_num, std::int32_t poc);
    ~DecodedPicture();
    DecodedPicture(const DecodedPicture&) = delete;
    DecodedPicture& operator=(const DecodedPicture&) = delete;

    // Row r; a row never stored becomes grey on first read and stays so.
    const PictureRow& row(std::uint64_t r) const;
    // Stores row r unless it is already set (the first writer wins).
    void store_row(std::uint64_t r, PictureRow row) const;
    bool has_row(std::uint64_t r) const;

    // Every row built from the planes at once: no motion, all intra.
    static std::shared_ptr<DecodedPicture> from_planes(const Planes& planes, std::uint32_t decode_num, std::int32_t poc);

    std::uint64_t width() const { return width_mbs_ * 16; }
    std::uint64_t height() const { return height_mbs_ * 16; }
    std::uint64_t chroma_width() const { return width_mbs_ * 8; }
    std::uint64_t chroma_height() const { return height_mbs_ * 8; }
    std::uint64_t width_mbs() const { return width_mbs_; }
    std::uint64_t height_mbs() const { return height_mbs_; }
    std::uint32_t decode_num() const { return decode_num_; }
    std::int32_t poc() const { return poc_; }

private:
    std::unique_ptr<std::atomic<PictureRow*>[]> rows_;
    std::uint64_t width_mbs_;
    std::uint64_t height_mbs_;
    std::uint32_t decode_num_;
    std::int32_t poc_;
};

using SharedPicture = std::shared_ptr<const DecodedPicture>;

struct DisplayInfo {
    std::uint32_t crop_x = 0;
    std::uint32_t crop_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t tag = 0;
    std::uint16_t sar_width = 0;
    std::uint16_t sar_height = 0;
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
    bool idr = false;
    bool video_full_range_flag = false;
};

using SharedDisplay = std::shared_ptr<const DisplayInfo>;

// The cropped output record.
struct Picture {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> cb;
    std::vector<std::uint8_t> cr;
    std::uint64_t luma_stride = 0;
    std::uint64_t chroma_stride = 0;
    std::uint64_t tag = 0;
    std::uint8_t video_full_range_flag = 0;
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t chroma_width = 0;
    std::uint32_t chroma_height = 0;
    std::int32_t poc = 0;
    std::uint16_t sar_width = 0;
    std::uint16_t sar_height = 0;
    bool idr = false;
};

// Per-slice data that the deblocking filter and the row hand-on read.
struct SliceRecord {
    std::vector<std::uint32_t> list0_ids;
    std::vector<std::uint32_t> list1_ids;
    std::uint32_t disable_deblocking_filter_idc = 0;
    std::int32_t filter_offset_a = 0;
    std::int32_t filter_offset_b = 0;
};

// The working state of the picture being decoded.
struct PictureDecodeState {
    Planes planes;
    std::vector<MacroblockInfo> macroblocks;
    std::vector<SliceRecord> slice_records;
    std::vector<std::uint16_t> row_counts;
    std::shared_ptr<DecodedPicture> picture;
    std::uint64_t width_mbs = 0;
    std::uint64_t height_mbs = 0;
    std::uint64_t decoded_mbs = 0;
    std::uint64_t complete_rows = 0;
    std::uint64_t next_filter_row = 0;
    std::uint64_t next_handed_row = 0;
    std::int32_t poc = 0;

    static std::unique_ptr<PictureDecodeState> make(std::shared_ptr<DecodedPicture> picture, std::int32_t poc);
    void reset(std::shared_ptr<DecodedPicture> picture, std::int32_t poc);
};

// Answers the decode number of the frame a macroblock's list X index refers to.
using RefIdentityLookup = std::function<std::uint32_t(const MacroblockInfo&, int list, std::int32_t ref_idx)>;

PictureRow build_mb_row(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                        std::uint64_t width_mbs, const RefIdentityLookup& lookup);
RefIdentityLookup slice_record_lookup(const std::vector<SliceRecord>& records);
RefIdentityLookup no_identity_lookup();

// The incremental finishing step: deblocking one row behind decoding, the
// hand-on of rows to the frame one row behind filtering.
void finish_rows(PictureDecodeState& state, bool final);

// Seam of the deblocking filter (clause 8.7): one macroblock per call.
void deblock_macroblock(PictureDecodeState& state, std::uint64_t mb_addr);

DisplayInfo make_display_info(const Sps& sps, std::uint64_t tag, bool idr);

struct CroppedPlanes {
    std::vector<std::uint8_t> luma, cb, cr;
};
CroppedPlanes crop_planes(const DecodedPicture& frame, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                          std::uint32_t h);

}  // namespace ostrel::video::h264
