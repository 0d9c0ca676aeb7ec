// The themed button body shared by the icon and dot buttons.
#include "ostrel/ui_shell/button_painters.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "mix/paint_util.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

using mix::Color;
using mix::Rect;
using mix::to_im;

// Rejects NaN, infinity, zero and negative values alike, so callers can treat anything that passes
// as a drawable length.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// The toolkit rounds all chosen corners alike: the largest radius, on the
// corners that ask for one.
std::pair<float, ImDrawFlags> rounding_of(const std::array<std::uint8_t, 4>& c) {
  // A look with radii {4, 4, 0, 2} gives radius 4 on three corners: the 2 is drawn as 4, and the
  // zero corner stays square.
  const float r = static_cast<float>(*std::max_element(c.begin(), c.end()));
  ImDrawFlags flags = 0;
  if (c[0] > 0) flags |= ImDrawFlags_RoundCornersTopLeft;
  if (c[1] > 0) flags |= ImDrawFlags_RoundCornersTopRight;
  if (c[2] > 0) flags |= ImDrawFlags_RoundCornersBottomLeft;
  if (c[3] > 0) flags |= ImDrawFlags_RoundCornersBottomRight;
  // The toolkit reads a missing corner flag as "round all of them", so square corners have to be
  // asked for by name.
  if (flags == 0) flags = ImDrawFlags_RoundCornersNone;
  return {r, flags};
}

// A rounded rect filled with a vertical gradient, `top` at the top to
// `bottom` at the bottom; the radius is rounded to whole points, 0..255.
void paint_gradient_rounded_rect(ImDrawList* dl, const Rect& r, float radius, Color top, Color bottom) {
  mix::paint_vertical_gradient(dl, r, radius, top, bottom);
}

enum class Glyph { Icon, Dot };

// Runs one button for a frame: reserves the layout space, describes the widget, takes the input,
// then paints body, glyph and focus ring from the state just read. The early returns leave the
// click, hover, held and focus fields at their defaults.
ButtonResponse button_body(const ButtonLook& look, float width, float height, std::string_view text, bool on,
                           bool one_shape, Glyph glyph, std::string_view icon, float glyph_size, bool lit) {
  ButtonResponse out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Checked before an ID or rect is made, so a NaN or oversized length never reaches the layout.
  if (!button_size_usable(width, height)) {
    // An empty widget that senses nothing and draws nothing.
    ImGui::ItemSize(ImVec2(0, 0));
    return out;
  }
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + height));
  // The view need not end in a null, which `GetID` expects, hence the copy. The text is also the
  // identity: two buttons with the same text in one ID scope would share their press state.
  const std::string id_text(text);
  const ImGuiID id = window->GetID(id_text.c_str());
  ImGui::ItemSize(bb);
  // Described even when clipped, as the toolkit's own buttons are.
  describe_widget(id, WidgetRect{bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y}, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Button;
    d.label = std::string(text);
    d.selected = on;
    return d;
  });
  // Set before the clipping test, so the caller learns the position of a button scrolled out of
  // view too.
  out.rect = Rect{bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y};
  if (!ImGui::ItemAdd(bb, id)) return out;
  bool hovered = false, held = false;
  out.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  out.hovered = hovered;
  out.held = held;
  ImGuiContext& g = *GImGui;
  out.focused = g.NavId == id && g.NavWindow == window && !g.NavDisableHighlight;

  // Uses the hover and press read just above, so the colours answer in the same frame as the
  // pointer.
  const StateColours& sc = state_colours(look, button_state(look, on, held, hovered));
  ImDrawList* dl = window->DrawList;
  const auto [radius, corners] = rounding_of(look.corner_radius);
  const float sw = frame_stroke_width(sc.stroke_width, width, height);
  // The two styles differ in where the stroke lies. One shape moves it inwards by half its width
  // and shrinks the radius to match: a stroke of 2 on radius 4 is inset by 1 with radius 3. The
  // other passes the button's own edges and radius unchanged.
  if (one_shape) {
    if (!(sc.fill_colour == Color{0, 0, 0, 0}))
      fill_rect_rounded(dl, bb.Min, bb.Max, to_im(sc.fill_colour), radius, corners);
    if (sw > 0.0f) {
      // Stroked inside the rect.
      const float h = sw * 0.5f;
      dl->AddRect(ImVec2(bb.Min.x + h, bb.Min.y + h), ImVec2(bb.Max.x - h, bb.Max.y - h), to_im(sc.stroke_colour),
                  std::max(radius - h, 0.0f), corners, sw);
    }
  } else {
    if (!(sc.fill_colour == Color{0, 0, 0, 0})) fill_rect_rounded(dl, bb.Min, bb.Max, to_im(sc.fill_colour), radius, corners);
    if (sw > 0.0f && !(sc.stroke_colour == Color{0, 0, 0, 0}))
      dl->AddRect(bb.Min, bb.Max, to_im(sc.stroke_colour), radius, corners, sw);
  }
  mix::paint_inset_rect(dl, out.rect.shrink(1.0f));

  const ImVec2 c((bb.Min.x + bb.Max.x) * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f);
  if (glyph == Glyph::Icon) {
    const float side = icon_glyph_side(width, height);
    mix::paint_icon(dl, Rect{c.x - side / 2, c.y - side / 2, c.x + side / 2, c.y + side / 2}, icon, sc.glyph_colour);
  } else {
    const float r = dot_glyph_radius(glyph_size);
    if (positive_finite(r)) {
      if (lit) {
        dl->AddCircleFilled(c, r, to_im(sc.glyph_colour), 32);
      } else {
        paint_gradient_rounded_rect(dl, Rect{c.x - r, c.y - r, c.x + r, c.y + r}, std::round(2.0f * r),
                                    sc.glyph_colour, mix::rgb(176, 76, 72));
      }
      // The dark rim goes on last, over the lit and the unlit dot alike.
      dl->AddCircle(c, r, IM_COL32(0, 0, 0, 90), 32, 1.0f);
    }
  }

  // Painted after the glyph so that nothing covers it. The inset of 2 on each side is the 4 that
  // `focus_ring_width` takes off both lengths.
  if (auto fw = focus_ring_width(look, width, height, out.focused)) {
    dl->AddRect(ImVec2(bb.Min.x + 2, bb.Min.y + 2), ImVec2(bb.Max.x - 2, bb.Max.y - 2), to_im(look.focus_colour),
                radius, corners, *fw);
  }
  return out;
}

}  // namespace

bool button_size_usable(float width, float height) {
  // The upper limit is inclusive: 4096 is usable, anything above it is not.
  return std::isfinite(width) && std::isfinite(height) && width > 0.0f && height > 0.0f && width <= 4096.0f &&
         height <= 4096.0f;
}

// The order is the priority: a button that is on keeps its on look even while pressed or hovered.
// With `pressed_look` at 0, a held button falls through to the hovered or idle look.
ButtonState button_state(const ButtonLook& look, bool on, bool held, bool hovered) {
  if (on) return ButtonState::On;
  if (held && look.pressed_look != 0) return ButtonState::Pressed;
  if (hovered) return ButtonState::Hovered;
  return ButtonState::Idle;
}

// Returns a reference into `look`, so `look` must outlive the result.
const StateColours& state_colours(const ButtonLook& look, ButtonState state) {
  switch (state) {
    case ButtonState::On: return look.on;
    case ButtonState::Pressed: return look.pressed;
    case ButtonState::Hovered: return look.hovered;
    case ButtonState::Idle: break;
  }
  return look.idle;
}

float frame_stroke_width(float stroke_width, float width, float height) {
  if (!positive_finite(stroke_width)) return 0.0f;
  // Half the shorter side is the most a frame can use before its opposite strokes meet: a stroke
  // of 5 on a 30 x 6 button becomes 3.
  return std::min(stroke_width, 0.5f * std::min(width, height));
}

std::optional<float> focus_ring_width(const ButtonLook& look, float width, float height, bool focused) {
  // The negated comparisons also turn away NaN lengths, which a plain `<=` would let through.
  if (!focused || !(width > 4.0f) || !(height > 4.0f) || !positive_finite(look.focus_width)) return std::nullopt;
  // For a 20 x 10 button the ring's rect is 16 x 6, so a focus width of 5 is cut to 3.
  const float w = std::min(look.focus_width, 0.5f * std::min(width - 4.0f, height - 4.0f));
  if (!(w > 0.0f) || look.focus_colour == mix::Color{0, 0, 0, 0}) return std::nullopt;
  return w;
}

float icon_glyph_side(float width, float height) { return 0.78f * std::min(width, height); }
// A glyph size of 20 gives a radius of 4.8. Zero or NaN passes through here and is stopped by the
// check in `button_body`, which then draws no dot.
float dot_glyph_radius(float glyph_size) { return 0.24f * glyph_size; }

ButtonResponse icon_button_body(const ButtonLook& look, float width, float height, std::string_view text, bool on,
                                bool one_shape, std::string_view icon) {
  return button_body(look, width, height, text, on, one_shape, Glyph::Icon, icon, 0.0f, false);
}

ButtonResponse dot_button_body(const ButtonLook& look, float width, float height, std::string_view text, bool on,
                               bool one_shape, float glyph_size, bool lit) {
  return button_body(look, width, height, text, on, one_shape, Glyph::Dot, {}, glyph_size, lit);
}

}  // namespace ostrel::ui_shell
