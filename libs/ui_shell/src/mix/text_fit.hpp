#pragma once
// Labels cut to the room they have.
#include <string>
#include <string_view>

#include "ostrel/ui_shell/fonts.hpp"

namespace ostrel::ui_shell::mix {

// `text` as it fits in `width` points in `family` at `size`: whole when it
// fits, else its longest start (whole characters) that fits with an
// ellipsis after it, or the ellipsis alone. The cut is found in halving
// steps over starts grown by doubling, so a name of any length costs a few
// measurements of about the length shown.
std::string fit_with_ellipsis(FontFamily family, float size, std::string_view text, float width);

// The start of `text` that a clipped drawing `width` points wide can show:
// whole when it fits, else a start that runs past `width` (at most about
// twice what shows), found over starts grown by doubling, so that measuring
// and drawing a name of any length cost about its shown part.
std::string_view shown_start(FontFamily family, float size, std::string_view text, float width);

// A name as its room shows it: cut with an ellipsis where it does not fit
// (`fit_with_ellipsis`), its whole as hover text while the pointer rests on
// it. `shown` is what to draw.
struct FittedText {
  std::string shown;
  bool cut = false;
};
FittedText fit_text(FontFamily family, float size, std::string_view text, float width);
// While `hovered`, the whole `text` of a cut one as hover text
// (`gui::hover_text`); nothing for one drawn whole.
void hover_whole_text(const FittedText& fitted, std::string_view text, bool hovered);

}  // namespace ostrel::ui_shell::mix
