#pragma once
// A CABAC encoder written from the standard's informative encoding process
// (clause 9.3.4), for round trips through the decoder: the arithmetic coder
// alone (Encoder) and with the 1024 context variables of a slice
// (ContextEncoder).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264/cabac.hpp"
#include "h264/cabac_tables.hpp"

namespace h264test {

using ostrel::video::h264::range_tab_lps_table_9_44;
using ostrel::video::h264::trans_idx_lps_table_9_45;
using ostrel::video::h264::trans_idx_mps_table_9_45;

// Clause 9.3.4: InitEncoder, EncodeDecision, RenormE, PutBit, EncodeBypass,
// EncodeTerminate and EncodeFlush, one bit per element of `bits`.
struct Encoder {
    std::vector<int> bits;
    std::uint32_t low = 0;
    std::uint32_t range = 510;
    bool first_bit = true;
    unsigned outstanding = 0;

    void init() {
        low = 0;
        range = 510;
        first_bit = true;
        outstanding = 0;
    }
    void write(int b) { bits.push_back(b); }
    void put_bit(int b) {
        if (first_bit)
            first_bit = false;
        else
            write(b);
        while (outstanding > 0) {
            write(1 - b);
            --outstanding;
        }
    }
    void renorm() {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(unsigned& p_state, unsigned& val_mps, int bin) {
        const std::uint32_t lps = range_tab_lps_table_9_44[p_state][(range >> 6) & 3];
        range -= lps;
        if (unsigned(bin) != val_mps) {
            low += range;
            range = lps;
            if (p_state == 0) val_mps = 1 - val_mps;
            p_state = trans_idx_lps_table_9_45[p_state];
        } else {
            p_state = trans_idx_mps_table_9_45[p_state];
        }
        renorm();
    }
    void bypass(int bin) {
        low <<= 1;
        if (bin) low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            ++outstanding;
        }
    }
    void terminate(int bin) {
        range -= 2;
        if (bin) {
            low += range;
            flush();
        } else {
            renorm();
        }
    }
    void flush() {
        range = 2;
        renorm();
        put_bit(int((low >> 9) & 1));
        write(int((low >> 8) & 1));
        write(1);  // ((low >> 7) & 3) | 1 : its low bit is always 1
    }
};

inline std::vector<std::uint8_t> pack(const std::vector<int>& bits) {
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return out;
}

// The arithmetic coder with one context variable per ctxIdx, initialised as
// the decoder initialises a slice (clause 9.3.1.1), so that a bin string
// encoded here decodes with the same context choices and leaves the same
// context states behind.
struct ContextEncoder {
    Encoder e;
    std::array<unsigned, 1024> state{};
    std::array<unsigned, 1024> mps{};

    ContextEncoder(unsigned init_row, int slice_qp) {
        const auto& row = ostrel::video::h264::cabac_init_mn_tables_9_12_to_9_33[init_row];
        for (std::size_t i = 0; i < 1024; ++i) {
            const std::uint8_t b = ostrel::video::h264::cabac_context_init(row[i][0], row[i][1], slice_qp);
            state[i] = b >> 1;
            mps[i] = b & 1;
        }
    }
    void decision(unsigned ctx, int bin) { e.decision(state[ctx], mps[ctx], bin); }
    void bypass(int bin) { e.bypass(bin); }
    void terminate(int bin) { e.terminate(bin); }
    std::uint8_t context_byte(unsigned ctx) const {
        return ostrel::video::h264::cabac_context_byte(state[ctx], mps[ctx]);
    }
    // end_of_slice_flag 1 (flushing the coder) and the bytes.
    std::vector<std::uint8_t> finish() {
        e.terminate(1);
        return pack(e.bits);
    }
};

}  // namespace h264test
