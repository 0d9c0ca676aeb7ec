#include "mix/text_fit.hpp"

#include <algorithm>

#include "described_items.hpp"
#include "mix/paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character that byte `at` falls in.
std::size_t char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(text[at])) --at;
  return at;
}

}  // namespace

std::string fit_with_ellipsis(FontFamily family, float size, std::string_view text, float width) {
  auto fits_cut = [&](std::size_t bytes) {
    std::string cut(text.substr(0, bytes));
    cut += kEllipsis;
    return text_size(family, size, cut).x <= width;
  };
  // Grow the start until it no longer fits (or is the whole text), so only
  // about the length that can be shown is ever measured.
  std::size_t fits = 0;  // a start known to fit with the ellipsis (0: none needed)
  std::size_t too_long = text.size();
  for (std::size_t want = 16;; want *= 2) {
    const std::size_t at = char_start(text, std::min(want, text.size()));
    if (at >= text.size()) {
      if (text_size(family, size, text).x <= width) return std::string(text);
      break;
    }
    if (at > fits && !fits_cut(at)) {
      too_long = at;
      break;
    }
    fits = std::max(fits, at);
  }
  // The longest start that fits lies in [fits, too_long).
  while (true) {
    const std::size_t mid = char_start(text, fits + (too_long - fits) / 2);
    if (mid <= fits) {
      // No character start strictly between: try the one after `fits`.
      std::size_t next = fits + 1;
      while (next < too_long && continuation(text[next])) ++next;
      if (next < too_long && fits_cut(next)) {
        fits = next;
        continue;
      }
      break;
    }
    if (fits_cut(mid)) {
      fits = mid;
    } else {
      too_long = mid;
    }
  }
  std::string shown(text.substr(0, fits));
  shown += kEllipsis;
  return shown;
}

std::string_view shown_start(FontFamily family, float size, std::string_view text, float width) {
  if (!(width > 0.0f)) return text.substr(0, 0);
  for (std::size_t want = 64;; want *= 2) {
    std::size_t at = char_start(text, std::min(want, text.size()));
    if (at == 0) at = std::min(want, text.size());  // one long run of continuation bytes
    if (at >= text.size() || text_size(family, size, text.substr(0, at)).x > width) return text.substr(0, at);
  }
}

FittedText fit_text(FontFamily family, float size, std::string_view text, float width) {
  FittedText out{fit_with_ellipsis(family, size, text, width)};
  out.cut = out.shown != text;
  return out;
}

void hover_whole_text(const FittedText& fitted, std::string_view text, bool hovered) {
  if (fitted.cut && hovered) gui::hover_text(text);
}

}  // namespace ostrel::ui_shell::mix
