#pragma once
// Most-significant-bit-first reader of bit fields and Exp-Golomb codes, and the
// byte-level splitting of H.264 samples into NAL units.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::media {

enum class BitstreamError : std::uint8_t {
    UnexpectedEnd,
    InvalidExpGolomb,
    BadNalLengthSize,
    BadNalLengthPrefix = BadNalLengthSize,  // the H.264 decoder's name for the same error
};

// "unexpected end of bitstream", "invalid Exp-Golomb code",
// "NAL length prefix must be 1 to 4 bytes".
std::string_view message(BitstreamError e);

template <class T>
using BitResult = tl::expected<T, BitstreamError>;

// Borrows its bytes; every read checks the remaining length first and fails
// without moving when too few bits are left.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data);

    BitResult<std::uint32_t> read_bits(std::uint32_t n);
    BitResult<std::uint64_t> read_bits64(std::uint32_t n);
    BitResult<bool> read_bit();
    BitResult<std::uint64_t> read_ue64();
    BitResult<std::uint32_t> read_ue();
    BitResult<std::int32_t> read_se();
    bool more_rbsp_data() const { return stop_bit_ && position_ < *stop_bit_; }

    std::uint64_t bit_length() const { return bit_length_; }
    std::uint64_t bits_left() const { return position_ < bit_length_ ? bit_length_ - position_ : 0; }
    std::uint64_t position() const { return position_; }
    // Callers skip fields or restart at a known bit; check bits_left() first.
    void set_position(std::uint64_t p) { position_ = p; }
    std::optional<std::uint64_t> stop_bit() const { return stop_bit_; }
    std::span<const std::uint8_t> data() const { return data_; }

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t position_ = 0;
    std::uint64_t bit_length_ = 0;
    std::optional<std::uint64_t> stop_bit_;
};

// The payload of one NAL unit (after its header byte) without emulation
// prevention bytes.
std::vector<std::uint8_t> nal_to_rbsp(std::span<const std::uint8_t> payload);
inline std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> payload) {
    return nal_to_rbsp(payload);
}

// NAL units of a byte stream with 00 00 01 start codes; never fails.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> data);

// NAL units each preceded by a big-endian length of `prefix_len` (1..4) bytes.
BitResult<std::vector<std::span<const std::uint8_t>>> split_length_prefixed(std::span<const std::uint8_t> data,
                                                                             std::uint32_t prefix_len);

}  // namespace ostrel::media
