/*
 * Paints the small controls of a mixer strip into an ImGui draw list and handles the input of the
 * clickable ones. Colour helpers blend 8-bit channels and feed the painters, which take a
 * rectangle and keep no state. The widgets first reserve an item at the cursor, then paint from
 * the hover and hold state it reports, and return whether they were pressed or changed their
 * value. The pan texts convert between a value in -1 to 1 and strings such as "25>". Checkbox
 * strokes are the exception to the stateless rule: one remembered target value is shared by the
 * boxes a stroke crosses.
 */
#include "ostrel/ui_shell/mix/strip_paint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/platform/log.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "described_items.hpp"
#include "paint_util.hpp"
#include "mix/text_fit.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// Rounds half up and saturates, so callers may overshoot the range: 127.5 gives 128 and 260 gives
// 255. The negated test also sends NaN to 0, which keeps it away from the integer cast.
std::uint8_t channel(float v) {
  const float x = std::floor(v + 0.5f);
  if (!(x > 0.0f)) return 0;
  return x >= 255.0f ? 255 : static_cast<std::uint8_t>(x);
}

// Lowers ASCII letters only and turns a comma into a point, so "0,5" later parses as 0.5. The
// casts to unsigned char are needed because isspace is undefined for negative char values.
std::string lower_trimmed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ',') c = '.';
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A plain decimal number (sign, digits, one point, exponent), nothing after.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so one plus is dropped by hand: "+5" reads as 5,
  // while "++5" is refused on the next line.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and still succeeds, so the end pointer
  // must be compared to refuse "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Alpha moves toward 255 along with the colour, so a translucent input also becomes more opaque.
// With k = 0.06 a channel of 100 becomes 94 + 15.3, rounded to 109.
Color lerp_to_white(Color c, float k) {
  auto f = [&](std::uint8_t v) { return channel(static_cast<float>(v) * (1.0f - k) + 255.0f * k); };
  return Color{f(c.r), f(c.g), f(c.b), f(c.a)};
}

// Alpha is scaled too. A caller that wants another opacity sets it afterwards, as
// paint_divider_line and paint_bevel_rect do.
Color scale_color(Color c, float k) {
  auto f = [&](std::uint8_t v) { return channel(static_cast<float>(v) * k); };
  return Color{f(c.r), f(c.g), f(c.b), f(c.a)};
}

Color lerp_color(Color a, Color b, float t) {
  auto f = [&](std::uint8_t x, std::uint8_t y) {
    return channel(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t);
  };
  return Color{f(a.r, b.r), f(a.g, b.g), f(a.b, b.b), f(a.a, b.a)};
}

// Either the theme module or the frame's own theme switch may have set it.
bool light_theme_active() { return light_theme() || light_theme_applied(); }

// The theme is looked up on each call, so the constexpr colour pairs below follow a theme switch
// without being rebuilt.
Color ThemedColor::get() const { return light_theme_active() ? light : dark; }

// ---- painters ----

void paint_vertical_gradient(ImDrawList* dl, const Rect& r, float radius, Color top, Color bottom) {
  // Kept as an index, not a pointer, because the fill below may reallocate the buffer. Vertices
  // from here on belong to this rectangle and are the ones recoloured.
  const int start = dl->VtxBuffer.Size;
  const float rounding = std::clamp(std::round(radius), 0.0f, 255.0f);
  const int idx_start = dl->IdxBuffer.Size;
  // Filled in opaque white first, so that the alpha left on each vertex is purely its edge
  // coverage, which the loop then combines with the gradient.
  dl->AddRectFilled(tl(r), br(r), IM_COL32_WHITE, rounding);
  // Has to run before the recolouring, which reads the final vertex positions and count.
  if (dl->Flags & ImDrawListFlags_AntiAliasedFill) reshape_rect_fill(dl, start, idx_start, tl(r), br(r));
  const float h = r.height();
  for (int i = start; i < dl->VtxBuffer.Size; ++i) {
    ImDrawVert& v = dl->VtxBuffer[i];
    const unsigned alpha = (v.col >> IM_COL32_A_SHIFT) & 0xFF;
    // The tessellator gives opaque inside and clear fringe vertices; those
    // need no scaling (the same colours as the general case, sooner).
    if (alpha == 0) {
      v.col = 0;
      continue;
    }
    // Fringe vertices can lie slightly outside the rectangle, hence the clamp, and a zero height
    // takes the top colour instead of dividing by zero. With y0 = 10 and height 20, a vertex at y
    // = 15 gets t = 0.25.
    const float t = h > 0.0f ? std::clamp((v.pos.y - r.y0) / h, 0.0f, 1.0f) : 0.0f;
    const Color c = lerp_color(top, bottom, t);
    v.col = to_im(alpha == 255 ? c : scale_color(c, static_cast<float>(alpha) / 255.0f));
  }
}

// Corner colours go top left, top right, bottom left, bottom right. The two triangles share the
// diagonal between corners 1 and 2, and the edges get no antialiasing fringe.
void mesh_add_quad(ImDrawList* dl, const Rect& r, Color c0, Color c1, Color c2, Color c3) {
  // Reserves exactly the six indices and four vertices written below; the counts must be changed
  // together with the writes.
  dl->PrimReserve(6, 4);
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  // Read after PrimReserve, which may start a new vertex offset and reset this counter, and before
  // the vertex writes, which advance it.
  const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  dl->PrimWriteVtx(ImVec2(r.x0, r.y0), uv, to_im(c0));
  dl->PrimWriteVtx(ImVec2(r.x1, r.y0), uv, to_im(c1));
  dl->PrimWriteVtx(ImVec2(r.x0, r.y1), uv, to_im(c2));
  dl->PrimWriteVtx(ImVec2(r.x1, r.y1), uv, to_im(c3));
  for (int i : {0, 1, 2, 1, 2, 3}) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
}

// Lays a frame, then the gradient one pixel inside it, then a light line near the top edge. The
// returned top colour includes the highlight, so that a caller can derive matching details from
// the colour really painted.
Color paint_gradient_rect(ImDrawList* dl, const Rect& r, Color top, Color bottom, bool highlighted) {
  if (highlighted) {
    top = lerp_to_white(top, 0.06f);
    bottom = lerp_to_white(bottom, 0.06f);
  }
  static constexpr ThemedColor frame{rgb(30, 30, 30), rgb(148, 150, 153)};
  fill_rect_rounded(dl, tl(r), br(r), to_im(frame.get()), 3.0f);
  paint_vertical_gradient(dl, r.shrink(1.0f), 2.0f, top, bottom);
  dl->AddLine(ImVec2(r.x0 + 2, r.y0 + 1.5f), ImVec2(r.x1 - 2, r.y0 + 1.5f), to_im(lerp_to_white(top, 0.17f)), 1.0f);
  return top;
}

// Both ends of the gradient are translucent, so the fill has to be painted before this call and
// shows through it.
void paint_inset_rect(ImDrawList* dl, const Rect& r) {
  mesh_add_quad(dl, r, white_alpha(26), white_alpha(26), black_alpha(31), black_alpha(31));
  dl->AddLine(ImVec2(r.x0 + 1, r.y0 + 0.5f), ImVec2(r.x1 - 1, r.y0 + 0.5f), to_im(white_alpha(30)), 1.0f);
}

// Draws a groove from two neighbouring lines, a dark one at x and a light one at x + 1, both
// derived from the surrounding colour.
void paint_divider_line(ImDrawList* dl, float x, float top, float bottom, Color c) {
  Color dark = scale_color(c, 0.58f);
  // 107.1 is 42 % of 255, which makes the dark line a 42 % blend toward opaque black. An opaque
  // input stays opaque: 147.9 + 107.1 = 255.
  dark.a = channel(static_cast<float>(c.a) * 0.58f + 107.1f);
  dl->AddLine(ImVec2(x, top), ImVec2(x, bottom), to_im(dark), 1.0f);
  dl->AddLine(ImVec2(x + 1.0f, top), ImVec2(x + 1.0f, bottom), to_im(lerp_to_white(c, 0.12f)), 1.0f);
}

// A held button gets a gradient that is darkest at the top and reads as sunken; otherwise a flat
// fill carries the translucent inset shading. The outline goes on last in both cases.
void paint_bevel_rect(ImDrawList* dl, const Rect& r, bool held, Color fill) {
  const Rect inner = r.shrink(1.0f);
  if (held) {
    Color top = scale_color(fill, 0.86f);
    // 35.7 is 14 % of 255, so scaling the colour by 0.86 does not make an opaque fill translucent.
    top.a = channel(static_cast<float>(fill.a) * 0.86f + 35.7f);
    const Color bottom = lerp_to_white(fill, 0.02f);
    mesh_add_quad(dl, inner, top, top, bottom, bottom);
  } else {
    dl->AddRectFilled(tl(inner), br(inner), to_im(fill));
    paint_inset_rect(dl, inner);
  }
  dl->AddRect(ImVec2(r.x0 + 0.5f, r.y0 + 0.5f), ImVec2(r.x1 - 0.5f, r.y1 - 0.5f), to_im(palette::button_outline.get()),
              3.0f, 0, 1.0f);
}

// Only the dot is muted; other markers take the label colour unchanged. The dot is 65 % dim grey
// and 35 % label, so 159 with a label channel of 230 gives 184, and its alpha is 255 whatever the
// label's is.
Color slot_marker_color(SlotMarker marker, Color label) {
  if (marker.kind != SlotMarkerKind::Dot) return label;
  static constexpr ThemedColor dim{rgb(159, 159, 159), rgb(92, 95, 102)};
  const Color d = dim.get();
  auto mix = [](std::uint8_t a, std::uint8_t b) {
    return channel(static_cast<float>(a) * 0.65f + static_cast<float>(b) * 0.35f);
  };
  return Color{mix(d.r, label.r), mix(d.g, label.g), mix(d.b, label.b), 255};
}

void paint_slot_marker(ImDrawList* dl, const Rect& r, SlotMarker marker, Color c) {
  const ImVec2 p(r.x0 + 4.75f, r.y0 + 4.75f);
  switch (marker.kind) {
    case SlotMarkerKind::Dot: dl->AddCircleFilled(p, 2.0f, to_im(c), 12); break;
    case SlotMarkerKind::Letter: {
      const char text[2] = {marker.letter, 0};
      draw_text_aligned(dl, FontFamily::Bold, 9.5f, ImVec2(r.x0 + 2.5f, r.cy()), 0.0f, 0.5f, c, text);
      break;
    }
    case SlotMarkerKind::Arrow:
      // The shaft runs half a pixel past the left side of the arrow head, so no gap shows between
      // the two shapes.
      dl->AddRectFilled(ImVec2(p.x - 2.5f, p.y - 1.0f), ImVec2(p.x, p.y + 2.0f), to_im(c));
      dl->AddTriangleFilled(ImVec2(p.x - 0.5f, p.y - 3.0f), ImVec2(p.x + 2.75f, p.y + 0.5f), ImVec2(p.x - 0.5f, p.y + 4.0f),
                            to_im(c));
      break;
  }
}

// Returns true when a label exists but is not shown whole, either because the box is under 30 wide
// and holds only the marker or because the text was cut. The caller can then offer the full text
// another way.
bool paint_slot_box(ImDrawList* dl, const Rect& r, Color top, Color bottom, SlotMarker marker, std::string_view label,
                    Color label_colour, bool show_level, float level) {
  // Grown by one pixel because paint_gradient_rect uses its outermost pixel for the frame. The
  // gradient then fills r exactly and the frame lies outside it, so neighbours must leave that
  // pixel free.
  const Color used_top = paint_gradient_rect(dl, r.shrink(-1.0f), top, bottom, false);
  paint_slot_marker(dl, r, marker, slot_marker_color(marker, label_colour));
  if (r.width() < 30.0f) return !label.empty();
  // Divider between marker and label.
  paint_divider_line(dl, r.x0 + 10.5f, r.y0, r.y1, used_top);
  float label_end = r.x1;
  if (show_level) {
    dl->AddRectFilled(ImVec2(r.x1 - 8, r.y0 + 1), ImVec2(r.x1 - 3, r.y1 - 1), IM_COL32_BLACK, 1.0f);
    const Rect inner{r.x1 - 7, r.y0 + 2, r.x1 - 4, r.y1 - 2};
    dl->AddRectFilled(tl(inner), br(inner), to_im(rgb(36, 38, 8)));
    // The bar grows up from the bottom, and a non-finite level counts as silence. In a box 15 high
    // the inner height is 11, so a level of 0.5 lights 5.5.
    const float lit = std::clamp(std::isfinite(level) ? level : 0.0f, 0.0f, 1.0f) * inner.height();
    dl->AddRectFilled(ImVec2(inner.x0, inner.y1 - lit), br(inner), to_im(rgb(51, 49, 11)));
    // The meter starts 8 from the right edge; ending the label at 9 keeps one pixel clear between
    // them.
    label_end = r.x1 - 9;
  }
  if (label.empty()) return false;
  const float area0 = r.x0 + 12.0f;
  // Centred when it fits; else its start from the divider, ending in "…".
  const FittedText fitted = fit_text(FontFamily::Bold, 9.5f, label, std::max(label_end - area0 - 1.0f, 1.0f));
  const ImVec2 sz = text_size(FontFamily::Bold, 9.5f, fitted.shown);
  const float x = fitted.cut ? r.x0 + 13.0f : area0 + (label_end - area0 - sz.x) * 0.5f;
  const ImVec4 clip(area0, r.y0, label_end, r.y1);
  draw_text(dl, FontFamily::Bold, 9.5f, ImVec2(x, r.cy() - sz.y * 0.5f), label_colour, fitted.shown, &clip);
  return fitted.cut;
}

// ---- widgets ----

namespace {

// The rectangle and id are filled in even for a clipped item. The interaction flags mean something
// only when visible is true, so widgets test that first.
struct ItemState {
  Rect rect;
  ImGuiID id = 0;
  bool visible = false;
  bool hovered = false;
  bool held = false;
  bool pressed = false;
};

// Takes the space at the cursor before testing for clipping, so a scrolled-out widget still moves
// the layout on. The id is hashed from the label within the current ID scope, so equal labels in
// one scope would share an id. The explicit end pointer is there because a string_view need not be
// null-terminated.
ItemState add_item(std::string_view label, float w, float h, ImGuiButtonFlags flags = 0) {
  ItemState s;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  s.id = window->GetID(label.data(), label.data() + label.size());
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + w, pos.y + h));
  ImGui::ItemSize(bb);
  s.rect = from_im(bb.Min, bb.Max);
  if (!ImGui::ItemAdd(bb, s.id)) return s;
  s.visible = true;
  s.pressed = ImGui::ButtonBehavior(bb, s.id, &s.hovered, &s.held, flags);
  return s;
}

}  // namespace

// Reports the press and leaves the state to the caller, who passes the new one in as `on`. The on
// colour takes precedence over the hover colour.
bool toggle_button(float width, float height, std::string_view label, bool on, Color on_colour,
                   std::string_view hover) {
  const ItemState s = add_item(label, width, height);
  if (!s.visible) return false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Color fill = on ? on_colour : (s.hovered ? palette::button_hovered.get() : palette::button_fill.get());
  paint_bevel_rect(dl, s.rect, s.held, fill);
  static constexpr ThemedColor on_text{rgb(16, 16, 16), rgb(16, 17, 20)};
  // The text follows the button height within limits: a height of 16 gives 9.92, while a height of
  // 10 would give 6.2 and is raised to 8.
  const float size = std::clamp(0.62f * height, 8.0f, 13.0f);
  draw_text_aligned(dl, FontFamily::Bold, size, ImVec2(s.rect.cx(), s.rect.cy()), 0.5f, 0.5f,
                    on ? on_text.get() : palette::button_text.get(), label);
  gui::item_hover_text(hover);
  return s.pressed;
}

// Opens no menu itself; on a true return the caller opens its own popup.
bool dropdown_button(float width, float height, std::string_view label, Color label_colour, std::string_view hover) {
  // The scope covers only the item. Popping it before the early return keeps the ID stack
  // balanced, and the caller's popup ids stay outside it.
  ImGui::PushID("dropdown");
  const ItemState s = add_item(label, width, height);
  ImGui::PopID();
  if (!s.visible) return false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rect& r = s.rect;
  const float h = r.height();
  paint_bevel_rect(dl, r, false, s.hovered ? palette::button_hovered.get() : palette::button_fill.get());
  // The open-menu mark.
  const Rect icon{r.x1 - 0.65f * h, r.y0 + 0.15f * h, r.x1 - 0.15f * h, r.y1 - 0.15f * h};
  paint_icon(dl, icon, "triangle_down", palette::text.get());
  const float size = std::clamp(0.62f * h, 8.0f, 12.0f);
  // Stops short of the triangle. At a height of 16 the icon starts 10.4 from the right edge and
  // the label box ends 14.8 from it.
  const Rect box{r.x0 + 3, r.y0 + 1, r.x1 - 0.8f * h - 2, r.y1 - 1};
  const float wrap = std::max(box.width(), 1.0f);
  // Cut anywhere and end in an ellipsis.
  const std::string shown = fit_with_ellipsis(FontFamily::Proportional, size, label, wrap);
  const ImVec2 sz = text_size(FontFamily::Proportional, size, shown);
  const Rect clip_r = r.shrink(1.0f);
  const ImVec4 clip(clip_r.x0, clip_r.y0, clip_r.x1, clip_r.y1);
  draw_text(dl, FontFamily::Proportional, size, ImVec2(box.cx() - sz.x * 0.5f, box.cy() - sz.y * 0.5f), label_colour,
            shown, &clip);
  gui::item_hover_text(hover);
  return s.pressed;
}

// Screen y grows downward, so subtracting dy makes an upward drag raise the value. From 0.2, a
// move of 10 right and 5 up gives 0.35, and the full range takes 200 points.
float pan_knob_drag(float value, float dx, float dy) { return std::clamp(value + (dx - dy) * 0.01f, -1.0f, 1.0f); }

bool pan_knob(float size, float& value, std::string_view hover) {
  // With this flag `pressed` is true on the frame the button goes down instead of on release; the
  // drag branch below relies on that.
  const ItemState s = add_item("##pan_knob", size, size, ImGuiButtonFlags_PressedOnClick);
  if (!s.visible) return false;
  const float before = value;
  const ImGuiIO& io = ImGui::GetIO();
  // Tested before the drag, so that a double click centres the knob even while the button is held.
  if (s.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    value = 0.0f;
  } else if (s.held && !s.pressed) {
    // Skipped on the frame of the press, whose mouse delta belongs to the movement before the
    // button went down. A non-finite value starts over from the centre.
    value = pan_knob_drag(std::isfinite(value) ? value : 0.0f, io.MouseDelta.x, io.MouseDelta.y);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(s.rect.cx(), s.rect.cy());
  const float r = kKnobRadiusFactor * size;
  const float v = std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
  const float a = knob_value_angle(v);
  auto arc = [&](float from, float to, Color col) {
    // Fixed stack storage: knob_arc_points must not return more than kKnobSegments + 1 points.
    ImVec2 pts[kKnobSegments + 1];
    const auto points = knob_arc_points(c.x, c.y, r, from, to, kKnobSegments, 0, kKnobSegments);
    for (std::size_t i = 0; i < points.size(); ++i) pts[i] = ImVec2(points[i].x, points[i].y);
    dl->AddPolyline(pts, static_cast<int>(points.size()), to_im(col), 0, 2.0f);
  };
  arc(knob_track_start(), knob_track_end(), palette::trough.get());
  // The value arc runs from straight up to the value.
  const float up = 1.5f * std::numbers::pi_v<float>;
  // The value angle may lie on either side of the top, so the ends are sorted to draw the arc in
  // the same direction for both.
  arc(std::min(a, up), std::max(a, up), palette::value_green.get());
  dl->AddCircleFilled(ImVec2(c.x, c.y + 1.0f), r, to_im(black_alpha(90)), 32);
  static constexpr ThemedColor face{rgb(26, 26, 28), rgb(232, 233, 236)};
  const Color f = face.get();
  // The radius is deliberately larger than half the side; ImGui limits it, which turns the square
  // into a disc.
  paint_vertical_gradient(dl, Rect{c.x - r, c.y - r, c.x + r, c.y + r}, 2.0f * r, lerp_to_white(f, 0.14f),
                          scale_color(f, 0.8f));
  static constexpr ThemedColor rim{rgb(150, 150, 154), rgb(116, 120, 128)};
  dl->AddCircle(c, r - 0.75f, to_im(rim.get()), 32, 1.5f);
  static constexpr ThemedColor pointer{rgb(230, 230, 230), rgb(30, 32, 38)};
  dl->AddLine(ImVec2(c.x + 0.15f * r * std::cos(a), c.y + 0.15f * r * std::sin(a)),
              ImVec2(c.x + (r - 2.5f) * std::cos(a), c.y + (r - 2.5f) * std::sin(a)), to_im(pointer.get()), 2.0f);
  gui::item_hover_text(hover);
  // NaN differs even from itself, so without the second test an untouched NaN would be reported as
  // a change every frame.
  return value != before && !(std::isnan(value) && std::isnan(before));
}

// ---- texts ----

std::string pan_value_text(float pan) {
  // Works in whole hundredths: 0.25 gives "25>", -1 gives "<100", and 0.004 rounds to a plain "0".
  const double x = std::round(static_cast<double>(pan) * 100.0);
  // NaN and out-of-range values are caught before the cast, where converting them would be
  // undefined. The wide type also lets the lowest bound, -2147483648, be negated below without
  // overflow.
  long long n = 0;
  if (std::isnan(x)) n = 0;
  else if (x >= 2147483647.0) n = 2147483647;
  else if (x <= -2147483648.0) n = -2147483648LL;
  else n = static_cast<long long>(x);
  if (n == 0) return "0";
  if (n > 0) return fmt::format("{}>", n);
  return fmt::format("<{}", -n);
}

// Reads back what pan_value_text writes, so "<30" gives -0.3 and "25>" gives 0.25, and also takes
// "l30", "r30" or a signed number. The side mark multiplies the number's own sign, so "<-30" ends
// up at +0.3.
std::optional<float> parse_pan_text(std::string_view text) {
  const std::string s = lower_trimmed(text);
  std::string_view rest = s;
  float sign = 1.0f;
  // Only one side mark is removed. In "<30>" the closing mark stays with the number and the text
  // is refused.
  if (!rest.empty() && (rest.front() == '<' || rest.front() == 'l')) {
    sign = -1.0f;
    rest.remove_prefix(1);
  } else if (!rest.empty() && rest.back() == '>') {
    rest.remove_suffix(1);
  } else if (!rest.empty() && rest.front() == 'r') {
    rest.remove_prefix(1);
  }
  // Trimmed again because removing the mark can expose a space, as in "l 30" or "30 >".
  rest = trim(rest);
  const auto number = parse_decimal(rest);
  if (!number) return std::nullopt;
  const float v = sign * static_cast<float>(*number);
  // A written decimal point decides the unit for small numbers: "0.5" and "1.0" are taken as the
  // pan value itself, whereas "1" means one hundredth. "1.5" is above 1 and so becomes 0.015.
  const bool fraction = rest.find('.') != std::string_view::npos && std::fabs(v) <= 1.0f;
  const float out = fraction ? v : v / 100.0f;
  // from_chars also reads "inf" and "nan"; without this test the clamp would turn infinity into a
  // hard pan.
  if (!std::isfinite(out)) return std::nullopt;
  return std::clamp(out, -1.0f, 1.0f);
}

// ---- drag-to-toggle ----

bool checkbox_drag_paint(const CheckboxDragInput& in, bool& value, std::optional<bool>& target) {
  // A press flips the first box and stores the result; boxes crossed while the button stays down
  // take that stored value instead of flipping. Forgetting it as soon as the button is up keeps
  // mere hovering from changing anything.
  if (!in.primary_down) target.reset();
  if (in.drag_started && in.primary_down) {
    value = !value;
    target = value;
    return true;
  }
  // A click without a stroke, such as one from the keyboard, flips this box and sets no target for
  // others.
  if (in.clicked) {
    value = !value;
    return true;
  }
  // Comparing with the target means a box reports its change once, not on each frame the pointer
  // rests on it.
  if (target && in.pointer_over && value != *target) {
    value = *target;
    return true;
  }
  return false;
}

// Call it right after the checkbox, since it reads the last item's activation and rectangle. It
// flips `value` itself, so the toolkit must not be toggling the same variable.
bool checkbox_drag_paint(bool toolkit_pressed, bool& value) {
  // One stroke at a time in the whole interface, whatever window a box is in.
  static std::optional<bool> target;
  CheckboxDragInput in;
  in.primary_down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  // The box toggles on the press, so that a stroke can carry the new value on.
  in.drag_started = ImGui::IsItemActivated() && in.primary_down;
  // The toolkit's own toggle comes on the release of a press already counted
  // above; only a keyboard activation is a click of its own.
  in.clicked = toolkit_pressed && !ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !in.primary_down;
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // A plain rectangle test, because the box where the stroke began is still the active item and
  // IsItemHovered would report false for the others.
  in.pointer_over = ImGui::IsMouseHoveringRect(r.Min, r.Max, true);
  return checkbox_drag_paint(in, value, target);
}

// Meant to be called while a popup is being built. The command runs first, and the popup closes
// whether or not it succeeded.
void run_command_and_close(UiApp& app, std::string_view id, nlohmann::json params) {
  // run_command puts a failure on the status line itself.
  (void)app.run_command(id, std::move(params));
  // This stack holds the popups between their begin and end calls, so when it is empty there is
  // nothing to close and the command id is logged instead.
  if (ImGui::GetCurrentContext()->BeginPopupStack.Size == 0) {
    platform::log_warn("ostrel_ui_shell", fmt::format("no popup to close after {}", id));
    return;
  }
  ImGui::CloseCurrentPopup();
}

}  // namespace ostrel::ui_shell::mix
