// The fast paths of parsing, intra prediction and the inverse transforms
// against their plain references: the unrolled intra kernels against the
// sample-by-sample formulas, the level scaler of the residual parsers against
// the scaling of one level, the SIMD transforms against the plain kernels, and
// the 64-bit look-ahead of the CAVLC block parser at the end of the data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "h264/cavlc.hpp"
#include "h264_cavlc_reader.hpp"
#include "h264/intra.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {
namespace h264_kernels_reference_test {
namespace {

TEST(H264KernelsReference, IntraNxNMatchesTheFormulasForEveryModeAndAvailability) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(0, 255);
    for (int n : {4, 8}) {
        for (int round = 0; round < 200; ++round) {
            IntraSamples s;
            for (auto& v : s.top) v = sample(rng);
            for (auto& v : s.left) v = sample(rng);
            s.top_left = sample(rng);
            // Extremes now and then, where rounding and clipping matter most.
            if (round % 4 == 0)
                for (auto& v : s.top) v = round % 8 ? 255 : 0;
            const IntraAvailability avail{(round & 1) != 0, (round & 2) != 0, (round & 4) != 0, (round & 8) != 0};
            for (std::uint8_t mode = 0; mode < 9; ++mode) {
                const std::size_t stride = 24;
                std::vector<std::uint8_t> fast(stride * 8, 0x5A), plain(stride * 8, 0x5A);
                predict_intra_nxn(mode, s, n, avail, fast, stride);
                predict_intra_nxn_reference(mode, s, n, avail, plain, stride);
                ASSERT_EQ(fast, plain) << "n " << n << " mode " << int(mode) << " round " << round;
            }
        }
    }
}

TEST(H264KernelsReference, LevelScalerMatchesScalingOfOneLevel) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> small(-3000, 3000);
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    std::uniform_int_distribution<std::int32_t> weight(1, 255 * 58);
    std::array<std::int32_t, 64> row{};
    for (int qp = 0; qp <= 51; ++qp) {
        for (auto& w : row) w = weight(rng);
        const LevelScaler s4 = LevelScaler::make(row.data(), qp, 4);
        const LevelScaler s8 = LevelScaler::make(row.data(), qp, 6);
        for (int i = 0; i < 400; ++i) {
            // Large levels of damaged streams wrap; the scaler must wrap alike.
            const std::int32_t level = i % 5 == 0 ? any(rng) : small(rng);
            const std::size_t r = std::size_t(i % 64);
            ASSERT_EQ(s4(level, r % 16), scale_level_4x4(level, row[r % 16], qp)) << qp << " " << level;
            ASSERT_EQ(s8(level, r), scale_level_8x8(level, row[r], qp)) << qp << " " << level;
        }
    }
}

// Every SIMD transform table against the plain kernels, on coefficients of
// every size class (the kernels clamp to 16 bits first; the 4x4 kernel takes
// a 16-bit path for small ones) and noisy predictions, so that the
// saturation and the clip are exercised.
TEST(H264KernelsReference, TransformVariantsMatchThePlainKernels) {
    const TransformDsp& ref = transform_dsp_reference();
    const std::pair<const char*, const TransformDsp*> variants[] = {{"sse2", transform_dsp_sse2()},
                                                                    {"avx2", transform_dsp_avx2()}};
    int tested = 0;
    for (const auto& [name, fast] : variants) {
        if (!fast) continue;
        ++tested;
        std::mt19937 rng(19);
        for (int trial = 0; trial < 3000; ++trial) {
            const int kind = trial % 5;
            const auto coefficient = [&]() -> std::int32_t {
                const std::uint32_t r = rng();
                if (r % 3 == 0) return 0;
                switch (kind) {
                case 0: return std::int32_t(r % 129) - 64;
                case 1: return std::int32_t(r % 5601) - 2800;  // around the 16-bit path's limit
                case 2: return std::int32_t(r % 8193) - 4096;
                case 3: return std::int32_t(r % 65537) - 32768;
                default: return std::int32_t(r);
                }
            };
            const bool big = trial & 1;
            const int n = big ? 8 : 4;
            std::vector<std::int32_t> c(std::size_t(n * n));
            for (auto& v : c) v = coefficient();
            const std::ptrdiff_t stride = n + 3;
            std::vector<std::uint8_t> want(std::size_t(stride * n));
            for (auto& v : want) v = std::uint8_t(rng());
            std::vector<std::uint8_t> got = want;
            (big ? ref.itx_8x8_add : ref.itx_4x4_add)(c.data(), want.data(), stride);
            (big ? fast->itx_8x8_add : fast->itx_4x4_add)(c.data(), got.data(), stride);
            ASSERT_EQ(got, want) << name << " trial " << trial << (big ? " 8x8" : " 4x4");
        }
    }
    if (tested == 0) GTEST_SKIP() << "no SIMD transform on this machine";
}

// The 4x4 kernels take a 16-bit path up to a magnitude of 2672: every sign
// pattern at that magnitude (the largest intermediate values) and just above
// it must give the plain kernel's samples.
TEST(H264KernelsReference, Transform4x4AtTheLimitOfThe16BitPath) {
    const TransformDsp& ref = transform_dsp_reference();
    const TransformDsp* fast = transform_dsp_sse2();
    if (!fast) GTEST_SKIP() << "no SIMD transform on this machine";
    for (const std::int32_t magnitude : {2672, 2673}) {
        for (std::uint32_t signs = 0; signs < (1u << 16); ++signs) {
            std::array<std::int32_t, 16> c;
            for (int i = 0; i < 16; ++i) c[std::size_t(i)] = (signs >> i) & 1 ? -magnitude : magnitude;
            std::array<std::uint8_t, 16> want, got;
            want.fill(std::uint8_t(signs * 37));
            got = want;
            ref.itx_4x4_add(c.data(), want.data(), 4);
            fast->itx_4x4_add(c.data(), got.data(), 4);
            ASSERT_EQ(got, want) << magnitude << " signs " << signs;
        }
    }
}

std::vector<std::uint8_t> bits_to_bytes(const std::string& bits) {
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return out;
}

// A block whose last bit is the last bit of the data, at every alignment
// and data length around the eight bytes of the look-ahead: it decodes in
// full; the same data one byte short fails and never reads or moves outside
// the data.
TEST(H264KernelsReference, CavlcBlockAtTheEndOfTheData) {
    // 0 3 -1 0 0 -1 1 0 1 (see the hand-encoded blocks of the kernel tests),
    // then the prefix-16 escape level, the longest level code.
    const std::vector<std::pair<std::string, std::vector<std::int32_t>>> blocks{
        {"0000100" "001" "01" "0010" "110" "10" "11" "01" "1", {0, 3, -1, 0, 0, -1, 1, 0, 1}},
        {"000101" "00000000000000001" "0000000000000" "1", {2065}},
    };
    for (const auto& [bits, expected] : blocks) {
        for (std::size_t lead = 0; lead < 80; ++lead) {
            // Lead-in of ones so that the block ends on the last bit of a byte.
            const std::size_t pad = (8 - (lead + bits.size()) % 8) % 8;
            const std::string all = std::string(lead + pad, '1') + bits;
            const auto bytes = bits_to_bytes(all);
            {
                media::BitReader r(bytes);
                r.set_position(lead + pad);
                std::array<std::int32_t, 16> levels{};
                auto tc = test::residual_block_from(r, levels, 0, 15, 16, 0);
                ASSERT_TRUE(tc) << lead << ": " << tc.error().message();
                std::array<std::int32_t, 16> want{};
                std::copy(expected.begin(), expected.end(), want.begin());
                EXPECT_EQ(levels, want) << lead;
                EXPECT_EQ(r.position(), all.size()) << lead;
            }
            {
                const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
                media::BitReader r(cut);
                r.set_position(lead + pad);
                std::array<std::int32_t, 16> levels{};
                auto tc = test::residual_block_from(r, levels, 0, 15, 16, 0);
                ASSERT_FALSE(tc) << lead;
                EXPECT_LE(r.position(), r.bit_length()) << lead;
            }
        }
    }
}

}  // namespace
}  // namespace h264_kernels_reference_test
}  // namespace ostrel::video::h264
