// Bit fields and Exp-Golomb codes, most significant bit first.
#include "ostrel/media/bitstream.hpp"

#include <limits>

namespace ostrel::media {

// Reads fixed-width fields and Exp-Golomb codes from a byte span, with position_ counting bits
// from the top bit of the first byte. Data passes through read_bits and read_bit, which check the
// bits left before they advance; read_bits64 and read_ue64 are built on them, and read_ue and
// read_se narrow the 64-bit code to their own ranges. Errors return as BitstreamError values,
// which message turns into text. Reads made of several steps do not rewind, so a failure can leave
// position_ partly advanced.
std::string_view message(BitstreamError e) {
    switch (e) {
    case BitstreamError::UnexpectedEnd: return "unexpected end of bitstream";
    case BitstreamError::InvalidExpGolomb: return "invalid Exp-Golomb code";
    case BitstreamError::BadNalLengthSize: return "NAL length prefix must be 1 to 4 bytes";
    }
    return "bitstream error";
}

BitReader::BitReader(std::span<const std::uint8_t> data) : data_(data) {
    const std::uint64_t n = data.size();
    // Saturates, since a byte count above a eighth of the 64-bit maximum would wrap when
    // multiplied by 8.
    bit_length_ = n > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max() : n * 8;
    // Finds the last set bit by scanning back over trailing zero bytes: a last nonzero byte 0x80
    // at index 2 gives 16 + 7 - 7 = 16. With no set bit, stop_bit_ is not assigned here.
    for (std::size_t i = data.size(); i-- > 0;) {
        const std::uint8_t b = data[i];
        if (b != 0) {
            stop_bit_ = std::uint64_t(i) * 8 + 7 - std::uint64_t(__builtin_ctz(b));
            break;
        }
    }
}

BitResult<std::uint32_t> BitReader::read_bits(std::uint32_t n) {
    if (n == 0) return 0u;
    if (bits_left() < n) return tl::unexpected(BitstreamError::UnexpectedEnd);
    if (n > 32) {
        // Skip the leading n - 32 bits and return the low 32 bits of the field.
        position_ += n - 32;
        n = 32;
    }
    const std::uint64_t byte = position_ >> 3;
    std::uint64_t window = 0;
    // Five bytes hold 32 bits at any offset within a byte (7 + 32 = 39 bits). Those past the end
    // load as zeros.
    for (std::uint64_t k = 0; k < 5; ++k) {
        const std::uint64_t idx = byte + k;
        window = (window << 8) | (idx < data_.size() ? data_[std::size_t(idx)] : 0u);
    }
    // Lifts the 40-bit window to the top of the word and drops the bits already read. At bit 3
    // with n = 5 the shift is 27, and the final shift by 59 leaves the low five bits of the first
    // byte.
    const std::uint64_t word = window << (24 + (position_ & 7));
    position_ += n;
    return std::uint32_t(word >> (64 - n));
}

BitResult<std::uint64_t> BitReader::read_bits64(std::uint32_t n) {
    if (n <= 32) {
        auto v = read_bits(n);
        if (!v) return tl::unexpected(v.error());
        return std::uint64_t(*v);
    }
    if (n > 64) n = 64;
    auto high = read_bits(n - 32);
    if (!high) return tl::unexpected(high.error());
    auto low = read_bits(32);
    if (!low) return tl::unexpected(low.error());
    return (std::uint64_t(*high) << 32) | *low;
}

BitResult<bool> BitReader::read_bit() {
    if (bits_left() < 1) return tl::unexpected(BitstreamError::UnexpectedEnd);
    const bool bit = (data_[std::size_t(position_ >> 3)] >> (7 - (position_ & 7))) & 1;
    ++position_;
    return bit;
}

BitResult<std::uint64_t> BitReader::read_ue64() {
    std::uint32_t zeros = 0;
    for (;;) {
        auto bit = read_bit();
        if (!bit) return tl::unexpected(bit.error());
        if (*bit) break;
        // A prefix of 32 zeros is the longest accepted.
        if (++zeros == 33) return tl::unexpected(BitstreamError::InvalidExpGolomb);
    }
    if (zeros == 0) return std::uint64_t(0);
    auto field = read_bits64(zeros);
    if (!field) return tl::unexpected(field.error());
    // For 00101, zeros is 2 and the field is 1, so the value is 4 - 1 + 1 = 4. With 32 zeros the
    // sum can exceed 32 bits.
    return (std::uint64_t(1) << zeros) - 1 + *field;
}

BitResult<std::uint32_t> BitReader::read_ue() {
    auto v = read_ue64();
    if (!v) return tl::unexpected(v.error());
    if (*v > 0xFFFFFFFFu) return tl::unexpected(BitstreamError::InvalidExpGolomb);
    return std::uint32_t(*v);
}

BitResult<std::int32_t> BitReader::read_se() {
    auto v = read_ue64();
    if (!v) return tl::unexpected(v.error());
    const std::uint64_t k = *v;
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2. The 64-bit read matters because code 2^32, too large
    // for read_ue, is the valid minimum -2^31.
    const std::int64_t s = (k & 1) ? std::int64_t((k + 1) / 2) : -std::int64_t(k / 2);
    if (s > std::numeric_limits<std::int32_t>::max() || s < std::numeric_limits<std::int32_t>::min()) {
        return tl::unexpected(BitstreamError::InvalidExpGolomb);
    }
    return std::int32_t(s);
}

}  // namespace ostrel::media
