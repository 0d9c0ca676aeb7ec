// The shortcut pass of a frame: the frame's key presses through the key
// rules, against the application object.
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "keyboard_focus.hpp"
#include "menus/menu_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

class AppShortcutHost final : public ShortcutHost {
 public:
  AppShortcutHost(UiApp& app, MainWindow shown) : app_(app), shown_(shown) {}

  const model::Session& session() const override { return app_.engine().session(); }
  bool edit_window() const override { return shown_ == MainWindow::Edit; }
  std::optional<bool> key_held(Key key) const override {
    // The window feeds the toolkit's key states indexed by our key codes.
    const auto i = static_cast<std::size_t>(key);
    const ImGuiIO& io = ImGui::GetIO();
    if (i >= IM_ARRAYSIZE(io.KeysDown)) return false;
    return io.KeysDown[i];
  }
  WidgetMemory* memory() override { return &app_.widget_memory; }
  void run(std::string_view id, nlohmann::json params) override { app_.run_input_command(id, std::move(params)); }
  bool intercept(std::string_view id) override { return intercept_shortcut_command(app_, id); }
  // The same zoom as the toolbar's button, for the timeline the Edit window
  // drew last.
  void zoom_toggle() override { run_zoom_toggle(app_); }

 private:
  UiApp& app_;
  MainWindow shown_;
};

// A text field (or a slider's typed value) being edited holds the keys.
bool text_field_has_focus() {
  const ImGuiID active = ImGui::GetActiveID();
  return active != 0 && ImGui::GetInputTextState(active) != nullptr;
}

}  // namespace

void handle_shortcuts(UiApp& app, GuiContext& ctx) {
  // Keys typed in the Mix window drawn inside the main window are the Mix
  // window's, as in a window of its own.
  handle_shortcuts(app, ctx, embedded_mix_window_has_keys(app) ? MainWindow::Mix : main_window_view(app));
}

void handle_shortcuts(UiApp& app, GuiContext& ctx, MainWindow shown) {
  // The toolkit has no keyboard zoom of its own to switch off here.
  settle_toolkit_keys();
  // A text field or a dialog keeps its keys, Tab to its next field included;
  // a dialog asked for earlier in this frame (by a control request, say) is
  // open already, though the toolkit shows it only when it is drawn.
  if (text_field_has_focus() || app.dialog.has_value() || ImGui::GetTopMostPopupModal() != nullptr) {
    cancel_focus_move(true);
    return;
  }
  // An open menu, list or picker takes the keys: the arrows walk its items,
  // Enter and Space take the highlighted one, and nothing runs behind it.
  if (popup_holds_keys()) {
    if (keyboard_focus_shown()) activate_focus_with_enter();
    cancel_focus_move(false);
    return;
  }
  constexpr bool kMac = false;
  auto presses = frame_key_presses(ctx.frame_events(), kMac);
  // A widget showing the keyboard focus takes Enter and Space (Escape ends
  // its focus): a press, not a command of the shortcut table.
  if (keyboard_focus_shown()) {
    activate_focus_with_enter();
    std::erase_if(presses, [](const KeyPress& p) { return p.key == Key::Enter || p.key == Key::Space; });
  }
  // A focused splitter takes the arrows; they move it and nothing else. A
  // floating window's focused resize grip takes those without Ctrl or
  // Command.
  const bool handle = dock_handle_has_focus(app.widget_memory, dock_area_id(MainWindow::Edit)) ||
                      dock_handle_has_focus(app.widget_memory, dock_area_id(MainWindow::Mix));
  const bool grip = dock_grip_has_focus(app.widget_memory, dock_area_id(MainWindow::Edit)) ||
                    dock_grip_has_focus(app.widget_memory, dock_area_id(MainWindow::Mix));
  if (handle || grip)
    std::erase_if(presses, [&](const KeyPress& p) {
      const bool arrow =
          p.key == Key::ArrowLeft || p.key == Key::ArrowRight || p.key == Key::ArrowUp || p.key == Key::ArrowDown;
      return arrow && (handle || (!p.modifiers.ctrl && !p.modifiers.command));
    });
  AppShortcutHost host(app, shown);
  for (const auto& press : presses)
    if (!midi_editor_takes_key(app, press)) handle_key_press(host, press, kMac);
  // Tab and the arrows never move the keyboard focus between widgets.
  cancel_focus_move(false);
}

}  // namespace ostrel::ui_shell
