// ProRes slices: entropy decoding of the coefficients, dequantisation, the
// inverse transform into the planes, and the run-length coded alpha values.
#include <algorithm>
#include <bit>
#include <cstring>

#include "prores/internal.hpp"
#include "prores/tables.hpp"

namespace ostrel::video::prores {

namespace {

// Most-significant-bit-first reader with a 64-bit cache that always holds at
// least 56 valid bits after a refill; bytes past the end read as zero.
#define OSTREL_HOT_INLINE inline __attribute__((always_inline))

// Codewords of up to kLutBits bits are decoded by one look-up in a table per
// codebook, indexed by the next kLutBits bits: an entry holds the codeword's
// length (0: longer, decoded arithmetically), the sign bit that follows a
// level when that fits too, and the value.
constexpr unsigned kLutBits = 10;
constexpr unsigned kLutLenBits = 4;
// An entry has the length in bits 0 to 3, the sign in bit 4 and the value in the 11 bits from bit
// 5 up.
constexpr std::uint16_t kLutSignBit = 1u << kLutLenBits;
constexpr unsigned kLutValueShift = kLutLenBits + 1;
using Lut = std::array<std::uint16_t, std::size_t(1) << kLutBits>;

// Decodes the codeword at the top of a left-justified index the same way as CoefReader::read, and
// the two must agree. Up to cb.sw leading zeros it is a Rice code, beyond that an Exp-Golomb code.
// With the book {0, 1, 0}, the bits 1, 010 and 011 give 0, 1 and 2. A usable entry has a length of
// at least 1, so 0 is free to mean that the table cannot answer.
constexpr std::uint16_t lut_entry(const Codebook& cb, unsigned index, bool with_sign) {
    const std::uint64_t c = std::uint64_t(index) << (64 - kLutBits);
    // All zeros means the first set bit lies beyond the index, so the length is unknown.
    if (c == 0) return 0;
    const unsigned q = unsigned(std::countl_zero(c));
    unsigned len;
    std::uint64_t value;
    if (q <= cb.sw) {
        len = q + 1 + cb.rice;
        value = (std::uint64_t(q) << cb.rice) + (cb.rice ? (c >> (64 - len)) & ((1u << cb.rice) - 1u) : 0);
    } else {
        len = 2 * q + cb.exp - cb.sw;
        if (len > kLutBits) return 0;
        value = (c >> (64 - len)) - (std::uint64_t(1) << cb.exp) + (std::uint64_t(cb.sw + 1) << cb.rice);
    }
    const unsigned total = len + (with_sign ? 1 : 0);
    // The sign bit has to fit in the index as well, and the value has to be below 2048 to fit its
    // 11 bits; otherwise the reader falls back to read.
    if (total > kLutBits || value >= (1u << (16 - kLutValueShift))) return 0;
    const unsigned sign = with_sign ? unsigned(c >> (63 - len)) & 1u : 0u;
    return std::uint16_t(total | (sign << kLutLenBits) | (value << kLutValueShift));
}

constexpr Lut make_lut(const Codebook& cb, bool with_sign) {
    Lut t{};
    for (unsigned i = 0; i < t.size(); ++i) t[i] = lut_entry(cb, i, with_sign);
    return t;
}

template <std::size_t N>
constexpr std::array<Lut, N> make_luts(const std::array<Codebook, N>& books, bool with_sign) {
    std::array<Lut, N> t{};
    for (std::size_t i = 0; i < N; ++i) t[i] = make_lut(books[i], with_sign);
    return t;
}

// Runs alone; levels with their sign.
constinit const std::array<Lut, kRunCodebooks.size()> kRunLuts = make_luts(kRunCodebooks, false);
// Built at compile time, so the decoder needs no set-up call. The index is the same adaptive book
// number as in the codebook array.
constinit const std::array<Lut, kLevelCodebooks.size()> kLevelLuts = make_luts(kLevelCodebooks, true);

class CoefReader {
public:
    explicit CoefReader(std::span<const std::uint8_t> data)
        : p_(data.data()), end_(data.data() + data.size()), total_(std::uint64_t(data.size()) * 8) {
        refill();
    }

    // Without a branch on the fill level: reloading bits already held ORs in
    // the same bits again.
    OSTREL_HOT_INLINE void refill() {
        // Loads 8 bytes at once, moves on only by the whole bytes that fit, and sets the fill
        // level to match. With 20 valid bits, p_ advances (63 - 20) >> 3 = 5 bytes and avail_
        // becomes 20 | 56 = 60. The shift by avail_ needs a level below 64, which holds because
        // the byte loop below, which can reach 64, runs only when fewer than 8 bytes are left, and
        // p_ never moves back.
        if (end_ - p_ >= 8) [[likely]] {
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
            cache_ |= v >> avail_;
            p_ += (63 - avail_) >> 3;
            avail_ |= 56;
            return;
        }
        // Near the end, bytes go in one at a time and zeros follow the last one. avail_ counts
        // those zeros as valid, so running past the end shows only when consumed() is compared
        // with total().
        while (avail_ <= 56) {
            const std::uint64_t b = p_ < end_ ? *p_++ : 0;
            cache_ |= b << (56 - avail_);
            avail_ += 8;
        }
    }

    OSTREL_HOT_INLINE std::uint64_t peek() const { return cache_; }
    // n must be below 64 and no more than the bits held. consumed_ may pass total_ once padding
    // zeros are taken.
    OSTREL_HOT_INLINE void skip(unsigned n) {
        cache_ <<= n;
        avail_ -= int(n);
        consumed_ += n;
    }
    std::uint64_t consumed() const { return consumed_; }
    std::uint64_t total() const { return total_; }

    // The table entry of the next kLutBits bits; needs that many valid bits.
    OSTREL_HOT_INLINE std::uint16_t lookup(const Lut& t) const { return t[cache_ >> (64 - kLutBits)]; }

    // One adaptive Rice/Exp-Golomb codeword; false on a code too long.
    OSTREL_HOT_INLINE bool read(const Codebook& cb, std::uint32_t& value) {
        refill();
        // countl_zero already gives 64 for zero; the count then makes n far larger than 56, and
        // the code is refused below.
        const unsigned q = cache_ == 0 ? 64u : unsigned(std::countl_zero(cache_));
        if (q <= cb.sw) {
            const unsigned len = q + 1 + cb.rice;
            const std::uint64_t low = cb.rice ? (cache_ >> (64 - len)) & ((1u << cb.rice) - 1u) : 0;
            value = std::uint32_t((q << cb.rice) + low);
            skip(len);
            return true;
        }
        const unsigned n = 2 * q + cb.exp - cb.sw;
        // Only 56 bits are sure to be valid after a refill, so a longer code cannot be read from
        // the cache. This also keeps the shift by 64 - n in range.
        if (n > 56) return false;
        // The prefix's set bit is removed by subtracting 1 << exp, and the values the Rice part
        // covers are added, so the two ranges join without a gap. With the book {0, 1, 2}, the
        // bits 00010 give 2 - 2 + 3 = 3, right after the Rice values 0 to 2.
        const std::uint64_t big = (cache_ >> (64 - n)) - (std::uint64_t(1) << cb.exp) +
                                  (std::uint64_t(cb.sw + 1) << cb.rice);
        if (big > 0xFFFFFFFFull) return false;
        value = std::uint32_t(big);
        skip(n);
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t cache_ = 0;
    int avail_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t total_;
};

// Plain bit reader for the alpha data: zeros past the end, over-read counted.
class AlphaReader {
public:
    explicit AlphaReader(std::span<const std::uint8_t> data) : data_(data), total_(std::uint64_t(data.size()) * 8) {}
    std::uint32_t bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            std::uint32_t bit = 0;
            if (pos_ < total_) bit = (data_[std::size_t(pos_ >> 3)] >> (7 - (pos_ & 7))) & 1u;
            // The position moves on past the end too; over_read measures the excess from it.
            ++pos_;
            v = (v << 1) | bit;
        }
        return v;
    }
    bool remain() const { return pos_ < total_; }
    std::uint64_t over_read() const { return pos_ > total_ ? pos_ - total_ : 0; }

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    std::uint64_t total_;
};

}  // namespace

// The levels of `count` blocks, signed, undequantised, scattered into blocks
// that are all zero on entry.
bool decode_levels(std::span<const std::uint8_t> data, unsigned log2_count, const std::uint8_t* scan, float* blocks) {
    // The stream holds the DC of each block first, then run and level pairs for the remaining
    // coefficients of all the blocks together. Every failure returns at once and can leave levels
    // behind in blocks; clearing them is up to the caller.
    const unsigned count = 1u << log2_count;
    if (data.empty()) return false;
    CoefReader br(data);

    // First DC: Exp-Golomb of order 5.
    br.refill();
    const std::uint64_t c = br.peek();
    const unsigned z = c == 0 ? 64u : unsigned(std::countl_zero(c));
    // 25 leading zeros make a code of 2 * 25 + 6 = 56 bits, the most a refill guarantees.
    if (z > 25) return false;
    const unsigned len = 2 * z + 6;
    const std::uint64_t code0 = (c >> (64 - len)) - 32;
    if (code0 > 0xFFFFFFFFull) return false;
    br.skip(len);
    // Odd codes are negative and even ones positive: 1, 2 and 9 become -1, 1 and -5.
    std::int64_t dc = (code0 & 1) ? -std::int64_t((code0 + 1) / 2) : std::int64_t(code0 / 2);
    blocks[0] = float(dc);

    std::uint32_t prev = 5;
    bool negative = false;
    for (unsigned b = 1; b < count; ++b) {
        std::uint32_t code;
        if (!br.read(kDcCodebooks.data()[std::min<std::uint32_t>(prev, 6)], code)) return false;
        // Later DCs are differences whose sign is relative to the one before: an even code keeps
        // the direction, an odd one turns it round and zero resets it to positive. After a
        // positive difference, code 3 subtracts 2, while code 4 adds 2.
        if (code == 0) {
            negative = false;
        } else if (code & 1) {
            negative = !negative;
        }
        const std::int64_t diff = (std::int64_t(code) + 1) / 2;
        dc += negative ? -diff : diff;
        // 2^24 is the bound up to which a float holds every integer exactly.
        dc = std::clamp<std::int64_t>(dc, -16777216, 16777216);
        blocks[std::size_t(b) * 64] = float(dc);
        prev = code;
    }

    // e counts through the coefficients interleaved by block: the low log2_count bits are the
    // block, the rest the scan position. It starts on the last DC, so that a first run of 0 lands
    // on scan position 1 of block 0. With 32 blocks a first run of 2 gives e = 34, which is block
    // 2 at scan position 1.
    std::uint64_t e = count - 1;
    const std::uint64_t limit = std::uint64_t(64) * count;
    std::uint32_t prev_run = 4, prev_level = 2;
    for (;;) {
        br.refill();
        // Ending exactly on the last bit is a normal end. Having used more bits than there are
        // means a codeword took in padding zeros, so the data is corrupt.
        if (br.consumed() >= br.total()) return br.consumed() == br.total();
        const std::uint64_t left = br.total() - br.consumed();
        // With at most 56 bits left the cache shows them all, so an empty cache means only zero
        // padding remains. With more bits left, zeros may still be followed by data.
        if (left <= 56 && br.peek() == 0) [[unlikely]] return true;
        // After a refill the table paths (at most 2 * kLutBits bits) need no
        // other; the arithmetic ones refill after themselves.
        std::uint32_t run, level;
        const unsigned run_book = std::min<std::uint32_t>(prev_run, 15);
        if (const std::uint16_t t = br.lookup(kRunLuts[run_book]); t != 0) [[likely]] {
            run = std::uint32_t(t >> kLutValueShift);
            br.skip(t & ((1u << kLutLenBits) - 1u));
        } else {
            if (!br.read(kRunCodebooks.data()[run_book], run)) return false;
            br.refill();
        }
        // The run counts the zero coefficients skipped, and the extra 1 steps onto the coded one.
        // e is 64-bit, so even a run near 2^32 reaches the limit test without wrapping.
        e += std::uint64_t(run) + 1;
        if (e >= limit) return false;
        const unsigned level_book = std::min<std::uint32_t>(prev_level, 9);
        std::uint32_t sign;
        if (const std::uint16_t t = br.lookup(kLevelLuts[level_book]); t != 0) [[likely]] {
            level = std::uint32_t(t >> kLutValueShift);
            sign = (t & kLutSignBit) ? 0x80000000u : 0u;
            br.skip(t & ((1u << kLutLenBits) - 1u));
        } else {
            if (!br.read(kLevelCodebooks.data()[level_book], level)) return false;
            // read may have used up to 56 bits, so the sign bit needs a refill before it is looked
            // at.
            br.refill();
            sign = std::uint32_t(br.peek() >> 63) << 31;
            br.skip(1);
        }
        // Levels are stored less one, since a zero level is expressed by the run.
        const std::int64_t lv = std::int64_t(level) + 1;
        const unsigned block = unsigned(e & (count - 1));
        const unsigned raster = scan[e >> log2_count];
        // The sign as a bit flip keeps a branch the data cannot predict out of the loop.
        blocks[std::size_t(block) * 64 + raster] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(float(lv)) ^ sign);
        prev_run = run;
        // The level can reach 2^32 and is capped to fit. Its size picks the next level book, as
        // the run picks the next run book.
        prev_level = std::uint32_t(std::min<std::int64_t>(lv, 0xFFFFFFFF));
    }
}

// Unlike decode_levels this clears the blocks itself, so they may hold anything on entry. The
// factors are in raster order, like the blocks, and are applied to the DC too.
bool decode_coefficients(std::span<const std::uint8_t> data, unsigned log2_count, const std::uint8_t* scan,
                         const float* factors, float* blocks) {
    const std::size_t n = std::size_t(64) << log2_count;
    std::fill_n(blocks, n, 0.0f);
    if (!decode_levels(data, log2_count, scan, blocks)) return false;
    // A level's sign commutes with its factor, so this equals scaling each level as read.
    for (std::size_t i = 0; i < n; ++i) blocks[i] *= factors[i % 64];
    return true;
}

// Values are coded as differences from the one before, each group followed by a run that repeats
// the last value. The output is filled completely even when the data ends early.
bool decode_alpha(std::span<const std::uint8_t> data, unsigned alpha_type, unsigned mbs, std::uint16_t* values) {
    const unsigned d = alpha_type == 1 ? 8 : 16;
    const unsigned vbits = alpha_type == 1 ? 4 : 7;
    const std::uint32_t mask = (1u << d) - 1u;
    const std::size_t n = std::size_t(256) * mbs;
    AlphaReader br(data);
    // Prediction starts from full opacity.
    std::uint32_t cur = mask;
    std::size_t idx = 0;
    while (idx < n) {
        // Differences, while the continue bit says so.
        for (;;) {
            std::int32_t diff;
            if (br.bits(1)) {
                diff = std::int32_t(br.bits(d));
            } else {
                // The short form holds small differences without a zero: for 8-bit alpha, v = 0
                // gives 1, v = 5 gives -3 and v = 15 gives -8.
                const std::uint32_t v = br.bits(vbits);
                diff = std::int32_t((v + 2) / 2);
                if (v & 1) diff = -diff;
            }
            // Wraps at the alpha depth, so 255 plus 1 becomes 0 in 8 bits.
            cur = std::uint32_t(std::int64_t(cur) + diff) & mask;
            values[idx++] = std::uint16_t(cur);
            if (idx == n) break;
            if (!br.remain() || br.bits(1) == 0) break;
        }
        if (idx == n) break;
        // The run counts further copies beyond the value just written. A 4-bit zero announces a
        // longer 11-bit count, which may itself be 0.
        std::uint32_t run = br.bits(4);
        if (run == 0) run = br.bits(11);
        const std::size_t take = std::min<std::size_t>(run, n - idx);
        std::fill_n(values + idx, take, std::uint16_t(cur));
        idx += take;
        if (idx == n) break;
        // With the data used up, the last value fills the rest. This also ends the loop, since a
        // run of 0 read from padding would make no progress.
        if (!br.remain()) {
            std::fill_n(values + idx, n - idx, std::uint16_t(cur));
            idx = n;
        }
    }
    // Reading up to 64 bits past the end is accepted; more is reported as corrupt.
    return br.over_read() <= 64;
}

ProResResult<void> decode_band(std::span<const std::uint8_t> frame, std::span<const FieldSlices> fields,
                               const SliceContext& ctx, Scratch& scratch, const Band& band, std::uint32_t band_index) {
    const Dsp& dsp = active_dsp();
    const bool has_alpha = ctx.alpha_type != 0 && band.alpha != nullptr;
    const std::ptrdiff_t step = ctx.interlaced ? 2 : 1;
    for (std::uint32_t k = 0; k < fields.size(); ++k) {
        const FieldSlices& field = fields[k];
        const std::ptrdiff_t first = field.bottom_field ? 1 : 0;
        const std::size_t per_row = field.widths.size();
        for (std::size_t s = 0; s < per_row; ++s) {
            // Slices are stored row by row, and each row has the same layout of widths.
            const std::size_t index = std::size_t(band_index) * per_row + s;
            const auto corrupt = [&] {
                return tl::unexpected(ProResError::corrupt_slice(k, std::uint32_t(index)));
            };
            if (index >= field.slices.size()) return corrupt();
            const SliceRef ref = field.slices[index];
            const std::uint8_t* sp = frame.data() + ref.offset;
            const std::uint32_t size = ref.size;
            if (size < 6) return corrupt();
            // The header length in bytes sits in the upper five bits. With alpha the header must
            // be at least 8 bytes, since it then also stores the Cr size.
            const std::uint32_t hdr = sp[0] >> 3;
            if (hdr < (ctx.alpha_type ? 8u : 6u) || hdr > size) return corrupt();
            const std::uint32_t y_size = (std::uint32_t(sp[2]) << 8) | sp[3];
            const std::uint32_t cb_size = (std::uint32_t(sp[4]) << 8) | sp[5];
            std::uint32_t cr_size;
            if (ctx.alpha_type) {
                cr_size = (std::uint32_t(sp[6]) << 8) | sp[7];
            } else {
                // Without alpha, Cr takes whatever follows Cb. The test must come before the
                // subtraction, which would wrap on sizes that are too large.
                if (std::uint64_t(hdr) + y_size + cb_size > size) return corrupt();
                cr_size = size - hdr - y_size - cb_size;
            }
            if (std::uint64_t(hdr) + y_size + cb_size + cr_size > size) return corrupt();
            const std::uint32_t qscale = qscale_of(sp[1]);
            // Combined once a slice, as the quantiser index comes from the slice header. Index 200
            // gives a scale of 4 * 200 - 384 = 416, so a matrix entry of 4 becomes a factor of
            // 1664.
            alignas(32) float luma_f[64], chroma_f[64];
            for (int i = 0; i < 64; ++i) {
                luma_f[i] = float(std::uint32_t(ctx.luma_matrix[i]) * qscale);
                chroma_f[i] = float(std::uint32_t(ctx.chroma_matrix[i]) * qscale);
            }
            const std::uint32_t m = field.widths[s];
            const std::uint32_t mb0 = field.first_mb[s];
            // The width must be a power of two of at most 8, since the block count is passed on as
            // a logarithm and 4 * 8 = 32 blocks fill the scratch buffer.
            const unsigned log2m = unsigned(std::countr_zero(m));
            const std::uint8_t* data = sp + hdr;

            // The levels go into blocks that are all zero; each one is left zero again
            // by the transform or cleared when it lies outside the picture.
            float* const blocks = scratch.blocks.data();
            // A failed decode leaves stray levels, which would leak into the next slice decoded
            // with this scratch, so the blocks are cleared first.
            const auto levels = [&](std::span<const std::uint8_t> d, unsigned log2_count) {
                if (decode_levels(d, log2_count, ctx.scan, blocks)) return true;
                std::fill_n(blocks, std::size_t(64) << log2_count, 0.0f);
                return false;
            };
            // Luma.
            if (!levels({data, y_size}, log2m + 2)) return corrupt();
            for (unsigned b = 0; b < 4 * m; ++b) {
                // The four luma blocks of a macroblock go left to right, then down. With mb0 = 2,
                // block 6 is in the macroblock at x = 48 and lies in its lower left, at y = 8.
                const std::uint32_t x = 16 * (mb0 + b / 4) + 8 * (b % 2);
                const std::uint32_t y = 8 * ((b / 2) % 2);
                float* blk = blocks + std::size_t(b) * 64;
                const std::ptrdiff_t line0 = std::ptrdiff_t(y) * step + first;
                if (x >= ctx.width || line0 >= std::ptrdiff_t(band.lines)) {
                    std::fill_n(blk, 64, 0.0f);
                    continue;
                }
                const int rows = int(std::min<std::ptrdiff_t>(8, (std::ptrdiff_t(band.lines) - line0 + step - 1) / step));
                const int cols = int(std::min<std::uint32_t>(8, ctx.width - x));
                dsp.idct_put(blk, luma_f, band.y + line0 * ctx.width + x, step * std::ptrdiff_t(ctx.width), rows, cols,
                             ctx.out);
            }
            // Chroma.
            const unsigned log2c = ctx.chroma_444 ? log2m + 2 : log2m + 1;
            // A macroblock is 16 chroma samples wide in 4:4:4 and 8 otherwise, while its height
            // stays 16 lines, giving four or two blocks.
            const std::uint32_t c0 = ctx.chroma_444 ? 16 * mb0 : 8 * mb0;
            const std::uint8_t* cdata[2] = {data + y_size, data + y_size + cb_size};
            const std::uint32_t csize[2] = {cb_size, cr_size};
            std::uint16_t* cplane[2] = {band.cb, band.cr};
            for (int comp = 0; comp < 2; ++comp) {
                if (!levels({cdata[comp], csize[comp]}, log2c)) return corrupt();
                for (unsigned b = 0; b < (1u << log2c); ++b) {
                    // Chroma blocks run down first, then to the right, unlike the luma ones.
                    const std::uint32_t x = c0 + 8 * (b / 2);
                    const std::uint32_t y = 8 * (b % 2);
                    float* blk = blocks + std::size_t(b) * 64;
                    const std::ptrdiff_t line0 = std::ptrdiff_t(y) * step + first;
                    if (x >= ctx.chroma_width || line0 >= std::ptrdiff_t(band.lines)) {
                        std::fill_n(blk, 64, 0.0f);
                        continue;
                    }
                    const int rows =
                        int(std::min<std::ptrdiff_t>(8, (std::ptrdiff_t(band.lines) - line0 + step - 1) / step));
                    const int cols = int(std::min<std::uint32_t>(8, ctx.chroma_width - x));
                    dsp.idct_put(blk, chroma_f, cplane[comp] + line0 * ctx.chroma_width + x,
                                 step * std::ptrdiff_t(ctx.chroma_width), rows, cols, ctx.out);
                }
            }
            // Alpha.
            if (has_alpha) {
                // Alpha has no size field of its own; it takes all the bytes after Cr.
                const std::uint64_t used = std::uint64_t(hdr) + y_size + cb_size + cr_size;
                if (!decode_alpha({sp + used, std::size_t(size - used)}, ctx.alpha_type, m, scratch.alpha.data()))
                    return corrupt();
                const std::uint32_t x0 = 16 * mb0;
                // The slice is decoded at its full width of 16 * m values a line, and only the
                // part inside the picture is copied. src therefore steps by the slice width, dst
                // by the picture width.
                const std::uint32_t x1 = std::min<std::uint32_t>(x0 + 16 * m, ctx.width);
                for (std::uint32_t j = 0; j < 16; ++j) {
                    const std::ptrdiff_t line = std::ptrdiff_t(j) * step + first;
                    if (line >= std::ptrdiff_t(band.lines)) break;
                    std::uint16_t* dst = band.alpha + line * ctx.width;
                    const std::uint16_t* src = scratch.alpha.data() + std::size_t(j) * 16 * m;
                    for (std::uint32_t x = x0; x < x1; ++x) dst[x] = alpha_out(src[x - x0], ctx.alpha_type, ctx.depth);
                }
            }
        }
    }
    return {};
}

}  // namespace ostrel::video::prores
