// Automation alone (no clips) cut or copied to the clipboard, and pasted
// into one chosen lane per track.
#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// Compares the tag alone, so Pan takes in the lanes of all pans and Plugin those of every plug-in
// parameter.
bool matches(LaneKind kind, const model::AutomationLane& lane) {
  using Tag = model::AutoParam::Tag;
  switch (kind) {
    case LaneKind::All:
      return true;
    case LaneKind::Pan:
      return lane.param.tag == Tag::Pan;
    case LaneKind::Plugin:
      return lane.param.tag == Tag::Plugin;
  }
  // An enum can hold a value outside its named ones; such a kind matches no lane.
  return false;
}

// A copied value of parameter `from` in the range of `to`: kept between
// like parameters and for plug-in parameters, else mapped range to range.
float map_value(float v, const model::AutoParam& from, const model::AutoParam& to) {
  using Tag = model::AutoParam::Tag;
  if (from == to || (from.tag == to.tag && (from.tag == Tag::Volume || from.tag == Tag::Mute))) return v;
  if (from.tag == Tag::Plugin || to.tag == Tag::Plugin) return v;
  const float fmin = from.min_value(), fmax = from.max_value();
  const float tmin = to.min_value(), tmax = to.max_value();
  // Written as negated comparisons so that NaN limits are caught along with empty ranges, which
  // would divide by zero below.
  if (!(fmax > fmin) || !(tmax > tmin)) return v;
  // Keeps the relative place in the range: 0.5 in -1 to 1 lies at 0.75, which in 0 to 10 becomes
  // 7.5.
  return (tmax - tmin) * ((v - fmin) / (fmax - fmin)) + tmin;
}

// The lane with the most points; the last of equals.
const model::AutomationLane* fullest_lane(const std::vector<model::AutomationLane>& lanes) {
  const model::AutomationLane* best = nullptr;
  for (const auto& lane : lanes) {
    // The >= lets a later lane win a tie. A lane without points can still be returned, so callers
    // must check for that as well as for null.
    if (!best || lane.points.size() >= best->points.size()) best = &lane;
  }
  return best;
}

}  // namespace

// The board is filled from the session before anything is removed, and stored only at the end, so
// a rejected request leaves the previous clipboard in place. Copying never asks for the mutable
// session.
CommandResult cut_or_copy_automation(Engine& e, const Json& p, LaneKind kind, bool cut, std::string_view id) {
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  auto [start, end] = *range;
  if (start >= end) return bad(id, "the selection is empty");

  Clipboard board = clipboard_for_range(e.session(), start, end);
  std::size_t lanes = 0;
  for (std::uint64_t t : *tracks) {
    std::vector<model::AutomationLane> list;
    if (const model::Track* track = e.session().track_by_id(t)) {
      list = automation_window_lanes(track->automation, kind, start, end);
    }
    lanes += list.size();
    // One entry per requested track goes into both lists, even for a track that isn't found, so
    // the same index means the same track in each.
    board.clips.emplace_back();
    board.automation.push_back(std::move(list));
  }
  board.automation_only = true;

  if (cut) {
    model::Session& s = e.session_mut();
    for (std::uint64_t t : *tracks) {
      model::Track* track = s.track_by_id(t);
      if (!track) continue;
      for (auto& lane : track->automation) {
        if (matches(kind, lane)) lane.remove_range(start, end);
      }
    }
  }
  e.clipboard_mut() = std::move(board);
  Json out = Json::object();
  out["lanes"] = lanes;
  out["length"] = platform::sat_sub(end, start);
  return out;
}

// Each target track gets one copied lane, the fullest of its source entry, written over the pasted
// span. Copied points are offsets from the paste position.
CommandResult edit_paste_to_current_automation(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste_to_current_automation";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  // Without an "at" argument the paste goes to the selection start; negative positions are raised
  // to 0.
  const std::int64_t pos = std::max<std::int64_t>(at->value_or(e.session().edit.selection.start), 0);
  std::optional<model::AutoParam> chosen;
  if (auto text = param_str(p, "param")) {
    chosen = model::AutoParam::parse(*text);
    if (!chosen) return bad(id, fmt::format("unknown automation param `{}`", platform::quoted_text(*text)));
  }

  const Clipboard board = e.clipboard();
  model::Session& s = e.session_mut();
  // Sources repeat when there are more tracks than entries: two entries over five tracks are used
  // as 0, 1, 0, 1, 0. With an empty board m is 1, which keeps the modulo defined, and the test in
  // the loop then skips every track.
  const std::size_t n = board.automation.size(), m = std::max<std::size_t>(n, 1);
  const std::int64_t end = platform::sat_add(pos, board.length);
  std::size_t points = 0;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    if (i % m >= n) continue;
    const model::AutomationLane* copied = fullest_lane(board.automation[i % m]);
    model::Track* track = s.track_by_id((*tracks)[i]);
    // Checked before the target lane is touched, so a track with nothing to receive keeps its
    // automation.
    if (!copied || copied->points.empty() || !track) continue;
    // A named parameter applies to all tracks; otherwise each track uses the lane its view names,
    // or volume if the view names none.
    const model::AutoParam target =
        chosen ? *chosen : model::AutoParam::parse(track->view).value_or(model::AutoParam::volume());
    model::AutomationLane& lane = track->automation_lane_mut(target);
    // The whole copied length is cleared, not just the stretch between the first and last copied
    // points, so old points don't mix with the pasted curve.
    lane.remove_range(pos, end);
    for (const auto& pt : copied->points) {
      lane.set_point(platform::sat_add(pos, pt.at), map_value(pt.value, copied->param, target));
      ++points;
    }
  }
  Json out = Json::object();
  out["points"] = points;
  return out;
}

// Lanes without points don't count, since pasting them would write nothing.
Availability require_copied_automation(const Engine& e) {
  for (const auto& list : e.clipboard().automation) {
    for (const auto& lane : list) {
      if (!lane.points.empty()) return {};
    }
  }
  return tl::unexpected(std::string("no automation has been copied"));
}

}  // namespace ostrel::engine::cmd
