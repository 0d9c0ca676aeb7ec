#pragma once
// The decoded picture buffer: reference marking (clause 8.2.5), frames inferred
// for gaps in frame_num, output by bumping (C.4.5.3), and the reference picture
// lists of a slice (clause 8.2.4).
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ostrel/video/h264/error.hpp"
#include "ostrel/video/h264/picture.hpp"
#include "ostrel/video/h264/slice.hpp"

namespace ostrel::video::h264 {

enum class RefMarking : std::uint8_t { NonReference = 0, ShortTerm = 1, LongTerm = 2 };

struct DpbEntry {
    SharedPicture picture;
    SharedDisplay display;
    std::int32_t poc = 0;
    std::uint32_t frame_num = 0;
    std::uint32_t long_term_frame_idx = 0;
    RefMarking marking = RefMarking::NonReference;
    bool needed_for_output = false;
    bool non_existing = false;

    bool is_reference() const { return marking != RefMarking::NonReference; }
};

struct DpbOutput {
    SharedPicture picture;
    SharedDisplay display;
    std::int32_t poc = 0;
};

using OutputList = std::vector<DpbOutput>;

// FrameNumWrap of a frame relative to the current frame_num.
std::int32_t frame_num_wrap(std::uint32_t frame_num, std::uint32_t current, std::uint32_t max_frame_num);

class Dpb {
public:
    std::vector<DpbEntry> entries;
    std::uint64_t capacity = 16;
    std::uint64_t max_reorder = 16;

    void store_picture(const SliceHeader& header, SharedPicture picture, std::int32_t poc, std::uint32_t max_frame_num,
                       std::uint32_t max_num_ref_frames, SharedDisplay display, OutputList& out);
    void sliding_window(std::uint32_t frame_num, std::uint32_t max_frame_num, std::uint32_t max_num_ref_frames);
    bool bump(OutputList& out);
    void prune();
    void flush_for_idr(bool no_output_of_prior_pics_flag, OutputList& out);
    using MakeFrame = std::function<std::pair<SharedPicture, SharedDisplay>(std::uint32_t)>;
    using NoteFrameNum = std::function<void(std::uint32_t)>;
    void fill_frame_num_gap(std::uint32_t prev_ref_frame_num, std::uint32_t frame_num, std::uint32_t max_frame_num,
                            std::uint32_t max_num_ref_frames, const MakeFrame& make_frame,
                            const NoteFrameNum& note_frame_num);

    std::size_t reference_count() const;
};

// The output record of a frame: its window copied into the record's vectors,
// or with copy false and a complete frame whose window lies inside it, the
// frame itself shared.
Picture make_output_picture(const DpbOutput& item, bool copy = true);

struct RefPicture {
    SharedPicture picture;
    bool is_long_term = false;
};

struct RefPicLists {
    std::vector<RefPicture> list0;
    std::vector<RefPicture> list1;
};

H264Result<RefPicLists> build_ref_pic_lists(const Dpb& dpb, const SliceHeader& header, std::int32_t current_poc,
                                            std::uint32_t max_frame_num);

}  // namespace ostrel::video::h264
