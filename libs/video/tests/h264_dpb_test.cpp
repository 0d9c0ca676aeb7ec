// Reference marking, output order and reference picture lists of the decoded
// picture buffer.
#include <gtest/gtest.h>

#include "ostrel/video/h264/dpb.hpp"

namespace h264_dpb_test {

using namespace ostrel::video::h264;

namespace {

// Running decode number shared by all the tests in this file. Its absolute values depend on which
// tests ran before, so a test may compare only differences between two pictures.
std::uint32_t g_decode_num = 1;

// The size is in macroblocks, so this is one 16x16 picture. The POC given here belongs to the
// picture alone; the DPB entry carries its own, which store_picture takes as a separate argument.
SharedPicture frame(std::int32_t poc = 0) { return std::make_shared<DecodedPicture>(1, 1, g_decode_num++, poc); }
SharedDisplay display() { return std::make_shared<const DisplayInfo>(); }

// A nonzero nal_ref_idc makes the picture a reference. With no marking operations set, storing it
// falls back to the sliding window.
SliceHeader ref_header(std::uint32_t frame_num, bool idr = false) {
    SliceHeader h;
    h.nal_ref_idc = 1;
    h.nal_unit_type = idr ? 5 : 1;
    h.frame_num = frame_num;
    return h;
}

// Keeps the order in which the pictures left the buffer, which is what the output tests check.
std::vector<std::int32_t> pocs(const OutputList& out) {
    std::vector<std::int32_t> v;
    for (const auto& o : out) v.push_back(o.poc);
    return v;
}

// Stores a short-term reference frame directly.
void add_short(Dpb& d, std::uint32_t frame_num, std::int32_t poc, bool waiting = false) {
    // The entry goes in without store_picture, so no window, capacity check or output runs and a
    // test can set up any state it likes.
    DpbEntry e;
    e.picture = frame(poc);
    e.display = display();
    e.poc = poc;
    e.frame_num = frame_num;
    e.marking = RefMarking::ShortTerm;
    e.needed_for_output = waiting;
    d.entries.push_back(e);
}

// The frame_num stays 0 for every long-term frame, as these are found by their index. add_short
// appends, so back() is the entry just made.
void add_long(Dpb& d, std::uint32_t idx, std::int32_t poc) {
    add_short(d, 0, poc);
    d.entries.back().marking = RefMarking::LongTerm;
    d.entries.back().long_term_frame_idx = idx;
}

// Reference frames in storing order; entries kept only for output are left out.
std::vector<std::uint32_t> frame_nums(const Dpb& d) {
    std::vector<std::uint32_t> v;
    for (const auto& e : d.entries)
        if (e.is_reference()) v.push_back(e.frame_num);
    return v;
}

TEST(H264Dpb, OutputOrderAndReorderLimit) {
    Dpb d;
    d.capacity = 4;
    d.max_reorder = 0;
    OutputList out;
    // After the picture come its POC, MaxFrameNum (16 throughout) and the limit on reference
    // frames.
    d.store_picture(ref_header(0, true), frame(0), 0, 16, 2, display(), out);
    EXPECT_EQ(pocs(out), std::vector<std::int32_t>{0});  // max_reorder 0: out at once

    Dpb e;
    e.capacity = 3;
    e.max_reorder = 3;
    out.clear();
    // Two frames fit both limits of 3, so nothing leaves until bump is called; each call releases
    // one picture.
    e.store_picture(ref_header(0, true), frame(4), 4, 16, 3, display(), out);
    e.store_picture(ref_header(1), frame(4), 4, 16, 3, display(), out);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(e.bump(out));
    ASSERT_TRUE(e.bump(out));
    EXPECT_EQ(out[0].picture->decode_num() + 1, out[1].picture->decode_num()) << "equal POCs leave in storing order";

    // A non-reference picture below every waiting POC bypasses a full buffer.
    Dpb f;
    // The two reference frames, POC 8 and 12, fill both places. The third picture has POC 2, below
    // 8, so it goes straight to the output and is never stored.
    f.capacity = 2;
    out.clear();
    f.store_picture(ref_header(0, true), frame(0), 8, 16, 2, display(), out);
    f.store_picture(ref_header(1), frame(0), 12, 16, 2, display(), out);
    SliceHeader nonref;
    nonref.frame_num = 2;
    f.store_picture(nonref, frame(0), 2, 16, 2, display(), out);
    EXPECT_EQ(pocs(out), std::vector<std::int32_t>{2});
    EXPECT_EQ(f.entries.size(), 2u);
}

TEST(H264Dpb, IdrAndMmco5) {
    Dpb d;
    OutputList out;
    add_short(d, 1, 2, true);
    add_short(d, 2, 4, true);
    // With the flag true, frames still waiting for output are dropped instead of being handed on,
    // so both the list and the buffer end up empty.
    d.flush_for_idr(true, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.entries.empty());

    // Added with the higher POC first, so the expected 4, 6 shows that output follows POC and not
    // storing order.
    add_short(d, 1, 6, true);
    add_short(d, 2, 4, true);
    SliceHeader h = ref_header(3);
    h.adaptive_ref_pic_marking_mode_flag = true;
    // Operation 5 acts like an IDR: the older frames leave first, although the new picture's POC 0
    // is lower, and the new picture is stored with frame_num 0 instead of the 3 in its header.
    h.mmcos = {Mmco{5}};
    d.store_picture(h, frame(0), 0, 16, 4, display(), out);
    EXPECT_EQ(pocs(out), (std::vector<std::int32_t>{4, 6}));
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].frame_num, 0u);
    EXPECT_EQ(d.entries[0].marking, RefMarking::ShortTerm);
}

TEST(H264Dpb, SlidingWindowAndGaps) {
    Dpb d;
    // Seen from frame 2, numbers above it lie before the wrap: 14 - 16 = -2 and 15 - 16 = -1. Four
    // references at a limit of 4 leave no room for the current frame, so exactly one must go.
    for (std::uint32_t n : {14u, 15u, 0u, 1u}) add_short(d, n, 0);
    d.sliding_window(2, 16, 4);
    EXPECT_EQ(frame_nums(d), (std::vector<std::uint32_t>{15, 0, 1}));  // FrameNumWrap -2 goes first

    Dpb z;  // max_num_ref_frames 0 acts as 1
    OutputList out;
    add_short(z, 0, 0);
    add_short(z, 1, 0);
    z.store_picture(ref_header(2), frame(0), 4, 16, 0, display(), out);
    EXPECT_EQ(frame_nums(z), std::vector<std::uint32_t>{2});

    Dpb g;
    std::vector<std::uint32_t> noted;
    // Supplies the picture and display data for an inferred frame; the number passed in is not
    // needed here.
    auto make = [](std::uint32_t) { return std::make_pair(frame(0), display()); };
    // Both ends are excluded: 3 was the last frame seen and 6 is the current one, so only 4 and 5
    // are inferred.
    g.fill_frame_num_gap(3, 6, 16, 4, make, [&](std::uint32_t n) { noted.push_back(n); });
    EXPECT_EQ(noted, (std::vector<std::uint32_t>{4, 5}));
    ASSERT_EQ(g.entries.size(), 2u);
    EXPECT_TRUE(g.entries[0].non_existing);
    EXPECT_FALSE(g.entries[0].needed_for_output);
    EXPECT_EQ(g.entries[0].poc, 0);
    noted.clear();
    Dpb wrap;
    // Counting runs modulo 16: after 14 come 15 and 0, and it stops before 1.
    wrap.fill_frame_num_gap(14, 1, 16, 4, make, [&](std::uint32_t n) { noted.push_back(n); });
    EXPECT_EQ(noted, (std::vector<std::uint32_t>{15, 0}));
}

TEST(H264Dpb, AdaptiveMarking) {
    OutputList out;
    // Operations that unmark nothing with the reference set full: the window trims.
    Dpb a;
    add_short(a, 1, 0);
    add_short(a, 2, 0);
    SliceHeader h = ref_header(3);
    h.adaptive_ref_pic_marking_mode_flag = true;
    // The second field is the PicNum difference minus 1: 3 - (9 + 1) = -7 matches nothing. Both
    // references survive the operation, so the window removes frame 1 to make room for frame 3.
    h.mmcos = {Mmco{1, 9}};  // names no frame
    a.store_picture(h, frame(0), 6, 16, 2, display(), out);
    EXPECT_EQ(frame_nums(a), (std::vector<std::uint32_t>{2, 3}));

    // Operation 3 frees an index held by another long-term frame, even when
    // picNumX names no short-term frame; operation 1 unmarks by PicNum.
    Dpb b;
    add_long(b, 1, 0);
    add_short(b, 4, 0);
    h = ref_header(6);
    h.adaptive_ref_pic_marking_mode_flag = true;
    // Here picNumX is 6 - (7 + 1) = -2, which no frame has. The fourth field, index 1, is still
    // taken from its holder, and frame 4 stays short-term.
    h.mmcos = {Mmco{3, 7, 0, 1}};
    b.store_picture(h, frame(0), 12, 16, 4, display(), out);
    EXPECT_EQ(std::count_if(b.entries.begin(), b.entries.end(),
                            [](const DpbEntry& e) { return e.marking == RefMarking::LongTerm; }),
              0);
    h.frame_num = 7;
    // 7 - (2 + 1) = 4 names the short-term frame left over from the step before.
    h.mmcos = {Mmco{3, 2, 0, 2}};  // picNumX 4: becomes long-term index 2
    b.store_picture(h, frame(0), 14, 16, 4, display(), out);
    auto it = std::find_if(b.entries.begin(), b.entries.end(), [](const DpbEntry& e) { return e.frame_num == 4; });
    ASSERT_NE(it, b.entries.end());
    EXPECT_EQ(it->marking, RefMarking::LongTerm);
    EXPECT_EQ(it->long_term_frame_idx, 2u);

    // Operation 4 with 2 removes indices 2 and above; 0 removes all; 6 marks the picture.
    Dpb c;
    for (std::uint32_t i = 0; i < 4; ++i) add_long(c, i, 0);
    h = ref_header(1);
    h.adaptive_ref_pic_marking_mode_flag = true;
    // The operations run in order: 4 frees indices 2 and 3, then 6 gives index 3 to the current
    // picture. The 3 expected below is therefore the new picture, not the one added in the loop.
    h.mmcos = {Mmco{4, 0, 0, 0, 2}, Mmco{6, 0, 0, 3}};
    c.store_picture(h, frame(0), 2, 16, 8, display(), out);
    std::vector<std::uint32_t> idx;
    for (const auto& e : c.entries)
        if (e.marking == RefMarking::LongTerm) idx.push_back(e.long_term_frame_idx);
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{0, 1, 3}));
    h.frame_num = 2;
    h.mmcos = {Mmco{4, 0, 0, 0, 0}};
    c.store_picture(h, frame(0), 3, 16, 8, display(), out);
    EXPECT_EQ(std::count_if(c.entries.begin(), c.entries.end(),
                            [](const DpbEntry& e) { return e.marking == RefMarking::LongTerm; }),
              0);
}

// The active counts set the length of each list. Without modification entries the lists keep their
// initial order.
SliceHeader inter(std::uint8_t kind, std::uint32_t frame_num, std::uint32_t l0, std::uint32_t l1 = 0) {
    SliceHeader h;
    h.slice_kind = kind;
    h.frame_num = frame_num;
    h.num_ref_idx_l0_active = l0;
    h.num_ref_idx_l1_active = l1;
    return h;
}

// Reads the POC of the picture itself, which serves as its name in these tests; a frame listed
// twice shows up twice.
std::vector<std::int32_t> list_pocs(const std::vector<RefPicture>& l) {
    std::vector<std::int32_t> v;
    for (const auto& r : l) v.push_back(r.picture->poc());
    return v;
}

TEST(H264RefLists, InitialisationAndSubstitution) {
    Dpb d;
    add_short(d, 1, 10);
    // The last two arguments are the current POC and MaxFrameNum. One reference has to serve all
    // four active indices, so it is repeated.
    auto l = build_ref_pic_lists(d, inter(kSliceP, 2, 4), 12, 16);
    ASSERT_TRUE(l);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{10, 10, 10, 10}));

    Dpb waiting;  // no reference frame, one frame waiting for output
    add_short(waiting, 1, 7, true);
    waiting.entries[0].marking = RefMarking::NonReference;
    l = build_ref_pic_lists(waiting, inter(kSliceP, 2, 2), 12, 16);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{7, 7}));

    // An empty buffer gives an empty list, not an error, so the caller has to check for it.
    EXPECT_TRUE(build_ref_pic_lists(Dpb{}, inter(kSliceP, 2, 2), 0, 16)->list0.empty());

    Dpb wrap;  // PicNum -1 and 0
    add_short(wrap, 15, 1);
    add_short(wrap, 0, 2);
    // P lists run by descending PicNum. From frame 1, frame 15 counts as 15 - 16 = -1 and comes
    // after frame 0.
    l = build_ref_pic_lists(wrap, inter(kSliceP, 1, 2), 4, 16);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{2, 1}));

    Dpb b;
    // All share one frame_num because B lists sort short-term frames by POC. Around POC 8, list 0
    // takes 4, 0 going down and then 12, 16 going up; list 1 takes the two groups the other way
    // round. Long-term frames close both.
    for (std::int32_t poc : {4, 16, 0, 12}) add_short(b, 1, poc);
    add_long(b, 0, 100);
    l = build_ref_pic_lists(b, inter(kSliceB, 2, 5, 5), 8, 16);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{4, 0, 12, 16, 100}));
    EXPECT_EQ(list_pocs(l->list1), (std::vector<std::int32_t>{12, 16, 4, 0, 100}));
    EXPECT_TRUE(l->list0[4].is_long_term);

    Dpb past;  // all before: list 1 starts with the second frame
    add_short(past, 1, 2);
    add_short(past, 2, 4);
    // With nothing after POC 8, both lists would be 4, 2. Identical lists of more than one entry
    // get the first two of list 1 swapped.
    l = build_ref_pic_lists(past, inter(kSliceB, 3, 2, 2), 8, 16);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{4, 2}));
    EXPECT_EQ(list_pocs(l->list1), (std::vector<std::int32_t>{2, 4}));
}

TEST(H264RefLists, Modification) {
    Dpb d;
    add_short(d, 2, 20);
    add_short(d, 3, 30);
    add_short(d, 4, 40);
    SliceHeader h = inter(kSliceP, 5, 3);
    // Operation 0 subtracts the value plus 1 from the current PicNum: 5 - 1 = 4. That frame
    // already led the initial list, so the order stays and no duplicate remains.
    h.ref_pic_list_modification_l0 = {{0, 0}};  // PicNum 4 first
    auto l = build_ref_pic_lists(d, h, 50, 16);
    ASSERT_TRUE(l);
    EXPECT_EQ(list_pocs(l->list0), (std::vector<std::int32_t>{40, 30, 20}));
    // The second step counts from the first result: 5 - 3 = 2, then 2 + 2 = 4.
    h.ref_pic_list_modification_l0 = {{0, 2}, {1, 1}};  // PicNum 2, then 4
    EXPECT_EQ(list_pocs(build_ref_pic_lists(d, h, 50, 16)->list0), (std::vector<std::int32_t>{20, 40, 30}));
    // The first names no frame (PicNum -5) but still moves the prediction and
    // uses up index 0; the second (11 + 9 - 16 = PicNum 4) lands on index 1.
    h.ref_pic_list_modification_l0 = {{0, 9}, {1, 8}};
    // Index 0 keeps its initial 40. Duplicates are removed only behind the index just written, so
    // 40 appears twice and 20 drops off the end.
    EXPECT_EQ(list_pocs(build_ref_pic_lists(d, h, 50, 16)->list0), (std::vector<std::int32_t>{40, 40, 30}));

    h = inter(kSliceP, 5, 2);
    // Three entries for a list of two active indices are rejected, even though each names an
    // existing frame.
    h.ref_pic_list_modification_l0 = {{0, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(build_ref_pic_lists(d, h, 50, 16).error().message(),
              "invalid bitstream: too many ref_pic_list_modification entries");

    Dpb lt;
    add_short(lt, 1, 10);
    add_long(lt, 3, 99);
    h = inter(kSliceP, 2, 2);
    // Operation 2 names a long-term frame by its number, here 3. Without it the short-term frame
    // would come first.
    h.ref_pic_list_modification_l0 = {{2, 3}};
    EXPECT_EQ(list_pocs(build_ref_pic_lists(lt, h, 20, 16)->list0), (std::vector<std::int32_t>{99, 10}));
}

TEST(H264Output, CropAndChromaSizes) {
    // 120x68 macroblocks hold 1920x1088 samples, of which the window shows 1919x1080. An odd width
    // rounds up for chroma: (1919 + 1) / 2 = 960. The POC comes from the output entry, 3, not from
    // the picture's own 0.
    auto pic = std::make_shared<DecodedPicture>(120, 68, 1, 0);
    DisplayInfo info;
    info.width = 1919;
    info.height = 1080;
    auto p = make_output_picture({pic, std::make_shared<const DisplayInfo>(info), 3});
    EXPECT_EQ(p.chroma_width, 960u);
    EXPECT_EQ(p.chroma_height, 540u);
    EXPECT_EQ(p.luma_stride, 1919u);
    EXPECT_EQ(p.luma.size(), 1919u * 1080u);
    EXPECT_EQ(p.cb.size(), 960u * 540u);
    EXPECT_EQ(p.poc, 3);
    EXPECT_EQ(p.luma[0], 128);  // rows never stored read as grey

    // Cropping from the left copies from column 8 (luma) and 4 (chroma).
    Planes planes = Planes::make(32, 16);
    // Each sample holds its own column number, so the first sample of a crop tells where copying
    // began.
    for (std::size_t i = 0; i < planes.luma.size(); ++i) planes.luma[i] = std::uint8_t(i % 32);
    for (std::size_t i = 0; i < planes.cb.size(); ++i) planes.cb[i] = std::uint8_t(i % 16);
    auto f = DecodedPicture::from_planes(planes, 2, 0);
    auto c = crop_planes(*f, 8, 0, 24, 16);
    EXPECT_EQ(c.luma[0], 8);
    EXPECT_EQ(c.cb[0], 4);
    const RowView row = f->row(0);
    // A picture built from bare planes has no motion data; its macroblocks read as intra with no
    // reference, -1.
    EXPECT_EQ(row.is_intra[0], 1);
    EXPECT_EQ(row.ref_idx_l0[0], -1);
    // from_planes has already stored row 0, so the grey row is ignored and column 1 still reads 1
    // instead of 128.
    f->store_row(0, PictureRow::grey(2));  // first writer wins
    EXPECT_EQ(f->row(0).luma[1], 1);
}

}  // namespace
}  // namespace h264_dpb_test
