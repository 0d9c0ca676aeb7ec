// The Edit timeline's drag driver and the lane services its gestures end in.
#include "ostrel/ui_shell/edit/timeline_drag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit/clip_drag_plan.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/list_orders.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

using I64 = std::int64_t;
using platform::sat_add;
using platform::sat_sub;
// Serves as the upper bound for a breakpoint that has no neighbour after it.
constexpr I64 kI64Max = std::numeric_limits<I64>::max();
constexpr I64 kI64Min = std::numeric_limits<I64>::min();


// A 32-bit float as a JSON number; null when not finite.
Json float_json(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }
Json double_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Both grid modes count, as in each of them snapping is the default and the command key turns it
// off.
bool grid_mode(const model::Session& s) {
  return s.edit.edit_mode == model::EditMode::Grid || s.edit.edit_mode == model::EditMode::GridRelative;
}

// The pointer refers into view.rows and is valid only until the rows change; null means the track
// has no row in the view.
const EditRow* row_of(const EditView& view, std::uint64_t track) {
  for (const EditRow& r : view.rows)
    if (r.track_id == track) return &r;
  return nullptr;
}

// The shape names the fade command takes are the shapes' labels.
std::string shape_label(model::FadeShape shape) { return std::string(model::fade_shape_label(shape)); }

// Reports a failure of a command sent to the engine directly where the
// user should still see it.
void report(UiApp& app, const CommandOutcome& r) {
  // A successful outcome leaves an earlier status text in place.
  if (!r) app.ui_state.status = r.error();
}

// ---- advancing, one variant each ----

struct Frame {
  // What timeline_step hands to the advance functions for one frame. The references are borrowed
  // and must not outlive that step; the two flags are the way back to the driver.
  UiApp& app;
  const model::Session& s;
  const TimelineInput& in;
  // The sample under the pointer, not snapped and not below 0; each gesture applies its own
  // snapping to it.
  I64 pos = 0;
  // An index into the view's rows, empty when there are none.
  std::optional<std::size_t> row;
  float x = 0, y = 0;
  bool clear = false;  // the drag's clip or fade is gone
  bool idle = false;   // the drag's track is gone: nothing happens in this frame
};

// Selects the rows from the anchor track to the row under the pointer, and the time between the
// anchor and the snapped pointer position. The session is updated during the drag, so a release
// has nothing left to do.
void advance(Frame& f, drag::SelectRange& d) {
  if (!f.s.track_by_id(d.anchor_track)) {
    f.idle = true;
    return;
  }
  const EditView& view = f.app.edit_view;
  if (!view.rows.empty() && f.row) {
    // Looked up by id in each frame because row indices can change during the drag. If the anchor
    // has no row, the tracks found last are kept.
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < view.rows.size(); ++i)
      if (view.rows[i].track_id == d.anchor_track) {
        anchor = i;
        break;
      }
    if (anchor) {
      std::vector<std::uint64_t> ids;
      ids.reserve(view.rows.size());
      for (const auto& r : view.rows) ids.push_back(r.track_id);
      d.tracks = row_ids_in_range(ids, *anchor, *f.row);
    }
  }
  // The rows are those of the last frame, which may show a track deleted
  // since; the next frame's rows are the session's again.
  if (!std::all_of(d.tracks.begin(), d.tracks.end(), [&](std::uint64_t t) { return f.s.track_by_id(t) != nullptr; })) {
    f.idle = true;
    return;
  }
  const I64 p = f.s.snap_position(f.pos);
  // Lets the drag run either way: anchor 48000 and pointer 24000 select 24000 to 48000.
  const I64 start = std::min(d.anchor, p), end = std::max(d.anchor, p);
  // Without this test a pointer at rest would send the same selection in every frame.
  if (d.tracks == f.s.edit.selected_tracks && start == f.s.edit.selection.start && end == f.s.edit.selection.end)
    return;
  f.app.run_command("edit.select", Json{{"tracks", d.tracks}, {"start", start}, {"end", end}});
}

// Only the drag itself changes here; the clips are moved by the command that finish sends on
// release.
void advance(Frame& f, drag::MoveClips& d) {
  const EditView& view = f.app.edit_view;
  // Without a row under the pointer the last target track stays.
  if (!view.rows.empty() && f.row) d.target_track = view.rows[*f.row].track_id;
  std::shared_ptr<const ClipDragPlan> plan;
  if (f.in.plan) plan = f.in.plan(f.s, d);
  // The distance is measured from the press position, not from the last frame, so rounding does
  // not add up over the drag. A missing plan is passed as null, which gives the raw distance.
  d.delta = clip_drag_delta(plan.get(), f.s, d.origin_track, sat_sub(f.pos, d.anchor), f.in.modifiers.command);
}

template <class Trim>
void advance_trim(Frame& f, Trim& d) {
  // The command key inverts the mode: in a grid mode the edge snaps unless the key is held, in
  // other modes only while it is held.
  const bool snap = f.in.modifiers.command != grid_mode(f.s);
  d.position = snap ? nearest_grid_line(f.s, f.pos) : f.pos;
}

void advance(Frame& f, drag::FadeLength& d) {
  auto found = f.s.clip_by_id(d.clip);
  // The last test catches a start so close to the largest integer that the saturated end is no
  // later than it. Such a clip leaves no room for a boundary, and the drag is dropped.
  if (!found || found->clip->length <= 0 || found->clip->start >= sat_add(found->clip->start, found->clip->length)) {
    f.clear = true;
    return;
  }
  const model::Clip& c = *found->clip;
  const I64 end = sat_add(c.start, c.length);
  d.boundary = fade_boundary(d.side, c.start, end, f.pos);
}

// Every side other than Out gives the fade-in.
const model::Fade& fade_on(const model::Clip& c, FadeSide side) { return side == FadeSide::Out ? c.fade_out : c.fade_in; }

void advance(Frame& f, drag::FadeCurvature& d) {
  auto found = f.s.clip_by_id(d.clip);
  // Curvature needs an existing fade, so the drag also ends when the fade has been removed
  // meanwhile.
  if (!found || found->clip->length <= 0 || fade_on(*found->clip, d.side).len < 1) {
    f.clear = true;
    return;
  }
  d.curvature = fade_curvature_at(fade_on(*found->clip, d.side), d, f.y);
}

void advance(Frame& f, drag::Locate& d) {
  // Sent in each frame with a valid pointer while the button is down, even if the position has not
  // changed.
  d.position = f.pos;
  (void)f.app.run_command("transport.locate", Json{{"at", f.pos}});
}

// The points gather in the drag; the automation itself is written by finish.
void advance(Frame& f, drag::DrawAutomation& d) { add_stroke_point(f.app, f.s, d, f.x, f.y); }

// Writes each change to the engine at once, with merged commands. If the track, row, lane or point
// cannot be found, the frame does nothing but the drag stays.
void advance(Frame& f, drag::MoveBreakpoint& d) {
  const model::Track* track = f.s.track_by_id(d.track);
  const EditView& view = f.app.edit_view;
  if (!track || view.rows.empty()) return;
  const EditRow* row = row_of(view, d.track);
  const model::AutomationLane* lane = track->automation_lane(d.param);
  if (!row || !lane || lane->points.empty()) return;
  const auto& pts = lane->points;
  // The breakpoint is recognised by its exact sample position, which the end of this function
  // keeps up to date.
  std::size_t j = 0;
  while (j < pts.size() && pts[j].at != d.at) ++j;
  if (j == pts.size()) return;
  // The point stays at least one sample away from its neighbours, so their order cannot change:
  // between 1000 and 2000 it may move from 1001 to 1999.
  const I64 lower = j == 0 ? 0 : sat_add(pts[j - 1].at, 1);
  // The maximum keeps the upper bound from falling below the lower one, which std::clamp requires.
  const I64 upper = j + 1 == pts.size() ? kI64Max : std::max(sat_sub(pts[j + 1].at, 1), lower);
  // Clamped after snapping, because the nearest grid line may lie beyond a neighbour; the point
  // can then rest off the grid.
  const I64 new_at = std::clamp(f.s.snap_position(f.pos), lower, upper);
  const float value = row_value_at(row->rect.top, track->height.pixels(),
                                   automation_value_range(track->mixer.inserts, d.param), f.y);
  // Written as a negated comparison so that a NaN difference also counts as no change.
  if (new_at == d.at && !(std::abs(pts[j].value - value) > 1e-6f)) return;
  // The same key for the whole drag lets the clears and sets of all its frames merge.
  const std::string key = fmt::format("breakpoint:{}", d.track);
  const std::string name = automation_param_id(d.param);
  // A move in time is a clear followed by a set. The cleared range is one sample long, so it takes
  // only the old point; without it that point would remain beside the new one.
  if (new_at != d.at)
    f.app.run_merged("automation.clear",
                     Json{{"track", d.track}, {"param", name}, {"start", d.at}, {"end", sat_add(d.at, 1)}}, key);
  f.app.run_merged("automation.set_point",
                   Json{{"track", d.track}, {"param", name}, {"at", new_at}, {"value", float_json(value)}}, key);
  // The next frame searches for the point at this position and would not find it otherwise.
  d.at = new_at;
}

void advance(Frame& f, drag::CreateMidiClip& d) { d.current = f.pos; }

// ---- finishing ----

void finish(UiApp& app, const model::Session& s, const TimelineInput& in, const TimelineDrag& drag) {
  // Variants without a branch below, such as SelectRange, Locate and MoveBreakpoint, have already
  // run their commands while advancing.
  const EditRect& tl = app.edit_view.timeline;
  // Stays empty when the pointer has no valid position; a fade length then uses the boundary of
  // the last advance.
  std::optional<I64> pos;
  if (in.pointer) pos = pointer_sample_position(s, tl.left, (*in.pointer)[0]);

  if (auto* d = std::get_if<drag::MoveClips>(&drag)) {
    const std::vector<std::uint64_t> sorted = order_clips_for_spot(s, d->clips, d->origin_track);
    const bool other = d->target_track != d->origin_track;
    // Uses the target and distance of the last advance; they are not computed again from the
    // release position.
    run_spot_request(app, spot_dialog_for_clips(s, sorted, other ? SpotKind::MoveClipsToTrack : SpotKind::MoveClips,
                                                d->target_track, d->delta));
  } else if (auto* t = std::get_if<drag::TrimStart>(&drag)) {
    run_spot_request(app, spot_dialog_for_trim(s, t->clip, true, t->position));
  } else if (auto* e = std::get_if<drag::TrimEnd>(&drag)) {
    run_spot_request(app, spot_dialog_for_trim(s, e->clip, false, e->position));
  } else if (auto* fl = std::get_if<drag::FadeLength>(&drag)) {
    finish_fade_length(app, s, *fl, pos);
  } else if (auto* fc = std::get_if<drag::FadeCurvature>(&drag)) {
    auto found = s.clip_by_id(fc->clip);
    if (!found || found->clip->length <= 0) return;
    const model::Fade& fade = fade_on(*found->clip, fc->side);
    float now = fc->curvature;
    // The release frame does not advance the drag, so the final pointer height is applied here.
    if (in.pointer) now = fade_curvature_at(fade, *fc, (*in.pointer)[1]);
    // A press and release that leaves the curvature as it was sends no command and so makes no
    // undo step.
    if (fade.len >= 1 && std::abs(fade.curvature - now) > 1e-6f)
      app.run_command("edit.fades_create", Json{{"clip", fc->clip},
                                                {"side", fc->side == FadeSide::Out ? "out" : "in"},
                                                {"length", fade.len},
                                                {"shape", shape_label(fade.shape)},
                                                {"curvature", float_json(now)}});
  } else if (auto* drawn = std::get_if<drag::DrawAutomation>(&drag)) {
    // The position the button was let go at ends the stroke, also when it
    // came in the same frame as the release.
    drag::DrawAutomation stroke = *drawn;
    if (in.pointer) add_stroke_point(app, s, stroke, (*in.pointer)[0], (*in.pointer)[1]);
    const drag::DrawAutomation* da = &stroke;
    const model::Track* track = s.track_by_id(da->track);
    if (!track) return;
    // The parameter comes from the track's view at the time of release; a view that is not an
    // automation parameter discards the stroke.
    auto param = model::AutoParam::parse(track->view);
    if (!param) return;
    const std::string name = automation_param_id(*param);
    // One stroke is one undo step, however many points it left: the engine
    // keeps a bounded history that a long stroke would otherwise flush.
    const std::string key = fmt::format("draw:{}", da->track);
    for (const auto& [at, value] : da->points)
      app.run_merged("automation.set_point",
                     Json{{"track", da->track}, {"param", name}, {"at", at}, {"value", float_json(value)}}, key, report);
  } else if (auto* mc = std::get_if<drag::CreateMidiClip>(&drag)) {
    create_midi_clip_from_drag(app, mc->track, mc->start, mc->current);
  } else if (auto* z = std::get_if<drag::ZoomRange>(&drag)) {
    if (!in.pointer) return;
    // A range without width gives no value, so a plain click leaves zoom and scroll alone.
    if (auto zoom = zoom_to_range(s, tl, z->anchor_x, (*in.pointer)[0])) {
      app.run_command("view.zoom_set", Json{{"samples_per_px", double_json(zoom->first)}});
      // Scrolling comes last, so the start of the marked range is the position that remains.
      app.run_command("view.scroll", Json{{"to", zoom->second}});
    }
  }
}

}  // namespace

// ---- rules ----

std::int64_t pointer_sample_position(const model::Session& session, float timeline_left, float x) {
  // With the timeline at 200, x 300, 100 samples per point and a scroll of 5000, the result is
  // 5000 + 10000 = 15000. A pointer far to the left gives 0, not a negative position.
  const double off = (static_cast<double>(x) - static_cast<double>(timeline_left)) * session.edit.zoom.samples_per_px;
  return std::max<I64>(sat_add(session.edit.zoom.scroll, timebase::round_to_i64(off)), 0);
}

std::optional<std::size_t> timeline_row_under_pointer(const EditView& view, float y) {
  if (view.rows.empty()) return std::nullopt;
  const float lo = std::min(view.timeline.top, view.timeline.bottom);
  const float hi = std::max(view.timeline.top, view.timeline.bottom);
  // A pointer above or below the timeline counts as being on its edge, so a drag that leaves it
  // keeps the nearest row.
  const float cy = std::clamp(y, lo, hi);
  std::optional<std::size_t> best;
  float best_d = 0;
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const EditRect& r = view.rows[i].rect;
    // Zero inside the row, otherwise the distance to its closer edge.
    const float d = cy < r.top ? r.top - cy : (cy > r.bottom ? cy - r.bottom : 0.0f);
    // The strict comparison gives a tie to the earlier row: between rows 0 to 50 and 60 to 110, y
    // 55 is 5 away from both and picks the first.
    if (!best || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

std::int64_t nearest_grid_line(const model::Session& s, std::int64_t pos) {
  return s.edit.grid.nearest(pos, s.sample_rate, s.tempo, s.frame_rate);
}

TimelineDrag move_drag_for_clip(const model::Session& session, std::int64_t press, std::uint64_t track,
                                std::uint64_t clip) {
  drag::MoveClips d;
  const auto& sel = session.edit.selected_clips;
  // Dragging a selected clip takes the whole selection along; an unselected clip moves alone and
  // leaves the selection as it is.
  if (std::find(sel.begin(), sel.end(), clip) != sel.end()) {
    d.clips = sel;
  } else {
    d.clips = {clip};
  }
  d.anchor = press;
  // Both start equal, so finish sees a move within the track until the pointer reaches another
  // row.
  d.origin_track = d.target_track = track;
  return d;
}

TimelineDrag trim_drag_for_clip(const model::Session& session, float timeline_left, std::array<float, 2> press,
                                std::uint64_t track, std::int64_t press_sample, const model::Clip& clip) {
  // The floor avoids a division by zero below.
  const double spp = std::max(session.edit.zoom.samples_per_px, 0.01);
  const I64 end = sat_add(clip.start, clip.length);
  const I64 scroll = session.edit.zoom.scroll;
  const double xs = timeline_left + static_cast<double>(sat_sub(clip.start, scroll)) / spp;
  const double xe = timeline_left + static_cast<double>(sat_sub(end, scroll)) / spp;
  const bool near_start = std::abs(press[0] - xs) < 6.0;
  const bool near_end = std::abs(press[0] - xe) < 6.0;
  // The end is taken when only its edge is within 6 points, or when the press is not strictly
  // closer to the start. For a clip from 1000 to 2000 a press at 1500 is equally far from both and
  // takes the end.
  if ((near_end && !near_start) || !(sat_sub(press_sample, clip.start) < sat_sub(end, press_sample)))
    return drag::TrimEnd{clip.id, track, end};
  // The position starts at the clip's own edge, not at the press, so grabbing slightly beside the
  // edge does not move it.
  return drag::TrimStart{clip.id, track, clip.start};
}

// Turns the raw pointer distance into the distance the clips will move. Shuffle picks one of the
// plan's edges, the other modes may snap to the grid, and without a plan the raw distance comes
// back.
std::int64_t clip_drag_delta(const ClipDragPlan* plan, const model::Session& s, std::uint64_t origin_track,
                             std::int64_t raw, bool ctrl) {
  const model::EditMode mode = s.edit.edit_mode;
  if (mode == model::EditMode::Shuffle) {
    if (!plan) return raw;
    std::uint64_t t = origin_track;
    // The plan may map the origin track to another one, whose shuffle entry is then used; the
    // first match counts.
    if (plan->mapping)
      for (const auto& [from, to] : *plan->mapping)
        if (from == t) {
          t = to;
          break;
        }
    const ClipDragPlan::ShuffleEntry* entry = nullptr;
    for (const auto& e : plan->shuffle)
      if (e.track == t) {
        entry = &e;
        break;
      }
    if (!entry) return raw;
    // With no edges to choose from, the block goes to position 0.
    if (entry->edges.empty()) return sat_sub(0, entry->block_start);
    const I64 c = sat_add(entry->block_start, raw);
    const auto& p = entry->edges;
    // The binary search requires the edges in ascending order.
    const auto k = static_cast<std::size_t>(std::lower_bound(p.begin(), p.end(), c) - p.begin());
    I64 pick = 0;
    if (k == 0) {
      pick = p.front();
    } else if (k == p.size()) {
      pick = p.back();
    } else {
      const I64 below = p[k - 1], above = p[k];
      // A block at 1000 dragged by 600 wants to start at 1600. Between edges 1000 and 2000 the
      // upper one is closer (400 against 600), so the result is a move of 1000. A tie goes to the
      // lower edge.
      pick = sat_sub(above, c) < sat_sub(c, below) ? above : below;
    }
    return sat_sub(pick, entry->block_start);
  }
  const bool snap = (mode == model::EditMode::Grid || mode == model::EditMode::GridRelative) ? !ctrl : ctrl;
  if (!snap || !plan || !plan->anchor) return raw;
  const model::Clip& anchor = *plan->anchor;
  const auto& g = s.edit.grid;
  I64 a = anchor.start;
  // A sync point inside the clip is what lands on the grid, in place of the clip's start. A
  // negative one, or one at or past the clip's length, is ignored.
  if (anchor.sync_point >= 0 && anchor.sync_point < anchor.length) a = sat_add(anchor.start, anchor.sync_point);
  // Measuring from the grid line before the anchor keeps the clip's offset to the grid. With lines
  // every 1000, an anchor at 1300 and a raw distance of 900, this mode moves by 1000 to 2300,
  // while plain Grid moves by 700 to 2000.
  if (mode == model::EditMode::GridRelative) a = g.floor(a, s.sample_rate, s.tempo, s.frame_rate);
  const I64 m = sat_add(a, raw);
  const I64 lo = g.floor(m, s.sample_rate, s.tempo, s.frame_rate);
  const I64 hi = g.next_line(lo, s.sample_rate, s.tempo, s.frame_rate);
  // Exactly halfway between two lines, the earlier one wins.
  const I64 u = sat_sub(hi, m) < sat_sub(m, lo) ? hi : lo;
  return sat_sub(u, a);
}

std::int64_t fade_boundary(FadeSide side, std::int64_t start, std::int64_t end, std::int64_t p) {
  // Both sides leave a fade of at least one sample. For a clip from 1000 to 2000, a fade-out
  // boundary ends at 1999 at the latest and a fade-in boundary starts at 1001. The inner maximum
  // keeps the clamp bounds in order.
  if (side == FadeSide::Out) return std::clamp(p, start, std::max(start, sat_sub(end, 1)));
  return p <= start ? sat_add(start, 1) : std::min(p, end);
}

float fade_curvature_at(const model::Fade& fade, const drag::FadeCurvature& d, float pointer_y) {
  // Measured from the press, so the curve does not jump when grabbed. Moving up raises the level,
  // a full lane height by 1: from 0.5, 20 points up in a lane of 80 gives 0.75.
  const float level = d.start_level + (d.anchor_y - pointer_y) / std::max(d.lane_height, 1.0f);
  return fade.curvature_for_midpoint(level);
}

void finish_fade_length(UiApp& app, const model::Session& s, const drag::FadeLength& fl,
                        std::optional<std::int64_t> pointer_pos) {
  // Prefers the release position, since no advance runs in the release frame.
  const I64 p = pointer_pos.value_or(fl.boundary);
  auto found = s.clip_by_id(fl.clip);
  if (!found) return;
  const model::Clip& c = *found->clip;
  const I64 end = sat_add(c.start, c.length);
  if (c.start >= end || c.length <= 0) return;
  const I64 b = fade_boundary(fl.side, c.start, end, p);
  // A fade-out is measured from the boundary to the clip's end, a fade-in from its start to the
  // boundary.
  const I64 length = fl.side == FadeSide::Out ? sat_sub(end, b) : sat_sub(b, c.start);
  const model::Fade& fade = fade_on(c, fl.side);
  // An existing fade keeps its shape and curvature when only the length changes; a new one starts
  // as an S-curve with curvature 0.
  const bool present = fade.len >= 1;
  app.run_command("edit.fades_create",
                  Json{{"clip", fl.clip},
                       {"side", fl.side == FadeSide::Out ? "out" : "in"},
                       {"length", length},
                       {"shape", present ? shape_label(fade.shape) : shape_label(model::FadeShape::SCurve)},
                       {"curvature", float_json(present ? fade.curvature : 0.0f)}});
}

// Builds a drag whose boundary lies where the fade ends now, so a press alone changes nothing.
// There is no drag without a fade, without a clip length or without a side.
std::optional<drag::FadeLength> fade_length_unchanged(const model::Clip& clip, std::uint64_t track, FadeSide side) {
  const model::Fade& fade = fade_on(clip, side);
  if (fade.len < 1 || clip.length < 1 || side == FadeSide::None) return std::nullopt;
  const I64 end = sat_add(clip.start, clip.length);
  // A fade stored longer than its clip is taken as covering the whole clip, which keeps the
  // boundary inside it.
  const I64 len = std::min(fade.len, clip.length);
  const I64 boundary = side == FadeSide::Out ? sat_sub(end, len) : sat_add(clip.start, len);
  return drag::FadeLength{clip.id, track, boundary, side};
}

void add_stroke_point(UiApp& app, const model::Session& s, drag::DrawAutomation& d, float x, float y) {
  const model::Track* track = s.track_by_id(d.track);
  if (!track) return;
  // Points are only collected while the track's view is an automation parameter and the track has
  // a row on screen.
  auto param = model::AutoParam::parse(track->view);
  const EditRow* row = row_of(app.edit_view, d.track);
  if (!param || !row) return;
  const I64 pos = pointer_sample_position(s, app.edit_view.timeline.left, x);
  const float value = row_value_at(row->rect.top, track->height.pixels(),
                                   automation_value_range(track->mixer.inserts, *param), y);
  const double spp = s.edit.zoom.samples_per_px;
  // Thins the stroke: a new point must be more than 3 points on screen from the last one, which is
  // over 300 samples at 100 samples per point. Movement straight up or down adds nothing, and the
  // release position is held to the same rule.
  if (d.points.empty() ||
      std::abs(static_cast<double>(pos) - static_cast<double>(d.points.back().first)) > 3.0 * spp)
    d.points.emplace_back(pos, value);
}

std::pair<float, float> automation_value_range(const std::vector<std::optional<model::Insert>>& inserts,
                                               const model::AutoParam& param) {
  using Tag = model::AutoParam::Tag;
  // The first value belongs to the bottom of the row and the second to its top, as row_value_at
  // expects.
  switch (param.tag) {
    case Tag::Volume:
    case Tag::SendLevel:
      return {-60.0f, 12.0f};
    case Tag::Pan:
    case Tag::SendPan:
      return {-1.0f, 1.0f};
    case Tag::Mute:
    case Tag::SendMute:
      return {0.0f, 1.0f};
    case Tag::Plugin:
      return plugin_param_range(inserts, param);
  }
  return {0.0f, 1.0f};
}

float row_value_at(float row_top, float row_height, std::pair<float, float> range, float y) {
  // A margin of 4 points at top and bottom makes both extremes easy to reach. In a row at 100 with
  // height 68, y 104 gives 1 and y 164 gives 0; y 134 gives 0.5, which in the range -60 to 12 is
  // -24. The row must be higher than 8 points, as the rest is the divisor.
  const float t = std::clamp((row_top + row_height - 4.0f - y) / (row_height - 8.0f), 0.0f, 1.0f);
  return range.first + (range.second - range.first) * t;
}

std::optional<std::pair<double, std::int64_t>> zoom_to_range(const model::Session& s, const EditRect& tl,
                                                             float anchor_x, float x) {
  // The range may be drawn in either direction.
  const float x_lo = std::min(anchor_x, x), x_hi = std::max(anchor_x, x);
  const double spp = s.edit.zoom.samples_per_px;
  const I64 o_lo = timebase::round_to_i64((static_cast<double>(x_lo) - tl.left) * spp);
  const I64 o_hi = timebase::round_to_i64((static_cast<double>(x_hi) - tl.left) * spp);
  const I64 s_lo = sat_add(s.edit.zoom.scroll, o_lo), s_hi = sat_add(s.edit.zoom.scroll, o_hi);
  if (!(s_lo < s_hi)) return std::nullopt;
  // Spreads the marked samples over the timeline's width: 200 points at 100 samples each are 20000
  // samples, which over 800 points gives 25 samples per point. The zoom does not go below 0.25.
  const double zoom =
      std::max(static_cast<double>(o_hi - o_lo) / static_cast<double>(tl.right - tl.left), 0.25);
  return std::pair{zoom, s_lo};
}

// ---- driver ----

bool timeline_step(UiApp& app, const TimelineInput& in) {
  // A MixStrip drag shares the same slot but is not driven here, so it must be left untouched.
  if (!app.timeline_drag || std::holds_alternative<drag::MixStrip>(*app.timeline_drag)) return false;
  const engine::SessionRef snapshot = app.engine().snapshot();
  const model::Session& s = *snapshot;
  if (!in.button_down) {
    // The drag is taken out before finish runs its commands, so the gesture is already over for
    // them and cannot finish twice.
    TimelineDrag taken = std::move(*app.timeline_drag);
    app.timeline_drag.reset();
    finish(app, s, in, taken);
    return false;
  }
  // With the button still down but no valid pointer, the drag waits unchanged for the next
  // position.
  if (!in.pointer) return false;
  EditView& view = app.edit_view;
  Frame f{app, s, in, 0, std::nullopt, 0, 0, false};
  f.x = (*in.pointer)[0];
  f.y = (*in.pointer)[1];
  f.pos = pointer_sample_position(s, view.timeline.left, f.x);
  f.row = timeline_row_under_pointer(view, f.y);

  bool scrolls = false;
  // Advancing may run commands; the drag is worked on in place and only
  // stays when nothing cleared it meanwhile.
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, drag::SelectRange> || std::is_same_v<T, drag::MoveClips>) {
          advance(f, d);
          scrolls = true;
        } else if constexpr (std::is_same_v<T, drag::TrimStart> || std::is_same_v<T, drag::TrimEnd>) {
          advance_trim(f, d);
        } else if constexpr (std::is_same_v<T, drag::FadeLength> || std::is_same_v<T, drag::FadeCurvature> ||
                             std::is_same_v<T, drag::Locate> || std::is_same_v<T, drag::DrawAutomation> ||
                             std::is_same_v<T, drag::MoveBreakpoint> || std::is_same_v<T, drag::CreateMidiClip>) {
          advance(f, d);
        }
      },
      *app.timeline_drag);
  // Only reset after the visit, because d refers into the variant and would dangle if the drag
  // were cleared inside it.
  if (f.clear) app.timeline_drag.reset();
  // Only selecting and moving clips scroll the view at the edges; an idle selection must not
  // scroll either.
  if (!scrolls || f.idle) return false;

  const EditRect& tl = view.timeline;
  // How far the pointer lies outside the timeline, with its direction; zero inside.
  const float dx = f.x - std::clamp(f.x, std::min(tl.left, tl.right), std::max(tl.left, tl.right));
  const float dy = f.y - std::clamp(f.y, std::min(tl.top, tl.bottom), std::max(tl.top, tl.bottom));
  if (dx == 0.0f && dy == 0.0f) return false;
  // The view moves by twelve times the overshoot per second: 20 points outside at 60 frames per
  // second scroll 4 points a frame. The cap of 0.1 s keeps one slow frame from causing a large
  // jump.
  const double speed = std::min(in.frame_interval, 0.1) * 12.0;
  if (dx != 0.0f) (void)app.run_command("view.scroll", Json{{"by_px", dx * speed}});
  // Allows scrolling 40 points past the content, and none when the content with that margin fits.
  const float limit = std::max(view.content_h - (tl.bottom - tl.top) + 40.0f, 0.0f);
  view.scroll_y = std::clamp(static_cast<float>(view.scroll_y + dy * speed), 0.0f, limit);
  // Asks for another frame, since scrolling must go on while the pointer rests outside and no new
  // input arrives.
  return true;
}

void timeline_ui(UiApp& app, GuiContext& ctx) {
  if (!app.timeline_drag) return;
  const ImGuiIO& io = ImGui::GetIO();
  TimelineInput in;
  if (ImGui::IsMousePosValid(&io.MousePos)) in.pointer = std::array<float, 2>{io.MousePos.x, io.MousePos.y};
  // Any mouse button keeps the drag going; it finishes once all of them are up.
  for (bool down : io.MouseDown) in.button_down = in.button_down || down;
  in.modifiers = frame_modifiers();
  // A frame time of zero would stop the edge scrolling, so a sixtieth of a second stands in for
  // it.
  in.frame_interval = io.DeltaTime > 0 ? io.DeltaTime : 1.0 / 60.0;
  in.plan = clip_plan_source(app);
  if (timeline_step(app, in)) ctx.request_repaint();
}

// ---- finished gestures ----

void place_insertion_point(UiApp& app, GuiContext* ctx, std::uint64_t track, std::int64_t position, bool extend) {
  const engine::SessionRef snapshot = app.engine().snapshot();
  const model::Session& s = *snapshot;
  const I64 p = s.snap_position(position);
  const auto& sel = s.edit.selected_tracks;
  Json params;
  if (extend && !sel.empty()) {
    const I64 s0 = s.edit.selection.start, e0 = s.edit.selection.end;
    // On a track already selected, the list of tracks is left out and only the range changes.
    if (std::find(sel.begin(), sel.end(), track) != sel.end()) {
      // From the start onwards the click moves the end, before it the start. With a selection from
      // 1000 to 2000, a click at 1500 gives 1000 to 1500 and one at 500 gives 500 to 2000.
      params = Json{{"start", p >= s0 ? s0 : std::min(p, e0)}, {"end", p >= s0 ? p : std::max(p, e0)}};
    } else {
      std::vector<std::uint64_t> tracks = sel;
      tracks.push_back(track);
      // Adding another track can only widen the range, never shorten it.
      params = Json{{"tracks", tracks}, {"start", std::min(p, s0)}, {"end", std::max(p, e0)}};
    }
  } else {
    params = Json{{"tracks", Json::array({track})}, {"start", p}};
  }
  // Compared after the command, so a click that changes nothing does not cost another frame.
  const std::uint64_t before = app.engine().revision();
  app.run_command("edit.select", std::move(params));
  // The frame being built shows the old insertion point: draw it again.
  if (app.engine().revision() != before && ctx) ctx->request_repaint();
}

std::optional<std::pair<std::int64_t, std::int64_t>> midi_clip_draw_range(const model::Session& s,
                                                                          std::uint64_t track_id, std::int64_t first,
                                                                          std::int64_t second) {
  const model::Track* track = s.track_by_id(track_id);
  if (!track) return std::nullopt;
  const auto bar = timebase::GridValue::note_value(timebase::NoteValue::Bar);
  const I64 lo = std::min(first, second), hi = std::max(first, second);
  // Widens the drag to whole bars on both sides before the neighbouring clips cut it back.
  I64 start = bar.floor(lo, s.sample_rate, s.tempo, s.frame_rate);
  I64 end = bar.floor(hi, s.sample_rate, s.tempo, s.frame_rate);
  // The first test covers a drag within one bar, the second one that ends inside a bar. With bars
  // of 96000 samples, 100000 to 200000 becomes 96000 to 288000, while a drag ending exactly on
  // 192000 stays there.
  if (end <= start || end < hi) end = bar.next_line(end, s.sample_rate, s.tempo, s.frame_rate);
  if (const model::Playlist* pl = track->active()) {
    for (const model::Clip& c : pl->clips) {
      const I64 c_end = sat_add(c.start, c.length);
      // Limits are judged from the press position: clips that end by then push the start forward,
      // clips that begin later pull the end back. The new clip thus fills at most the gap in which
      // the drag began.
      if (c_end <= first) start = std::max(start, c_end);
      if (c.start > first) end = std::min(end, c.start);
    }
  }
  const I64 a = std::min(start, end), b = std::max(start, end);
  if (!(a < b)) return std::nullopt;
  return std::pair{a, b};
}

void create_midi_clip_from_drag(UiApp& app, std::uint64_t track, std::int64_t first, std::int64_t second) {
  auto range = midi_clip_draw_range(app.engine().session(), track, first, second);
  if (!range) return;
  // The new clip's id is known only from the command's result, so selecting it has to wait for
  // this callback; after a failure the selection stays as it was.
  app.run_command("midi.new_clip", Json{{"track", track}, {"start", range->first}, {"end", range->second}},
                  [](UiApp& app, const CommandOutcome& made) {
                    if (!made) return;
                    Json clip = nullptr;
                    if (made->is_object() && made->contains("clip")) clip = (*made)["clip"];
                    app.run_command("edit.select", Json{{"clips", Json::array({clip})}});
                  });
}

void run_spot_request(UiApp& app, std::optional<SpotRequest> request) {
  if (!request) return;
  const model::Session& s = app.engine().session();
  // In Spot mode nothing moves yet: the request goes into a dialog. In other modes it becomes a
  // command at once, if spot_command yields one.
  if (s.edit.edit_mode == model::EditMode::Spot) {
    app.dialog = ModalDialog(modal::Spot{std::move(*request)});
    return;
  }
  if (auto command = spot_command(*request, s)) app.run_command(command->first, std::move(command->second));
}

void run_zoom_toggle(UiApp& app) {
  const EditRect& tl = app.edit_view.timeline;
  app.run_command("view.zoom_toggle", Json{{"width_px", double_json(static_cast<double>(tl.right) - tl.left)},
                                           {"height_px", double_json(static_cast<double>(tl.bottom) - tl.top)}});
}

void fill_timeline_width(const UiApp& app, std::string_view id, Json& params) {
  // Only these two commands get the width filled in. A width given by the caller is kept, and a
  // timeline without a width adds none.
  if (id != "view.zoom_fit" && id != "view.zoom_to_selection") return;
  if (params.is_null()) params = Json::object();
  const float width = app.edit_view.timeline.width();
  if (!params.is_object() || params.contains("width_px") || !(width > 0.0f)) return;
  params["width_px"] = static_cast<double>(width);
}

// ---- track selection ----

std::vector<std::uint64_t> track_click_selection(const std::vector<std::uint64_t>& selected, std::uint64_t t,
                                                 const Modifiers& m, const std::vector<std::uint64_t>& order) {
  std::vector<std::uint64_t> s = selected;
  // The command key toggles the clicked track and takes precedence over shift.
  if (m.command) {
    if (std::find(s.begin(), s.end(), t) != s.end()) {
      std::erase(s, t);
    } else {
      s.push_back(t);
    }
    return s;
  }
  // Shift extends the selection from the nearest selected track to the clicked one, measured in
  // the given order.
  if (m.shift && !order.empty()) {
    const auto l_it = std::find(order.begin(), order.end(), t);
    if (l_it != order.end()) {
      const auto l = static_cast<std::ptrdiff_t>(l_it - order.begin());
      std::optional<std::ptrdiff_t> g;
      for (std::uint64_t member : s) {
        const auto it = std::find(order.begin(), order.end(), member);
        if (it == order.end()) continue;
        const auto gi = static_cast<std::ptrdiff_t>(it - order.begin());
        // With tracks 1 to 6 in order and 1 and 5 selected, a click on 4 starts from 5, one step
        // away, rather than from 1. On a tie the one earlier in the selection is kept.
        if (!g || std::abs(gi - l) < std::abs(*g - l)) g = gi;
      }
      if (g) {
        const auto added =
            collect_selected_ids(order, static_cast<std::size_t>(*g), static_cast<std::size_t>(l), s);
        // Added at the end, so the tracks already selected stay in their order.
        s.insert(s.end(), added.begin(), added.end());
        return s;
      }
    }
  }
  // Also the result of a shift click when the clicked track, or every selected one, is absent from
  // the order.
  return {t};
}

Modifiers frame_modifiers() {
  const ImGuiIO& io = ImGui::GetIO();
  Modifiers m;
  m.alt = io.KeyAlt;
  m.ctrl = io.KeyCtrl;
  m.shift = io.KeyShift;
  m.mac_cmd = io.KeySuper;
  // The platform's main shortcut key: Super with macOS behaviour, Ctrl otherwise. The gestures
  // test this field instead of a physical key.
  m.command = io.ConfigMacOSXBehaviors ? io.KeySuper : io.KeyCtrl;
  return m;
}

void select_track_click(UiApp& app, std::uint64_t track, const Modifiers& modifiers,
                        const std::vector<std::uint64_t>& order) {
  auto s = track_click_selection(app.engine().session().edit.selected_tracks, track, modifiers, order);
  app.run_command("edit.select", Json{{"tracks", s}});
}

}  // namespace ostrel::ui_shell
