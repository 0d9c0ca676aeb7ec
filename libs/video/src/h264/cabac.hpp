#pragma once
// The CABAC arithmetic decoding engine of clause 9.3.1.2 and 9.3.3.2 with the
// context variables of one slice (clause 9.3.1.1).
//
// The engine gives the bit-exact results of the standard's DecodeDecision,
// DecodeBypass and DecodeTerminate but holds codIOffset in a 64-bit window
// refilled 32 bits at a time: codIOffset = value >> bits, and the `bits` low
// bits of value are already loaded but not yet shifted into codIOffset. Bytes
// at or beyond the end of the data read as zero; position() tells how far the
// loaded words reach so that the caller can refuse a slice that has been read
// too far past its end.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "h264/cabac_tables.hpp"
#include "h264/fault.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {

// Number of context variables (ctxIdx 0 to 1023).
inline constexpr std::size_t cabac_context_count = 1024;

// A context byte: (pStateIdx << 1) | valMPS.
constexpr std::uint8_t cabac_context_byte(unsigned p_state_idx, unsigned val_mps) {
    return std::uint8_t((p_state_idx << 1) | (val_mps & 1));
}

// Clause 9.3.1.1: the context byte for initialisation values m and n at
// SliceQPY slice_qp (clipped to 0..51 first).
std::uint8_t cabac_context_init(int m, int n, int slice_qp);

// The context byte after decoding a bin, indexed [ctx * 2 + isLPS] for a
// context byte ctx: the state moves by transIdxMPS or transIdxLPS of Table
// 9-45 and valMPS flips on an LPS in state 0.
extern const std::array<std::uint8_t, 256> cabac_transition_table;

// Where the arithmetic decoder reads its data: 32-bit words, big-endian,
// bytes at or beyond the end reading as zero.
struct CabacSource {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    std::uint64_t position = 0;  // byte index of the next word to load

    std::uint32_t next_word() {
        std::uint32_t w;
        if (position + 4 <= length) [[likely]] {
            std::memcpy(&w, data + position, 4);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        } else {
            w = tail_word();
        }
        position += 4;
        return w;
    }
    std::uint32_t tail_word() const {
        std::uint32_t w = 0;
        for (std::uint64_t i = 0; i < 4; ++i) {
            w <<= 8;
            if (position + i < length) w |= data[position + i];
        }
        return w;
    }
};

// The registers of the arithmetic decoder. Kept apart from the context
// variables and the data source so that a hot loop can copy them into
// locals: context stores are byte stores, which the compiler must otherwise
// assume to alias the registers of the decoder object. The source is only
// touched on a refill, once per 32 bits.
struct CabacEngine {
    std::uint64_t value = 0;  // codIOffset = value >> bits
    std::uint32_t range = 510;
    std::uint32_t bits = 0;

    // rangeTabLPS[pStateIdx][qCodIRangeIdx]. The row of four is loaded as one
    // word as soon as the context is known and the entry picked out with a
    // shift, so the previous bin's codIRange waits on no memory load.
    [[gnu::always_inline]] static std::uint32_t range_lps(unsigned ctx, std::uint32_t range) {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t row;
            std::memcpy(&row, range_tab_lps_table_9_44[ctx >> 1].data(), 4);
            return (row >> ((range >> 3) & 24)) & 0xFF;
        } else {
            return range_tab_lps_table_9_44[ctx >> 1][(range >> 6) & 3];
        }
    }

    // Clause 9.3.3.2.1 on the context byte contexts[ctx_idx] (the caller
    // guarantees ctx_idx < 1024).
    [[gnu::always_inline]] int decision(std::uint8_t* contexts, unsigned ctx_idx, CabacSource& src) {
        unsigned state = contexts[ctx_idx];
        const int bin = decide(state, src);
        contexts[ctx_idx] = std::uint8_t(state);
        return bin;
    }

    // The same on a context byte held by the caller, for runs of bins with
    // one context (unary prefixes): it stays in a register instead of going
    // through memory between the bins.
    [[gnu::always_inline]] int decide(unsigned& state, CabacSource& src) {
        const unsigned ctx = state;
        // codIOffset does not wait for the context and table loads, so the
        // comparison needs no shift after them.
        const std::uint64_t offset = value >> bits;
        const std::uint32_t lps = range_lps(ctx, range);
        const std::uint32_t r = range - lps;
        if (offset >= r) {
            value -= std::uint64_t(r) << bits;
            state = cabac_transition_table[ctx * 2 + 1];
            range = lps;
            renormalise(src);
            return int((ctx & 1) ^ 1);
        }
        state = cabac_transition_table[ctx * 2];
        // After an MPS codIRange is at least 128 (Table 9-44 never takes
        // more than half of it), so RenormD shifts by 0 or 1.
        const unsigned shift = (r >> 8) ^ 1u;
        range = r << shift;
        if (bits < shift) [[unlikely]] refill(src);
        bits -= shift;
        return int(ctx & 1);
    }

    // Clause 9.3.3.2.3.
    [[gnu::always_inline]] int bypass(CabacSource& src) {
        if (bits == 0) refill(src);
        bits -= 1;
        const std::uint64_t scaled = std::uint64_t(range) << bits;
        const int bin = value >= scaled ? 1 : 0;
        value = bin ? value - scaled : value;
        return bin;
    }

    // Clause 9.3.3.2.4. After a 1 nothing is renormalised.
    int terminate(CabacSource& src) {
        range -= 2;
        if (value >= std::uint64_t(range) << bits) return 1;
        renormalise(src);
        return 0;
    }

    void refill(CabacSource& src) {
        value = (value << 32) | src.next_word();
        bits += 32;
    }

    // Clause 9.3.3.2.2 (RenormD) in one step: range back to 256..510.
    [[gnu::always_inline]] void renormalise(CabacSource& src) {
        const unsigned shift = unsigned(std::countl_zero(range)) - 23;
        range <<= shift;
        if (bits < shift) [[unlikely]] refill(src);
        bits -= shift;
    }
};

class CabacDecoder {
public:
    // Clause 9.3.1.2: starts the engine at the first byte boundary at or after
    // start_bit in data (cabac_alignment_one_bit values are not examined).
    // The contexts are all (pStateIdx 0, valMPS 0) until init_contexts.
    // Fails with "invalid CABAC offset at init" when codIOffset is 510 or 511.
    static H264Result<CabacDecoder> create(std::span<const std::uint8_t> data, std::uint64_t start_bit);

    // Clause 9.3.1.1 for all 1024 contexts from (m, n) pairs at SliceQPY.
    void init_contexts(const CabacInitRow& mn, int slice_qp);
    // The same from row init_row of Tables 9-12 to 9-33: cabac_init_idc for
    // P and B slices, 3 for I slices. init_row above 3 is a decoder fault.
    void init_slice_contexts(unsigned init_row, int slice_qp);

    // Re-initialises the arithmetic engine (not the contexts) at a byte
    // position of the data, as after the samples of an I_PCM macroblock.
    H264Result<void> restart(std::uint64_t byte_position);

    // Clause 9.3.3.2.1: one bin with context ctx_idx, which is updated.
    int decode_decision(unsigned ctx_idx) {
        if (ctx_idx >= cabac_context_count) decoder_fault("CABAC context index out of range");
        return engine_.decision(contexts_.data(), ctx_idx, source_);
    }
    // Clause 9.3.3.2.3: one equiprobable bin.
    int decode_bypass() { return engine_.bypass(source_); }
    // Clause 9.3.3.2.4: end_of_slice_flag or the I_PCM bin of mb_type. After
    // a 1 nothing is renormalised.
    int decode_terminate() { return engine_.terminate(source_); }

    // Bits of the data the standard's engine has read so far (9 at start).
    std::uint64_t consumed_bits() const { return 8 * source_.position - engine_.bits; }
    // Byte index of the next word to load; may exceed length().
    std::uint64_t position() const { return source_.position; }
    std::uint64_t length() const { return source_.length; }
    std::span<const std::uint8_t> data() const { return {source_.data, std::size_t(source_.length)}; }
    // codIRange and codIOffset of the standard.
    std::uint32_t range() const { return engine_.range; }
    std::uint32_t offset() const { return std::uint32_t(engine_.value >> engine_.bits); }

    std::uint8_t context(unsigned ctx_idx) const { return checked_at(contexts_, ctx_idx); }
    void set_context(unsigned ctx_idx, std::uint8_t byte) { checked_at(contexts_, ctx_idx) = byte; }

    // For loops that run the engine on local copies of the registers and
    // write them back when done (residual blocks).
    CabacEngine& engine() { return engine_; }
    CabacSource& source() { return source_; }
    std::uint8_t* contexts() { return contexts_.data(); }

private:
    CabacDecoder(const std::uint8_t* data, std::uint64_t length) {
        source_.data = data;
        source_.length = length;
    }

    H264Result<void> start_engine();

    CabacSource source_;
    CabacEngine engine_;
    std::array<std::uint8_t, cabac_context_count> contexts_{};
};

// The engine's registers in locals for the bins of one syntax element or
// block: context stores are byte stores, which the compiler must assume to
// alias the registers of the decoder object, so decoding straight on the
// object would store and reload them around every bin. The registers go back
// to the decoder when this ends; the decoder must not be used directly
// meanwhile.
class CabacBins {
public:
    explicit CabacBins(CabacDecoder& c) : c_(c), e_(c.engine()), src_(c.source()), ctx_(c.contexts()) {}
    ~CabacBins() { c_.engine() = e_; }
    CabacBins(const CabacBins&) = delete;
    CabacBins& operator=(const CabacBins&) = delete;

    [[gnu::always_inline]] int decision(unsigned ctx_idx) {
        if (ctx_idx >= cabac_context_count) decoder_fault("CABAC context index out of range");
        return e_.decision(ctx_, ctx_idx, src_);
    }
    [[gnu::always_inline]] int bypass() { return e_.bypass(src_); }
    int terminate() { return e_.terminate(src_); }

private:
    CabacDecoder& c_;
    CabacEngine e_;
    CabacSource& src_;
    std::uint8_t* ctx_;
};

}  // namespace ostrel::video::h264
