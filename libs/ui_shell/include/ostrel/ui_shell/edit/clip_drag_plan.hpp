#pragma once
// The facts a clip move needs every frame (track mapping, moving clips,
// anchor, Shuffle landing edges), built once per change of the drag's inputs
// and kept in the widget memory so the timeline and the ghosts share it.
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ui_shell/edit/timeline_drag.hpp"

namespace ostrel::ui_shell {

class WidgetMemory;

std::shared_ptr<const ClipDragPlan> clip_drag_plan(WidgetMemory& memory, const model::Session& session,
                                                   std::uint64_t revision, const std::vector<std::uint64_t>& clips,
                                                   std::uint64_t source_track, std::uint64_t target_track,
                                                   std::int64_t grab);
// The plan source handed to the timeline driver (its `TimelineInput::plan`).
ClipPlanFn clip_plan_source(UiApp& app);

}  // namespace ostrel::ui_shell
