#pragma once
// The routing signature of a session: what the mixer's graph depends on,
// hashed with SipHash-1-3 so that a change of level or parameter costs one
// hash per block and a change of routing rebuilds the graph.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/model/session.hpp"

namespace ostrel::mix {

// Streaming SipHash-1-3 (one compression round, three finalisation rounds).
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t v) {
    ++length_;
    tail_ |= static_cast<std::uint64_t>(v) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  void write_u64(std::uint64_t v);  // little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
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
