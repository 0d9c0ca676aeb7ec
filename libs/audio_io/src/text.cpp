/*
 * Copies well-formed UTF-8 through unchanged and writes U+FFFD for each ill-formed stretch, in a
 * single pass that moves on by at least one byte a round.
 */
#include "text.hpp"

namespace ostrel::audio_io::detail {

std::string lossy_utf8(std::span<const unsigned char> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    unsigned c = b[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowed bounds apply to the second byte alone; they shut out overlong forms, surrogates and
    // values above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;
    if (len > 0) {
      good = 1;
      while (good < len && i + good < n) {
        unsigned d = b[i + good];
        unsigned l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // A cut-off sequence is replaced as one unit: E2 82 41 gives one U+FFFD, then 'A'.
      i += good > 0 ? good : 1;
    }
  }
  return out;
}

}  // namespace ostrel::audio_io::detail
