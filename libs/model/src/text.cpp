#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`; a stray
// continuation or invalid lead byte counts as one character of its own.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Byte offset of the character numbered `index`, or npos when the text is
// shorter. A truncated final sequence is kept whole.
std::size_t char_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (pos >= text.size()) return std::string_view::npos;
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    // Only whole continuation bytes belong to the character.
    std::size_t n = 1;
    while (n < len && pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
    pos += n;
  }
  return pos < text.size() ? pos : std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void truncate_chars(std::string& text, std::size_t max_chars) {
  std::size_t cut = char_offset(text, max_chars);
  if (cut != std::string_view::npos) text.resize(cut);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    std::size_t n = 1;
    while (n < len && pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
    pos += n;
  }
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
