/*
 * Computes SipHash-1-3 over a byte stream and uses it to reduce the structure of a session to one
 * 64-bit value. Bytes written to the hasher gather in a buffer and are mixed into four state words
 * eight at a time. Finishing works on copies of that state, so it can be asked for midway and
 * writing can go on. The graph signature feeds tracks, routes, plug-in names, samples and bus
 * formats to one hasher in a fixed order, with flag bytes for missing inserts and instruments.
 * Fader levels, insert parameters and bypass are not fed, so moving them leaves the value as it
 * was.
 */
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

// The 0xFF byte marks where the text ends. It cannot occur in UTF-8, so "ab" followed by "c" feeds
// other bytes than "a" followed by "bc".
void feed_text(SipHasher13& h, std::string_view text) {
  h.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  h.write_u8(0xFF);
}

void feed_format(SipHasher13& h, model::ChannelFormat f) {
  h.write_u64(static_cast<std::uint64_t>(f.layout));
  if (f.is_ambisonics()) h.write_u8(f.order);
}

// Only the field that the kind uses is fed: a bus id left over in a Hardware route does not change
// the signature.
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

namespace {

std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t m = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&m, p, 8);
  } else {
    // Shifting each byte into place gives the same word as the copy above does on a little-endian
    // machine: bytes 01 02 and six zeros give 0x0201 on both.
    for (std::size_t k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(p[k]) << (8 * k);
  }
  return m;
}

// Compresses the first `words` little-endian words of `bytes` into the state.
inline void compress_words(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                           const std::uint8_t* bytes, std::size_t words) {
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t m = load_le(bytes + 8 * w);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
}

}  // namespace

void SipHasher13::compress_pending() {
  const std::size_t words = pending_ / 8;
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  compress_words(v0, v1, v2, v3, buffer_, words);
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  // length_ counts only the bytes already mixed in; those still buffered are counted by pending_,
  // and finish() needs the sum of both.
  length_ += 8 * words;
  const std::size_t rest = pending_ - 8 * words;
  for (std::size_t k = 0; k < rest; ++k) buffer_[k] = buffer_[8 * words + k];
  pending_ = rest;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // A full buffer is compressed only when more input follows, so finish() can still find whole
    // words in it.
    if (pending_ == kBuffer) compress_pending();
    const std::size_t take = std::min(n, kBuffer - pending_);
    // Names are short: a loop of byte stores beats a call to copy them.
    if (take < 16) {
      for (std::size_t k = 0; k < take; ++k) buffer_[pending_ + k] = p[k];
    } else {
      std::memcpy(buffer_ + pending_, p, take);
    }
    pending_ += take;
    p += take;
    n -= take;
  }
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::size_t words = pending_ / 8;
  compress_words(v0, v1, v2, v3, buffer_, words);
  std::uint64_t tail = 0;
  for (std::size_t k = 8 * words; k < pending_; ++k)
    tail |= static_cast<std::uint64_t>(buffer_[k]) << (8 * (k - 8 * words));
  // The tail holds at most 7 bytes, which leaves the top byte for the length modulo 256: after 11
  // bytes, 3 tail bytes lie under 0x0B.
  const std::uint64_t b = ((length_ + pending_) << 56) | tail;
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
        // A sample whose audio is not found feeds 1, its id and 0, so the signature changes once
        // the audio is there.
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
