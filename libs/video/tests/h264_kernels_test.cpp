// Intra prediction, dequantisation and inverse transforms, CAVLC residual
// blocks and deblocking sample filters, against hand-computed values of the
// H.264 equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "h264/cavlc.hpp"
#include "h264_cavlc_reader.hpp"
#include "h264/cavlc_tables.hpp"
#include "h264/deblock.hpp"
#include "h264/intra.hpp"
#include "h264/transform.hpp"

namespace ostrel::video::h264 {
namespace h264_kernels_test {
namespace {

// ---------------------------------------------------------------- helpers

std::vector<std::uint8_t> bits_to_bytes(const std::string& bits) {
    // Bits fill each byte from its top bit down and the length is rounded up to whole bytes, so as
    // many as seven zero bits follow the string: "101000" becomes the single byte 0xA0. A reader
    // sees those zeros as data. A case about the end of the data therefore needs a string whose
    // length is a multiple of eight.
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return out;
}

// The rows lie back to back, so the stride equals the width and s holds exactly w * h samples.
// at() does no range check: x = -1 lands on the last sample of the row above, and y = -1 lies
// before the buffer. A block that needs neighbours must therefore start at least one row and one
// column inside the plane.
struct Plane {
    std::size_t stride;
    std::vector<std::uint8_t> s;
    Plane(std::size_t w, std::size_t h, std::uint8_t fill = 0) : stride(w), s(w * h, fill) {}
    std::uint8_t& at(int x, int y) { return s[std::size_t(y) * stride + std::size_t(x)]; }
};

// ---------------------------------------------------------------- CAVLC tables

struct NamedTable {
    // One VLC table with the list of codes it was built from. The table pointer does not own
    // anything; it points into what cavlc_tables() returns, so that object has to outlive the
    // list. The name is more than a label for messages, because the completeness test picks its
    // exceptions by comparing it.
    std::string name;
    const VlcTable* table;
    std::vector<VlcCode> codes;
};

std::vector<NamedTable> all_tables() {
    const CavlcTables& t = cavlc_tables();
    std::vector<NamedTable> out;
    // The decoded value packs TrailingOnes above the low five bits, which hold TotalCoeff.
    // TrailingOnes 1 with TotalCoeff 4 gives (1 << 5) | 4 = 36, and the largest pair, 3 and 16,
    // gives 112, so a byte is enough. A row without a code in column k still adds an entry with an
    // empty string, which users of the list have to skip.
    for (int k = 0; k < 6; ++k) {
        NamedTable n{"coeff_token column " + std::to_string(k), &t.coeff_token[std::size_t(k)], {}};
        for (const auto& row : coeff_token_table_9_5)
            n.codes.push_back({row.codes[std::size_t(k)], std::uint8_t((row.trailing_ones << 5) | row.total_coeff)});
        out.push_back(n);
    }
    // In these lists the index is the decoded value, so list[3] is the code for the value 3. The
    // number in each name counts from 1 while the array index counts from 0.
    auto add = [&](const std::string& name, const VlcTable& table, const auto& list) {
        NamedTable n{name, &table, {}};
        for (std::size_t v = 0; v < list.size(); ++v) n.codes.push_back({list[v], std::uint8_t(v)});
        out.push_back(n);
    };
    for (std::size_t i = 0; i < 7; ++i) add("total_zeros 9-7 #" + std::to_string(i + 1), t.total_zeros_4x4[i], total_zeros_table_9_7[i]);
    // The 15 total_zeros tables for 4x4 blocks come from two source tables but sit in one array.
    // Indices 0..6 are filled from Table 9-7 and 7..14 from Table 9-8, hence the 7 + i here and
    // the names from #8 to #15. The index is TotalCoeff - 1.
    for (std::size_t i = 0; i < 8; ++i) add("total_zeros 9-8 #" + std::to_string(i + 8), t.total_zeros_4x4[7 + i], total_zeros_table_9_8[i]);
    for (std::size_t i = 0; i < 3; ++i) add("total_zeros 9-9a #" + std::to_string(i + 1), t.total_zeros_chroma_2x2[i], total_zeros_chroma_dc_2x2_table_9_9a[i]);
    for (std::size_t i = 0; i < 7; ++i) add("total_zeros 9-9b #" + std::to_string(i + 1), t.total_zeros_chroma_2x4[i], total_zeros_chroma_dc_2x4_table_9_9b[i]);
    for (std::size_t i = 0; i < 7; ++i) add("run_before 9-10 #" + std::to_string(i + 1), t.run_before[i], run_before_table_9_10[i]);
    return out;
}

TEST(H264KernelsCavlc, EveryCodeDecodesToItsOwnValue) {
    // Each code followed by two different tails: the tail must not matter and
    // the reader must stop right after the code.
    int checked = 0;
    for (const auto& t : all_tables()) {
        for (const auto& c : t.codes) {
            if (c.code.empty()) continue;
            for (const char* tail : {"111111111111111111111111", "010101010101010101010101", "000000000000000000000000"}) {
                // The 24 extra bits keep the code well away from the end of the data, so only the
                // choice of code is tested here; codes at the end are covered by the error test
                // below.
                const auto bytes = bits_to_bytes(std::string(c.code) + tail);
                media::BitReader r(bytes);
                auto v = test::read_vlc_from(r, *t.table);
                ASSERT_TRUE(v) << t.name << " code " << c.code;
                EXPECT_EQ(*v, c.value) << t.name << " code " << c.code;
                EXPECT_EQ(r.position(), c.code.size()) << t.name << " code " << c.code;
            }
            // Counted once per code, not once per tail. The total below, 513, makes the test fail
            // if a list loses or gains a code, which the loop alone would not notice.
            ++checked;
        }
    }
    // Table 9-5: 4 full columns, 14 and 30 codes; 9-7/9-8: 135; 9-9: 9 + 35; 9-10: 42.
    EXPECT_EQ(checked, 4 * 62 + 14 + 30 + 135 + 9 + 35 + 42);
}

TEST(H264KernelsCavlc, OnlyTheStandardsIncompleteTablesLeaveGaps) {
    // The standard's VLCs are complete except coeff_token for nC >= 0 and
    // nC == -2, total_zeros for TotalCoeff 1 and run_before for zerosLeft > 6;
    // a transcription slip shows up as a gap or an overlap elsewhere.
    for (const auto& t : all_tables()) {
        // rfind with position 0 is a starts-with test. Column 4 is the nC == -1 column and is held
        // to be complete. These strings have to match the names given in all_tables() letter for
        // letter, or a table silently moves to the other branch.
        const bool may_have_gaps = (t.name.rfind("coeff_token", 0) == 0 && t.name != "coeff_token column 4") ||
                                   t.name == "total_zeros 9-7 #1" || t.name == "run_before 9-10 #7";
        // A zero entry marks a bit pattern that belongs to no code. This works only because the
        // entry of a real code is never zero, not even when its decoded value is 0. The tables
        // that may have gaps are required to have some, so a table filled in by mistake fails as
        // well.
        const auto gaps = std::count(t.table->begin(), t.table->end(), std::uint16_t(0));
        if (may_have_gaps) EXPECT_GT(gaps, 0) << t.name;
        else EXPECT_EQ(gaps, 0) << t.name;
    }
}

TEST(H264KernelsCavlc, BuilderRejectsBadCodeLists) {
    const std::array<VlcCode, 1> long_suffix{{{"01000000", 1}}};
    auto r = build_vlc_table(long_suffix);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "suffix too long in 01000000");
    // "01" is a prefix of "011", so data starting with 011 would match both codes. The builder has
    // to report this instead of letting one entry overwrite the other. Only the first of the three
    // lists has its message checked; for the other two any error will do.
    const std::array<VlcCode, 2> overlap{{{"01", 1}, {"011", 2}}};
    EXPECT_FALSE(build_vlc_table(overlap));
    const std::array<VlcCode, 1> bad_char{{{"01x", 1}}};
    EXPECT_FALSE(build_vlc_table(bad_char));
}

TEST(H264KernelsCavlc, ReadVlcErrors) {
    const CavlcTables& t = cavlc_tables();
    {  // 16 zeros under 0 <= nC < 2: no such code.
        // These 20 bits are padded to 24, so the data does not run out and the error has to be the
        // invalid code, not the unexpected end.
        const auto bytes = bits_to_bytes("00000000000000001111");
        media::BitReader r(bytes);
        auto v = test::read_vlc_from(r, t.coeff_token[0]);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), H264Error::invalid("invalid VLC code"));
    }
    {  // 000000110 (TrailingOnes 1, TotalCoeff 4) cut after 8 bits.
        const auto bytes = bits_to_bytes("00000011");
        media::BitReader r(bytes);
        auto v = test::read_vlc_from(r, t.coeff_token[0]);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), H264Error::bitstream(BitstreamError::UnexpectedEnd));
        // A failed read consumes nothing: although eight bits were there, the position stays where
        // the code began.
        EXPECT_EQ(r.position(), 0u);
    }
    {  // The all-zero code of 8 <= nC is found whatever follows, even the end.
        const auto bytes = bits_to_bytes("00000000");
        media::BitReader r(bytes);
        auto v = test::read_vlc_from(r, t.coeff_token[3]);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, 1);  // TrailingOnes 0, TotalCoeff 1
        // The code is six zeros without a closing 1, so the decoder has to stop after six bits
        // even though the next two are zeros as well.
        EXPECT_EQ(r.position(), 6u);
    }
}

TEST(H264KernelsCavlc, NcSelectsTheTable) {
    // Each pair is an nC and the column it selects, with both ends of the ranges 0..1, 2..3 and
    // 4..7 listed, so that a boundary moved by one shows up. The special values -1 and -2 select
    // columns 4 and 5, the same columns that all_tables() numbers.
    const std::array<std::pair<int, int>, 9> cases{{{-2, 5}, {-1, 4}, {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}}};
    for (auto [nc, index] : cases) EXPECT_EQ(coeff_token_table_index(nc), index) << nc;
    // The two arguments are the coefficient counts of the neighbouring blocks, and -1 stands for a
    // neighbour that is not available. With both present the average rounds up: (3 + 4 + 1) >> 1 =
    // 4 and (16 + 0 + 1) >> 1 = 8. With one present its count is taken as it is, and with none the
    // result is 0.
    EXPECT_EQ(cavlc_nc(3, 4), 4);
    EXPECT_EQ(cavlc_nc(3, -1), 3);
    EXPECT_EQ(cavlc_nc(-1, 5), 5);
    EXPECT_EQ(cavlc_nc(-1, -1), 0);
    EXPECT_EQ(cavlc_nc(16, 0), 8);
}

// end_idx is inclusive and the list passed to the parser has end_idx + 1 entries. expected may be
// shorter than the block; the rest counts as zero.
struct BlockCase {
    const char* name;
    std::string bits;
    int end_idx, max_num_coeff, nc;
    std::vector<std::int32_t> expected;  // by scan position
};

TEST(H264KernelsCavlc, HandEncodedBlocksDecode) {
    // Placement in the mixed case: 5 levels and 4 zeros put the last level at 5 + 4 - 1 = 8. Run 1
    // puts the next at 6, run 0 at 5, run 2 at 2 and run 0 at 1, which leaves one zero at position
    // 0. For prefix 16 the levelCode is 15 + 15 + 4096 + 2 = 4128, and (4128 + 2) >> 1 = 2065;
    // prefix 25 gives 15 + 15 + 4190208 + 2 = 4190240 and so 2095121.
    const std::vector<BlockCase> cases{
        // 0 3 -1 0 0 -1 1 0 1: coeff_token (T1 3, TC 5), signs + + -, level -1
        // (prefix 1), level 3 (suffixLength 1: prefix 2, suffix 0),
        // total_zeros 4, runs 1, 0, 2, 0.
        {"mixed 4x4", "0000100" "001" "01" "0010" "110" "10" "11" "01" "1", 15, 16, 0,
         {0, 3, -1, 0, 0, -1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        // One level 20: prefix 15 escape (levelCode 21 + 15 + 2 = 38).
        {"escape prefix 15", "000101" "0000000000000001" "000000000110" "1", 15, 16, 0, {20}},
        // Level 9 and -9: prefix 14 with a 4-bit suffix.
        {"prefix 14 positive", "000101" "000000000000001" "0000" "1", 15, 16, 0, {9}},
        {"prefix 14 negative", "000101" "000000000000001" "0001" "1", 15, 16, 0, {-9}},
        // Prefix 16: levelSuffixSize 13 and the (1 << 13) - 4096 extension.
        {"prefix 16", "000101" "00000000000000001" "0000000000000" "1", 15, 16, 0, {2065}},
        // Prefix 25, the largest accepted: levelSuffixSize 22.
        {"prefix 25", "000101" "00000000000000000000000001" "0000000000000000000000" "1", 15, 16, 0, {2095121}},
        // Chroma DC 2 0 0 1: nC -1, (T1 1, TC 2), sign +, level 2 (prefix 0),
        // total_zeros 2 (Table 9-9a), run_before 2.
        {"chroma DC", "000110" "0" "1" "00" "00", 3, 4, -1, {2, 0, 0, 1}},
        // AC block (15 coefficients): one trailing one after 14 zeros.
        {"AC total_zeros 14", "01" "0" "000000010", 14, 15, 0,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const auto bytes = bits_to_bytes(c.bits);
        media::BitReader r(bytes);
        std::array<std::int32_t, 16> levels{};
        // The parser gets only the entries of the block, 4 for chroma DC and 15 for AC, while the
        // comparison below covers all 16. A level written past the block but inside the array
        // therefore fails the test.
        auto tc = test::residual_block_from(r, std::span(levels).first(std::size_t(c.end_idx + 1)), 0, c.end_idx,
                                       c.max_num_coeff, c.nc);
        ASSERT_TRUE(tc) << c.name << ": " << tc.error().message();
        std::array<std::int32_t, 16> want{};
        std::copy(c.expected.begin(), c.expected.end(), want.begin());
        EXPECT_EQ(levels, want) << c.name;
        EXPECT_EQ(*tc, std::count_if(want.begin(), want.end(), [](int v) { return v != 0; })) << c.name;
        // The zero bits that pad the last byte must be left unread, so the position is compared
        // with the length of the bit string.
        EXPECT_EQ(r.position(), c.bits.size()) << c.name;
    }
}

TEST(H264KernelsCavlc, SuffixLengthAdaptation) {
    // nC >= 8, TrailingOnes 0, TotalCoeff 11: suffixLength starts at 1.
    // Levels (highest frequency first): 4 -> levelCode 6 - 2 = 4: prefix 2,
    // suffix 0; |4| > 3 so suffixLength 2. Then -7 -> levelCode 13: prefix 3,
    // suffix 1 ("0001" "01"); |7| > 6 so suffixLength 3. Then nine 1s ->
    // levelCode 0: prefix 0, suffix 000 each ("1000").
    std::string bits = "101000" "001" "0" "0001" "01";
    // In "1000" the leading 1 is prefix 0 and the three zeros are the suffix. The value 1 is far
    // below the limit that would raise suffixLength again, so it stays 3 for all nine. A wrong
    // suffixLength after the 4 or the -7 would split these bits differently and change both the
    // levels and the final position.
    for (int i = 0; i < 9; ++i) bits += "1000";
    bits += "0000";  // total_zeros 0 with TotalCoeff 11 (Table 9-8, tzVlcIndex 11)
    const auto bytes = bits_to_bytes(bits);
    media::BitReader r(bytes);
    std::array<std::int32_t, 16> levels{};
    auto tc = test::residual_block_from(r, levels, 0, 15, 16, 8);
    ASSERT_TRUE(tc) << tc.error().message();
    EXPECT_EQ(*tc, 11);
    // Levels are coded from the highest frequency down and stored by scan position, so the list
    // reads backwards: 4, coded first, lands on position 10, -7 on 9 and the nine ones on 8..0.
    // With total_zeros 0 no run_before is read.
    const std::array<std::int32_t, 16> want{1, 1, 1, 1, 1, 1, 1, 1, 1, -7, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(levels, want);
    EXPECT_EQ(r.position(), bits.size());
}

// Each case stops the parser at a different step, and the whole error is compared, not just the
// fact of failing. The levels and the reader position after an error are not checked here.
TEST(H264KernelsCavlc, BlockErrors) {
    struct Case {
        const char* name;
        std::string bits;
        int end_idx, max_num_coeff, nc;
        H264Error error;
    };
    // The prefix zeros that reach the end fill exactly two bytes, and the expected error is the
    // prefix one, not the unexpected end. The sign bit case fills exactly one byte, since a
    // padding zero would otherwise pass for a plus sign. In the total_zeros case 1 level + 15
    // zeros = 16 exceeds the 15 places of the block. Run 8 has a valid code in the run_before
    // table for zerosLeft > 6, so the parser has to compare the run with zerosLeft itself.
    const std::vector<Case> cases{
        {"TotalCoeff 16 in an AC block", "0000000000000100", 14, 15, 0, H264Error::invalid("TotalCoeff exceeds maxNumCoeff")},
        {"26 zero bits for level_prefix", "000101" + std::string(26, '0') + "1", 15, 16, 0,
         H264Error::invalid("level_prefix too large")},
        {"level_prefix zeros run into the end", "000101" "0000000000", 15, 16, 0, H264Error::invalid("level_prefix too large")},
        {"total_zeros 15 in an AC block", "01" "0" "000000001", 14, 15, 0, H264Error::invalid("total_zeros out of range")},
        // T1 2, TC 2, total_zeros 7, run_before 8 with zerosLeft 7.
        {"run_before past zerosLeft", "001" "00" "0011" "00001", 15, 16, 0, H264Error::invalid("run_before out of range")},
        {"no code", "0000000000000000" "1111", 15, 16, 0, H264Error::invalid("invalid VLC code")},
        // T1 1, TC 3 ends the data, so its sign bit is missing.
        {"sign bit past the end", "00000110", 15, 16, 0, H264Error::bitstream(BitstreamError::UnexpectedEnd)},
    };
    for (const auto& c : cases) {
        const auto bytes = bits_to_bytes(c.bits);
        media::BitReader r(bytes);
        std::array<std::int32_t, 16> levels{};
        auto tc = test::residual_block_from(r, std::span(levels).first(std::size_t(c.end_idx + 1)), 0, c.end_idx,
                                       c.max_num_coeff, c.nc);
        ASSERT_FALSE(tc) << c.name;
        EXPECT_EQ(tc.error(), c.error) << c.name << ": " << tc.error().message();
    }
}

// A lone 1 bit is the coeff_token for TotalCoeff 0 in this column, and parsing ends after it. The
// parser does not clear the list, so a caller that reuses one has to zero it first.
TEST(H264KernelsCavlc, ZeroTotalCoeffLeavesTheListAlone) {
    const auto bytes = bits_to_bytes("1");
    media::BitReader r(bytes);
    std::array<std::int32_t, 16> levels{};
    levels[3] = 77;  // not touched
    auto tc = test::residual_block_from(r, levels, 0, 15, 16, 0);
    ASSERT_TRUE(tc);
    EXPECT_EQ(*tc, 0);
    EXPECT_EQ(levels[3], 77);
    EXPECT_EQ(r.position(), 1u);
}

TEST(H264KernelsCavlc, RandomDataNeverEscapesTheBlock) {
    // Garbage must end in a value or an error, with levels only inside
    // start..end and the reader never past the data.
    std::uint32_t seed = 12345;
    // A fixed seed gives the same data on every run, so a failing round can be repeated. The
    // product wraps modulo 2^32, which is well defined for unsigned values. The top byte is taken
    // because the low bits of such a generator are poor: the lowest one simply alternates.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return std::uint8_t(seed >> 24);
    };
    struct Shape {
        int end_idx, max_num_coeff, nc;
    };
    // The nC values 0, 3, 9, 5, -1 and -2 select six different coeff_token columns, so garbage
    // reaches each of them, with the block sizes that go with it.
    const std::array<Shape, 6> shapes{{{15, 16, 0}, {15, 16, 3}, {15, 16, 9}, {14, 15, 5}, {3, 4, -1}, {7, 8, -2}}};
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes(std::size_t(1 + next() % 12));
        for (auto& b : bytes) b = next();
        const Shape& sh = shapes[std::size_t(round) % shapes.size()];
        // The 17th entry is a guard: no shape's span includes it, so it has to stay 0 whether
        // parsing succeeds or fails.
        std::array<std::int32_t, 17> levels{};
        media::BitReader r(bytes);
        auto tc = test::residual_block_from(r, std::span(levels).first(std::size_t(sh.end_idx + 1)), 0, sh.end_idx,
                                       sh.max_num_coeff, sh.nc);
        EXPECT_LE(r.position(), r.bit_length());
        EXPECT_EQ(levels[16], 0);
        if (tc) {
            EXPECT_LE(*tc, sh.max_num_coeff);
            // A decoded level is never 0, so the number of non-zero entries has to equal the
            // returned count. Two levels stored at the same position, or one stored as 0, would
            // make the two differ.
            EXPECT_EQ(std::count_if(levels.begin(), levels.end(), [](int v) { return v != 0; }), *tc);
        }
    }
}

TEST(H264KernelsCavlc, FastBlockParserMatchesTheCheckedOne) {
    // The fast parser checks the end of the data once per block and parses
    // a failing block again with the checked one: the results, the levels in
    // their order and the final position must be the checked parser's, for
    // blocks inside the data, blocks cut short and garbage.
    std::uint32_t seed = 777;
    // Unlike the generator of the previous test this one returns 24 bits, so callers mask or
    // reduce the result to the range they need.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return std::uint32_t(seed >> 8);
    };
    const CavlcTables& t = cavlc_tables();
    // token is the coeff_token column. tz and tz_peek are the same total_zeros tables in two
    // forms, and tz_count is their number. It is one less than max_num_coeff, or 15 for both the
    // 15 and 16 coefficient blocks, since a full block has no zeros to code and needs no table.
    struct Shape {
        int span, max_num_coeff, token;
        const VlcTable* tz;
        const PeekTable* tz_peek;
        int tz_count;
    };
    const std::array<Shape, 6> shapes{{
        {16, 16, 0, t.total_zeros_4x4.data(), t.total_zeros_4x4_peek.data(), 15},
        {16, 16, 1, t.total_zeros_4x4.data(), t.total_zeros_4x4_peek.data(), 15},
        {16, 16, 3, t.total_zeros_4x4.data(), t.total_zeros_4x4_peek.data(), 15},
        {15, 15, 2, t.total_zeros_4x4.data(), t.total_zeros_4x4_peek.data(), 15},
        {4, 4, 4, t.total_zeros_chroma_2x2.data(), t.total_zeros_chroma_2x2_peek.data(), 3},
        {8, 8, 5, t.total_zeros_chroma_2x4.data(), t.total_zeros_chroma_2x4_peek.data(), 7},
    }};
    int parsed = 0;
    for (int round = 0; round < 40000; ++round) {
        // Mostly 1 bits make long valid blocks; plain noise makes errors.
        const int bias = int(next() % 3);
        std::vector<std::uint8_t> bytes(std::size_t(1 + next() % 40));
        for (auto& b : bytes) {
            // Three densities of 1 bits are mixed: one half for plain noise, 5/8 when two more
            // draws are ANDed and then ORed in, and 3/8 when their OR is used as a mask. The order
            // in which the two next() calls run is not fixed by the language, but AND and OR give
            // the same result either way.
            std::uint32_t v = next() & 0xFF;
            if (bias == 1) v |= next() & next() & 0xFF;
            if (bias == 2) v &= next() | next();
            b = std::uint8_t(v);
        }
        const Shape& sh = shapes[std::size_t(round) % shapes.size()];
        // The start lies between bits 0 and 8, so blocks begin at each bit offset of a byte. With
        // one byte of data and start 8 nothing is left to read, which tests parsing at the very
        // end.
        const auto start = std::uint64_t(next() % 9);
        std::vector<std::pair<int, std::int32_t>> fast_levels, checked_levels;
        media::BitReader fast_reader(bytes), checked_reader(bytes);
        // The start is set on the readers before the CavlcBits objects are built from them. The
        // position compared at the end is the pos of those objects, and each parser has its own
        // reader so that neither moves the other.
        fast_reader.set_position(start);
        checked_reader.set_position(start);
        CavlcBits fast(fast_reader), checked(checked_reader);
        BlockLevels<16> fast_block;
        const int a = cavlc_block(fast, t.coeff_token[std::size_t(sh.token)], t.coeff_token_peek[std::size_t(sh.token)],
                                  sh.tz, sh.tz_peek, sh.tz_count, t, sh.span, sh.max_num_coeff, fast_block, 0);
        // The fast parser stores scan positions and levels in two parallel arrays, while the
        // checked one hands over each level through a callback. Both are turned into lists of
        // pairs so that the order is compared too. This also holds for rounds that fail: whatever
        // was delivered before the error has to agree.
        for (int i = 0; i < fast_block.count; ++i)
            fast_levels.emplace_back(fast_block.scan[std::size_t(i)], fast_block.level[std::size_t(i)]);
        const int b = cavlc_block_checked(checked, t.coeff_token[std::size_t(sh.token)], sh.tz, sh.tz_count, t, sh.span,
                                          sh.max_num_coeff,
                                          [&](int p, std::int32_t v) { checked_levels.emplace_back(p, v); });
        ASSERT_EQ(a, b) << "round " << round;
        ASSERT_EQ(fast.pos, checked.pos) << "round " << round;
        ASSERT_EQ(fast_levels, checked_levels) << "round " << round;
        // Only rounds with a positive result count. Without the check after the loop, a generator
        // that produced nothing but errors or empty blocks would let the test pass while testing
        // very little.
        parsed += a > 0;
    }
    EXPECT_GT(parsed, 5000);  // the rounds do reach the level paths
}

// ---------------------------------------------------------------- transforms

LevelScaleTables flat_tables() {
    // A weight of 16 in all positions is the flat scaling list, so each table entry becomes 16
    // times the standard's norm factor. The tests below rely on this for their expected values,
    // such as 16 * 10 = 160.
    std::array<std::array<std::uint8_t, 16>, 6> l4{};
    std::array<std::array<std::uint8_t, 64>, 6> l8{};
    for (auto& l : l4) l.fill(16);
    for (auto& l : l8) l.fill(16);
    LevelScaleTables t{};
    build_level_scale_tables(l4, l8, t);
    return t;
}

TEST(H264KernelsTransform, FlatLevelScale) {
    const LevelScaleTables t = flat_tables();
    // The entries follow the position in raster order: 160 where row and column are both even, 256
    // where both are odd and 208 elsewhere, that is 16 times 10, 16 and 13.
    const std::array<std::int32_t, 16> m0{160, 208, 160, 208, 208, 256, 208, 256, 160, 208, 160, 208, 208, 256, 208, 256};
    for (std::size_t list = 0; list < 6; ++list) {
        EXPECT_EQ(t.level_scale_4x4[list][0], m0);
        EXPECT_EQ(t.level_scale_8x8[list][0][0], 320);
    }
    // normAdjust8x8 position classes at m = 0 (weights 16): (0,0) 20, (1,1) 18,
    // (2,2) 32, (0,1) 19, (1,0) 19, (0,2) 25, (2,0) 25, (1,2) 24, (2,3) 24.
    const std::array<std::pair<int, int>, 9> pos{{{0, 20}, {9, 18}, {18, 32}, {1, 19}, {8, 19}, {2, 25}, {16, 25}, {10, 24}, {19, 24}}};
    // r is the raster index 8 * row + column, so 9 is (1,1), 18 is (2,2) and 19 is (2,3).
    for (auto [r, v] : pos) EXPECT_EQ(t.level_scale_8x8[0][0][std::size_t(r)], 16 * v) << r;
    EXPECT_EQ(t.level_scale_8x8[1][5][9], 16 * 32);
}

TEST(H264KernelsTransform, WeightsMultiplyIntoLevelScale) {
    std::array<std::array<std::uint8_t, 16>, 6> l4{};
    std::array<std::array<std::uint8_t, 64>, 6> l8{};
    for (std::size_t i = 0; i < 6; ++i) {
        // The weights grow with the position and with the list, so taking the neighbouring list or
        // position changes the product. The expected values also show that weights are indexed in
        // raster order: entry 5 belongs to (1,1), giving 8 * 23 = 184. In zigzag order that index
        // would be a different place.
        for (std::size_t r = 0; r < 16; ++r) l4[i][r] = std::uint8_t(r + 1 + i);
        for (std::size_t r = 0; r < 64; ++r) l8[i][r] = std::uint8_t(r + 1 + i);
    }
    LevelScaleTables t{};
    build_level_scale_tables(l4, l8, t);
    EXPECT_EQ(t.level_scale_4x4[2][3][5], (5 + 1 + 2) * 23);   // (1,1): class 1 of m 3
    EXPECT_EQ(t.level_scale_4x4[4][1][2], (2 + 1 + 4) * 11);   // (0,2): class 0 of m 1
    EXPECT_EQ(t.level_scale_8x8[3][2][63], (63 + 1 + 3) * 23);  // (7,7): class 1 of m 2
}

TEST(H264KernelsTransform, ScalingOfOneLevel) {
    const LevelScaleTables t = flat_tables();
    // Below qP 24 the product is rounded and shifted right, from there on shifted left. For qP 20
    // the row of 20 % 6 = 2 holds 208, and (208 + 1) >> 1 = 104. For -1 it is (-208 + 1) >> 1 =
    // -104, as the shift rounds down. qP 24 passes 160 through unchanged. The row handed to make()
    // has to be the one for qp % 6, since the scaler only adds the shift.
    const std::array<std::pair<int, int>, 4> luma{{{20, 104}, {23, 144}, {24, 160}, {28, 256}}};
    for (auto [qp, want] : luma) {
        const LevelScaler scale = LevelScaler::make(t.level_scale_4x4[0][std::size_t(qp % 6)].data(), qp, 4);
        EXPECT_EQ(scale(1, 0), want) << qp;
        EXPECT_EQ(scale(-1, 0), -want) << qp;
    }
    // 8x8: qP 36 gives LS unchanged, qP 30 halves with rounding.
    const LevelScaler s36 = LevelScaler::make(t.level_scale_8x8[0][0].data(), 36, 6);
    EXPECT_EQ(s36(1, 0), 320);
    EXPECT_EQ(s36(3, 8), 3 * 16 * 19);
    // For qP 30 this is (320 + 1) >> 1 = 160, and for qP 42 it is 320 << 1 = 640.
    EXPECT_EQ(scale_level_8x8(1, 320, 30), 160);
    EXPECT_EQ(scale_level_8x8(1, 320, 42), 640);
}

TEST(H264KernelsTransform, LumaDcTransform) {
    const LevelScaleTables t = flat_tables();
    // A lone DC of 1 transforms to 1 in all 16 places, so the result shows the scaling alone. The
    // right shift ends at qP 36: (256 + 2) >> 2 = 64 at 28, (288 + 1) >> 1 = 144 at 35, and 160
    // unshifted at 36.
    for (auto [qp, want] : std::array<std::pair<int, int>, 3>{{{28, 64}, {35, 144}, {36, 160}}}) {
        std::array<std::int32_t, 16> c{1};
        inverse_luma_dc_transform(c, qp, t.level_scale_4x4[0][std::size_t(qp % 6)][0]);
        for (auto v : c) EXPECT_EQ(v, want) << qp;
    }
    // X[0][1] = 1: F[i][j] = H[i][0] * H[1][j], so every row is (1, 1, -1, -1).
    std::array<std::int32_t, 16> c{};
    c[1] = 1;
    inverse_luma_dc_transform(c, 36, 160);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(c[std::size_t(4 * i + j)], j < 2 ? 160 : -160) << i << j;
}

TEST(H264KernelsTransform, ChromaDcTransform) {
    const LevelScaleTables t = flat_tables();
    std::array<std::int32_t, 4> c{1, 0, 0, 0};
    // Here the scaling has no rounding term: (256 << 4) >> 5 = 128, with 28 / 6 = 4 as the left
    // shift.
    inverse_chroma_dc_transform(c, 28, t.level_scale_4x4[1][28 % 6][0]);
    EXPECT_EQ(c, (std::array<std::int32_t, 4>{128, 128, 128, 128}));
    // x1 = 2 alone: F = (2, -2 / 2, -2); QPC 12: (2 * 160 << 2) >> 5 = 40.
    std::array<std::int32_t, 4> d{0, 2, 0, 0};
    inverse_chroma_dc_transform(d, 12, 160);
    EXPECT_EQ(d, (std::array<std::int32_t, 4>{40, -40, 40, -40}));
}

TEST(H264KernelsTransform, ChromaQp) {
    // The offset is added first, then the sum is clipped to 0..51, and only then is the table
    // read: 51 + 12 = 63 becomes 51 and yields 39, while 40 + 2 = 42 yields 37. Up to 29 the value
    // comes back unchanged.
    EXPECT_EQ(chroma_qp(51, 12), 39);
    EXPECT_EQ(chroma_qp(0, -12), 0);
    EXPECT_EQ(chroma_qp(29, 0), 29);
    EXPECT_EQ(chroma_qp(30, 0), 29);
    EXPECT_EQ(chroma_qp(34, 0), 32);
    EXPECT_EQ(chroma_qp(40, 2), 37);
    // The table may rise by at most one per step and never falls, so most slips in a single entry
    // are caught without listing the whole table again.
    for (std::size_t i = 1; i < 52; ++i) {
        EXPECT_GE(chroma_qp_table_8_15[i], chroma_qp_table_8_15[i - 1]);
        EXPECT_LE(chroma_qp_table_8_15[i] - chroma_qp_table_8_15[i - 1], 1);
    }
}

std::vector<std::uint8_t> add_4x4(const std::array<std::int32_t, 16>& c, std::uint8_t pred) {
    // Sixteen samples at stride 4 are the smallest destination the transform accepts. EXPECT is
    // used instead of ASSERT because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    std::vector<std::uint8_t> dst(16, pred);
    EXPECT_TRUE(inverse_transform_4x4_add(c, dst, 4));
    return dst;
}

TEST(H264KernelsTransform, Inverse4x4) {
    // DC 64 adds 1 everywhere; DC 640 on 250 clips to 255; DC -640 on 5 clips
    // to 0; DC -33 gives -1 ((h + 32) >> 6 rounds down).
    const std::array<std::tuple<int, int, int>, 4> dc{{{64, 100, 101}, {640, 250, 255}, {-640, 5, 0}, {-33, 100, 99}}};
    for (auto [coef, pred, want] : dc) {
        std::array<std::int32_t, 16> c{coef};
        for (auto v : add_4x4(c, std::uint8_t(pred))) EXPECT_EQ(v, want) << coef;
    }
    // Row 0, column 1 = 64: rows give (64, 32, -32, -64), residual (1, 1, 0, -1).
    std::array<std::int32_t, 16> c{};
    c[1] = 64;
    const auto out = add_4x4(c, 100);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out[std::size_t(4 * r + x)], (std::array<int, 4>{101, 101, 100, 99})[std::size_t(x)]);
}

TEST(H264KernelsTransform, Inverse4x4ClampsCoefficientsTo16Bits) {
    // 40000 and -40000 side by side act as 32767 and -32768: their row sum
    // is -1, so column 0 keeps the prediction (unclamped it would gain 113).
    std::array<std::int32_t, 16> big{40000, -40000}, clamped{32767, -32768};
    const auto a = add_4x4(big, 128), b = add_4x4(clamped, 128);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 128);
}

TEST(H264KernelsTransform, Inverse8x8) {
    std::array<std::int32_t, 64> c{64};
    std::vector<std::uint8_t> dst(64, 50);
    EXPECT_TRUE(inverse_transform_8x8_add(c, dst, 8));
    for (auto v : dst) EXPECT_EQ(v, 51);
    // Row 0, column 1 = 64: the butterfly gives (96, 80, 48, 24, -24, -48,
    // -80, -96) along the row, residual (2, 1, 1, 0, 0, -1, -1, -1).
    c = {};
    c[1] = 64;
    std::fill(dst.begin(), dst.end(), 50);
    EXPECT_TRUE(inverse_transform_8x8_add(c, dst, 8));
    // The residuals are not symmetric because (h + 32) >> 6 rounds halves up: 96 gives 128 >> 6 =
    // 2, while -96 gives -64 >> 6 = -1. Only row 0 of the coefficients is filled, so the vertical
    // pass repeats the same line in all eight rows.
    const std::array<int, 8> want{52, 51, 51, 50, 50, 49, 49, 49};
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[std::size_t(8 * r + x)], want[std::size_t(x)]) << r << x;
}

TEST(H264KernelsTransform, TooSmallDestinationIsNotWritten) {
    std::array<std::int32_t, 16> c{64};
    // A 4x4 block at stride 4 needs 3 * 4 + 4 = 16 samples, so 15 is one short. The second buffer
    // is large enough, but a stride of 3 is narrower than a row of the block and would make rows
    // overlap. The 8x8 buffer below has 63 of the 64 samples needed.
    std::vector<std::uint8_t> dst(15, 7);
    EXPECT_FALSE(inverse_transform_4x4_add(c, dst, 4));
    std::vector<std::uint8_t> wide(64, 7);
    EXPECT_FALSE(inverse_transform_4x4_add(c, wide, 3));
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto v) { return v == 7; }));
    std::array<std::int32_t, 64> c8{64};
    std::vector<std::uint8_t> d8(8 * 7 + 7, 7);
    EXPECT_FALSE(inverse_transform_8x8_add(c8, d8, 8));
}

// ---------------------------------------------------------------- intra

constexpr IntraAvailability kAll{true, true, true, true};

// A 4x4 block at (4, 4) of a 16x12 plane with top 10..80, left 15..45, corner 5.
Plane plane_4x4() {
    // Samples that are not set stay 0, so a predictor that reads the wrong place produces values
    // visibly too low. The row above has eight samples: four over the block and four to its
    // top-right.
    Plane p(16, 12, 0);
    for (int i = 0; i < 8; ++i) p.at(4 + i, 3) = std::uint8_t(10 * (i + 1));
    for (int i = 0; i < 4; ++i) p.at(3, 4 + i) = std::uint8_t(15 + 10 * i);
    p.at(3, 3) = 5;
    return p;
}

std::array<int, 16> block4(Plane& p, int x, int y) {
    std::array<int, 16> out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[std::size_t(4 * r + c)] = p.at(x + c, y + r);
    return out;
}

TEST(H264KernelsIntra, FourByFourModes) {
    // Equations 8-46 to 8-70 worked out for this neighbourhood.
    const std::array<std::array<int, 16>, 9> want{{
        {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40},
        {15, 15, 15, 15, 25, 25, 25, 25, 35, 35, 35, 35, 45, 45, 45, 45},
        {28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
        {20, 30, 40, 50, 30, 40, 50, 60, 40, 50, 60, 70, 50, 60, 70, 78},
        {9, 11, 20, 30, 15, 9, 11, 20, 25, 15, 9, 11, 35, 25, 15, 9},
        {8, 15, 25, 35, 9, 11, 20, 30, 15, 8, 15, 25, 25, 9, 11, 20},
        {10, 9, 11, 20, 20, 15, 10, 9, 30, 25, 20, 15, 40, 35, 30, 25},
        {15, 25, 35, 45, 20, 30, 40, 50, 25, 35, 45, 55, 30, 40, 50, 60},
        {20, 25, 30, 35, 30, 35, 40, 43, 40, 43, 45, 45, 45, 45, 45, 45},
    }};
    // The rows of the table are indexed by mode number. The plane is built anew for each mode so
    // that samples a mode fails to write show up as 0 and not as leftovers of the mode before.
    // Example for mode 2, the mean of both sides: (100 + 120 + 4) >> 3 = 28.
    for (std::uint8_t mode = 0; mode < 9; ++mode) {
        Plane p = plane_4x4();
        predict_intra_4x4(p.s, p.stride, 4, 4, mode, kAll);
        EXPECT_EQ(block4(p, 4, 4), want[mode]) << int(mode);
    }
}

TEST(H264KernelsIntra, FourByFourSubstitutes) {
    // No top-right: p[4..7, -1] are copies of p[3, -1] = 40, so
    // Diagonal_Down_Left ends in 40s.
    Plane p = plane_4x4();
    // The four flags stand for left, top, top-left and top-right, in this order. The plane still
    // holds 50..80 at the top-right, so reading it in spite of the flag would show up as values
    // above 40.
    predict_intra_4x4(p.s, p.stride, 4, 4, kIntraDiagonalDownLeft, {true, true, true, false});
    EXPECT_EQ(block4(p, 4, 4), (std::array<int, 16>{20, 30, 38, 40, 30, 38, 40, 40, 38, 40, 40, 40, 40, 40, 40, 40}));
    // DC from one side, or 128 from none.
    const std::array<std::pair<IntraAvailability, int>, 3> dc{{{{true, false, false, false}, 30},
                                                               {{false, true, false, true}, 25},
                                                               {{false, false, true, true}, 128}}};
    // The corner flags are set in some cases to show that DC ignores them: it depends on left and
    // top alone. Left only gives (120 + 2) >> 2 = 30 and top only (100 + 2) >> 2 = 25.
    for (auto [avail, v] : dc) {
        Plane q = plane_4x4();
        predict_intra_4x4(q.s, q.stride, 4, 4, kIntraDc, avail);
        EXPECT_EQ(block4(q, 4, 4), (std::array<int, 16>{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v})) << v;
    }
    // Without top, Vertical reads the 128 substitutes.
    Plane q = plane_4x4();
    predict_intra_4x4(q.s, q.stride, 4, 4, kIntraVertical, {true, false, true, true});
    EXPECT_EQ(block4(q, 4, 4)[0], 128);
}

TEST(H264KernelsIntra, BlockAvailability) {
    const IntraNeighbourMbs none{};
    const IntraNeighbourMbs all{true, true, true, true};
    const IntraNeighbourMbs no_top_right{true, true, true, false};
    // top_right inside the macroblock: decoding order decides.
    EXPECT_FALSE(intra_4x4_availability(all, 1, 1).top_right);
    // The arguments are the column and row of the 4x4 block. Blocks are decoded in four 8x8 groups
    // of four, so (2,1) is number 6 and its top-right (3,0) is number 5, already decoded. For
    // (1,1), number 3, the top-right (2,0) is number 4 and not there yet. For (3,2) it lies in the
    // macroblock to the right, which comes later.
    EXPECT_TRUE(intra_4x4_availability(all, 2, 1).top_right);
    EXPECT_TRUE(intra_4x4_availability(all, 0, 2).top_right);
    EXPECT_FALSE(intra_4x4_availability(all, 1, 3).top_right);
    EXPECT_FALSE(intra_4x4_availability(all, 3, 2).top_right);
    EXPECT_TRUE(intra_4x4_availability(all, 3, 0).top_right);
    EXPECT_FALSE(intra_4x4_availability(no_top_right, 3, 0).top_right);
    // The top-right of (2,0) lies above the macroblock, not diagonally from it, so the flag of the
    // top-right neighbour does not matter.
    EXPECT_TRUE(intra_4x4_availability(no_top_right, 2, 0).top_right);
    // Inside the macroblock everything but the outside edges is available.
    const IntraAvailability inner = intra_4x4_availability(none, 1, 1);
    EXPECT_TRUE(inner.left && inner.top && inner.top_left);
    const IntraAvailability corner = intra_4x4_availability(none, 0, 0);
    EXPECT_FALSE(corner.left || corner.top || corner.top_left || corner.top_right);
    // The corner of a block on the edge belongs to the neighbour on that side: for (1,0) the
    // macroblock above, for (0,1) the one on the left. Only (0,0) depends on the diagonal
    // neighbour.
    EXPECT_TRUE(intra_4x4_availability({false, true, false, false}, 1, 0).top_left);
    EXPECT_TRUE(intra_4x4_availability({true, false, false, false}, 0, 1).top_left);
    // 8x8 blocks.
    EXPECT_TRUE(intra_8x8_availability(all, 1).top_right);
    EXPECT_FALSE(intra_8x8_availability(no_top_right, 1).top_right);
    EXPECT_TRUE(intra_8x8_availability(none, 2).top_right);
    EXPECT_FALSE(intra_8x8_availability(all, 3).top_right);
    // Prediction of a whole macroblock uses no top-right samples, so the flag stays false even
    // when that neighbour is available.
    EXPECT_FALSE(intra_mb_availability(all).top_right);
}

// An 8x8 block at (8, 8) of a 32x24 plane.
Plane plane_8x8() {
    Plane p(32, 24, 0);
    // The squares make the samples jump about, so that neighbouring positions differ and an index
    // off by one changes the result. The remainders keep the top within 20..219 and the left
    // within 30..209, which fits a byte.
    for (int i = 0; i < 16; ++i) p.at(8 + i, 7) = std::uint8_t((7 * i * i + 3 * i) % 200 + 20);
    for (int i = 0; i < 8; ++i) p.at(7, 8 + i) = std::uint8_t((11 * i * i + 5) % 180 + 30);
    p.at(7, 7) = 90;
    return p;
}

TEST(H264KernelsIntra, EightByEightFilteringAndModes) {
    Plane p = plane_8x8();
    // Filtering is a separate step after gathering and gets the same flags, since it has to know
    // which samples are real. The plane stays unfiltered; predict_intra_8x8 below filters by
    // itself. Examples: top[0] is (90 + 2 * 20 + 30 + 2) >> 2 = 40, and the corner is (35 + 2 * 90
    // + 20 + 2) >> 2 = 59.
    const IntraSamples raw = gather_intra_samples(p.s, p.stride, 8, 8, 8, kAll);
    const IntraSamples f = filter_intra_8x8_samples(raw, kAll);
    // Equations 8-78 to 8-88.
    EXPECT_EQ(f.top, (std::array<std::int32_t, 16>{40, 34, 58, 96, 148, 164, 144, 138, 146, 168, 154, 104, 68, 46, 38, 39}));
    EXPECT_EQ(f.left, (std::array<std::int32_t, 8>{52, 52, 85, 95, 82, 91, 77, 43}));
    EXPECT_EQ(f.top_left, 59);
    // Equations 8-89 to 8-113 on the filtered samples: first row, last row.
    const std::array<std::array<int, 16>, 9> want{{
        {40, 34, 58, 96, 148, 164, 144, 138, 40, 34, 58, 96, 148, 164, 144, 138},
        {52, 52, 52, 52, 52, 52, 52, 52, 43, 43, 43, 43, 43, 43, 43, 43},
        {87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87},
        {42, 62, 100, 139, 155, 148, 142, 150, 150, 159, 145, 108, 72, 50, 40, 39},
        {53, 43, 42, 62, 100, 139, 155, 148, 72, 85, 88, 89, 79, 60, 54, 53},
        {50, 37, 46, 77, 122, 156, 154, 141, 85, 89, 60, 53, 43, 42, 62, 100},
        {56, 53, 43, 42, 62, 100, 139, 155, 60, 72, 84, 85, 87, 88, 89, 89},
        {37, 46, 77, 122, 156, 154, 141, 142, 139, 155, 148, 142, 150, 159, 145, 108},
        {52, 60, 69, 79, 90, 89, 89, 88, 43, 43, 43, 43, 43, 43, 43, 43},
    }};
    for (std::uint8_t mode = 0; mode < 9; ++mode) {
        Plane q = plane_8x8();
        predict_intra_8x8(q.s, q.stride, 8, 8, mode, kAll);
        std::array<int, 16> got{};
        for (int x = 0; x < 8; ++x) {
            got[std::size_t(x)] = q.at(8 + x, 8);
            got[std::size_t(8 + x)] = q.at(8 + x, 15);
        }
        EXPECT_EQ(got, want[mode]) << int(mode);
    }
}

TEST(H264KernelsIntra, EightByEightFilteringWithMissingSides) {
    Plane p = plane_8x8();
    // Top without top-right: the last 9 top samples equal p[7, -1], so
    // p'[15, -1] = p[7, -1].
    const IntraAvailability no_tr{true, true, true, false};
    const IntraSamples f = filter_intra_8x8_samples(gather_intra_samples(p.s, p.stride, 8, 8, 8, no_tr), no_tr);
    EXPECT_EQ(f.top[15], p.at(15, 7));
    // No top: the 16 top samples stay 128 while the left column is filtered,
    // its first sample with p[-1, -1] (8-85); p'[-1, -1] by 8-83.
    const IntraAvailability no_top{true, false, true, false};
    const IntraSamples g = filter_intra_8x8_samples(gather_intra_samples(p.s, p.stride, 8, 8, 8, no_top), no_top);
    for (auto v : g.top) EXPECT_EQ(v, 128);
    EXPECT_EQ(g.left[0], (90 + 2 * 35 + 46 + 2) >> 2);
    EXPECT_EQ(g.top_left, (3 * 90 + 35 + 2) >> 2);
    // Top-left alone stays raw; no top-left: the 3:1 forms of 8-79 and 8-86.
    const IntraAvailability corner{false, false, true, false};
    EXPECT_EQ(filter_intra_8x8_samples(gather_intra_samples(p.s, p.stride, 8, 8, 8, corner), corner).top_left, 90);
    const IntraAvailability no_corner{true, true, false, true};
    const IntraSamples h = filter_intra_8x8_samples(gather_intra_samples(p.s, p.stride, 8, 8, 8, no_corner), no_corner);
    // The plane still holds 90 in the corner. Using it despite the flag would give 40 here in
    // place of 23, and 52 in place of 38 for the left sample.
    EXPECT_EQ(h.top[0], (3 * 20 + 30 + 2) >> 2);
    EXPECT_EQ(h.left[0], (3 * 35 + 46 + 2) >> 2);
}

TEST(H264KernelsIntra, SixteenBySixteen) {
    // First macroblock of a slice: DC gives 128; Vertical reads 0 for the
    // missing top.
    Plane p(32, 32, 9);
    predict_intra_16x16(p.s, p.stride, 0, 0, kIntra16x16Dc, {});
    EXPECT_TRUE(std::all_of(p.s.begin(), p.s.begin() + 16, [](auto v) { return v == 128; }));
    EXPECT_EQ(p.at(15, 15), 128);
    EXPECT_EQ(p.at(16, 0), 9);
    // The plane holds 9 above this block, so the 0 shows that the flag is obeyed. Note the
    // difference from the 4x4 predictor, which substitutes 128 for a missing top.
    predict_intra_16x16(p.s, p.stride, 16, 16, kIntra16x16Vertical, {true, false, false, false});
    EXPECT_EQ(p.at(20, 20), 0);

    // Plane on top 100 + 2x, left 100 + 3y, corner 98: H = 816, V = 1216,
    // b = 64, c = 95, a = 4400.
    Plane q(32, 32, 0);
    for (int i = 0; i < 16; ++i) {
        q.at(16 + i, 15) = std::uint8_t(100 + 2 * i);
        q.at(15, 16 + i) = std::uint8_t(100 + 3 * i);
    }
    // 98 continues the top ramp backwards but is one more than the 97 the left ramp would need.
    // That is why V is 1216 and not 6 * 204 = 1224: the outermost difference is 47 instead of 48
    // and has weight 8.
    q.at(15, 15) = 98;
    predict_intra_16x16(q.s, q.stride, 16, 16, kIntra16x16Plane, {true, true, true, false});
    // Each sample is (a + b * (x - 7) + c * (y - 7) + 16) >> 5. At (0,0) of the block this is
    // (4400 - 448 - 665 + 16) >> 5 = 103, at (7,7) 4416 >> 5 = 138, and at (15,15) (4400 + 512 +
    // 760 + 16) >> 5 = 177.
    EXPECT_EQ(q.at(16, 16), 103);
    EXPECT_EQ(q.at(23, 23), 138);
    EXPECT_EQ(q.at(31, 31), 177);
    // DC of both sides: (sum 1840 + sum 1960 + 16) >> 5 = 119; top only 115.
    predict_intra_16x16(q.s, q.stride, 16, 16, kIntra16x16Dc, {true, true, true, false});
    EXPECT_EQ(q.at(20, 20), 119);
    predict_intra_16x16(q.s, q.stride, 16, 16, kIntra16x16Dc, {false, true, false, false});
    EXPECT_EQ(q.at(31, 16), 115);
    predict_intra_16x16(q.s, q.stride, 16, 16, kIntra16x16Horizontal, {true, true, true, false});
    EXPECT_EQ(q.at(31, 16 + 5), 115);

    // A plane that overshoots clips to 0 and 255.
    Plane r(32, 32, 0);
    // Zeros in the first half and 255 in the second make the steepest slope: H and V are 255 * 36
    // = 9180, b and c 717 and a 8160. The last sample would be 19648 >> 5 = 614 and the first one
    // is negative, so both ends need the clip.
    for (int i = 8; i < 16; ++i) {
        r.at(16 + i, 15) = 255;
        r.at(15, 16 + i) = 255;
    }
    predict_intra_16x16(r.s, r.stride, 16, 16, kIntra16x16Plane, {true, true, true, false});
    EXPECT_EQ(r.at(16, 16), 0);
    EXPECT_EQ(r.at(31, 31), 255);
}

TEST(H264KernelsIntra, Chroma) {
    // DC with the left side only: the right-hand 4x4 blocks take the left
    // samples of their own rows.
    Plane p(16, 16, 0);
    for (int i = 0; i < 8; ++i) p.at(7, 8 + i) = std::uint8_t(i < 4 ? 40 : 80);
    predict_intra_chroma(p.s, p.stride, 8, 8, kIntraChromaDc, {true, false, false, false});
    EXPECT_EQ(p.at(12, 8), 40);
    EXPECT_EQ(p.at(12, 12), 80);
    EXPECT_EQ(p.at(8, 12), 80);
    // Both sides: top-left and bottom-right blocks average both, top-right
    // takes the top, bottom-left the left.
    for (int i = 0; i < 8; ++i) p.at(8 + i, 7) = std::uint8_t(i < 4 ? 10 : 20);
    predict_intra_chroma(p.s, p.stride, 8, 8, kIntraChromaDc, {true, true, true, false});
    // The first block averages its own four top and left samples, (4 * 10 + 4 * 40 + 4) >> 3 = 25,
    // and the last one (4 * 20 + 4 * 80 + 4) >> 3 = 50.
    EXPECT_EQ(p.at(8, 8), 25);
    EXPECT_EQ(p.at(12, 8), 20);
    EXPECT_EQ(p.at(8, 12), 80);
    EXPECT_EQ(p.at(12, 12), 50);
    // Top only: bottom-left falls back to the top samples above it.
    predict_intra_chroma(p.s, p.stride, 8, 8, kIntraChromaDc, {false, true, false, false});
    EXPECT_EQ(p.at(8, 12), 10);

    // Plane on top 50 + 5x, left 60 - 4y, corner 45: H = 300, V = -164,
    // b = 159, c = -87, a = 1872.
    Plane q(16, 16, 0);
    for (int i = 0; i < 8; ++i) {
        q.at(8 + i, 7) = std::uint8_t(50 + 5 * i);
        q.at(7, 8 + i) = std::uint8_t(60 - 4 * i);
    }
    q.at(7, 7) = 45;
    predict_intra_chroma(q.s, q.stride, 8, 8, kIntraChromaPlane, {true, true, true, false});
    // c is (34 * -164 + 32) >> 6 = -5544 >> 6, which rounds down to -87; a division would give
    // -86. The first sample is then (1872 - 3 * 159 + 3 * 87 + 16) >> 5 = 52.
    EXPECT_EQ(q.at(8, 8), 52);
    EXPECT_EQ(q.at(15, 15), 68);
    EXPECT_EQ(q.at(15, 8), 87);
    predict_intra_chroma(q.s, q.stride, 8, 8, kIntraChromaVertical, {true, true, true, false});
    EXPECT_EQ(q.at(15, 15), 85);
    predict_intra_chroma(q.s, q.stride, 8, 8, kIntraChromaHorizontal, {true, true, true, false});
    EXPECT_EQ(q.at(8, 15), 32);
}

// ---------------------------------------------------------------- deblocking

TEST(H264KernelsDeblock, Tables) {
    EXPECT_EQ(alpha_table_8_16[15], 0);
    EXPECT_EQ(alpha_table_8_16[16], 4);
    EXPECT_EQ(alpha_table_8_16[17], 4);
    EXPECT_EQ(alpha_table_8_16[51], 255);
    EXPECT_EQ(beta_table_8_16[16], 2);
    EXPECT_EQ(beta_table_8_16[51], 18);
    EXPECT_EQ(tc0_table_8_17[17][2], 1);
    EXPECT_EQ(tc0_table_8_17[51][0], 13);
    EXPECT_EQ(tc0_table_8_17[51][2], 25);
    // Thresholds must not fall as the index grows, and tC0 must not fall as bS grows from 1 to 3,
    // which are columns 0..2. This catches slips in the entries that are not compared one by one
    // above.
    for (std::size_t i = 1; i < 52; ++i) {
        EXPECT_GE(alpha_table_8_16[i], alpha_table_8_16[i - 1]);
        EXPECT_GE(beta_table_8_16[i], beta_table_8_16[i - 1]);
        for (std::size_t b = 0; b < 3; ++b) EXPECT_GE(tc0_table_8_17[i][b], tc0_table_8_17[i - 1][b]);
        EXPECT_LE(tc0_table_8_17[i][0], tc0_table_8_17[i][1]);
        EXPECT_LE(tc0_table_8_17[i][1], tc0_table_8_17[i][2]);
    }
}

TEST(H264KernelsDeblock, Thresholds) {
    const std::array<std::uint8_t, 4> bs1{1, 1, 1, 1};
    // An edge is skipped as a whole when its four strengths are all 0, or when alpha or beta is 0,
    // as no difference can be below 0. The next two lines reach this through one index each, 15
    // being the last with a zero threshold.
    EXPECT_FALSE(edge_thresholds(30, 30, 0, 0, {0, 0, 0, 0}).filter);
    EXPECT_FALSE(edge_thresholds(15, 15, 0, 0, bs1).filter);   // indexA 15
    EXPECT_FALSE(edge_thresholds(30, 30, 0, -15, bs1).filter); // indexB 15
    const EdgeThresholds t = edge_thresholds(29, 30, 0, 0, {0, 1, 2, 3});  // qPav 30
    EXPECT_TRUE(t.filter);
    EXPECT_EQ(t.alpha, 25);
    EXPECT_EQ(t.beta, 8);
    // A segment with bS 0 gets tC0 -1, which keeps it apart from a filtered segment whose tC0 is
    // 0.
    EXPECT_EQ(t.tc0, (std::array<std::int8_t, 4>{-1, 1, 1, 2}));
    EXPECT_FALSE(t.strong);
    const EdgeThresholds s = edge_thresholds(51, 51, 12, 12, {4, 4, 4, 4});  // index clipped to 51
    EXPECT_EQ(s.alpha, 255);
    EXPECT_EQ(s.beta, 18);
    EXPECT_TRUE(s.strong);
}

// A 16x16 luma plane (or 8x8 chroma) split by a vertical edge at x = 8
// (luma) / 4 (chroma) into p and q halves; returns one line after filtering.
std::array<int, 8> filter_step(int p, int q, int qp, std::array<std::uint8_t, 4> bs, bool chroma, bool vertical,
                               int line = 0, int offset_a = 0) {
    const int size = chroma ? 8 : 16, edge = chroma ? 4 : 8;
    Plane pl{std::size_t(size), std::size_t(size)};
    // The plane is flat on both sides of the step, so the result depends only on p, q and the
    // thresholds. The eight returned samples run across the edge from p3 to p0 and then from q0 to
    // q3; line picks the position along the edge.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) pl.at(x, y) = std::uint8_t(((vertical ? x : y) < edge) ? p : q);
    const EdgeThresholds t = edge_thresholds(qp, qp, offset_a, 0, bs);
    const bool ok = chroma ? filter_chroma_edge(pl.s, pl.stride, vertical ? edge : 0, vertical ? 0 : edge, vertical, t)
                           : filter_luma_edge(pl.s, pl.stride, vertical ? edge : 0, vertical ? 0 : edge, vertical, t);
    EXPECT_TRUE(ok);
    std::array<int, 8> out{};
    for (int i = 0; i < 8; ++i) {
        const int a = edge - 4 + i;
        out[std::size_t(i)] = vertical ? pl.at(a, line) : pl.at(line, a);
    }
    return out;
}

TEST(H264KernelsDeblock, LumaStepEdges) {
    struct Case {
        const char* name;
        int p, q, qp;
        std::uint8_t bs;
        std::array<int, 8> want;
    };
    // qP 30: alpha 25, beta 8, tC0 1 for bS 1.
    const std::vector<Case> cases{
        // bS 1: tC = 3, delta 5 -> 3; p1/q1 move by tC0 = 1.
        {"bS 1", 100, 110, 30, 1, {100, 100, 101, 103, 107, 109, 110, 110}},
        // bS 4, |p0 - q0| = 10 >= (25 >> 2) + 2: only p0 and q0 (3-tap form).
        {"bS 4 wide step", 100, 110, 30, 4, {100, 100, 100, 103, 108, 110, 110, 110}},
        // bS 4, step 6 < 8: the strong filter on three samples each side.
        {"bS 4 strong", 100, 106, 30, 4, {100, 101, 102, 102, 104, 105, 105, 106}},
        // A real edge (|p0 - q0| >= alpha) stays.
        {"bS 4 real edge", 50, 110, 30, 4, {50, 50, 50, 50, 110, 110, 110, 110}},
        // indexA 16: alpha 4, beta 2; a step of 3 takes the weak bS 4 form,
        // a step of 4 stays.
        {"alpha 4 step 3", 100, 103, 16, 4, {100, 100, 100, 101, 102, 103, 103, 103}},
        {"alpha 4 step 4", 100, 104, 16, 4, {100, 100, 100, 100, 104, 104, 104, 104}},
    };
    for (const auto& c : cases)
        for (bool vertical : {true, false})
            for (int line : {0, 15})
                EXPECT_EQ(filter_step(c.p, c.q, c.qp, {c.bs, c.bs, c.bs, c.bs}, false, vertical, line), c.want)
                    << c.name << (vertical ? " vertical" : " horizontal") << " line " << line;
}

TEST(H264KernelsDeblock, SegmentsKeepTheirOwnStrength) {
    // Segment 0 has bS 0: lines 0..3 stay. Segment 3 has bS 3 (tC0 2 at
    // qP 30): tC = 4, delta 5 -> 4; the p1 term 2 and q1 term -3 clip to +-2.
    const std::array<std::uint8_t, 4> bs{0, 1, 1, 3};
    EXPECT_EQ(filter_step(100, 110, 30, bs, false, true, 2), (std::array<int, 8>{100, 100, 100, 100, 110, 110, 110, 110}));
    EXPECT_EQ(filter_step(100, 110, 30, bs, false, true, 4), (std::array<int, 8>{100, 100, 101, 103, 107, 109, 110, 110}));
    EXPECT_EQ(filter_step(100, 110, 30, bs, false, true, 12), (std::array<int, 8>{100, 100, 102, 104, 106, 108, 110, 110}));
    // A bS 0 segment stays unfiltered on a bS 4 edge too.
    EXPECT_EQ(filter_step(100, 106, 30, {4, 4, 0, 4}, false, true, 9), (std::array<int, 8>{100, 100, 100, 100, 106, 106, 106, 106}));
    EXPECT_EQ(filter_step(100, 106, 30, {4, 4, 0, 4}, true, true, 5), (std::array<int, 8>{100, 100, 100, 100, 106, 106, 106, 106}));
}

TEST(H264KernelsDeblock, ChromaStepEdges) {
    // bS 1 at qP 30: tC = tC0 + 1 = 2, delta 5 -> 2; only p0 and q0 change.
    for (bool vertical : {true, false}) {
        EXPECT_EQ(filter_step(100, 110, 30, {1, 1, 1, 1}, true, vertical, 0),
                  (std::array<int, 8>{100, 100, 100, 102, 108, 110, 110, 110}));
        // bS 4: p0' = (2p1 + p0 + q1 + 2) >> 2, q0' likewise.
        EXPECT_EQ(filter_step(100, 106, 30, {4, 4, 4, 4}, true, vertical, 7),
                  (std::array<int, 8>{100, 100, 100, 102, 105, 106, 106, 106}));
    }
    // Lines 2k and 2k + 1 take segment k.
    EXPECT_EQ(filter_step(100, 110, 30, {1, 0, 1, 1}, true, true, 2)[3], 100);
    EXPECT_EQ(filter_step(100, 110, 30, {1, 0, 1, 1}, true, true, 3)[3], 100);
    EXPECT_EQ(filter_step(100, 110, 30, {1, 0, 1, 1}, true, true, 4)[3], 102);
}

TEST(H264KernelsDeblock, WindowOutsideThePlaneIsLeftAlone) {
    Plane pl(16, 16, 0);
    // The step lies right at x = 2 and is small enough for bS 4 to smooth it, so an unchanged
    // plane shows that the call was refused and not that there was nothing to filter. At x = 2
    // only two columns are left on the p side, and at 14 only two rows or columns on the q side.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) pl.at(x, y) = std::uint8_t(x < 2 ? 100 : 110);
    const auto before = pl.s;
    const EdgeThresholds t = edge_thresholds(30, 30, 0, 0, {4, 4, 4, 4});
    EXPECT_FALSE(filter_luma_edge(pl.s, pl.stride, 2, 0, true, t));
    EXPECT_FALSE(filter_luma_edge(pl.s, pl.stride, 0, 14, false, t));
    EXPECT_FALSE(filter_chroma_edge(pl.s, pl.stride, 14, 0, true, t));
    EXPECT_EQ(pl.s, before);
}

BlockMotion one_list(bool list1, std::uint32_t ref, std::int16_t mx, std::int16_t my) {
    BlockMotion m;
    // pack_references takes the list 0 picture first. kNoReference marks the unused list, whose
    // vector must then have no influence on the comparison.
    m.refs = list1 ? pack_references(kNoReference, ref) : pack_references(ref, kNoReference);
    (list1 ? m.mv_l1 : m.mv_l0) = {mx, my};
    return m;
}

BlockMotion bi(std::uint32_t r0, std::array<std::int16_t, 2> v0, std::uint32_t r1, std::array<std::int16_t, 2> v1) {
    return BlockMotion{pack_references(r0, r1), v0, v1};
}

TEST(H264KernelsDeblock, MotionDiffers) {
    struct Case {
        const char* name;
        BlockMotion p, q;
        bool differs;
    };
    // References are compared as pictures, whatever list they come from, and a vector difference
    // of 4 in either component is the first that counts. With two different pictures the vectors
    // are paired by picture: in the crossed close case 7 moves by (1, 0) and 8 by (0, 1). With one
    // picture used twice both pairings are tried, and the blocks differ only if neither is close.
    const std::vector<Case> cases{
        {"identical", one_list(false, 7, 10, 10), one_list(false, 7, 10, 10), false},
        {"horizontal 4 apart", one_list(false, 7, 10, 10), one_list(false, 7, 14, 10), true},
        {"horizontal 3 apart", one_list(false, 7, 10, 10), one_list(false, 7, 13, 10), false},
        {"vertical -4 apart", one_list(false, 7, 10, 10), one_list(false, 7, 10, 6), true},
        {"other picture", one_list(false, 7, 0, 0), one_list(false, 8, 0, 0), true},
        {"same picture from list 0 and list 1", one_list(false, 7, 1, 1), one_list(true, 7, 2, 2), false},
        {"out-of-list reference equals only itself", one_list(false, kReferenceOutOfList, 0, 0),
         one_list(false, kReferenceOutOfList, 1, 0), false},
        {"out-of-list against a picture", one_list(false, kReferenceOutOfList, 0, 0), one_list(false, 7, 0, 0), true},
        {"one against two vectors", one_list(false, 7, 0, 0), bi(7, {0, 0}, 8, {0, 0}), true},
        {"no vectors", bi(kNoReference, {0, 0}, kNoReference, {5, 5}), BlockMotion{}, false},
        {"bi in order, close", bi(7, {0, 0}, 8, {4, 4}), bi(7, {3, 3}, 8, {1, 1}), false},
        {"bi in order, list 1 far", bi(7, {0, 0}, 8, {4, 4}), bi(7, {0, 0}, 8, {8, 4}), true},
        {"bi crossed, close", bi(7, {0, 0}, 8, {20, 20}), bi(8, {20, 21}, 7, {1, 0}), false},
        {"bi crossed, far", bi(7, {0, 0}, 8, {20, 20}), bi(8, {0, 0}, 7, {20, 20}), true},
        {"bi other pictures", bi(7, {0, 0}, 8, {0, 0}), bi(7, {0, 0}, 9, {0, 0}), true},
        {"bi one picture twice, swapped vectors", bi(7, {0, 0}, 7, {16, 0}), bi(7, {16, 0}, 7, {0, 0}), false},
        {"bi one picture twice, far", bi(7, {0, 0}, 7, {16, 0}), bi(7, {0, 8}, 7, {16, 0}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(motion_differs(c.p, c.q), c.differs) << c.name;
        // Which block is p and which is q must not matter, so each case is run both ways.
        EXPECT_EQ(motion_differs(c.q, c.p), c.differs) << c.name << " (swapped)";
    }
}

}  // namespace
}  // namespace h264_kernels_test
}  // namespace ostrel::video::h264
