#include "ostrel/mix/signature.hpp"

#include <bit>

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

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Complete a pending partial word first, then take whole words.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
    compress(m);
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_len_);
    ++tail_len_;
  }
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
