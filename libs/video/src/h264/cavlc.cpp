// CAVLC residual blocks (clauses 7.3.5.3.2 and 9.2).
#include "cavlc.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cavlc_tables.hpp"
#include "fault.hpp"

namespace ostrel::video::h264 {

namespace {

// Turns code strings of 0s and 1s into lookup tables for CAVLC parsing, and maps the parser's
// integer statuses to errors. Each string becomes table entries indexed by its count of leading
// zeros and the five bits after the first 1, with code length and decoded value packed into 16
// bits. Smaller tables indexed by the next 9 bits are then derived from the finished full tables,
// so the full ones must be filled first. Errors while building travel up as results until the
// public builder, which aborts on them.
H264Error unexpected_end() { return H264Error::bitstream(BitstreamError::UnexpectedEnd); }

template <std::size_t N>
H264Result<VlcTable> build_from_list(const std::array<std::string_view, N>& list) {
    // A code's position in the list is the value it decodes to, so the order of the source rows
    // matters.
    std::array<VlcCode, N> codes{};
    for (std::size_t i = 0; i < N; ++i) codes[i] = {list[i], std::uint8_t(i)};
    return build_vlc_table(codes);
}

H264Result<CavlcTables> build_all() {
    CavlcTables t{};
    for (int k = 0; k < 6; ++k) {
        std::array<VlcCode, 62> codes{};
        for (std::size_t i = 0; i < 62; ++i) {
            const auto& row = coeff_token_table_9_5[i];
            // The low five bits hold total_coeff and the bits above hold trailing_ones: 3 trailing
            // ones with 5 coefficients give 96 + 5 = 101.
            codes[i] = {row.codes[k], std::uint8_t((row.trailing_ones << 5) | row.total_coeff)};
        }
        auto table = build_vlc_table(codes);
        if (!table) return tl::make_unexpected(table.error());
        t.coeff_token[k] = *table;
    }
    auto fill = [](auto& dst, const auto& src) -> H264Result<void> {
        for (std::size_t i = 0; i < src.size(); ++i) {
            auto table = build_from_list(src[i]);
            if (!table) return tl::make_unexpected(table.error());
            dst[i] = *table;
        }
        return {};
    };
    std::array<VlcTable, 7> low{};
    std::array<VlcTable, 8> high{};
    // All five fills run before the first result is checked; a failure discards the whole set.
    for (auto r : {fill(low, total_zeros_table_9_7), fill(high, total_zeros_table_9_8),
                   fill(t.total_zeros_chroma_2x2, total_zeros_chroma_dc_2x2_table_9_9a),
                   fill(t.total_zeros_chroma_2x4, total_zeros_chroma_dc_2x4_table_9_9b),
                   fill(t.run_before, run_before_table_9_10)}) {
        if (!r) return tl::make_unexpected(r.error());
    }
    // The two source tables join into one index range: low fills 0 to 6, high fills 7 to 14.
    for (int i = 0; i < 7; ++i) t.total_zeros_4x4[i] = low[i];
    for (int i = 0; i < 8; ++i) t.total_zeros_4x4[7 + i] = high[i];
    auto peek = [](auto& dst, const auto& src) {
        for (std::size_t i = 0; i < src.size(); ++i) dst[i] = build_peek_table(src[i]);
    };
    peek(t.coeff_token_peek, t.coeff_token);
    peek(t.total_zeros_4x4_peek, t.total_zeros_4x4);
    peek(t.total_zeros_chroma_2x2_peek, t.total_zeros_chroma_2x2);
    peek(t.total_zeros_chroma_2x4_peek, t.total_zeros_chroma_2x4);
    peek(t.run_before_peek, t.run_before);
    return t;
}

}  // namespace

H264Result<VlcTable> build_vlc_table(std::span<const VlcCode> codes) {
    VlcTable t{};
    // Zero marks a free slot, which works because every stored entry has a length of at least 1 in
    // its high byte. A slot claimed twice means that two codes overlap.
    auto claim = [&t](std::size_t i, std::uint16_t entry, std::string_view code) -> H264Result<void> {
        if (t[i] != 0) return tl::make_unexpected(H264Error::invalid("code table not prefix-free at " + std::string(code)));
        t[i] = entry;
        return {};
    };
    for (const auto& c : codes) {
        const std::string_view s = c.code;
        if (s.empty()) continue;
        if (s.find_first_not_of("01") != std::string_view::npos)
            return tl::make_unexpected(H264Error::invalid("bad code string " + std::string(s)));
        const std::size_t len = s.size();
        // Without a 1, find returns npos and the clamp makes z equal len, which identifies an
        // all-zero code below.
        const std::size_t z = std::min(s.find('1'), len);
        const auto entry = std::uint16_t((len << 8) | c.value);
        if (z == len) {
            // Once its zeros are read an all-zero code matches whatever follows.
            if (len > 16) continue;
            for (std::size_t row = len; row <= 16; ++row)
                for (std::size_t col = 0; col < 32; ++col)
                    if (auto r = claim(32 * row + col, entry, s); !r) return tl::make_unexpected(r.error());
            continue;
        }
        const std::size_t suffix = len - z - 1;
        // A row has 32 columns, so at most five suffix bits fit, and row 16 is the last.
        if (suffix > 5 || z > 16) return tl::make_unexpected(H264Error::invalid("suffix too long in " + std::string(s)));
        std::size_t v = 0;
        for (std::size_t i = z + 1; i < len; ++i) v = (v << 1) | std::size_t(s[i] - '0');
        // Unused low column bits are filled with every combination. For "0101", z is 1, the suffix
        // 01 gives v = 1, and columns 8 to 15 of row 1 (slots 40 to 47) get the entry.
        const std::size_t first = v << (5 - suffix);
        for (std::size_t col = first; col < first + (std::size_t(1) << (5 - suffix)); ++col)
            if (auto r = claim(32 * z + col, entry, s); !r) return tl::make_unexpected(r.error());
    }
    return t;
}

PeekTable build_peek_table(const VlcTable& table) {
    PeekTable peek{};
    for (std::size_t i = 0; i < peek.size(); ++i) {
        // The 9 bits followed by zeros: a code within the 9 bits is found
        // whatever follows it.
        const std::uint16_t entry = vlc_entry(std::uint64_t(i) << 55, table);
        // A longer match would depend on the padding zeros instead of real input, so its slot
        // stays 0, as does one with no match.
        if (entry != 0 && (entry >> 8) <= 9) peek[i] = entry;
    }
    return peek;
}

CavlcTables build_cavlc_tables() {
    auto t = build_all();
    if (!t) {
        // The built-in tables are fixed data; a failure is a broken build.
        std::fprintf(stderr, "CAVLC tables: %s\n", t.error().detail().c_str());
        std::abort();
    }
    return *t;
}

H264Error cavlc_status_error(int status) {
    switch (status) {
    case kCavlcUnexpectedEnd: return unexpected_end();
    case kCavlcInvalidVlc: return H264Error::invalid("invalid VLC code");
    case kCavlcTotalCoeffTooLarge: return H264Error::invalid("TotalCoeff exceeds maxNumCoeff");
    case kCavlcLevelPrefixTooLarge: return H264Error::invalid("level_prefix too large");
    case kCavlcTotalZerosOutOfRange: return H264Error::invalid("total_zeros out of range");
    case kCavlcRunBeforeOutOfRange: return H264Error::invalid("run_before out of range");
    // Nothing is returned after this call, so decoder_fault must not return.
    default: decoder_fault("unknown CAVLC status");
    }
}

}  // namespace ostrel::video::h264
