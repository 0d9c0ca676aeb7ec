#pragma once
// Breaking a text into lines no wider than a width: the one rule that both
// the wrapping text field and the notices drawn in a box follow.
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

struct ImFont;

namespace ostrel::ui_shell::gui {

// Width of one character as drawn.
using CharAdvance = std::function<float(char32_t)>;

// The advance of `c` in `font` drawn at `scale` times the font's own size; a
// character past the toolkit's 16-bit range is drawn, and so measured, as
// U+FFFD.
float font_char_advance(const ImFont& font, float scale, char32_t c);

// The code point at byte `i` and its length in bytes; a byte that starts no
// valid sequence stands for U+FFFD and spans one byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i);

// Where the lines of one paragraph (no '\n' in it) break, as byte offsets
// into it: after the blanks that follow a word, or inside a word wider than
// a line, never inside a character. Blanks may run past the edge, so a line
// never starts with one.
void paragraph_breaks(std::string_view p, float width, const CharAdvance& advance, std::vector<std::size_t>& out);

// `text` as lines no wider than `width`: a new line at each '\n' and where
// `paragraph_breaks` puts one; the blanks a line ends with are left off (so
// that a centred line is centred on its words). Every other character of the
// text is on some line. One line per paragraph for a width of 0 or less (or
// not a number); no lines for an empty text.
std::vector<std::string_view> wrapped_lines(std::string_view text, float width, const CharAdvance& advance);

}  // namespace ostrel::ui_shell::gui
