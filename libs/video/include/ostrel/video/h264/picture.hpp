#pragma once
// Decoded frames held as write-once macroblock rows, the working state of the
// picture being decoded, display descriptions and the cropped output record.
#include <atomic>
#include <cstdint>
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
    // The decoder (H264Decoder::id) whose pictures the samples come from; 0
    // when they are luma 0 and chroma 128 or of no decoder.
    std::uint64_t decoder = 0;

    // Luma 0, chroma 128.
    static Planes make(std::uint64_t width, std::uint64_t height);
};

// One macroblock row as a value: the form in which rows are built outside
// decoding (tests, frames made from planes, concealment) and stored.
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

// A stored row as the frame holds it: the same fields as PictureRow, as
// pointers to width_mbs macroblocks' worth of each (luma and chroma lines
// have the frame's strides, 16*W and 8*W). Valid as long as the frame.
struct RowView {
    const std::uint8_t* luma = nullptr;
    const std::uint8_t* cb = nullptr;
    const std::uint8_t* cr = nullptr;
    const MotionVector* mv_l0 = nullptr;
    const MotionVector* mv_l1 = nullptr;
    const std::int8_t* ref_idx_l0 = nullptr;
    const std::int8_t* ref_idx_l1 = nullptr;
    const std::uint32_t* ref_decode_num_l0 = nullptr;
    const std::uint32_t* ref_decode_num_l1 = nullptr;
    const std::uint8_t* is_intra = nullptr;
    std::uint64_t width_mbs = 0;
};

struct SliceRecord;

// Answers the decode number of the frame a macroblock's list X index refers
// to, from a picture's slice records; without records every answer is
// 0xFFFFFFFF. A plain value: the row hand-on calls it per partition.
struct RefIdentityLookup {
    const std::vector<SliceRecord>* records = nullptr;
    std::uint32_t operator()(const MacroblockInfo& mb, int list, std::int32_t ref_idx) const;
};

// A decoded frame. Its samples and motion live in one block laid out as whole
// planes (luma 16W x 16H, Cb and Cr 8W x 8H, then the motion arrays of every
// row back to back), so that readers of a complete frame address samples with
// plain arithmetic; a frame whose rows are stored in place keeps its samples
// in the decoder's working planes instead (whole planes too) and only its
// motion in the block. Each macroblock row is a write-once cell with a state:
// empty, being written, stored, or grey (read before it was stored); a grey
// row is served from a separate grey row and never changes again, and a
// store that arrives after that is dropped.
class DecodedPicture {
public:
    DecodedPicture(std::uint64_t width_mbs, std::uint64_t height_mbs, std::uint32_t decode_num, std::int32_t poc);
    ~DecodedPicture();
    DecodedPicture(const DecodedPicture&) = delete;
    DecodedPicture& operator=(const DecodedPicture&) = delete;

    // Row r; a row never stored becomes grey on first read and stays so.
    RowView row(std::uint64_t r) const;
    // Stores row r unless it is already set (the first writer wins).
    void store_row(std::uint64_t r, const PictureRow& row) const;
    // Stores row r of the planes with the motion of the table's macroblocks
    // (as build_mb_row would build it) straight into the frame.
    void store_row_from(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                        const RefIdentityLookup& lookup) const;
    // The same without copying the samples: the frame reads them from
    // `planes` from then on, so their owner must hand them over with
    // adopt_planes before it changes or frees them (PictureDecodeState does).
    // A frame whose samples are already in its block copies them as
    // store_row_from does.
    void store_row_in_place(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                            const RefIdentityLookup& lookup) const;
    // Takes over the planes that rows were stored in place from (their
    // buffers stay where they are), leaving `planes` empty; false, and
    // `planes` untouched, when they are not those.
    bool adopt_planes(Planes& planes) const;
    bool has_row(std::uint64_t r) const;
    // Every row is stored with decoded samples (none grey): the planes below
    // may then be read directly.
    bool complete() const { return complete_.load(std::memory_order_acquire); }
    const std::uint8_t* luma_plane() const { return luma_.load(std::memory_order_relaxed); }
    const std::uint8_t* cb_plane() const { return cb_.load(std::memory_order_relaxed); }
    const std::uint8_t* cr_plane() const { return cr_.load(std::memory_order_relaxed); }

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
    // Offsets of the arrays in a frame's block (computed once); without
    // samples the motion arrays start at 0.
    struct Layout {
        std::uint64_t cb, cr, mv_l0, mv_l1, id_l0, id_l1, ref_l0, ref_l1, intra, size;
    };
    static Layout layout_for(std::uint64_t width_mbs, std::uint64_t rows, bool samples);
    // Claims row r for writing and returns the frame's block, or null when
    // the row is already taken. The first store decides where the samples
    // live: in the block, or (in_place) in `planes`.
    std::uint8_t* begin_store(std::uint64_t r, const Planes* in_place) const;
    void end_store(std::uint64_t r) const;
    const std::uint8_t* grey_row() const;
    // Row r's view with samples from the given plane bases.
    RowView view_of(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, const std::uint8_t* block,
                    const Layout& layout, std::uint64_t r) const;
    RowView stored_view(std::uint64_t r) const;
    void write_motion(std::uint8_t* block, std::uint64_t r, std::span<const MacroblockInfo> table,
                      const RefIdentityLookup& lookup) const;

    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
    mutable std::atomic<std::uint8_t*> storage_{nullptr};
    mutable std::atomic<std::uint8_t*> grey_{nullptr};
    // Sample plane bases, set with the block before any row is stored.
    mutable std::atomic<std::uint8_t*> luma_{nullptr};
    mutable std::atomic<std::uint8_t*> cb_{nullptr};
    mutable std::atomic<std::uint8_t*> cr_{nullptr};
    // Planes taken over by adopt_planes.
    mutable std::unique_ptr<Planes> owned_planes_;
    mutable std::atomic<std::uint64_t> stored_{0};
    mutable std::atomic<bool> complete_{false};
    std::uint64_t width_mbs_;
    std::uint64_t height_mbs_;
    mutable Layout layout_{};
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
    // A decoder that hands frames on without copying them
    // (H264Decoder::set_copy_output(false)) leaves the vectors empty for a
    // complete frame and sets these instead: the samples stay in `frame`,
    // line y of the window at luma_origin + y * luma_stride (chroma alike).
    // picture_luma() and its siblings read either form.
    SharedPicture frame;
    const std::uint8_t* luma_origin = nullptr;
    const std::uint8_t* cb_origin = nullptr;
    const std::uint8_t* cr_origin = nullptr;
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

// The first sample of each plane of the window, wherever the picture holds it.
inline const std::uint8_t* picture_luma(const Picture& p) { return p.frame ? p.luma_origin : p.luma.data(); }
inline const std::uint8_t* picture_cb(const Picture& p) { return p.frame ? p.cb_origin : p.cb.data(); }
inline const std::uint8_t* picture_cr(const Picture& p) { return p.frame ? p.cr_origin : p.cr.data(); }

// Per-slice data that the deblocking filter and the row hand-on read.
struct SliceRecord {
    std::vector<std::uint32_t> list0_ids;
    std::vector<std::uint32_t> list1_ids;
    std::uint32_t disable_deblocking_filter_idc = 0;
    std::int32_t filter_offset_a = 0;
    std::int32_t filter_offset_b = 0;
};

// The working state of the picture being decoded. Its rows go to the picture
// in place (DecodedPicture::store_row_in_place): the picture takes the planes
// over when the state moves on to another picture or ends, and the state
// takes fresh ones.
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
    bool planes_lent = false;  // rows of `picture` read the planes
    std::uint64_t decoder = 0;  // the decoder this state works for (0: none)

    PictureDecodeState() = default;
    ~PictureDecodeState();
    PictureDecodeState(const PictureDecodeState&) = delete;
    PictureDecodeState& operator=(const PictureDecodeState&) = delete;

    // A new state: its planes hold luma 0 and chroma 128.
    static std::unique_ptr<PictureDecodeState> make(std::shared_ptr<DecodedPicture> picture, std::int32_t poc,
                                                    std::uint64_t decoder = 0);
    // Another picture of the same size: the planes keep what they hold, or,
    // when the last picture took them over, come from the process's spare
    // planes, where samples of another decoder's pictures are cleared first.
    void reset(std::shared_ptr<DecodedPicture> picture, std::int32_t poc);
    // Lets go of the picture, handing it the planes if its rows read them.
    void release_picture();
};

PictureRow build_mb_row(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                        std::uint64_t width_mbs, const RefIdentityLookup& lookup);
RefIdentityLookup slice_record_lookup(const std::vector<SliceRecord>& records);
RefIdentityLookup no_identity_lookup();

// The incremental finishing step: deblocking one row behind decoding, the
// hand-on of rows to the frame one row behind filtering.
void finish_rows(PictureDecodeState& state, bool final);

// The deblocking filter (clause 8.7): one macroblock per call.
void deblock_macroblock(PictureDecodeState& state, std::uint64_t mb_addr);

DisplayInfo make_display_info(const Sps& sps, std::uint64_t tag, bool idr);

struct CroppedPlanes {
    std::vector<std::uint8_t> luma, cb, cr;
};
CroppedPlanes crop_planes(const DecodedPicture& frame, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                          std::uint32_t h);

}  // namespace ostrel::video::h264
