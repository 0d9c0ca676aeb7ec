// Sync points and quantizing clips to the grid by them.
#include <algorithm>

#include "clip_handlers.hpp"
#include "edit_common.hpp"
#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

// Sets, removes and uses the sync points of clips. A sync point is stored as an offset from the
// clip's start, and 0 stands for none, which is what both the removal and the availability check
// test for. Quantizing works in two passes: it first collects a grid offset for each clip from the
// untouched session, then shifts the clips one by one.
CommandResult clip_identify_sync_point(Engine& e, const Json& p) {
  auto at = parse_position_arg(e, "clip.identify_sync_point", p, "at");
  if (!at) return tl::unexpected(at.error());
  const std::int64_t pos = at->value_or(e.session().edit.selection.start);
  auto ids_arg = resolve_clips_arg(e, "clip.identify_sync_point", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  for (std::uint64_t id : ids) {
    if (model::Clip* c = s.find_clip(id)) {
      // The offset is kept inside the clip. For a clip at 1000 with length 500, position 1200
      // gives 200, 9000 gives 500, and 900 gives 0, which leaves the clip without a sync point.
      c->sync_point = std::clamp<std::int64_t>(platform::sat_sub(pos, c->start), 0, c->length);
    }
  }
  return Json::object();
}

// One selected clip with a nonzero offset is enough; ids that find no clip are passed over.
Availability require_sync_point(const Engine& e) {
  const model::Session& s = e.session();
  for (std::uint64_t id : selected_clip_ids(s)) {
    const model::Clip* c = s.find_clip(id);
    if (c && c->sync_point != 0) return {};
  }
  return tl::unexpected(std::string("no selected clip has a sync point"));
}

CommandResult clip_remove_sync_point(Engine& e, const Json& p) {
  auto clips = resolve_clips_arg(e, "clip.remove_sync_point", p);
  if (!clips) return tl::unexpected(clips.error());
  std::vector<std::uint64_t> kept;
  for (std::uint64_t id : *clips) {
    const model::Clip* c = e.session().find_clip(id);
    // Only clips that really have a sync point are kept, so the returned count can be smaller than
    // the number of clips asked for.
    if (c && c->sync_point != 0) kept.push_back(id);
  }
  // Nothing to remove leaves the very same snapshot: no undo step.
  if (!kept.empty()) {
    model::Session& s = e.session_mut();
    for (std::uint64_t id : kept) {
      if (model::Clip* c = s.find_clip(id)) c->sync_point = 0;
    }
  }
  Json out = Json::object();
  out["clips"] = kept.size();
  return out;
}

// The id travels with its offset so that the caller can drop clips that were not found and still
// know which offset belongs to which clip.
std::optional<std::pair<std::uint64_t, std::int64_t>> clip_grid_snap_offset(const model::Session& s,
                                                                           std::uint64_t clip_id) {
  const model::Clip* c = s.find_clip(clip_id);
  if (!c) return std::nullopt;
  return std::pair{clip_id, grid_move_delta(s, *c, 0, false)};
}

CommandResult clip_quantize_to_grid(Engine& e, const Json& p) {
  // Every offset comes from the session as it was, so an earlier move that
  // cuts into a later target does not change where that target goes.
  auto clips = resolve_clips_arg(e, "clip.quantize_to_grid", p);
  if (!clips) return tl::unexpected(clips.error());
  std::vector<std::pair<std::uint64_t, std::int64_t>> moves;
  for (std::uint64_t id : *clips) {
    if (auto m = clip_grid_snap_offset(e.session(), id)) moves.push_back(*m);
  }
  model::Session& s = e.session_mut();
  for (const auto& [id, offset] : moves) {
    // Each clip has its own offset, so it is shifted in a call of its own, as a span of one id.
    auto moved = shift_clips_by(s, std::span(&id, 1), offset, {});
    if (!moved) return bad("clip.quantize_to_grid", moved.error());
  }
  Json out = Json::object();
  out["clips"] = moves.size();
  return out;
}

}  // namespace ostrel::engine::cmd
