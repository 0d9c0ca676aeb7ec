// The Mix window in a window of its own. The toolkit here has no second
// native window, so it is drawn as a window inside the main one.
#include <fmt/format.h>
#include <imgui.h>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tools/tool_widgets.hpp"

namespace ostrel::ui_shell {

void separate_mix_window(UiApp& app, GuiContext& ctx) {
  const auto& session = app.engine().session();
  // The id stays "ostrel.mix" whatever the session is called.
  const std::string title = fmt::format("{}  —  Mix###ostrel.mix", session.name);
  ImGui::SetNextWindowSize(ImVec2(1200.0f, 760.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(480.0f, 320.0f), ImVec2(FLT_MAX, FLT_MAX));
  if (app.mix_window_focus_request) {
    app.mix_window_focus_request = false;
    ImGui::SetNextWindowFocus();
  }
  bool open = true;
  {
    gui::WindowScope win(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings);
    if (win) {
      tools::describe_close_button("Mix");
      // The Mix dock area (strips and panels) fills the content area.
      const ImVec2 lo = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      if (avail.x > 0 && avail.y > 0)
        dock_area_ui(app, ctx, ui::DockRect{lo.x, lo.y, lo.x + avail.x, lo.y + avail.y}, MainWindow::Mix, true);
    }
  }
  if (!open) {
    // Closing the window moves the Mix view into the main window.
    app.ui_state.mix_separate = false;
    app.ui_state.window = MainWindow::Mix;
  }
}

}  // namespace ostrel::ui_shell
