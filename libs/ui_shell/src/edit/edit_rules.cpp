// Plain rules of the Edit window's document view (no GUI toolkit here).
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/model/midi_sequence.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

namespace {

// Converting a double outside the integer's range is undefined in C++, so those values are caught
// first. The upper test uses >= because 2^63 itself does not fit. NaN gives 0.
std::int64_t round_sat(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return platform::kI64Max;
  if (r <= -9.2233720368547758e18) return platform::kI64Min;
  return static_cast<std::int64_t>(r);
}

// Cuts the fraction instead of rounding: 229.5 gives 229.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

// ---- frame and rows ----

float track_row_height(const model::Track& track) {
  float h = track.height.pixels();
  // Each playlist after the first adds a 46 point lane, so three playlists add 92. Other views
  // ignore the playlists.
  if (track.view == "playlists" && track.playlists.size() > 1)
    h += static_cast<float>(track.playlists.size() - 1) * 46.0f;
  return h;
}

// Works on a copy, so the session's own list is unchanged. The tempo editor appears directly below
// the tempo ruler, and not at all when that ruler is hidden, even with the flag set.
std::vector<std::string> frame_rulers(const model::EditState& edit) {
  std::vector<std::string> out = edit.rulers;
  if (edit.has_flag("view.ruler.tempo_editor")) {
    auto it = std::find(out.begin(), out.end(), "tempo");
    if (it != out.end()) out.insert(it + 1, "tempo_editor");
  }
  return out;
}

float ruler_height(std::string_view name) { return name == "tempo_editor" ? 56.0f : 17.0f; }

// The sum must come from the list frame_rulers returns, or the tempo editor's 56 points are
// missing. A tempo ruler, its editor and one more give 17 + 56 + 17 = 90.
float rulers_height(const std::vector<std::string>& rulers) {
  float h = 0;
  for (const auto& r : rulers) h += ruler_height(r);
  return h;
}

// Splits the body into bands. With 34 points of rulers and some column, the lanes start 6 + 34 +
// 16 = 56 below body.top. The 12 points kept free at the right and 14 at the bottom are where the
// scrollbars are drawn.
BodyGeometry body_geometry(const EditRect& body, float rulers_total, float columns_width, bool any_column) {
  BodyGeometry g;
  g.ruler_band = 6.0f + rulers_total;
  g.column_strip = any_column ? 16.0f : 0.0f;
  g.columns_width = columns_width;
  g.timeline = EditRect{body.left + kHeaderWidth + columns_width, body.top + g.ruler_band + g.column_strip,
                        body.right - 12.0f, body.bottom - 14.0f};
  return g;
}

// Of the 100 points beyond the rulers, body_geometry takes 6 for the band, up to 16 for the column
// strip and 14 for the scrollbar, so at least 64 remain for rows.
std::array<float, 2> minimum_body_size(float rulers_total, float columns_width) {
  return {200.0f + columns_width, rulers_total + 100.0f};
}

// Lays out every row, on screen or not; the caller skips those out of view. Each row is followed
// by a 1 point gap that also counts in the returned height: two rows of 60 start at 0 and 61 and
// return 122. The caller scrolls by passing a first_top raised by scroll_y.
float layout_rows(const model::Session& session, float left, float right, float first_top,
                  std::vector<EditRow>& rows) {
  rows.clear();
  float y = first_top;
  float total = 0;
  for (const auto& t : session.tracks) {
    // A track refused here gets no EditRow, so a lookup by its id finds nothing.
    if (!folder_visible(session.tracks, t)) continue;
    const float h = track_row_height(t);
    rows.push_back(EditRow{t.id, EditRect{left, y, right, y + h}});
    y += h + 1.0f;
    total += h + 1.0f;
  }
  return total;
}

// Returns the parts of lo..hi that no span covers. For 0..100 with (10,40) and (41,80) these are
// (0,10), (40,41) and (80,100). The spans are taken by value because they are sorted here.
std::vector<std::pair<float, float>> uncovered_spans(float lo, float hi, std::vector<std::pair<float, float>> covered) {
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<float, float>> out;
  float at = lo;
  for (const auto& [a, b] : covered) {
    // Drops empty and reversed spans, and those with a NaN end.
    if (!(b > a)) continue;
    if (a >= hi) break;
    if (a > at) out.emplace_back(at, a);
    // The maximum keeps a short span inside a longer one from moving the sweep back and reporting
    // covered ground as free.
    at = std::max(at, b);
  }
  if (at < hi) out.emplace_back(at, hi);
  return out;
}

// Lets the content scroll 40 points past its end: 500 of content in a view of 300 stops at 240.
// Content that fits with that margin stays at 0.
float clamp_scroll_y(float wanted, float content_h, float visible_h) {
  return std::min(std::max(content_h - visible_h + 40.0f, 0.0f), std::max(wanted, 0.0f));
}

// Finds the scroll that brings a track to the top, as far as the same limit as in clamp_scroll_y
// allows. Heights and the 1 point gap must match layout_rows, or the view lands beside the track.
// A missing or hidden track gives nullopt and leaves content_h unwritten; content_h may be null.
std::optional<float> scroll_y_for_track(const model::Session& session, std::uint64_t track, float visible_h,
                                        float* content_h) {
  float ahead = 0, all = 0;
  bool found = false;
  for (const auto& t : session.tracks) {
    if (!folder_visible(session.tracks, t)) continue;
    if (t.id == track) found = true;
    const float h = track_row_height(t) + 1.0f;
    // found is set before this, so the track's own height is not counted as ahead of it. The loop
    // runs on because the limit needs the full height.
    if (!found) ahead += h;
    all += h;
  }
  if (!found) return std::nullopt;
  if (content_h) *content_h = all;
  return std::min(std::max(all + 40.0f - visible_h, 0.0f), std::max(ahead, 0.0f));
}

// Moves the origin by whole samples and hands back the remainder for the next call. From scroll
// 100, steps of 0.4 samples first give carry 0.4 and no move, then 0.8 rounds to 101 with carry
// -0.2.
PixelScroll scroll_by_px(double px, double samples_per_px, std::int64_t scroll, double carry) {
  const double limit = 1099511627776.0;  // 2^40
  // The rest is kept apart from the origin so small steps add up without
  // losing their fraction to the origin's magnitude.
  double d = px * samples_per_px + carry;
  if (std::isnan(d)) d = 0;
  const double raw = static_cast<double>(scroll) + d;
  const double x = std::clamp(raw, 0.0, limit);
  const std::int64_t n = round_sat(x);
  PixelScroll out;
  // When the clamp took effect, the remainder is measured from the limit, which is whole, so it
  // becomes 0. Pushing against an end therefore stores nothing that would have to be undone on the
  // way back.
  out.carry = x != raw ? x - static_cast<double>(n) : d - static_cast<double>(n - scroll);
  if (n != scroll) out.to = n;
  return out;
}

// The bar covers the content plus 30 seconds, or up to the view's right end if that lies further.
// Empty content at 48000 Hz gives 1440000 samples; a 1000 point lane at 144 samples per point then
// has a 100 point thumb, and scroll 720000 puts it 500 points in. The minimum of 1 keeps the
// divisions below away from zero.
HScrollBar hscroll_bar(float lane_left, float lane_width, double samples_per_px, std::int64_t scroll,
                       std::int64_t content_end, std::uint32_t sample_rate) {
  HScrollBar bar;
  const double view = static_cast<double>(lane_width) * samples_per_px;
  const std::int64_t end =
      std::max<std::int64_t>(platform::sat_add(content_end, platform::sat_mul(30, sample_rate)), 1);
  bar.extent = std::max(view + static_cast<double>(scroll), static_cast<double>(end));
  const double s = std::min(std::max(static_cast<double>(scroll) / bar.extent, 0.0), 1.0);
  const double f = std::min(std::max(view / bar.extent, 0.02), 1.0);
  bar.thumb_left = lane_left + static_cast<float>(s) * lane_width;
  // A floor of 24 points keeps the thumb large enough to grab in long sessions.
  bar.thumb_width = std::max(static_cast<float>(f) * lane_width, 24.0f);
  return bar;
}

// ---- lane colours and shared services ----

LaneTint tinted_lane_color(model::Rgb color, bool selected, bool light) {
  // For a channel of 100, the dark theme darkens the body to 70 when selected and 34 when not,
  // while the light theme mixes it towards white, to 131 and 169.
  LaneTint t{};
  const std::array<double, 3> x{double(color.r), double(color.g), double(color.b)};
  for (int i = 0; i < 3; ++i) {
    const double c = x[i];
    t.edge[i] = channel(0.9 * c);
    if (light) {
      t.body[i] = channel(c + (255.0 - c) * (selected ? 0.2 : 0.45));
      t.contrast[i] = channel((selected ? 0.22 : 0.32) * c);
    } else {
      t.body[i] = channel((selected ? 0.7 : 0.34) * c);
      // A selected body is bright in the dark theme, so its contrast is a fixed near-black; an
      // unselected one is dark and gets the colour lightened by 35 percent.
      t.contrast[i] = selected ? std::array<std::uint8_t, 3>{16, 16, 18}[i] : channel(c + (255.0 - c) * 0.35);
    }
  }
  return t;
}

// 0 to 25 give a to z, and from 26 on the number itself is shown, so 26 gives "26".
std::string slot_label(std::uint8_t slot) {
  if (slot < 26) return std::string(1, static_cast<char>('a' + slot));
  if (slot < 100) return fmt::format("{:02}", slot);
  return fmt::format("{:03}", slot);
}

// The first row needs 16 points and each further one 18: 33 still gives one row, 34 gives two. The
// negated test also sends NaN to 0.
int slot_rows(float height) {
  if (!(height >= 16.0f)) return 0;
  return static_cast<int>(std::floor((height - 16.0f) / 18.0f)) + 1;
}

// The result does not grow steadily with the rows: one or two rows give 5, three give 3, four give
// 4, and more give 5.
int slot_count(int rows) {
  if (rows <= 0) return 0;
  if (rows <= 2) return 5;
  return std::min(rows, 5);
}

// Both positions become doubles before the subtraction, so far apart values cannot overflow an
// integer. The floor of 0.01 prevents division by zero.
double lane_x(std::int64_t pos, std::int64_t scroll, double samples_per_px, double origin) {
  return origin + (static_cast<double>(pos) - static_cast<double>(scroll)) / std::max(samples_per_px, 0.01);
}

// Inverse of lane_x for zooms of 0.01 and above, rounded to the nearest sample and kept at 0 or
// later. At 100 samples per point and scroll 5000, 2.5 points into the lane is sample 5250.
std::int64_t lane_sample(double x, double origin, std::int64_t scroll, double samples_per_px) {
  const std::int64_t d = round_sat((x - origin) * samples_per_px);
  return std::max<std::int64_t>(platform::sat_add(scroll, d), 0);
}

// ---- clip painting ----

int fade_curve_segments(float xs, float xe, float content_h, float pixels_per_point) {
  const float k = std::isfinite(pixels_per_point) ? std::clamp(pixels_per_point, 0.5f, 4.0f) : 1.0f;
  const float w = std::fabs(xe - xs);
  const float n_max = std::clamp(std::max(w, content_h) * k, 64.0f, 4096.0f);
  // Four segments per display pixel of width plus one, limited by the larger side of the drawing.
  // A fade 10 wide and 100 high at scale 1 gives 41, made even as 42.
  int n = static_cast<int>(std::max(std::min(std::ceil(4.0f * k * w) + 1.0f, n_max), 2.0f));
  if (n % 2) ++n;
  return n;
}

// Maps -36..36 dB onto the lane, with -36 at 4 points above the bottom. With lane_bottom 100 and
// content_h 78, 0 dB lies at 96 - 36 = 60. Gains outside the range stay on its ends.
float clip_gain_y(float db, float lane_bottom, float content_h) {
  const float v = std::clamp(db, -36.0f, 36.0f);
  return (lane_bottom - 4.0f) - (v + 36.0f) / 72.0f * (content_h - 6.0f);
}

std::string clip_gain_text(float db) { return fmt::format("{:+.1f} dB", db); }

// Returns the lowest pitch and the span, not the highest pitch. Two semitones are added on each
// side, so a single note at 60 gives {58, 4}. The span is at least 1 because midi_bar_y divides by
// it.
std::array<int, 2> midi_pitch_range(const model::Sequence& seq) {
  if (seq.notes.empty()) return {48, 24};
  int lo = 255, hi = 0;
  for (const auto& n : seq.notes) {
    lo = std::min<int>(lo, n.pitch);
    hi = std::max<int>(hi, n.pitch);
  }
  lo = std::max(lo - 2, 0);
  hi = std::min(hi + 2, 255);
  return {lo, std::max(hi - lo, 1)};
}

// Returns the bar's centre and half its height. For content from 0 to 102, lo 58 and span 4, pitch
// 60 is centred at 99 - 48 = 51 with half height 3, as a semitone's 24 points are capped at 6.
// Pitches below lo sit on the bottom line.
std::array<float, 2> midi_bar_y(int pitch, int lo, int span, float content_top, float content_bottom) {
  const float a = content_bottom - content_top - 6.0f;
  const float half = std::clamp(a / static_cast<float>(span), 1.5f, 6.0f) / 2.0f;
  const float centre =
      (content_bottom - 3.0f) - (static_cast<float>(std::max(pitch - lo, 0)) / static_cast<float>(span)) * a;
  return {centre, half};
}

// ---- lane gestures ----

model::Tool smart_tool_for(bool clip_hovered, float hit_x, float hit_y, ClipSpanPx clip, float lane_top,
                           float lane_bottom) {
  if (!clip_hovered) return model::Tool::Selector;
  // Edges win over the halves and reach 6 points to both sides, so a clip narrower than 12 points
  // gives Trim across its whole width.
  if (std::fabs(hit_x - clip.x0) < 6.0f || std::fabs(hit_x - clip.x1) < 6.0f) return model::Tool::Trim;
  return hit_y < (lane_top + lane_bottom) / 2.0f ? model::Tool::Selector : model::Tool::Grabber;
}

// The zones are the top 28 percent of the lane, within 14 points inside each edge. On a clip so
// narrow that they overlap, the fade in is tested first and wins.
FadeSide smart_fade_zone(float hit_x, float hit_y, ClipSpanPx clip, float lane_top, float lane_bottom) {
  if (!(hit_y < lane_top + 0.28f * (lane_bottom - lane_top))) return FadeSide::None;
  const float din = hit_x - clip.x0;
  if (din > 0.0f && din < 14.0f) return FadeSide::In;
  const float dout = clip.x1 - hit_x;
  if (dout > 0.0f && dout < 14.0f) return FadeSide::Out;
  return FadeSide::None;
}

// Each handle sits at the inner end of its fade, at height row_y, and is hit within 8 points in
// both directions. A fade longer than the clip is cut to the clip's length, and a fade of length 0
// has no handle here.
FadeSide fade_handle_hit(const model::Clip& clip, float hit_x, float hit_y, float row_y, float lane_left,
                         float lane_right, float lane_bottom, std::int64_t scroll, double spp, double origin) {
  if (clip.length < 1 || row_y > lane_bottom) return FadeSide::None;
  const std::int64_t end = clip.end();
  auto test = [&](std::int64_t pos, float& dist2) {
    const float x = static_cast<float>(lane_x(pos, scroll, spp, origin));
    // A handle scrolled out of the lane cannot be hit, even when the pointer is near its place.
    if (x < lane_left || x > lane_right) return false;
    if (std::fabs(hit_x - x) > 8.0f || std::fabs(hit_y - row_y) > 8.0f) return false;
    dist2 = (hit_x - x) * (hit_x - x) + (hit_y - row_y) * (hit_y - row_y);
    return true;
  };
  float din = 0, dout = 0;
  const bool in = clip.fade_in.len >= 1 &&
                  test(std::min(platform::sat_add(clip.start, std::min(clip.length, clip.fade_in.len)), end), din);
  const bool out = clip.fade_out.len >= 1 &&
                   test(std::max(platform::sat_sub(end, std::min(clip.length, clip.fade_out.len)), clip.start), dout);
  // Where both handles are in reach the nearer one is taken, and the fade in on a tie.
  if (in && out) return dout < din ? FadeSide::Out : FadeSide::In;
  if (in) return FadeSide::In;
  if (out) return FadeSide::Out;
  return FadeSide::None;
}

// The upper three quarters are linear from -36 to 36 dB, so 0.625 is 0 dB. Below 0.25 a power
// curve drops to -144 dB at 0, and both pieces meet at -36. Positions outside 0..1 are not
// clamped.
float clip_fader_gain(float p) {
  if (std::isnan(p)) return -144.0f;
  if (p >= 0.25f) return (p - 0.25f) / 0.75f * 72.0f - 36.0f;
  return -108.0f * std::pow(std::max(1.0f - 4.0f * p, 0.0f), 1.5f) - 36.0f;
}

// Inverse of clip_fader_gain: 0 dB gives 0.625. The exponent 2/3 undoes its 1.5, so the two must
// be changed together. Gains are limited to -144..36, and NaN gives position 0.
float clip_fader_position(float db) {
  const float g = std::isnan(db) ? -144.0f : std::min(std::max(db, -144.0f), 36.0f);
  if (g >= -36.0f) return (g + 36.0f) / 72.0f * 0.75f + 0.25f;
  return (1.0f - std::pow((-g - 36.0f) / 108.0f, 2.0f / 3.0f)) * 0.25f;
}

// The start position p0 is scaled by 200, so 0.625 puts the anchor 125 points below py. The bottom
// limit is applied last and wins on a screen too low for both limits.
std::array<float, 2> clip_fader_anchor(float px, float py, float p0, const EditRect& screen) {
  return {std::max(px, screen.left + 26.0f),
          std::min(screen.bottom - 10.0f, std::max(screen.top + 230.0f, py + p0 * 200.0f))};
}

// ---- toolbar ----

std::string_view grid_button_mode(model::EditMode mode, bool relative_flag) {
  // In either grid mode the button offers the other one; from the remaining modes the flag decides
  // which grid it enters.
  if (mode == model::EditMode::Grid) return "relative_grid";
  if (mode == model::EditMode::GridRelative) return "grid";
  return relative_flag ? "relative_grid" : "grid";
}

// ---- menus ----

const std::vector<MenuItemParams>& grid_value_menu_items() {
  // Built once on the first call and shared by reference. Parameters are JSON text naming a
  // musical value, seconds, frames or samples.
  static const std::vector<MenuItemParams> items{
      {"1 bar", R"({"value":"1 bar"})"},   {"1/2", R"({"value":"1/2"})"},       {"1/4", R"({"value":"1/4"})"},
      {"1/8", R"({"value":"1/8"})"},       {"1/16", R"({"value":"1/16"})"},     {"1/32", R"({"value":"1/32"})"},
      {"1/64", R"({"value":"1/64"})"},     {"1/8t", R"({"value":"1/8t"})"},     {"1/16t", R"({"value":"1/16t"})"},
      {"1/4.", R"({"value":"1/4."})"},     {"", ""},                            {"1 msec", R"({"seconds":0.001})"},
      {"10 msec", R"({"seconds":0.01})"},  {"100 msec", R"({"seconds":0.1})"},  {"1 second", R"({"seconds":1.0})"},
      {"1 frame", R"({"frames":1})"},      {"100 samples", R"({"samples":100})"},
  };
  return items;
}

const std::vector<MenuItemParams>& main_counter_menu_items() {
  static const std::vector<MenuItemParams> items{
      {"Bars|Beats", "bars_beats"}, {"Min:Secs", "min_secs"}, {"Timecode", "timecode"},
      {"Feet+Frames", "feet_frames"}, {"Samples", "samples"},
  };
  return items;
}

// A click inside the selection acts on all selected tracks, a click outside it on the clicked
// track alone.
std::vector<std::uint64_t> menu_target_tracks(const model::EditState& edit, std::uint64_t clicked) {
  if (std::find(edit.selected_tracks.begin(), edit.selected_tracks.end(), clicked) != edit.selected_tracks.end())
    return edit.selected_tracks;
  return {clicked};
}

// The views point to string literals, so they stay valid. Of these kinds, audio and video offer
// "playlists", the name track_row_height tests for.
std::vector<std::string_view> track_view_names(model::TrackKind kind) {
  using K = model::TrackKind;
  switch (kind) {
    case K::Midi:
    case K::Instrument: return {"notes", "regions", "blocks", "volume", "pan", "mute"};
    case K::Audio:
    case K::Video: return {"waveform", "blocks", "clip_gain", "playlists", "volume", "pan", "mute"};
    default: return {"volume", "pan", "mute"};
  }
}

// ---- panel tab menu and video bodies ----

FloatPlacement float_panel_placement(const EditRect& group, std::optional<EditRect> screen) {
  FloatPlacement p{{group.left + 24.0f, group.top + 24.0f}, {group.width(), group.height()}};
  if (!screen) return p;
  const EditRect& s = *screen;
  const bool finite = std::isfinite(s.left) && std::isfinite(s.top) && std::isfinite(s.right) && std::isfinite(s.bottom);
  // Unusable screen bounds leave the plain placement, as if no screen were known.
  if (!finite || !(s.width() > 0) || !(s.height() > 0) || s.width() > 1e6f || s.height() > 1e6f) return p;
  for (int a = 0; a < 2; ++a) {
    const float lo = a == 0 ? s.left : s.top;
    const float extent = a == 0 ? s.width() : s.height();
    // The size is fitted first because the origin's limit depends on it. On a screen from 0 to
    // 1000, a 300 wide panel wanted at 924 moves to 700.
    p.size[a] = std::clamp(p.size[a], 1.0f, extent);
    p.origin[a] = std::clamp(p.origin[a], lo, lo + extent - p.size[a]);
  }
  return p;
}

// Fits the largest picture of the given aspect and centres it. An area of 200 by 100 at 4:3 would
// need a height of 150, so the height rules and the picture is 133.3 wide. The aspect must be
// above zero.
EditRect letterbox(const EditRect& area, float aspect) {
  const float w = area.width(), h = area.height();
  float pw = w, ph = w / aspect;
  if (h < w / aspect) {
    pw = h * aspect;
    ph = h;
  }
  const float cx = (area.left + area.right) / 2.0f, cy = (area.top + area.bottom) / 2.0f;
  return EditRect{cx - pw / 2.0f, cy - ph / 2.0f, cx + pw / 2.0f, cy + ph / 2.0f};
}

// A twelfth of the picture's height: 240 gives 20, and the limits take over below 120 and above
// 432.
float burn_in_font_size(float picture_h) { return std::clamp(picture_h / 12.0f, 10.0f, 36.0f); }

}  // namespace ostrel::ui_shell
