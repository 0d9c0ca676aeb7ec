/*
 * Turns the raw bytes of a path into text and back without loss. Valid UTF-8 is stored as it is,
 * unless it already begins with the prefix; anything else gets the prefix and %XX escapes, and the
 * prefix alone tells decoding which form it has.
 */
#include "ostrel/platform/stored_path.hpp"

#include "ostrel/platform/utf8.hpp"

namespace ostrel::platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string stored_path_text(std::string_view bytes) {
  if (is_valid_utf8(bytes) && !bytes.starts_with(kStoredPathBytesPrefix)) return std::string(bytes);
  std::string out(kStoredPathBytesPrefix);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    // A literal % is escaped as well, to %25, or decoding could take it for the start of an
    // escape.
    if (n > 0 && bytes[i] != '%') {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    ++i;
  }
  return out;
}

std::filesystem::path path_from_stored_text(std::string_view text) {
  if (!text.starts_with(kStoredPathBytesPrefix)) return std::filesystem::path(std::string(text));
  text.remove_prefix(kStoredPathBytesPrefix.size());
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second digit sits at i + 2, so a % cut short by the end is kept as text.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return std::filesystem::path(std::move(bytes));
}

std::string shown_stored_path(std::string_view text) { return lossy_utf8(path_from_stored_text(text).native()); }

}  // namespace ostrel::platform
