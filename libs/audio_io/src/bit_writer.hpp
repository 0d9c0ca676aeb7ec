// MSB-first bit packing for the FLAC encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ostrel::audio_io::detail {

// Appends to `out`. While bits are being put, `out` is longer than what was
// written (room is made ahead, four bytes are stored at a time); align()
// writes the last bits and trims `out` to exactly the bytes written, so
// nothing else touches `out` between the first put and align().
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out), len_(out.size()) {}

  // The low `n` bits of `v`, n <= 32.
  [[gnu::always_inline]] void put(std::uint32_t v, unsigned n) {
    if (n == 0) return;
    // fill_ < 32 here, so the accumulator never overflows.
    acc_ = (acc_ << n) | (std::uint64_t(v) & ((1ull << n) - 1));
    fill_ += n;
    if (fill_ >= 32) {
      fill_ -= 32;
      store4(std::uint32_t(acc_ >> fill_));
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
  // Zero bits up to the next byte boundary; `out` then holds every byte.
  void align() {
    if (fill_ % 8) put(0, 8 - fill_ % 8);
    while (fill_ >= 8) {
      fill_ -= 8;
      room(1);
      out_[len_++] = std::uint8_t(acc_ >> fill_);
    }
    out_.resize(len_);
  }

 private:
  void room(std::size_t n) {
    if (len_ + n > out_.size()) out_.resize(std::max<std::size_t>(2 * out_.size(), len_ + 4096));
  }
  [[gnu::always_inline]] void store4(std::uint32_t w) {
    room(4);
    std::uint8_t* p = out_.data() + len_;
    p[0] = std::uint8_t(w >> 24);
    p[1] = std::uint8_t(w >> 16);
    p[2] = std::uint8_t(w >> 8);
    p[3] = std::uint8_t(w);
    len_ += 4;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t len_;
  std::uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

}  // namespace ostrel::audio_io::detail
