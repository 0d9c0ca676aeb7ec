// Picture storage, the picture working state and the decoding of one queued
// picture.
#include "ostrel/video/h264/picture.hpp"

#include <algorithm>
#include <cstring>

#include "fault.hpp"
#include "h264/inter.hpp"
#include "h264/slice_decoder.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

Planes Planes::make(std::uint64_t width, std::uint64_t height) {
    Planes p;
    p.width = width;
    p.height = height;
    p.chroma_width = width / 2;
    p.luma.assign(width * height, 0);
    p.cb.assign((width / 2) * (height / 2), 128);
    p.cr.assign((width / 2) * (height / 2), 128);
    return p;
}

PictureRow PictureRow::grey(std::uint64_t w) {
    PictureRow r;
    r.luma.assign(256 * w, 128);
    r.cb.assign(64 * w, 128);
    r.cr.assign(64 * w, 128);
    r.mv_l0.assign(16 * w, MotionVector{});
    r.mv_l1.assign(16 * w, MotionVector{});
    r.ref_idx_l0.assign(4 * w, -1);
    r.ref_idx_l1.assign(4 * w, -1);
    r.ref_decode_num_l0.assign(4 * w, kNotDecoded);
    r.ref_decode_num_l1.assign(4 * w, kNotDecoded);
    r.is_intra.assign(w, 1);
    return r;
}

DecodedPicture::DecodedPicture(std::uint64_t width_mbs, std::uint64_t height_mbs, std::uint32_t decode_num,
                               std::int32_t poc)
    : rows_(new std::atomic<PictureRow*>[height_mbs]),
      width_mbs_(width_mbs),
      height_mbs_(height_mbs),
      decode_num_(decode_num),
      poc_(poc) {
    for (std::uint64_t r = 0; r < height_mbs; ++r) rows_[r].store(nullptr, std::memory_order_relaxed);
}

DecodedPicture::~DecodedPicture() {
    for (std::uint64_t r = 0; r < height_mbs_; ++r) delete rows_[r].load(std::memory_order_relaxed);
}

const PictureRow& DecodedPicture::row(std::uint64_t r) const {
    if (r >= height_mbs_) decoder_fault("picture row out of range");
    PictureRow* p = rows_[r].load(std::memory_order_acquire);
    if (p) return *p;
    auto* grey = new PictureRow(PictureRow::grey(width_mbs_));
    PictureRow* expected = nullptr;
    if (rows_[r].compare_exchange_strong(expected, grey, std::memory_order_acq_rel)) return *grey;
    delete grey;
    return *expected;
}

void DecodedPicture::store_row(std::uint64_t r, PictureRow row) const {
    if (r >= height_mbs_) decoder_fault("picture row out of range");
    auto* p = new PictureRow(std::move(row));
    PictureRow* expected = nullptr;
    if (!rows_[r].compare_exchange_strong(expected, p, std::memory_order_acq_rel)) delete p;
}

bool DecodedPicture::has_row(std::uint64_t r) const {
    return r < height_mbs_ && rows_[r].load(std::memory_order_acquire) != nullptr;
}

RefIdentityLookup slice_record_lookup(const std::vector<SliceRecord>& records) {
    return [&records](const MacroblockInfo& mb, int list, std::int32_t ref_idx) -> std::uint32_t {
        if (mb.slice_num >= records.size() || ref_idx < 0) return kNotDecoded;
        const auto& ids = list == 0 ? records[mb.slice_num].list0_ids : records[mb.slice_num].list1_ids;
        return std::size_t(ref_idx) < ids.size() ? ids[std::size_t(ref_idx)] : kNotDecoded;
    };
}

RefIdentityLookup no_identity_lookup() {
    return [](const MacroblockInfo&, int, std::int32_t) { return kNotDecoded; };
}

PictureRow build_mb_row(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                        std::uint64_t w, const RefIdentityLookup& lookup) {
    PictureRow row = PictureRow::grey(w);
    const std::uint64_t luma_bytes = 256 * w, chroma_bytes = 64 * w;
    if ((r + 1) * luma_bytes > planes.luma.size() || (r + 1) * chroma_bytes > planes.cb.size() ||
        (r + 1) * chroma_bytes > planes.cr.size() || (r + 1) * w > table.size())
        decoder_fault("row outside the picture");
    std::memcpy(row.luma.data(), planes.luma.data() + r * luma_bytes, luma_bytes);
    std::memcpy(row.cb.data(), planes.cb.data() + r * chroma_bytes, chroma_bytes);
    std::memcpy(row.cr.data(), planes.cr.data() + r * chroma_bytes, chroma_bytes);
    for (std::uint64_t m = 0; m < w; ++m) {
        const MacroblockInfo& mb = table[r * w + m];
        if (mb.slice_num == kNotDecoded) continue;
        row.is_intra[m] = is_intra(mb.kind) ? 1 : 0;
        for (int list = 0; list < 2; ++list) {
            const auto& mv = list == 0 ? mb.mv_l0 : mb.mv_l1;
            const auto& ref = list == 0 ? mb.ref_idx_l0 : mb.ref_idx_l1;
            auto& out_mv = list == 0 ? row.mv_l0 : row.mv_l1;
            auto& out_ref = list == 0 ? row.ref_idx_l0 : row.ref_idx_l1;
            auto& out_id = list == 0 ? row.ref_decode_num_l0 : row.ref_decode_num_l1;
            std::copy(mv.begin(), mv.end(), out_mv.begin() + std::ptrdiff_t(16 * m));
            for (std::size_t k = 0; k < 4; ++k) {
                out_ref[4 * m + k] = ref[k];
                if (ref[k] >= 0) out_id[4 * m + k] = lookup(mb, list, ref[k]);
            }
        }
    }
    return row;
}

std::shared_ptr<DecodedPicture> DecodedPicture::from_planes(const Planes& planes, std::uint32_t decode_num,
                                                            std::int32_t poc) {
    const std::uint64_t w = planes.width / 16, h = planes.height / 16;
    auto frame = std::make_shared<DecodedPicture>(w, h, decode_num, poc);
    std::vector<MacroblockInfo> table(w * h);
    const auto lookup = no_identity_lookup();
    for (std::uint64_t r = 0; r < h; ++r) frame->store_row(r, build_mb_row(planes, r, table, w, lookup));
    return frame;
}

std::unique_ptr<PictureDecodeState> PictureDecodeState::make(std::shared_ptr<DecodedPicture> picture, std::int32_t poc) {
    auto s = std::make_unique<PictureDecodeState>();
    s->width_mbs = picture->width_mbs();
    s->height_mbs = picture->height_mbs();
    s->planes = Planes::make(16 * s->width_mbs, 16 * s->height_mbs);
    s->macroblocks.assign(s->width_mbs * s->height_mbs, MacroblockInfo{});
    s->row_counts.assign(s->height_mbs, 0);
    s->picture = std::move(picture);
    s->poc = poc;
    return s;
}

void PictureDecodeState::reset(std::shared_ptr<DecodedPicture> pic, std::int32_t new_poc) {
    for (auto& mb : macroblocks) mb.slice_num = kNotDecoded;
    slice_records.clear();
    std::fill(row_counts.begin(), row_counts.end(), 0);
    decoded_mbs = complete_rows = next_filter_row = next_handed_row = 0;
    picture = std::move(pic);
    poc = new_poc;
}

void finish_rows(PictureDecodeState& s, bool final) {
    const std::uint64_t h = s.height_mbs, w = s.width_mbs;
    const std::uint64_t filter_target = final ? h : (s.complete_rows == 0 ? 0 : s.complete_rows - 1);
    while (s.next_filter_row < filter_target) {
        for (std::uint64_t m = 0; m < w; ++m) deblock_macroblock(s, s.next_filter_row * w + m);
        ++s.next_filter_row;
    }
    const std::uint64_t hand_target = final ? h : (s.next_filter_row == 0 ? 0 : s.next_filter_row - 1);
    if (s.next_handed_row < hand_target) {
        const auto lookup = slice_record_lookup(s.slice_records);
        while (s.next_handed_row < hand_target) {
            s.picture->store_row(s.next_handed_row, build_mb_row(s.planes, s.next_handed_row, s.macroblocks, w, lookup));
            ++s.next_handed_row;
        }
    }
}

DisplayInfo make_display_info(const Sps& sps, std::uint64_t tag, bool idr) {
    DisplayInfo d;
    const std::uint64_t full_w = 16ull * sps.pic_width_in_mbs;
    const std::uint64_t full_h = 16ull * sps.frame_height_in_mbs();
    auto sat = [](std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v); };
    if (!sps.frame_cropping_flag) {
        d.width = sat(full_w);
        d.height = sat(full_h);
    } else {
        const std::uint32_t cat = sps.chroma_array_type();
        const std::uint64_t sub_w = sps.chroma_format_idc == 3 ? 1 : 2;
        const std::uint64_t sub_h = sps.chroma_format_idc == 1 ? 2 : 1;
        const std::uint64_t unit_x = cat == 0 ? 1 : sub_w;
        const std::uint64_t unit_y = (cat == 0 ? 1 : sub_h) * (sps.frame_mbs_only_flag ? 1 : 2);
        d.crop_x = sat(unit_x * sps.frame_crop_left_offset);
        d.crop_y = sat(unit_y * sps.frame_crop_top_offset);
        const std::uint64_t cut_x = sat(unit_x * sat(std::uint64_t(sps.frame_crop_left_offset) + sps.frame_crop_right_offset));
        const std::uint64_t cut_y = sat(unit_y * sat(std::uint64_t(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset));
        d.width = cut_x >= full_w ? 0 : sat(full_w - cut_x);
        d.height = cut_y >= full_h ? 0 : sat(full_h - cut_y);
    }
    if (sps.vui) {
        d.sar_width = sps.vui->sar_width;
        d.sar_height = sps.vui->sar_height;
        d.colour_primaries = sps.vui->colour_primaries;
        d.transfer_characteristics = sps.vui->transfer_characteristics;
        d.matrix_coefficients = sps.vui->matrix_coefficients;
        d.video_full_range_flag = sps.vui->video_full_range_flag;
    }
    d.tag = tag;
    d.idr = idr;
    return d;
}

CroppedPlanes crop_planes(const DecodedPicture& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    CroppedPlanes out;
    // The window must lie inside the frame; a display description never says
    // otherwise for an accepted SPS, so clamp rather than read outside.
    const std::uint64_t fw = f.width(), fh = f.height();
    const std::uint64_t cx = std::min<std::uint64_t>(x, fw), cy = std::min<std::uint64_t>(y, fh);
    const std::uint64_t cw_l = std::min<std::uint64_t>(w, fw - cx), ch_l = std::min<std::uint64_t>(h, fh - cy);
    out.luma.resize(cw_l * ch_l);
    for (std::uint64_t i = 0; i < ch_l; ++i) {
        const std::uint64_t line = cy + i;
        const PictureRow& row = f.row(line / 16);
        std::memcpy(out.luma.data() + i * cw_l, row.luma.data() + (line % 16) * fw + cx, cw_l);
    }
    const std::uint64_t cw = cw_l - cw_l / 2, ch = ch_l - ch_l / 2;
    const std::uint64_t cfw = f.chroma_width();
    const std::uint64_t x0 = cx / 2, y0 = cy / 2;
    const std::uint64_t cwc = std::min<std::uint64_t>(cw, cfw - std::min(x0, cfw));
    out.cb.assign(cw * ch, 128);
    out.cr.assign(cw * ch, 128);
    for (std::uint64_t j = 0; j < ch && y0 + j < f.chroma_height(); ++j) {
        const std::uint64_t line = y0 + j;
        const PictureRow& row = f.row(line / 8);
        std::memcpy(out.cb.data() + j * cw, row.cb.data() + (line % 8) * cfw + x0, cwc);
        std::memcpy(out.cr.data() + j * cw, row.cr.data() + (line % 8) * cfw + x0, cwc);
    }
    return out;
}

// ---- Motion compensation from a stored frame ---------------------------------------

namespace {

constexpr int kLumaWindowStride = 24;  // 16 + 5 columns, padded
constexpr int kLumaWindowRows = 21;
constexpr int kChromaWindowStride = 16;
constexpr int kChromaWindowRows = 9;

// By value, so that the loops below keep it in registers (std::clamp works
// on references).
inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// One window row of `cols` samples from column x0 on, columns clamped into
// 0..width-1, gathered sample by sample (windows that cross a picture edge).
inline void gather_row(const std::uint8_t* line, int width, int x0, int cols, std::uint8_t* out) {
    for (int c = 0; c < cols; ++c) out[c] = line[clamp_to(x0 + c, 0, width - 1)];
}

bool block_size(int n) { return n == 4 || n == 8 || n == 16; }

}  // namespace

void prefetch_reference(const DecodedPicture& ref, MotionVector mv, int x, int y) {
    if (ref.width_mbs() == 0 || ref.height_mbs() == 0 || ref.width() > 0x7FFFFFFF || ref.height() > 0x7FFFFFFF)
        return;
    const int W = int(ref.width()), H = int(ref.height());
    const int x0 = clamp_to(x + (mv.x >> 2) - 2, 0, W - 1), y0 = y + (mv.y >> 2) - 2;
    std::uint64_t row_index = ~std::uint64_t{0};
    const std::uint8_t* samples = nullptr;
    for (int k = 0; k < 21; ++k) {
        const int line = clamp_to(y0 + k, 0, H - 1);
        if (std::uint64_t(line >> 4) != row_index) {
            row_index = std::uint64_t(line >> 4);
            if (!ref.has_row(row_index)) return;  // never create a row just to prefetch it
            samples = ref.row(row_index).luma.data() + x0;
        }
        const std::uint8_t* p = samples + std::size_t(line & 15) * std::size_t(W);
        __builtin_prefetch(p);
        if ((reinterpret_cast<std::uintptr_t>(p) & 63) > 40) __builtin_prefetch(p + 23);
    }
    const int cw = W / 2, ch = H / 2;
    const int cx0 = clamp_to(x / 2 + (mv.x >> 3), 0, cw - 1), cy0 = y / 2 + (mv.y >> 3);
    row_index = ~std::uint64_t{0};
    const std::uint8_t* cb = nullptr;
    const std::uint8_t* cr = nullptr;
    for (int k = 0; k < 9; ++k) {
        const int line = clamp_to(cy0 + k, 0, ch - 1);
        if (std::uint64_t(line >> 3) != row_index) {
            row_index = std::uint64_t(line >> 3);
            if (!ref.has_row(row_index)) return;
            const PictureRow& row = ref.row(row_index);
            cb = row.cb.data() + cx0;
            cr = row.cr.data() + cx0;
        }
        const std::size_t o = std::size_t(line & 7) * std::size_t(cw);
        __builtin_prefetch(cb + o);
        __builtin_prefetch(cr + o);
    }
}

void motion_compensate(const DecodedPicture& ref, MotionVector mv, int x, int y, int w, int h,
                       std::uint8_t* luma_dst, std::ptrdiff_t luma_stride, std::uint8_t* cb_dst,
                       std::uint8_t* cr_dst, std::ptrdiff_t chroma_stride) {
    if (!block_size(w) || !block_size(h) || !luma_dst || !cb_dst || !cr_dst || ref.width_mbs() == 0 ||
        ref.height_mbs() == 0 || ref.width() > 0x7FFFFFFF || ref.height() > 0x7FFFFFFF)
        decoder_fault("motion compensation arguments out of range");
    const InterDsp& dsp = inter_dsp();
    const int mvx = mv.x, mvy = mv.y;

    // Luma: the window starts two samples left of and above the full-sample
    // position, for the six-tap filter. Lines are clamped by choosing the
    // row; a window inside the picture's columns is read in place, one that
    // crosses the left or right edge is gathered into a buffer.
    {
        const int W = int(ref.width()), H = int(ref.height());
        const int x0 = x + (mvx >> 2) - 2, y0 = y + (mvy >> 2) - 2;
        const bool inside = x0 >= 0 && x0 + w + 5 <= W;
        const std::uint8_t* rows[kLumaWindowRows];
        alignas(16) std::uint8_t edge[kLumaWindowRows * kLumaWindowStride];
        std::uint64_t row_index = ~std::uint64_t{0};
        const std::uint8_t* row_samples = nullptr;
        for (int k = 0; k < h + 5; ++k) {
            const int line = clamp_to(y0 + k, 0, H - 1);
            if (std::uint64_t(line >> 4) != row_index) {
                row_index = std::uint64_t(line >> 4);
                const PictureRow& row = ref.row(row_index);
                if (row.luma.size() < 16 * std::size_t(W)) decoder_fault("reference row too short");
                row_samples = row.luma.data();
            }
            const std::uint8_t* l = row_samples + std::size_t(line & 15) * std::size_t(W);
            if (inside) {
                rows[k] = l + x0;
            } else {
                gather_row(l, W, x0, w + 5, edge + k * kLumaWindowStride);
                rows[k] = edge + k * kLumaWindowStride;
            }
        }
        dsp.luma(rows, mvx & 3, mvy & 3, w, h, luma_dst, luma_stride);
    }

    // Chroma: the luma vector read in eighth samples; one extra column and
    // row for the bilinear filter.
    {
        const int W = int(ref.chroma_width()), H = int(ref.chroma_height());
        const int cw = w / 2, ch = h / 2;
        const int x0 = x / 2 + (mvx >> 3), y0 = y / 2 + (mvy >> 3);
        const bool inside = x0 >= 0 && x0 + cw + 1 <= W;
        const std::uint8_t* rows_cb[kChromaWindowRows];
        const std::uint8_t* rows_cr[kChromaWindowRows];
        alignas(16) std::uint8_t edge_cb[kChromaWindowRows * kChromaWindowStride];
        alignas(16) std::uint8_t edge_cr[kChromaWindowRows * kChromaWindowStride];
        std::uint64_t row_index = ~std::uint64_t{0};
        const std::uint8_t* cb_samples = nullptr;
        const std::uint8_t* cr_samples = nullptr;
        for (int k = 0; k < ch + 1; ++k) {
            const int line = clamp_to(y0 + k, 0, H - 1);
            if (std::uint64_t(line >> 3) != row_index) {
                row_index = std::uint64_t(line >> 3);
                const PictureRow& row = ref.row(row_index);
                if (row.cb.size() < 8 * std::size_t(W) || row.cr.size() < 8 * std::size_t(W))
                    decoder_fault("reference row too short");
                cb_samples = row.cb.data();
                cr_samples = row.cr.data();
            }
            const std::size_t offset = std::size_t(line & 7) * std::size_t(W);
            if (inside) {
                rows_cb[k] = cb_samples + offset + x0;
                rows_cr[k] = cr_samples + offset + x0;
            } else {
                gather_row(cb_samples + offset, W, x0, cw + 1, edge_cb + k * kChromaWindowStride);
                gather_row(cr_samples + offset, W, x0, cw + 1, edge_cr + k * kChromaWindowStride);
                rows_cb[k] = edge_cb + k * kChromaWindowStride;
                rows_cr[k] = edge_cr + k * kChromaWindowStride;
            }
        }
        dsp.chroma(rows_cb, mvx & 7, mvy & 7, cw, ch, cb_dst, chroma_stride);
        dsp.chroma(rows_cr, mvx & 7, mvy & 7, cw, ch, cr_dst, chroma_stride);
    }
}

// ---- Decoding one queued picture ------------------------------------------------

void H264Decoder::decode_picture() {
    if (!current_) return;
    CurrentPicture cur = std::move(*current_);
    current_.reset();
    const std::uint64_t w = cur.picture->width_mbs(), hgt = cur.picture->height_mbs();
    const std::int32_t pic_poc = cur.poc.pic_order_cnt();

    std::unique_ptr<PictureDecodeState> state;
    {
        std::unique_ptr<PictureDecodeState> taken;
        {
            std::lock_guard lock(shared_->pool_lock);
            if (!shared_->state_pool.empty()) {
                taken = std::move(shared_->state_pool.back());
                shared_->state_pool.pop_back();
            }
        }
        if (taken && taken->width_mbs == w && taken->height_mbs == hgt) {
            taken->reset(cur.picture, pic_poc);
            state = std::move(taken);
        } else {
            state = PictureDecodeState::make(cur.picture, pic_poc);
        }
    }

    std::optional<H264Error> error;
    try {
        for (const PendingSlice& slice : cur.slices) {
            // The slice data stage appends the slice's record and decodes it;
            // a failed slice leaves the macroblocks it did not reach undecoded.
            auto r = slice_data_(slice, *state);
            if (!r && !error) error = r.error();
        }
        finish_rows(*state, true);
    } catch (const DecoderFault&) {
        Planes grey = Planes::make(16 * w, 16 * hgt);
        std::fill(grey.luma.begin(), grey.luma.end(), 128);
        std::vector<MacroblockInfo> table(w * hgt);
        const auto lookup = no_identity_lookup();
        for (std::uint64_t r = 0; r < hgt; ++r)
            if (!cur.picture->has_row(r)) cur.picture->store_row(r, build_mb_row(grey, r, table, w, lookup));
        state = PictureDecodeState::make(cur.picture, pic_poc);
        error = H264Error::invalid("internal error while decoding a picture");
    }

    if (error) {
        std::lock_guard lock(shared_->error_lock);
        if (!shared_->pending_error) shared_->pending_error = std::move(*error);
    }
    {
        std::lock_guard lock(shared_->pool_lock);
        if (shared_->state_pool.size() < 4) {
            state->picture.reset();
            shared_->state_pool.push_back(std::move(state));
        }
    }
    cur.slices.clear();

    const SliceHeader& first = cur.first_header;
    const bool reference = first.nal_ref_idc != 0;
    if (first.has_mmco5()) {
        if (reference) {
            poc_state_.prev_pic_order_cnt_msb = 0;
            poc_state_.prev_pic_order_cnt_lsb = cur.poc.top_field_order_cnt - cur.poc.pic_order_cnt();
        }
        poc_state_.prev_frame_num_offset = 0;
        poc_state_.prev_frame_num = 0;
    } else {
        if (reference) {
            poc_state_.prev_pic_order_cnt_msb = cur.poc.pic_order_cnt_msb;
            poc_state_.prev_pic_order_cnt_lsb = std::int32_t(first.pic_order_cnt_lsb);
        }
        poc_state_.prev_frame_num_offset = cur.poc.frame_num_offset;
        poc_state_.prev_frame_num = first.frame_num;
    }
    if (reference) prev_ref_frame_num_ = first.has_mmco5() ? 0 : first.frame_num;

    auto display = std::make_shared<const DisplayInfo>(make_display_info(*cur.sps, cur.tag, cur.idr));
    OutputList out;
    dpb_.store_picture(first, cur.picture, cur.picture->poc(), cur.sps->max_frame_num(), cur.sps->max_num_ref_frames,
                       std::move(display), out);
    for (auto& o : out) output_queue_.push_back(std::move(o));
}

}  // namespace ostrel::video::h264
