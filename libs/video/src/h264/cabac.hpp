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
        const unsigned ctx = contexts_[ctx_idx];
        const std::uint32_t lps = range_tab_lps_table_9_44[ctx >> 1][(range_ >> 6) & 3];
        const std::uint32_t r = range_ - lps;
        unsigned is_lps = 0;
        if (value_ >= std::uint64_t(r) << bits_) {
            value_ -= std::uint64_t(r) << bits_;
            range_ = lps;
            is_lps = 1;
        } else {
            range_ = r;
        }
        contexts_[ctx_idx] = cabac_transition_table[ctx * 2 + is_lps];
        renormalise();
        return int(is_lps ^ (ctx & 1));
    }

    // Clause 9.3.3.2.3: one equiprobable bin.
    int decode_bypass() {
        if (bits_ == 0) refill();
        bits_ -= 1;
        const std::uint64_t scaled = std::uint64_t(range_) << bits_;
        if (value_ >= scaled) {
            value_ -= scaled;
            return 1;
        }
        return 0;
    }

    // Clause 9.3.3.2.4: end_of_slice_flag or the I_PCM bin of mb_type. After
    // a 1 nothing is renormalised.
    int decode_terminate() {
        range_ -= 2;
        if (value_ >= std::uint64_t(range_) << bits_) return 1;
        renormalise();
        return 0;
    }

    // Bits of the data the standard's engine has read so far (9 at start).
    std::uint64_t consumed_bits() const { return 8 * position_ - bits_; }
    // Byte index of the next word to load; may exceed length().
    std::uint64_t position() const { return position_; }
    std::uint64_t length() const { return length_; }
    // codIRange and codIOffset of the standard.
    std::uint32_t range() const { return range_; }
    std::uint32_t offset() const { return std::uint32_t(value_ >> bits_); }

    std::uint8_t context(unsigned ctx_idx) const { return checked_at(contexts_, ctx_idx); }
    void set_context(unsigned ctx_idx, std::uint8_t byte) { checked_at(contexts_, ctx_idx) = byte; }

private:
    CabacDecoder(const std::uint8_t* data, std::uint64_t length) : data_(data), length_(length) {}

    // Four bytes at position_, big-endian, zero at or beyond length_.
    std::uint32_t load_word() const {
        if (position_ + 4 <= length_) {
            const std::uint8_t* p = data_ + position_;
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }
        std::uint32_t w = 0;
        for (std::uint64_t i = 0; i < 4; ++i) {
            w <<= 8;
            if (position_ + i < length_) w |= data_[position_ + i];
        }
        return w;
    }

    void refill() {
        value_ = (value_ << 32) | load_word();
        position_ += 4;
        bits_ += 32;
    }

    // Clause 9.3.3.2.2 (RenormD) in one step: range back to 256..510.
    void renormalise() {
        const unsigned shift = unsigned(std::countl_zero(range_)) - 23;
        range_ <<= shift;
        if (bits_ < shift) refill();
        bits_ -= shift;
    }

    H264Result<void> start_engine();

    const std::uint8_t* data_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    std::uint64_t value_ = 0;
    std::array<std::uint8_t, cabac_context_count> contexts_{};
    std::uint32_t range_ = 510;
    std::uint32_t bits_ = 0;
};

}  // namespace ostrel::video::h264
