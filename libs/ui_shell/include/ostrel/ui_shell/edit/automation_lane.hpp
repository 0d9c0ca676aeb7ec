#pragma once
// Automation lanes and the small painters the track rows share: the lane's
// value curve and breakpoints, the command name of a parameter, plug-in
// parameter ranges, the header's dropdown buttons, the bar and grid lines
// behind a row, the clip gain badge and view labels.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/ui_shell/edit_view.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
struct Track;
}

namespace ostrel::ui_shell {

using Rgb8 = std::array<std::uint8_t, 3>;

// The `param` text of the automation commands: "volume", "pan", "pan2",
// "mute", "send_a_level", "plugin:c:gain" ...
std::string automation_param_id(const model::AutoParam& param);
// A built-in plug-in parameter's range, 0..1 for anything else.
std::pair<float, float> plugin_param_range(const std::vector<std::optional<model::Insert>>& inserts,
                                           const model::AutoParam& param);
// The value of a lane's points at sample s (steps for mutes).
float lane_value_at(const std::vector<model::AutomationPoint>& points, bool stepped, std::int64_t s);
// The lane curve through a lane's points between the lane's left and right
// edges, as (x, y) corners: the value at `left`, every point strictly
// inside, the value at `right`. A stepped lane (Mute, Send Mute) holds each
// value until the next point and jumps there, so it is drawn as steps; the
// others slope from point to point. `value_y` maps a value to its y.
std::vector<std::array<float, 2>> automation_lane_polyline(const std::vector<model::AutomationPoint>& points,
                                                           bool stepped, double samples_per_px, std::int64_t scroll,
                                                           float timeline_left, float left, float right,
                                                           const std::function<float(float)>& value_y);
// The flat value of a lane without points.
float automation_static_value(const model::Track& track, const model::AutoParam& param);
// The y of a value in a lane: lo at bottom - 4, hi at top + 4.
float automation_value_y(float v, float lo, float hi, float top, float bottom);

// The lane's curve, breakpoints and label inside `lane`.
void paint_automation_line(ImDrawList* painter, double samples_per_px, std::int64_t scroll, const model::Track& track,
                           const model::AutoParam& param, float timeline_left, const EditRect& lane);
inline void paint_automation_lane(ImDrawList* painter, double samples_per_px, std::int64_t scroll,
                                  const model::Track& track, const model::AutoParam& param, float timeline_left,
                                  const EditRect& lane) {
  paint_automation_line(painter, samples_per_px, scroll, track, param, timeline_left, lane);
}

struct HeaderButtonResponse {
  bool clicked = false;
  bool secondary_clicked = false;
  bool hovered = false;
  std::uint32_t id = 0;  // the toolkit id the button was registered under
};
// A small gradient button with centred text and an optional dropdown arrow,
// registered for clicks under `id` in the current window.
HeaderButtonResponse header_button(const EditRect& rect, std::uint32_t id, std::string_view text, Rgb8 text_colour,
                                   bool with_arrow);

// Grid positions from `lo` to `hi` of one grid value: none when a step is
// `min_points` or narrower at this zoom; at most `limit` of them.
std::vector<std::int64_t> grid_line_positions(const model::Session& session, const timebase::TempoIndex& tempo,
                                              const timebase::GridValue& value, std::int64_t lo, std::int64_t hi,
                                              double min_points, std::size_t limit);
// The translucent colour that drawn over `background` gives the brightness
// of `aimed` (RGBA, premultiplied).
std::array<std::uint8_t, 4> translucent_over(Rgb8 aimed, Rgb8 background);
// The bar lines and (with the session's grid lines on) grid lines over the
// visible range of a lane from x0 to x1: the same for every row of a frame.
struct LaneGrid {
  std::vector<std::int64_t> bars, lines;
};
LaneGrid lane_grid(const model::Session& session, const timebase::TempoIndex& tempo, float x0, float x1);
// Draws them behind a row whose lane starts at x0.
void paint_lane_grid(ImDrawList* painter, const model::Session& session, const LaneGrid& grid, float x0, float y0,
                     float y1);

// The clip whose gain badge holds the point (topmost audio clip at the
// point's sample), none while a timeline drag runs.
std::optional<model::Clip> clip_gain_badge_at(const model::Track& track, const model::Session& session,
                                              float timeline_left, bool drag_in_progress, const EditRect& lane,
                                              float x, float y);
// An automation view's parameter label, any other view as it is.
std::string track_view_label(std::string_view view);

}  // namespace ostrel::ui_shell
