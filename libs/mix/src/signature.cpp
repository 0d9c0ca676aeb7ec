#include "ostrel/mix/signature.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/mix/plugin_factory.hpp"

namespace ostrel::mix {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

void feed_text(SipHasher13& h, std::string_view text) {
  h.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  h.write_u8(0xFF);
}

void feed_format(SipHasher13& h, model::ChannelFormat f) {
  h.write_u64(static_cast<std::uint64_t>(f.layout));
  if (f.is_ambisonics()) h.write_u8(f.order);
}

void feed_route(SipHasher13& h, const model::Route& r) {
  h.write_u64(static_cast<std::uint64_t>(r.kind));
  if (r.kind == model::Route::Kind::Bus) h.write_u64(r.bus);
  if (r.kind == model::Route::Kind::Hardware) feed_text(h, r.hardware);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

namespace {

// Up to 8 bytes as a little-endian word.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&m, p, n);
  } else {
    for (std::size_t k = 0; k < n; ++k) m |= static_cast<std::uint64_t>(p[k]) << (8 * k);
  }
  return m;
}

}  // namespace

// The graph's signature is hashed every block, mostly from short names after
// an odd number of bytes: the pending word is completed and the rest taken
// in whole words, never byte by byte.
void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  length_ += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (tail_len_ != 0) {
    const std::size_t take = std::min(n, 8 - tail_len_);
    tail_ |= load_le(p, take) << (8 * tail_len_);
    tail_len_ += take;
    p += take;
    n -= take;
    if (tail_len_ < 8) return;
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
  for (; n >= 8; p += 8, n -= 8) compress(load_le(p, 8));
  tail_ = load_le(p, n);
  tail_len_ = n;
}

void SipHasher13::write_u64(std::uint64_t v) {
  // The same as writing its 8 little-endian bytes, a word at a time.
  length_ += 8;
  if (tail_len_ == 0) {
    compress(v);
    return;
  }
  const unsigned shift = 8 * static_cast<unsigned>(tail_len_);
  compress(tail_ | (v << shift));
  tail_ = v >> (64 - shift);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

GraphSignature graph_signature(const model::Session& session) {
  SipHasher13 h;
  for (const auto& track : session.tracks) {
    h.write_u64(track.id);
    h.write_u64(static_cast<std::uint64_t>(track.kind));
    feed_format(h, track.format);
    h.write_u8(track.inactive ? 1 : 0);
    h.write_u64(track.mixer.inserts.size());
    feed_route(h, track.mixer.input);
    feed_route(h, track.mixer.output);
    for (const auto& insert : track.mixer.inserts) {
      if (!insert) {
        h.write_u8(0);
      } else {
        h.write_u8(1);
        feed_text(h, insert->plugin);
      }
    }
    for (const auto& send : track.mixer.sends)
      if (send) feed_route(h, send->target);
    if (!track.instrument) {
      h.write_u8(0);
    } else {
      h.write_u8(1);
      feed_text(h, track.instrument->plugin);
    }
    if (!track.instrument || !track.instrument->sample) {
      h.write_u8(0);
      h.write_u8(0);
    } else {
      h.write_u8(1);
      h.write_u64(*track.instrument->sample);
      const auto it = session.source_audio.find(*track.instrument->sample);
      if (it != session.source_audio.end()) {
        h.write_u8(1);
        // A new decoding of the same source is a new sample for the instrument.
        h.write_u64(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(it->second.get())));
      } else {
        h.write_u8(0);
      }
    }
  }
  for (const auto& bus : session.busses) {
    h.write_u64(bus.id);
    feed_format(h, bus.format);
  }
  feed_format(h, main_format(session));
  return GraphSignature{h.finish(), session.tracks.size(), session.busses.size()};
}

}  // namespace ostrel::mix
