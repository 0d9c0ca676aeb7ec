// Storage of decoded frames: write-once rows in one block per frame, grey for
// rows read before they were stored, blocks recycled between frames, and the
// row hand-on from the working state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "h264/fault.hpp"
#include "ostrel/video/h264/picture.hpp"

namespace h264_picture_test {

using namespace ostrel::video::h264;

namespace {

Planes noise_planes(std::mt19937& rnd, std::uint64_t w_mbs, std::uint64_t h_mbs) {
    Planes p = Planes::make(16 * w_mbs, 16 * h_mbs);
    for (auto* plane : {&p.luma, &p.cb, &p.cr})
        for (auto& v : *plane) v = std::uint8_t(rnd());
    return p;
}

bool all_of_value(const std::uint8_t* p, std::size_t n, std::uint8_t v) {
    return std::all_of(p, p + n, [v](std::uint8_t x) { return x == v; });
}

// A row read before anything stored it is grey with no motion for good: the
// store that comes later is dropped, and the frame never counts as complete.
// Rows stored first keep their samples and motion.
TEST(H264PictureStorage, RowsAreWrittenOnceAndReadGreyWhenMissing) {
    std::mt19937 rnd(1);
    const Planes p = noise_planes(rnd, 2, 3);
    std::vector<MacroblockInfo> table(6);
    std::vector<SliceRecord> records(1);
    records[0].list0_ids = {77};
    table[1].slice_num = 0;
    table[1].kind = MbKind::Inter;
    table[1].ref_idx_l0 = {0, 0, 1, -1};
    table[1].mv_l0.fill(MotionVector{5, -3});

    DecodedPicture f(2, 3, 9, 0);
    EXPECT_FALSE(f.has_row(0));
    f.store_row_from(p, 0, table, slice_record_lookup(records));
    const RowView r1 = f.row(1);  // never stored: turns grey
    EXPECT_TRUE(all_of_value(r1.luma, 16 * 32, 128));
    EXPECT_TRUE(all_of_value(r1.cr, 8 * 16, 128));
    EXPECT_EQ(r1.ref_idx_l0[0], -1);
    EXPECT_EQ(r1.ref_decode_num_l1[3], kNotDecoded);
    EXPECT_EQ(r1.is_intra[1], 1);
    f.store_row_from(p, 1, table, slice_record_lookup(records));
    EXPECT_EQ(f.row(1).luma[0], 128) << "a row read grey stays grey";
    f.store_row_from(p, 2, table, slice_record_lookup(records));
    EXPECT_TRUE(f.has_row(1));
    EXPECT_FALSE(f.complete()) << "a grey row keeps the frame from counting as complete";

    const RowView r0 = f.row(0);
    EXPECT_TRUE(std::equal(r0.luma, r0.luma + 16 * 32, p.luma.begin()));
    EXPECT_EQ(r0.is_intra[0], 1) << "never decoded";
    EXPECT_EQ(r0.is_intra[1], 0);
    EXPECT_EQ(r0.mv_l0[16 + 7], (MotionVector{5, -3}));
    EXPECT_EQ(r0.ref_decode_num_l0[4 + 0], 77u);
    EXPECT_EQ(r0.ref_decode_num_l0[4 + 2], kNotDecoded) << "index past the slice's list";
    EXPECT_EQ(r0.ref_decode_num_l0[4 + 3], kNotDecoded);
    const RowView r2 = f.row(2);
    EXPECT_TRUE(std::equal(r2.cb, r2.cb + 8 * 16, p.cb.begin() + 2 * 8 * 16));

    // The cropped picture reads each row as stored, the grey one as grey.
    const CroppedPlanes c = crop_planes(f, 0, 0, 32, 48);
    EXPECT_TRUE(std::equal(c.luma.begin(), c.luma.begin() + 16 * 32, p.luma.begin()));
    EXPECT_TRUE(all_of_value(c.luma.data() + 16 * 32, 16 * 32, 128));
    EXPECT_TRUE(std::equal(c.cr.begin() + 16 * 16, c.cr.end(), p.cr.begin() + 16 * 16));

    EXPECT_THROW(f.row(3), DecoderFault);
    EXPECT_THROW(f.store_row(0, PictureRow::grey(3)), DecoderFault) << "a row of another width";
}

// Frames recycle the blocks of released frames. A recycled block still holds
// the old frame's samples; none of them may show through a row that the new
// frame never stored, nor through its output.
TEST(H264PictureStorage, RecycledBlocksNeverShowThroughMissingRows) {
    std::mt19937 rnd(2);
    const Planes old_planes = noise_planes(rnd, 3, 2);
    for (int round = 0; round < 8; ++round) {
        // Enough frames alive at once that the pool hands old blocks back.
        std::vector<std::shared_ptr<DecodedPicture>> old;
        for (int k = 0; k < 4; ++k) old.push_back(DecodedPicture::from_planes(old_planes, 1, 0));
        old.clear();
        DecodedPicture f(3, 2, 2, 0);
        const Planes fresh = noise_planes(rnd, 3, 2);
        f.store_row_from(fresh, 1, std::vector<MacroblockInfo>(6), no_identity_lookup());
        const CroppedPlanes c = crop_planes(f, 0, 0, 48, 32);
        ASSERT_TRUE(all_of_value(c.luma.data(), 16 * 48, 128)) << "round " << round;
        ASSERT_TRUE(all_of_value(c.cb.data(), 8 * 24, 128)) << "round " << round;
        ASSERT_TRUE(std::equal(c.luma.begin() + 16 * 48, c.luma.end(), fresh.luma.begin() + 16 * 48));
        ASSERT_EQ(f.row(0).mv_l1[5], MotionVector{});
    }
}

// The incremental hand-on stores each row once it is filtered, one row behind
// filtering, and the final step stores the rest; the frame is then complete
// and reads back the working planes.
TEST(H264PictureStorage, HandOnFollowsFiltering) {
    std::mt19937 rnd(3);
    auto frame = std::make_shared<DecodedPicture>(2, 4, 5, 0);
    auto state = PictureDecodeState::make(frame, 0);
    for (auto& v : state->planes.luma) v = std::uint8_t(rnd());
    state->complete_rows = 3;
    finish_rows(*state, false);
    EXPECT_EQ(state->next_filter_row, 2u);
    EXPECT_EQ(state->next_handed_row, 1u);
    EXPECT_TRUE(frame->has_row(0));
    EXPECT_FALSE(frame->has_row(1));
    finish_rows(*state, true);
    EXPECT_TRUE(frame->complete());
    const CroppedPlanes c = crop_planes(*frame, 0, 0, 32, 64);
    EXPECT_EQ(c.luma, state->planes.luma);
    EXPECT_EQ(c.cb, state->planes.cb);
}

}  // namespace
}  // namespace h264_picture_test
