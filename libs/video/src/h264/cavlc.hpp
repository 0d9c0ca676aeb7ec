#pragma once
// CAVLC residual block parsing (clauses 7.3.5.3.2 and 9.2): direct-lookup code
// tables built once per process, the symbol reader and the block parser.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "h264/fault.hpp"
#include "h264/transform.hpp"
#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {

// 17 rows (number of leading zeros, 16 meaning 16 or more) of 32 columns (the
// 5 bits after the first 1). Entry = (code length << 8) | symbol; 0 = no code.
using VlcTable = std::array<std::uint16_t, 544>;

struct VlcCode {
    std::string_view code;  // '0'/'1' characters; empty = no code, skipped
    std::uint8_t value;
};

// Fails on characters other than '0'/'1' or more than 5 bits after the first
// 1 ("suffix too long in {}"), and on two codes claiming one entry (a table
// that is not prefix-free).
H264Result<VlcTable> build_vlc_table(std::span<const VlcCode> codes);

// A look-up by the next 9 bits for the codes of a VlcTable that fit in them:
// (code length << 8) | symbol, 0 where the code is longer or there is none
// (the VlcTable then decides).
using PeekTable = std::array<std::uint16_t, 512>;
PeekTable build_peek_table(const VlcTable& table);

struct CavlcTables {
    // coeff_token by column of Table 9-5: 0 <= nC < 2, 2 <= nC < 4,
    // 4 <= nC < 8, 8 <= nC, nC == -1, nC == -2.
    // Symbol = (TrailingOnes << 5) | TotalCoeff.
    std::array<VlcTable, 6> coeff_token;
    std::array<VlcTable, 15> total_zeros_4x4;       // [TotalCoeff - 1]
    std::array<VlcTable, 3> total_zeros_chroma_2x2;  // [TotalCoeff - 1]
    std::array<VlcTable, 7> total_zeros_chroma_2x4;  // [TotalCoeff - 1]
    std::array<VlcTable, 7> run_before;              // [min(zerosLeft, 7) - 1]
    // The short codes of the tables above, in the same order.
    std::array<PeekTable, 6> coeff_token_peek;
    std::array<PeekTable, 15> total_zeros_4x4_peek;
    std::array<PeekTable, 3> total_zeros_chroma_2x2_peek;
    std::array<PeekTable, 7> total_zeros_chroma_2x4_peek;
    std::array<PeekTable, 7> run_before_peek;
};

// Builds the tables from the code strings; stops the program on a fault of
// the built-in data.
CavlcTables build_cavlc_tables();

// The shared tables; the first call builds them (thread-safe one-time
// initialisation). The decoder calls it at creation so no slice pays for it;
// later calls cost one test that the build is complete.
inline const CavlcTables& cavlc_tables() {
    static const CavlcTables tables = build_cavlc_tables();
    return tables;
}

// Column of Table 9-5 for nC: -2 -> 5, -1 -> 4, 0..1 -> 0, 2..3 -> 1,
// 4..7 -> 2, 8+ -> 3. One look-up by nC + 2 (nC is at most 16).
inline constexpr std::array<std::uint8_t, 19> kCoeffTokenTableOfNc{5, 4, 0, 0, 1, 1, 2, 2, 2, 2,
                                                                   3, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr int coeff_token_table_index(int nc) {
    return kCoeffTokenTableOfNc[std::min(unsigned(nc + 2), unsigned(kCoeffTokenTableOfNc.size() - 1))];
}

// ---- The fast path of the slice data loop ------------------------------------

// A reader over the bits of a media::BitReader for the CAVLC hot paths: the
// bits from the position on sit in a 64-bit register, first bit most
// significant, reloaded from memory with one unaligned load when fewer than
// a symbol needs are left in it. Bytes past the end of the data read as 0,
// and a symbol is only consumed when all its bits lie inside the data, so the
// results and errors are those of the BitReader. sync() hands the position
// back.
struct CavlcBits {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;        // bytes
    std::uint64_t bit_length = 0;  // bits
    std::uint64_t pos = 0;
    media::BitReader* origin = nullptr;
    std::uint64_t cache = 0;  // the bits from pos on; only the first `valid` are loaded
    int valid = 0;

    explicit CavlcBits(media::BitReader& r)
        : data(r.data().data()), size(r.data().size()), bit_length(r.bit_length()), pos(r.position()), origin(&r) {}
    void sync() const { origin->set_position(pos); }
    void set_position(std::uint64_t p) {
        pos = p;
        valid = 0;
    }

    std::uint64_t left() const { return pos < bit_length ? bit_length - pos : 0; }

    // Loads the register from pos: at least 57 bits.
    [[gnu::always_inline]] void refill() {
        const std::uint64_t byte = pos >> 3;
        std::uint64_t w;
        if (byte + 8 <= size) [[likely]] {
            std::memcpy(&w, data + byte, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        } else {
            w = 0;
            for (std::uint64_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < size ? data[byte + i] : 0u);
        }
        cache = w << (pos & 7);
        valid = 64 - int(pos & 7);
    }
    // At least n (up to 57) bits in the register.
    [[gnu::always_inline]] void need(int n) {
        if (valid < n) refill();
    }
    // Moves past n bits (n below 64) that are in the register.
    [[gnu::always_inline]] void consume(unsigned n) {
        cache <<= n;
        valid -= int(n);
        pos += n;
    }
};

// Outcome codes of the fast block parser: the count when not negative, else
// one of these (cavlc_status_error gives the H264Error).
enum CavlcStatus : int {
    kCavlcUnexpectedEnd = -1,
    kCavlcInvalidVlc = -2,
    kCavlcTotalCoeffTooLarge = -3,
    kCavlcLevelPrefixTooLarge = -4,
    kCavlcTotalZerosOutOfRange = -5,
    kCavlcRunBeforeOutOfRange = -6,
};
H264Error cavlc_status_error(int status);

// suffixLength grows once |level| exceeds 3 << (suffixLength - 1), that is
// once levelCode >= 3 << suffixLength, and never beyond 6.
inline constexpr std::int32_t kCavlcGrowAt[7] = {0, 6, 12, 24, 48, 96, INT32_MAX};

// The entry of a VlcTable for the bits that start at the top of w: the row
// of up to 16 leading zeros, the column of the 5 bits after the first 1.
[[gnu::always_inline]] inline std::uint16_t vlc_entry(std::uint64_t w, const VlcTable& table) {
    const int z = std::min(__builtin_clzll(w | 1), 16);  // the same count for all w, without a zero test
    const unsigned column = z < 16 ? unsigned((w << (z + 1)) >> 59) : 0u;
    return table[std::size_t(32 * z) + column];
}

// One symbol from a table of CavlcTables at the reader's position: the
// symbol value, or kCavlcInvalidVlc when no code starts there, or
// kCavlcUnexpectedEnd (position unchanged) when the code runs past the data.
// Bytes past the end of the data read as 0.
[[gnu::always_inline]] inline int read_vlc(CavlcBits& r, const VlcTable& table) {
    r.need(22);
    const std::uint16_t entry = vlc_entry(r.cache, table);
    if (entry == 0) return kCavlcInvalidVlc;
    const unsigned len = entry >> 8u;
    if (r.left() < len) return kCavlcUnexpectedEnd;
    r.consume(len);
    return entry & 0xFF;
}

// residual_block_cavlc on the fast reader: span = end_idx - start_idx + 1
// coefficients; total_zeros_tables (count entries) by max_num_coeff. Each
// level goes to put(scan index from start_idx, level) in the order of the
// placement step. Returns TotalCoeff or a CavlcStatus. Every symbol is checked
// against the end of the data: cavlc_block runs this only for blocks that are
// not well formed or run past the end.
template <class Put>
[[gnu::noinline]] int cavlc_block_checked(CavlcBits& r, const VlcTable& token_table, const VlcTable* total_zeros_tables,
                                          int total_zeros_count, const CavlcTables& tables, int span,
                                          int max_num_coeff, Put&& put) {
    // coeff_token (at most 16 zeros and 5 more bits looked at) and the up to
    // three trailing-one signs after it (a token is at most 16 bits).
    r.need(22);
    std::uint64_t w = r.cache;
    const std::uint16_t token = vlc_entry(w, token_table);
    if (token == 0) return kCavlcInvalidVlc;
    const unsigned token_len = token >> 8u;
    const int total_coeff = token & 31;
    const int trailing_ones = (token >> 5) & 7;
    std::uint64_t left = r.left();
    if (left < token_len) return kCavlcUnexpectedEnd;
    if (total_coeff == 0) {
        r.consume(token_len);
        return 0;
    }
    if (total_coeff > max_num_coeff) return kCavlcTotalCoeffTooLarge;
    // The trailing ones' signs share the look-ahead of coeff_token.
    if (left < token_len + unsigned(trailing_ones)) return kCavlcUnexpectedEnd;
    // All three sign slots are filled: those past TrailingOnes are overwritten
    // by the levels below, and no branch depends on the count.
    std::int32_t level[16];
    {
        const std::uint64_t signs = w << token_len;
        level[0] = 1 - 2 * std::int32_t(signs >> 63);
        level[1] = 1 - 2 * std::int32_t((signs >> 62) & 1);
        level[2] = 1 - 2 * std::int32_t((signs >> 61) & 1);
    }
    r.consume(token_len + unsigned(trailing_ones));
    left -= token_len + unsigned(trailing_ones);

    int suffix_length = total_coeff > 10 && trailing_ones < 3 ? 1 : 0;
    // The first level after fewer than three trailing ones cannot be +-1, so
    // its code is sent 2 lower.
    std::int32_t first_bonus = trailing_ones < 3 ? 2 : 0;
    for (int i = trailing_ones; i < total_coeff; ++i) {
        r.need(26);
        w = r.cache;
        if ((w >> 38) == 0) return kCavlcLevelPrefixTooLarge;  // 26 zero bits
        const int level_prefix = std::countl_zero(w);
        std::int32_t level_code;
        if (level_prefix < 14) [[likely]] {
            // The prefix, its 1 and the suffix read as one number: the 1 then
            // counts 1 << suffixLength, which the prefix term takes back.
            const unsigned used = unsigned(level_prefix + 1 + suffix_length);
            if (left < used) return kCavlcUnexpectedEnd;
            level_code = std::int32_t(unsigned(level_prefix - 1) << suffix_length) + std::int32_t(w >> (64 - used));
            r.consume(used);
            left -= used;
        } else {
            int suffix_size = suffix_length;
            if (level_prefix == 14 && suffix_length == 0) suffix_size = 4;
            else if (level_prefix >= 15) suffix_size = level_prefix - 3;
            const unsigned used = unsigned(level_prefix + 1 + suffix_size);
            if (left < used) return kCavlcUnexpectedEnd;
            if (int(used) > r.valid) {  // long escape codes: up to 48 bits
                r.refill();
                w = r.cache;
            }
            const std::int32_t level_suffix =
                suffix_size ? std::int32_t((w << (level_prefix + 1)) >> (64 - suffix_size)) : 0;
            r.consume(used);
            left -= used;
            level_code = (std::min(15, level_prefix) << suffix_length) + level_suffix;
            if (level_prefix >= 15) {
                if (suffix_length == 0) level_code += 15;
                if (level_prefix >= 16) level_code += (1 << (level_prefix - 3)) - 4096;
            }
        }
        level_code += first_bonus;
        first_bonus = 0;
        // (levelCode + 2) >> 1 for even codes, (-levelCode - 1) >> 1 for odd.
        const std::int32_t sign = -(level_code & 1);
        level[i] = (((level_code + 2) >> 1) ^ sign) - sign;
        suffix_length += suffix_length == 0;
        suffix_length += level_code >= kCavlcGrowAt[std::size_t(suffix_length)];
    }

    int total_zeros = 0;
    if (total_coeff < span) {
        if (total_coeff > total_zeros_count) decoder_fault("total_zeros table out of range");
        total_zeros = read_vlc(r, total_zeros_tables[total_coeff - 1]);
        if (total_zeros < 0) return total_zeros;
        if (total_coeff + total_zeros > span) return kCavlcTotalZerosOutOfRange;
    }

    // The positions first, then the levels: the bit parsing runs on without
    // waiting for the stores (and the caller's scaling) in between.
    int place[16];
    int pos = total_coeff + total_zeros - 1;
    int zeros_left = total_zeros;
    int status = total_coeff;
    int placed = 0;
    for (;;) {
        place[placed++] = pos;
        if (placed == total_coeff) break;
        if (zeros_left > 0) {
            const int run = read_vlc(r, tables.run_before[std::size_t(std::min(zeros_left, 7) - 1)]);
            if (run < 0 || run > zeros_left) {
                status = run < 0 ? run : kCavlcRunBeforeOutOfRange;
                break;
            }
            zeros_left -= run;
            pos -= run + 1;
        } else {
            pos -= 1;
        }
    }
    for (int i = 0; i < placed; ++i) put(place[i], level[i]);
    return status;
}

// read_vlc by the 9-bit look-up of the short codes first. The length of a
// short code is not checked against the end of the data: cavlc_block checks
// the end once.
[[gnu::always_inline]] inline int read_vlc_short_first(CavlcBits& r, const PeekTable& peek, const VlcTable& table) {
    r.need(22);
    const std::uint16_t entry = peek[std::size_t(r.cache >> 55)];
    if (entry == 0) [[unlikely]]
        return read_vlc(r, table);
    r.consume(entry >> 8u);
    return entry & 0xFF;
}

// cavlc_block_checked with the same results, errors and final position, for
// the common case first: a block is at most 961 bits, so the symbols are
// parsed without looking for the end of the data, which is checked once
// before the count is set. The levels go straight into out (which must be
// empty), each with its scan index start_idx + position, in the order
// cavlc_block_checked hands them to put: no second pass copies them there.
// A block that fails on the way or ends past the data is parsed again from
// its start by cavlc_block_checked, whose levels out then holds.
[[gnu::always_inline]] inline int cavlc_block(CavlcBits& r, const VlcTable& token_table, const PeekTable& token_peek,
                                              const VlcTable* total_zeros_tables, const PeekTable* total_zeros_peek,
                                              int total_zeros_count, const CavlcTables& tables, int span,
                                              int max_num_coeff, BlockLevels<16>& out, int start_idx) {
    const std::uint64_t start = r.pos;
    auto exact = [&]() {
        // On a copy, so that r itself never leaves this function and its
        // fields can stay in registers.
        CavlcBits again = r;
        again.set_position(start);
        out.count = 0;
        const int status = cavlc_block_checked(again, token_table, total_zeros_tables, total_zeros_count, tables, span,
                                               max_num_coeff, [&out, start_idx](int p, std::int32_t level) {
                                                   out.scan[std::size_t(out.count)] = std::uint8_t(start_idx + p);
                                                   out.level[std::size_t(out.count++)] = level;
                                               });
        r = again;
        return status;
    };
    r.need(22);
    std::uint64_t w = r.cache;
    std::uint16_t token = token_peek[std::size_t(w >> 55)];
    if (token == 0) [[unlikely]] {
        token = vlc_entry(w, token_table);
        if (token == 0) return exact();
    }
    const unsigned token_len = token >> 8u;
    const int total_coeff = token & 31;
    const int trailing_ones = (token >> 5) & 7;
    if (total_coeff == 0) {
        r.consume(token_len);
        if (r.pos > r.bit_length) [[unlikely]]
            return exact();
        return 0;
    }
    if (total_coeff > max_num_coeff) return exact();
    std::int32_t* const level = out.level.data();
    {
        const std::uint64_t signs = w << token_len;
        level[0] = 1 - 2 * std::int32_t(signs >> 63);
        level[1] = 1 - 2 * std::int32_t((signs >> 62) & 1);
        level[2] = 1 - 2 * std::int32_t((signs >> 61) & 1);
    }
    r.consume(token_len + unsigned(trailing_ones));

    int suffix_length = total_coeff > 10 && trailing_ones < 3 ? 1 : 0;
    std::int32_t first_bonus = trailing_ones < 3 ? 2 : 0;
    for (int i = trailing_ones; i < total_coeff; ++i) {
        r.need(26);
        w = r.cache;
        if ((w >> 38) == 0) return exact();  // 26 zero bits
        const int level_prefix = __builtin_clzll(w);
        std::int32_t level_code;
        if (level_prefix < 14) [[likely]] {
            const unsigned used = unsigned(level_prefix + 1 + suffix_length);
            level_code = std::int32_t(unsigned(level_prefix - 1) << suffix_length) + std::int32_t(w >> (64 - used));
            r.consume(used);
        } else {
            int suffix_size = suffix_length;
            if (level_prefix == 14 && suffix_length == 0) suffix_size = 4;
            else if (level_prefix >= 15) suffix_size = level_prefix - 3;
            const unsigned used = unsigned(level_prefix + 1 + suffix_size);
            if (int(used) > r.valid) {
                r.refill();
                w = r.cache;
            }
            const std::int32_t level_suffix =
                suffix_size ? std::int32_t((w << (level_prefix + 1)) >> (64 - suffix_size)) : 0;
            r.consume(used);
            level_code = (std::min(15, level_prefix) << suffix_length) + level_suffix;
            if (level_prefix >= 15) {
                if (suffix_length == 0) level_code += 15;
                if (level_prefix >= 16) level_code += (1 << (level_prefix - 3)) - 4096;
            }
        }
        level_code += first_bonus;
        first_bonus = 0;
        const std::int32_t sign = -(level_code & 1);
        level[i] = (((level_code + 2) >> 1) ^ sign) - sign;
        suffix_length += suffix_length == 0;
        suffix_length += level_code >= kCavlcGrowAt[std::size_t(suffix_length)];
    }

    int total_zeros = 0;
    if (total_coeff < span) {
        if (total_coeff > total_zeros_count) decoder_fault("total_zeros table out of range");
        total_zeros = read_vlc_short_first(r, total_zeros_peek[total_coeff - 1], total_zeros_tables[total_coeff - 1]);
        if (total_zeros < 0 || total_coeff + total_zeros > span) return exact();
    }

    int pos = total_coeff + total_zeros - 1;
    int zeros_left = total_zeros;
    int placed = 0;
    for (;;) {
        out.scan[std::size_t(placed++)] = std::uint8_t(start_idx + pos);
        if (placed == total_coeff) break;
        if (zeros_left > 0) {
            const std::size_t row = std::size_t(std::min(zeros_left, 7) - 1);
            const int run = read_vlc_short_first(r, tables.run_before_peek[row], tables.run_before[row]);
            if (run < 0 || run > zeros_left) return exact();
            zeros_left -= run;
            pos -= run + 1;
        } else {
            pos -= 1;
        }
    }
    if (r.pos > r.bit_length) [[unlikely]]
        return exact();
    out.count = total_coeff;
    return total_coeff;
}

// nC of clause 9.2.1 from the counts of the left (n_a) and upper (n_b) blocks;
// a negative count means that neighbour is not available.
constexpr int cavlc_nc(int n_a, int n_b) {
    if (n_a >= 0 && n_b >= 0) return (n_a + n_b + 1) >> 1;
    if (n_a >= 0) return n_a;
    if (n_b >= 0) return n_b;
    return 0;
}

// One residual block (clauses 7.3.5.3.2 and 9.2) at the reader's position:
// the coeff_token table by nc, the total_zeros tables by max_num_coeff (4:
// chroma DC 2x2, 8: chroma DC 2x4, else 4x4). Returns TotalCoeff (0..16) or
// a CavlcStatus (cavlc_status_error gives the H264Error: "TotalCoeff exceeds
// maxNumCoeff", "level_prefix too large", "total_zeros out of range",
// "run_before out of range", "invalid VLC code", or the bit reader's
// UnexpectedEnd).
//
// t are the shared tables of cavlc_tables(), which the slice data loop looks
// up once. coeff_level receives the non-zero levels in the order they are placed,
// each with its scan index start_idx + position (at most end_idx): the
// levels a zeroed list would hold, without a list to clear and to read
// back. It must be empty on entry; levels placed before an error stay.
[[gnu::always_inline]] inline int residual_block_cavlc(CavlcBits& reader, const CavlcTables& t,
                                                       BlockLevels<16>& coeff_level, int start_idx, int end_idx,
                                                       int max_num_coeff, int nc) {
    if (start_idx < 0 || end_idx < start_idx || end_idx > 15 || coeff_level.count != 0)
        decoder_fault("residual block outside its coefficient list");
    const VlcTable* total_zeros = t.total_zeros_4x4.data();
    const PeekTable* total_zeros_peek = t.total_zeros_4x4_peek.data();
    int total_zeros_count = int(t.total_zeros_4x4.size());
    if (max_num_coeff == 4) {
        total_zeros = t.total_zeros_chroma_2x2.data();
        total_zeros_peek = t.total_zeros_chroma_2x2_peek.data();
        total_zeros_count = int(t.total_zeros_chroma_2x2.size());
    } else if (max_num_coeff == 8) {
        total_zeros = t.total_zeros_chroma_2x4.data();
        total_zeros_peek = t.total_zeros_chroma_2x4_peek.data();
        total_zeros_count = int(t.total_zeros_chroma_2x4.size());
    }
    const auto token = std::size_t(coeff_token_table_index(nc));
    return cavlc_block(reader, t.coeff_token[token], t.coeff_token_peek[token], total_zeros, total_zeros_peek,
                       total_zeros_count, t, end_idx - start_idx + 1, max_num_coeff, coeff_level, start_idx);
}

}  // namespace ostrel::video::h264
