// The Mix window in a native window of its own: a second toolkit context,
// drawn in the same frame and from the same session as the main window.
// Where no second native window can be opened it is an ordinary window of
// the main window's toolkit context instead, built from the same title and
// sizes.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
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

  if (win.close_requested()) close_mix_window(app);
}

// The window the Mix window is drawn in inside the main window: the main
// window's frame, input and requests, with the close button of its own
// title bar and the focus of the main window's toolkit context.
class EmbeddedMixWindow final : public ViewportContext {
 public:
  EmbeddedMixWindow(GuiContext& main, bool close) : main_(main), close_(close) {}

  bool close_requested() const override { return close_; }
  // Brings the window being drawn above the main window's others, with the
  // keyboard focus.
  void focus_window() override { ImGui::SetWindowFocus(); }

  void request_repaint() override { main_.request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds delay) override { main_.request_repaint_after(delay); }
  void request_screenshot(std::uint64_t user_value) override { main_.request_screenshot(user_value); }
  const std::vector<InputEvent>& frame_events() const override { return main_.frame_events(); }
  std::optional<std::array<float, 2>> screen_size() const override { return main_.screen_size(); }
  double time_seconds() const override { return main_.time_seconds(); }
  bool pointer_down() const override { return main_.pointer_down(); }
  bool drag_in_progress() const override { return main_.drag_in_progress(); }
  std::uint32_t focused_text_field() const override { return main_.focused_text_field(); }
  std::chrono::milliseconds frame_interval() const override { return main_.frame_interval(); }
  void rebuild_fonts(float scale) override { main_.rebuild_fonts(scale); }
  void open_url(const std::string& url) override { main_.open_url(url); }
  bool show_viewport(const ViewportBuilder& builder, const std::function<void(ViewportContext&)>& body) override {
    return main_.show_viewport(builder, body);
  }
  bool viewports_supported() const override { return main_.viewports_supported(); }
  std::optional<std::array<float, 2>> viewport_size(std::string_view id) const override {
    return main_.viewport_size(id);
  }
  bool request_viewport_screenshot(std::string_view id, std::uint64_t user_value) override {
    return main_.request_viewport_screenshot(id, user_value);
  }

 private:
  GuiContext& main_;
  bool close_;
};

// The Mix window as an ordinary window inside the main window: the builder's
// title, its inner size at each opening and its minimum inner size. It stays
// inside the main window (also when that shrinks or the interface scale
// grows), cannot be collapsed, so its body runs in every frame it is asked
// for, and its close button closes it as the window manager's close does.
// The main window's look and keys are already its own.
void embedded_mix_window_ui(UiApp& app, GuiContext& ctx, const ViewportBuilder& builder) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float title_bar = ImGui::GetFrameHeight();
  const ImVec2 min_size(builder.min_inner_size[0], builder.min_inner_size[1] + title_bar);
  const ImVec2 max_size(std::max(min_size.x, vp->WorkSize.x), std::max(min_size.y, vp->WorkSize.y));
  const ImVec2 size(std::clamp(builder.inner_size[0], min_size.x, max_size.x),
                    std::clamp(builder.inner_size[1] + title_bar, min_size.y, max_size.y));
  // The title shown changes with the session's name; the window stays the
  // same one.
  const std::string name = fmt::format("{}###{}", builder.title, builder.id);
  const ImGuiWindow* shown = ImGui::FindWindowByName(name.c_str());
  if (shown == nullptr || !shown->WasActive) {
    ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size);
  } else {
    const ImVec2 now(std::min(shown->SizeFull.x, max_size.x), std::min(shown->SizeFull.y, max_size.y));
    const ImVec2 at(std::max(vp->WorkPos.x, std::min(shown->Pos.x, vp->WorkPos.x + vp->WorkSize.x - now.x)),
                    std::max(vp->WorkPos.y, std::min(shown->Pos.y, vp->WorkPos.y + vp->WorkSize.y - now.y)));
    if (at.x != shown->Pos.x || at.y != shown->Pos.y) ImGui::SetNextWindowPos(at);
  }
  ImGui::SetNextWindowSizeConstraints(min_size, max_size);
  bool open = true;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(name.c_str(), &open,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoSavedSettings);
  gui::keep_window_title(name.c_str());
  ImGui::PopStyleVar();
  EmbeddedMixWindow win(ctx, !open);
  if (std::exchange(app.mix_window_focus_request, false)) win.focus_window();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  dock_area_ui(app, win, ui::DockRect{at.x, at.y, at.x + std::max(avail.x, 1.0f), at.y + std::max(avail.y, 1.0f)},
               MainWindow::Mix);
  ImGui::End();
  // Its floating panels are windows of their own over it: they stay above it
  // when it comes to the front.
  const ImGuiWindow* mix = ImGui::FindWindowByName(name.c_str());
  for (const auto& floating : app.ui_state.mix_docking.layout.floating) {
    if (floating.panels.empty()) continue;
    ImGuiWindow* panel =
        ImGui::FindWindowByName(floating_window_name(dock_area_id(MainWindow::Mix), floating.panels.front()).c_str());
    const auto& order = GImGui->Windows;
    if (panel != nullptr && mix != nullptr &&
        std::find(order.begin(), order.end(), panel) < std::find(order.begin(), order.end(), mix))
      ImGui::BringWindowToDisplayFront(panel);
  }
  if (win.close_requested()) close_mix_window(app);
}

}  // namespace

// Closing the Mix window, wherever it was drawn, moves the Mix view into the
// main window.
void close_mix_window(UiApp& app) {
  app.ui_state.mix_separate = false;
  app.ui_state.window = MainWindow::Mix;
}

bool mix_window_has_keys(const UiApp& app) {
  if (!app.ui_state.mix_separate) return false;
  if (app.acting_window == InputWindow::Mix) return true;
  return ImGui::GetCurrentContext() != nullptr && embedded_mix_window_has_keys(app);
}

bool embedded_mix_window_has_keys(const UiApp& app) {
  if (!app.ui_state.mix_separate) return false;
  const ImGuiWindow* mix = ImGui::FindWindowByName(fmt::format("###{}", kMixViewportId).c_str());
  const ImGuiWindow* nav = GImGui->NavWindow;
  return mix != nullptr && mix->WasActive && nav != nullptr && nav->RootWindow == mix;
}

ViewportBuilder mix_viewport_builder(std::string_view session_name) {
  ViewportBuilder b;
  b.id = std::string(kMixViewportId);
  b.title = fmt::format("{}  \u2014  Mix", session_name);
  b.inner_size = {1100.0f, 720.0f};
  b.min_inner_size = {480.0f, 320.0f};
  return b;
}

void mix_viewport_ui(UiApp& app, GuiContext& ctx) {
  const MainWindowLook main{ImGui::GetStyle(), app.modal_holds_input()};
  const ViewportBuilder builder = mix_viewport_builder(app.engine().session().name);
  // A native window that failed to open leaves this frame, and every later
  // one, to the window inside the main window.
  if (ctx.viewports_supported() &&
      ctx.show_viewport(builder, [&](ViewportContext& win) { mix_viewport_body(app, win, main); }))
    return;
  embedded_mix_window_ui(app, ctx, builder);
}

}  // namespace ostrel::ui_shell
