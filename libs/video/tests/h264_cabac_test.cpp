// The CABAC arithmetic decoding engine against an encoder written from the
// standard's informative encoding process (clause 9.3.4), the sanity of
// Tables 9-44 and 9-45, and the context initialisation of clause 9.3.1.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "h264/cabac.hpp"
#include "h264/cabac_tables.hpp"
#include "h264_cabac_encoder.hpp"

namespace ostrel::video::h264 {
namespace h264_cabac_test {
namespace {

using h264test::Encoder;
using h264test::pack;

enum class Op : std::uint8_t { Decision, Bypass, Terminate0 };
struct Step {
    Op op;
    unsigned ctx;
    int bin;
};

// Random steps; decisions favour the current MPS of their context with a
// per-step probability so that both branches and long MPS runs occur.
std::vector<Step> random_steps(std::mt19937& rng, std::size_t count, unsigned contexts) {
    std::vector<Step> steps;
    std::uniform_int_distribution<unsigned> ctx_dist(0, contexts - 1);
    std::uniform_int_distribution<int> kind(0, 99);
    for (std::size_t i = 0; i < count; ++i) {
        const int k = kind(rng);
        if (k < 70)
            steps.push_back({Op::Decision, ctx_dist(rng), -1});
        else if (k < 97)
            steps.push_back({Op::Bypass, 0, int(rng() & 1)});
        else
            steps.push_back({Op::Terminate0, 0, 0});
    }
    return steps;
}

struct Model {
    std::vector<unsigned> state, mps;
};

Model random_model(std::mt19937& rng, unsigned contexts) {
    Model m{std::vector<unsigned>(contexts), std::vector<unsigned>(contexts)};
    for (unsigned i = 0; i < contexts; ++i) {
        m.state[i] = rng() % 63;
        m.mps[i] = rng() & 1;
    }
    return m;
}

// Encodes the steps (choosing decision bins now) and a final terminate 1.
void encode(Encoder& e, std::vector<Step>& steps, Model& m, std::mt19937& rng) {
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& s : steps) {
        switch (s.op) {
            case Op::Decision: {
                const int skew = int(m.state[s.ctx]) + 30;  // more MPS in sharper states
                s.bin = pct(rng) < std::min(skew, 97) ? int(m.mps[s.ctx]) : int(1 - m.mps[s.ctx]);
                e.decision(m.state[s.ctx], m.mps[s.ctx], s.bin);
                break;
            }
            case Op::Bypass: e.bypass(s.bin); break;
            case Op::Terminate0: e.terminate(0); break;
        }
    }
    e.terminate(1);
}

void load_model(CabacDecoder& d, const Model& m) {
    for (unsigned i = 0; i < m.state.size(); ++i) d.set_context(i, cabac_context_byte(m.state[i], m.mps[i]));
}

// Decodes the steps; returns the index of the first mismatch or steps.size().
std::size_t decode_and_compare(CabacDecoder& d, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        int got = 0;
        switch (s.op) {
            case Op::Decision: got = d.decode_decision(s.ctx); break;
            case Op::Bypass: got = d.decode_bypass(); break;
            case Op::Terminate0: got = d.decode_terminate(); break;
        }
        if (got != s.bin) return i;
        if (d.range() < 256 || d.range() > 510 || d.offset() >= d.range()) return i;
    }
    return steps.size();
}

// ---------------------------------------------------------------- round trips

TEST(H264CabacEngine, RandomBinsRoundTripThroughDecoder) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 200; ++trial) {
        const unsigned contexts = trial % 2 ? 1024 : 4;  // few contexts: long adaptation runs
        auto steps = random_steps(rng, 50 + std::size_t(rng() % 2000), contexts);
        Model m = random_model(rng, contexts);
        const Model start = m;
        Encoder e;
        encode(e, steps, m, rng);
        const std::size_t total_bits = e.bits.size();
        const auto data = pack(e.bits);

        auto d = CabacDecoder::create(data, 0);
        ASSERT_TRUE(d.has_value()) << "trial " << trial;
        load_model(*d, start);
        ASSERT_EQ(decode_and_compare(*d, steps), steps.size()) << "trial " << trial;
        ASSERT_EQ(d->decode_terminate(), 1) << "trial " << trial;
        // The last bit written by the flush is the last bit the decoder read.
        EXPECT_EQ(d->consumed_bits(), total_bits) << "trial " << trial;
        for (unsigned i = 0; i < contexts; ++i)
            ASSERT_EQ(d->context(i), cabac_context_byte(m.state[i], m.mps[i])) << "trial " << trial << " ctx " << i;
    }
}

TEST(H264CabacEngine, StartsAtNextByteBoundaryAfterHeader) {
    std::mt19937 rng(777);
    for (unsigned header_bits : {0u, 1u, 7u, 8u, 13u, 16u, 23u}) {
        for (int align_value : {0, 1}) {
            auto steps = random_steps(rng, 300, 16);
            Model m = random_model(rng, 16);
            const Model start = m;
            Encoder e;
            for (unsigned i = 0; i < header_bits; ++i) e.write(int(rng() & 1));
            while (e.bits.size() % 8) e.write(align_value);  // cabac_alignment_one_bit
            const std::size_t cabac_start = e.bits.size();
            encode(e, steps, m, rng);
            const auto data = pack(e.bits);

            auto d = CabacDecoder::create(data, header_bits);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->consumed_bits(), cabac_start + 9) << header_bits;
            load_model(*d, start);
            ASSERT_EQ(decode_and_compare(*d, steps), steps.size()) << header_bits;
            EXPECT_EQ(d->decode_terminate(), 1);
            EXPECT_EQ(d->consumed_bits(), e.bits.size());
        }
    }
}

// An I_PCM-like break: terminate 1, zero bits to the byte boundary, raw
// bytes, then a fresh engine (clause 9.3.1.2) with the contexts kept.
TEST(H264CabacEngine, RestartAfterRawBytesKeepsContexts) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 40; ++trial) {
        auto first = random_steps(rng, 1 + rng() % 400, 8);
        auto second = random_steps(rng, 1 + rng() % 400, 8);
        Model m = random_model(rng, 8);
        const Model start = m;
        Encoder e;
        encode(e, first, m, rng);
        while (e.bits.size() % 8) e.write(0);  // pcm_alignment_zero_bit
        const std::size_t raw_bytes = 1 + rng() % 5;
        std::vector<std::uint8_t> raw;
        for (std::size_t i = 0; i < raw_bytes; ++i) {
            raw.push_back(std::uint8_t(rng()));
            for (int b = 7; b >= 0; --b) e.write((raw.back() >> b) & 1);
        }
        e.init();
        encode(e, second, m, rng);
        const auto data = pack(e.bits);

        auto d = CabacDecoder::create(data, 0);
        ASSERT_TRUE(d.has_value());
        load_model(*d, start);
        ASSERT_EQ(decode_and_compare(*d, first), first.size());
        ASSERT_EQ(d->decode_terminate(), 1);
        const std::uint64_t pcm_pos = (d->consumed_bits() + 7) / 8;
        for (std::size_t i = 0; i < raw_bytes; ++i) ASSERT_EQ(data[pcm_pos + i], raw[i]);
        ASSERT_TRUE(d->restart(pcm_pos + raw_bytes).has_value());
        ASSERT_EQ(decode_and_compare(*d, second), second.size()) << "trial " << trial;
        EXPECT_EQ(d->decode_terminate(), 1);
        EXPECT_EQ(d->consumed_bits(), e.bits.size());
    }
}

// ---------------------------------------------------------------- edges

TEST(H264CabacEngine, RefusesOffset510And511AtInit) {
    const std::vector<std::uint8_t> off511{0xFF, 0x80};
    const std::vector<std::uint8_t> off510{0xFF, 0x00, 0x12};
    const std::vector<std::uint8_t> off509{0xFE, 0xFF};
    for (const auto* v : {&off511, &off510}) {
        auto d = CabacDecoder::create(*v, 0);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), H264Error::invalid("invalid CABAC offset at init"));
    }
    auto ok = CabacDecoder::create(off509, 0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->offset(), 509u);
    EXPECT_EQ(ok->range(), 510u);

    // After the header bits 101, the byte 0xFF and a 1 bit give 511.
    const std::vector<std::uint8_t> shifted{0xA0, 0xFF, 0x80};
    auto late = CabacDecoder::create(shifted, 3);
    ASSERT_FALSE(late.has_value());
    // The same bytes are fine when the engine starts at byte 0 (offset 321).
    auto early = CabacDecoder::create(shifted, 0);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->offset(), 0xA0u * 2 + 1);
    // Restart applies the same test.
    auto r = early->restart(1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), H264Error::invalid("invalid CABAC offset at init"));
}

// Bytes at and beyond the end read as zero, without touching memory past it.
TEST(H264CabacEngine, ReadsPastEndAsZeroBytes) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 30; ++trial) {
        auto steps = random_steps(rng, 600, 8);
        Model m = random_model(rng, 8);
        const Model start = m;
        Encoder e;
        encode(e, steps, m, rng);
        std::vector<std::uint8_t> padded = pack(e.bits);
        padded.resize(padded.size() + 64, 0);
        // Cut at an arbitrary byte, then make the cut exact on the heap.
        const std::size_t cut = rng() % (padded.size() / 2);
        std::vector<std::uint8_t> truncated(padded.begin(), padded.begin() + std::ptrdiff_t(cut));
        std::vector<std::uint8_t> zero_tail = truncated;
        zero_tail.resize(padded.size(), 0);

        auto a = CabacDecoder::create(truncated, 0);
        auto b = CabacDecoder::create(zero_tail, 0);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) continue;
        load_model(*a, start);
        load_model(*b, start);
        for (const auto& s : steps) {
            int x = 0, y = 0;
            switch (s.op) {
                case Op::Decision: x = a->decode_decision(s.ctx), y = b->decode_decision(s.ctx); break;
                case Op::Bypass: x = a->decode_bypass(), y = b->decode_bypass(); break;
                case Op::Terminate0: x = a->decode_terminate(), y = b->decode_terminate(); break;
            }
            ASSERT_EQ(x, y);
            ASSERT_EQ(a->consumed_bits(), b->consumed_bits());
        }
    }
    // An empty span: offset 0, every bypass bin 0, the position keeps moving.
    std::vector<std::uint8_t> none;
    auto d = CabacDecoder::create(none, 0);
    ASSERT_TRUE(d.has_value());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(d->decode_bypass(), 0);
    EXPECT_EQ(d->consumed_bits(), 209u);
    EXPECT_GE(d->position() * 8, 209u);
    EXPECT_EQ(d->length(), 0u);
}

// codIOffset equal to the bound takes the upper branch in DecodeBypass and
// DecodeDecision (clauses 9.3.3.2.3 and 9.3.3.2.1).
TEST(H264CabacEngine, OffsetEqualToBoundIsOneOrLps) {
    // codIOffset 255, next bit 0: the bypass offset is 510 = codIRange.
    const std::vector<std::uint8_t> bypass_data{0x7F, 0x80, 0, 0, 0, 0, 0, 0};
    auto b = CabacDecoder::create(bypass_data, 0);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->decode_bypass(), 1);
    EXPECT_EQ(b->offset(), 0u);
    // codIOffset 270 = 510 - rangeTabLPS[0][3]: an LPS at pStateIdx 0.
    const std::vector<std::uint8_t> decision_data{0x87, 0x00, 0, 0, 0, 0, 0, 0};
    auto d = CabacDecoder::create(decision_data, 0);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->offset(), 270u);
    d->set_context(5, cabac_context_byte(0, 0));
    EXPECT_EQ(d->decode_decision(5), 1);
    EXPECT_EQ(d->range(), 480u);  // 240 doubled once
    EXPECT_EQ(d->offset(), 0u);
    EXPECT_EQ(d->context(5), cabac_context_byte(0, 1));  // valMPS flipped in state 0
}

// DecodeTerminate with 1 leaves range and position as they are.
TEST(H264CabacEngine, TerminateOneDoesNotRenormalise) {
    Encoder e;
    e.terminate(1);
    const auto data = pack(e.bits);
    auto d = CabacDecoder::create(data, 0);
    ASSERT_TRUE(d.has_value());
    const auto pos = d->position();
    EXPECT_EQ(d->decode_terminate(), 1);
    EXPECT_EQ(d->range(), 508u);
    EXPECT_EQ(d->position(), pos);
    EXPECT_EQ(d->consumed_bits(), e.bits.size());
}

// ---------------------------------------------------------------- tables

TEST(H264CabacTables, RangeTabLpsShape) {
    const auto& t = range_tab_lps_table_9_44;
    // pStateIdx 0 starts at half of each range quarter's lower bound.
    EXPECT_EQ(t[0][0], 128);
    EXPECT_EQ(t[63], (std::array<std::uint8_t, 4>{2, 2, 2, 2}));
    for (std::size_t s = 0; s < 63; ++s) {
        for (std::size_t q = 1; q < 4; ++q) EXPECT_LT(t[s][q - 1], t[s][q]) << s << "," << q;
        if (s > 0) {
            for (std::size_t q = 0; q < 4; ++q) EXPECT_LE(t[s][q], t[s - 1][q]) << s << "," << q;
        }
        // The MPS sub-range of the smallest range of each quarter stays >= 128,
        // so an MPS needs at most one renormalisation step.
        for (std::size_t q = 0; q < 4; ++q) EXPECT_GE(256 + 64 * int(q) - t[s][q], 128) << s << "," << q;
        EXPECT_GE(t[s][0], 6);
    }
}

TEST(H264CabacTables, TransitionTableShape) {
    const auto& lps = trans_idx_lps_table_9_45;
    const auto& mps = trans_idx_mps_table_9_45;
    EXPECT_EQ(lps[63], 63);
    EXPECT_EQ(mps[63], 63);
    EXPECT_EQ(mps[62], 62);
    for (unsigned s = 0; s < 62; ++s) EXPECT_EQ(mps[s], s + 1) << s;
    for (unsigned s = 1; s < 63; ++s) {
        EXPECT_LT(lps[s], s) << s;
        EXPECT_LE(lps[s - 1], lps[s]) << s;        // non-decreasing
        EXPECT_LE(lps[s] - lps[s - 1], 2) << s;    // no jumps
    }
    EXPECT_EQ(lps[0], 0);
    // The combined context-byte table: valMPS flips only on an LPS in state 0.
    for (unsigned ctx = 0; ctx < 128; ++ctx) {
        const unsigned s = ctx >> 1, v = ctx & 1;
        EXPECT_EQ(cabac_transition_table[ctx * 2], cabac_context_byte(mps[s], v)) << ctx;
        EXPECT_EQ(cabac_transition_table[ctx * 2 + 1], cabac_context_byte(lps[s], s == 0 ? 1 - v : v)) << ctx;
    }
}

// ---------------------------------------------------------------- init tables

// The standard prints the Cb and Cr contexts of 4:4:4 coding (ctxBlockCat 6
// to 13) in tables of their own, with the values of the luma contexts they
// mirror: each copy must agree with its luma original in all four rows.
TEST(H264CabacTables, InitChromaCopiesMatchLumaTables) {
    struct Copy {
        unsigned dst, src, count;
    };
    const Copy copies[] = {
        {460, 85, 12},   {472, 85, 12},    // coded_block_flag, cat 6-8 / 10-12
        {484, 105, 44},  {528, 105, 44},   // significant_coeff_flag, frame
        {572, 166, 44},  {616, 166, 44},   // last_significant_coeff_flag, frame
        {952, 227, 30},  {982, 227, 30},   // coeff_abs_level_minus1
        {776, 277, 44},  {820, 277, 44},   // significant_coeff_flag, field
        {864, 338, 44},  {908, 338, 44},   // last_significant_coeff_flag, field
        {660, 402, 15},  {718, 402, 15},   // 8x8 significant_coeff_flag, frame
        {675, 436, 15},  {733, 436, 15},   // 8x8 significant_coeff_flag, field
        {1016, 1012, 4}, {1020, 1012, 4},  // coded_block_flag, cat 5 / 9 / 13
    };
    const auto& t = cabac_init_mn_tables_9_12_to_9_33;
    for (const auto& c : copies)
        for (unsigned row = 0; row < 4; ++row)
            for (unsigned k = 0; k < c.count; ++k)
                EXPECT_EQ(t[row][c.dst + k], t[row][c.src + k]) << "row " << row << " ctxIdx " << c.dst + k;
}

TEST(H264CabacTables, InitTableSpotValuesAndGaps) {
    const auto& t = cabac_init_mn_tables_9_12_to_9_33;
    using P = std::array<std::int8_t, 2>;
    // Table 9-12 (all slice types), ctxIdx 0 and 6.
    for (unsigned row = 0; row < 4; ++row) {
        EXPECT_EQ(t[row][0], (P{20, -15}));
        EXPECT_EQ(t[row][6], (P{-28, 127}));
        EXPECT_EQ(t[row][276], (P{0, 0}));
        EXPECT_EQ(t[row][60], (P{0, 41}));  // Table 9-17
    }
    // Table 9-13, cabac_init_idc 2, ctxIdx 15 (printed with stray markup).
    EXPECT_EQ(t[2][15], (P{-3, 62}));
    // Table 9-14, digits split by markup: ctxIdx 30, cabac_init_idc 0.
    EXPECT_EQ(t[0][30], (P{-46, 127}));
    // Table 9-16: ctxIdx 399 to 401 for I slices; no I values for 54 to 59.
    EXPECT_EQ(t[3][399], (P{31, 21}));
    EXPECT_EQ(t[3][401], (P{25, 50}));
    for (unsigned i = 11; i <= 59; ++i) EXPECT_EQ(t[3][i], (P{0, 0})) << i;
    // The printed values lie within m -80..110 and n -100..127: a value
    // outside them is a conversion fault (digits of two cells run together).
    for (unsigned row = 0; row < 4; ++row)
        for (unsigned i = 0; i < 1024; ++i) {
            const int m = t[row][i][0], n = t[row][i][1];
            EXPECT_TRUE(m >= -80 && m <= 110 && n >= -100 && n <= 127) << row << " " << i;
        }
}

// ---------------------------------------------------------------- context init

TEST(H264CabacInit, PreCtxStateByHand) {
    // m 20, n -15, qp 26: (520 >> 4) - 15 = 17 -> pStateIdx 46, valMPS 0.
    EXPECT_EQ(cabac_context_init(20, -15, 26), cabac_context_byte(46, 0));
    // m -28, n 127, qp 26: (-728 >> 4) = -46 (towards minus infinity); 81 -> 17, 1.
    EXPECT_EQ(cabac_context_init(-28, 127, 26), cabac_context_byte(17, 1));
    // m -1, n 64, qp 1: -1 >> 4 = -1 gives 63 -> pStateIdx 0, valMPS 0
    // (a truncating division would give 64 and valMPS 1).
    EXPECT_EQ(cabac_context_init(-1, 64, 1), cabac_context_byte(0, 0));
    // 64 -> pStateIdx 0, valMPS 1.
    EXPECT_EQ(cabac_context_init(0, 64, 30), cabac_context_byte(0, 1));
    // preCtxState clipped to 1..126.
    EXPECT_EQ(cabac_context_init(0, 127, 30), cabac_context_byte(62, 1));
    EXPECT_EQ(cabac_context_init(0, -20, 30), cabac_context_byte(62, 0));
    EXPECT_EQ(cabac_context_init(0, 0, 30), cabac_context_byte(62, 0));
    // SliceQPY clipped to 0..51: m 16 adds qp itself.
    EXPECT_EQ(cabac_context_init(16, 10, -7), cabac_context_init(16, 10, 0));
    EXPECT_EQ(cabac_context_init(16, 10, 60), cabac_context_init(16, 10, 51));
    EXPECT_EQ(cabac_context_init(16, 10, 51), cabac_context_byte(63 - 61, 0));
    EXPECT_EQ(cabac_context_init(16, 10, 55), cabac_context_byte(63 - 61, 0));
}

TEST(H264CabacInit, InitContextsFillsEveryIndex) {
    CabacInitRow row{};
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = {std::int8_t(int(i % 41) - 20), std::int8_t(int(i % 127))};
    const std::vector<std::uint8_t> data{0, 0};
    auto d = CabacDecoder::create(data, 0);
    ASSERT_TRUE(d.has_value());
    d->init_contexts(row, 33);
    for (unsigned i = 0; i < cabac_context_count; ++i)
        ASSERT_EQ(d->context(i), cabac_context_init(row[i][0], row[i][1], 33)) << i;
    // Row 3 for I slices, row 2 for cabac_init_idc 2: ctxIdx 399 differs.
    d->init_slice_contexts(3, 26);
    EXPECT_EQ(d->context(399), cabac_context_init(31, 21, 26));
    d->init_slice_contexts(2, 26);
    EXPECT_EQ(d->context(399), cabac_context_init(21, 33, 26));
    EXPECT_EQ(d->context(276), cabac_context_byte(62, 0));  // (0, 0) clips to 1
}

}  // namespace
}  // namespace h264_cabac_test
}  // namespace ostrel::video::h264
