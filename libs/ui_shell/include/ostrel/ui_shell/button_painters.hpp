#pragma once
// The themed button painters: one body for the toolbar, transport and strip
// buttons that differs only in the glyph drawn in its middle (a named icon,
// or the record-enable dot). The caller chooses the dark or light colours,
// fills a `ButtonLook` and adds the hover text to the response; drawing
// needs the toolkit's current frame and allocates at its cursor.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::ui_shell {

// Colours of one state; 8-bit premultiplied RGBA, zero is transparent.
struct StateColours {
  float stroke_width = 0.0f;
  mix::Color stroke_colour{0, 0, 0, 0};
  mix::Color fill_colour{0, 0, 0, 0};
  mix::Color glyph_colour{0, 0, 0, 0};
};

struct ButtonLook {
  std::uint32_t pressed_look = 0;  // not zero: `pressed` shows while held down
  StateColours pressed, idle, hovered, on;
  std::array<std::uint8_t, 4> corner_radius{};  // top-left, top-right, bottom-left, bottom-right
  float focus_width = 0.0f;
  mix::Color focus_colour{0, 0, 0, 0};  // zero: no focus ring
};

// The toolkit's response, as far as callers use it.
struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  bool focused = false;
  mix::Rect rect;  // empty for an unusable size
};

enum class ButtonState : std::uint8_t { On, Pressed, Hovered, Idle };

// Finite, above 0 and at most 4096 on both sides.
bool button_size_usable(float width, float height);
// First match wins: on, held with the pressed look, hovered, idle.
ButtonState button_state(const ButtonLook& look, bool on, bool held, bool hovered);
const StateColours& state_colours(const ButtonLook& look, ButtonState state);
// The frame's stroke width: limited to half the smaller side, 0 when not a
// positive finite number.
float frame_stroke_width(float stroke_width, float width, float height);
// The focus ring's width, or none when no ring is drawn (no focus, a side of
// 4 points or less, no width or no colour).
std::optional<float> focus_ring_width(const ButtonLook& look, float width, float height, bool focused);
// Glyph sizes: the icon square's side and the dot's radius.
float icon_glyph_side(float width, float height);
float dot_glyph_radius(float glyph_size);

// The icon button: `icon` names a vector icon of `mix::paint_icon`.
ButtonResponse icon_button_body(const ButtonLook& look, float width, float height, std::string_view text, bool on,
                                bool one_shape, std::string_view icon);
// The dot (record-enable) button: a disc of radius 0.24 × `glyph_size`,
// filled when `lit`, else a gradient towards dull red.
ButtonResponse dot_button_body(const ButtonLook& look, float width, float height, std::string_view text, bool on,
                               bool one_shape, float glyph_size, bool lit);

}  // namespace ostrel::ui_shell
