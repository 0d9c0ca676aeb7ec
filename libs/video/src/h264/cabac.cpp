// The CABAC arithmetic decoding engine: initialisation (clause 9.3.1) and the
// context transition table derived from Table 9-45.
#include "h264/cabac.hpp"

#include <algorithm>

namespace ostrel::video::h264 {

namespace {

std::array<std::uint8_t, 256> make_transition_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned ctx = 0; ctx < 128; ++ctx) {
        const unsigned state = ctx >> 1;
        const unsigned mps = ctx & 1;
        t[ctx * 2] = cabac_context_byte(trans_idx_mps_table_9_45[state], mps);
        t[ctx * 2 + 1] = cabac_context_byte(trans_idx_lps_table_9_45[state], state == 0 ? 1 - mps : mps);
    }
    return t;
}

}  // namespace

const std::array<std::uint8_t, 256> cabac_transition_table = make_transition_table();

std::uint8_t cabac_context_init(int m, int n, int slice_qp) {
    const int qp = std::clamp(slice_qp, 0, 51);
    // >> on a negative int rounds towards minus infinity (C++20), as the
    // standard's arithmetic right shift.
    const int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
    if (pre <= 63) return cabac_context_byte(unsigned(63 - pre), 0);
    return cabac_context_byte(unsigned(pre - 64), 1);
}

H264Result<CabacDecoder> CabacDecoder::create(std::span<const std::uint8_t> data, std::uint64_t start_bit) {
    CabacDecoder d(data.data(), data.size());
    auto r = d.restart((start_bit + 7) / 8);
    if (!r) return tl::make_unexpected(r.error());
    return d;
}

void CabacDecoder::init_contexts(const CabacInitRow& mn, int slice_qp) {
    // cabac_context_init for every context, written without branches so
    // that the compiler runs it on many contexts at a time: slices can be as
    // small as one macroblock row, and each one initialises all 1024.
    const int qp = std::clamp(slice_qp, 0, 51);
    for (std::size_t i = 0; i < cabac_context_count; ++i) {
        int pre = ((mn[i][0] * qp) >> 4) + mn[i][1];
        pre = std::min(std::max(pre, 1), 126);
        const int mps = pre > 63 ? 1 : 0;
        const int state = mps ? pre - 64 : 63 - pre;
        contexts_[i] = std::uint8_t((state << 1) | mps);
    }
}

void CabacDecoder::init_slice_contexts(unsigned init_row, int slice_qp) {
    init_contexts(checked_at(cabac_init_mn_tables_9_12_to_9_33, init_row), slice_qp);
}

H264Result<void> CabacDecoder::restart(std::uint64_t byte_position) {
    source_.position = byte_position;
    engine_.value = 0;
    engine_.bits = 0;
    engine_.range = 510;
    return start_engine();
}

H264Result<void> CabacDecoder::start_engine() {
    engine_.value = source_.next_word();
    engine_.bits = 23;
    // codIOffset 510 or 511 is forbidden (clause 9.3.1.2).
    if (engine_.value >= 0xFF000000u) return tl::make_unexpected(H264Error::invalid("invalid CABAC offset at init"));
    return {};
}

}  // namespace ostrel::video::h264
