// MSB-first bit packing for the FLAC encoder.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::audio_io::detail {

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // The low `n` bits of `v`, n <= 32.
  [[gnu::always_inline]] void put(std::uint32_t v, unsigned n) {
    if (n == 0) return;
    acc_ = (acc_ << n) | (std::uint64_t(v) & ((1ull << n) - 1));
    fill_ += n;
    while (fill_ >= 8) {
      fill_ -= 8;
      out_.push_back(std::uint8_t(acc_ >> fill_));
    }
  }
  void put_zeros(std::uint64_t n) {
    while (n > 32) {
      put(0, 32);
      n -= 32;
    }
    put(0, unsigned(n));
  }
  // Rice code of a folded residual: q zeros, a one, the low k bits.
  [[gnu::always_inline]] void put_rice(std::uint64_t u, unsigned k) {
    std::uint64_t q = u >> k;
    if (q + 1 + k <= 32) {
      put(std::uint32_t((1ull << k) | (u & ((1ull << k) - 1))), unsigned(q + 1 + k));
    } else {
      put_zeros(q);
      put(1, 1);
      put(std::uint32_t(u & ((1ull << k) - 1)), k);
    }
  }
  // Zero bits up to the next byte boundary.
  void align() {
    if (fill_ % 8) put(0, 8 - fill_ % 8);
  }
  std::size_t byte_size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

}  // namespace ostrel::audio_io::detail
