#pragma once
// The Edit window's drawing pieces and how they call each other (private to
// src/edit and src/toolbar).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// This frame's wheel and pinch input in points.
struct EditWheelInput {
  float dx = 0, dy = 0;
  float zoom = 1.0f;
  bool continues = false;
};

struct RowContext {
  EditRect timeline;
  std::vector<EditViewColumn> columns;
  GuiContext* ctx = nullptr;  // takes the lanes' repaint requests
  LaneGrid grid;              // the frame's bar and grid lines, behind every lane
  const timebase::TempoIndex* tempo = nullptr;  // the session's tempo map, indexed once a frame
};

// Horizontal scroll by points, keeping the sub-sample rest.
void app_scroll_timeline_by_px(UiApp& app, double px);
void edit_view_body(UiApp& app, GuiContext& ctx, const EditRect& body);
// One track row (header, column cells, lanes) in the current window.
void track_rows_ui(UiApp& app, const model::Session& session, std::uint64_t track_id, const EditRect& row,
                   const RowContext& rc);
// How a lane draws clips too narrow for their rounding to show (under four
// points across): on whole pixels, as runs of boxes with the content of the
// clip on top in each pixel column (the frame's way), or each as a rounded,
// outlined body like any other clip (what the first stands for).
enum class SmallClips { WholePixels, AsDrawn };
// Paints the clips of `clips` (a playlist, in drawing order) that show in
// the lane. Small clips cost a few quads per pixel column however many lie
// there; a clip under later ones in all its columns is not drawn.
void paint_lane_clips(UiApp& app, ImDrawList* painter, const model::Session& session,
                      const timebase::TempoIndex& tempo, const model::Track& track, bool sorted,
                      std::span<const model::Clip> clips, float lane_origin, const EditRect& lane,
                      bool automation_view, SmallClips small = SmallClips::WholePixels);
// Drops the painter's copies of waveforms whose audio no session holds any
// more (a replaced session, dropped undo steps), so their memory goes too.
void forget_released_waveforms();
// The lane's gestures.
void clip_lane_ui(UiApp& app, GuiContext* ctx, const model::Session& session, const model::Track& track,
                  const EditRect& lane, const EditRect& timeline);
// Playhead, insertion cursor, selection marks, marker lines, ghosts, follow.
void edit_overlays(UiApp& app, const model::Session& session, const EditRect& body);
// The Edit toolbar's row, kEditToolbarHeight points tall; its width in
// points (the regions and the gaps around them).
inline constexpr float kEditToolbarHeight = 78.0f;
void edit_toolbar_ui(UiApp& app);
float edit_toolbar_row_width();

namespace edit_internal {
// Set once per frame by the Edit window from the toolkit's events.
EditWheelInput& wheel_input();
// Seconds until the insertion cursor blinks next; none when it is not shown.
std::optional<double>& blink_repaint();
}  // namespace edit_internal

}  // namespace ostrel::ui_shell
