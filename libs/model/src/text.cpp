#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

// Byte offset just past the character that starts at `pos`. A stray
// continuation byte or an invalid lead byte is a character of its own, and
// a truncated sequence ends where its continuation bytes end.
std::size_t next_char(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  }
  std::size_t n = 1;
  while (n < len && pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
  return pos + n;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void truncate_chars(std::string& text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < max_chars && pos < text.size(); ++i) pos = next_char(text, pos);
  if (pos < text.size()) text.resize(pos);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = next_char(text, pos)) ++count;
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace ostrel::model
