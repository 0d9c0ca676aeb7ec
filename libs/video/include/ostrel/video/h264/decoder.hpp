#pragma once
// The H.264 decoder object: avcC configuration, the NAL unit loop, picture
// boundaries and the hand-on of finished pictures in output order.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/video/h264/dpb.hpp"
#include "ostrel/video/h264/error.hpp"
#include "ostrel/video/h264/params.hpp"
#include "ostrel/video/h264/picture.hpp"
#include "ostrel/video/h264/slice.hpp"

namespace ostrel::video::h264 {

// The LevelScale tables of one PPS record (weights times normAdjust), shared
// by every slice that uses the record.
struct DequantTables {
    // [Intra Y, Intra Cb, Intra Cr, Inter Y, Inter Cb, Inter Cr][qP % 6][raster position]
    std::array<std::array<std::array<std::int32_t, 16>, 6>, 6> level_scale_4x4{};
    // [Intra Y, Inter Y, Intra Cb, Inter Cb, Intra Cr, Inter Cr][qP % 6][raster position]
    std::array<std::array<std::array<std::int32_t, 64>, 6>, 6> level_scale_8x8{};
};
using SharedDequant = std::shared_ptr<const DequantTables>;

// From the raster-order scaling lists of a PPS record.
SharedDequant build_dequant_tables(const ScalingMatrix& lists);

struct PendingSlice {
    SliceHeader header;
    std::vector<std::uint8_t> rbsp;
    RefPicLists lists;
    SharedPps pps;
    SharedSps sps;
    SharedDequant dequant;
};

struct CurrentPicture {
    SliceHeader first_header;
    std::vector<PendingSlice> slices;
    std::shared_ptr<DecodedPicture> picture;
    SharedSps sps;
    PocValues poc;
    std::uint64_t tag = 0;
    bool idr = false;
};

struct DecoderShared {
    // Unique in the process, never 0: marks the planes this decoder's
    // pictures leave behind in the process's spare planes.
    std::uint64_t id = 0;
    std::mutex pool_lock;
    std::vector<std::unique_ptr<PictureDecodeState>> state_pool;
    std::mutex error_lock;
    std::optional<H264Error> pending_error;
};

// Largest decoded picture accepted, in luma samples (8192 x 8192).
inline constexpr std::uint64_t kMaxPicturePixels = 67108864;

// Default bound on picture memory (see H264Decoder::set_memory_limit). The
// largest buffer a level 6.2 stream may hold (696,320 macroblocks) plus its
// largest picture and working state stay well below it.
inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{1} << 30;

// Bytes that one stored frame of W x H macroblocks holds: its samples and the
// motion field later pictures read.
std::uint64_t frame_storage_bytes(std::uint64_t width_mbs, std::uint64_t height_mbs);
// Bytes of the working state that decodes such a picture (planes and the
// macroblock table).
std::uint64_t working_state_bytes(std::uint64_t width_mbs, std::uint64_t height_mbs);
// What one queued slice holds until its picture is decoded.
std::uint64_t pending_slice_bytes(const PendingSlice& slice);

class H264Decoder {
public:
    struct NalFormat {
        bool annex_b = true;
        std::uint32_t prefix_size = 4;
    };

    H264Decoder();

    H264Result<void> configure(std::span<const std::uint8_t> avcc);
    static H264Result<H264Decoder> from_avcc(std::span<const std::uint8_t> avcc);

    // Refuses pictures larger than the track declares (0 = not declared),
    // before anything of them is allocated.
    void set_declared_size(std::uint32_t width, std::uint32_t height) {
        declared_width_ = width;
        declared_height_ = height;
    }

    // Bound on what hostile input can make the decoder hold, in bytes (0 =
    // none). A stream whose buffer of max_dpb_frames frames plus the picture
    // being decoded would exceed it is refused. One decode_sample call may
    // hold at most this much in the frames waiting for output at its start
    // and the pictures it starts after its first (frames, frames inferred for
    // a frame_num gap, new working states), and as much again in its queued
    // slices; the slice that would pass either fails, which ends the sample
    // like any NAL unit error. Frames that failed calls leave waiting for
    // output are kept up to twice the limit; beyond it the oldest are dropped
    // and the call reports it.
    void set_memory_limit(std::uint64_t bytes) { memory_limit_ = bytes; }
    std::uint64_t memory_limit() const { return memory_limit_; }
    // Frame storage held by the frames waiting for output.
    std::uint64_t queued_output_bytes() const;

    // Whether output pictures get their own copy of the samples (the
    // default), or share the decoded frame where they can (see Picture).
    void set_copy_output(bool copy) { copy_output_ = copy; }

    H264Result<std::vector<Picture>> decode_sample(std::span<const std::uint8_t> sample, std::uint64_t tag);
    std::vector<Picture> flush();
    H264Result<void> decode_nal_units(std::span<const std::uint8_t> nal, std::uint64_t tag);
    std::optional<H264Error> take_error();

    // The slice data stage that picture decoding runs for each queued slice;
    // decode_slice_data unless replaced (tests drive faults through
    // it). It appends the slice's SliceRecord to the state.
    using SliceDataFn = H264Result<void> (*)(const PendingSlice&, PictureDecodeState&);
    void set_slice_data_decoder(SliceDataFn f) { slice_data_ = f; }

    // Observer of every slice header parsed (developer tool and tests).
    void set_header_observer(std::function<void(const SliceHeader&)> f) { header_observer_ = std::move(f); }

    const SpsTable& sps_table() const { return sps_table_; }
    const PpsTable& pps_table() const { return pps_table_; }
    const Dpb& dpb() const { return dpb_; }
    const PocState& poc_state() const { return poc_state_; }
    std::uint32_t prev_ref_frame_num() const { return prev_ref_frame_num_; }
    const SharedSps& active_sps() const { return active_sps_; }
    std::size_t pooled_states() const;

    // Internal steps, public for the picture decoding stage and tests.
    void start_picture(const SliceHeader& header, SharedSps sps, std::uint64_t tag);
    SharedDequant activate_pps(const SharedPps& pps);
    void decode_picture();

private:
    H264Result<void> slice_steps(std::span<const std::uint8_t> payload, std::uint8_t nal_ref_idc,
                                 std::uint8_t nal_unit_type, std::uint64_t tag);
    H264Result<void> check_picture_size(const Sps& sps) const;
    std::vector<Picture> drain_output();
    std::optional<H264Error> trim_carried_output();
    H264Result<void> charge(std::uint64_t& account, std::uint64_t bytes);
    std::uint64_t new_picture_bytes(const SliceHeader& header, const Sps& sps) const;
    void release_all_for_new_sequence();

    NalFormat nal_format_;
    SpsTable sps_table_{};
    PpsTable pps_table_{};
    Dpb dpb_;
    std::vector<std::pair<SharedPps, SharedDequant>> dequant_cache_;
    std::deque<DpbOutput> output_queue_;
    std::optional<CurrentPicture> current_;
    std::shared_ptr<DecoderShared> shared_;
    PocState poc_state_;
    SharedSps active_sps_;
    std::uint32_t prev_ref_frame_num_ = 0;
    std::uint32_t next_decode_num_ = 1;
    std::uint32_t declared_width_ = 0;
    std::uint32_t declared_height_ = 0;
    std::uint64_t memory_limit_ = kDefaultMemoryLimit;
    // What the current decode_sample call holds: frames waiting for output
    // and the pictures it started after its first; its queued slices; and
    // whether it has started a picture yet.
    std::uint64_t call_bytes_ = 0;
    std::uint64_t call_slice_bytes_ = 0;
    bool call_started_picture_ = false;
    bool copy_output_ = true;
    std::function<void(const SliceHeader&)> header_observer_;
    SliceDataFn slice_data_ = &decode_slice_data;
};

// The first slice of a new picture (clause 7.4.1.2.4 for frames).
bool is_first_slice_of_picture(const SliceHeader& first, const SliceHeader& next, std::uint32_t pic_order_cnt_type);

}  // namespace ostrel::video::h264
