// The CABAC macroblock layer against a test-side encoder: every syntax
// element is binarised here from the standard's tables (Tables 9-34 to 9-41
// and the binarisations of clause 9.3.2), encoded with the arithmetic coder of
// clause 9.3.4 and decoded back. A round trip checks the value, that the
// decoder stops exactly where the element ends (the end_of_slice_flag after
// it must decode as 1) and that all 1024 context variables end in the
// encoder's states, which catches a bin decoded with the wrong context.
//
// Whole slices go through cabac_decode_slice_data (I_PCM, QP handling, the
// error texts), and x264 streams made at test time are compared with
// ffmpeg's decode frame by frame.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "h264/cabac_mb.hpp"
#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "h264_cabac_encoder.hpp"
#include "h264_compare.hpp"
#include "h264_test_util.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {
namespace h264_cabac_mb_test {
namespace {

using h264test::ContextEncoder;

// ---------------------------------------------------------------- test-side binarisations

constexpr int kBypass = -1;
// The markers are negative so that they cannot be confused with a ctxIdx, which runs from 0 to
// 1023. Bins coded with them leave the context variables as they are.
constexpr int kTerminate = -2;

// One int carries both the ctxIdx and the choice of coding path, so the context rules below can
// return kTerminate in the middle of a bin string. A ctx other than the two markers must lie in 0
// to 1023: it is converted to unsigned and indexes the state arrays without a range check.
void put(ContextEncoder& e, int ctx, int bin) {
    if (ctx == kBypass)
        e.bypass(bin);
    else if (ctx == kTerminate)
        e.terminate(bin);
    else
        e.decision(unsigned(ctx), bin);
}

// A bin string with the ctxIdx of each bin from ctx_of(binIdx, bins).
template <class CtxOf>
void put_string(ContextEncoder& e, std::string_view bins, CtxOf ctx_of) {
    // ctx_of gets the whole string and not just the bin index, because some contexts depend on the
    // value of an earlier bin, such as b1 or b3. A rule that reads b[n] may do so only for bins
    // that come after n, which also keeps it inside short strings such as "0".
    for (std::size_t i = 0; i < bins.size(); ++i) put(e, ctx_of(int(i), bins), bins[i] - '0');
}

// Table 9-36.
const std::array<std::string_view, 26> kIMbTypeBins{
    "0",       "100000",  "100001",  "100010",  "100011",  "1001000", "1001001", "1001010", "1001011",
    "1001100", "1001101", "1001110", "1001111", "101000",  "101001",  "101010",  "101011",  "1011000",
    "1011001", "1011010", "1011011", "1011100", "1011101", "1011110", "1011111", "11"};
// Table 9-37, P slices (mb_type 0..3; intra types are the prefix "1").
const std::array<std::string_view, 4> kPMbTypeBins{"000", "011", "010", "001"};
// Table 9-37, B slices (mb_type 0..22; intra types are the prefix "111101").
const std::array<std::string_view, 23> kBMbTypeBins{"0",       "100",     "101",     "110000",  "110001",  "110010",
                                                    "110011",  "110100",  "110101",  "110110",  "110111",  "111110",
                                                    "1110000", "1110001", "1110010", "1110011", "1110100", "1110101",
                                                    "1110110", "1110111", "1111000", "1111001", "111111"};
// Table 9-38.
const std::array<std::string_view, 4> kPSubBins{"1", "00", "011", "010"};
const std::array<std::string_view, 13> kBSubBins{"0",      "100",    "101",    "11000",  "11001", "11010", "11011",
                                                 "111000", "111001", "111010", "111011", "11110", "11111"};

// Tables 9-39 and 9-41 for the I types after ctxIdxOffset 3, 17 or 32.
int i_type_ctx(int offset, int inc0, int bin, std::string_view b) {
    // The strings "0" (I_NxN) and "11" (I_PCM) are shorter than four bins, so the size is tested
    // before b[3] is read. In the longer strings b3 tells whether a chroma pattern bin follows,
    // which shifts the later bins by one place.
    const bool b3 = b.size() > 3 && b[3] == '1';
    if (offset == 3) {
        switch (bin) {
        case 0: return 3 + inc0;
        // Bin 1 separates I_PCM from I_16x16 and goes through the terminating path. A 1 here
        // flushes the arithmetic coder, so whoever codes I_PCM inside a slice must write the
        // samples and then initialise the coder again before the next bin.
        case 1: return kTerminate;
        case 2: return 3 + 3;
        case 3: return 3 + 4;
        case 4: return 3 + (b3 ? 5 : 6);
        case 5: return 3 + (b3 ? 6 : 7);
        default: return 3 + 7;
        }
    }
    // As a suffix in P and B slices the intra type has fewer contexts: both mode bins share offset
    // + 3, and the two chroma pattern bins share offset + 2. With offset 17 the string "1001111"
    // takes 17, terminate, 18, 19, 19, 20, 20.
    switch (bin) {
    case 0: return offset;
    case 1: return kTerminate;
    case 2: return offset + 1;
    case 3: return offset + 2;
    case 4: return offset + (b3 ? 2 : 3);
    default: return offset + 3;
    }
}

void put_i_mb_type(ContextEncoder& e, int offset, int inc0, unsigned v) {
    put_string(e, kIMbTypeBins[v], [&](int bin, std::string_view b) { return i_type_ctx(offset, inc0, bin, b); });
}

// mb_type as the slice kind numbers it; inc0 is the first bin's neighbour
// increment (I and B slices).
void put_mb_type(ContextEncoder& e, std::uint8_t slice_kind, int inc0, unsigned mb_type) {
    if (slice_kind == kSliceI) return put_i_mb_type(e, 3, inc0, mb_type);
    // In P slices inc0 is ignored, since no bin of the type looks at the neighbours there.
    if (slice_kind == kSliceP) {
        if (mb_type >= 5) {
            put(e, 14, 1);
            return put_i_mb_type(e, 17, 0, mb_type - 5);
        }
        // The context of bin 2 depends on b1: "000" takes 14, 15, 16 while "011" takes 14, 15, 17.
        return put_string(e, kPMbTypeBins[mb_type], [](int bin, std::string_view b) {
            return bin == 0 ? 14 : bin == 1 ? 15 : (b[1] != '1' ? 16 : 17);
        });
    }
    // B types 23 to 48 are intra. The last three prefix bins and the first bin of the suffix share
    // context 32, so that context adapts across the border between the two strings, and both parts
    // have to be coded in this order on the same encoder.
    if (mb_type >= 23) {
        // The intra prefix 111101: bin 2 follows b1 = 1 and takes 27 + 4.
        put_string(e, "111101", [&](int bin, std::string_view) {
            return bin == 0 ? 27 + inc0 : bin == 1 ? 30 : bin == 2 ? 31 : 32;
        });
        return put_i_mb_type(e, 32, 0, mb_type - 23);
    }
    // Table 9-41: binIdx 2 takes 27 + ((b1 != 0) ? 4 : 5).
    put_string(e, kBMbTypeBins[mb_type], [&](int bin, std::string_view b) {
        // For instance "100" (mb_type 1) takes 27 + inc0, 30 and 32, while "110000" (mb_type 3)
        // takes 27 + inc0, 30, 31 and then 32 for the rest.
        return bin == 0 ? 27 + inc0 : bin == 1 ? 30 : bin == 2 ? (b[1] != '0' ? 31 : 32) : 32;
    });
}

// t is 0 to 3 in P slices and 0 to 12 in B slices. The P strings have at most three bins, on
// contexts 21, 22 and 23 in turn. In B slices bin 2 depends on b1: "100" takes 36, 37, 39 and
// "11000" takes 36, 37, 38, 39, 39.
void put_sub_mb_type(ContextEncoder& e, bool b_slice, unsigned t) {
    if (!b_slice) return put_string(e, kPSubBins[t], [](int bin, std::string_view) { return 21 + bin; });
    put_string(e, kBSubBins[t], [](int bin, std::string_view b) {
        return bin == 0 ? 36 : bin == 1 ? 37 : bin == 2 ? (b[1] != '0' ? 38 : 39) : 39;
    });
}

// U binarisation with ctxIdx first, second, rest; `capped` leaves out the
// closing 0 (a ref_idx of 33).
void put_unary(ContextEncoder& e, unsigned v, int first, int second, int rest, bool capped = false) {
    // The loop writes v ones and then the closing 0 at i == v. A value of 0 is one 0 on `first`; 1
    // is a 1 on `first` and a 0 on `second`; 3 is ones on `first`, `second` and `rest` and a 0 on
    // `rest`. With `capped` the loop leaves before the 0, so exactly v ones are written.
    for (unsigned i = 0; i <= v; ++i) {
        if (i == v && capped) break;
        put(e, i == 0 ? first : i == 1 ? second : rest, i < v ? 1 : 0);
    }
}

// UEG3 of mvd (clause 9.3.2.3, signedValFlag 1, uCoff 9).
void put_mvd(ContextEncoder& e, int component, int inc, std::int32_t v) {
    // The horizontal component has contexts 40 to 46 and the vertical one 47 to 53. Increments 0
    // to 2 belong to the first bin, chosen by `inc` from the neighbours' magnitudes, and 3 to 6 to
    // the bins after it.
    const int base = component ? 47 : 40;
    // The value is widened to 64 bits before it is negated, since negating the smallest 32-bit
    // integer would overflow.
    const std::uint32_t abs = std::uint32_t(v < 0 ? -std::int64_t(v) : v);
    const std::uint32_t prefix = std::min<std::uint32_t>(abs, 9);
    static constexpr int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    for (std::uint32_t i = 0; i < prefix; ++i) put(e, base + (i == 0 ? inc : kInc[i]), 1);
    // The closing 0 uses the context that the next 1 would have had. A magnitude of 9 or more
    // fills the prefix with nine ones and has no closing 0, so the decoder knows that a suffix
    // follows.
    if (prefix < 9) put(e, base + (prefix == 0 ? inc : kInc[prefix]), 0);
    if (abs >= 9) {
        // The suffix is Exp-Golomb of order 3. Magnitude 17 leaves 8: one bypass 1 takes 8 off and
        // raises k to 4, then come a 0 and four zero bits. Magnitude 100 leaves 91: three ones
        // take off 8, 16 and 32, then a 0 and the six bits of 35.
        std::uint32_t suf = abs - 9;
        int k = 3;
        for (;;) {
            if (suf >= (1u << k)) {
                e.bypass(1);
                suf -= 1u << k;
                ++k;
            } else {
                e.bypass(0);
                while (k--) e.bypass(int((suf >> k) & 1));
                break;
            }
        }
    }
    // A zero difference has no sign bin. Writing one would shift each bin after it.
    if (abs != 0) e.bypass(v < 0);
}

// Maps the signed delta to an unsigned number in the order 0, 1, -1, 2, -2: positive v becomes 2v
// - 1 and the others -2v, so 1 gives 1, -1 gives 2, 25 gives 49 and -26 gives 52. inc is 0 or 1
// and picks context 60 or 61 for the first bin.
void put_mb_qp_delta(ContextEncoder& e, int inc, std::int32_t v) {
    const unsigned k = v > 0 ? unsigned(2 * v - 1) : unsigned(-2 * v);
    put_unary(e, k, 60 + inc, 62, 63);
}

// Table 9-40 with the offsets of Table 9-34 per ctxBlockCat.
struct CatBases {
    // The first ctxIdx of coded_block_flag, significant_coeff_flag, last_significant_coeff_flag
    // and coeff_abs_level_minus1, and the number of levels in a block of the category. The -1 for
    // the 8x8 category is no context: put would take it for kBypass, so put_block must skip the
    // flag there.
    int cbf, sig, last, abs, num;
};
constexpr std::array<CatBases, 6> kCatBases{{{85 + 0, 105 + 0, 166 + 0, 227 + 0, 16},
                                             {85 + 4, 105 + 15, 166 + 15, 227 + 10, 15},
                                             {85 + 8, 105 + 29, 166 + 29, 227 + 20, 16},
                                             {85 + 12, 105 + 44, 166 + 44, 227 + 30, 4},
                                             {85 + 16, 105 + 47, 166 + 47, 227 + 39, 15},
                                             {-1, 402, 417, 426, 64}}};

// j is the scan position inside the block. put_block codes no flag at the final position, so
// category 3 with its four levels comes here with j from 0 to 2, and the 8x8 category with j from
// 0 to 62.
int sig_ctx_inc(int cat, int j) {
    if (cat == 3) return std::min(j, 2);  // equation 9-22 with NumC8x8 = 1
    if (cat == 5) return cabac_sig_8x8_frame_table_9_43[std::size_t(j)];
    return j;
}
// Differs from sig_ctx_inc in the 8x8 category, which has its own table with fewer distinct
// contexts for the last flag.
int last_ctx_inc(int cat, int j) {
    if (cat == 3) return std::min(j, 2);
    if (cat == 5) return cabac_last_8x8_table_9_43[std::size_t(j)];
    return j;
}

// One residual block (clause 7.3.5.3.3 with equations 9-23 and 9-24 and the
// UEG0 binarisation of coeff_abs_level_minus1, uCoff 14). `long_suffix`
// writes 25 Exp-Golomb 1 bins without the closing 0, the decoder's cap.
void put_block(ContextEncoder& e, int cat, const std::vector<std::int32_t>& levels, int cbf_inc,
               bool long_suffix = false) {
    // `levels` must hold at least c.num entries in scan order. The position of the last nonzero
    // level is found first, because it decides the coded_block_flag, where the map ends and where
    // the level loop starts.
    const CatBases c = kCatBases[std::size_t(cat)];
    int last = -1;
    for (int j = 0; j < c.num; ++j)
        if (levels[std::size_t(j)] != 0) last = j;
    // An empty block is the single flag 0. For category 5 no flag is written, so an empty 8x8
    // block would write nothing at all; callers must give that category at least one nonzero
    // level.
    if (cat != 5) put(e, c.cbf + cbf_inc, last >= 0);
    if (last < 0) return;
    // The loop stops one short of the end: when none of the earlier positions was marked as last,
    // the final one is known to be significant and carries no flags. With levels {0, 1, 0, 0} the
    // map is sig 0, sig 1, last 1. With {0, 0, 0, 1} it is three sig flags of 0 and nothing more.
    for (int j = 0; j < c.num - 1; ++j) {
        const bool sig = levels[std::size_t(j)] != 0;
        put(e, c.sig + sig_ctx_inc(cat, j), sig);
        if (sig) {
            put(e, c.last + last_ctx_inc(cat, j), j == last);
            if (j == last) break;
        }
    }
    // Counts of the levels coded so far in this block with magnitude above 1 and equal to 1. They
    // choose the contexts below, so the levels have to be visited from the last one backwards, as
    // the decoder reads them.
    int gt1 = 0, eq1 = 0;
    for (int j = last; j >= 0; --j) {
        const std::int32_t v = levels[std::size_t(j)];
        if (v == 0) continue;
        const std::uint32_t minus1 = std::uint32_t(v < 0 ? -std::int64_t(v) : v) - 1;
        // Magnitudes 1, 1, 3, 1 in coding order give the first bin increments 1, 2, 3 and then 0,
        // because after the first level above 1 the increment stays at 0 for the rest of the
        // block.
        const int ctx0 = c.abs + (gt1 != 0 ? 0 : std::min(4, 1 + eq1));
        // The later prefix bins use increments 5 to 9, but category 3 stops at 8. It has only nine
        // level contexts (offsets 30 to 38), and a tenth would fall on the first one of category 4
        // at offset 39.
        const int ctx1 = c.abs + 5 + std::min(4 - (cat == 3 ? 1 : 0), gt1);
        const std::uint32_t prefix = std::min<std::uint32_t>(minus1, 14);
        for (std::uint32_t i = 0; i < prefix; ++i) put(e, i == 0 ? ctx0 : ctx1, 1);
        // As in put_mvd, a full prefix of 14 ones has no closing 0. A level of 14 is thirteen ones
        // and a 0, and a level of 15 is fourteen ones followed by the suffix.
        if (prefix < 14) put(e, prefix == 0 ? ctx0 : ctx1, 0);
        if (minus1 >= 14) {
            // The suffix is Exp-Golomb of order 0 on bypass bins. Level 16 leaves 1: a 1, then a 0
            // and one zero bit. Level 47 leaves 32: five ones take off 1 + 2 + 4 + 8 + 16 = 31,
            // then a 0 and the five bits of 1.
            std::uint32_t suf = minus1 - 14;
            int k = 0;
            if (long_suffix) {
                // 25 one-bins carry 2^25 - 1; the remainder follows in 25 bits.
                for (; k < 25; ++k) e.bypass(1);
                // What is left must fit the form: the suffix value has to be at least 2^25 - 1, or
                // this unsigned subtraction wraps, and the remainder has to be below 2^25 to fit
                // the 25 bits that follow.
                suf -= (1u << 25) - 1;
                while (k--) e.bypass(int((suf >> k) & 1));
            } else {
                for (;;) {
                    if (suf >= (1u << k)) {
                        e.bypass(1);
                        suf -= 1u << k;
                        ++k;
                    } else {
                        e.bypass(0);
                        while (k--) e.bypass(int((suf >> k) & 1));
                        break;
                    }
                }
            }
        }
        // Zero levels were skipped above, so a sign bin is due here without a test. The counters
        // change only after the whole level is written, so a level does not influence its own
        // contexts.
        e.bypass(v < 0);
        if (minus1 == 0)
            ++eq1;
        else
            ++gt1;
    }
}

// ---------------------------------------------------------------- fixture

// A picture of 3 x 2 macroblocks with one slice. The current macroblock is
// address 4 (column 1, row 1): left neighbour 3, top neighbour 1.
constexpr std::uint64_t kWidth = 3;
constexpr std::uint64_t kHeight = 2;
constexpr std::uint64_t kCurrent = 4;
constexpr std::uint64_t kLeft = 3;
constexpr std::uint64_t kTop = 1;

// Holds the parameter sets, the slice and the picture state that a SliceDecoder is made from, so
// it has to stay alive as long as the decoder made from it is used.
struct SliceSetup {
    std::shared_ptr<Sps> sps = std::make_shared<Sps>();
    std::shared_ptr<Pps> pps = std::make_shared<Pps>();
    PendingSlice slice;
    std::unique_ptr<PictureDecodeState> state;

    // A minimal CABAC slice of the given kind. The dequantisation tables are built from the
    // scaling lists here, so a test that changed those lists afterwards would have to build the
    // tables again. The transform_8x8_mode_flag is left at its default, and a test that needs it
    // sets it on `pps`.
    SliceSetup(std::uint8_t slice_kind, std::uint64_t width = kWidth, std::uint64_t height = kHeight) {
        sps->pic_width_in_mbs = std::uint32_t(width);
        sps->pic_height_in_map_units = std::uint32_t(height);
        sps->direct_8x8_inference_flag = true;
        pps->entropy_coding_mode_flag = true;
        slice.header.slice_type = slice_kind;
        slice.header.slice_kind = slice_kind;
        slice.header.pps = pps;
        slice.header.sps = sps;
        slice.pps = pps;
        slice.sps = sps;
        slice.dequant = build_dequant_tables(pps->scaling_lists);
        state = PictureDecodeState::make(std::make_shared<DecodedPicture>(width, height, 1, 0), 0);
    }

    // Reference frames for inter slices (mid-grey, no motion).
    void add_references(std::size_t l0, std::size_t l1) {
        // The last argument runs -2, -3 and so on for list 0 and 2, 3 and so on for list 1, on
        // either side of the 0 given to the current picture. The number before it starts at 10 and
        // 20, which keeps the pictures of both lists distinct for up to ten entries in list 0.
        for (std::size_t i = 0; i < l0; ++i)
            slice.lists.list0.push_back({std::make_shared<DecodedPicture>(state->width_mbs, state->height_mbs,
                                                                          10 + std::uint32_t(i), -2 - std::int32_t(i)),
                                         false});
        for (std::size_t i = 0; i < l1; ++i)
            slice.lists.list1.push_back({std::make_shared<DecodedPicture>(state->width_mbs, state->height_mbs,
                                                                          20 + std::uint32_t(i), 2 + std::int32_t(i)),
                                         false});
        // The active counts follow the lists because ref_idx is present in the syntax only when a
        // list has more than one active entry. That is why the macroblock tests that write ref_idx
        // ask for two references.
        slice.header.num_ref_idx_l0_active = std::uint32_t(l0);
        slice.header.num_ref_idx_l1_active = std::uint32_t(l1);
    }
};

// Order of calls in a test: setup(), then neighbour() for whatever should be available, then
// start(), and only then writes to d.mb(), which is the macroblock that start() selected.
class CabacMbTest : public ::testing::Test {
protected:
    // A test may call this many times in a loop. Each call drops the earlier picture state and
    // makes the decoder again, so no neighbour survives from the case before.
    void setup(std::uint8_t slice_kind) {
        s = std::make_unique<SliceSetup>(slice_kind);
        d = SliceDecoder::make(s->slice, *s->state);
    }

    // A decoded neighbour of the current macroblock, in the same slice.
    MacroblockInfo& neighbour(std::uint64_t addr, MbKind kind) {
        // The record is reset to its defaults and then given the decoder's slice number, since a
        // macroblock of another slice does not count as available. It must run after setup(),
        // which makes `d`, and before start(). The returned reference lets the caller fill in the
        // fields its case needs.
        MacroblockInfo& m = s->state->macroblocks[addr];
        m = MacroblockInfo{};
        m.slice_num = d.slice_num;
        m.kind = kind;
        return m;
    }
    // Starts the current macroblock with the neighbours as they are now.
    void start() { start_macroblock(d, kCurrent); }

    // Declared before `d` so that on destruction the decoder goes first and the slice and state it
    // was made from go after it.
    std::unique_ptr<SliceSetup> s;
    SliceDecoder d;
};

// Encodes with `encode`, then decodes with `decode` from the same context
// initialisation and checks the slice end and every context variable.
template <class Encode, class Decode>
void round_trip(Encode&& encode, Decode&& decode, unsigned init_row = 0, int slice_qp = 26) {
    // Both sides start from the same init row and QP, so a difference at the end comes from the
    // bins coded in between. The row need not fit the slice kind of the test; it only has to be
    // the same on both sides.
    ContextEncoder enc(init_row, slice_qp);
    encode(enc);
    // finish() adds the terminating bin that is checked below. Terminating bins change no context
    // variable, so the encoder's states can still be compared after it.
    const auto bytes = enc.finish();
    auto cabac = CabacDecoder::create(bytes, 0);
    ASSERT_TRUE(cabac.has_value());
    cabac->init_slice_contexts(init_row, slice_qp);
    // A failed ASSERT inside the callable returns only from the callable. The two checks below
    // still run and may then report failures that merely follow from the first.
    decode(*cabac);
    EXPECT_EQ(cabac->decode_terminate(), 1) << "the element did not end where it was encoded";
    // Stops at the first difference, because one wrong context usually spoils the arithmetic
    // decoding and with it many later states.
    for (unsigned i = 0; i < 1024; ++i)
        if (cabac->context(i) != enc.context_byte(i)) {
            ADD_FAILURE() << "context " << i << " differs: a bin took the wrong context";
            break;
        }
}

// ---------------------------------------------------------------- mb_type, sub_mb_type

// Neighbour kinds around the current macroblock; Unset stands for an
// unavailable neighbour.
struct NeighbourKinds {
    MbKind left, top;
};

const NeighbourKinds kKindPairs[] = {{MbKind::Unset, MbKind::Unset},  {MbKind::I4x4, MbKind::I8x8},
                                     {MbKind::I16x16, MbKind::Unset}, {MbKind::IPcm, MbKind::PSkip},
                                     {MbKind::BSkip, MbKind::Inter},  {MbKind::BDirect16x16, MbKind::I16x16},
                                     {MbKind::Inter, MbKind::BSkip},  {MbKind::Unset, MbKind::BDirect16x16}};

// Clause 9.3.3.1.1.3: condTermFlagN of the first mb_type bin.
int mb_type_cond(std::uint8_t slice_kind, MbKind k) {
    if (k == MbKind::Unset) return 0;
    if (slice_kind == kSliceI) return k == MbKind::I4x4 || k == MbKind::I8x8 ? 0 : 1;
    return k == MbKind::BSkip || k == MbKind::BDirect16x16 ? 0 : 1;
}

// Each value is a round trip of its own with a fresh coder, while the neighbours and the started
// macroblock are shared by all values of a pair.
TEST_F(CabacMbTest, MbTypeRoundTripsEveryValueOfEverySliceKind) {
    struct Kind {
        std::uint8_t slice_kind;
        std::vector<unsigned> values;
    };
    std::vector<unsigned> i_values, p_values, b_values;
    for (unsigned v = 0; v <= 25; ++v) i_values.push_back(v);
    // The upper bounds are the intra offset plus 25: 30 = 5 + 25 for P slices and 48 = 23 + 25 for
    // B slices. P type 4 is left out because it has no bin string.
    for (unsigned v = 0; v <= 30; ++v)
        if (v != 4) p_values.push_back(v);
    for (unsigned v = 0; v <= 48; ++v) b_values.push_back(v);
    for (const Kind& k : {Kind{kSliceI, i_values}, Kind{kSliceP, p_values}, Kind{kSliceB, b_values}}) {
        for (const NeighbourKinds& nk : kKindPairs) {
            setup(k.slice_kind);
            if (nk.left != MbKind::Unset) neighbour(kLeft, nk.left);
            if (nk.top != MbKind::Unset) neighbour(kTop, nk.top);
            start();
            // The sum reaches 2 at most. For P slices it is computed as well, but put_mb_type does
            // not use it there.
            const int inc = mb_type_cond(k.slice_kind, nk.left) + mb_type_cond(k.slice_kind, nk.top);
            const unsigned row = k.slice_kind == kSliceI ? 3 : 1;
            for (unsigned v : k.values) {
                SCOPED_TRACE(fmt::format("slice kind {} mb_type {} neighbours {} {}", k.slice_kind, v, int(nk.left),
                                         int(nk.top)));
                round_trip([&](ContextEncoder& e) { put_mb_type(e, k.slice_kind, inc, v); },
                           [&](CabacDecoder& c) { EXPECT_EQ(decode_mb_type(d, c), v); }, row);
            }
        }
    }
}

TEST(CabacMbTypeInfo, TablesOfTheStandard) {
    // Table 7-11.
    EXPECT_EQ(i_mb_type_info(0)->kind, MbKind::I4x4);
    // The fourth field is the coded_block_pattern, chroma << 4 | luma. For type 18, 18 - 1 = 17 is
    // 12 + 5, so luma is 15, chroma is 5 / 4 = 1 and the mode is 5 % 4 = 1, which gives 16 + 15 =
    // 31. Type 24 gives 32 + 15 = 47 with mode 3.
    EXPECT_EQ(*i_mb_type_info(1), (MbTypeInfo{0, MbKind::I16x16, 0, 0, 0, 0}));
    EXPECT_EQ(*i_mb_type_info(12), (MbTypeInfo{0, MbKind::I16x16, 3, 32, 0, 0}));  // I_16x16_3_2_0
    EXPECT_EQ(*i_mb_type_info(18), (MbTypeInfo{0, MbKind::I16x16, 1, 31, 0, 0}));  // I_16x16_1_1_1
    EXPECT_EQ(*i_mb_type_info(24), (MbTypeInfo{0, MbKind::I16x16, 3, 47, 0, 0}));  // I_16x16_3_2_1
    EXPECT_EQ(i_mb_type_info(25)->kind, MbKind::IPcm);
    EXPECT_FALSE(i_mb_type_info(26));
    // Table 7-13.
    EXPECT_EQ(*p_mb_type_info(1), (MbTypeInfo{1, MbKind::Inter, 0, 0, 1, 1}));  // P_L0_L0_16x8
    EXPECT_EQ(*p_mb_type_info(2), (MbTypeInfo{2, MbKind::Inter, 0, 0, 1, 1}));  // P_L0_L0_8x16
    EXPECT_EQ(*p_mb_type_info(3), (MbTypeInfo{3, MbKind::Inter, 0, 0, 1, 1}));  // P_8x8
    EXPECT_FALSE(p_mb_type_info(4));                                            // P_8x8ref0 never comes from CABAC
    // Table 7-14.
    EXPECT_EQ(*b_mb_type_info(0), (MbTypeInfo{0, MbKind::BDirect16x16, 0, 0, 3, 3}));
    EXPECT_EQ(*b_mb_type_info(2), (MbTypeInfo{0, MbKind::Inter, 0, 0, 2, 2}));   // B_L1_16x16
    EXPECT_EQ(*b_mb_type_info(9), (MbTypeInfo{2, MbKind::Inter, 0, 0, 1, 2}));   // B_L0_L1_8x16
    EXPECT_EQ(*b_mb_type_info(11), (MbTypeInfo{2, MbKind::Inter, 0, 0, 2, 1}));  // B_L1_L0_8x16
    EXPECT_EQ(*b_mb_type_info(14), (MbTypeInfo{1, MbKind::Inter, 0, 0, 2, 3}));  // B_L1_Bi_16x8
    EXPECT_EQ(*b_mb_type_info(17), (MbTypeInfo{2, MbKind::Inter, 0, 0, 3, 1}));  // B_Bi_L0_8x16
    EXPECT_EQ(*b_mb_type_info(21), (MbTypeInfo{2, MbKind::Inter, 0, 0, 3, 3}));  // B_Bi_Bi_8x16
    EXPECT_EQ(*b_mb_type_info(22), (MbTypeInfo{3, MbKind::Inter, 0, 0, 0, 0}));  // B_8x8
    EXPECT_FALSE(b_mb_type_info(23));
    // Intra types of P and B slices.
    EXPECT_EQ(*mb_type_info(kSliceP, 5 + 13), *i_mb_type_info(13));
    EXPECT_EQ(*mb_type_info(kSliceB, 23 + 25), *i_mb_type_info(25));
    EXPECT_FALSE(mb_type_info(kSliceB, 49));
    // Table 7-18.
    EXPECT_EQ(b_sub_mb_info(0).direct, 1);
    // The shapes are 0 for 8x8, 1 for 8x4, 2 for 4x8 and 3 for 4x4, and pred is the same list mask
    // as for macroblock partitions. The fields are compared as arrays of int so that a failure
    // prints all three numbers.
    const SubMbInfo bi_8x4 = b_sub_mb_info(8), l1_4x4 = b_sub_mb_info(11), l0_4x8 = b_sub_mb_info(5);
    EXPECT_EQ((std::array<int, 3>{bi_8x4.direct, bi_8x4.shape, bi_8x4.pred}), (std::array<int, 3>{0, 1, 3}));
    EXPECT_EQ((std::array<int, 3>{l1_4x4.direct, l1_4x4.shape, l1_4x4.pred}), (std::array<int, 3>{0, 3, 2}));
    EXPECT_EQ((std::array<int, 3>{l0_4x8.direct, l0_4x8.shape, l0_4x8.pred}), (std::array<int, 3>{0, 2, 1}));
}

TEST_F(CabacMbTest, SubMbTypeRoundTrips) {
    for (bool b : {false, true}) {
        setup(b ? kSliceB : kSliceP);
        start();
        for (unsigned t = 0; t < (b ? 13u : 4u); ++t) {
            SCOPED_TRACE(fmt::format("{} sub_mb_type {}", b ? "B" : "P", t));
            round_trip([&](ContextEncoder& e) { put_sub_mb_type(e, b, t); },
                       [&](CabacDecoder& c) { EXPECT_EQ(decode_sub_mb_type(d, c), t); }, 2);
        }
    }
}

// ---------------------------------------------------------------- ref_idx, mvd

TEST_F(CabacMbTest, RefIdxContextFromNeighbourQuadrants) {
    // One neighbourhood and the increment it must give: 1 if the left quadrant has a ref_idx above
    // 0, plus 2 if the one above has. Skipped, intra and direct neighbours count as 0 whatever
    // their ref_idx holds. x8 and y8 are in units of 4x4 blocks, so 0 or 2, and bit n of a direct
    // mask stands for quadrant n.
    struct Case {
        const char* what;
        MbKind left_kind;
        std::array<std::int8_t, 4> left_refs;
        std::uint8_t left_direct;
        MbKind top_kind;
        std::array<std::int8_t, 4> top_refs;
        int x8, y8;
        std::array<std::int8_t, 4> own_refs;  // written before this ref_idx
        std::uint8_t own_direct;
        int inc;
    };
    const Case cases[] = {
        {"none available", MbKind::Unset, {}, 0, MbKind::Unset, {}, 0, 0, {-1, -1, -1, -1}, 0, 0},
        {"left quadrant 1 > 0",
         MbKind::Inter,
         {0, 2, 0, 0},
         0,
         MbKind::Inter,
         {1, 1, 0, 0},
         0,
         0,
         {-1, -1, -1, -1},
         0,
         1},
        {"top quadrant 2 > 0",
         MbKind::Inter,
         {1, 0, 1, 0},
         0,
         MbKind::Inter,
         {0, 0, 3, 0},
         0,
         0,
         {-1, -1, -1, -1},
         0,
         2},
        {"both, lower left partition", MbKind::Inter, {0, 0, 0, 1}, 0, MbKind::Inter, {}, 0, 2, {1, -1, -1, -1}, 0, 3},
        {"skipped and intra neighbours",
         MbKind::PSkip,
         {1, 1, 1, 1},
         0,
         MbKind::I4x4,
         {1, 1, 1, 1},
         0,
         0,
         {-1, -1, -1, -1},
         0,
         0},
        {"direct quadrant of a neighbour",
         MbKind::Inter,
         {2, 2, 2, 2},
         0x2,
         MbKind::BDirect16x16,
         {2, 2, 2, 2},
         0,
         0,
         {-1, -1, -1, -1},
         0,
         0},
        {"own earlier partition", MbKind::Unset, {}, 0, MbKind::Unset, {}, 2, 0, {3, -1, -1, -1}, 0, 1},
        {"own direct quadrant", MbKind::Unset, {}, 0, MbKind::Unset, {}, 2, 2, {-1, 2, 2, -1}, 0x6, 0},
        {"own quadrant above", MbKind::Unset, {}, 0, MbKind::Unset, {}, 2, 2, {-1, 5, 1, -1}, 0, 3},
    };
    // In "own quadrant above" the block at (2, 2) is quadrant 3: its left is quadrant 2 with
    // ref_idx 1 and above it is quadrant 1 with ref_idx 5, so the increment is 1 + 2 = 3. With the
    // mask 0x6 both of these quadrants are direct and it falls to 0.
    for (const Case& c : cases) {
        for (int list = 0; list < 2; ++list) {
            setup(kSliceB);
            if (c.left_kind != MbKind::Unset) {
                MacroblockInfo& m = neighbour(kLeft, c.left_kind);
                (list ? m.ref_idx_l1 : m.ref_idx_l0) = c.left_refs;
                m.direct_8x8 = c.left_direct;
            }
            if (c.top_kind != MbKind::Unset) {
                MacroblockInfo& m = neighbour(kTop, c.top_kind);
                (list ? m.ref_idx_l1 : m.ref_idx_l0) = c.top_refs;
                if (c.top_kind == MbKind::BDirect16x16) m.direct_8x8 = 15;
            }
            start();
            // The macroblock's own partitions are filled in after start(), as if earlier ref_idx
            // elements had been decoded already. An entry of -1 stands for a partition with no
            // reference in this list so far.
            d.mb().kind = MbKind::Inter;
            (list ? d.mb().ref_idx_l1 : d.mb().ref_idx_l0) = c.own_refs;
            d.mb().direct_8x8 = c.own_direct;
            // These values reach the three context groups of the unary code: 0 stops on the first
            // bin, 1 on the second, and 2 and 7 go on to the shared context 59.
            for (unsigned v : {0u, 1u, 2u, 7u}) {
                SCOPED_TRACE(fmt::format("{}, list {}, ref_idx {}", c.what, list, v));
                round_trip([&](ContextEncoder& e) { put_unary(e, v, 54 + c.inc, 58, 59); },
                           [&](CabacDecoder& cabac) { EXPECT_EQ(decode_ref_idx(d, cabac, list, c.x8, c.y8), v); });
            }
        }
    }
}

TEST_F(CabacMbTest, RefIdxStopsAfter33OneBins) {
    setup(kSliceP);
    start();
    d.mb().kind = MbKind::Inter;
    // 33 one-bins and no closing 0: the next ref_idx starts right after them.
    round_trip(
        [&](ContextEncoder& e) {
            put_unary(e, 33, 54, 58, 59, true);
            // The second value shows where the decoder stopped. Had it looked for a closing 0
            // after the 33rd one, it would have eaten the first bin of this 7. Both values use 54
            // because decoding a ref_idx does not itself record it in the macroblock.
            put_unary(e, 7, 54, 58, 59);
        },
        [&](CabacDecoder& c) {
            EXPECT_EQ(decode_ref_idx(d, c, 0, 0, 0), 33u);
            EXPECT_EQ(decode_ref_idx(d, c, 0, 0, 0), 7u);
        });
}

TEST_F(CabacMbTest, MvdRoundTripsWithNeighbourMagnitudes) {
    struct Case {
        int left_abs, top_abs, inc;  // absMvdComp of the neighbours at the block
    };
    // The increment depends on the sum of the two magnitudes: below 3 gives 0, 3 to 32 gives 1 and
    // above 32 gives 2. The cases sit on both sides of each limit: 2 and 3, then 32 (20 + 12) and
    // 33 (32 + 1).
    const Case cases[] = {{0, 0, 0},   {2, 0, 0},  {1, 2, 1},     {3, 0, 1},
                          {20, 12, 1}, {0, 33, 2}, {127, 127, 2}, {32, 1, 2}};
    // 8 is the last magnitude without a suffix and 9 the first with one, whose suffix value is 0.
    // 17 is the first that raises the Exp-Golomb order, since 17 - 9 = 8.
    const std::int32_t values[] = {0, 1, -1, 2, -5, 8, 9, -9, 10, 17, -100, 300, -4096, 70000, -(1 << 20)};
    for (const Case& c : cases) {
        for (int comp = 0; comp < 2; ++comp) {
            setup(kSliceB);
            MacroblockInfo& left = neighbour(kLeft, MbKind::Inter);
            MacroblockInfo& top = neighbour(kTop, MbKind::Inter);
            // Block (0, 1) of the current macroblock: left is block (3, 1)
            // of the left neighbour, above is block (0, 0) of this one.
            left.abs_mvd_l1[7][std::size_t(comp)] = std::uint8_t(c.left_abs);
            // The 99s are traps: one of them alone lifts the sum above 32 and forces increment 2,
            // so a read of the wrong component, list or block shows up in the cases that expect 0
            // or 1.
            left.abs_mvd_l1[7][std::size_t(1 - comp)] = 99;  // the other component is not read
            left.abs_mvd_l0[7][std::size_t(comp)] = 99;      // nor the other list
            top.abs_mvd_l1[12][std::size_t(comp)] = 99;      // nor the top neighbour
            start();
            // The block above belongs to the current macroblock, so its magnitude can be set only
            // after start(). Index 0 is block (0, 0), while the block being decoded is (0, 1).
            d.mb().abs_mvd_l1[0][std::size_t(comp)] = std::uint8_t(c.top_abs);
            for (std::int32_t v : values) {
                SCOPED_TRACE(fmt::format("component {} absA {} absB {} mvd {}", comp, c.left_abs, c.top_abs, v));
                round_trip([&](ContextEncoder& e) { put_mvd(e, comp, c.inc, v); },
                           [&](CabacDecoder& cabac) { EXPECT_EQ(decode_mvd(d, cabac, 1, comp, 0, 1), v); });
            }
        }
    }
}

// ---------------------------------------------------------------- coded_block_pattern, mb_qp_delta, chroma mode

struct CbpNeighbour {
    MbKind kind;  // Unset: unavailable
    std::uint8_t cbp;
};

// Clause 9.3.3.1.1.4, luma prefix bin b8 and chroma suffix bins.
int cbp_luma_cond(const CbpNeighbour& n, int b8) {
    // The luma condition is inverted: it is 1 when the neighbouring 8x8 block is not coded.
    // Unavailable and I_PCM neighbours count as coded and give 0, and a skipped macroblock gives 1
    // whatever its cbp field holds.
    if (n.kind == MbKind::Unset || n.kind == MbKind::IPcm) return 0;
    if (n.kind != MbKind::PSkip && n.kind != MbKind::BSkip && ((n.cbp >> b8) & 1)) return 0;
    return 1;
}
// The chroma condition is not inverted: it is 1 when the neighbour has chroma coefficients, and
// for the second bin when its chroma value is 2. I_PCM counts as fully coded here too, which is 0
// for luma but 1 for chroma.
int cbp_chroma_cond(const CbpNeighbour& n, int bin) {
    if (n.kind == MbKind::Unset || n.kind == MbKind::PSkip || n.kind == MbKind::BSkip) return 0;
    if (n.kind == MbKind::IPcm) return 1;
    const int chroma = n.cbp >> 4;
    return bin == 0 ? chroma != 0 : chroma == 2;
}

// cbp is 0 to 47: four luma bits and a chroma value of 0 to 2 above them. The luma bins go in
// quadrant order, and each may depend on the bits written just before. For cbp 5 without
// neighbours the contexts are 73, 73, 73 and 75, as quadrant 3 has the uncoded quadrant 1 above
// it.
void put_cbp(ContextEncoder& e, const CbpNeighbour& a, const CbpNeighbour& b, unsigned cbp) {
    for (int b8 = 0; b8 < 4; ++b8) {
        // Neighbouring 8x8 blocks: A left, B above, inside this macroblock
        // when the block is in the right column or the bottom row.
        const int cond_a = (b8 & 1) ? !((cbp >> (b8 - 1)) & 1) : cbp_luma_cond(a, b8 + 1);
        // Outside the macroblock the facing quadrant is the one across the border: quadrants 1 and
        // 3 of the left neighbour for 0 and 2, and quadrants 2 and 3 of the top neighbour for 0
        // and 1.
        const int cond_b = (b8 & 2) ? !((cbp >> (b8 - 2)) & 1) : cbp_luma_cond(b, b8 + 2);
        put(e, 73 + cond_a + 2 * cond_b, (cbp >> b8) & 1);
    }
    const unsigned chroma = cbp >> 4;
    put(e, 77 + cbp_chroma_cond(a, 0) + 2 * cbp_chroma_cond(b, 0), chroma != 0);
    // The second chroma bin exists only when the first is 1, and uses the contexts 81 to 84, apart
    // from the 77 to 80 of the first.
    if (chroma) put(e, 77 + 4 + cbp_chroma_cond(a, 1) + 2 * cbp_chroma_cond(b, 1), chroma == 2);
}

TEST_F(CabacMbTest, CodedBlockPatternRoundTripsWithNeighbourKinds) {
    const CbpNeighbour neighbours[] = {{MbKind::Unset, 0},     {MbKind::PSkip, 0},    {MbKind::IPcm, 0x2F},
                                       {MbKind::Inter, 0x05},  {MbKind::Inter, 0x1A}, {MbKind::I4x4, 0x2C},
                                       {MbKind::I16x16, 0x0F}, {MbKind::BSkip, 0},    {MbKind::Inter, 0x20}};
    for (const CbpNeighbour& a : neighbours)
        for (const CbpNeighbour& b : neighbours) {
            setup(kSliceP);
            if (a.kind != MbKind::Unset) neighbour(kLeft, a.kind).cbp = a.cbp;
            if (b.kind != MbKind::Unset) neighbour(kTop, b.kind).cbp = b.cbp;
            start();
            round_trip(
                [&](ContextEncoder& e) {
                    // All 48 patterns share one stream, so the contexts adapt from pattern to
                    // pattern and one wrong choice is likely to disturb what follows. The
                    // neighbours stay fixed, because decoding a pattern here does not store it in
                    // the record.
                    for (unsigned cbp = 0; cbp < 48; ++cbp) put_cbp(e, a, b, cbp);
                },
                [&](CabacDecoder& c) {
                    for (unsigned cbp = 0; cbp < 48; ++cbp)
                        ASSERT_EQ(decode_coded_block_pattern(d, c), cbp)
                            << "neighbours " << int(a.kind) << "/" << int(a.cbp) << " " << int(b.kind) << "/"
                            << int(b.cbp);
                },
                1);
        }
}

TEST_F(CabacMbTest, MbQpDeltaRoundTripsAndRefusesLongCodes) {
    setup(kSliceI);
    start();
    for (int last_nonzero = 0; last_nonzero < 2; ++last_nonzero) {
        // The flag is set by hand and must stay as it is through the 52 values that follow, as
        // each is encoded with the same first context. Updating it is not the job of
        // decode_mb_qp_delta.
        d.last_qp_delta_nonzero = std::uint8_t(last_nonzero);
        round_trip(
            [&](ContextEncoder& e) {
                for (int v = -26; v <= 25; ++v) put_mb_qp_delta(e, last_nonzero, v);
            },
            [&](CabacDecoder& c) {
                for (int v = -26; v <= 25; ++v) ASSERT_EQ(decode_mb_qp_delta(d, c), v);
            },
            3);
    }
    // 128 one-bins still give a value (-64, refused later); 129 do not.
    d.last_qp_delta_nonzero = 0;
    // 128 is even and so maps to -(128 / 2) = -64. The function returns it, although the range of
    // a valid delta ends at -26.
    round_trip([&](ContextEncoder& e) { put_unary(e, 128, 60, 62, 63); },
               [&](CabacDecoder& c) { EXPECT_EQ(decode_mb_qp_delta(d, c), -64); }, 3);
    // This case does not use round_trip: the decoder gives up in the middle of the element, so
    // neither the end of the slice nor the final contexts could match.
    ContextEncoder e(3, 26);
    put_unary(e, 200, 60, 62, 63);
    const auto bytes = e.finish();
    auto c = CabacDecoder::create(bytes, 0);
    ASSERT_TRUE(c.has_value());
    c->init_slice_contexts(3, 26);
    const auto r = decode_mb_qp_delta(d, *c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), H264Error::invalid("mb_qp_delta too large"));
}

TEST_F(CabacMbTest, IntraChromaPredModeAndTransformFlagContexts) {
    // chroma_inc counts the neighbours that are intra, not I_PCM, and have a nonzero chroma mode.
    // t8_inc counts the neighbours with the 8x8 transform flag, whatever their kind: the inter
    // neighbour in the fourth case adds 1 to it and nothing to chroma_inc.
    struct Case {
        MbKind left_kind;
        std::uint8_t left_mode, left_t8;
        MbKind top_kind;
        std::uint8_t top_mode, top_t8;
        int chroma_inc, t8_inc;
    };
    const Case cases[] = {
        {MbKind::Unset, 0, 0, MbKind::Unset, 0, 0, 0, 0},
        {MbKind::I4x4, 1, 0, MbKind::I16x16, 3, 0, 2, 0},
        {MbKind::I8x8, 0, 1, MbKind::I16x16, 2, 0, 1, 1},
        {MbKind::IPcm, 2, 0, MbKind::Inter, 2, 1, 0, 1},  // I_PCM and inter neighbours give 0
        {MbKind::I8x8, 2, 1, MbKind::Inter, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        setup(kSliceI);
        if (c.left_kind != MbKind::Unset) {
            MacroblockInfo& m = neighbour(kLeft, c.left_kind);
            m.intra_chroma_pred_mode = c.left_mode;
            m.transform_8x8 = c.left_t8;
        }
        if (c.top_kind != MbKind::Unset) {
            MacroblockInfo& m = neighbour(kTop, c.top_kind);
            m.intra_chroma_pred_mode = c.top_mode;
            m.transform_8x8 = c.top_t8;
        }
        start();
        round_trip(
            [&](ContextEncoder& e) {
                for (unsigned v = 0; v < 4; ++v) {
                    // TU, cMax 3.
                    for (unsigned i = 0; i < v; ++i) put(e, i == 0 ? 64 + c.chroma_inc : 67, 1);
                    // Mode 3 is "111" without a closing 0, as the code is cut at its largest
                    // value. The modes 0, 1 and 2 are "0", "10" and "110".
                    if (v < 3) put(e, v == 0 ? 64 + c.chroma_inc : 67, 0);
                    // The transform flag is placed between the modes, so a mode that reads one bin
                    // too many or too few makes the flag after it fail.
                    put(e, 399 + c.t8_inc, int(v & 1));
                }
            },
            [&](CabacDecoder& cabac) {
                for (unsigned v = 0; v < 4; ++v) {
                    EXPECT_EQ(decode_intra_chroma_pred_mode(d, cabac), v);
                    EXPECT_EQ(decode_transform_size_8x8_flag(d, cabac), bool(v & 1));
                }
            },
            3);
    }
}

// ---------------------------------------------------------------- residual blocks

// residual_block_cabac of a category chosen at run time, on the decoder's
// engine as the macroblock layer holds it, with the levels laid out at their
// scan indices in a zeroed list.
std::uint8_t decode_block(CabacDecoder& c, int cat, unsigned inc, std::vector<std::int32_t>& got) {
    // The engine is copied out, used for one block and stored back below. Without the store, the
    // next block would start decoding from the old position. `got` must come in zeroed and with
    // one entry per level of the category.
    CabacEngine e = c.engine();
    BlockLevels<64> levels;
    std::uint8_t count = 0;
    // The category is a template argument and must be known at compile time, hence one call for
    // each. The list with room for 64 levels serves the smaller categories too.
    switch (cat) {
    case 0: count = residual_block_cabac<0>(e, c.source(), c.contexts(), levels, inc); break;
    case 1: count = residual_block_cabac<1>(e, c.source(), c.contexts(), levels, inc); break;
    case 2: count = residual_block_cabac<2>(e, c.source(), c.contexts(), levels, inc); break;
    case 3: count = residual_block_cabac<3>(e, c.source(), c.contexts(), levels, inc); break;
    case 4: count = residual_block_cabac<4>(e, c.source(), c.contexts(), levels, inc); break;
    default: count = residual_block_cabac<5>(e, c.source(), c.contexts(), levels, inc); break;
    }
    c.engine() = e;
    EXPECT_EQ(levels.count, int(count));
    for (int i = 0; i < levels.count; ++i) {
        EXPECT_NE(levels.level[std::size_t(i)], 0);
        // Each scan index once, from the last significant one back.
        if (i > 0) EXPECT_LT(levels.scan[std::size_t(i)], levels.scan[std::size_t(i - 1)]);
        // at() throws for a scan index beyond the category's block size, so such an index cannot
        // write outside `got`.
        got.at(levels.scan[std::size_t(i)]) = levels.level[std::size_t(i)];
    }
    return count;
}

TEST(CabacResidualBlock, RandomBlocksOfEveryCategoryRoundTrip) {
    // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so the same
    // blocks come up in each run. Adding or removing a draw changes all blocks after it.
    std::mt19937 rng(2024);
    for (int cat = 0; cat < 6; ++cat) {
        const int num = kCatBases[std::size_t(cat)].num;
        for (int trial = 0; trial < 60; ++trial) {
            // Sparse blocks of small levels with a few large ones; a quarter
            // of them empty, some with the last position set.
            std::vector<std::vector<std::int32_t>> blocks;
            std::vector<unsigned> incs;
            // Eight blocks share one stream, so later ones are coded with contexts that the
            // earlier ones have already adapted, and a block that ends at the wrong bin spoils the
            // next.
            for (int b = 0; b < 8; ++b) {
                std::vector<std::int32_t> levels(std::size_t(num), 0);
                const int mode = int(rng() % 4);
                if (mode != 0) {
                    // The density is 1 to 6 eighths: a position is kept when a draw from 0 to 7 is
                    // below it. Most levels are 1 to 3, with now and then one up to 40 or 5000, so
                    // the Exp-Golomb suffix is reached as well.
                    const int density = 1 + int(rng() % 6);
                    for (int j = 0; j < num; ++j) {
                        if (int(rng() % 8) >= density) continue;
                        std::int32_t v = 1 + std::int32_t(rng() % 3);
                        if (rng() % 10 == 0) v = 1 + std::int32_t(rng() % 40);
                        if (rng() % 50 == 0) v = 1 + std::int32_t(rng() % 5000);
                        levels[std::size_t(j)] = rng() & 1 ? -v : v;
                    }
                    // With the last position set, the significance map runs to its end and the
                    // final coefficient has to be inferred.
                    if (mode == 3) levels[std::size_t(num - 1)] = rng() & 1 ? 1 : -2;
                }
                // An 8x8 block has no coded_block_flag: it is never empty.
                if (cat == 5 && std::count(levels.begin(), levels.end(), 0) == num)
                    levels[std::size_t(rng() % 64)] = -1;
                blocks.push_back(levels);
                // The coded_block_flag increment is drawn at random, since the block functions
                // take it as given and do not derive it. For category 5 it has no effect on the
                // encoder, which writes no flag there.
                incs.push_back(unsigned(rng() % 4));
            }
            SCOPED_TRACE(fmt::format("category {} trial {}", cat, trial));
            // Init rows 0 to 3 and slice QPs 10 to 49 vary with the trial, so the contexts start
            // from many different states.
            round_trip(
                [&](ContextEncoder& e) {
                    for (std::size_t b = 0; b < blocks.size(); ++b) put_block(e, cat, blocks[b], int(incs[b]));
                },
                [&](CabacDecoder& c) {
                    for (std::size_t b = 0; b < blocks.size(); ++b) {
                        std::vector<std::int32_t> got(std::size_t(num), 0);
                        const auto count = decode_block(c, cat, incs[b], got);
                        std::size_t expected = 0;
                        for (auto v : blocks[b]) expected += v != 0;
                        ASSERT_EQ(got, blocks[b]) << "block " << b;
                        ASSERT_EQ(count, expected) << "block " << b;
                    }
                },
                std::uint32_t(trial % 4), 10 + trial % 40);
        }
    }
}

TEST(CabacResidualBlock, LevelSuffixEdges) {
    // |level| 15: the prefix is full and one suffix bin 0 follows; 16 and 47
    // take longer suffixes; 2^25 + 14 + x uses the 25-bin cap of the run.
    const std::int32_t capped = 15 + ((1 << 25) - 1) + 12345;
    // Level 14 is the largest without a suffix. The negative values check the sign bin that
    // follows a suffix.
    for (std::int32_t level : {14, 15, -16, 47, 100000, -capped}) {
        std::vector<std::int32_t> levels(16, 0);
        // The large level is coded before the 1 at position 0, so that 1 is read with the context
        // for blocks that already had a level above 1. It also shows that decoding went on
        // correctly after the suffix.
        levels[3] = level;
        levels[0] = 1;
        const bool long_suffix = level == -capped;
        SCOPED_TRACE(level);
        round_trip([&](ContextEncoder& e) { put_block(e, 2, levels, 0, long_suffix); },
                   [&](CabacDecoder& c) {
                       std::vector<std::int32_t> got(16, 0);
                       EXPECT_EQ(decode_block(c, 2, 0, got), 2);
                       EXPECT_EQ(got, levels);
                   });
    }
}

// The test encoder looks up the same two tables as the decoder, so these entries are checked
// against fixed numbers instead of by a round trip.
TEST(CabacResidualBlock, SignificanceTableSpotValues) {
    // Table 9-43, frame coded macroblocks.
    EXPECT_EQ(cabac_sig_8x8_frame_table_9_43[5], 5);
    EXPECT_EQ(cabac_sig_8x8_frame_table_9_43[22], 6);
    EXPECT_EQ(cabac_sig_8x8_frame_table_9_43[34], 11);
    EXPECT_EQ(cabac_sig_8x8_frame_table_9_43[42], 14);
    EXPECT_EQ(cabac_sig_8x8_frame_table_9_43[62], 12);
    EXPECT_EQ(cabac_last_8x8_table_9_43[15], 1);
    EXPECT_EQ(cabac_last_8x8_table_9_43[16], 2);
    EXPECT_EQ(cabac_last_8x8_table_9_43[48], 5);
    EXPECT_EQ(cabac_last_8x8_table_9_43[62], 8);
}

// ---------------------------------------------------------------- whole macroblocks

// P_8x8 with 8x8, 8x4, 4x8 and 4x4 sub-macroblocks, two reference frames and
// coded_block_pattern 0: the order of ref_idx and mvd, their neighbour
// contexts inside the macroblock and what lands in MbSyntax and the record.
TEST_F(CabacMbTest, P8x8MacroblockFillsSyntaxAndRecord) {
    setup(kSliceP);
    s->add_references(2, 0);
    start();
    // The four values are both the sub_mb_type and the shape index, which are equal in P slices.
    // They stand for 1, 2, 2 and 4 sub-partitions, nine motion vector differences in all.
    const std::array<unsigned, 4> subs{0, 1, 2, 3};
    const std::array<unsigned, 4> refs{1, 0, 1, 1};
    // mvds per sub-macroblock and sub-partition: (x, y).
    const std::vector<std::vector<std::array<int, 2>>> mvds{
        {{5, -3}}, {{40, 0}, {-2, 1}}, {{0, 0}, {7, 7}}, {{1, -1}, {-12, 3}, {0, 2}, {300, -40}}};
    round_trip(
        [&](ContextEncoder& e) {
            put_mb_type(e, kSliceP, 0, 3);
            // The syntax groups by element and not by quadrant: four sub-macroblock types, then
            // four ref_idx, then all differences. A ref_idx can therefore depend only on quadrants
            // with a lower index.
            for (unsigned t : subs) put_sub_mb_type(e, false, t);
            // ref_idx contexts: quadrant 1 sees quadrant 0 (1 > 0) on its
            // left, quadrant 2 sees 0 above, quadrant 3 sees 2 left and 1
            // above (0).
            const int ref_inc[4] = {0, 1, 2, 1};
            for (int i = 0; i < 4; ++i) put_unary(e, refs[std::size_t(i)], 54 + ref_inc[i], 58, 59);
            // mvd contexts from the magnitudes already written, block by block.
            std::array<std::array<int, 2>, 16> abs{};
            const int parts[4] = {1, 2, 2, 4};
            for (int i = 0; i < 4; ++i) {
                const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2;
                for (int k = 0; k < parts[subs[std::size_t(i)]]; ++k) {
                    int x = x0, y = y0, w = 2, h = 2;
                    // Position and size of sub-partition k in units of 4x4 blocks: 8x4 parts lie
                    // one below the other, 4x8 parts side by side, and 4x4 parts run left to right
                    // and then down.
                    switch (subs[std::size_t(i)]) {
                    case 1: y += k, h = 1; break;
                    case 2: x += k, w = 1; break;
                    case 3: x += k & 1, y += k >> 1, w = h = 1; break;
                    default: break;
                    }
                    const auto mv = mvds[std::size_t(i)][std::size_t(k)];
                    for (int comp = 0; comp < 2; ++comp) {
                        // Outside the macroblock the magnitudes are 0, because this test sets up
                        // no neighbours. In sub-macroblock 1 the first x difference sees 5 on its
                        // left, so increment 1; the second sees 5 on its left and 40 above, 45 in
                        // all, so increment 2.
                        const int a = x > 0 ? abs[std::size_t(4 * y + x - 1)][std::size_t(comp)] : 0;
                        const int b = y > 0 ? abs[std::size_t(4 * (y - 1) + x)][std::size_t(comp)] : 0;
                        const int sum = a + b;
                        put_mvd(e, comp, sum < 3 ? 0 : sum <= 32 ? 1 : 2, mv[std::size_t(comp)]);
                    }
                    // The magnitude goes into each 4x4 block that the partition covers, so that a
                    // later partition finds it whichever of these blocks it touches. The cap of
                    // 127 changes no context, since anything above 32 gives increment 2 already.
                    for (int yy = y; yy < y + h; ++yy)
                        for (int xx = x; xx < x + w; ++xx)
                            for (int comp = 0; comp < 2; ++comp)
                                abs[std::size_t(4 * yy + xx)][std::size_t(comp)] =
                                    std::min(std::abs(mv[std::size_t(comp)]), 127);
                }
            }
            // With a coded_block_pattern of 0 an inter macroblock ends here, with no mb_qp_delta
            // and no residual.
            put_cbp(e, {MbKind::Unset, 0}, {MbKind::Unset, 0}, 0);
        },
        [&](CabacDecoder& c) {
            ASSERT_TRUE(cabac_decode_macroblock(d, c).has_value());
            const MbSyntax& sx = d.syntax;
            EXPECT_EQ(sx.kind, MbKind::Inter);
            EXPECT_EQ(sx.shape, 3);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(sx.sub[std::size_t(i)].shape, subs[std::size_t(i)]);
                EXPECT_EQ(sx.ref_idx_l0[std::size_t(i)], std::int8_t(refs[std::size_t(i)]));
                EXPECT_EQ(d.mb().ref_idx_l0[std::size_t(i)], std::int8_t(refs[std::size_t(i)]));
                // The differences are stored by sub-macroblock and sub-partition at 4 * i + k,
                // unlike the magnitudes checked below, which are in raster order of the 4x4
                // blocks.
                for (std::size_t k = 0; k < mvds[std::size_t(i)].size(); ++k)
                    EXPECT_EQ(sx.mvd_l0[std::size_t(4 * i) + k],
                              (MotionVector{std::int16_t(mvds[std::size_t(i)][k][0]),
                                            std::int16_t(mvds[std::size_t(i)][k][1])}))
                        << i << "," << k;
            }
            // Block (3, 3) is the last 4x4 sub-partition: (300, -40) capped.
            EXPECT_EQ(d.mb().abs_mvd_l0[15], (std::array<std::uint8_t, 2>{127, 40}));
            EXPECT_EQ(d.mb().abs_mvd_l0[4], (std::array<std::uint8_t, 2>{5, 3}));  // sub-macroblock 0
            EXPECT_EQ(d.mb().abs_mvd_l0[7], (std::array<std::uint8_t, 2>{2, 1}));  // 8x4 part 1
            EXPECT_EQ(d.mb().abs_mvd_l1[15], (std::array<std::uint8_t, 2>{0, 0}));
            EXPECT_EQ(d.mb().cbp, 0);
            // No mb_qp_delta was read, so the macroblock keeps the slice QP and the flag for the
            // next delta's context is 0.
            EXPECT_EQ(d.mb().qp_y, 26);
            EXPECT_EQ(d.last_qp_delta_nonzero, 0);
        },
        0);
}

// B_8x8 with direct sub-macroblocks, two list-1 references: the direct
// quadrants read nothing and count as condition 0 for later ref_idx.
TEST_F(CabacMbTest, B8x8DirectQuadrantsReadNoMotionSyntax) {
    setup(kSliceB);
    s->add_references(2, 2);
    s->slice.header.direct_spatial_mv_pred_flag = true;
    start();
    // Sub-macroblocks: direct, B_L1_8x8, direct, B_Bi_8x8.
    round_trip(
        [&](ContextEncoder& e) {
            put_mb_type(e, kSliceB, 0, 22);
            // Types 2 and 3 use list 1 and both lists, so list 0 has a ref_idx for quadrant 3
            // alone, and list 1 for quadrants 1 and 3. All list 0 elements come before those of
            // list 1, for ref_idx as well as for the differences.
            for (unsigned t : {0u, 2u, 0u, 3u}) put_sub_mb_type(e, true, t);
            put_unary(e, 1, 54, 58, 59);                // ref_idx_l0 of 3: left (2) and top (1) give nothing
            put_unary(e, 1, 54, 58, 59);                // ref_idx_l1 of 1: left is direct quadrant 0
            put_unary(e, 0, 54 + 2, 58, 59);            // ref_idx_l1 of 3: quadrant 1 above holds 1
            put_mvd(e, 0, 0, 3), put_mvd(e, 1, 0, -1);  // l0 of 3
            put_mvd(e, 0, 0, -6), put_mvd(e, 1, 0, 2);  // l1 of 1
            // l1 of 3 at block (2, 2): left (1, 2) is direct (0), above
            // (2, 1) holds 6 and 2: increments 1 and 0.
            put_mvd(e, 0, 1, 4), put_mvd(e, 1, 0, -9);
            put_cbp(e, {MbKind::Unset, 0}, {MbKind::Unset, 0}, 0);
        },
        [&](CabacDecoder& c) {
            ASSERT_TRUE(cabac_decode_macroblock(d, c).has_value());
            // Bits 0 and 2 are the direct quadrants.
            EXPECT_EQ(d.mb().direct_8x8, 0x5);
            // Quadrants for which no ref_idx was read hold 0 in the syntax, also quadrant 1 in
            // list 0, which that list does not predict.
            EXPECT_EQ(d.syntax.ref_idx_l0, (std::array<std::int8_t, 4>{0, 0, 0, 1}));
            EXPECT_EQ(d.syntax.ref_idx_l1, (std::array<std::int8_t, 4>{0, 1, 0, 0}));
            EXPECT_EQ(d.syntax.mvd_l1[4], (MotionVector{-6, 2}));
            EXPECT_EQ(d.syntax.mvd_l1[12], (MotionVector{4, -9}));
            EXPECT_EQ(d.mb().abs_mvd_l0[0], (std::array<std::uint8_t, 2>{0, 0}));  // direct
        },
        0);
}

// The residual of intra macroblocks of every kind side by side: each
// coded_block_flag takes its context from the neighbouring blocks by the rule
// of clause 9.3.3.1.1.9, kept here in a model of its own (which blocks had
// coefficients), independent of the decoder's records.
struct ModelMb {
    MbKind kind = MbKind::Unset;  // Unset: not in the picture yet
    std::uint8_t cbp = 0;
    bool t8 = false;
    std::array<bool, 16> luma{};  // coded_block_flag per 4x4 block (raster)
    bool dc = false;
    std::array<bool, 2> chroma_dc{};
    std::array<bool, 8> chroma_ac{};  // Cb 0..3, Cr 0..3
};

// Encodes the macroblocks of a 3 x 2 picture and remembers which blocks had coefficients. encode()
// has to be called for addresses 0 to 5 in turn, because the neighbours' entries, the contexts and
// the last delta all come from the calls before. The random generator is shared with the caller
// and must outlive this object.
class IntraResidual {
public:
    explicit IntraResidual(std::mt19937& rng) : rng_(rng) {}

    std::array<ModelMb, 6> mbs{};  // 3 x 2 picture
    ContextEncoder e{3, 26};

    // Encodes the macroblock at addr (all before it already encoded).
    void encode(int addr, MbKind kind, std::uint8_t cbp) {
        ModelMb& m = mbs[std::size_t(addr)];
        const ModelMb* a = left(addr);
        const ModelMb* b = top(addr);
        auto i_cond = [](const ModelMb* n) { return n && n->kind != MbKind::I4x4 && n->kind != MbKind::I8x8 ? 1 : 0; };
        const int inc0 = i_cond(a) + i_cond(b);
        m.kind = kind;
        if (kind == MbKind::IPcm) {
            // The second bin of type 25 has flushed the arithmetic coder, so from here bits are
            // written directly: zeros up to the byte boundary, then the samples with the highest
            // bit first.
            put_i_mb_type(e, 3, inc0, 25);
            while (e.e.bits.size() % 8) e.e.write(0);
            for (std::uint8_t v : pcm_bytes())
                for (int i = 7; i >= 0; --i) e.e.write((v >> i) & 1);
            // Only the arithmetic coder starts again; the context variables live outside it and go
            // on with their adapted states.
            e.e.init();
            // I_PCM counts as having all luma and chroma blocks coded, and the next mb_qp_delta
            // sees it as a macroblock without a delta.
            m.cbp = 0x2F;
            last_delta_nonzero_ = false;
            return;
        }
        if (kind == MbKind::I16x16) {
            // I_16x16_<mode 2>_<chroma>_<luma>.
            put_i_mb_type(e, 3, inc0, unsigned(1 + 2 + 4 * (cbp >> 4) + ((cbp & 15) ? 12 : 0)));
        } else {
            // I_4x4 and I_8x8 share mb_type 0, and the transform flag that follows tells them
            // apart.
            put_i_mb_type(e, 3, inc0, 0);
            auto t8_cond = [](const ModelMb* n) { return n && n->t8 ? 1 : 0; };
            m.t8 = kind == MbKind::I8x8;
            put(e, 399 + t8_cond(a) + t8_cond(b), m.t8);
            // One prediction mode per 8x8 or 4x4 block: a flag on context 68 and, when it is 0,
            // three bits on context 69. The values are random and the model does not keep them, as
            // they have no influence on later contexts.
            for (int k = 0; k < (m.t8 ? 4 : 16); ++k) {
                const bool prev = rng_() % 3 != 0;
                put(e, 68, prev);
                if (!prev)
                    for (int bit = 0; bit < 3; ++bit) put(e, 69, int(rng_() & 1));
            }
        }
        put(e, 64, 0);  // intra_chroma_pred_mode 0; every neighbour's is 0 too
        m.cbp = cbp;
        // For I_16x16 the pattern is part of mb_type and must not be written again.
        if (kind != MbKind::I16x16) put_cbp(e, cbp_view(a), cbp_view(b), cbp);
        // mb_qp_delta: its first bin's context follows the previous
        // macroblock's delta (0 after I_PCM and after no delta at all).
        std::int32_t delta = 0;
        // I_16x16 has a delta even with an empty pattern, while the other kinds have one only if
        // something is coded. The delta is -2 to 2, and 0 also when none is written, so the flag
        // below is right in both cases.
        if (cbp != 0 || kind == MbKind::I16x16) {
            delta = std::int32_t(rng_() % 5) - 2;
            put_mb_qp_delta(e, last_delta_nonzero_, delta);
        }
        last_delta_nonzero_ = delta != 0;
        const int missing = 1;  // intra: unavailable neighbours count as coded
        // The order of the tests matters: an unavailable neighbour gives 1, an I_PCM neighbour
        // gives 1 although its flags were never set, and only then is the block's own flag asked
        // for.
        auto cond = [&](const ModelMb* n, auto&& coded) {
            if (!n) return missing;
            if (n->kind == MbKind::IPcm) return 1;
            return coded(*n) ? 1 : 0;
        };
        // The luma DC flag looks only at the DC blocks of I_16x16 neighbours; a neighbour of
        // another intra kind, apart from I_PCM, counts as 0.
        if (kind == MbKind::I16x16) {
            const int inc = cond(a, [](const ModelMb& n) { return n.kind == MbKind::I16x16 && n.dc; }) +
                            2 * cond(b, [](const ModelMb& n) { return n.kind == MbKind::I16x16 && n.dc; });
            m.dc = block(0, 16, inc);
        }
        if (m.t8) {
            for (int q = 0; q < 4; ++q)
                if (cbp & (1 << q)) {
                    std::vector<std::int32_t> levels(64, 0);
                    fill(levels, 0, 64);
                    // fill() may leave all 64 levels at 0, so one is set to make sure that the
                    // block has something to code.
                    levels[rng_() % 64] = 1;  // no coded_block_flag: never empty
                    put_block(e, 5, levels, 0);
                    // The four 4x4 blocks of the quadrant are marked as coded, because neighbours
                    // with 4x4 blocks look at them one by one. For quadrant 3 the first is 8 + 2 =
                    // 10, so these are 10, 11, 14 and 15.
                    for (int n : {0, 1, 4, 5}) m.luma[std::size_t(8 * (q >> 1) + 2 * (q & 1) + n)] = true;
                }
        } else {
            // A 4x4 block of a neighbour: its own flag, an 8x8 block's
            // (inferred 1) when the neighbour uses the 8x8 transform, nothing
            // when its quadrant is not coded.
            auto luma_of = [](const ModelMb& n, int blk) {
                // From raster index to quadrant: block 7 is in row 1, column 3, so 2 * 0 + 3 / 2 =
                // 1.
                const int q = 2 * (blk / 8) + (blk % 4) / 2;
                return ((n.cbp >> q) & 1) && n.luma[std::size_t(blk)];
            };
            for (int q = 0; q < 4; ++q) {
                if (!(cbp & (1 << q))) continue;
                for (int k = 0; k < 4; ++k) {
                    // Blocks are coded quadrant by quadrant but stored in raster order: quadrant
                    // 1, block 2 is 2 + 4 = 6. Across the border the facing blocks are n + 3 in
                    // the left neighbour and n + 12 in the top one, so block 4 faces 7 and block 1
                    // faces 13.
                    const int n = 8 * (q >> 1) + 2 * (q & 1) + 4 * (k >> 1) + (k & 1);
                    const int x = n & 3, y = n >> 2;
                    const int ca = x > 0 ? m.luma[std::size_t(n - 1)]
                                         : cond(a, [&](const ModelMb& o) { return luma_of(o, n + 3); });
                    const int cb = y > 0 ? m.luma[std::size_t(n - 4)]
                                         : cond(b, [&](const ModelMb& o) { return luma_of(o, n + 12); });
                    // I_16x16 has its DC levels in a block of their own, so its 4x4 blocks carry
                    // 15 levels in category 1 instead of 16 in category 2. The result is stored at
                    // once, since the next block in this loop may need it.
                    m.luma[std::size_t(n)] =
                        kind == MbKind::I16x16 ? block(1, 15, ca + 2 * cb) : block(2, 16, ca + 2 * cb);
                }
            }
        }
        const int chroma = cbp >> 4;
        if (chroma == 0) return;
        // Both chroma DC blocks come before any AC block, and AC blocks exist only for a chroma
        // value of 2. Each component takes its contexts from the same component of the neighbours.
        for (int c = 0; c < 2; ++c) {
            auto dc_of = [c](const ModelMb& n) { return (n.cbp >> 4) != 0 && n.chroma_dc[std::size_t(c)]; };
            m.chroma_dc[std::size_t(c)] = block(3, 4, cond(a, dc_of) + 2 * cond(b, dc_of));
        }
        if (chroma != 2) return;
        for (int c = 0; c < 2; ++c)
            for (int blk = 0; blk < 4; ++blk) {
                auto ac_of = [c](const ModelMb& n, int i) {
                    return (n.cbp >> 4) == 2 && n.chroma_ac[std::size_t(4 * c + i)];
                };
                // The chroma blocks form a 2 x 2 square per component, so block 0 faces block 1 of
                // the left neighbour and block 2 of the top one.
                const int ca = (blk & 1) ? m.chroma_ac[std::size_t(4 * c + blk - 1)]
                                         : cond(a, [&](const ModelMb& o) { return ac_of(o, blk + 1); });
                const int cb = (blk & 2) ? m.chroma_ac[std::size_t(4 * c + blk - 2)]
                                         : cond(b, [&](const ModelMb& o) { return ac_of(o, blk + 2); });
                m.chroma_ac[std::size_t(4 * c + blk)] = block(4, 15, ca + 2 * cb);
            }
    }

    static std::vector<std::uint8_t> pcm_bytes() { return pcm_samples_for_test(); }

private:
    static std::vector<std::uint8_t> pcm_samples_for_test() {
        // 384 bytes are 256 luma samples and 64 each for Cb and Cr.
        std::vector<std::uint8_t> v(384);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(100 + i % 50);
        return v;
    }
    // The picture is 3 macroblocks wide, so column 0 (addr % 3 == 0) has no left neighbour and the
    // first row has none above.
    const ModelMb* left(int addr) const { return addr % 3 ? &mbs[std::size_t(addr - 1)] : nullptr; }
    const ModelMb* top(int addr) const { return addr >= 3 ? &mbs[std::size_t(addr - 3)] : nullptr; }
    static CbpNeighbour cbp_view(const ModelMb* n) {
        return n ? CbpNeighbour{n->kind, n->cbp} : CbpNeighbour{MbKind::Unset, 0};
    }

    // Random sparse levels in [first, first + count).
    void fill(std::vector<std::int32_t>& levels, int first, int count) {
        for (int j = first; j < first + count; ++j)
            if (rng_() % 4 == 0) levels[std::size_t(j)] = std::int32_t(rng_() % 5) - 2;
    }
    // One block of category cat with num levels, a third of them empty.
    bool block(int cat, int num, int inc) {
        // The result is computed from the levels and not from the random choice, because a block
        // that went through fill() can still come out empty.
        std::vector<std::int32_t> levels(std::size_t(num), 0);
        if (rng_() % 3 != 0) fill(levels, 0, num);
        put_block(e, cat, levels, inc);
        return std::any_of(levels.begin(), levels.end(), [](std::int32_t v) { return v != 0; });
    }

    std::mt19937& rng_;
    bool last_delta_nonzero_ = false;
};

TEST(CabacMacroblockResidual, IntraNeighboursOfEveryKindChooseTheCodedBlockFlagContexts) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 25; ++trial) {
        SCOPED_TRACE(trial);
        SliceSetup setup(kSliceI);
        // Without this PPS flag the decoder would not expect transform_size_8x8_flag, which the
        // model writes for each I_4x4 and I_8x8 macroblock. It is set before the decoder is made.
        setup.pps->transform_8x8_mode_flag = true;
        SliceDecoder d = SliceDecoder::make(setup.slice, *setup.state);
        IntraResidual model(rng);
        // Row 0: I_8x8, I_16x16, I_PCM; row 1: I_4x4, I_4x4, I_16x16.
        const MbKind kinds[6] = {MbKind::I8x8, MbKind::I16x16, MbKind::IPcm,
                                 MbKind::I4x4, MbKind::I4x4,   MbKind::I16x16};
        std::uint8_t cbps[6];
        std::array<std::array<std::uint8_t, 1024>, 6> snapshots{};  // the encoder's contexts after each macroblock
        for (int addr = 0; addr < 6; ++addr) {
            std::uint8_t cbp = std::uint8_t((rng() % 16) | ((rng() % 3) << 4));
            // An I_16x16 type can only say that all luma or no luma is coded, so its luma part is
            // 0 or 15.
            if (kinds[addr] == MbKind::I16x16) cbp = std::uint8_t((rng() & 1 ? 15 : 0) | ((rng() % 3) << 4));
            cbps[addr] = cbp;
            model.encode(addr, kinds[addr], cbp);
            // The states after each macroblock let the check below name the first macroblock that
            // went wrong, where a comparison at the end of the stream could only say that one did.
            for (unsigned i = 0; i < 1024; ++i) snapshots[std::size_t(addr)][i] = model.e.context_byte(i);
        }
        const auto bytes = model.e.finish();
        auto c = CabacDecoder::create(bytes, 0);
        ASSERT_TRUE(c.has_value());
        c->init_slice_contexts(3, 26);
        // The model writes no end_of_slice_flag between macroblocks, so they are decoded one after
        // another here instead of through the slice function, and a single terminating bin follows
        // the last one.
        for (std::uint64_t addr = 0; addr < 6; ++addr) {
            start_macroblock(d, addr);
            auto r = cabac_decode_macroblock(d, *c);
            ASSERT_TRUE(r.has_value()) << "macroblock " << addr << ": " << r.error().message();
            const MacroblockInfo& mb = setup.state->macroblocks[addr];
            ASSERT_EQ(mb.kind, kinds[addr]) << addr;
            for (unsigned i = 0; i < 1024; ++i)
                ASSERT_EQ(c->context(i), snapshots[addr][i]) << "macroblock " << addr << " context " << i;
            // The model keeps no block flags for I_PCM, so only its kind and its contexts are
            // compared.
            if (kinds[addr] == MbKind::IPcm) continue;
            EXPECT_EQ(mb.cbp, cbps[addr]) << addr;
            const ModelMb& m = model.mbs[addr];
            for (int n = 0; n < 16; ++n)
                EXPECT_EQ(mb.total_coeff[std::size_t(n)] != 0, m.luma[std::size_t(n)]) << addr << " block " << n;
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(mb.total_coeff_chroma[std::size_t(k)] != 0, m.chroma_ac[std::size_t(k)])
                    << addr << " chroma " << k;
            // dc_coded has bit 0 for luma DC, bit 1 for Cb DC and bit 2 for Cr DC.
            EXPECT_EQ(mb.dc_coded, (m.dc ? 1 : 0) | (m.chroma_dc[0] ? 2 : 0) | (m.chroma_dc[1] ? 4 : 0)) << addr;
        }
        EXPECT_EQ(c->decode_terminate(), 1);
    }
}

// ---------------------------------------------------------------- whole slices

// An I slice of a 2 x 2 picture, encoded macroblock by macroblock.
struct ISlice {
    ContextEncoder e{3, 26};

    // cabac_alignment_one_bit after `header_bits` bits of slice header.
    explicit ISlice(int header_bits = 0) {
        // The header bits are a filler pattern, since the decoder is told where the slice data
        // starts. With 13 of them, three alignment ones follow and the arithmetic code starts at
        // bit 16.
        for (int i = 0; i < header_bits; ++i) e.e.write(i % 3 == 0);
        while (e.e.bits.size() % 8) e.e.write(1);
    }
    // I_PCM: the mb_type bins, zero bits to the byte boundary, the samples,
    // a fresh arithmetic coder.
    void pcm(int inc0, const std::vector<std::uint8_t>& samples) {
        put_i_mb_type(e, 3, inc0, 25);
        while (e.e.bits.size() % 8) e.e.write(0);
        for (std::uint8_t b : samples)
            for (int i = 7; i >= 0; --i) e.e.write((b >> i) & 1);
        e.e.init();
    }
    // I_16x16 with prediction mode `mode`, coded_block_pattern 0,
    // intra_chroma_pred_mode 0 and an empty DC block.
    void i16x16(int inc0, int mode, int chroma_inc, int qp_inc, std::int32_t qp_delta, int dc_inc) {
        // Types 1 to 4 are the I_16x16 types with an empty pattern, one for each mode. The delta
        // and the DC flag are still written, as this kind has them in any case.
        put_i_mb_type(e, 3, inc0, unsigned(1 + mode));
        put(e, 64 + chroma_inc, 0);
        put_mb_qp_delta(e, qp_inc, qp_delta);
        put(e, 85 + dc_inc, 0);
    }
    void end(bool last) { e.terminate(last); }
    // Unlike ContextEncoder::finish() this adds no terminating bin: end(true) has done so already,
    // and some error cases want the stream to break off without one.
    std::vector<std::uint8_t> bytes() { return h264test::pack(e.e.bits); }
};

std::vector<std::uint8_t> pcm_samples(int seed) {
    std::vector<std::uint8_t> v(384);
    // The values wrap at 256. The step of 7 makes neighbouring samples differ and the seed tells
    // the macroblocks apart, so samples put in the wrong place are noticed.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 7 + std::size_t(seed) * 31);
    return v;
}

struct SliceRun {
    std::unique_ptr<SliceSetup> setup;
    H264Result<void> result;
};

// The setup is returned with the result so that the caller can look at the picture state after the
// decoder is gone. The bytes are moved into the slice first, and the decoder reads them from
// there.
SliceRun run_i_slice(std::vector<std::uint8_t> rbsp, std::uint64_t header_bits = 0, std::uint32_t first_mb = 0,
                     std::uint64_t width = 2, std::uint64_t height = 2) {
    SliceRun r{std::make_unique<SliceSetup>(kSliceI, width, height), {}};
    r.setup->slice.header.slice_data_bit_offset = header_bits;
    r.setup->slice.header.first_mb_in_slice = first_mb;
    // Deblocking is switched off so that the picture holds the samples just as they were decoded.
    r.setup->slice.header.disable_deblocking_filter_idc = 1;
    r.setup->slice.rbsp = std::move(rbsp);
    SliceDecoder d = SliceDecoder::make(r.setup->slice, *r.setup->state);
    r.result = cabac_decode_slice_data(d, r.setup->slice.rbsp);
    return r;
}

// Two I_PCM and two I_16x16 macroblocks: the samples land in the picture,
// the engine restarts after them with the contexts kept, the running QPY
// passes over an I_PCM macroblock unchanged, and the mb_qp_delta after one
// takes the context of a zero delta.
TEST(CabacSliceData, PcmMacroblocksRestartTheEngineAndKeepTheRunningQp) {
    // The three lengths cover slice data at the very start, after a header that needs alignment,
    // and after one that already ends on a byte boundary.
    for (int header_bits : {0, 13, 16}) {
        SCOPED_TRACE(header_bits);
        ISlice sl(header_bits);
        sl.pcm(0, pcm_samples(1));
        sl.end(false);
        sl.i16x16(/*left I_PCM*/ 1, 2, 0, 0, +3, /*left I_PCM 1, top missing 1*/ 3);
        sl.end(false);
        sl.pcm(/*top I_PCM*/ 1, pcm_samples(2));
        sl.end(false);
        // The delta before this one was +3, but the macroblock in between is I_PCM, so the first
        // bin takes increment 0. The running QP is still 29 and becomes 28.
        sl.i16x16(2, 2, 0, 0, -1, /*left I_PCM 1, top dc 0*/ 1);
        sl.end(true);
        auto run = run_i_slice(sl.bytes(), std::uint64_t(header_bits));
        ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
        const PictureDecodeState& st = *run.setup->state;
        EXPECT_EQ(st.decoded_mbs, 4u);
        EXPECT_EQ(st.macroblocks[0].kind, MbKind::IPcm);
        // The record of an I_PCM macroblock says QP 0, which must not leak into the running QP
        // checked on the macroblocks after it.
        EXPECT_EQ(st.macroblocks[0].qp_y, 0);
        EXPECT_EQ(st.macroblocks[1].kind, MbKind::I16x16);
        EXPECT_EQ(st.macroblocks[1].qp_y, 29);
        EXPECT_EQ(st.macroblocks[2].kind, MbKind::IPcm);
        EXPECT_EQ(st.macroblocks[3].qp_y, 28);  // 29 - 1: the I_PCM macroblock between kept 29
        const auto s1 = pcm_samples(1), s2 = pcm_samples(2);
        const std::uint64_t w = st.planes.width, cw = st.planes.chroma_width;
        for (std::uint64_t y = 0; y < 16; ++y)
            for (std::uint64_t x = 0; x < 16; ++x) {
                // Macroblock 0 is at the top left and macroblock 2 right below it, hence the
                // offset of 16 luma rows and 8 chroma rows. In the sample list Cb starts at 256
                // and Cr at 256 + 64 = 320.
                ASSERT_EQ(st.planes.luma[y * w + x], s1[16 * y + x]);
                ASSERT_EQ(st.planes.luma[(16 + y) * w + x], s2[16 * y + x]);
            }
        for (std::uint64_t y = 0; y < 8; ++y)
            for (std::uint64_t x = 0; x < 8; ++x) {
                ASSERT_EQ(st.planes.cb[y * cw + x], s1[256 + 8 * y + x]);
                ASSERT_EQ(st.planes.cr[(8 + y) * cw + x], s2[320 + 8 * y + x]);
            }
    }
}

TEST(CabacSliceData, ErrorTexts) {
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> data;
        std::uint32_t first_mb;
        std::string error;
    };
    auto four_pcm = [](bool last) {
        ISlice sl;
        // The increment counts the available neighbours, as each of them is I_PCM: none, left,
        // top, then both.
        const int inc[4] = {0, 1, 1, 2};
        for (int i = 0; i < 4; ++i) {
            sl.pcm(inc[i], pcm_samples(i));
            sl.end(last && i == 3);
        }
        return sl.bytes();
    };
    const Case cases[] = {
        {"first_mb_in_slice is PicSizeInMbs", [&] { return four_pcm(true); }, 4, "macroblock address 4 out of range"},
        {"no end_of_slice_flag 1 at the last macroblock", [&] { return four_pcm(false); }, 0,
         "macroblock address 4 out of range"},
        {"codIOffset 511 at the start",
         [] {
             // The first nine bits are the start value of the offset: 0xFF and the top bit of 0xC0
             // give 511. In the I_PCM case further down 0xFF and 0x00 give 510, which is refused
             // as well.
             return std::vector<std::uint8_t>{0xFF, 0xC0, 0x12, 0x34};
         },
         0, "invalid CABAC offset at init"},
        {"truncated I_PCM samples",
         [] {
             ISlice sl;
             sl.pcm(0, pcm_samples(0));
             auto b = sl.bytes();
             // The stream ends with the 384 samples, so cutting ten bytes leaves the macroblock's
             // sample block incomplete.
             b.resize(b.size() - 10);
             return b;
         },
         0, "truncated I_PCM macroblock"},
        {"codIOffset 510 after I_PCM samples",
         [] {
             ISlice sl;
             sl.pcm(0, pcm_samples(0));
             auto b = sl.bytes();
             b.push_back(0xFF);
             b.push_back(0x00);
             return b;
         },
         0, "invalid CABAC offset at init"},
        {"mb_qp_delta 26",
         [] {
             ISlice sl;
             // The last argument is 3 because both neighbours of the first macroblock are missing,
             // and in an intra macroblock a missing neighbour counts as coded: 1 + 2.
             sl.i16x16(0, 0, 0, 0, 26, 3);
             sl.end(true);
             return sl.bytes();
         },
         0, "mb_qp_delta 26 out of range"},
        {"mb_qp_delta -27",
         [] {
             ISlice sl;
             sl.i16x16(0, 0, 0, 0, -27, 3);
             sl.end(true);
             return sl.bytes();
         },
         0, "mb_qp_delta -27 out of range"},
        {"mb_qp_delta of 129 one-bins",
         [] {
             ISlice sl;
             put_i_mb_type(sl.e, 3, 0, 1);
             put(sl.e, 64, 0);
             put_unary(sl.e, 140, 60, 62, 63);
             return sl.bytes();
         },
         0, "mb_qp_delta too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = run_i_slice(c.data(), 0, c.first_mb);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), H264Error::invalid(c.error));
        // A start address past the picture must be refused before any macroblock is decoded.
        if (c.first_mb == 4) {
            EXPECT_EQ(run.setup->state->decoded_mbs, 0u);
        }
    }
}

// Slice data that stops early reads as zero bytes; the slice fails once the
// engine has loaded words more than 16 bytes past the end, after the
// macroblock that did it.
TEST(CabacSliceData, ReadingFarPastTheEndFailsTheSlice) {
    ISlice sl;
    sl.i16x16(0, 2, 0, 0, 0, 3);
    sl.end(false);
    auto bytes = sl.bytes();
    // The picture has 40 x 40 = 1600 macroblocks, enough for the read limit to be reached before
    // the picture is full. In a small picture the address check could end the slice first and give
    // a different error.
    auto run = run_i_slice(bytes, 0, 0, 40, 40);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), H264Error::invalid("CABAC read past end of slice data"));
    const auto decoded = run.setup->state->decoded_mbs;
    EXPECT_GT(decoded, 1u);
    EXPECT_LT(decoded, 1600u);
}

// ---------------------------------------------------------------- x264 streams

bool have_x264_tools() {
    // The probe starts external programs, so its result is kept in a static and shared by all
    // tests of the run.
    static const bool yes =
        h264test::have_tool("ffmpeg") && h264test::have_tool("ffprobe") &&
        h264test::run("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx264") != std::string::npos;
    return yes;
}

struct X264Stream {
    // The name becomes part of the test name and of the output file name, so it must be unique and
    // made of letters, digits and underscores.
    const char* name;
    const char* params;  // -x264-params
    const char* source;  // lavfi graph
    int frames;
};

// Found by GoogleTest through the argument's namespace; it prints the name where the bytes of the
// struct would be shown otherwise.
void PrintTo(const X264Stream& s, std::ostream* os) { *os << s.name; }

class CabacX264 : public ::testing::TestWithParam<X264Stream> {};

// Our decode of a CABAC stream made by x264 equals ffmpeg's, frame by frame.
TEST_P(CabacX264, MatchesFfmpegFrameByFrame) {
    if (!have_x264_tools()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg with libx264 is not installed");
    const X264Stream& s = GetParam();
    const auto file = h264test::temp_dir() / fmt::format("cabac_{}.264", s.name);
    // The filter graph and the encoder parameters are put in single quotes for the shell, so they
    // must not contain one. Error output is joined to the normal output, which makes it available
    // for the failure message below.
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -f lavfi -i '{}' -frames:v {} -pix_fmt yuv420p -c:v libx264 -x264-params '{}' "
        "-f h264 -y '{}' 2>&1",
        s.source, s.frames, fmt::format("cabac=1:{}", s.params), file.string());
    const std::string out = h264test::run(cmd);
    ASSERT_TRUE(std::filesystem::exists(file)) << cmd << "\n" << out;
    const auto theirs = h264test::ffmpeg_frame_md5s(file);
    std::vector<std::string> ours;
    const auto run = h264test::decode_file(
        file, [&](const Picture& p, const H264Decoder&) { ours.push_back(h264test::picture_md5(p)); });
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    // The streamed part runs only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    ASSERT_EQ(ours.size(), std::size_t(s.frames));
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] == theirs[i]) continue;
        // The detailed comparison decodes the file once more, so it runs only for the first frame
        // that differs; FAIL then leaves the test.
        const auto rep = h264test::compare_with_ffmpeg(file);
        FAIL() << s.name << ": frame " << i << " differs\n" << rep.summary() << "\n" << rep.first_dump;
    }
}

// Moving, noisy content so that every element takes many values: large
// motion vector differences, long level suffixes at low QP.
constexpr const char* kBusy = "testsrc2=size=176x144:rate=25,scroll=h=0.013:v=0.007,noise=alls=14:allf=t";

// The streams complement each other: keyint=1 gives intra frames only, qp=1 long level suffixes,
// and the P and B streams cover temporal and spatial direct prediction, several references and
// several slices. The last one keeps deblocking on, which the others switch off.
INSTANTIATE_TEST_SUITE_P(
    Streams, CabacX264,
    ::testing::Values(
        X264Stream{"intra_no_deblock", "keyint=1:no-deblock=1:qp=18", kBusy, 4},
        X264Stream{"intra_pcm_free_low_qp", "keyint=1:no-deblock=1:qp=1:8x8dct=0", kBusy, 2},
        X264Stream{"p_b_no_deblock",
                   "no-deblock=1:bframes=3:b-pyramid=normal:ref=4:weightp=2:direct=temporal:partitions=all:"
                   "me=umh:merange=48:subme=8:slices=3:qp=24",
                   kBusy, 12},
        X264Stream{"p_b_spatial_high_qp", "no-deblock=1:bframes=2:direct=spatial:qp=46:8x8dct=1", kBusy, 10},
        X264Stream{"default_settings", "bframes=3:crf=23", kBusy, 12}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace h264_cabac_mb_test
}  // namespace ostrel::video::h264
