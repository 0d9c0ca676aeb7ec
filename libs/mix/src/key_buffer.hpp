/*
 * Assembles a short text key from string and number pieces in a fixed 64-byte array, so building
 * one never allocates.
 */
#pragma once
// Option keys built on the stack ("clip_fx.12.", "rtp.7.velocity").
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace ostrel::mix::detail {

class KeyBuffer {
 public:
  KeyBuffer& add(std::string_view text) {
    for (char c : text)
      if (len_ < buf_.size()) buf_[len_++] = c;
    return *this;
  }
  KeyBuffer& add(std::uint64_t v) {
    // to_chars writes the whole number or fails; on failure len_ stays put, so no partial number
    // shows in view().
    auto res = std::to_chars(buf_.data() + len_, buf_.data() + buf_.size(), v);
    if (res.ec == std::errc()) len_ = static_cast<std::size_t>(res.ptr - buf_.data());
    return *this;
  }
  std::string_view view() const { return {buf_.data(), len_}; }

 private:
  std::array<char, 64> buf_{};
  std::size_t len_ = 0;
};

}  // namespace ostrel::mix::detail
