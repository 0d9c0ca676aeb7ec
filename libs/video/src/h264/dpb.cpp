// The decoded picture buffer and the reference picture lists.
#include "ostrel/video/h264/dpb.hpp"

#include <algorithm>

namespace ostrel::video::h264 {

// Maps numbers above the current one into the past, so that a larger result means a more recent
// frame. With max_frame_num 16 and current 2, frame 14 becomes -2 and frame 1 stays 1. The
// subtraction wraps in unsigned arithmetic and the cast turns it into the negative value.
std::int32_t frame_num_wrap(std::uint32_t frame_num, std::uint32_t current, std::uint32_t max_frame_num) {
    return frame_num > current ? std::int32_t(frame_num - max_frame_num) : std::int32_t(frame_num);
}

std::size_t Dpb::reference_count() const {
    return std::size_t(std::count_if(entries.begin(), entries.end(), [](const DpbEntry& e) { return e.is_reference(); }));
}

// Erasing moves the entries that remain, so no pointer or reference into entries may be used after
// a call. The pictures themselves live on wherever else they are shared.
void Dpb::prune() {
    std::erase_if(entries, [](const DpbEntry& e) { return !e.is_reference() && !e.needed_for_output; });
}

// Makes room for one more reference: on return at most limit - 1 are left. Each pass unmarks
// exactly one frame, so the loop ends.
void Dpb::sliding_window(std::uint32_t frame_num, std::uint32_t max_frame_num, std::uint32_t max_num_ref_frames) {
    // A stream that declares no reference frames still gets one slot; with a limit of 0 the loop
    // condition could never become false.
    const std::size_t limit = max_num_ref_frames == 0 ? 1 : max_num_ref_frames;
    while (reference_count() >= limit) {
        DpbEntry* oldest = nullptr;
        std::int32_t oldest_wrap = 0;
        for (auto& e : entries) {
            if (e.marking != RefMarking::ShortTerm) continue;
            const std::int32_t w = frame_num_wrap(e.frame_num, frame_num, max_frame_num);
            // The smallest wrapped number is the oldest frame. With max_frame_num 16 and current
            // number 2, frames 14, 15 and 1 count as -2, -1 and 1, so 14 goes first.
            if (!oldest || w < oldest_wrap) {
                oldest = &e;
                oldest_wrap = w;
            }
        }
        if (!oldest) {
            // Only long-term frames are left, which a conforming stream never
            // lets fill the set (clause 8.2.5.3 requires a short-term one).
            // Without this, a stream marking every picture long-term with a
            // new index would make the buffer grow without end: the frame
            // stored first goes.
            for (auto& e : entries)
                if (e.marking == RefMarking::LongTerm) {
                    oldest = &e;
                    break;
                }
            if (!oldest) break;
        }
        oldest->marking = RefMarking::NonReference;
    }
    // Unmarked frames that still wait for output survive this and leave through bump.
    prune();
}

// Outputs the waiting picture with the lowest order count and returns false when none waits. Each
// call clears one flag, so loops that run until false end. A picture still used for reference is
// output but stays in the buffer, so a successful call need not free a slot.
bool Dpb::bump(OutputList& out) {
    DpbEntry* best = nullptr;
    for (auto& e : entries)
        if (e.needed_for_output && (!best || e.poc < best->poc)) best = &e;
    if (!best) return false;
    best->needed_for_output = false;
    // This has to come before prune, which may erase the very entry best points to.
    out.push_back({best->picture, best->display, best->poc});
    prune();
    return true;
}

void Dpb::flush_for_idr(bool no_output_of_prior_pics_flag, OutputList& out) {
    // Unmarking comes first, so that each picture leaves the buffer as soon as it is output.
    for (auto& e : entries) e.marking = RefMarking::NonReference;
    if (no_output_of_prior_pics_flag) {
        // Here the waiting pictures are discarded without ever being output.
        entries.clear();
        return;
    }
    while (bump(out)) {
    }
    // Needed for the entries that were only references: if nothing waited, bump returned before
    // its own prune.
    prune();
}

// Stores a short-term frame for each missing number between the two given ones, both excluded. For
// each one, make_frame is called first and note_frame_num after it.
void Dpb::fill_frame_num_gap(std::uint32_t prev_ref_frame_num, std::uint32_t frame_num, std::uint32_t max_frame_num,
                             std::uint32_t max_num_ref_frames, const MakeFrame& make_frame,
                             const NoteFrameNum& note_frame_num) {
    std::uint32_t n = prev_ref_frame_num;
    std::uint64_t inserted = 0;
    // Of a long gap only the last kGapTail inferred frames can outlast the
    // sliding window (max_num_ref_frames is at most 16), so the ones before
    // them are skipped: a damaged frame_num then costs at most kGapTail
    // insertions instead of up to 65535. The frame numbers they would have
    // had are still noted, in order, for the picture order count (noting the
    // first and the last of them tracks a wrap of frame_num just the same).
    constexpr std::uint64_t kGapTail = 17;
    const std::uint32_t first = (prev_ref_frame_num + 1) % max_frame_num;
    const std::uint64_t gap =
        frame_num >= max_frame_num ? max_frame_num : (frame_num + max_frame_num - first) % max_frame_num;
    // With max_frame_num 256, previous number 10 and frame_num 60, first is 11 and the gap 49. The
    // first 32 are skipped, so last is 42, and the loop below inserts the 17 frames 43 to 59.
    if (gap > kGapTail) {
        const std::uint64_t skip = gap - kGapTail;
        const std::uint32_t last = std::uint32_t((first + skip - 1) % max_frame_num);
        note_frame_num(first);
        if (last != first) note_frame_num(last);
        n = last;
        inserted = skip;
    }
    for (;;) {
        n = (n + 1) % max_frame_num;
        // The second test ends the loop for a frame_num at or above max_frame_num, which n never
        // reaches. inserted starts at the skipped count, so skipped and stored frames together
        // stay within one cycle.
        if (n == frame_num || inserted >= max_frame_num) break;
        // Slides before the insertion, so the new frame does not push the reference set past its
        // limit.
        sliding_window(n, max_frame_num, max_num_ref_frames);
        auto [picture, display] = make_frame(n);
        note_frame_num(n);
        DpbEntry e;
        // The order count is read before the next line moves the picture away.
        e.poc = picture->poc();
        e.picture = std::move(picture);
        e.display = std::move(display);
        e.frame_num = n;
        e.marking = RefMarking::ShortTerm;
        // Marks the frame as inferred, so that start_picture does not pick it as a source to copy
        // from.
        e.non_existing = true;
        entries.push_back(std::move(e));
        ++inserted;
    }
}

// Settles the picture's marking first, since that can free entries, then makes room, stores the
// picture and releases whatever exceeds the reorder limit. Pictures to show are appended to out in
// output order.
void Dpb::store_picture(const SliceHeader& header, SharedPicture picture, std::int32_t poc, std::uint32_t max_frame_num,
                        std::uint32_t max_num_ref_frames, SharedDisplay display, OutputList& out) {
    RefMarking marking = RefMarking::NonReference;
    std::uint32_t long_term_idx = 0;
    std::uint32_t frame_num = header.frame_num;
    if (header.nal_ref_idc != 0) {
        if (header.idr()) {
            // No window slides for an IDR picture: start_picture has already emptied the buffer
            // through flush_for_idr.
            marking = header.long_term_reference_flag ? RefMarking::LongTerm : RefMarking::ShortTerm;
        } else if (!header.adaptive_ref_pic_marking_mode_flag) {
            sliding_window(header.frame_num, max_frame_num, max_num_ref_frames);
            marking = RefMarking::ShortTerm;
        } else {
            bool mmco5 = false;
            std::optional<std::uint32_t> own_long_term;
            const std::uint32_t curr = header.frame_num;
            // The operations apply in stream order, each to the markings the previous ones left.
            // The current picture is not in entries yet, so none of them can touch it; operations
            // 5 and 6 are remembered for it instead.
            for (const auto& m : header.mmcos) {
                // On the same scale as frame_num_wrap: with frame number 2 and a coded difference
                // of 3, this is 2 - 4 = -2, which matches stored frame 14 when max_frame_num is
                // 16. Only operations 1 and 3 use it.
                const std::int32_t pic_num_x =
                    std::int32_t(curr - (m.difference_of_pic_nums_minus1 + 1u));
                switch (m.memory_management_control_operation) {
                case 1:
                    for (auto& e : entries)
                        if (e.marking == RefMarking::ShortTerm &&
                            frame_num_wrap(e.frame_num, curr, max_frame_num) == pic_num_x)
                            e.marking = RefMarking::NonReference;
                    break;
                case 2:
                    for (auto& e : entries)
                        if (e.marking == RefMarking::LongTerm && e.long_term_frame_idx == m.long_term_pic_num)
                            e.marking = RefMarking::NonReference;
                    break;
                case 3:
                    // The index is freed before it is given out again; otherwise two frames would
                    // answer to the same long-term index.
                    for (auto& e : entries)
                        if (e.marking == RefMarking::LongTerm && e.long_term_frame_idx == m.long_term_frame_idx)
                            e.marking = RefMarking::NonReference;
                    for (auto& e : entries)
                        if (e.marking == RefMarking::ShortTerm &&
                            frame_num_wrap(e.frame_num, curr, max_frame_num) == pic_num_x) {
                            e.marking = RefMarking::LongTerm;
                            e.long_term_frame_idx = m.long_term_frame_idx;
                        }
                    break;
                case 4:
                    for (auto& e : entries)
                        if (e.marking == RefMarking::LongTerm &&
                            (m.max_long_term_frame_idx_plus1 == 0 ||
                             e.long_term_frame_idx > m.max_long_term_frame_idx_plus1 - 1))
                            e.marking = RefMarking::NonReference;
                    break;
                case 5:
                    for (auto& e : entries) e.marking = RefMarking::NonReference;
                    // The output this calls for waits until after the loop, when the remaining
                    // operations have been applied as well.
                    mmco5 = true;
                    break;
                case 6:
                    for (auto& e : entries)
                        if (e.marking == RefMarking::LongTerm && e.long_term_frame_idx == m.long_term_frame_idx)
                            e.marking = RefMarking::NonReference;
                    // Kept aside, because the picture that gets this index is only stored at the
                    // end.
                    own_long_term = m.long_term_frame_idx;
                    break;
                default:
                    break;
                }
            }
            prune();
            if (own_long_term) {
                marking = RefMarking::LongTerm;
                long_term_idx = *own_long_term;
                // Operation 6 on a full reference set (which a conforming
                // stream never sends) must not push the set past the limit.
                if (reference_count() >= std::max<std::uint32_t>(max_num_ref_frames, 1))
                    sliding_window(header.frame_num, max_frame_num, max_num_ref_frames);
            } else {
                marking = RefMarking::ShortTerm;
                const std::size_t limit = std::max<std::uint32_t>(max_num_ref_frames, 1);
                if (!entries.empty() && reference_count() >= limit)
                    sliding_window(header.frame_num, max_frame_num, max_num_ref_frames);
            }
            if (mmco5) {
                // Operation 5 restarts the counting, so order counts from before it cannot be
                // compared with later ones. Everything waiting is therefore output before the
                // current picture is added.
                while (bump(out)) {
                }
                prune();
                // Later pictures measure their frame numbers against a restarted count, so this
                // one is stored as number 0.
                frame_num = 0;
            }
        }
        if (header.idr() && header.long_term_reference_flag) long_term_idx = 0;
        // A reference picture has to be stored. Output frees a slot only where the picture is no
        // longer a reference, so the loop goes on until there is room or nothing waits.
        while (entries.size() >= capacity) {
            if (!bump(out)) break;
        }
    } else {
        while (entries.size() >= capacity) {
            const DpbEntry* smallest = nullptr;
            for (const auto& e : entries)
                if (e.needed_for_output && (!smallest || e.poc < smallest->poc)) smallest = &e;
            // A non-reference picture that would be next in output order needs no slot. With 8 and
            // 12 waiting in a full buffer, order count 6 goes straight out, while 10 first
            // releases 8 and then tries again. With a capacity of 0 each such picture takes this
            // exit.
            if (!smallest || poc < smallest->poc) {
                out.push_back({std::move(picture), std::move(display), poc});
                return;
            }
            bump(out);
        }
    }
    DpbEntry e;
    e.picture = std::move(picture);
    e.display = std::move(display);
    e.poc = poc;
    e.frame_num = frame_num;
    e.long_term_frame_idx = long_term_idx;
    e.marking = marking;
    e.needed_for_output = true;
    entries.push_back(std::move(e));
    for (;;) {
        // The picture just stored counts too. With max_reorder 2 and order counts 0, 8 and 4
        // waiting, 0 is released; with max_reorder 0 a picture is output as soon as it is stored.
        const auto waiting = std::count_if(entries.begin(), entries.end(), [](const DpbEntry& x) { return x.needed_for_output; });
        if (std::uint64_t(waiting) <= max_reorder) break;
        if (!bump(out)) break;
    }
}

// Gives the display window either as a view into the decoded frame or as planes of its own.
// Readers must step by the strides, which are the frame's width in the first case and the window's
// in the second.
Picture make_output_picture(const DpbOutput& item, bool copy) {
    const DisplayInfo& d = *item.display;
    const DecodedPicture& f = *item.picture;
    Picture p;
    p.width = d.width;
    p.height = d.height;
    // Half the width rounded up, written so that it cannot overflow: 5 gives 5 - 2 = 3.
    p.chroma_width = d.width - d.width / 2;
    p.chroma_height = d.height - d.height / 2;
    // Chroma lines and columns of the window: half the luma ones, rounded up.
    const bool inside = std::uint64_t(d.crop_x) + d.width <= f.width() &&
                        std::uint64_t(d.crop_y) + d.height <= f.height() &&
                        std::uint64_t(d.crop_x / 2) + p.chroma_width <= f.chroma_width() &&
                        std::uint64_t(d.crop_y / 2) + p.chroma_height <= f.chroma_height();
    if (!copy && inside && f.complete()) {
        // Holding the shared picture keeps the samples alive for as long as the origin pointers
        // below are in use.
        p.frame = item.picture;
        p.luma_stride = f.width();
        p.chroma_stride = f.chroma_width();
        p.luma_origin = f.luma_plane() + std::uint64_t(d.crop_y) * f.width() + d.crop_x;
        const std::uint64_t chroma = std::uint64_t(d.crop_y / 2) * f.chroma_width() + d.crop_x / 2;
        p.cb_origin = f.cb_plane() + chroma;
        p.cr_origin = f.cr_plane() + chroma;
    } else {
        auto planes = crop_planes(f, d.crop_x, d.crop_y, d.width, d.height);
        p.luma = std::move(planes.luma);
        p.cb = std::move(planes.cb);
        p.cr = std::move(planes.cr);
        p.luma_stride = p.width;
        p.chroma_stride = p.chroma_width;
    }
    p.tag = d.tag;
    p.video_full_range_flag = d.video_full_range_flag ? 1 : 0;
    p.colour_primaries = d.colour_primaries;
    p.transfer_characteristics = d.transfer_characteristics;
    p.matrix_coefficients = d.matrix_coefficients;
    p.poc = item.poc;
    p.sar_width = d.sar_width;
    p.sar_height = d.sar_height;
    p.idr = d.idr;
    return p;
}

namespace {

struct Slot {
    const DpbEntry* entry = nullptr;  // null: missing
};

// Turns an initial order into the final list of n entries: cut or pad to n, apply the
// modifications, then fill the holes. During the work a null entry stands for a missing picture.
H264Result<std::vector<RefPicture>> finish_list(const Dpb& dpb, std::vector<const DpbEntry*> initial, std::uint32_t n,
                                                const std::vector<RefPicListModification>& mods,
                                                const std::vector<const DpbEntry*>& shorts,
                                                const std::vector<const DpbEntry*>& longs, std::uint32_t curr,
                                                std::uint32_t max_frame_num) {
    std::vector<const DpbEntry*> list(initial.begin(), initial.begin() + std::min<std::size_t>(initial.size(), n));
    list.resize(n, nullptr);
    // Each coded difference is relative to the number the previous one produced, and the first is
    // relative to the current picture.
    std::int64_t pred = curr;
    std::uint32_t ref_idx = 0;
    for (const auto& m : mods) {
        const std::uint32_t idc = m.modification_of_pic_nums_idc;
        // These two values are passed over without taking up a list position.
        if (idc == 4 || idc == 5) continue;
        if (ref_idx >= n) return tl::unexpected(H264Error::invalid("too many ref_pic_list_modification entries"));
        const DpbEntry* found = nullptr;
        bool long_term = false;
        if (idc == 0 || idc == 1) {
            std::int64_t no_wrap;
            if (idc == 0) {
                no_wrap = pred - (std::int64_t(m.value) + 1);
                if (no_wrap < 0) no_wrap += max_frame_num;
            } else {
                no_wrap = pred + (std::int64_t(m.value) + 1);
                if (no_wrap >= max_frame_num) no_wrap -= max_frame_num;
            }
            // The prediction keeps the value before the shift to pic_num. With curr 2,
            // max_frame_num 16 and a coded value of 3, the number is 2 - 4 + 16 = 14: pred becomes
            // 14, while pic_num is 14 - 16 = -2.
            pred = no_wrap;
            const std::int32_t pic_num =
                std::int32_t(no_wrap > std::int64_t(curr) ? no_wrap - std::int64_t(max_frame_num) : no_wrap);
            for (const DpbEntry* e : shorts)
                if (frame_num_wrap(e->frame_num, curr, max_frame_num) == pic_num) {
                    found = e;
                    break;
                }
        } else if (idc == 2) {
            long_term = true;
            for (const DpbEntry* e : longs)
                if (e->long_term_frame_idx == m.value) {
                    found = e;
                    break;
                }
        }
        if (found) {
            // Inserts the picture and then closes up over its later occurrences. Moving C to the
            // front of A B C gives C A B C, and the loop drops the last C. A picture that was not
            // in the list pushes the last entry out instead.
            list.insert(list.begin() + ref_idx, found);
            std::size_t w = ref_idx + 1;
            for (std::size_t k = ref_idx + 1; k < list.size(); ++k) {
                const DpbEntry* e = list[k];
                const bool same = e && (long_term ? (e->marking == RefMarking::LongTerm &&
                                                     e->long_term_frame_idx == found->long_term_frame_idx)
                                                  : e == found);
                if (!same) list[w++] = e;
            }
            // Cuts off the stale tail left by the compaction, so that the next resize pads with
            // null and not with old pointers.
            list.resize(w);
            list.resize(n, nullptr);
        }
        // The position advances even if the picture was not found, so the following entries still
        // land where the stream meant them.
        ++ref_idx;
    }
    // Holes take the first picture present in the list or, failing that, the one stored last,
    // whatever its marking. So a reference index below n always finds a picture, and the result is
    // empty only when the buffer is.
    const DpbEntry* substitute = nullptr;
    for (const DpbEntry* e : list)
        if (e) {
            substitute = e;
            break;
        }
    if (!substitute && !dpb.entries.empty()) substitute = &dpb.entries.back();
    std::vector<RefPicture> out;
    if (!substitute) return out;
    out.reserve(n);
    for (const DpbEntry* e : list) {
        const DpbEntry* src = e ? e : substitute;
        out.push_back({src->picture, src->marking == RefMarking::LongTerm});
    }
    return out;
}

}  // namespace

H264Result<RefPicLists> build_ref_pic_lists(const Dpb& dpb, const SliceHeader& h, std::int32_t current_poc,
                                            std::uint32_t max_frame_num) {
    RefPicLists lists;
    if (h.slice_kind == kSliceI || h.slice_kind == kSliceSI) return lists;
    std::vector<const DpbEntry*> shorts, longs;
    for (const auto& e : dpb.entries) {
        if (e.marking == RefMarking::ShortTerm) shorts.push_back(&e);
        else if (e.marking == RefMarking::LongTerm) longs.push_back(&e);
    }
    std::stable_sort(longs.begin(), longs.end(),
                     [](const DpbEntry* a, const DpbEntry* b) { return a->long_term_frame_idx < b->long_term_frame_idx; });
    const std::uint32_t curr = h.frame_num;
    if (h.slice_kind != kSliceB) {
        std::vector<const DpbEntry*> init = shorts;
        std::stable_sort(init.begin(), init.end(), [&](const DpbEntry* a, const DpbEntry* b) {
            // Most recent first: with current number 2 and max_frame_num 16, frames 14, 15 and 1
            // come out as 1, 15, 14. Long-term frames follow by rising index.
            return frame_num_wrap(a->frame_num, curr, max_frame_num) > frame_num_wrap(b->frame_num, curr, max_frame_num);
        });
        init.insert(init.end(), longs.begin(), longs.end());
        auto l0 = finish_list(dpb, init, h.num_ref_idx_l0_active, h.ref_pic_list_modification_l0, shorts, longs, curr,
                              max_frame_num);
        if (!l0) return tl::unexpected(l0.error());
        lists.list0 = std::move(*l0);
        return lists;
    }
    std::vector<const DpbEntry*> before, after;
    for (const DpbEntry* e : shorts) {
        // A frame with the same order count as the current picture goes into neither group, though
        // a modification can still select it from shorts.
        if (e->poc < current_poc) before.push_back(e);
        else if (e->poc > current_poc) after.push_back(e);
    }
    std::stable_sort(before.begin(), before.end(), [](const DpbEntry* a, const DpbEntry* b) { return a->poc > b->poc; });
    std::stable_sort(after.begin(), after.end(), [](const DpbEntry* a, const DpbEntry* b) { return a->poc < b->poc; });
    // Each list starts with the nearest pictures of its own direction. At order count 4 with
    // references 0, 2, 6 and 8, list 0 begins as 2 0 6 8 and list 1 as 6 8 2 0.
    std::vector<const DpbEntry*> init0 = before, init1 = after;
    init0.insert(init0.end(), after.begin(), after.end());
    init0.insert(init0.end(), longs.begin(), longs.end());
    init1.insert(init1.end(), before.begin(), before.end());
    init1.insert(init1.end(), longs.begin(), longs.end());
    // With references on one side only, both orders are equal, and the swap gives list 1 a
    // different first picture. The comparison uses the full orders, before finish_list cuts them,
    // so it also works when only one entry is active.
    if (init1.size() > 1 && init1 == init0) std::swap(init1[0], init1[1]);
    auto l0 = finish_list(dpb, init0, h.num_ref_idx_l0_active, h.ref_pic_list_modification_l0, shorts, longs, curr,
                          max_frame_num);
    if (!l0) return tl::unexpected(l0.error());
    auto l1 = finish_list(dpb, init1, h.num_ref_idx_l1_active, h.ref_pic_list_modification_l1, shorts, longs, curr,
                          max_frame_num);
    if (!l1) return tl::unexpected(l1.error());
    lists.list0 = std::move(*l0);
    lists.list1 = std::move(*l1);
    return lists;
}

}  // namespace ostrel::video::h264
