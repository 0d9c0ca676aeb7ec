// Bounds-checked byte access and saturating arithmetic for the file parsers.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::audio_io::detail {

using Bytes = std::span<const std::uint8_t>;

// Sticks at the 64-bit maximum on overflow, so a huge size read from a file gives a position that
// later `fits` checks refuse instead of a small wrapped one.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// True when [pos, pos + n) lies inside the bytes.
inline bool fits(Bytes b, std::uint64_t pos, std::uint64_t n) {
  // Compares by subtraction because pos + n could wrap. With 100 bytes, pos 10 and n 2^64 - 1, the
  // sum would wrap to 9 and seem to fit.
  return pos <= b.size() && n <= b.size() - pos;
}

// Does its own bounds check: a tag that would run past the end is simply not found, so callers
// need no `fits` first.
inline bool tag_at(Bytes b, std::uint64_t pos, std::string_view tag) {
  return fits(b, pos, tag.size()) && std::memcmp(b.data() + pos, tag.data(), tag.size()) == 0;
}

// Callers check `fits` first.
inline std::uint16_t le16(Bytes b, std::uint64_t p) { return std::uint16_t(b[p] | (b[p + 1] << 8)); }
// Each byte is widened before the shift; as an int, a byte of 0x80 or more shifted by 24 would run
// into the sign bit.
inline std::uint32_t le32(Bytes b, std::uint64_t p) {
  return std::uint32_t(b[p]) | (std::uint32_t(b[p + 1]) << 8) | (std::uint32_t(b[p + 2]) << 16) |
         (std::uint32_t(b[p + 3]) << 24);
}
inline std::uint64_t le64(Bytes b, std::uint64_t p) {
  return std::uint64_t(le32(b, p)) | (std::uint64_t(le32(b, p + 4)) << 32);
}
inline std::uint16_t be16(Bytes b, std::uint64_t p) { return std::uint16_t((b[p] << 8) | b[p + 1]); }
// The three-byte length of FLAC block headers: 00 00 22 reads as 34.
inline std::uint32_t be24(Bytes b, std::uint64_t p) {
  return (std::uint32_t(b[p]) << 16) | (std::uint32_t(b[p + 1]) << 8) | std::uint32_t(b[p + 2]);
}
inline std::uint32_t be32(Bytes b, std::uint64_t p) {
  return (std::uint32_t(b[p]) << 24) | (std::uint32_t(b[p + 1]) << 16) | (std::uint32_t(b[p + 2]) << 8) |
         std::uint32_t(b[p + 3]);
}
inline std::uint64_t be64(Bytes b, std::uint64_t p) {
  return (std::uint64_t(be32(b, p)) << 32) | be32(b, p + 4);
}

// Appends just the characters, with no length and no terminator.
inline void put_tag(std::vector<std::uint8_t>& v, std::string_view tag) { v.insert(v.end(), tag.begin(), tag.end()); }
inline void put_le16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(std::uint8_t(x));
  v.push_back(std::uint8_t(x >> 8));
}
inline void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  // Shifting makes the output independent of the host's byte order: 0x01020304 becomes 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
inline void put_le64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
inline void put_be16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(std::uint8_t(x >> 8));
  v.push_back(std::uint8_t(x));
}
inline void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(std::uint8_t(x >> (8 * i)));
}

}  // namespace ostrel::audio_io::detail
