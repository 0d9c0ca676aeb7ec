// The cached plan of a clip move.
#include "ostrel/ui_shell/edit/clip_drag_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/ripple.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

namespace ostrel::ui_shell {

namespace {

// The inputs of one plan beside its result; clip_drag_plan reuses the plan when all of them match.
struct PlanEntry {
  std::vector<std::uint64_t> clips;
  // Stands for the session's content in the comparison, so a changed session must arrive with
  // another revision.
  std::uint64_t revision = 0;
  model::EditMode mode = model::EditMode::Slip;
  std::uint64_t source = 0, target = 0;
  std::int64_t grab = 0;
  std::shared_ptr<const ClipDragPlan> plan;
};

// One global entry, not per lane: the timeline and the body ask with the
// same inputs in one frame.
constexpr WidgetMemory::Id kPlanId = 0x636c69705f706c61ull;  // "clip_pla"

// Works out the track mapping, the shuffle blocks, the moving spans and the anchor clip. The plan
// is built even when the move is refused.
std::shared_ptr<const ClipDragPlan> build(const model::Session& session, const std::vector<std::uint64_t>& clips,
                                          std::uint64_t source, std::uint64_t target, std::int64_t grab) {
  auto plan = std::make_shared<ClipDragPlan>();
  if (source == target) {
    // Present but empty: the move is allowed and no clip changes track. A refused move leaves the
    // mapping unset instead.
    plan->mapping.emplace();
  } else if (auto map = engine::check_clip_move_tracks(session, clips, source, target)) {
    plan->mapping = std::move(*map);
  }
  const std::unordered_set<std::uint64_t> set(clips.begin(), clips.end());
  if (session.edit.edit_mode == model::EditMode::Shuffle && plan->mapping) {
    for (const auto& [dest, block] : engine::find_clips_by_ids(session, clips, *plan->mapping))
      plan->shuffle.push_back({dest, block, engine::clip_edges(session, dest, set)});
  }
  // Filled whether or not a mapping was found.
  for (const ClipSpanRow& r : movable_selected_clip_spans(session.tracks, set))
    plan->moving.push_back({r.track, r.start, r.length});
  if (const model::Track* t = session.track_by_id(source)) {
    const std::vector<const model::Clip*> movable = movable_selected_clips_on_track(*t, set);
    // The clip under the grab point, the last one first; else the earliest.
    auto containing = std::find_if(movable.rbegin(), movable.rend(),
                                   [&](const model::Clip* c) { return c->start <= grab && grab < c->end(); });
    // Two clips overlapping at the grab point give the later one. With no movable clip on the
    // source track the anchor stays unset.
    if (containing != movable.rend()) {
      plan->anchor = **containing;
    } else if (!movable.empty()) {
      plan->anchor = **std::min_element(movable.begin(), movable.end(),
                                        [](const model::Clip* a, const model::Clip* b) { return a->start < b->start; });
    }
  }
  return plan;
}

}  // namespace

std::shared_ptr<const ClipDragPlan> clip_drag_plan(WidgetMemory& memory, const model::Session& session,
                                                   std::uint64_t revision, const std::vector<std::uint64_t>& clips,
                                                   std::uint64_t source_track, std::uint64_t target_track,
                                                   std::int64_t grab) {
  const model::EditMode mode = session.edit.edit_mode;
  // A hit hands out the stored plan by shared pointer, so a holder keeps it after the entry is
  // replaced.
  if (auto entry = memory.get<PlanEntry>(kPlanId)) {
    if (entry->clips == clips && entry->revision == revision && entry->mode == mode && entry->source == source_track &&
        entry->target == target_track && entry->grab == grab && entry->plan)
      return entry->plan;
  }
  // The values follow the order of PlanEntry's fields; build runs as the last of them.
  PlanEntry entry{clips, revision, mode, source_track, target_track, grab,
                  build(session, clips, source_track, target_track, grab)};
  auto plan = entry.plan;
  memory.insert(kPlanId, std::move(entry));
  return plan;
}

// The returned function keeps a reference to app, which must outlive it.
ClipPlanFn clip_plan_source(UiApp& app) {
  return [&app](const model::Session& session, const drag::MoveClips& d) {
    // The revision is read at each call, not when the function is made, so later edits are
    // noticed.
    return clip_drag_plan(app.widget_memory, session, app.engine().revision(), d.clips, d.origin_track,
                          d.target_track, d.anchor);
  };
}

}  // namespace ostrel::ui_shell
