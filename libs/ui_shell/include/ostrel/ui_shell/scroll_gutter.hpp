#pragma once
// The slim scroll bar that the Tracks & Groups panel draws beside each of
// its lists: the thumb's place and colour, and how a drag or a click moves
// the list. The drawing takes the toolkit's current frame.
#include <array>
#include <cstdint>
#include <optional>

namespace ostrel::ui_shell {

// What the scroll area reported this frame (points).
struct ScrollAreaOutput {
  std::uint32_t id = 0;  // the scroll area's widget id
  float inner_left = 0, inner_top = 0, inner_right = 0, inner_bottom = 0;
  float content_height = 0;
  float offset = 0;  // current vertical offset
};

struct GutterThumb {
  float length = 0;      // max(V*V/H, 20)
  float max_offset = 0;  // H - V
  float top = 0, bottom = 0;
};

// None when the content fits (V + 0.5 >= H): no gutter is drawn.
std::optional<GutterThumb> gutter_thumb(const ScrollAreaOutput& area);

// The pointer's dealings with the gutter in this frame.
struct GutterInput {
  bool dragged = false;
  float drag_dy = 0;  // pointer motion while dragged
  bool clicked = false;
  std::optional<float> pointer_y;
};
// The new offset, clamped to 0..H-V; none when the offset stays as it is.
std::optional<float> gutter_offset(const ScrollAreaOutput& area, const GutterThumb& thumb, const GutterInput& input);

// RGB of the thumb; hot while hovered or dragged.
std::array<std::uint8_t, 3> gutter_thumb_color(bool light_theme, bool hot);

// Whether the light theme is applied (process-wide; set when the theme is
// applied, dark until then).
bool light_theme_applied();
void set_light_theme_applied(bool light);

// Draws the gutter between x `left` and `right` beside the scroll area and
// stores the offset a drag or click gives into the area's scroll state.
void scroll_gutter(float left, float right, const ScrollAreaOutput& area);

}  // namespace ostrel::ui_shell
