// The decoder object: avcC configuration, the NAL unit loop and picture starts.
#include <atomic>
#include "ostrel/video/h264/decoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "h264/cavlc.hpp"
#include "h264/transform.hpp"

namespace ostrel::video::h264 {

// The tables are built once for a PPS object and then shared: activate_pps caches the result, and
// the pending slices that use the PPS hold the same copy.
SharedDequant build_dequant_tables(const ScalingMatrix& lists) {
    LevelScaleTables t;
    build_level_scale_tables(lists.list4x4, lists.list8x8, t);
    auto out = std::make_shared<DequantTables>();
    out->level_scale_4x4 = t.level_scale_4x4;
    out->level_scale_8x8 = t.level_scale_8x8;
    return out;
}

// Both arguments count macroblocks, not samples. The memory checks and the output queue all price
// a frame with this one function, so their sums can be compared with memory_limit_ directly.
std::uint64_t frame_storage_bytes(std::uint64_t width_mbs, std::uint64_t height_mbs) {
    // Per macroblock: 256 luma and 128 chroma samples; per list 16 vectors,
    // 4 reference indices and 4 reference decode numbers; the intra flag.
    constexpr std::uint64_t per_mb =
        384 + 2 * (16 * sizeof(MotionVector) + 4 * sizeof(std::int8_t) + 4 * sizeof(std::uint32_t)) + 1;
    // With one-byte reference indices and four-byte decode numbers, per_mb comes to 425 + 32 *
    // sizeof(MotionVector).
    return width_mbs * height_mbs * per_mb;
}

// new_picture_bytes adds this on top of the frame only when the pool has no state of the same size
// to reuse.
std::uint64_t working_state_bytes(std::uint64_t width_mbs, std::uint64_t height_mbs) {
    return width_mbs * height_mbs * (384 + sizeof(MacroblockInfo)) + height_mbs * sizeof(std::uint16_t);
}

// The RBSP counts by capacity, since that is what the vector really holds on to. The reference
// lists count only their entries: the pictures behind them are shared, and are priced as frames
// elsewhere.
std::uint64_t pending_slice_bytes(const PendingSlice& s) {
    const SliceHeader& h = s.header;
    const std::uint64_t refs = s.lists.list0.size() + s.lists.list1.size();
    return sizeof(PendingSlice) + s.rbsp.capacity() + refs * (sizeof(RefPicture) + sizeof(std::uint32_t)) +
           (h.ref_pic_list_modification_l0.size() + h.ref_pic_list_modification_l1.size()) *
               sizeof(RefPicListModification) +
           h.mmcos.size() * sizeof(Mmco) +
           (h.pred_weight_table ? h.pred_weight_table->weights[0].size() + h.pred_weight_table->weights[1].size() : 0) *
               sizeof(PredWeight) +
           sizeof(SliceRecord);
}

H264Decoder::H264Decoder() : shared_(std::make_shared<DecoderShared>()) {
    static std::atomic<std::uint64_t> next_id{1};
    // Relaxed order is enough, because the ids only have to differ from one another and nothing
    // else is published through the counter.
    shared_->id = next_id.fetch_add(1, std::memory_order_relaxed);
    // Build the process-wide CAVLC code tables now, so the first slice does
    // not pay for it.
    (void)cavlc_tables();
}

// Parameter sets take the same path as those in a stream, through decode_nal_units, and land in
// sps_table_ and pps_table_. Sets stored before a failing entry stay in the tables.
H264Result<void> H264Decoder::configure(std::span<const std::uint8_t> avcc) {
    // Seven bytes are the least that hold the six leading bytes and the PPS count, with no
    // parameter set at all. The fixed indices 0, 4 and 5 below rely on this check.
    if (avcc.size() < 7) return tl::unexpected(H264Error::invalid("avcC too short"));
    if (avcc[0] != 1) return tl::unexpected(H264Error::invalid(fmt::format("unsupported avcC version {}", avcc[0])));
    call_bytes_ = call_slice_bytes_ = 0;
    call_started_picture_ = false;
    nal_format_.annex_b = false;
    // The low two bits hold the prefix length less one: 0xFF gives 3 + 1 = 4 bytes.
    nal_format_.prefix_size = (avcc[4] & 3u) + 1;
    std::size_t pos = 6;
    // Both calls advance the same pos, so the PPS entries are read from where the SPS entries
    // ended. pos never passes avcc.size(), which keeps the unsigned subtractions below from
    // wrapping.
    auto read_entries = [&](std::uint32_t count) -> H264Result<void> {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (avcc.size() - pos < 2) return tl::unexpected(H264Error::invalid("avcC truncated"));
            const std::size_t len = (std::size_t(avcc[pos]) << 8) | avcc[pos + 1];
            pos += 2;
            if (avcc.size() - pos < len) return tl::unexpected(H264Error::invalid("avcC truncated"));
            auto r = decode_nal_units(avcc.subspan(pos, len), 0);
            if (!r) return r;
            pos += len;
        }
        return {};
    };
    // The SPS entries must come first, because parse_pps is given the SPS table.
    if (auto r = read_entries(avcc[5] & 31u); !r) return r;
    if (pos >= avcc.size()) return tl::unexpected(H264Error::invalid("avcC truncated"));
    const std::uint32_t num_pps = avcc[pos++];
    return read_entries(num_pps);
}

H264Result<H264Decoder> H264Decoder::from_avcc(std::span<const std::uint8_t> avcc) {
    H264Decoder d;
    auto r = d.configure(avcc);
    if (!r) return tl::unexpected(r.error());
    return d;
}

std::size_t H264Decoder::pooled_states() const {
    std::lock_guard lock(shared_->pool_lock);
    return shared_->state_pool.size();
}

std::optional<H264Error> H264Decoder::take_error() {
    std::lock_guard lock(shared_->error_lock);
    std::optional<H264Error> e = std::move(shared_->pending_error);
    // Moving out of an optional leaves it engaged with a moved-from value, so without the reset
    // the next call would report an empty error.
    shared_->pending_error.reset();
    return e;
}

// Pictures leave in queue order, which is the order the buffer released them. The queue is empty
// afterwards, so each frame is handed out once.
std::vector<Picture> H264Decoder::drain_output() {
    std::vector<Picture> out;
    out.reserve(output_queue_.size());
    while (!output_queue_.empty()) {
        out.push_back(make_output_picture(output_queue_.front(), copy_output_));
        output_queue_.pop_front();
    }
    return out;
}

std::uint64_t H264Decoder::queued_output_bytes() const {
    std::uint64_t total = 0;
    for (const auto& o : output_queue_) total += frame_storage_bytes(o.picture->width_mbs(), o.picture->height_mbs());
    return total;
}

std::optional<H264Error> H264Decoder::trim_carried_output() {
    // Only failed calls leave frames queued. Counting them against the next
    // call keeps a failing call from adding more than its first picture and
    // what the buffer releases (together within the limit), so twice the
    // limit is only passed by a caller that ignores failure after failure
    // without collecting the frames (an empty sample collects them).
    if (memory_limit_ == 0) return std::nullopt;
    // The doubling saturates: above half the range, 2 * memory_limit_ would wrap to a small cap
    // and drop frames for no reason.
    const std::uint64_t cap = memory_limit_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * memory_limit_;
    std::uint64_t queued = queued_output_bytes();
    std::size_t dropped = 0;
    // Oldest first, and only until the rest fits. With a limit of 100 and three queued frames of
    // 90 bytes, the cap is 200 and the total 270, so one frame goes and 180 bytes stay.
    while (queued > cap && !output_queue_.empty()) {
        const auto& o = output_queue_.front();
        queued -= frame_storage_bytes(o.picture->width_mbs(), o.picture->height_mbs());
        output_queue_.pop_front();
        ++dropped;
    }
    if (dropped == 0) return std::nullopt;
    return H264Error::invalid(
        fmt::format("pictures left waiting for output by failed calls exceeded {} bytes: the oldest {} were dropped",
                    cap, dropped));
}

// Splits the sample, feeds its units in order, then decodes the last picture, so no slice waits
// for the next call. An error returns no pictures, but frames already released stay in
// output_queue_ and come out with a later successful call or a flush.
H264Result<std::vector<Picture>> H264Decoder::decode_sample(std::span<const std::uint8_t> sample, std::uint64_t tag) {
    // The list of a sample's units holds a span per unit, and a hostile sample
    // can be nothing but empty units (one per length prefix, or per four bytes
    // of Annex B): that list counts against the memory limit like everything
    // else the input makes the decoder hold.
    const std::uint64_t smallest_unit = nal_format_.annex_b ? 4 : std::max<std::uint32_t>(nal_format_.prefix_size, 1);
    // Both sides are divided instead of multiplied, so neither can overflow. With four-byte
    // prefixes, 16-byte spans and a limit of 1600 bytes, up to 100 units pass, which is a sample
    // of at most 403 bytes.
    if (memory_limit_ != 0 &&
        sample.size() / smallest_unit > memory_limit_ / sizeof(std::span<const std::uint8_t>))
        return tl::unexpected(H264Error::invalid(
            fmt::format("a sample of {} bytes may hold more NAL units than the memory limit of {} bytes allows",
                        sample.size(), memory_limit_)));
    // A length prefix that does not fit fails the whole sample before anything
    // of it is decoded.
    std::vector<std::span<const std::uint8_t>> units;
    if (nal_format_.annex_b) {
        units = media::split_annex_b(sample);
    } else {
        auto split = media::split_length_prefixed(sample, nal_format_.prefix_size);
        if (!split) return tl::unexpected(H264Error::bitstream(split.error()));
        units = std::move(*split);
    }
    // Frames that earlier failed calls left waiting count against this call
    // too, so that a caller that never collects them cannot pile them up.
    std::optional<H264Error> trimmed = trim_carried_output();
    // Taken after the trimming, so that dropped frames no longer weigh on this call.
    call_bytes_ = queued_output_bytes();
    call_slice_bytes_ = 0;
    call_started_picture_ = false;
    H264Result<void> r;
    for (const auto unit : units) {
        r = decode_nal_units(unit, tag);
        if (!r) break;
    }
    units = {};
    // This also runs when a unit failed, so the slices accepted before the failure are still
    // decoded.
    decode_picture();
    // The pending error is taken before the first return, even if another error wins, so that it
    // cannot surface in a later call that had nothing to do with it.
    auto pending = take_error();
    if (trimmed) return tl::unexpected(std::move(*trimmed));
    if (!r) return tl::unexpected(std::move(r.error()));
    if (pending) return tl::unexpected(std::move(*pending));
    return drain_output();
}

// The picture in progress is decoded first, so that it can take its place in output order.
// References keep their marking, so prune leaves them in the buffer and decoding can go on after a
// flush.
std::vector<Picture> H264Decoder::flush() {
    decode_picture();
    OutputList out;
    while (dpb_.bump(out)) {
    }
    dpb_.prune();
    for (auto& o : out) output_queue_.push_back(std::move(o));
    return drain_output();
}

// An error stops decode_sample at this unit. Empty units and types without a case below are
// skipped and count as success.
H264Result<void> H264Decoder::decode_nal_units(std::span<const std::uint8_t> nal, std::uint64_t tag) {
    if (nal.empty()) return {};
    const std::uint8_t header = nal[0];
    if (header & 0x80) return tl::unexpected(H264Error::invalid("forbidden_zero_bit set"));
    // For example 0x67 is binary 0110 0111: nal_ref_idc 3 and type 7, an SPS.
    const std::uint8_t nal_ref_idc = (header >> 5) & 3;
    const std::uint8_t nal_unit_type = header & 31;
    const auto payload = nal.subspan(1);
    switch (nal_unit_type) {
    case 1:
    case 5:
        // The payload goes on still escaped, because slice_steps removes the emulation prevention
        // bytes itself and keeps the result in the pending slice.
        return slice_steps(payload, nal_ref_idc, nal_unit_type, tag);
    case 2:
    case 3:
    case 4:
        return tl::unexpected(H264Error::unsupported("data partitioning (Extended profile)"));
    case 7: {
        auto rbsp = media::remove_emulation_prevention(payload);
        auto sps = parse_sps(rbsp);
        if (!sps) return tl::unexpected(sps.error());
        const auto id = sps->seq_parameter_set_id;
        // A new object replaces the table entry instead of the old one being changed, so slices
        // and pictures that hold the old SPS keep reading the values they were parsed with.
        sps_table_[id] = std::make_shared<const Sps>(std::move(*sps));
        return {};
    }
    case 8: {
        auto rbsp = media::remove_emulation_prevention(payload);
        auto pps = parse_pps(rbsp, sps_table_);
        if (!pps) return tl::unexpected(pps.error());
        const auto id = pps->pic_parameter_set_id;
        // Here too the pointer changes with each PPS received. activate_pps relies on it to tell a
        // replaced PPS from the one its cached tables belong to.
        pps_table_[id] = std::make_shared<const Pps>(std::move(*pps));
        return {};
    }
    case 10:
    case 11:
        // The end of a sequence or of the stream also ends the picture in progress.
        decode_picture();
        return {};
    default:
        return {};
    }
}

H264Result<void> H264Decoder::check_picture_size(const Sps& sps) const {
    // The 16ull factor widens the product to 64 bits before it is formed.
    const std::uint64_t w = 16ull * sps.pic_width_in_mbs, h = 16ull * sps.frame_height_in_mbs();
    if (w * h > kMaxPicturePixels)
        return tl::unexpected(H264Error::unsupported(
            fmt::format("picture of {}x{} samples exceeds the limit of {} samples", w, h, kMaxPicturePixels)));
    if (memory_limit_ != 0) {
        // One frame more than the buffer holds, for the picture being decoded beside it.
        const std::uint64_t frames = std::uint64_t(sps.max_dpb_frames()) + 1;
        if (frames * frame_storage_bytes(w / 16, h / 16) > memory_limit_)
            return tl::unexpected(H264Error::unsupported(
                fmt::format("decoded picture buffer of {} frames of {}x{} samples exceeds the memory limit of {} bytes",
                            sps.max_dpb_frames(), w, h, memory_limit_)));
    }
    // A zero in either dimension means no size was declared, and the check is skipped.
    if (declared_width_ != 0 && declared_height_ != 0) {
        // The declared size is the displayed one: allow the coded size to round
        // it up to whole macroblocks.
        const std::uint64_t dw = (std::uint64_t(declared_width_) + 15) / 16 * 16;
        const std::uint64_t dh = (std::uint64_t(declared_height_) + 15) / 16 * 16;
        if (w > dw || h > dh)
            return tl::unexpected(H264Error::invalid(fmt::format("picture of {}x{} samples exceeds the track's size {}x{}",
                                                                 w, h, declared_width_, declared_height_)));
    }
    return {};
}

// Compares two slice headers field by field and is true when they cannot belong to one picture. It
// does not look at first_mb_in_slice or at the SPS object; slice_steps tests those itself.
bool is_first_slice_of_picture(const SliceHeader& a, const SliceHeader& b, std::uint32_t poc_type) {
    // For nal_ref_idc only zero against nonzero matters: 3 and 2 may share a picture, 2 and 0 may
    // not.
    if (a.frame_num != b.frame_num || a.pic_parameter_set_id != b.pic_parameter_set_id ||
        a.field_pic_flag != b.field_pic_flag || a.bottom_field_flag != b.bottom_field_flag ||
        (a.nal_ref_idc == 0) != (b.nal_ref_idc == 0) || a.idr() != b.idr())
        return true;
    if (a.idr() && b.idr() && a.idr_pic_id != b.idr_pic_id) return true;
    // Types 0 and 1 carry order count fields in the slice header. For type 2 the comparisons above
    // have to decide alone.
    if (poc_type == 0)
        return a.pic_order_cnt_lsb != b.pic_order_cnt_lsb || a.delta_pic_order_cnt_bottom != b.delta_pic_order_cnt_bottom;
    if (poc_type == 1) return a.delta_pic_order_cnt != b.delta_pic_order_cnt;
    return false;
}

// Checks one slice, starts a picture if the slice opens one, and queues the slice with everything
// its decoding needs. The samples are not decoded here but when decode_picture runs. The support
// and size checks come before any change to the current picture or the buffer, so a slice refused
// there leaves both as they were.
H264Result<void> H264Decoder::slice_steps(std::span<const std::uint8_t> payload, std::uint8_t nal_ref_idc,
                                          std::uint8_t nal_unit_type, std::uint64_t tag) {
    auto rbsp = media::remove_emulation_prevention(payload);
    ParameterSetSlot slot;
    auto parsed = parse_slice_header(rbsp, nal_ref_idc, nal_unit_type, sps_table_, pps_table_, slot);
    if (!parsed) return tl::unexpected(parsed.error());
    SliceHeader& header = *parsed;
    // The observer sees each header that parses, including those of slices refused or skipped
    // further down.
    if (header_observer_) header_observer_(header);
    const SharedSps sps = slot.sps;
    const SharedPps pps = slot.pps;
    if (auto r = check_sps_supported(*sps); !r) return r;
    if (auto r = check_picture_size(*sps); !r) return r;
    if (pps->num_slice_groups >= 2) return tl::unexpected(H264Error::unsupported("slice groups (FMO)"));
    if (header.slice_kind == kSliceSP || header.slice_kind == kSliceSI)
        return tl::unexpected(H264Error::unsupported("SP/SI slices"));
    // Redundant slices are dropped without an error and never start a picture.
    if (header.redundant_pic_cnt != 0) return {};

    // A slice at macroblock 0 opens a picture even if its header equals the previous one. The SPS
    // test compares objects, not contents.
    const bool new_picture = !current_ || header.first_mb_in_slice == 0 || current_->sps != sps ||
                             is_first_slice_of_picture(current_->first_header, header, sps->pic_order_cnt_type);
    if (new_picture) {
        // The previous picture has to be finished first, because start_picture replaces current_
        // and the reference lists below are built from the buffer.
        decode_picture();
        // active_sps_ stays null until the first picture starts. After that, a picture whose first
        // slice was lost is still started from a later slice.
        if (header.first_mb_in_slice != 0 && !active_sps_)
            return tl::unexpected(H264Error::invalid("stream does not start with the first slice of a picture"));
        // Every picture costs a whole frame however few bytes its slices
        // are, so the pictures a call starts after its first are bounded
        // (the first one is, by the buffer check of check_picture_size).
        if (call_started_picture_) {
            if (auto r = charge(call_bytes_, new_picture_bytes(header, *sps)); !r) return r;
        }
        call_started_picture_ = true;
        start_picture(header, sps, tag);
    } else if (current_->slices.size() >= current_->picture->width_mbs() * current_->picture->height_mbs()) {
        // Each slice holds at least one macroblock of its own.
        return tl::unexpected(H264Error::invalid("more slices than macroblocks in a picture"));
    }
    auto tables = activate_pps(pps);
    // The lists are built now, against the buffer as it stands at this picture, and hold shared
    // pictures, so later changes to the buffer do not reach the queued slice.
    auto lists = build_ref_pic_lists(dpb_, header, current_->poc.pic_order_cnt(), sps->max_frame_num());
    if (!lists) return tl::unexpected(lists.error());
    const auto kind = header.slice_kind;
    if (kind == kSliceP || kind == kSliceB || kind == kSliceSP) {
        // build_ref_pic_lists fills missing entries with a substitute, so with a nonzero reference
        // count an empty list means that the buffer holds no picture at all.
        if (lists->list0.empty())
            return tl::unexpected(H264Error::invalid("no reference pictures available for inter slice"));
        if (kind == kSliceB && lists->list1.empty())
            return tl::unexpected(H264Error::invalid("empty RefPicList1 in B slice"));
    }
    PendingSlice slice;
    // From here on header is moved from, so later code has to read slice.header.
    slice.header = std::move(header);
    slice.rbsp = std::move(rbsp);
    slice.lists = std::move(*lists);
    slice.pps = pps;
    slice.sps = sps;
    slice.dequant = std::move(tables);
    // Charged once the slice has taken over its buffers, so their real capacity counts. A slice
    // over the limit is discarded, while those queued before it stay.
    if (auto r = charge(call_slice_bytes_, pending_slice_bytes(slice)); !r) return r;
    current_->slices.push_back(std::move(slice));
    return {};
}

// Tests account + bytes > memory_limit_ without forming the sum, which could wrap. The first
// comparison keeps the subtraction from going below zero. With a limit of 100 and 70 on the
// account, 40 more fails (70 > 60) and 30 passes (70 > 70 is false). A refused charge leaves the
// account unchanged, and a limit of 0 turns the test off.
H264Result<void> H264Decoder::charge(std::uint64_t& account, std::uint64_t bytes) {
    if (memory_limit_ != 0 && (bytes > memory_limit_ || account > memory_limit_ - bytes))
        return tl::unexpected(H264Error::invalid(
            fmt::format("pictures and slices of one sample exceed the memory limit of {} bytes", memory_limit_)));
    account += bytes;
    return {};
}

// Predicts what start_picture and the decoding will allocate, before anything is allocated. The
// gap condition and the bound on copied frames have to stay in step with start_picture, or the
// charge no longer matches the memory used.
std::uint64_t H264Decoder::new_picture_bytes(const SliceHeader& header, const Sps& sps) const {
    const std::uint64_t w = sps.pic_width_in_mbs, h = sps.frame_height_in_mbs();
    const std::uint64_t frame = frame_storage_bytes(w, h);
    std::uint64_t cost = frame;
    {
        // decode_picture reuses the pooled state only when it has this size.
        std::lock_guard lock(shared_->pool_lock);
        const auto& pool = shared_->state_pool;
        if (pool.empty() || pool.back()->width_mbs != w || pool.back()->height_mbs != h)
            cost += working_state_bytes(w, h);
    }
    const std::uint32_t max_frame_num = sps.max_frame_num();
    if (!header.idr() && header.frame_num != prev_ref_frame_num_ &&
        header.frame_num != (prev_ref_frame_num_ + 1) % max_frame_num) {
        // start_picture gives samples to at most max(max_num_ref_frames, 1)
        // of the inferred frames.
        const std::uint32_t first = (prev_ref_frame_num_ + 1) % max_frame_num;
        // Counts the missing frames: with max_frame_num 16, a previous number 14 and frame_num 2,
        // first is 15 and the gap (2 + 16 - 15) % 16 = 3, for 15, 0 and 1. A frame_num outside the
        // range is never reached by counting, so it costs a full cycle.
        const std::uint64_t gap = header.frame_num >= max_frame_num
                                      ? max_frame_num
                                      : (header.frame_num + max_frame_num - first) % max_frame_num;
        cost += std::min<std::uint64_t>(gap, std::max<std::uint32_t>(sps.max_num_ref_frames, 1)) * frame;
    }
    return cost;
}

void H264Decoder::release_all_for_new_sequence() {
    OutputList out;
    while (dpb_.bump(out)) {
    }
    dpb_.prune();
    for (auto& o : out) output_queue_.push_back(std::move(o));
    // prune spares the references, but they are of no use to a sequence with another picture size
    // or buffer size, so they go too. Queued outputs keep their pictures alive through their own
    // pointers.
    dpb_.entries.clear();
}

// Prepares the buffer for a new picture and makes it current. The order matters: old sequence out,
// buffer limits set, IDR flush or gap filling, and only then the picture order count, which
// depends on the state those steps leave.
void H264Decoder::start_picture(const SliceHeader& header, SharedSps sps, std::uint64_t tag) {
    if (active_sps_ && (active_sps_->pic_width_in_mbs != sps->pic_width_in_mbs ||
                        active_sps_->frame_height_in_mbs() != sps->frame_height_in_mbs() ||
                        active_sps_->max_dpb_frames() != sps->max_dpb_frames()))
        release_all_for_new_sequence();
    active_sps_ = sps;
    const std::uint32_t dpb_frames = sps->max_dpb_frames();
    dpb_.capacity = dpb_frames;
    // Without other information, pictures may wait until the buffer is full. The VUI value takes
    // precedence; failing that, the listed profiles with constraint_set3 are intra-only, where
    // nothing has to wait for reordering.
    std::uint64_t reorder = dpb_frames;
    if (sps->vui && sps->vui->bitstream_restriction) {
        reorder = sps->vui->bitstream_restriction->max_num_reorder_frames;
    } else {
        const auto p = sps->profile_idc;
        if ((p == 44 || p == 86 || p == 100 || p == 110 || p == 122 || p == 244) && sps->constraint_set3_flag())
            reorder = 0;
    }
    // A stream may state more reordering than the buffer has room for: a value of 6 with 4 frames
    // becomes 4.
    dpb_.max_reorder = std::min<std::uint64_t>(dpb_frames, reorder);
    const std::uint64_t w = sps->pic_width_in_mbs, h = sps->frame_height_in_mbs();
    const std::uint32_t max_frame_num = sps->max_frame_num();
    const bool idr = header.idr();
    if (idr) {
        OutputList out;
        dpb_.flush_for_idr(header.no_output_of_prior_pics_flag, out);
        for (auto& o : out) output_queue_.push_back(std::move(o));
        prev_ref_frame_num_ = 0;
    } else if (header.frame_num != prev_ref_frame_num_ && header.frame_num != (prev_ref_frame_num_ + 1) % max_frame_num) {
        auto display = std::make_shared<const DisplayInfo>(make_display_info(*sps, tag, false));
        SharedPicture source;
        std::uint32_t best = 0;
        // The copy source is the real picture decoded last. Inferred frames are passed over, since
        // they are only copies or empty themselves.
        for (const auto& e : dpb_.entries) {
            if (e.non_existing) continue;
            if (!source || e.picture->decode_num() >= best) {
                source = e.picture;
                best = e.picture->decode_num();
            }
        }
        // Only the last max(max_num_ref_frames, 1) inferred frames can outlast
        // the sliding window; the ones before them share one frame without
        // samples, so that a damaged frame_num cannot make the decoder copy a
        // picture thousands of times.
        const std::uint32_t keep = std::max<std::uint32_t>(sps->max_num_ref_frames, 1);
        SharedPicture placeholder;
        auto make_frame = [&](std::uint32_t n) -> std::pair<SharedPicture, SharedDisplay> {
            // How far n lies before the current picture, modulo the cycle: with max_frame_num 16,
            // frame_num 2 and n 15 it is 3. If keep is 2, that frame gets the placeholder, while 0
            // and 1 get samples.
            const std::uint32_t distance = (header.frame_num + max_frame_num - n) % max_frame_num;
            if (distance > keep) {
                if (!placeholder) placeholder = std::make_shared<DecodedPicture>(w, h, next_decode_num_++, 0);
                return {placeholder, display};
            }
            // Each copy takes a decode number of its own, because the deblocking filter tells
            // reference pictures apart by that number.
            const std::uint32_t num = next_decode_num_++;
            Planes planes = Planes::make(16 * w, 16 * h);
            if (source && source->width_mbs() == w && source->height_mbs() == h) {
                auto c = crop_planes(*source, 0, 0, std::uint32_t(16 * w), std::uint32_t(16 * h));
                planes.luma = std::move(c.luma);
                planes.cb = std::move(c.cb);
                planes.cr = std::move(c.cr);
            } else {
                std::fill(planes.luma.begin(), planes.luma.end(), 128);
            }
            return {DecodedPicture::from_planes(planes, num, 0), display};
        };
        // Keeps the order count state as if the inferred frame had been decoded. A number smaller
        // than the last one means a wrap: going from 15 to 0 with max_frame_num 16 adds 16 to the
        // offset. The addition is unsigned so that an overflow stays defined.
        auto note_frame_num = [&](std::uint32_t n) {
            if (n < poc_state_.prev_frame_num)
                poc_state_.prev_frame_num_offset =
                    std::int32_t(std::uint32_t(poc_state_.prev_frame_num_offset) + max_frame_num);
            poc_state_.prev_frame_num = n;
        };
        dpb_.fill_frame_num_gap(prev_ref_frame_num_, header.frame_num, max_frame_num, sps->max_num_ref_frames,
                                make_frame, note_frame_num);
        // The number just before the current one, so that the gap counts as closed; frame_num 0
        // gives max_frame_num - 1.
        prev_ref_frame_num_ = (header.frame_num + max_frame_num - 1) % max_frame_num;
    }
    const PocValues poc = compute_pic_order_cnt(poc_state_, header, *sps);
    // With operation 5 the picture is stored as order count 0, while cur.poc keeps the computed
    // values, which slice_steps needs for the reference lists.
    const std::int32_t pic_poc = header.has_mmco5() ? 0 : poc.pic_order_cnt();
    // Taken after the gap is filled, so the inferred frames have lower numbers than the picture
    // that follows them.
    const std::uint32_t decode_num = next_decode_num_++;
    CurrentPicture cur;
    cur.first_header = header;
    cur.picture = std::make_shared<DecodedPicture>(w, h, decode_num, pic_poc);
    cur.sps = std::move(sps);
    cur.poc = poc;
    cur.tag = tag;
    cur.idr = idr;
    current_ = std::move(cur);
}

// Looks the tables up by the address of the PPS. This is sound because a cache entry holds its
// PPS: the address cannot be reused for another one while the entry exists.
SharedDequant H264Decoder::activate_pps(const SharedPps& pps) {
    for (const auto& [p, t] : dequant_cache_)
        if (p == pps) return t;
    auto tables = build_dequant_tables(pps->scaling_lists);
    // A record in the table sits in the slot of its own id: one look per
    // entry, so that streams that keep replacing PPSs stay cheap.
    std::erase_if(dequant_cache_, [this](const auto& entry) {
        const std::uint32_t id = entry.first->pic_parameter_set_id;
        // Drops entries whose PPS has since been replaced, which bounds the cache by the size of
        // the table. Queued slices hold their tables themselves and are not affected.
        return id >= pps_table_.size() || pps_table_[id] != entry.first;
    });
    dequant_cache_.emplace_back(pps, tables);
    return tables;
}

}  // namespace ostrel::video::h264
