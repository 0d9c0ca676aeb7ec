// The view group: timeline zoom and scroll, zoom presets, waveform zoom,
// counters, rulers, grid and nudge, and the zoom toggle. Everything lives in
// the edit state, so it is saved with the session. The zoom and scroll
// commands touch only the zoom state and leave no undo step or journal entry.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/grid_arg.hpp"
#include "ostrel/engine/ruler_order.hpp"
#include "ostrel/platform/saturating.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

// At the lower bound of 0.25 one sample covers four pixels. Both bounds are above zero, which
// matters because zoom_around divides by the stored zoom.
constexpr double kMinSamplesPerPx = 0.25;
constexpr double kMaxSamplesPerPx = 1000000.0;
constexpr double kDefaultWidthPx = 1200.0;
// A floor for the caller's width keeps the divisions by width away from zero and negative numbers:
// a `width_px` of 0 is treated as 100.
constexpr double kMinWidthPx = 100.0;
constexpr double kDefaultHeightPx = 600.0;
// Beyond this many columns the insertion point is too far off screen to
// anchor a zoom.
constexpr double kAnchorColumns = 4000.0;

CommandError bad(std::string_view id, std::string message) {
  return CommandError::bad_params(std::string(id), std::move(message));
}

// A JSON number of any kind as a double; anything else counts as absent.
std::optional<double> number_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Treats NaN and infinity like a missing value, so the caller's `value_or` default takes over
// instead of spreading through the zoom arithmetic.
std::optional<double> finite_param(const Json& params, std::string_view key) {
  auto v = number_param(params, key);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// std::clamp hands a NaN back unchanged, so NaN has to be kept out before this call; infinities do
// end up on a bound.
double clamp_spp(double v) { return std::clamp(v, kMinSamplesPerPx, kMaxSamplesPerPx); }
std::int64_t clamp_scroll(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, kPositionLimit); }

double width_param(const Json& params) {
  auto w = finite_param(params, "width_px");
  return w ? std::max(*w, kMinWidthPx) : kDefaultWidthPx;
}

// Samples per pixel that show `start..end` across `width` pixels.
double span_spp(std::int64_t start, std::int64_t end, double width) {
  // For example, 480000 samples across 1200 pixels give 400 samples per pixel. Callers check that
  // the span is not empty first; an empty or reversed one would clamp to the closest zoom.
  return clamp_spp(static_cast<double>(platform::sat_sub(end, start)) / width);
}

Json zoom_result(const model::ZoomState& z) {
  Json o = Json::object();
  o["samples_per_px"] = z.samples_per_px;
  o["scroll"] = z.scroll;
  return o;
}

// Used by the commands that change the zoom but leave the scroll alone; those that may also move
// the scroll answer with zoom_result.
Json spp_result(const model::ZoomState& z) {
  Json o = Json::object();
  o["samples_per_px"] = z.samples_per_px;
  return o;
}

// Zooms by `multiplier`, keeping the sample under the anchor column (the
// given one, else the insertion point when it is on screen) in place.
Json zoom_around(Engine& engine, double multiplier, std::optional<double> anchor) {
  std::int64_t insertion = engine.session().edit.selection.start;
  model::ZoomState& z = engine.view_mut().edit.zoom;
  double old_spp = z.samples_per_px;
  // The clamp comes before the scroll is worked out. At a zoom limit the old and new values are
  // then equal, the correction below is zero, and repeated zooming does not make the timeline
  // drift.
  double new_spp = clamp_spp(multiplier * old_spp);
  std::optional<double> column = anchor;
  if (!column) {
    // Converts the insertion point to a pixel column. With the insertion point at 96000, scroll
    // 48000 and 100 samples per pixel it is column 480. A negative column lies left of the visible
    // area and is not used.
    double c = static_cast<double>(platform::sat_sub(insertion, z.scroll)) / old_spp;
    if (c >= 0.0 && c < kAnchorColumns) column = c;
  }
  // With no usable column the scroll stays as it is and only the zoom changes.
  if (column) {
    // The sample under a column is scroll + column * zoom; this solves for the scroll that keeps
    // it equal. From scroll 48000 and column 480, going from 100 to 50 gives 72000, and 72000 +
    // 480 * 50 is still 96000.
    double moved = static_cast<double>(z.scroll) + *column * (old_spp - new_spp);
    // Near the start of the timeline the wanted scroll can be negative. It is then held at 0, and
    // the anchor moves on screen.
    z.scroll = clamp_scroll(saturating_round(moved));
  }
  z.samples_per_px = new_spp;
  return zoom_result(z);
}

// Fewer samples per pixel means a closer view, so zooming in halves the value and zooming out
// doubles it.
CommandResult zoom_in(Engine& engine, const Json&) { return zoom_around(engine, 0.5, std::nullopt); }
CommandResult zoom_out(Engine& engine, const Json&) { return zoom_around(engine, 2.0, std::nullopt); }

CommandResult zoom_by(Engine& engine, const Json& params) {
  auto factor = number_param(params, "factor");
  // The comparison is written negated so that NaN is refused along with zero and negative factors.
  if (!factor || !(*factor > 0.0)) return tl::unexpected(bad("view.zoom_by", "factor must be a positive number"));
  // The caller's factor is a magnification, whereas zoom_around multiplies samples per pixel,
  // hence the reciprocal: a factor of 4 becomes a multiplier of 0.25.
  return zoom_around(engine, 1.0 / *factor, number_param(params, "x"));
}

CommandResult zoom_set(Engine& engine, const Json& params) {
  double spp = clamp_spp(finite_param(params, "samples_per_px").value_or(1024.0));
  model::ZoomState& z = engine.view_mut().edit.zoom;
  z.samples_per_px = spp;
  return spp_result(z);
}

CommandResult zoom_preset(Engine& engine, const Json& params) {
  // Out-of-range presets are pulled to the nearest valid one, so 9 means 5 and -2 means 1.
  // Clamping before the cast to an unsigned type keeps `k - 1` within 0 to 4.
  std::size_t k = static_cast<std::size_t>(std::clamp<std::int64_t>(param_i64_or(params, "preset", 1), 1, 5));
  bool store = param_bool_or(params, "store", false);
  model::ZoomState& z = engine.view_mut().edit.zoom;
  if (store) {
    z.presets[k - 1] = z.samples_per_px;
  } else {
    // Recalling a preset clamps it again, so a stored value outside the limits cannot become the
    // current zoom.
    z.samples_per_px = clamp_spp(z.presets[k - 1]);
  }
  return spp_result(z);
}

CommandResult zoom_to_selection(Engine& engine, const Json& params) {
  double width = width_param(params);
  model::Range sel = engine.session().edit.selection;
  // An empty selection is not an error: the view is left untouched and the reply is the same empty
  // object.
  if (sel.start < sel.end) {
    model::ZoomState& z = engine.view_mut().edit.zoom;
    z.samples_per_px = span_spp(sel.start, sel.end, width);
    z.scroll = clamp_scroll(sel.start);
  }
  return Json::object();
}

CommandResult zoom_fit(Engine& engine, const Json& params) {
  double width = width_param(params);
  const model::Session& s = engine.session();
  // Thirty seconds is the least span shown, so an empty or very short session does not zoom in to
  // the limit. At 48000 Hz that is 1440000 samples; with the five percent margin and a width of
  // 1200 it gives 1260 samples per pixel.
  std::int64_t thirty_seconds = saturating_round(30.0 * static_cast<double>(s.sample_rate));
  double span = static_cast<double>(std::max(s.content_end(), thirty_seconds)) * 1.05;
  model::ZoomState& z = engine.view_mut().edit.zoom;
  z.samples_per_px = clamp_spp(span / width);
  z.scroll = 0;
  return Json::object();
}

CommandResult scroll(Engine& engine, const Json& params) {
  auto to = parse_position_arg(engine, "view.scroll", params, "to");
  if (!to) return tl::unexpected(to.error());
  double by_px = finite_param(params, "by_px").value_or(0.0);
  model::ZoomState& z = engine.view_mut().edit.zoom;
  // `to` wins when both arguments are given. Otherwise pixels are converted at the current zoom,
  // so 10 pixels at 1024 samples per pixel move 10240 samples, and a negative count moves left.
  // With neither argument the move is zero.
  std::int64_t target = *to ? **to : platform::sat_add(z.scroll, saturating_round(by_px * z.samples_per_px));
  z.scroll = clamp_scroll(target);
  Json o = Json::object();
  o["scroll"] = z.scroll;
  return o;
}

CommandResult waveform_zoom(Engine& engine, const Json& params) {
  model::ZoomState& z = engine.view_mut().edit.zoom;
  double next;
  if (auto value = number_param(params, "value")) {
    next = static_cast<float>(*value);
  } else {
    // Without arguments the height doubles: 8 becomes 16, and 64 stays at 64 because of the clamp
    // below.
    next = static_cast<double>(z.waveform_zoom) * finite_param(params, "factor").value_or(2.0);
  }
  // The finite test has to come before the clamp, which would turn infinity into 64 and let NaN
  // through. Either one resets the zoom to 1 instead.
  z.waveform_zoom = std::isfinite(next) ? static_cast<float>(std::clamp(next, 0.25, 64.0)) : 1.0f;
  Json o = Json::object();
  o["waveform_zoom"] = static_cast<double>(z.waveform_zoom);
  return o;
}

CommandResult ruler(Engine& engine, const Json& params) {
  auto name = param_str(params, "ruler");
  // A name without an order key is refused before the session is opened for writing, so the list
  // only gains names the sort has a key for.
  if (!name || !ruler_order_key(*name)) return tl::unexpected(bad("view.ruler", "unknown ruler"));
  std::string ruler_name(*name);
  model::Session& s = engine.session_mut();
  std::vector<std::string>& rulers = s.edit.rulers;
  bool shown = std::find(rulers.begin(), rulers.end(), ruler_name) != rulers.end();
  // The default depends on whether the ruler was shown before this call, so `shown` has to be read
  // before the removal that follows.
  bool visible = param_bool_or(params, "visible", !shown);
  // Removing the name first, even when it is about to be shown, keeps the list from holding it
  // twice.
  remove_string(rulers, ruler_name);
  if (visible) {
    rulers.push_back(ruler_name);
    sort_rulers_by_order_key(rulers);
  }
  Json o = Json::object();
  o["ruler"] = ruler_name;
  o["visible"] = visible;
  return o;
}

// A missing format and an unknown one both come back empty. main_counter refuses that, while
// sub_counter stores it, which clears the sub counter and reports null.
std::optional<timebase::TimeFormat> format_param(const Json& params) {
  auto text = param_str(params, "format");
  return text ? timebase::parse_time_format(*text) : std::nullopt;
}

CommandResult main_counter(Engine& engine, const Json& params) {
  auto format = format_param(params);
  if (!format) return tl::unexpected(bad("view.main_counter", "unknown format"));
  engine.session_mut().edit.main_counter = *format;
  Json o = Json::object();
  o["format"] = std::string(timebase::time_format_name(*format));
  return o;
}

CommandResult sub_counter(Engine& engine, const Json& params) {
  auto format = format_param(params);
  engine.session_mut().edit.sub_counter = format;
  Json o = Json::object();
  o["format"] = format ? Json(std::string(timebase::time_format_name(*format))) : Json(nullptr);
  return o;
}

CommandResult grid(Engine& engine, const Json& params) {
  // The current grid goes in as the base for relative steps. Parsing reads the const session, so a
  // refused value leaves the grid and its lines unchanged.
  auto value = parse_grid_value(params, engine.session().edit.grid);
  if (!value) return tl::unexpected(bad("view.grid", "unknown grid value"));
  model::EditState& edit = engine.session_mut().edit;
  edit.grid = *value;
  // Here an omitted `lines` keeps the current setting, unlike view.grid_lines, where omitting
  // `value` flips it.
  edit.grid_lines = param_bool_or(params, "lines", edit.grid_lines);
  Json o = Json::object();
  o["grid"] = value->label();
  return o;
}

CommandResult nudge(Engine& engine, const Json& params) {
  auto value = parse_grid_value(params, engine.session().edit.nudge);
  if (!value) return tl::unexpected(bad("view.nudge", "unknown nudge value"));
  engine.session_mut().edit.nudge = *value;
  Json o = Json::object();
  o["nudge"] = value->label();
  return o;
}

CommandResult grid_lines(Engine& engine, const Json& params) {
  model::EditState& edit = engine.session_mut().edit;
  edit.grid_lines = param_bool_or(params, "value", !edit.grid_lines);
  Json o = Json::object();
  o["value"] = edit.grid_lines;
  return o;
}

}  // namespace

// Alternates between two states, with the stored ZoomToggle as the marker. The first call saves
// zoom, scroll and track heights and then zooms to the selection; the next puts them back and
// drops the marker. It needs the whole session rather than just the view, because it also writes
// track heights.
CommandResult view_zoom_toggle(Engine& engine, const Json& params) {
  model::Session& s = engine.session_mut();
  model::EditState& edit = s.edit;
  Json o = Json::object();
  if (edit.zoom_toggle) {
    // The saved state is moved into a local before the reset, since the restore below still reads
    // it.
    model::ZoomToggle kept = std::move(*edit.zoom_toggle);
    edit.zoom_toggle.reset();
    edit.zoom.samples_per_px = clamp_spp(kept.samples_per_px);
    edit.zoom.scroll = clamp_scroll(kept.scroll);
    for (auto& track : s.tracks) {
      // Heights are matched by track id rather than position, so reordering tracks in between does
      // no harm. A track with no saved entry keeps its present height, and an entry whose track is
      // gone is ignored.
      auto it = std::find_if(kept.heights.begin(), kept.heights.end(),
                             [&](const auto& entry) { return entry.first == track.id; });
      if (it != kept.heights.end()) track.height = it->second;
    }
    o["on"] = false;
    return o;
  }
  // The old heights must be collected before the loop below overwrites them.
  auto heights = selected_track_heights(s.tracks, edit.selected_tracks);
  double height_px = finite_param(params, "height_px").value_or(kDefaultHeightPx);
  if (!s.tracks.empty()) {
    // Shares the height among the collected tracks, less one pixel each: 600 over three tracks
    // gives 199. Counting at least one avoids a division by zero when nothing was collected.
    double each = height_px / static_cast<double>(std::max<std::size_t>(heights.size(), 1)) - 1.0;
    // The clamp keeps the value within what the 16-bit cast can hold, and the lower bound holds
    // when many tracks share the height: 600 over 50 tracks gives 11, which becomes 16.
    auto px = static_cast<std::uint16_t>(std::clamp(each, 16.0, 65535.0));
    for (const auto& [id, old_height] : heights) {
      if (model::Track* t = s.track_by_id(id)) t->height = model::TrackHeight::fit(px);
    }
  }
  // This has to run before the zoom is changed below, or the next call would restore the zoomed
  // view. The heights are moved away here, so nothing after this line may use them.
  edit.zoom_toggle = model::ZoomToggle{edit.zoom.samples_per_px, edit.zoom.scroll, std::move(heights)};
  // With an empty selection only the track heights change, yet the toggle still counts as on.
  if (edit.selection.start < edit.selection.end) {
    edit.zoom.samples_per_px = span_spp(edit.selection.start, edit.selection.end, width_param(params));
    edit.zoom.scroll = clamp_scroll(edit.selection.start);
  }
  o["on"] = true;
  return o;
}

// The flags follow what each handler touches: rows marked V change the zoom state through
// view_mut, and rows marked J write other edit settings through session_mut. A new row should keep
// to that split.
std::vector<CommandSpec> view_commands() {
  const RowFlags V = kViewport;
  const RowFlags J = kJournaled;
  const auto none = std::nullopt;
  std::vector<CommandSpec> out;
  out.push_back(spec_row("view.zoom_in", "Zoom In", {}, "Cmd+]", "{}", V, &zoom_in));
  out.push_back(spec_row("view.zoom_out", "Zoom Out", {}, "Cmd+[", "{}", V, &zoom_out));
  out.push_back(spec_row("view.zoom_by", "Zoom By", {}, none,
                         "{factor: >1 zooms in, x?: px into the timeline to hold (else the insertion point if on "
                         "screen)}",
                         V, &zoom_by));
  out.push_back(spec_row("view.zoom_set", "Set Zoom", {}, none, "{samples_per_px}", V, &zoom_set));
  out.push_back(
      spec_row("view.zoom_preset", "Zoom Preset", {}, "Cmd+Ctrl+1-5", "{preset: 1..5, store?: bool}", V, &zoom_preset));
  out.push_back(
      spec_row("view.zoom_to_selection", "Zoom to Selection", {}, "Alt+F", "{width_px?: 1200}", V, &zoom_to_selection));
  out.push_back(spec_row("view.zoom_fit", "Fill Window With Session", {}, "Alt+A", "{width_px?: 1200}", V, &zoom_fit));
  out.push_back(spec_row("view.scroll", "Scroll Timeline", {}, none, "{to?: position, by_px?: n}", V, &scroll));
  out.push_back(
      spec_row("view.waveform_zoom", "Waveform Zoom", {}, "Cmd+Alt+[ / ]", "{factor?: 2 | value}", V, &waveform_zoom));
  out.push_back(spec_row("view.ruler", "Rulers", {"View", "Rulers"}, none,
                         "{ruler: bars_beats|min_secs|timecode|feet_frames|samples|tempo|meter|markers|key|chords, "
                         "visible?: bool}",
                         J, &ruler));
  out.push_back(spec_row("view.main_counter", "Main Counter", {"View", "Main Counter"}, none,
                         "{format: bars_beats|min_secs|timecode|feet_frames|samples}", J, &main_counter));
  out.push_back(spec_row("view.sub_counter", "Sub Counter", {}, none, "{format?: \u2026 | null}", J, &sub_counter));
  out.push_back(spec_row("view.grid", "Grid Value", {}, "Shift+=/-",
                         "{value: '1/16' | '1 bar' | '1/8t' | '1/4.' | {seconds} | {frames} | {samples}, or step: "
                         "\u00b1n values larger or smaller; lines?: bool}",
                         J, &grid));
  out.push_back(spec_row("view.grid_lines", "Show Grid Lines", {}, none, "{value?: bool}", J, &grid_lines));
  out.push_back(spec_row("view.nudge", "Nudge Value", {}, "Alt+Shift+=/-", "{value or step: like grid}", J, &nudge));
  return out;
}

}  // namespace ostrel::engine::cmd
