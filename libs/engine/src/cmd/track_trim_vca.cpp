// Trim and VCA automation folded into volume automation, and aux inputs
// turned into routing folders.
#include <algorithm>
#include <cmath>
#include <set>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "track_more_handlers.hpp"

namespace ostrel::engine::cmd {

namespace {

using model::AutomationLane;
using model::AutoParam;

// Adds lane `other` (or, when it has no points, the level `level`) to the
// track's volume: written as volume automation at every breakpoint of both
// lanes, or into the fader when neither lane has any.
void fold_into_volume(model::Track& track, const AutomationLane& other, float level) {
  // The fader level stands in for the track's own curve when it has no volume points, just as
  // `level` does for `other`.
  const float base = track.mixer.volume_db;
  std::optional<AutomationLane> own;
  // The lane is copied because its points are cleared below before the sums are written back. A
  // lane without points counts as no lane.
  if (const AutomationLane* l = track.automation_lane(AutoParam::volume()); l && !l->points.empty()) own = *l;
  // The set sorts the times and drops duplicates, so a breakpoint at the same time in both lanes
  // gives one summed point.
  std::set<std::int64_t> times;
  for (const auto& pt : other.points) times.insert(pt.at);
  if (own) {
    for (const auto& pt : own->points) times.insert(pt.at);
  }
  if (times.empty()) {
    // With no breakpoints on either side the two levels are simply added in dB and kept within the
    // fader's range: -6 and -3 give -9, while 10 and 5 stop at 12.
    track.mixer.volume_db = std::clamp(base + level, -144.0f, 12.0f);
    return;
  }
  const std::vector<std::int64_t> positions(times.begin(), times.end());
  // The sums must be complete before the volume lane is cleared. Each position gets a value from
  // both sides, read from the curve or from the constant level where there is no curve.
  const auto sums = sum_lane_curves_at(positions, own ? &*own : nullptr, base, &other, level);
  AutomationLane& lane = track.automation_lane_mut(AutoParam::volume());
  lane.points.clear();
  for (const auto& pt : sums) lane.set_point(pt.at, pt.value);
}

}  // namespace

CommandResult track_trim_automation_write(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.trim_automation_write";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  if (range->first >= range->second) return refuse(id, "the selection is empty");
  const auto db = number_param(p, "db");
  // The finite check has to come before the clamp, since NaN passes through std::clamp unchanged
  // and would end up in the lane.
  if (!db || !std::isfinite(*db)) return refuse(id, "`db` required");

  model::Session& s = e.session_mut();
  // Trim reaches above the fader's range; the lane keeps it as given.
  const float value = static_cast<float>(std::clamp(*db, -144.0, 24.0));
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) {
      track->automation_lane_mut(AutoParam::trim()).write_range(range->first, range->second, value, 0.0f);
    }
  }
  // Reports the value after limiting, so a request for 30 dB answers 24.
  return Json{{"db", value}};
}

// Moves each target's trim automation into its volume automation and then removes the trim lanes,
// so that the trim is not applied twice.
CommandResult track_coalesce_trim(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.coalesce_trim", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::uint64_t count = 0;
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    const AutomationLane* trim = track->automation_lane(AutoParam::trim());
    if (!trim) continue;
    if (!trim->points.empty()) {
      // The fold works from a copy, so the trim curve does not depend on the track's lanes while
      // that same track is being rewritten.
      const AutomationLane copy = *trim;
      fold_into_volume(*track, copy, 0.0f);
      ++count;
    }
    // A trim lane without points is removed too, but it does not add to `count`, as there was
    // nothing to fold.
    remove_trim_lanes(track->automation);
  }
  return Json{{"tracks", count}};
}

CommandResult track_coalesce_vca(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.coalesce_vca";
  auto targets = resolve_tracks_or_selection(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::vector<std::uint64_t> masters;
  // With no targets at all every VCA track in the session is used. If there are targets but none
  // is a VCA, `masters` stays empty and the command is refused.
  if (targets->empty()) {
    masters = vca_track_ids(e.session().tracks);
  } else {
    for (std::uint64_t t : *targets) {
      const model::Track* track = e.session().track_by_id(t);
      if (track && track->kind == model::TrackKind::Vca) masters.push_back(t);
    }
  }
  if (masters.empty()) return refuse(id, "select a VCA master");

  model::Session& s = e.session_mut();
  Json coalesced = Json::array();
  for (std::uint64_t v : masters) {
    model::Track* vca = s.track_by_id(v);
    if (!vca) continue;
    // The lane starts as a volume lane without points. If the VCA has no volume automation it
    // stays that way, and fold_into_volume falls back on `level`: a VCA at -3 dB lowers a member's
    // fader from -6 to -9 when that member has no automation either.
    AutomationLane lane;
    lane.param = AutoParam::volume();
    if (const AutomationLane* l = vca->automation_lane(AutoParam::volume())) lane = *l;
    const float level = vca->mixer.volume_db;
    // The members are listed by id, and each one receives the VCA's contribution before the VCA
    // itself is reset.
    const auto members = vca_member_ids(s.tracks, v);
    for (std::uint64_t m : members) {
      if (model::Track* member = s.track_by_id(m)) fold_into_volume(*member, lane, level);
    }
    vca = s.track_by_id(v);
    // Once the members carry the contribution, the VCA must go neutral, with no volume lanes and
    // its fader at 0 dB, or its level would count twice. The VCA remains in the session and keeps
    // its members.
    remove_volume_lanes(vca->automation);
    vca->mixer.volume_db = 0.0f;
    coalesced.push_back(Json{{"vca", v}, {"members", members}});
  }
  return Json{{"coalesced", std::move(coalesced)}};
}

CommandResult track_convert_aux_to_folder(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.convert_aux_to_folder";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  Json converted = Json::array();
  for (std::uint64_t t : *targets) {
    model::Track* aux = s.track_by_id(t);
    // Targets of another kind are passed over, and the command is refused only if no aux input was
    // among them.
    if (!aux || aux->kind != model::TrackKind::Aux) continue;
    aux->kind = model::TrackKind::Folder;
    aux->folder_open = true;
    std::vector<std::uint64_t> members;
    // The tracks that feed the aux, those whose output is the bus it listens to, become the
    // folder's members. An aux without an input bus is still converted, with 0 members.
    if (const auto bus = track_input_bus(s, t)) {
      const model::Track& folder = *s.track_by_id(t);
      for (const auto& other : s.tracks) {
        if (other.id == t || !(other.mixer.output == model::Route::to_bus(*bus))) continue;
        // A folder that holds the aux cannot also lie inside it.
        if (is_nested_in(s.tracks, folder, other.id)) continue;
        members.push_back(other.id);
      }
      // Members are gathered as ids first and changed only after the loop over `s.tracks` ends.
      // The `folder` link is set on each before place_tracks_in_folder arranges them in the track
      // list.
      for (std::uint64_t m : members) s.track_by_id(m)->folder = t;
      place_tracks_in_folder(s, t, members);
    }
    converted.push_back(Json{{"track", t}, {"members", members.size()}});
  }
  if (converted.empty()) return refuse(id, "select one or more aux input tracks");
  return Json{{"converted", std::move(converted)}};
}

}  // namespace ostrel::engine::cmd
