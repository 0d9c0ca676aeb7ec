// The windows a native window holds above its contents: the same list, in
// the same order, for the main window and the separate Mix window, each
// drawing those it holds.
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/ops_windows.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/renderer_window.hpp"
#include "ostrel/ui_shell/score_editor.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/video_windows.hpp"

namespace ostrel::ui_shell {

void held_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in) {
  panel_windows_ui(app, ctx, in);
  floating_windows_ui(app, ctx, in);
  video_windows_ui(app, ctx, in);
  ops_windows_ui(app, in);
  renderer_window_ui(app, in);
  appearance_window_ui(app, in);
  score_editor_window_ui(app, in);
  offline_fx_window_ui(app, in);
  // Last: it takes the keys of the window it is in.
  command_palette_ui(app, ctx, in);
}

}  // namespace ostrel::ui_shell
