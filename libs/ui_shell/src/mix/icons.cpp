/*
 * Draws the mixer's icons as vector shapes, and the two buttons that go with them. paint_icon
 * picks a drawing by name and describes it in fractions of the icon rectangle, which Frame turns
 * into screen points, so an icon grows and shrinks with its rectangle. The two look functions read
 * the palette when called, and the button functions build their look anew on each call before
 * handing it to a button body. No state is kept here between frames: a button reports a click, and
 * changing the armed or selected flag is left to the caller.
 */
#include "ostrel/ui_shell/mix/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include <imgui.h>

#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "described_items.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// Fractions of the icon rect to screen points.
struct Frame {
  // w and h must be the width and height of r. They are stored once so that p() need not work them
  // out for each point. With x0 = 10 and w = 20, a fraction of 0.25 lands at x = 15.
  Rect r;
  float w, h;
  ImVec2 p(float fx, float fy) const { return ImVec2(r.x0 + fx * w, r.y0 + fy * h); }
};

// Anti-aliased fills want clockwise points on screen (y down).
void fill_poly(ImDrawList* dl, std::initializer_list<ImVec2> pts, ImU32 c) {
  // A fixed buffer spares an allocation per shape. It holds eight points, and points past the
  // eighth are dropped, so enlarge it before passing a bigger polygon.
  std::array<ImVec2, 8> v{};
  const std::size_t n = std::min<std::size_t>(pts.size(), v.size());
  std::copy_n(pts.begin(), n, v.begin());
  // Twice the signed area by the shoelace sum. With y pointing down, a positive sum means
  // clockwise: (0,0), (10,0), (0,10) gives 100 and is left as it is.
  float area = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const ImVec2& a = v[i];
    const ImVec2& b = v[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  // Callers may list points in either direction. The right arrowhead of "trim" comes out negative
  // and is turned round here, while the left one is already clockwise.
  if (area < 0.0f) std::reverse(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  dl->AddConvexPolyFilled(v.data(), static_cast<int>(n), c);
}

void tri(ImDrawList* dl, const Frame& f, float ax, float ay, float bx, float by, float cx, float cy, ImU32 c) {
  fill_poly(dl, {f.p(ax, ay), f.p(bx, by), f.p(cx, cy)}, c);
}

void line(ImDrawList* dl, const Frame& f, float ax, float ay, float bx, float by, ImU32 c, float sw) {
  dl->AddLine(f.p(ax, ay), f.p(bx, by), c, sw);
}

// Takes points already in screen coordinates, unlike open_path, which maps fractions through the
// frame. PathStroke also empties the draw list's path, so the next shape starts clean; a path left
// unstroked would run into it.
void polyline(ImDrawList* dl, const std::vector<PointF>& pts, ImU32 c, float sw) {
  for (const PointF& q : pts) dl->PathLineTo(ImVec2(q.x, q.y));
  dl->PathStroke(c, 0, sw);
}

void open_path(ImDrawList* dl, const Frame& f, std::initializer_list<std::array<float, 2>> pts, ImU32 c, float sw) {
  for (const auto& q : pts) dl->PathLineTo(f.p(q[0], q[1]));
  dl->PathStroke(c, 0, sw);
}

// The inset is a quarter of the width on both axes: a 16 by 16 rectangle gives an 8 by 8 box in
// its middle.
void fallback(ImDrawList* dl, const Rect& r, ImU32 c, float sw) {
  const float d = r.width() / 4.0f;
  dl->AddRect(ImVec2(r.x0 + d, r.y0 + d), ImVec2(r.x1 - d, r.y1 - d), c, 1.0f, 0, sw);
}

}  // namespace

// Stroke grows with the icon between two limits: 14 points wide gives 1.0, raised to 1.2; 28 gives
// 2.0; 40 gives about 2.86, cut to 2.4.
float icon_stroke_width(float width) { return std::clamp(width / 14.0f, 1.2f, 2.4f); }

// Names are matched exactly, case included, and a name without a branch gets the fallback box
// rather than nothing. Positions scale with both sides of the rectangle, but circle radii use the
// width alone, so circles stay round when the rectangle is not square.
void paint_icon(ImDrawList* dl, const Rect& r, std::string_view name, Color colour) {
  // The negated comparisons also turn away a NaN size, which a plain "<= 0" test would let
  // through.
  if (!dl || !(r.width() > 0.0f) || !(r.height() > 0.0f)) return;
  const Frame f{r, r.width(), r.height()};
  const float W = f.w, H = f.h;
  const float sw = icon_stroke_width(W);
  const ImU32 c = to_im(colour);
  const ScreenRect sr{r.x0, r.y0, r.x1, r.y1};

  if (name == "rtz") {
    dl->AddRectFilled(f.p(0.24f, 0.26f), f.p(0.34f, 0.74f), c);
    tri(dl, f, 0.76f, 0.26f, 0.76f, 0.74f, 0.36f, 0.5f, c);
  } else if (name == "end") {
    dl->AddRectFilled(f.p(0.66f, 0.26f), f.p(0.76f, 0.74f), c);
    tri(dl, f, 0.24f, 0.26f, 0.64f, 0.5f, 0.24f, 0.74f, c);
  } else if (name == "play") {
    tri(dl, f, 0.28f, 0.18f, 0.82f, 0.5f, 0.28f, 0.82f, c);
  } else if (name == "stop") {
    dl->AddRectFilled(f.p(0.26f, 0.26f), f.p(0.74f, 0.74f), c, 1.0f);
  } else if (name == "ffwd") {
    // The first tip reaches 0.52 while the second triangle starts at 0.5, so the two join without
    // a gap. "rewind" overlaps by the same amount.
    tri(dl, f, 0.24f, 0.28f, 0.52f, 0.5f, 0.24f, 0.72f, c);
    tri(dl, f, 0.5f, 0.28f, 0.78f, 0.5f, 0.5f, 0.72f, c);
  } else if (name == "rewind") {
    tri(dl, f, 0.5f, 0.28f, 0.5f, 0.72f, 0.22f, 0.5f, c);
    tri(dl, f, 0.76f, 0.28f, 0.76f, 0.72f, 0.48f, 0.5f, c);
  } else if (name == "record") {
    dl->AddCircleFilled(f.p(0.5f, 0.5f), 0.27f * W, c, 32);
  } else if (name == "loop") {
    // The corner radius is half the box's height of 0.4 H, which makes the short ends round. For H
    // = 20 the box is 8 high and the radius 4. The arrowhead is centred on the top edge at 0.3.
    dl->AddRect(f.p(0.2f, 0.3f), f.p(0.8f, 0.7f), c, std::round(0.2f * H), 0, sw);
    tri(dl, f, 0.55f, 0.2f, 0.68f, 0.3f, 0.55f, 0.4f, c);
  } else if (name == "zoom") {
    dl->AddCircle(f.p(0.42f, 0.4f), 0.2f * W, c, 24, sw);
    // The handle starts about 0.205 from the lens centre in a square icon, just at the rim of the
    // 0.2 radius, so it does not cut into the lens.
    line(dl, f, 0.56f, 0.55f, 0.8f, 0.8f, c, 1.6f * sw);
  } else if (name == "trim") {
    line(dl, f, 0.5f, 0.2f, 0.5f, 0.8f, c, sw);
    line(dl, f, 0.15f, 0.5f, 0.85f, 0.5f, c, sw);
    tri(dl, f, 0.15f, 0.5f, 0.27f, 0.4f, 0.27f, 0.6f, c);
    tri(dl, f, 0.85f, 0.5f, 0.73f, 0.4f, 0.73f, 0.6f, c);
  } else if (name == "link") {
    dl->AddCircle(f.p(0.38f, 0.5f), 0.16f * W, c, 20, sw);
    dl->AddCircle(f.p(0.62f, 0.5f), 0.16f * W, c, 20, sw);
  } else if (name == "plus") {
    line(dl, f, 0.5f, 0.25f, 0.5f, 0.75f, c, sw);
    line(dl, f, 0.25f, 0.5f, 0.75f, 0.5f, c, sw);
  } else if (name == "minus") {
    line(dl, f, 0.25f, 0.5f, 0.75f, 0.5f, c, sw);
  } else if (name == "note") {
    dl->AddCircleFilled(f.p(0.38f, 0.72f), 0.13f * W, c, 16);
    line(dl, f, 0.5f, 0.72f, 0.5f, 0.2f, c, sw);
    line(dl, f, 0.5f, 0.2f, 0.72f, 0.32f, c, sw);
  } else if (name == "gear") {
    const ImVec2 ctr = f.p(0.5f, 0.5f);
    dl->AddCircle(ctr, 0.2f * W, c, 20, sw);
    // Eight teeth, 45 degrees apart. They run from 0.22 to 0.34 of the width, so they begin at the
    // ring of radius 0.2 and point outwards.
    for (int i = 0; i < 8; ++i) {
      const float a = static_cast<float>(i) * std::numbers::pi_v<float> / 4.0f;
      const float ca = std::cos(a), sa = std::sin(a);
      dl->AddLine(ImVec2(ctr.x + 0.22f * W * ca, ctr.y + 0.22f * W * sa),
                  ImVec2(ctr.x + 0.34f * W * ca, ctr.y + 0.34f * W * sa), c, 1.4f * sw);
    }
  } else if (name == "lock") {
    dl->AddRectFilled(f.p(0.22f, 0.46f), f.p(0.78f, 0.88f), c, 0.08f * W);
    // base is the same 0.46 of the height as the top of the filled body, which is where the arc
    // has to meet it. Move both together.
    const float cx = r.x0 + 0.5f * W, base = r.y0 + 0.46f * H, rad = 0.19f * W;
    for (const PointF& p : arc_points(0, 12, cx, base, rad)) dl->PathLineTo(ImVec2(p.x, p.y));
    dl->PathStroke(c, 0, sw);
  } else if (name == "wave") {
    // The helper is given the screen rectangle, so its points go to the path without passing
    // through the frame.
    polyline(dl, icon_wave_points(sr), c, sw);
  } else if (name == "click") {
    dl->AddTriangle(f.p(0.5f, 0.15f), f.p(0.78f, 0.85f), f.p(0.22f, 0.85f), c, sw);
    line(dl, f, 0.5f, 0.7f, 0.7f, 0.25f, c, sw);
  } else if (name == "pencil") {
    line(dl, f, 0.25f, 0.75f, 0.72f, 0.28f, c, 2.2f * sw);
    tri(dl, f, 0.18f, 0.82f, 0.22f, 0.66f, 0.34f, 0.78f, c);
  } else if (name == "grabber") {
    dl->AddRect(f.p(0.3f, 0.45f), f.p(0.72f, 0.82f), c, 4.0f, 0, sw);
    line(dl, f, 0.34f, 0.47f, 0.34f, 0.22f, c, sw);
    line(dl, f, 0.45f, 0.47f, 0.45f, 0.16f, c, sw);
    line(dl, f, 0.56f, 0.47f, 0.56f, 0.18f, c, sw);
    line(dl, f, 0.67f, 0.47f, 0.67f, 0.26f, c, sw);
    line(dl, f, 0.3f, 0.62f, 0.18f, 0.48f, c, sw);
  } else if (name == "speaker" || name == "scrubber") {
    // The outline is not convex: the box and the cone are filled apart.
    const bool scrub = name == "scrubber";
    // l and m are the left and right ends of the box, and x is the wide end of the cone. Box and
    // cone share the edge at m between 0.4 and 0.6, so the two fills meet. The scrubber uses a
    // smaller body and adds two arcs.
    const float l = scrub ? 0.18f : 0.2f, m = scrub ? 0.3f : 0.34f, x = scrub ? 0.46f : 0.52f;
    const float top = scrub ? 0.24f : 0.22f, bottom = scrub ? 0.76f : 0.78f;
    dl->AddRectFilled(f.p(l, 0.4f), f.p(m, 0.6f), c);
    fill_poly(dl, {f.p(m, 0.4f), f.p(x, top), f.p(x, bottom), f.p(m, 0.6f)}, c);
    if (scrub) {
      polyline(dl, icon_arc_points(sr, 0.14f), c, sw);
      polyline(dl, icon_arc_points(sr, 0.26f), c, 0.8f * sw);
    }
  } else if (name == "selector") {
    line(dl, f, 0.5f, 0.2f, 0.5f, 0.8f, c, sw);
    line(dl, f, 0.4f, 0.2f, 0.6f, 0.2f, c, sw);
    line(dl, f, 0.4f, 0.8f, 0.6f, 0.8f, c, sw);
    struct Bar {
      float x, y0, y1;
    };
    // Bars come in pairs mirrored about the stem at 0.5 (0.12 with 0.88, 0.18 with 0.82), and each
    // is centred on half the height. Change both halves of a pair to keep the icon symmetrical.
    static constexpr Bar kBars[] = {{0.12f, 0.4f, 0.6f},   {0.88f, 0.4f, 0.6f},   {0.18f, 0.28f, 0.72f},
                                    {0.82f, 0.28f, 0.72f}, {0.24f, 0.36f, 0.64f}, {0.76f, 0.36f, 0.64f},
                                    {0.3f, 0.24f, 0.76f},  {0.7f, 0.24f, 0.76f},  {0.36f, 0.38f, 0.62f},
                                    {0.64f, 0.38f, 0.62f}};
    for (const Bar& b : kBars) line(dl, f, b.x, b.y0, b.x, b.y1, c, 0.7f * sw);
  } else if (name == "zoom_toggle") {
    // Each bracket lists its corner as the middle point, so one open stroke draws both arms with a
    // proper join.
    open_path(dl, f, {{0.34f, 0.24f}, {0.18f, 0.24f}, {0.18f, 0.38f}}, c, sw);
    open_path(dl, f, {{0.66f, 0.24f}, {0.82f, 0.24f}, {0.82f, 0.38f}}, c, sw);
    open_path(dl, f, {{0.34f, 0.76f}, {0.18f, 0.76f}, {0.18f, 0.62f}}, c, sw);
    open_path(dl, f, {{0.66f, 0.76f}, {0.82f, 0.76f}, {0.82f, 0.62f}}, c, sw);
    dl->AddRectFilled(f.p(0.34f, 0.41f), f.p(0.66f, 0.59f), c, 1.0f);
  } else if (name == "triangle_down") {
    tri(dl, f, 0.25f, 0.35f, 0.75f, 0.35f, 0.5f, 0.68f, c);
  } else if (name == "tab_transient") {
    line(dl, f, 0.08f, 0.5f, 0.3f, 0.5f, c, sw);
    tri(dl, f, 0.42f, 0.5f, 0.28f, 0.36f, 0.28f, 0.64f, c);
    line(dl, f, 0.5f, 0.16f, 0.5f, 0.84f, c, sw);
    line(dl, f, 0.64f, 0.18f, 0.64f, 0.82f, c, sw);
    line(dl, f, 0.78f, 0.3f, 0.78f, 0.7f, c, sw);
    line(dl, f, 0.92f, 0.4f, 0.92f, 0.6f, c, sw);
  } else {
    fallback(dl, r, c, sw);
  }
}

// Colours are fetched here with get(), so a stored look would keep the colours of the moment it
// was built. The glyph keeps the red lamp colour while idle, hovered or pressed and turns white in
// the on state, where the fill itself is red.
ButtonLook record_arm_look() {
  const Color outline = palette::button_outline.get();
  const Color lamp = rgb(218, 112, 106);
  auto state = [&](Color fill, Color glyph) { return StateColours{1.0f, outline, fill, glyph}; };
  ButtonLook look;
  look.pressed_look = 1;
  look.idle = state(palette::button_fill.get(), lamp);
  look.hovered = state(palette::button_hovered.get(), lamp);
  look.pressed = state(palette::button_pressed.get(), lamp);
  static constexpr ThemedColor kArmed{rgb(214, 52, 46), rgb(190, 42, 38)};
  look.on = state(kArmed.get(), rgb(255, 255, 255));
  look.corner_radius = {2, 2, 2, 2};
  look.focus_width = 1.0f;
  look.focus_colour = palette::accent.get();
  return look;
}

ButtonLook themed_button_look() {
  const Color outline = palette::button_outline.get();
  const Color text = palette::button_text.get();
  auto state = [&](Color fill, Color glyph) { return StateColours{1.0f, outline, fill, glyph}; };
  ButtonLook look;
  look.pressed_look = 1;
  look.idle = state(palette::button_fill.get(), text);
  look.hovered = state(palette::button_hovered.get(), text);
  look.pressed = state(palette::button_pressed.get(), text);
  look.on = state(palette::accent.get(), rgb(255, 255, 255));
  look.corner_radius = {3, 3, 3, 3};
  look.focus_width = 1.0f;
  look.focus_colour = palette::accent.get();
  return look;
}

// armed is only shown, not changed: the caller acts on the returned click. The hover text has to
// follow the button body directly, since it belongs to the item drawn last.
bool record_arm_button(float width, float height, bool armed, std::string_view hover, std::string_view label) {
  const ButtonResponse r = dot_button_body(record_arm_look(), width, height, label, armed, true, height, armed);
  gui::item_hover_text(hover);
  return r.clicked;
}

// An empty label falls back to the hover text: hover "Zoom" with no label gives the button the
// label "Zoom". Pass a label when the hover text changes but the button's label should not.
bool themed_button(float width, float height, std::string_view icon, bool selected, std::string_view hover,
                   std::string_view label) {
  const ButtonResponse r =
      icon_button_body(themed_button_look(), width, height, label.empty() ? hover : label, selected, true, icon);
  gui::item_hover_text(hover);
  return r.clicked;
}

}  // namespace ostrel::ui_shell::mix
