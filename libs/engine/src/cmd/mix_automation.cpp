// The automation rows of the mix group: breakpoints, written ranges,
// clearing, thinning, writing the strip's values into lanes, copying volume
// into a send, and moving gain between the volume lane and clip gain.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using model::AutomationLane;
using model::AutomationPoint;
using model::AutoParam;
using platform::sat_add;
using platform::sat_sub;

// A read-only copy of a lane's points with the lane's interpolation.
struct Curve {
  AutomationLane lane;
  float fallback = 0.0f;
  float at(std::int64_t t) const { return lane.value_at(t, fallback); }
};

Curve volume_curve(const model::Track& track) {
  Curve c;
  c.lane.param = AutoParam::volume();
  if (const AutomationLane* l = track.automation_lane(AutoParam::volume())) c.lane.points = l->points;
  c.fallback = track.mixer.volume_db;
  return c;
}

bool overlaps(const model::Clip& c, std::int64_t start, std::int64_t end) { return c.start < end && c.end() > start; }

// Variant, then slot or index, then plug-in parameter id by bytes.
bool param_less(const AutoParam& a, const AutoParam& b) {
  const int sa = a.has_slot() ? a.slot : 0;
  const int sb = b.has_slot() ? b.slot : 0;
  const std::string_view pa = a.tag == AutoParam::Tag::Plugin ? std::string_view(a.param) : std::string_view();
  const std::string_view pb = b.tag == AutoParam::Tag::Plugin ? std::string_view(b.param) : std::string_view();
  return std::tie(a.tag, sa, pa) < std::tie(b.tag, sb, pb);
}

}  // namespace

CommandResult automation_set_point(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.set_point";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto param = parse_automation_param(p, id);
  if (!param) return tl::unexpected(param.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  auto from = parse_position_arg(e, id, p, "from");
  if (!from) return tl::unexpected(from.error());
  const auto value = number_param(p, "value");
  if (!value) return refuse(id, "`value` required");

  model::Session& s = e.session_mut();
  const std::int64_t pos = std::max<std::int64_t>(at->value_or(s.edit.selection.start), 0);
  const float v = static_cast<float>(*value);
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    AutomationLane& lane = track->automation_lane_mut(*param);
    // A stroke from `from` replaces the points it crossed.
    if (*from && **from < pos) lane.remove_range(sat_add(**from, 1), pos);
    lane.set_point(pos, v);
  }
  return Json{{"at", pos}, {"value", v}};
}

CommandResult automation_write_range(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.write_range";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto param = parse_automation_param(p, id);
  if (!param) return tl::unexpected(param.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto value = number_param(p, "value");
  if (!value) return refuse(id, "`value` required");

  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    // An empty lane sits on the strip's present setting outside the range.
    const float fallback = track_current_value(*track, *param);
    track->automation_lane_mut(*param).write_range(range->first, range->second, static_cast<float>(*value), fallback);
  }
  return Json::object();
}

CommandResult automation_clear(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.clear";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<AutoParam> filter;
  if (param_str(p, "param")) {
    auto param = parse_automation_param(p, id);
    if (!param) return tl::unexpected(param.error());
    filter = *param;
  }
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());

  model::Session& s = e.session_mut();
  std::uint64_t removed = 0;
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    for (auto& lane : track->automation) {
      if (filter && !(lane.param == *filter)) continue;
      if (range->first < range->second) {
        removed += lane.remove_range(range->first, range->second);
      } else {
        removed += lane.points.size();
        lane.points.clear();
      }
    }
  }
  return Json{{"removed", removed}};
}

namespace {

CommandResult thin_automation(Engine& e, const Json& p, bool all) {
  std::vector<std::uint64_t> targets;
  if (all) {
    for (const auto& t : e.session().tracks) targets.push_back(t.id);
  } else {
    auto resolved = resolve_tracks_arg(e, "automation.thin", p);
    if (!resolved) return tl::unexpected(resolved.error());
    targets = std::move(*resolved);
  }
  auto given = number_param(p, "tolerance");
  const double tolerance = std::clamp(given && std::isfinite(*given) ? *given : 0.1, 0.0, 100.0);

  model::Session& s = e.session_mut();
  std::uint64_t removed = 0;
  for (std::uint64_t t : targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    for (auto& lane : track->automation) removed += lane.thin(static_cast<float>(tolerance));
  }
  return Json{{"removed", removed}};
}

CommandResult write_automation_to(Engine& e, const Json& p, bool all) {
  const std::string_view id = all ? "automation.write_to_all" : "automation.write_to_current";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());

  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    std::vector<AutoParam> params;
    if (all) {
      params = {AutoParam::volume(), AutoParam::pan(0), AutoParam::mute()};
      const std::vector<AutoParam> lanes = lanes_to_params_in_place(track->automation);
      params.insert(params.end(), lanes.begin(), lanes.end());
      std::stable_sort(params.begin(), params.end(), param_less);
      params.erase(std::unique(params.begin(), params.end()), params.end());
    } else {
      params = {AutoParam::parse(track->view).value_or(AutoParam::volume())};
    }
    for (const auto& param : params) {
      const float x = track_current_value(*track, param);
      track->automation_lane_mut(param).write_range(range->first, range->second, x, x);
    }
  }
  return Json::object();
}

}  // namespace

CommandResult automation_thin(Engine& e, const Json& p) { return thin_automation(e, p, false); }
CommandResult automation_thin_all(Engine& e, const Json& p) { return thin_automation(e, p, true); }
CommandResult automation_write_to_current(Engine& e, const Json& p) { return write_automation_to(e, p, false); }
CommandResult automation_write_to_all(Engine& e, const Json& p) { return write_automation_to(e, p, true); }

CommandResult automation_copy_to_send(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.copy_to_send";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::size_t slot = 0;
  if (auto it = p.find("send"); it != p.end() && !it->is_null()) {
    auto given = slot_index_arg(p, "send");
    if (!given) return refuse(id, fmt::format("`send` must be 0..{} or a..{}", 9, "j"));
    slot = *given;
  }

  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    std::vector<AutomationPoint> points;
    if (const AutomationLane* volume = track->automation_lane(AutoParam::volume())) points = volume->points;
    AutomationLane& lane = track->automation_lane_mut(AutoParam::send_level(static_cast<std::uint8_t>(slot)));
    if (points.empty()) {
      lane.set_point(0, track->mixer.volume_db);
    } else {
      for (const auto& pt : points) lane.set_point(pt.at, pt.value);
    }
  }
  return Json::object();
}

CommandResult automation_clip_gain_to_volume(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.clip_gain_to_volume";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;

  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    const Curve vol = volume_curve(*track);
    std::vector<AutomationPoint> boundary;
    std::vector<AutomationPoint> fresh;
    if (model::Playlist* playlist = track->active()) {
      for (auto& clip : playlist->clips) {
        if (!overlaps(clip, start, end)) continue;
        const std::int64_t cs = clip.start;
        const std::int64_t ce = clip.end();
        if (cs > 0) boundary.push_back({cs - 1, vol.at(cs - 1)});
        boundary.push_back({ce, vol.at(ce)});
        const std::int64_t last = sat_sub(ce, 1);
        std::vector<std::int64_t> times{cs, last};
        for (const auto& g : clip.gain_env) {
          const std::int64_t abs = sat_add(cs, g.at);
          if (cs < abs && abs < last) times.push_back(abs);
        }
        for (const auto& pt : vol.lane.points) {
          if (cs < pt.at && pt.at < last) times.push_back(pt.at);
        }
        for (std::int64_t x : times) {
          fresh.push_back({x, vol.at(x) + clip.gain_db + clip.envelope_at(sat_sub(x, cs))});
        }
        clip.gain_db = 0.0f;
        clip.gain_env.clear();
      }
    }
    // Later points win: a clip's own point beats a neighbour's boundary point.
    AutomationLane& lane = track->automation_lane_mut(AutoParam::volume());
    for (const auto& pt : boundary) lane.set_point(pt.at, pt.value);
    for (const auto& pt : fresh) lane.set_point(pt.at, pt.value);
  }
  return Json::object();
}

namespace {

// The clip's new envelope carrying the lane's movement over [lo, hi).
std::vector<model::GainPoint> envelope_with_volume(const model::Clip& clip, const Curve& vol, float fader,
                                                   std::int64_t lo, std::int64_t hi) {
  const std::int64_t cs = clip.start;
  const std::int64_t ce = clip.end();
  const std::int64_t rlo = lo - cs;
  const std::int64_t rhi = hi - cs;
  auto env = [&](std::int64_t r) { return clip.envelope_at(r); };
  std::vector<model::GainPoint> pts;
  for (const auto& g : gain_points_outside_window(clip.gain_env, clip, rlo, rhi, hi)) pts.push_back({g.at, g.value});
  if (rlo > 0) pts.push_back({rlo - 1, env(rlo - 1)});
  pts.push_back({rlo, env(rlo) + vol.at(lo) - fader});
  for (const auto& pt : vol.lane.points) {
    if (lo < pt.at && pt.at < hi) pts.push_back({pt.at - cs, env(pt.at - cs) + vol.at(pt.at) - fader});
  }
  for (const auto& g : clip.gain_env) {
    if (rlo < g.at && g.at < rhi) pts.push_back({g.at, env(g.at) + vol.at(sat_add(g.at, cs)) - fader});
  }
  if (lo < hi - 1) pts.push_back({hi - 1 - cs, env(hi - 1 - cs) + vol.at(hi - 1) - fader});
  if (hi < ce) pts.push_back({rhi, env(rhi)});

  std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // Of several points at one position the one added last stays.
  std::vector<model::GainPoint> out;
  for (const auto& pt : pts) {
    if (!out.empty() && out.back().at == pt.at) {
      out.back() = pt;
    } else {
      out.push_back(pt);
    }
  }
  return out;
}

}  // namespace

CommandResult automation_volume_to_clip_gain(Engine& e, const Json& p) {
  constexpr std::string_view id = "automation.volume_to_clip_gain";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;

  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    const AutomationLane* existing = track->automation_lane(AutoParam::volume());
    if (!existing || existing->points.empty()) continue;
    const float fader = track->mixer.volume_db;
    const Curve vol = volume_curve(*track);

    bool clips_inside = true;
    if (model::Playlist* playlist = track->active()) {
      for (auto& clip : playlist->clips) {
        if (!(start <= clip.start && clip.end() <= end)) clips_inside = false;
        if (!overlaps(clip, start, end)) continue;
        const std::int64_t lo = std::max(start, clip.start);
        const std::int64_t hi = std::min(clip.end(), end);
        if (lo < hi) clip.gain_env = envelope_with_volume(clip, vol, fader, lo, hi);
      }
    }
    const bool points_inside = std::all_of(vol.lane.points.begin(), vol.lane.points.end(),
                                           [&](const AutomationPoint& pt) { return start <= pt.at && pt.at < end; });

    AutomationLane& lane = track->automation_lane_mut(AutoParam::volume());
    if (clips_inside && points_inside) {
      lane.remove_range(start, end);
      continue;
    }
    const float before = start >= 1 ? vol.at(start - 1) : 0.0f;
    const float after = vol.at(end);
    lane.remove_range(start, end);
    if (start >= 1) lane.set_point(start - 1, before);
    lane.set_point(start, fader);
    if (start < end - 1) lane.set_point(end - 1, fader);
    lane.set_point(end, after);
  }
  return Json::object();
}

}  // namespace ostrel::engine::cmd
