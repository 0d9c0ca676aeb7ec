#pragma once
// The optional sections of a channel strip and their headings.
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::ui_shell::mix {

// "INSTRUMENT" → "INST", "INSERTS A-E" → "I A-E", "SENDS F-J" → "S F-J";
// any other heading is its own short form.
std::string_view section_abbreviation(std::string_view heading);
// The heading text drawn over `width` points (short form when narrow or
// when the full text does not fit in width − 8).
std::string_view section_heading_text(std::string_view heading, float width, bool narrow);
// Paints the heading centred 7 points below the section's top.
void section_heading(ImDrawList* painter, const Rect& rect, std::string_view heading, bool narrow);

// A typed trim ("3,5 dB", "-6"), clamped to −24..+24 dB; none when refused.
std::optional<float> parse_trim_text(std::string_view text);
// The automation button's label and whether the mode writes.
struct AutomationLabel {
  std::string text;
  bool writing = false;
  bool off = false;
};
AutomationLabel automation_label(std::string_view mode_text, bool narrow);

}  // namespace ostrel::ui_shell::mix
