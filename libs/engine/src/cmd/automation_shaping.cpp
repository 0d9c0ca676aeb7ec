// Automation shaped from the current control values (trim and glide) and
// level moved between clip gain and volume automation (coalesce).
#include <algorithm>
#include <cmath>

#include "edit_common.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;
using model::AutoParam;

// With pan_only, up to two pans are added even if they have no automation yet, so a first trim or
// glide can create their lanes. The search keeps a pan already listed from being shaped and
// counted twice.
std::vector<AutoParam> params_to_shape(const model::Track& t, bool pan_only) {
  auto params = automation_params_for_all(t.automation, pan_only);
  if (pan_only) {
    const std::size_t pans = std::min<std::size_t>(t.mixer.pan.size(), 2);
    for (std::size_t j = 0; j < pans; ++j) {
      const AutoParam pan = AutoParam::pan(static_cast<std::uint8_t>(j));
      if (std::find(params.begin(), params.end(), pan) == params.end()) params.push_back(pan);
    }
  }
  return params;
}

// Writes the current control value x into the range s to u. Trim shifts the existing curve so that
// it equals x at s; glide replaces it with a ramp ending at x. Points placed just outside the
// range hold the old curve there.
void shape_lane(model::Track& t, const AutoParam& param, std::int64_t s, std::int64_t u, bool glide) {
  const float x = track_current_value(t, param);
  model::AutomationLane& lane = t.automation_lane_mut(param);
  auto at = [&](std::int64_t pos) { return lane_value_at(&lane, pos, x); };
  // All four values must be read before any point is removed or set, because each edit changes
  // what the lane gives at these positions.
  const float before = at(sat_sub(s, 1)), first = at(s), after = at(u), last = at(sat_sub(u, 1));
  // A glide ramps from the old value at S to the current value at U, then
  // returns to the old curve one sample later.
  if (glide) lane.remove_range(s, sat_add(u, 2));
  // At s = 0 there is no earlier sample to hold.
  if (s >= 1) lane.set_point(s - 1, before);
  if (glide) {
    lane.set_point(s, first);
    lane.set_point(u, x);
    lane.set_point(sat_add(u, 1), after);
    return;
  }
  lane.set_point(s, first);
  // For a range of 100 to 200 the trim fixes points at 99, 100, 199 and 200. The one at 199
  // carries the shift right up to the edge; without it the curve would start sloping back from the
  // last point inside.
  lane.set_point(sat_sub(u, 1), last);
  lane.set_point(u, after);
  const float lo = param.min_value(), hi = param.max_value();
  for (auto& pt : lane.points) {
    // If the curve is -6 at s and x is -2, everything inside rises by 4, so -10 becomes -6. The
    // clamp flattens values that would leave the parameter's range. The point at u is excluded and
    // keeps its old value.
    if (s <= pt.at && pt.at < u) pt.value = std::clamp(pt.value + (x - first), lo, hi);
  }
}

bool holds_audio(const model::Clip& c) { return std::holds_alternative<model::AudioContent>(c.content); }

}  // namespace

CommandResult automation_to_all(Engine& e, const Json& p, bool glide, bool pan_only, std::string_view id) {
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [s, u] = *range;
  if (s >= u) return bad(id, "the selection is empty");
  // Taken once the arguments have been accepted, so a bad request changes nothing.
  model::Session& session = e.session_mut();
  std::size_t lanes = 0;
  for (std::uint64_t t : *tracks) {
    model::Track* track = session.track_by_id(t);
    if (!track) continue;
    for (const AutoParam& param : params_to_shape(*track, pan_only)) {
      shape_lane(*track, param, s, u, glide);
      ++lanes;
    }
  }
  Json out = Json::object();
  out["lanes"] = lanes;
  return out;
}

// Samples the combined level of volume and clip gain at every position where either may bend,
// writes that as the new volume lane, then clears the clips' gain. Tracks without clip gain are
// left as they are.
CommandResult edit_coalesce_clip_gain_to_volume(Engine& e, const Json& p) {
  auto tracks = resolve_tracks_arg(e, "edit.automation_coalesce_clip_gain_to_volume", p);
  if (!tracks) return tl::unexpected(tracks.error());
  model::Session& s = e.session_mut();
  std::size_t folded = 0;
  for (std::uint64_t t : *tracks) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    const auto gained = clips_with_clip_gain(active_clips(*track));
    if (gained.empty()) continue;
    const model::AutomationLane* existing = track->automation_lane(AutoParam::volume());
    std::optional<model::AutomationLane> volume;
    // A copy, so the old curve doesn't depend on the lane that is emptied and refilled below.
    if (existing) volume = *existing;
    const float fader = track->mixer.volume_db;

    std::vector<std::int64_t> positions;
    if (volume) {
      for (const auto& pt : volume->points) positions.push_back(pt.at);
    }
    for (const auto& c : gained) {
      // Around each clip the lane takes the level there without the clip's
      // gain, so the gain stops where the clip does.
      if (c.start >= 1) positions.push_back(c.start - 1);
      positions.push_back(c.start);
      positions.push_back(sat_sub(c.end(), 1));
      positions.push_back(c.end());
      // Gain points count from the clip's start: one at 20 in a clip at 100 lands on 120.
      for (const auto& g : c.gain_env) positions.push_back(sat_add(c.start, g.at));
    }
    // unique drops equal neighbours only, so the sort must come first. Duplicates are normal:
    // clips 100 to 200 and 200 to 300 both add 199 and 200.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const auto curve = volume_with_clip_gain_at(positions, volume ? &*volume : nullptr, fader, gained);

    model::AutomationLane& lane = track->automation_lane_mut(AutoParam::volume());
    lane.points.clear();
    // Positions before the timeline start are raised to 0.
    for (const auto& pt : curve) lane.set_point(std::max<std::int64_t>(pt.at, 0), pt.value);
    if (model::Playlist* list = track->active()) {
      for (auto& c : list->clips) {
        const bool in = std::any_of(gained.begin(), gained.end(), [&](const model::Clip& g) { return g.id == c.id; });
        if (!in) continue;
        // The gain is now part of the volume lane; left in place it would be applied twice.
        c.gain_db = 0.0f;
        c.gain_env.clear();
        ++folded;
      }
    }
  }
  Json out = Json::object();
  out["clips"] = folded;
  return out;
}

// The reverse fold: volume automation and fader level go into the gain envelopes of the audio
// clips on the active playlist. Tracks that are neither audio nor video keep their volume and
// fader.
CommandResult edit_coalesce_volume_to_clip_gain(Engine& e, const Json& p) {
  auto tracks = resolve_tracks_arg(e, "edit.automation_coalesce_volume_to_clip_gain", p);
  if (!tracks) return tl::unexpected(tracks.error());
  model::Session& s = e.session_mut();
  std::size_t given = 0;
  for (std::uint64_t t : *tracks) {
    model::Track* track = s.track_by_id(t);
    if (!track || (track->kind != model::TrackKind::Audio && track->kind != model::TrackKind::Video)) continue;
    model::Playlist* list = track->active();
    if (!list) continue;
    std::optional<model::AutomationLane> volume;
    if (const auto* lane = track->automation_lane(AutoParam::volume())) volume = *lane;
    const float fader = track->mixer.volume_db;
    for (auto& c : list->clips) {
      if (!holds_audio(c)) continue;
      // Positions here count from the clip's start, with 0 and the length always present so the
      // envelope spans the clip. A volume point at 150 in a clip starting at 100 becomes 50.
      std::vector<std::int64_t> positions{0, c.length};
      for (const auto& g : c.gain_env) positions.push_back(g.at);
      if (volume) {
        for (const auto& pt : volume->points) {
          if (c.start <= pt.at && pt.at < c.end()) positions.push_back(pt.at - c.start);
        }
      }
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      set_clip_gain_envelope(c, clip_gain_with_volume_at(positions, c, volume ? &*volume : nullptr, fader));
      ++given;
    }
    // Done after the last clip, once the level has been handed over. Removing the lanes and
    // setting the fader to 0 dB keeps it from being applied a second time.
    remove_volume_lanes(track->automation);
    track->mixer.volume_db = 0.0f;
  }
  Json out = Json::object();
  out["clips"] = given;
  return out;
}

}  // namespace ostrel::engine::cmd
