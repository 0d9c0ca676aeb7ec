// Automation alone (no clips) cut or copied to the clipboard.
#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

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
  return false;
}

}  // namespace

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

}  // namespace ostrel::engine::cmd
