// The cached plan of a clip move.
#include "ostrel/ui_shell/edit/clip_drag_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/ripple.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

namespace ostrel::ui_shell {

namespace {

struct PlanEntry {
  std::vector<std::uint64_t> clips;
  std::uint64_t revision = 0;
  model::EditMode mode = model::EditMode::Slip;
  std::uint64_t source = 0, target = 0;
  std::int64_t grab = 0;
  std::shared_ptr<const ClipDragPlan> plan;
};

// One global entry, not per lane: the timeline and the body ask with the
// same inputs in one frame.
constexpr WidgetMemory::Id kPlanId = 0x636c69705f706c61ull;  // "clip_pla"

bool unlocked(const model::Clip& c) { return !c.edit_locked && !c.time_locked; }

std::shared_ptr<const ClipDragPlan> build(const model::Session& session, const std::vector<std::uint64_t>& clips,
                                          std::uint64_t source, std::uint64_t target, std::int64_t grab) {
  auto plan = std::make_shared<ClipDragPlan>();
  if (source == target) {
    plan->mapping.emplace();
  } else if (auto map = engine::check_clip_move_tracks(session, clips, source, target)) {
    plan->mapping = std::move(*map);
  }
  const std::unordered_set<std::uint64_t> set(clips.begin(), clips.end());
  if (session.edit.edit_mode == model::EditMode::Shuffle && plan->mapping) {
    for (const auto& [dest, block] : engine::find_clips_by_ids(session, clips, *plan->mapping))
      plan->shuffle.push_back({dest, block, engine::clip_edges(session, dest, set)});
  }
  for (const auto& t : session.tracks) {
    const model::Playlist* pl = t.active();
    if (!pl) continue;
    for (const auto& c : pl->clips)
      if (set.count(c.id) && unlocked(c)) plan->moving.push_back({t.id, c.start, c.length});
  }
  if (const model::Track* t = session.track_by_id(source); t && t->active()) {
    const model::Clip* containing = nullptr;
    const model::Clip* earliest = nullptr;
    for (const auto& c : t->active()->clips) {
      if (!set.count(c.id) || !unlocked(c)) continue;
      if (c.start <= grab && grab < c.end()) containing = &c;
      if (!earliest || c.start < earliest->start) earliest = &c;
    }
    if (containing) plan->anchor = *containing;
    else if (earliest) plan->anchor = *earliest;
  }
  return plan;
}

}  // namespace

std::shared_ptr<const ClipDragPlan> clip_drag_plan(WidgetMemory& memory, const model::Session& session,
                                                   std::uint64_t revision, const std::vector<std::uint64_t>& clips,
                                                   std::uint64_t source_track, std::uint64_t target_track,
                                                   std::int64_t grab) {
  const model::EditMode mode = session.edit.edit_mode;
  if (auto entry = memory.get<PlanEntry>(kPlanId)) {
    if (entry->clips == clips && entry->revision == revision && entry->mode == mode && entry->source == source_track &&
        entry->target == target_track && entry->grab == grab && entry->plan)
      return entry->plan;
  }
  PlanEntry entry{clips, revision, mode, source_track, target_track, grab,
                  build(session, clips, source_track, target_track, grab)};
  auto plan = entry.plan;
  memory.insert(kPlanId, std::move(entry));
  return plan;
}

ClipPlanFn clip_plan_source(UiApp& app) {
  return [&app](const model::Session& session, const drag::MoveClips& d) {
    return clip_drag_plan(app.widget_memory, session, app.engine().revision(), d.clips, d.origin_track,
                          d.target_track, d.anchor);
  };
}

}  // namespace ostrel::ui_shell
