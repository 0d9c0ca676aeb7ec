// Frames of a headless GUI toolkit context: the shortcut pass (presses run
// commands through the application object, but not while a text field holds
// the keys or a modal dialog is open, and never on auto-repeats) and the
// scroll gutter moving its list.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace headless_frame_test {
namespace {

struct HeadlessFrames : ::testing::Test {
  HeadlessFrames() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(800, 600);
  }
  ~HeadlessFrames() override { ImGui::DestroyContext(); }

  // One frame: `draw` runs the widgets, then the shortcut pass sees `events`.
  void frame(std::vector<InputEvent> events, const std::function<void()>& draw = {}) {
    ImGui::NewFrame();
    ctx.events = std::move(events);
    handle_shortcuts(app, ctx);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("w");
    if (draw) draw();
    ImGui::End();
    ImGui::Render();
  }
  static InputEvent key(Key k, bool ctrl = false) {
    Modifiers m;
    m.ctrl = ctrl;
    return InputEvent::key_event(k, true, m);
  }
  model::EditMode mode() const { return app.engine().session().edit.edit_mode; }

  UiApp app;
  test::ScreenContext ctx{{800, 600}};
};

TEST_F(HeadlessFrames, PressesRunCommandsInOrder) {
  frame({key(Key::F1), InputEvent::key_event(Key::F1, false, {}), key(Key::F3)});
  EXPECT_EQ(mode(), model::EditMode::Spot);  // two presses, in order
  InputEvent repeat = key(Key::F1);
  repeat.repeat = true;
  frame({repeat});
  EXPECT_EQ(mode(), model::EditMode::Spot);
  frame({key(Key::Equals, true)});  // Ctrl+= off macOS
  EXPECT_EQ(app.ui_state.window, MainWindow::Mix);
}

TEST_F(HeadlessFrames, TextFieldAndModalDialogHoldTheKeys) {
  char text[32] = "";
  auto field = [&] {
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("name", text, sizeof text);
  };
  frame({}, field);
  frame({}, field);  // the field is active from here on
  frame({key(Key::F1)}, field);
  EXPECT_EQ(mode(), model::EditMode::Slip);
  frame({});  // the field is gone: the keys are shortcuts again
  frame({key(Key::F1)});
  EXPECT_EQ(mode(), model::EditMode::Shuffle);

  auto modal = [] {
    ImGui::OpenPopup("dialog");
    if (ImGui::BeginPopupModal("dialog")) ImGui::EndPopup();
  };
  frame({}, modal);
  frame({key(Key::F2)}, modal);
  EXPECT_EQ(mode(), model::EditMode::Shuffle);
}

TEST_F(HeadlessFrames, GutterClickBelowTheThumbPagesDown) {
  ScrollAreaOutput area;
  ImGuiWindow* list = nullptr;
  auto draw = [&] {
    ImGui::BeginChild("list", ImVec2(200, 100), false, ImGuiWindowFlags_NoScrollbar);
    ImGui::Dummy(ImVec2(180, 1000));
    list = ImGui::GetCurrentWindow();
    area.id = list->ID;
    area.inner_left = list->InnerRect.Min.x;
    area.inner_top = list->InnerRect.Min.y;
    area.inner_right = list->InnerRect.Max.x;
    area.inner_bottom = list->InnerRect.Max.y;
    area.content_height = list->ContentSize.y;
    area.offset = list->Scroll.y;
    ImGui::EndChild();
    scroll_gutter(list->Rect().Max.x, list->Rect().Max.x + 10, area);
  };
  frame({}, draw);
  frame({}, draw);
  ASSERT_GT(area.content_height, 900.0f);
  const float view = area.inner_bottom - area.inner_top;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(list->Rect().Max.x + 5, area.inner_bottom - 2);  // below the thumb
  io.MouseDown[0] = true;
  frame({}, draw);
  io.MouseDown[0] = false;
  frame({}, draw);
  frame({}, draw);
  EXPECT_FLOAT_EQ(list->Scroll.y, view);
}

TEST_F(HeadlessFrames, AFocusedSplitterKeepsTheArrowsFromTheShortcuts) {
  auto height = [&] { return app.engine().session().tracks.front().height; };
  ASSERT_TRUE(app.engine().execute("track.new", nlohmann::json{{"count", 1}}));
  ASSERT_TRUE(app.engine().execute("edit.select", nlohmann::json{{"tracks", {app.engine().session().tracks.front().id}}}));
  const auto start = height();
  frame({key(Key::ArrowDown, true)});
  ASSERT_NE(height(), start) << "Ctrl+Down changes the track height";
  const auto changed = height();
  // A handle focused in the frame before holds the arrows.
  app.widget_memory.insert(dock_area_id(MainWindow::Edit), DockHandleFocus{42, ImGui::GetFrameCount()});
  frame({key(Key::ArrowDown, true), key(Key::ArrowUp, true)});
  EXPECT_EQ(height(), changed);
  // One no longer drawn does not.
  frame({});
  frame({key(Key::ArrowUp, true)});
  EXPECT_NE(height(), changed);
  // A floating window's focused resize grip leaves Ctrl and Command arrows
  // to the shortcuts.
  const auto before_grip = height();
  app.widget_memory.insert(dock_area_id(MainWindow::Edit), DockHandleFocus{43, ImGui::GetFrameCount(), true});
  frame({key(Key::ArrowDown, true)});
  EXPECT_NE(height(), before_grip);
}

}  // namespace
}  // namespace headless_frame_test
}  // namespace ostrel::ui_shell
