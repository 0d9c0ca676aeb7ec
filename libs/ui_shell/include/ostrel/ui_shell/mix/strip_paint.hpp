#pragma once
// The mixer's custom look: colours with a dark and a light value, gradient,
// bevel and slot painters, the strip's small buttons, the pan knob and its
// value texts, and the drag-to-toggle logic of check boxes. Drawn with the
// GUI toolkit's painter of the current window; the Edit window, transport
// and toolbars draw with them too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

struct ImDrawList;

namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

// 8-bit RGBA with premultiplied alpha (translucency scales all four).
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{r, g, b, 255}; }
// White or black at `alpha`, premultiplied.
constexpr Color white_alpha(std::uint8_t a) { return Color{a, a, a, a}; }
constexpr Color black_alpha(std::uint8_t a) { return Color{0, 0, 0, a}; }

// c × (1 − k) + 255 × k per channel, alpha included; + 0.5, truncated, clamped.
Color lerp_to_white(Color c, float k);
// c × f per channel, alpha included (dimming); + 0.5, truncated, clamped.
Color scale_color(Color c, float f);
// a + (b − a) × t per channel.
Color lerp_color(Color a, Color b, float t);

// A colour pair chosen at paint time by the light-theme flag.
struct ThemedColor {
  Color dark;
  Color light;
  Color get() const;
};
// The light-theme flag the painters follow.
bool light_theme_active();

// The palette shared by the strip, the meters and the buttons.
namespace palette {
inline constexpr ThemedColor text{rgb(150, 150, 152), rgb(68, 70, 76)};
inline constexpr ThemedColor button_fill{rgb(58, 58, 60), rgb(214, 216, 220)};
inline constexpr ThemedColor button_hovered{rgb(78, 78, 80), rgb(200, 203, 208)};
inline constexpr ThemedColor button_pressed{rgb(52, 52, 54), rgb(193, 194, 198)};
inline constexpr ThemedColor button_outline{rgb(20, 20, 20), rgb(108, 111, 117)};
inline constexpr ThemedColor button_text{rgb(214, 214, 214), rgb(24, 25, 28)};
inline constexpr ThemedColor accent{rgb(64, 132, 196), rgb(62, 116, 180)};
inline constexpr ThemedColor value_green{rgb(104, 220, 120), rgb(18, 108, 40)};
inline constexpr ThemedColor trough{rgb(8, 8, 8), rgb(52, 54, 58)};
}  // namespace palette

// Screen rectangle in points: left, top, right, bottom.
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  float cx() const { return (x0 + x1) * 0.5f; }
  float cy() const { return (y0 + y1) * 0.5f; }
  Rect shrink(float d) const { return Rect{x0 + d, y0 + d, x1 - d, y1 - d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// ---- painters (no interaction) ----
// Rounded rect whose colour runs from top to bottom, anti-aliased edges kept.
void paint_vertical_gradient(ImDrawList* painter, const Rect& r, float radius, Color top, Color bottom);
// One colour per corner as the triangles (0, 1, 2) and (1, 2, 3).
void mesh_add_quad(ImDrawList* mesh, const Rect& r, Color top_left, Color top_right, Color bottom_left,
                   Color bottom_right);
// Framed gradient panel; returns the top colour used (lightened 6% when
// highlighted).
Color paint_gradient_rect(ImDrawList* painter, const Rect& r, Color top, Color bottom, bool highlighted);
// Button face: pressed (`held`) or flat with gloss, and its outline.
void paint_bevel_rect(ImDrawList* painter, const Rect& r, bool held, Color fill);
// The gloss overlay of button faces.
void paint_inset_rect(ImDrawList* painter, const Rect& r);
// A vertical groove from `top` to `bottom`: a 1 px line at `x` in `colour`
// darkened to 0.58 (kept opaque) and one at x + 1 moved 12% toward white.
void paint_divider_line(ImDrawList* painter, float x, float top, float bottom, Color colour);

enum class SlotMarkerKind : std::uint8_t { Dot, Letter, Arrow };
struct SlotMarker {
  SlotMarkerKind kind = SlotMarkerKind::Dot;
  char letter = 'a';
};
void paint_slot_marker(ImDrawList* painter, const Rect& r, SlotMarker marker, Color colour);
// An insert, instrument or send slot; `level` 0..1 fills the mini bar. A
// label wider than its room ends in "…"; true when it is not shown whole
// (cut, or left out of a narrow slot), so that its whole goes on hover.
bool paint_slot_box(ImDrawList* painter, const Rect& r, Color top, Color bottom, SlotMarker marker,
                    std::string_view label, Color label_colour, bool show_level, float level);
// The colour of a slot's marker: the label colour, or for a dot 65% of the
// dim grey plus 35% of it.
Color slot_marker_color(SlotMarker marker, Color label_colour);

// ---- widgets: each allocates its own rect at the cursor of the current
// window, paints, attaches the hover text; true when clicked ----
bool toggle_button(float width, float height, std::string_view label, bool on, Color on_colour,
                   std::string_view hover);
bool dropdown_button(float width, float height, std::string_view label, Color label_colour, std::string_view hover);
// Edits `value` (−1..1) in place: drag right or up turns towards right,
// double-click centres. True when the value changed.
bool pan_knob(float size, float& value, std::string_view hover);
// The new value of a knob dragged by (dx, dy) points.
float pan_knob_drag(float value, float dx, float dy);

// ---- texts ----
// 0.5 → "50>", −0.25 → "<25", 0 → "0".
std::string pan_value_text(float pan);
// "L 30" → −0.3, "30>" → 0.3, "0,25" → 0.25; none when refused.
std::optional<float> parse_pan_text(std::string_view text);

// The drag-to-toggle check box: pressing one box and sweeping across
// others sets them all to the state the first one took. `clicked` and
// `drag_started` are the box's interaction this frame, `hovered_rect` whether
// the pointer is over its visible rect; true when `value` changed.
struct CheckboxDragInput {
  bool primary_down = false;
  bool drag_started = false;
  bool clicked = false;
  bool pointer_over = false;
};
bool checkbox_drag_paint(const CheckboxDragInput& in, bool& value, std::optional<bool>& target);
// The same over the toolkit's last item (a check box drawn with a copy of
// `value`; `toolkit_pressed` is what the toolkit's check box returned).
bool checkbox_drag_paint(bool toolkit_pressed, bool& value);

// Runs a command from inside a popup or menu (errors go to the status line)
// and closes that popup.
void run_command_and_close(UiApp& app, std::string_view id, nlohmann::json params);

}  // namespace ostrel::ui_shell::mix
