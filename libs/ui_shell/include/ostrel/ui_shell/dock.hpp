#pragma once
// The dock areas of the Edit and Mix windows: the one checked path every
// layout change takes (gestures, `ui.dock`, `ui.dock.reset`, the arrange
// commands), the drag states kept between frames, and the per-frame drawing.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/ui/docking/geometry.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"
#include "ostrel/ui_shell/workspace.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// The id everything of one window's dock area is kept under; the Edit and
// Mix areas never share one.
WidgetMemory::Id dock_area_id(MainWindow window);

// Drops both drag states of one area.
void clear_dock_drags(WidgetMemory& memory, MainWindow window);
// Drops them when the workspace was replaced by a different one, so a drag
// never goes on over another layout.
void sync_dock_area_memory(WidgetMemory& memory, const Workspace& before, const Workspace& after, MainWindow window);
// Both areas, against a whole new UI state about to be stored.
void sync_both_dock_areas(UiApp& app, const UiState& next);

// The checked path of one window: resets to the default, or applies a
// serialized action or the flat form, keeps clips and MIDI out of the Mix
// window, mirrors placement into the show flags and stores the result. On
// failure nothing changes.
tl::expected<nlohmann::json, std::string> apply_dock_command(UiState& state, bool reset, const nlohmann::json& params,
                                                            MainWindow window);
// `ui.dock` (reset false) and `ui.dock.reset` on the window the main window
// shows; a change drops that area's drag states.
tl::expected<nlohmann::json, std::string> run_dock_command(UiApp& app, bool reset, const nlohmann::json& params);
// The four arrange commands: the shown window's floating panel windows
// cascade from (32, 80) in steps of 28 points, sizes kept.
tl::expected<void, std::string> arrange_panel_windows(UiApp& app);

// The panel placement mirrored into the show flags of one window.
void set_flags_from_placement(UiState& state, const Workspace& workspace, MainWindow window);

// One frame of a window's dock area inside `area` (screen points): checks
// the stored workspace (falling back to the default), follows the show
// flags, draws the tree and the floating panel windows, and applies the
// gestures through `apply_dock_command`. Needs a current toolkit frame.
void dock_area_ui(UiApp& app, GuiContext& ctx, const ui::DockRect& area, MainWindow window);

// The main window between the menu strip (`top` points) and the status line
// (`bottom`): the dock area of the shown window.
void main_dock_areas(UiApp& app, GuiContext& ctx, float top, float bottom);

// Takes Escape out of the frame's input while a dock drag runs (the drag
// cancels; nothing else sees the press).
void consume_dock_escape(UiApp& app, std::vector<InputEvent>& events);
// While a dock drag runs the settings are looked at (and ui.json written) at
// most once a second; the drag's end is looked at at once.
bool dock_save_deferred(UiApp& app, double now);

// The document views and the MIDI editor the dock areas host, drawn into the
// current child region of the given screen rect (the hand-over to the Edit
// window, the Mix window and the MIDI editor).
void edit_canvas_body(UiApp& app, GuiContext& ctx, const ui::DockRect& rect);
void mix_canvas_body(UiApp& app, GuiContext& ctx, const ui::DockRect& rect);
void midi_editor_body(UiApp& app, GuiContext& ctx, float width, float height);

// The screen rect of the MIDI panel's body in the frame that last drew it,
// kept in the widget memory under `midi_body_memory_id()` ("ostrel-midi-body").
struct MidiBodyRect {
  ui::DockRect rect;
};
WidgetMemory::Id midi_body_memory_id();

// The dark and light colours of the dock.
struct DockColours {
  std::uint32_t body_fill, header_fill, selected_tab_fill, text, weak_text, accent, border;  // 0xRRGGBB
};
DockColours dock_colours(bool light);

}  // namespace ostrel::ui_shell
