/*
 * Cuts UTF-8 text into display lines by summing character advances the caller supplies.
 * wrapped_lines splits the text at newlines and passes each paragraph to paragraph_breaks, which
 * steps through it with code_point_at and appends byte offsets. wrapped_lines then slices between
 * those offsets and trims trailing blanks. The lines are views into the caller's text, which must
 * outlive them.
 */
#include "text_lines.hpp"

#include <algorithm>

#include <imgui.h>

#include "ostrel/platform/utf8.hpp"

namespace ostrel::ui_shell::gui {

namespace {

bool blank(char32_t c) { return c == U' ' || c == U'\t'; }
}  // namespace

float font_char_advance(const ImFont& font, float scale, char32_t c) {
  return font.GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD)) * scale;
}

std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const std::size_t n = platform::utf8_sequence_length(s, i);
  if (n == 0) return {U'\uFFFD', 1};
  char32_t c = static_cast<unsigned char>(s[i]);
  if (n > 1) {
    // Drops the length bits of the lead byte: for C3 A9, C3 & 1F is 3, then (3 << 6) | 29 hex
    // gives U+00E9.
    c &= 0x7F >> n;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {c, n};
}

void paragraph_breaks(std::string_view p, float width, const CharAdvance& advance, std::vector<std::size_t>& out) {
  std::size_t line_start = 0, word_start = 0;
  float line_w = 0.0f, word_w = 0.0f;
  for (std::size_t i = 0; i < p.size();) {
    const auto [c, n] = code_point_at(p, i);
    const float w = advance(c);
    if (blank(c)) {
      // Blanks may run past the edge: a line never starts with one.
      line_w += w;
      word_start = i + n;
      word_w = 0.0f;
    } else {
      if (line_w + w > width && i > line_start) {
        // Moves the current word down whole. With advances of 1 and width 4, "ab cd" overflows at
        // 'd', breaks at offset 3 and carries on with the 1 that 'c' took.
        if (word_start > line_start && word_start <= i) {
          out.push_back(word_start);
          line_start = word_start;
          line_w = word_w;
        } else {
          // A word wider than the line breaks where it reaches the edge.
          out.push_back(i);
          line_start = word_start = i;
          line_w = word_w = 0.0f;
        }
        // The moved word may still lack room for a wider character: " abc" plus one of advance 2
        // at width 4 breaks at 1, then at 4.
        if (line_w + w > width && i > line_start) {
          out.push_back(i);
          line_start = word_start = i;
          line_w = word_w = 0.0f;
        }
      }
      line_w += w;
      word_w += w;
    }
    i += n;
  }
}

std::vector<std::string_view> wrapped_lines(std::string_view text, float width, const CharAdvance& advance) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::vector<std::size_t> breaks;
  auto add = [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    lines.push_back(line);
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view p = text.substr(start, end - start);
    breaks.clear();
    if (width > 0.0f) paragraph_breaks(p, width, advance, breaks);
    std::size_t from = 0;
    for (const std::size_t at : breaks) {
      add(p.substr(from, at - from));
      from = at;
    }
    add(p.substr(from));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace ostrel::ui_shell::gui
