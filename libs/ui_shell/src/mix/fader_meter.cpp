/*
 * Maps decibel values to fader travel and meter height, reads typed decibel text, and draws the
 * fader, the level bars and their scale. Decibels are turned into fractions from 0 to 1 by two
 * separate curves, one for the fader and one for the meter, and painting multiplies the fraction
 * by a length and subtracts it from the bottom edge, since screen y grows downwards. The fader
 * keeps no value of its own: it draws the one passed in and returns a new one only when the user
 * changed it. Meter levels arrive as linear amplitudes and go through the meter curve before they
 * are drawn.
 */
#include "ostrel/ui_shell/mix/fader_meter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// The floor of the fader range and also its value for "off". It is tied to the curve below: -24 -
// 120 = -144, so changing it alone would break the match between position 0 and silence. In the
// same way kMaxDb is -24 + 36.
constexpr float kSilenceDb = -144.0f;
constexpr float kMaxDb = 12.0f;
constexpr float kLabelGap = 9.0f;

constexpr ThemedColor kGreen{rgb(60, 200, 80), rgb(36, 160, 58)};
constexpr ThemedColor kYellow{rgb(230, 210, 60), rgb(190, 162, 20)};
constexpr ThemedColor kRed{rgb(230, 50, 40), rgb(195, 42, 35)};

// The sign is dropped, so -6 and 6 both read "6".
std::string scale_label(float v) { return fmt::format("{}", std::fabs(v)); }

// The values of `scale` kept when each must lie 9 points below the
// previous kept one; `y` maps a value to its height on screen.
template <class Y>
std::vector<float> thin_scale(std::span<const float> scale, Y&& y) {
  // The scale must run from the top of the screen downwards. The gap is measured from the last
  // kept value, not the last one seen: heights 0, 6 and 12 keep 0 and 12. With rising values each
  // difference would be negative and only the first would survive.
  std::vector<float> kept;
  std::optional<float> last;
  for (float v : scale) {
    const float at = y(v);
    if (last && at - *last < kLabelGap) continue;
    kept.push_back(v);
    last = at;
  }
  return kept;
}

}  // namespace

// Two curves meet at -24 dB, where both give 0.25. Above it travel is linear, so 0 dB sits at 24 /
// 36 * 0.75 + 0.25 = 0.75 and 12 dB at 1. Below it a power curve squeezes 120 dB into the lowest
// quarter: -54 dB gives t = 0.25 and a position of about 0.15. NaN and both infinities count as
// silence.
float fader_db_to_position(float v) {
  if (!std::isfinite(v)) v = kSilenceDb;
  if (v <= kSilenceDb) return 0.0f;
  if (v < -24.0f) {
    const float t = std::clamp((-24.0f - v) / 120.0f, 0.0f, 1.0f);
    return std::max(0.0f, (1.0f - std::pow(t, 0.6666667f)) / 4.0f);
  }
  return std::min(1.0f, (std::min(v, kMaxDb) + 24.0f) / 36.0f * 0.75f + 0.25f);
}

// Inverse of fader_db_to_position; the exponent 1.5 undoes its 2/3, so the two must change
// together. Position 0.125 gives -24 - 120 * 0.354, about -66.4 dB. The negated test also sends
// NaN to silence, and positions above 1 are clamped to kMaxDb.
float fader_position_to_db(float p) {
  if (!(p > 0.0f)) return kSilenceDb;
  float db = 0.0f;
  if (p < 0.25f) db = -24.0f - 120.0f * std::pow(1.0f - 4.0f * p, 1.5f);
  else db = (p - 0.25f) / 0.75f * 36.0f - 24.0f;
  return std::clamp(db, kSilenceDb, kMaxDb);
}

// Piecewise linear with joints at -40 dB (0.1) and -20 dB (0.3), so the top 20 dB take 70 % of the
// height: -30 dB gives 0.2 and -10 dB gives 0.65. Non-finite input, positive infinity included,
// reads as empty.
float meter_fraction(float d) {
  if (!std::isfinite(d) || d <= -80.0f) return 0.0f;
  if (d >= 0.0f) return 1.0f;
  if (d < -40.0f) return (d + 80.0f) / 40.0f * 0.1f;
  if (d < -20.0f) return (d + 40.0f) / 20.0f * 0.2f + 0.1f;
  return (d + 20.0f) / 20.0f * 0.7f + 0.3f;
}

// Amplitude 0.5 is about -6 dB and lands near 0.79. The test keeps zero, negative and NaN input
// away from the logarithm; its cut-off of -120 dB lies well below the -80 dB where the meter is
// already empty.
float meter_position_linear(float a) {
  if (!(a > 0.000001f)) return 0.0f;
  return meter_fraction(20.0f * std::log10(a));
}

// A value exactly on a boundary takes the lower zone's colour, which agrees with level_meter,
// where a zone lights only once the level is above its start.
Color meter_zone_color(float q) {
  if (q <= kMeterYellowFrom) return kGreen.get();
  if (q <= kMeterRedFrom) return kYellow.get();
  return kRed.get();
}

// Positions are negated so that they grow downwards as thin_scale expects. The missing offset of
// the bottom edge does not matter, because only differences are compared.
std::vector<float> fader_scale_labels(float length) {
  return thin_scale(kFaderScale, [&](float v) { return -fader_db_to_position(v) * length; });
}

std::vector<float> meter_scale_labels(float bar_height) {
  return thin_scale(kMeterScale, [&](float v) { return -meter_fraction(v) * bar_height; });
}

std::optional<float> parse_db_text(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  auto trim = [](std::string& x) {
    const auto b = x.find_first_not_of(" \t\r\n\f\v");
    // A blank string has to leave here: substr with npos as its start would throw.
    if (b == std::string::npos) {
      x.clear();
      return;
    }
    x = x.substr(b, x.find_last_not_of(" \t\r\n\f\v") - b + 1);
  };
  trim(s);
  // Removing the unit can expose a space, as in "-3 db", hence the second trim further down. A
  // decimal comma is then accepted as a point, so "-3,5 dB" becomes -3.5.
  for (std::size_t at; (at = s.find("db")) != std::string::npos;) s.erase(at, 2);
  std::replace(s.begin(), s.end(), ',', '.');
  trim(s);
  if (s == "off" || s == "-inf" || s == "-infinity") return kSilenceDb;
  std::string_view n = s;
  // from_chars does not accept a leading plus, so one is removed by hand; "++3" is refused.
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty() || n.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // The whole text must be consumed, so "3x" fails, and so does "inf", which from_chars reads as a
  // number. Finite values out of range are clamped instead: "20" gives 12.
  if (ec != std::errc() || end != n.data() + n.size() || !std::isfinite(v)) return std::nullopt;
  return static_cast<float>(std::clamp(v, static_cast<double>(kSilenceDb), static_cast<double>(kMaxDb)));
}

// Works in travel rather than decibels, so the knob follows the pointer on both parts of the
// curve. Downward motion is positive and lowers the value. With length 200, moving up 20 from 0 dB
// goes from 0.75 to 0.85, which is 4.8 dB; fine mode moves a tenth as far and gives about 0.48 dB.
// A length of zero or less gives no motion.
float fader_drag(float value_db, float dy, float length, bool fine) {
  float p = fader_db_to_position(value_db);
  if (!std::isfinite(p)) p = 0.0f;
  float dp = length > 0.0f ? dy / length : 0.0f;
  if (fine) dp *= 0.1f;
  return fader_position_to_db(std::clamp(p - dp, 0.0f, 1.0f));
}

// Returns the new value in decibels, or nothing when there is no change to apply; the caller must
// store it and pass it back on the next frame.
std::optional<float> fader_ui(const Rect& r, float value_db, std::uint32_t id) {
  const ImRect bb(tl(r), br(r));
  ImGui::ItemSize(bb);
  // A drag keeps its hold on the widget however the pointer moves.
  if (ImGui::GetActiveID() == id) ImGui::KeepAliveID(id);
  if (!ImGui::ItemAdd(bb, id)) return std::nullopt;
  bool hovered = false, held = false;
  // PressedOnClick reports the press when the button goes down, so an Alt-click resets at once
  // rather than on release.
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cx = r.cx();
  const float yb = r.y1 - 20.0f;
  // The 20 points left free at each end are half the knob's height, so its body stays inside r at
  // both extremes.
  const float length = r.height() - 40.0f;
  const Color text = palette::text.get();
  static constexpr ThemedColor groove{rgb(12, 12, 12), rgb(120, 123, 129)};
  const float gt = r.y0 + 20.0f;
  fill_rect_rounded(dl, ImVec2(cx - 2, gt), ImVec2(cx + 2, yb), to_im(groove.get()), 2.0f);
  dl->AddLine(ImVec2(cx - 1.5f, gt + 1), ImVec2(cx - 1.5f, yb - 1), to_im(black_alpha(120)), 1.0f);
  dl->AddLine(ImVec2(cx + 2.5f, gt + 2), ImVec2(cx + 2.5f, yb - 2), to_im(white_alpha(18)), 1.0f);

  const float m = std::clamp(0.4f * r.width(), 16.0f, 18.0f);
  const float xl = cx - m / 2.0f - 1.0f;
  const Color mark = scale_color(text, 0.7f);
  std::optional<float> last_label;
  for (float v : kFaderScale) {
    const float y = yb - fader_db_to_position(v) * length;
    dl->AddLine(ImVec2(cx - 8, y), ImVec2(cx - 4, y), to_im(mark), 1.0f);
    // Each scale value gets a tick, but labels need 10 points of room at the left, which a fader
    // 38 points wide just has. The thinning rule matches fader_scale_labels and should stay in
    // step with it.
    if (xl - r.x0 >= 10.0f && (!last_label || y - *last_label >= kLabelGap)) {
      draw_text_aligned(dl, FontFamily::Proportional, 8.0f, ImVec2(xl, y), 1.0f, 0.5f, text, scale_label(v));
      last_label = y;
    }
  }

  const float ky = yb - fader_db_to_position(value_db) * length;
  const Rect k{cx - m / 2.0f, ky - 20.0f, cx + m / 2.0f, ky + 20.0f};
  fill_rect_rounded(dl, ImVec2(k.x0 - 1, ky - 19), ImVec2(k.x1 + 1, ky + 23), to_im(black_alpha(80)), 4.0f);
  fill_rect_rounded(dl, tl(k), br(k), to_im(rgb(34, 34, 34)), 3.0f);
  paint_vertical_gradient(dl, k.shrink(1.0f), 2.0f, rgb(236, 236, 236), rgb(104, 104, 104));
  const Color lo_top = rgb(214, 214, 214), lo_bottom = rgb(150, 150, 150);
  mesh_add_quad(dl, Rect{k.x0 + 1, ky + 1, k.x1 - 1, ky + 17}, lo_top, lo_top, lo_bottom, lo_bottom);
  dl->AddLine(ImVec2(k.x0 + 3, ky - 17.5f), ImVec2(k.x1 - 3, ky - 17.5f), to_im(white_alpha(110)), 1.0f);
  dl->AddLine(ImVec2(k.x0 + 1, ky), ImVec2(k.x1 - 1, ky), to_im(rgb(30, 30, 30)), 2.0f);
  const ImU32 notch = to_im(rgb(34, 34, 34));
  dl->AddTriangleFilled(ImVec2(k.x0, ky - 3), ImVec2(k.x0 + 2.5f, ky), ImVec2(k.x0, ky + 3), notch);
  dl->AddTriangleFilled(ImVec2(k.x1, ky - 3), ImVec2(k.x1 - 2.5f, ky), ImVec2(k.x1, ky + 3), notch);

  const ImGuiIO& io = ImGui::GetIO();
  // Both resets to 0 dB come before the drag code, so a press that resets is not also treated as a
  // drag in that frame.
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) return 0.0f;
  if (pressed && io.KeyAlt) return 0.0f;
  // A drag starts once the pointer moved; a plain click changes nothing.
  const bool dragging = held && ImGui::GetActiveID() == id;
  const float dy = drag_motion_from_press(id, dragging, 1.0f).y;
  if (dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 1.0f))
    return fader_drag(value_db, dy, length, io.KeyCtrl || io.KeySuper);
  return std::nullopt;
}

// Level and hold are linear amplitudes. The top 3 points are the clip lamp, and the bar fills the
// trough below it with a margin of 1 point.
void level_meter(ImDrawList* dl, const Rect& r, float level, float hold, bool clipped) {
  static constexpr ThemedColor lamp_off{rgb(60, 20, 20), rgb(92, 54, 54)};
  fill_rect_rounded(dl, ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y0 + 3), to_im(clipped ? kRed.get() : lamp_off.get()), 1.0f);
  const Color trough = palette::trough.get();
  dl->AddRectFilled(ImVec2(r.x0, r.y0 + 4), br(r), to_im(trough));
  const Rect b{r.x0 + 1, r.y0 + 5, r.x1 - 1, r.y1 - 1};
  const float h = b.height();
  auto y_of = [&](float q) { return b.y1 - q * h; };
  const float q = meter_position_linear(level);
  // Unlit zones are dimmed more when the trough is light than when it is dark, judged by its
  // weighted brightness.
  const float lum = (0.299f * trough.r + 0.587f * trough.g + 0.114f * trough.b) / 255.0f;
  const float dim = lum > 0.5f ? 0.08f : 0.18f;
  const std::pair<float, float> zones[] = {{0.0f, kMeterYellowFrom}, {kMeterYellowFrom, kMeterRedFrom}, {kMeterRedFrom, 1.0f}};
  const Color colours[] = {kGreen.get(), kYellow.get(), kRed.get()};
  for (int i = 0; i < 3; ++i) {
    const auto [from, to] = zones[i];
    // Clamping the level into the zone gives the split between lit and unlit: a zone below the
    // level has c == to and is fully lit, one above it has c == from and is fully unlit.
    const float c = std::clamp(q, from, to);
    const Color lit = colours[i], unlit = scale_color(colours[i], dim);
    if (c > from) mesh_add_quad(dl, Rect{b.x0, y_of(c), b.x1, y_of(from)}, lit, lit, lit, lit);
    if (to > c) mesh_add_quad(dl, Rect{b.x0, y_of(to), b.x1, y_of(c)}, unlit, unlit, unlit, unlit);
  }
  // A scale of zero would otherwise end up as a divisor below.
  const float s = ImGui::GetIO().DisplayFramebufferScale.y > 0.0f ? ImGui::GetIO().DisplayFramebufferScale.y : 1.0f;
  bool first = true;
  std::optional<float> last;
  for (float v : kMeterScale) {
    const float y = y_of(meter_fraction(v));
    if (last && y - *last < kLabelGap) continue;
    last = y;
    // The first scale value draws no line, but it still counts for the spacing, so the remaining
    // lines fall on the same values that meter_scale_ui labels.
    if (first) {
      first = false;
      continue;
    }
    const float yp = (std::round(y * s - 0.5f) + 0.5f) / s;
    dl->AddLine(ImVec2(b.x0, yp), ImVec2(b.x1, yp), to_im(black_alpha(90)), 1.0f);
  }
  if (hold > 0.000001f) {
    const float d = 20.0f * std::log10(hold);
    if (std::isfinite(d) && d > -80.0f) {
      const float qh = meter_fraction(d);
      // Leaves out a hold mark in the lowest 1 % of the bar, that is at -76 dB or less. The mark
      // takes the colour of its own height, not that of the level.
      if (qh > 0.01f) {
        dl->AddRectFilled(ImVec2(r.x0 + 1, y_of(qh) - 1), ImVec2(r.x1 - 1, y_of(qh) + 1), to_im(meter_zone_color(qh)));
      }
    }
  }
}

void strip_meter_ui(ImDrawList* dl, const Rect& r, std::span<const float> levels, std::span<const std::string> labels,
                    bool clipped) {
  const std::size_t n = levels.size();
  // Also keeps n - 1 from wrapping and the division from having a zero divisor.
  if (n == 0) return;
  // One point separates neighbouring bars: a width of 19 with two levels gives 9 each.
  const float bw = std::max((r.width() - static_cast<float>(n - 1)) / static_cast<float>(n), 1.0f);
  const Color text = palette::text.get();
  const float s = ImGui::GetIO().DisplayFramebufferScale.x > 0.0f ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = r.x0 + static_cast<float>(i) * (bw + 1.0f);
    // The level doubles as the hold value, so the hold mark sits at the top of the lit part. The
    // clip state is shared by all bars, and the lowest 16 points are left for the label.
    level_meter(dl, Rect{x, r.y0, x + bw, r.y1 - 16.0f}, levels[i], levels[i], clipped);
    if (i >= labels.size()) continue;
    const std::string& label = labels[i];
    SizedFont f = turned_font(FontFamily::Proportional, 7.0f, label);
    if (!f.font) f.font = ImGui::GetFont();
    const ImVec2 sz = f.font->CalcTextSizeA(f.size, 1e9f, 0.0f, label.c_str());
    // Rotated by −90°: laid out at the anchor, then turned about it so the
    // text reads upwards.
    const ImVec2 anchor(x + bw * 0.5f - sz.y * 0.5f, r.y1 - 14.0f + std::min(sz.x, 14.0f));
    // Remembers where this label's vertices begin, so that the turn and the pixel shift leave
    // earlier drawing in the list alone.
    const int start = dl->VtxBuffer.Size;
    dl->AddText(f.font, f.size, anchor, to_im(text), label.c_str());
    for (int v = start; v < dl->VtxBuffer.Size; ++v) {
      ImDrawVert& vert = dl->VtxBuffer[v];
      const float dx = vert.pos.x - anchor.x, dy = vert.pos.y - anchor.y;
      // An offset to the right becomes an offset upwards: (10, 0) turns into (0, -10). The line
      // height then runs to the right, which is why the anchor is set back by half of sz.y.
      vert.pos = ImVec2(anchor.x + dy, anchor.y - dx);
    }
    // The anchor lies between pixels (half the bar and half the line
    // height), and a glyph sampled between texels reads blurred, its thin
    // strokes faded into two half-lit columns. Each glyph is baked at its
    // drawn size, so moving its quad's corner onto a whole display pixel
    // puts every texel on one.
    for (int q = start; q + 3 < dl->VtxBuffer.Size; q += 4) {
      const ImVec2 corner = dl->VtxBuffer[q].pos;
      // All four corners get the shift of the first, so the glyph keeps its size. At a scale of 2,
      // x = 10.3 moves to 10.5.
      const float mx = std::round(corner.x * s) / s - corner.x, my = std::round(corner.y * s) / s - corner.y;
      for (int v = q; v < q + 4; ++v) {
        dl->VtxBuffer[v].pos.x += mx;
        dl->VtxBuffer[v].pos.y += my;
      }
    }
  }
}

// Uses the same top and bottom insets as level_meter, so ticks and bar lines meet only if r is the
// rectangle given to level_meter; strip_meter_ui ends that one 16 points above its own bottom.
void meter_scale_ui(ImDrawList* dl, const Rect& r, float x) {
  const Color text = palette::text.get();
  const Color mark = scale_color(text, 0.7f);
  const float bottom = r.y1 - 1.0f;
  const float h = bottom - (r.y0 + 5.0f);
  std::optional<float> last;
  for (float v : kMeterScale) {
    const float y = bottom - meter_fraction(v) * h;
    if (last && y - *last < kLabelGap) continue;
    last = y;
    draw_text_aligned(dl, FontFamily::Proportional, 8.0f, ImVec2(x - 3.0f, y), 1.0f, 0.5f, text, scale_label(v));
    dl->AddLine(ImVec2(x - 2.0f, y), ImVec2(x, y), to_im(mark), 1.0f);
  }
}

}  // namespace ostrel::ui_shell::mix
