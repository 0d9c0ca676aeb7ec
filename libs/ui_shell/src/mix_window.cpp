// The Mix window in a native window of its own: a second toolkit context,
// drawn in the same frame and from the same session as the main window.
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

// What the separate window's body takes over from the main window's
// context, read before its own context is made current.
struct MainWindowLook {
  const ImGuiStyle& style;
  bool modal;  // a modal dialog holds the input
};

void mix_viewport_body(UiApp& app, ViewportContext& win, const MainWindowLook& main) {
  // What its input opens (a plug-in window, a tool window) opens here.
  app.mix_window_drawn = true;
  const ActingWindowScope acting(app, InputWindow::Mix);
  // The main window's look: the theme in force, at the interface scale.
  ImGui::GetStyle() = main.style;
  if (std::exchange(app.reset_mix_area_memory, false)) forget_window_placements();
  if (std::exchange(app.mix_window_focus_request, false)) win.focus_window();
  // Characters typed here go into the font atlas both windows share.
  for (const InputEvent& e : win.frame_events())
    if (e.kind == InputEvent::Kind::Text) note_user_text(e.text);

  // Controls and sampler drop zones drawn here are this window's.
  WidgetDescriptionList* described = active_widget_descriptions();
  if (described) described->set_window(InputWindow::Mix);
  app.mix_drop_targets.clear();
  std::swap(app.drop_targets, app.mix_drop_targets);
  struct Restore {
    UiApp& app;
    WidgetDescriptionList* described;
    ~Restore() {
      std::swap(app.drop_targets, app.mix_drop_targets);
      if (described) {
        // This window's frame is drawn: its title bars and what its windows
        // cover are known.
        gui::describe_window_close_buttons();
        described->drop_covered();
        described->set_window(InputWindow::Main);
      }
    }
  } restore{app, described};

  // A modal dialog of the main window holds the keys and the pointer of
  // this window too: its controls do not act, and the whole window is dimmed
  // once, as the main window is behind the dialog. (The toolkit's disabled
  // look would also make the windows it holds see-through.)
  if (!main.modal) handle_shortcuts(app, win, MainWindow::Mix);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (main.modal) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
  dock_area_ui(app, win, ui::DockRect{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y},
               MainWindow::Mix);
  // The windows it holds, above its contents.
  held_windows_ui(app, win, InputWindow::Mix);
  if (main.modal) {
    ImGui::PopItemFlag();
    ImGui::GetForegroundDrawList()->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                                                  ImGui::GetColorU32(ImGuiCol_ModalWindowDimBg));
  }

  if (win.close_requested()) {
    // Closing the window moves the Mix view into the main window.
    app.ui_state.mix_separate = false;
    app.ui_state.window = MainWindow::Mix;
  }
}

}  // namespace

ViewportBuilder mix_viewport_builder(std::string_view session_name) {
  ViewportBuilder b;
  b.id = std::string(kMixViewportId);
  b.title = fmt::format("{}  \u2014  Mix", session_name);
  b.inner_size = {1100.0f, 720.0f};
  b.min_inner_size = {480.0f, 320.0f};
  return b;
}

bool mix_viewport_ui(UiApp& app, GuiContext& ctx) {
  const MainWindowLook main{ImGui::GetStyle(), app.modal_holds_input()};
  return ctx.show_viewport(mix_viewport_builder(app.engine().session().name),
                           [&](ViewportContext& win) { mix_viewport_body(app, win, main); });
}

}  // namespace ostrel::ui_shell
