#pragma once
// The Bounce Mix dialog's dither choice and the checkbox it is drawn with.
// Both need a current GUI toolkit frame.
#include <string_view>

namespace ostrel::ui_shell {

// A checkbox that toggles on press; dragging on from it sets every other
// such checkbox the pointer passes over to the same value. True when the
// value changed this frame.
bool drag_toggle_checkbox(const char* label, bool& value);

// Dither is offered for integer files only.
inline bool dither_available(std::string_view bit_depth) { return bit_depth != "32f"; }

// "Dither (TPDF)", drawn disabled (and left unchanged) when `enabled` is
// false. True when the value changed this frame.
bool dither_option_ui(bool enabled, bool& dither);

}  // namespace ostrel::ui_shell
