// Automation lanes, header dropdown buttons, row grid lines, the clip gain
// badge and view labels.
#include "ostrel/ui_shell/edit/automation_lane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "edit/edit_paint.hpp"
#include "mix/paint_util.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::ui_shell {

namespace {

using I64 = std::int64_t;
using platform::sat_add;
using platform::sat_sub;
using namespace edit_paint;


// One letter for slots a..z, the number beyond.
std::string slot_text(std::uint8_t n) {
  if (n <= 25) return std::string(1, static_cast<char>('a' + n));
  return std::to_string(n);
}

// Subtracts as integers and returns a double, so callers can test a far-off position before
// narrowing it to float. The floor of 0.01 prevents a division by zero: sample 48000 at scroll 0,
// 480 samples per point and left 100 gives 200.
double x_of(I64 s, I64 scroll, double spp, float left) {
  return static_cast<double>(s - scroll) / std::max(spp, 0.01) + left;
}

}  // namespace

// Builds the id from the tag and, for sends and plugins, the slot's letter: SendMute with slot 2
// gives "send_c_mute", while slot 26 gives "send_26_mute".
std::string automation_param_id(const model::AutoParam& p) {
  using Tag = model::AutoParam::Tag;
  switch (p.tag) {
    case Tag::Volume:
      return "volume";
    case Tag::Pan:
      return p.slot == 0 ? "pan" : "pan2";
    case Tag::Mute:
      return "mute";
    case Tag::SendLevel:
      return fmt::format("send_{}_level", slot_text(p.slot));
    case Tag::SendPan:
      return fmt::format("send_{}_pan", slot_text(p.slot));
    case Tag::SendMute:
      return fmt::format("send_{}_mute", slot_text(p.slot));
    case Tag::Plugin:
      return fmt::format("plugin:{}:{}", slot_text(p.slot), p.param);
  }
  // Reached when the tag holds a value none of the cases covers.
  return "volume";
}

// Looks up the plugin in the insert slot among the built-in descriptors. Another tag, a slot that
// is empty or out of range, an unknown plugin or an unknown parameter falls back to 0 to 1.
std::pair<float, float> plugin_param_range(const std::vector<std::optional<model::Insert>>& inserts,
                                           const model::AutoParam& param) {
  if (param.tag != model::AutoParam::Tag::Plugin) return {0.0f, 1.0f};
  if (param.slot >= inserts.size() || !inserts[param.slot]) return {0.0f, 1.0f};
  const std::string& id = inserts[param.slot]->plugin;
  for (const dsp::PluginDescriptor& d : dsp::BUILTIN_PLUGINS) {
    if (d.id != id) continue;
    if (const dsp::ParamInfo* info = d.param(param.param)) return {info->min, info->max};
    // The plugin is found but lacks this parameter, so the remaining descriptors need no look.
    break;
  }
  return {0.0f, 1.0f};
}

// Needs the points sorted by position, since it searches by halves. With points 0.0 at sample 0
// and 1.0 at sample 100, sample 25 gives 0.25, or 0.0 when stepped. Before the first point and
// after the last, the nearest value holds.
float lane_value_at(const std::vector<model::AutomationPoint>& pts, bool stepped, std::int64_t s) {
  if (pts.empty()) return 0.0f;
  // This return also guarantees that the search below finds at least one point at or before s, so
  // stepping back from its result is valid.
  if (s <= pts.front().at) return pts.front().value;
  // The last point at or before s.
  auto it = std::upper_bound(pts.begin(), pts.end(), s, [](I64 v, const model::AutomationPoint& p) { return v < p.at; });
  const model::AutomationPoint& a = *(it - 1);
  // The last test keeps the divisor below positive.
  if (it == pts.end() || stepped || !(it->at > a.at)) return a.value;
  const double t = static_cast<double>(s - a.at) / static_cast<double>(it->at - a.at);
  return static_cast<float>(a.value + (it->value - a.value) * t);
}

// Starts with a vertex at L, adds the points strictly between the edges and ends at R. Stepped,
// with an earlier point at height 80 and one at x 40 with height 20, the edges 0 and 100 give
// (0,80), (40,80), (40,20), (100,20).
std::vector<std::array<float, 2>> automation_lane_polyline(const std::vector<model::AutomationPoint>& pts,
                                                           bool stepped, double spp, std::int64_t scroll,
                                                           float timeline_left, float L, float R,
                                                           const std::function<float(float)>& value_y) {
  std::vector<std::array<float, 2>> poly;
  if (pts.empty()) return poly;
  auto sample_of = [&](float x) {
    // The inverse of x_of for a pixel position; the saturating sum keeps a far scroll from
    // wrapping round.
    return sat_add(scroll, timebase::round_to_i64((static_cast<double>(x) - timeline_left) * spp));
  };
  // Evaluating the lane at the edge lets a segment that begins off screen enter at its true
  // height.
  poly.push_back({L, value_y(lane_value_at(pts, stepped, sample_of(L)))});
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const model::AutomationPoint& p = pts[i];
    const double xd = x_of(p.at, scroll, spp, timeline_left);
    // Points on or beyond an edge are left to the edge vertices. The negated form also drops a
    // position that is not a number.
    if (!(xd > L && xd < R)) continue;
    const float x = static_cast<float>(xd);
    // The value held up to this point, then the jump to its own.
    if (stepped) poly.push_back({x, poly.back()[1]});
    poly.push_back({x, value_y(p.value)});
  }
  const float end_y = value_y(lane_value_at(pts, stepped, sample_of(R)));
  if (stepped) poly.push_back({R, poly.back()[1]});
  // A sloped line needs this closing vertex in any case. A stepped one already ends at R and gets
  // another only when the value jumps right there, as with a point exactly on the edge.
  if (!stepped || poly.back()[1] != end_y) poly.push_back({R, end_y});
  return poly;
}

// The value drawn where a lane has no points. Volume and pan come from the mixer, a pan slot
// beyond the list gives 0, and so do the other parameters.
float automation_static_value(const model::Track& track, const model::AutoParam& param) {
  if (param.tag == model::AutoParam::Tag::Volume) return track.mixer.volume_db;
  if (param.tag == model::AutoParam::Tag::Pan)
    return param.slot < track.mixer.pan.size() ? track.mixer.pan[param.slot] : 0.0f;
  return 0.0f;
}

// Maps lo to 4 points above the bottom and hi to 4 points below the top. A value of 0 in -60 to
// 12, with top 0 and bottom 80, has t = 60/72 and lands at 76 - 60 = 16.
float automation_value_y(float v, float lo, float hi, float top, float bottom) {
  // std::clamp needs its bounds in order, hence the min and max; the tiny floor keeps equal bounds
  // from dividing by zero.
  float t = (std::clamp(v, std::min(lo, hi), std::max(lo, hi)) - lo) / std::max(hi - lo, 0.000001f);
  t = std::clamp(t, 0.0f, 1.0f);
  return (bottom - 4.0f) - t * (bottom - top - 8.0f);
}

// Picks the value range by parameter kind, draws the line through automation_lane_polyline, then
// the point markers on top and the label last. Line and markers share y_of, so a marker sits on
// its vertex.
void paint_automation_line(ImDrawList* dl, double spp, std::int64_t scroll, const model::Track& track,
                           const model::AutoParam& param, float timeline_left, const EditRect& lane) {
  if (!dl) return;
  using Tag = model::AutoParam::Tag;
  std::pair<float, float> range{0.0f, 1.0f};
  switch (param.tag) {
    case Tag::Volume:
    case Tag::SendLevel:
      range = {-60.0f, 12.0f};
      break;
    case Tag::Pan:
    case Tag::SendPan:
      range = {-1.0f, 1.0f};
      break;
    case Tag::Mute:
    case Tag::SendMute:
      range = {0.0f, 1.0f};
      break;
    case Tag::Plugin:
      range = plugin_param_range(track.mixer.inserts, param);
      break;
  }
  const auto [lo, hi] = range;
  const float L = lane.left, R = lane.right, T = lane.top, B = lane.bottom;
  auto y_of = [&](float v) { return automation_value_y(v, lo, hi, T, B); };
  const ImU32 line = themed(col(240, 240, 240), col(30, 32, 38));
  const model::AutomationLane* al = track.automation_lane(param);
  ImVector<ImVec2> poly;
  // A missing lane and a lane without points are treated alike: a flat line at the static value.
  if (al && !al->points.empty()) {
    for (const auto& [x, y] :
         automation_lane_polyline(al->points, param.is_stepped(), spp, scroll, timeline_left, L, R, y_of))
      poly.push_back(ImVec2(x, y));
  } else {
    const float y = y_of(automation_static_value(track, param));
    poly.push_back(ImVec2(L, y));
    poly.push_back(ImVec2(R, y));
  }
  dl->AddPolyline(poly.Data, poly.Size, line, ImDrawFlags_None, 1.5f);
  if (al) {
    for (const auto& p : al->points) {
      const double x = x_of(p.at, scroll, spp, timeline_left);
      // A marker reaches 3.75 points from its centre, radius 3 plus half its 1.5 stroke, so a
      // margin of 4 keeps those that still poke into the lane.
      if (!(x > L - 4.0 && x < R + 4.0)) continue;
      const ImVec2 c(static_cast<float>(x), y_of(p.value));
      dl->AddCircleFilled(c, 3.0f, col(40, 40, 40));
      dl->AddCircle(c, 3.0f, line, 0, 1.5f);
    }
  }
  text_at(dl, FontFamily::Proportional, 10.0f, L + 6.0f, T + 9.0f, themed(col(150, 150, 152), col(68, 70, 76)),
          param.label());
}

// Registers the rectangle as an ImGui item, reads its clicks, then paints it. The caller supplies
// the id, which has to be unique for ImGui to tell the buttons apart.
HeaderButtonResponse header_button(const EditRect& rect, std::uint32_t id, std::string_view text, Rgb8 text_colour,
                                   bool with_arrow) {
  HeaderButtonResponse out;
  out.id = id;
  const ImRect bb(rect.left, rect.top, rect.right, rect.bottom);
  // ItemAdd returns false for a clipped item; the response then carries the id and no clicks, and
  // nothing is painted.
  if (!ImGui::ItemAdd(bb, id)) return out;
  bool hovered = false, held = false;
  out.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  out.hovered = hovered;
  // A right click reports on press, whereas ButtonBehavior with these flags reports the left one
  // on release over the button.
  out.secondary_clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool light = light_theme();
  const mix::Color top = light ? mix::rgb(244, 245, 247) : mix::rgb(92, 92, 92);
  const mix::Color bottom = light ? mix::rgb(214, 216, 220) : mix::rgb(75, 75, 75);
  mix::paint_gradient_rect(dl, mix_rect(rect), top, bottom, hovered);
  EditRect area = rect;
  // Leaves the right 7 points to the arrow, so the text centres in what remains.
  if (with_arrow) area.right -= 7.0f;
  const EditRect clip{area.left + 1, area.top + 1, area.right - 1, area.bottom - 1};
  const ImVec4 c = clip_of(clip, dl);
  text_at(dl, FontFamily::Bold, 10.0f, (area.left + area.right) * 0.5f, (rect.top + rect.bottom) * 0.5f,
          col(text_colour), text, Align::Center, &c);
  if (with_arrow) {
    dl->AddTriangleFilled(ImVec2(rect.right - 8, rect.top + 4), ImVec2(rect.right - 3, rect.top + 4),
                          ImVec2(rect.right - 5.5f, rect.top + 7.5f),
                          light ? col(24, 25, 28) : col(214, 214, 214));
  }
  return out;
}

// Collects the lines in lo up to but not including hi, at most limit of them, and none at all when
// they would stand too close together.
std::vector<std::int64_t> grid_line_positions(const model::Session& s, const timebase::TempoIndex& tempo,
                                              const timebase::GridValue& g, std::int64_t lo, std::int64_t hi,
                                              double min_points, std::size_t limit) {
  std::vector<std::int64_t> out;
  const double spp = s.edit.zoom.samples_per_px;
  const double step = static_cast<double>(timebase::grid_step_samples(g, lo, tempo, s.frame_rate));
  // Spacing is measured once, at lo. A step of 24000 samples at 4800 samples per point is 5 points
  // apart, so a minimum of 6 yields no lines.
  if (!(step / spp > min_points)) return out;
  // The line at or before lo may lie outside the range, which is why the loop tests p against lo
  // before storing it.
  I64 p = timebase::grid_floor(g, lo, tempo, s.frame_rate);
  while (p < hi && out.size() < limit) {
    if (p >= lo) out.push_back(p);
    const I64 next = timebase::grid_next_line(g, p, tempo, s.frame_rate);
    // Without this a grid that fails to advance would loop forever, because the limit counts
    // stored lines and one before lo is not stored.
    if (next <= p) break;
    p = next;
  }
  return out;
}

// Finds the alpha at which white or black over the background reaches the aimed brightness, using
// the mean of the three channels, so hue is lost. Over a mean of 100, aiming at 131 gives white at
// 31/155 * 255 = 51, and aiming at 80 gives black at 20/100 * 255 = 51.
std::array<std::uint8_t, 4> translucent_over(Rgb8 aimed, Rgb8 background) {
  const double a = (aimed[0] + aimed[1] + aimed[2]) / 3.0;
  const double g = (background[0] + background[1] + background[2]) / 3.0;
  if (a > g) {
    // Since a exceeds g here, g is below 255 and the divisor is positive.
    const auto alpha = static_cast<std::uint8_t>(std::clamp(std::round((a - g) / (255.0 - g) * 255.0), 0.0, 255.0));
    return {alpha, alpha, alpha, alpha};  // white, premultiplied
  }
  // Equal greys give alpha 0; the floor of 1 covers a black background.
  const auto alpha = static_cast<std::uint8_t>(std::clamp(std::round((g - a) / std::max(g, 1.0) * 255.0), 0.0, 255.0));
  return {0, 0, 0, alpha};
}

// Works out which samples the width x0 to x1 shows and collects bar lines and grid lines for them.
// The result holds sample positions, which paint_lane_grid turns into x with the session's zoom.
LaneGrid lane_grid(const model::Session& s, const timebase::TempoIndex& tempo, float x0, float x1) {
  const double spp = s.edit.zoom.samples_per_px;
  const I64 scroll = s.edit.zoom.scroll;
  const I64 start = std::max<I64>(scroll, 0);
  const I64 end = sat_add(scroll, timebase::round_to_i64((static_cast<double>(x1) - x0) * spp));
  // With a negative scroll the view can end before sample 0, leaving end below start; ordering
  // them keeps lo at or below hi.
  const I64 lo = std::min(start, end), hi = std::max(start, end);
  LaneGrid grid;
  const auto bar = timebase::GridValue::note_value(timebase::NoteValue::Bar);
  grid.bars = grid_line_positions(s, tempo, bar, lo, hi, 6.0, 600);
  // Grid lines depend on the session's switch, bars do not. They also need a wider gap than bars,
  // 7 points against 6.
  if (s.edit.grid_lines) grid.lines = grid_line_positions(s, tempo, s.edit.grid, lo, hi, 7.0, 2000);
  return grid;
}

void paint_lane_grid(ImDrawList* dl, const model::Session& s, const LaneGrid& grid, float x0, float y0, float y1) {
  if (!dl) return;
  const bool light = light_theme();
  const Rgb8 background = light ? Rgb8{210, 212, 216} : Rgb8{36, 36, 37};
  const auto bar_c = translucent_over(light ? Rgb8{162, 166, 172} : Rgb8{66, 66, 70}, background);
  const auto grid_c = translucent_over(light ? Rgb8{188, 191, 196} : Rgb8{52, 52, 54}, background);
  const double spp = s.edit.zoom.samples_per_px;
  const I64 scroll = s.edit.zoom.scroll;
  // The colours are premultiplied; the toolkit blends straight alpha.
  auto draw = [&](const std::vector<I64>& positions, const std::array<std::uint8_t, 4>& c) {
    for (I64 p : positions) {
      const float x = static_cast<float>(x0 + static_cast<double>(p - scroll) / std::max(spp, 0.01));
      dl->AddLine(ImVec2(x, y0), ImVec2(x, y1), mix::to_im(mix::Color{c[0], c[1], c[2], c[3]}), 1.0f);
    }
  };
  draw(grid.bars, bar_c);
  draw(grid.lines, grid_c);
}

// Finds the topmost clip under x, then tests the pointer against that clip's badge. The size
// limits and the box have to match the badge drawn in paint_clip_inside, or clicks miss what is
// seen. The result is a copy of the clip.
std::optional<model::Clip> clip_gain_badge_at(const model::Track& track, const model::Session& s, float timeline_left,
                                              bool drag_in_progress, const EditRect& lane, float x, float y) {
  const double spp_raw = s.edit.zoom.samples_per_px;
  const I64 scroll = s.edit.zoom.scroll;
  const I64 pos =
      std::max<I64>(sat_add(scroll, timebase::round_to_i64((static_cast<double>(x) - timeline_left) * spp_raw)), 0);
  const model::Playlist* pl = track.active();
  if (!pl) return std::nullopt;
  const model::Clip* hit = nullptr;
  // Later clips are painted over earlier ones, so the search runs from the back.
  for (auto it = pl->clips.rbegin(); it != pl->clips.rend(); ++it)
    if (it->start <= pos && pos < sat_add(it->start, it->length)) {
      hit = &*it;
      break;
    }
  // A MIDI clip on top ends the test too, even if an audio clip lies beneath it.
  if (!hit || drag_in_progress || !std::holds_alternative<model::AudioContent>(hit->content)) return std::nullopt;
  const double spp = std::max(spp_raw, 0.01);
  // The left edge is held inside the lane, so the badge stays reachable on a clip that begins off
  // screen.
  const double cx0 = std::max(timeline_left + static_cast<double>(hit->start - scroll) / spp, double(lane.left));
  const double cx1 =
      std::min(timeline_left + static_cast<double>(sat_add(hit->start, hit->length) - scroll) / spp, double(lane.right));
  const bool badge = cx1 - cx0 >= 48.0 && (s.edit.has_flag("view.clip.gain_info") || std::abs(hit->gain_db) > 0.01f);
  if (!badge || lane.bottom - lane.top < 30.0f) return std::nullopt;
  if (x >= cx0 + 4 && x <= cx0 + 13 && y >= lane.bottom - 16 && y <= lane.bottom - 3) return *hit;
  return std::nullopt;
}

// A view name that parses as an automation parameter shows that parameter's label; any other name
// is shown as it is.
std::string track_view_label(std::string_view view) {
  if (auto p = model::AutoParam::parse(view)) return p->label();
  return std::string(view);
}

}  // namespace ostrel::ui_shell
