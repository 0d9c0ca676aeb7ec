/*
 * Converts bytes to Base64 text and back. Both directions rest on one alphabet string, from which
 * the decoder's lookup table is built at compile time, so they cannot disagree. Decoding first
 * copies the text without white space, settles padding and length on that copy, and then turns
 * characters into bytes. A refusal yields an empty optional, whereas blank text yields an empty
 * vector.
 */
#include "ostrel/model/base64.hpp"

#include <array>

namespace ostrel::model {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks each byte outside the alphabet, '=' included; the decoder tests for it by sign.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

// Vertical tab is deliberately not white space here.
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::string out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    // A single byte left over is filled up with zero bits: 0x4D splits into 19 (T) and 16 (Q),
    // giving "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Count first, so an oversized text is refused before anything is allocated.
  std::size_t significant = 0;
  for (char c : text) {
    if (!is_space(c) && ++significant > kBase64MaxEncoded) return std::nullopt;
  }
  std::string chars(significant, '\0');
  {
    char* w = chars.data();
    for (char c : text) {
      if (!is_space(c)) *w++ = c;
    }
  }
  const std::size_t padded_len = chars.size();
  std::size_t n = padded_len;
  if (n >= 2 && chars[n - 1] == '=' && chars[n - 2] == '=') {
    n -= 2;
  } else if (n >= 1 && chars[n - 1] == '=') {
    n -= 1;
  }
  // At most two trailing '=' are cut off above, so one found before n is misplaced or a third.
  if (chars.find('=') < n) return std::nullopt;
  // Padding may be absent, but if present it must complete a group of 4: "TQ" and "TQ==" pass,
  // "TQ=" does not.
  if (n != padded_len && padded_len % 4 != 0) return std::nullopt;
  // One leftover character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  // Six characters give 3 * 1 + 6 / 4 = 4 bytes.
  const std::size_t out_len = 3 * (n / 4) + (3 * (n % 4)) / 4;
  if (out_len > kBase64MaxDecoded) return std::nullopt;

  std::vector<std::uint8_t> out(out_len);
  const auto* in = reinterpret_cast<const unsigned char*>(chars.data());
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // A single -1 makes the whole OR negative, so one test covers four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (const std::size_t rest = n - i; rest >= 2) {
    // A last group of 2 or 3 characters gives 1 or 2 bytes; the unused low
    // bits of its last character are ignored.
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = rest == 3 ? kDecode[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6));
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace ostrel::model
