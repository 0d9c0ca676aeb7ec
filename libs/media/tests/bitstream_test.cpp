/*
 * Checks bit-level reading and NAL unit handling against small hand-worked byte strings. Bit
 * patterns are written as text, packed by bits() and read back through a BitReader, so each
 * expected value can be followed on paper. The NAL half strips emulation prevention bytes and
 * splits streams by start code or length prefix, comparing copies made by units(). The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include "ostrel/media/bitstream.hpp"

namespace bitstream_test {

using namespace ostrel::media;
using B = std::vector<std::uint8_t>;

namespace {

// Packs a string of '0'/'1' characters into bytes, MSB first, zero padded.
B bits(const std::string& s) {
    // Rounds up to whole bytes: 12 characters give (12 + 7) / 8 = 2 bytes, the last four bits
    // staying zero.
    B out((s.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    }
    return out;
}

// Copies the spans into owning vectors, because std::span has no operator== to compare contents
// with.
std::vector<B> units(const std::vector<std::span<const std::uint8_t>>& spans) {
    std::vector<B> out;
    for (auto s : spans) out.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace

TEST(BitReader, StopBitAndMoreRbspData) {
    const B one{0x80};
    BitReader a(one);
    EXPECT_EQ(a.stop_bit(), 0u);
    EXPECT_FALSE(a.more_rbsp_data());
    const B zeros{0x00, 0x00};
    BitReader b(zeros);
    EXPECT_FALSE(b.stop_bit().has_value());
    EXPECT_FALSE(b.more_rbsp_data());
    // The last set bit is in 0x10, at index 3 of the second byte, so the stop bit is at 8 + 3 =
    // 11.
    const B tail{0xAB, 0x10};
    BitReader c(tail);
    EXPECT_EQ(c.stop_bit(), 11u);
    EXPECT_TRUE(c.more_rbsp_data());
}

TEST(BitReader, FieldsAndFailuresLeavePosition) {
    BitReader empty({});
    EXPECT_EQ(empty.read_bits(0), 0u);
    ASSERT_FALSE(empty.read_bit());
    EXPECT_EQ(message(empty.read_bit().error()), "unexpected end of bitstream");

    const B d{0xA5};
    BitReader r(d);
    // A failed read must consume nothing, or the 8-bit read below would not see the whole byte.
    EXPECT_FALSE(r.read_bits(12));
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.read_bits(8), 0xA5u);

    const B w{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
    BitReader x(w);
    EXPECT_EQ(x.read_bits(4), 0x1u);
    // Starts at bit 4, so the value straddles five bytes. With the next read, 4 + 32 + 36 = 72
    // bits use up all nine bytes.
    EXPECT_EQ(x.read_bits(32), 0x23456789u);
    EXPECT_EQ(x.read_bits64(36), 0xABCDEF011ull);
    BitReader y(w);
    EXPECT_EQ(y.read_bits(40), 0x3456789Au);  // low 32 bits of a 40-bit field
    EXPECT_EQ(y.position(), 40u);
}

TEST(BitReader, ExpGolomb) {
    const B d = bits("1" "010" "011" "00100");
    BitReader u(d);
    EXPECT_EQ(u.read_ue(), 0u);
    EXPECT_EQ(u.read_ue(), 1u);
    EXPECT_EQ(u.read_ue(), 2u);
    EXPECT_EQ(u.read_ue(), 3u);
    BitReader s(d);
    // The same codes 0, 1, 2, 3 map to signed values in the order 0, 1, -1, 2.
    EXPECT_EQ(s.read_se(), 0);
    EXPECT_EQ(s.read_se(), 1);
    EXPECT_EQ(s.read_se(), -1);
    EXPECT_EQ(s.read_se(), 2);

    // 32 leading zeros give 2^32 - 1 plus a suffix of 2^32 - 1, which is 2^33 - 2. That fits only
    // the 64-bit read.
    const B big = bits(std::string(32, '0') + "1" + std::string(32, '1'));
    BitReader a(big);
    EXPECT_EQ(a.read_ue64(), (1ull << 33) - 2);
    BitReader b(big);
    EXPECT_EQ(b.read_ue().error(), BitstreamError::InvalidExpGolomb);
    BitReader c(big);
    EXPECT_EQ(message(c.read_se().error()), "invalid Exp-Golomb code");

    // 33 zeros are over the prefix limit, which is reported even though the suffix is cut short
    // too.
    const B too_long = bits(std::string(33, '0') + "1");
    BitReader e(too_long);
    EXPECT_EQ(e.read_ue64().error(), BitstreamError::InvalidExpGolomb);
    const B ends = bits("1" + std::string(20, '0'));  // 20 zeros at the end of the data
    BitReader f(ends);
    ASSERT_EQ(f.read_ue(), 0u);
    EXPECT_EQ(f.read_ue().error(), BitstreamError::UnexpectedEnd);
}

TEST(Nal, EmulationPreventionRemoval) {
    EXPECT_EQ(nal_to_rbsp(B{0, 0, 3, 1}), (B{0, 0, 1}));
    EXPECT_EQ(nal_to_rbsp(B{0, 0, 3, 3}), (B{0, 0, 3}));
    EXPECT_EQ(nal_to_rbsp(B{0, 0, 0, 3, 1}), (B{0, 0, 0, 1}));
    EXPECT_EQ(nal_to_rbsp(B{0, 3}), (B{0, 3}));
    EXPECT_EQ(nal_to_rbsp(B{0, 0, 3}), (B{0, 0}));
    // The 03 goes whatever byte follows it, here 04.
    EXPECT_EQ(remove_emulation_prevention(B{0, 0, 3, 4}), (B{0, 0, 4}));
    EXPECT_EQ(nal_to_rbsp(B{0, 0, 3, 0, 0, 3, 0, 3, 7}), (B{0, 0, 0, 0, 0, 3, 7}));
}

TEST(Nal, EmulationPreventionRemovalMatchesTheByteRule) {
    // Against the rule read byte by byte (a 03 after two counted zeros goes
    // and restarts the count), on runs rich in 00, 03 and 01.
    const auto by_rule = [](const B& in) {
        B out;
        unsigned zeros = 0;
        for (const std::uint8_t b : in) {
            if (b == 3 && zeros >= 2) {
                zeros = 0;
                continue;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    };
    std::uint32_t seed = 99;
    for (int round = 0; round < 2000; ++round) {
        B in(std::size_t(seed % 300));
        for (auto& b : in) {
            // A fixed seed and generator make a failing round repeatable.
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t pick = seed >> 28;
            b = pick < 7 ? 0 : pick < 11 ? 3 : pick < 12 ? 1 : std::uint8_t(seed >> 8);
        }
        // Steps once more between rounds. Without it a round of length 0 would leave seed
        // unchanged, and the rest would be empty too.
        seed = seed * 1664525u + 1013904223u;
        ASSERT_EQ(nal_to_rbsp(in), by_rule(in)) << "round " << round;
    }
}

TEST(Nal, SplitAnnexB) {
    const B a{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0};
    EXPECT_EQ(units(split_annex_b(a)), (std::vector<B>{{0x67, 0xAA}, {0x68, 0xBB}}));
    // Two start codes with only zeros between them yield no unit.
    const B b{0, 0, 1, 0, 0, 0, 1, 0x65};
    EXPECT_EQ(units(split_annex_b(b)), (std::vector<B>{{0x65}}));
    EXPECT_TRUE(split_annex_b(B{0x65, 0x88}).empty());
}

TEST(Nal, SplitLengthPrefixed) {
    // Unlike the Annex B split, a zero length here does yield an empty unit.
    const B a{0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0};
    auto r = split_length_prefixed(a, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(units(*r), (std::vector<B>{{0xAA, 0xBB}, {}}));
    EXPECT_EQ(split_length_prefixed(B{0, 0, 0, 5, 0xAA}, 4).error(), BitstreamError::UnexpectedEnd);
    EXPECT_EQ(split_length_prefixed(B{0, 0}, 4).error(), BitstreamError::UnexpectedEnd);
    for (std::uint32_t bad : {0u, 5u}) {
        auto e = split_length_prefixed(a, bad);
        ASSERT_FALSE(e);
        EXPECT_EQ(message(e.error()), "NAL length prefix must be 1 to 4 bytes");
    }
    EXPECT_EQ(BitstreamError::BadNalLengthPrefix, BitstreamError::BadNalLengthSize);
}
}  // namespace bitstream_test
