#pragma once
// The routing signature of a session: what the mixer's graph depends on,
// hashed with SipHash-1-3 so that a change of level or parameter costs one
// hash per block and a change of routing rebuilds the graph.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "ostrel/model/session.hpp"

namespace ostrel::mix {

// Streaming SipHash-1-3 (one compression round, three finalisation rounds).
// Bytes gather in a small buffer and are compressed a run of whole words at
// a time: the graph's signature is fed every block, mostly as single bytes,
// words and short names, and each of those is then a plain store.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t v) {
    if (pending_ == kBuffer) compress_pending();
    buffer_[pending_++] = v;
  }
  void write_u64(std::uint64_t v) {  // little-endian
    if (pending_ > kBuffer - 8) compress_pending();
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(buffer_ + pending_, &v, 8);
    } else {
      for (std::size_t k = 0; k < 8; ++k) buffer_[pending_ + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    pending_ += 8;
  }
  std::uint64_t finish() const;

 private:
  static constexpr std::size_t kBuffer = 128;
  // Compresses the whole words pending and keeps the rest (under 8 bytes).
  void compress_pending();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t length_ = 0;  // bytes compressed so far
  std::size_t pending_ = 0;
  std::uint8_t buffer_[kBuffer];
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

struct GraphSignature {
  std::uint64_t hash = 0;
  std::uint64_t tracks = 0;
  std::uint64_t busses = 0;

  static constexpr GraphSignature all_ones() { return {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}; }
  friend bool operator==(const GraphSignature&, const GraphSignature&) = default;
};

// Allocates nothing: computed for every block.
GraphSignature graph_signature(const model::Session& session);

}  // namespace ostrel::mix
