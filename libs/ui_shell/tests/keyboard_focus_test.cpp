// The keyboard over whole frames of the application in a toolkit context
// without a window, keys fed as the window feeds them: Escape closes each
// kind of popup (pickers whose search field holds the keys too), a widget
// showing the keyboard focus takes Enter and Space while a clicked one
// leaves them to the shortcuts, and Tab, the arrows, Alt and Ctrl+Tab move
// no focus; keys with a menu open stay in the menu (the arrows walk it,
// Enter runs its item, no shortcut runs behind it); the recovery prompt's
// Enter, Tab and Escape; the command palette opens empty after its toggle
// closed it; which field holds the keys for typing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave_folder.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace keyboard_focus_test {
namespace {

using nlohmann::json;

// An audio track "Vox" with a clip from 1 s to 3 s and an instrument track
// "Synth".
model::Session two_tracks() {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  s.track_by_id(vox)->name = "Vox";
  model::Clip c;
  c.id = *s.new_id();
  c.name = "take";
  c.start = 48000;
  c.length = 96000;
  s.track_by_id(vox)->playlists[0].clips.push_back(c);
  const auto synth = *s.add_track(model::TrackKind::Instrument, model::ChannelFormat{});
  s.track_by_id(synth)->name = "Synth";
  return s;
}

enum class Button { None, Primary, Secondary };

struct KeyFrames : ::testing::Test {
  KeyFrames() : app(std::make_unique<engine::Engine>(two_tracks()), nullptr, FileDialogs{}) {
    test::create_headless_context(1600, 1000);
    setup_toolkit_keyboard(ImGui::GetIO());
    app.fonts_applied = true;
    app.ui_state.mix_views = {"instruments", "inserts_ae", "sends_ae", "io"};
    frame();
    frame();
  }
  ~KeyFrames() override { ImGui::DestroyContext(); }

  // One frame with the pointer at `at` (a button held or none) and these
  // key events, fed to the toolkit as the window feeds them.
  void frame(std::optional<ImVec2> at = std::nullopt, Button held = Button::None, std::vector<InputEvent> keys = {}) {
    ImGuiIO& io = ImGui::GetIO();
    if (at) io.MousePos = *at;
    io.MouseDown[0] = held == Button::Primary;
    io.MouseDown[1] = held == Button::Secondary;
    for (const InputEvent& e : keys) {
      io.KeysDown[static_cast<std::size_t>(e.key)] = e.pressed;
      io.KeyCtrl = e.modifiers.ctrl;
      io.KeyShift = e.modifiers.shift;
      io.KeyAlt = e.modifiers.alt;
    }
    ctx.events = std::move(keys);
    WidgetDescriptionList list;
    ImGui::NewFrame();
    {
      WidgetDescriptionScope scope(list);
      app.ui(ctx);
    }
    ImGui::Render();
    widgets = list.take();
  }
  void click(ImVec2 at, Button button = Button::Primary) {
    frame(at);
    frame(at, button);
    frame(at);
    frame(at);
  }
  // A press and, a frame later, the release.
  void key(Key k, Modifiers m = {}) {
    frame(std::nullopt, Button::None, {InputEvent::key_event(k, true, m)});
    frame(std::nullopt, Button::None, {InputEvent::key_event(k, false, {})});
  }
  std::optional<DescribedWidget> widget(std::string_view label) const {
    for (const auto& w : widgets)
      if (w.description.label == label) return w;
    return std::nullopt;
  }
  static ImVec2 centre(const DescribedWidget& w) {
    return ImVec2((w.rect.left + w.rect.right) / 2, (w.rect.top + w.rect.bottom) / 2);
  }
  void click_widget(std::string_view label) {
    const auto w = widget(label);
    ASSERT_TRUE(w) << "no control " << label;
    click(centre(*w));
  }
  static int popups() { return GImGui->OpenPopupStack.Size; }
  // The focus a keyboard move leaves on a widget: the toolkit's focus, shown.
  static void show_keyboard_focus() { GImGui->NavDisableHighlight = false; }
  std::uint64_t track(std::string_view name) const { return app.engine().session().track_by_name(std::string(name))->id; }
  const EditRow& row(std::string_view name) const {
    for (const auto& r : app.edit_view.rows)
      if (r.track_id == track(name)) return r;
    return app.edit_view.rows.front();
  }

  UiApp app;
  test::ScreenContext ctx;
  std::vector<DescribedWidget> widgets;
};

TEST_F(KeyFrames, EscapeClosesEachKindOfPopup) {
  struct Case {
    std::string name;
    MainWindow window;
    std::function<void()> open;
  };
  const std::vector<Case> cases{
      // Its search field takes the keys as it opens.
      {"insert picker", MainWindow::Mix, [&] { click_widget("Insert A"); }},
      {"instrument picker", MainWindow::Mix, [&] { click_widget("Instrument"); }},
      {"send destination popup", MainWindow::Mix, [&] { click_widget("Send A"); }},
      {"track header menu", MainWindow::Edit,
       [&] {
         const EditRect r = row("Vox").rect;
         click(ImVec2(r.left + 7, r.top + 7));  // the colour dot: "Track options"
       }},
      {"clip menu", MainWindow::Edit,
       [&] {
         const model::ZoomState& z = app.engine().session().edit.zoom;
         const EditRect lanes = app.edit_view.timeline;
         const float x = lanes.left + static_cast<float>(96000 - z.scroll) / static_cast<float>(z.samples_per_px);
         ASSERT_LT(x, lanes.right);
         click(ImVec2(x, row("Vox").rect.top + 10), Button::Secondary);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.ui_state.window = c.window;
    frame(ImVec2(-100, -100));
    frame(ImVec2(-100, -100));
    c.open();
    ASSERT_EQ(popups(), 1);
    frame();
    key(Key::Escape);
    EXPECT_EQ(popups(), 0);
    EXPECT_TRUE(GImGui->NavDisableHighlight) << "Escape shows no focus a click hid";
  }
}

// The picker's search field holds the keys; its CLAP menu opens under the
// pointer, and a click on it then keeps it open (the toolkit's keyboard
// handling had stopped hover for the rest of the click).
TEST_F(KeyFrames, AClickOnAMenuThatHoverOpenedKeepsItOpen) {
  app.ui_state.window = MainWindow::Mix;
  frame();
  click_widget("Insert A");
  ASSERT_EQ(popups(), 1);
  const auto clap = widget("CLAP");
  ASSERT_TRUE(clap);
  for (int i = 0; i < 3; ++i) frame(centre(*clap));
  ASSERT_EQ(popups(), 2) << "hover opens the menu";
  click(centre(*clap));
  EXPECT_EQ(popups(), 2);
  ASSERT_TRUE(widget("CLAP"));
  EXPECT_EQ(widget("CLAP")->description.selected, std::optional<bool>(true));
}

// Escape closes one level at a time, also with the pointer left on the
// submenu's entry, which would otherwise open it again at once.
TEST_F(KeyFrames, EscapeClosesASubmenuUnderThePointerThenItsPicker) {
  app.ui_state.window = MainWindow::Mix;
  frame();
  click_widget("Insert A");
  const auto clap = widget("CLAP");
  ASSERT_TRUE(clap);
  for (int i = 0; i < 3; ++i) frame(centre(*clap));
  click(centre(*clap));
  ASSERT_EQ(popups(), 2);
  key(Key::Escape);
  for (int i = 0; i < 3; ++i) frame(centre(*clap));
  EXPECT_EQ(popups(), 1) << "the submenu stays closed under the still pointer";
  key(Key::Escape);
  EXPECT_EQ(popups(), 0);
  // Moving the pointer brings hover back.
  frame(ImVec2(centre(*clap).x + 3, centre(*clap).y));
  EXPECT_FALSE(GImGui->NavDisableMouseHover);
}

TEST_F(KeyFrames, AFocusedInsertSlotTakesEnterAndSpace) {
  app.ui_state.window = MainWindow::Mix;
  frame();
  const auto markers = [&] { return app.engine().session().markers.size(); };
  // Clicked, the slot opens its picker; Escape closes it and leaves the slot
  // focused but not shown: Enter is the shortcut again (a new marker).
  click_widget("Insert A");
  ASSERT_EQ(popups(), 1);
  key(Key::Escape);
  ASSERT_EQ(popups(), 0);
  const std::uint64_t slot = widget("Insert A")->id;
  ASSERT_EQ(GImGui->NavId, slot);
  key(Key::Enter);
  EXPECT_EQ(popups(), 0);
  EXPECT_EQ(markers(), 1u);

  // Reached from the keyboard, it takes Enter (no marker) and Space.
  show_keyboard_focus();
  key(Key::Enter);
  EXPECT_EQ(popups(), 1) << "Enter opens the picker";
  EXPECT_EQ(markers(), 1u);
  key(Key::Escape);
  ASSERT_EQ(popups(), 0);
  EXPECT_EQ(GImGui->NavId, slot) << "the keyboard's focus goes back to the slot";
  EXPECT_FALSE(GImGui->NavDisableHighlight);
  key(Key::Space);
  EXPECT_EQ(popups(), 1) << "Space opens it too";
  key(Key::Escape);
  // A second Escape ends the focus: Enter adds a marker again.
  key(Key::Escape);
  EXPECT_EQ(GImGui->NavId, 0u);
  key(Key::Enter);
  EXPECT_EQ(popups(), 0);
  EXPECT_EQ(markers(), 2u);

  // An occupied slot: Enter is a click (its plug-in window), Ctrl+Enter the
  // command-click (bypass).
  const std::uint64_t vox = track("Vox");
  ASSERT_TRUE(app.run_command("mix.insert", json{{"track", vox}, {"slot", 0}, {"plugin", "eq_7band"}}));
  frame();
  const auto occupied = widget("Insert A");
  ASSERT_TRUE(occupied);
  GImGui->NavId = occupied->id;
  show_keyboard_focus();
  key(Key::Enter);
  const std::pair<std::uint64_t, std::uint64_t> window{vox, 0};
  EXPECT_EQ(app.ui_state.plugin_windows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{window}));
  Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  key(Key::Enter, ctrl);
  EXPECT_TRUE(app.engine().session().track_by_id(vox)->mixer.inserts[0]->bypass);
  EXPECT_EQ(markers(), 2u);
}

// A menu of the menu bar opened with the mouse holds the keys: no key runs a
// shortcut behind it (each is checked to act once the menu is closed).
TEST_F(KeyFrames, KeysWithAMenuOpenRunNothingBehindIt) {
  ASSERT_TRUE(app.run_command("options.keyboard_focus", json{{"focus", "commands"}}));
  ASSERT_EQ(app.engine().session().edit.keyboard_focus, "commands") << "single-key commands on";
  Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  struct Row {
    const char* what;
    Key key;
    Modifiers modifiers;
  };
  const Row rows[] = {
      {"Enter adds a marker", Key::Enter, {}},
      {"Space starts playback", Key::Space, {}},
      {"Ctrl+Z undoes", Key::Z, ctrl},
      {"z undoes", Key::Z, {}},
      {"Ctrl+Shift+N opens New Tracks", Key::N, Modifiers{.ctrl = true, .shift = true, .command = true}},
  };
  const auto state = [&] {
    // The journal lists every command run, also those with no audio to play.
    return std::tuple(app.engine().revision(), app.engine().journal().size(), app.dialog.has_value());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    app.dialog.reset();
    ASSERT_TRUE(app.run_command("markers.add", json::object())) << "a step to undo";
    frame(ImVec2(-100, -100));
    frame(ImVec2(-100, -100));
    click_widget("文件");
    ASSERT_EQ(popups(), 1);
    const auto before = state();
    key(row.key, row.modifiers);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(popups(), 1) << "the menu stays open";
    key(Key::Escape);
    ASSERT_EQ(popups(), 0);
    key(row.key, row.modifiers);
    EXPECT_NE(state(), before) << "the key acts with the menu closed";
  }
}

// The arrows walk an open menu, showing where they are, and Enter runs the
// highlighted item and closes the menu.
TEST_F(KeyFrames, ArrowsWalkAnOpenMenuAndEnterRunsTheHighlightedItem) {
  const auto highlighted = [&]() -> std::string {
    if (GImGui->NavDisableHighlight) return {};
    for (const auto& w : widgets)
      if (w.id == GImGui->NavId) return w.description.label;
    return "?";
  };
  click_widget("选项");
  ASSERT_EQ(popups(), 1);
  EXPECT_EQ(highlighted(), "") << "opened by the mouse, nothing is highlighted yet";
  const std::pair<Key, const char*> steps[] = {{Key::ArrowDown, "Destructive Record"},
                                               {Key::ArrowDown, "Loop Record"},
                                               {Key::ArrowDown, "Live Punch"},
                                               {Key::ArrowUp, "Loop Record"}};
  for (const auto& [k, item] : steps) {
    key(k);
    frame();
    EXPECT_EQ(highlighted(), item);
  }
  ASSERT_EQ(highlighted(), "Loop Record");
  const bool loop_record = app.engine().session().edit.loop_record;
  const auto markers = app.engine().session().markers.size();
  key(Key::Enter);
  frame();
  EXPECT_EQ(popups(), 0);
  EXPECT_NE(app.engine().session().edit.loop_record, loop_record);
  EXPECT_EQ(app.engine().session().markers.size(), markers) << "Enter ran the item, not the shortcut";
}

// The start-up recovery prompt: Enter takes its default button, "Recover";
// Tab reaches its first button, which Enter then takes; Escape closes it
// and keeps the work on disk. No key of it reaches a shortcut.
TEST_F(KeyFrames, TheRecoveryPromptTakesEnterTabAndEscape) {
  struct Row {
    const char* what;
    std::vector<Key> keys;
    bool folder_kept;
    bool recovery_tried;
  };
  const Row rows[] = {
      {"Enter recovers", {Key::Enter}, true, true},
      {"Tab reaches Discard, Enter takes it", {Key::Tab, Key::Enter}, false, false},
      {"Tab reaches Discard, Space takes it", {Key::Tab, Key::Space}, false, false},
      {"Tab twice reaches Recover", {Key::Tab, Key::Tab, Key::Enter}, true, true},
      {"Escape closes the prompt", {Key::Escape}, true, false},
  };
  ostrel::test::TempDir dir("ostrel-recovery-keys");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path folder = dir / fmt::format("lost-{}", n++);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(engine::AutosaveLock::create(folder)) << "a folder no running program holds";
    app.ui_state.status.clear();
    app.recoverable_autosaves = {
        engine::AutosaveEntry{folder, "Lost", std::nullopt, std::filesystem::file_time_type::clock::now(), false}};
    frame();
    frame();
    ASSERT_NE(ImGui::GetTopMostPopupModal(), nullptr) << "the prompt is up";
    for (Key k : row.keys) key(k);
    frame();
    EXPECT_TRUE(app.recoverable_autosaves.empty());
    EXPECT_EQ(std::filesystem::exists(folder), row.folder_kept);
    EXPECT_EQ(app.ui_state.status.starts_with("Couldn't recover"), row.recovery_tried) << app.ui_state.status;
    EXPECT_TRUE(app.engine().session().markers.empty());
  }
}

// A dialog asked for outside the drawing (a control request, say) is open
// from then on: a key of the same frame, before the dialog is drawn, is not
// a shortcut.
TEST_F(KeyFrames, ADialogNotYetDrawnHoldsTheKeys) {
  const auto markers = [&] { return app.engine().session().markers.size(); };
  app.dialog = modal::RenameTrack{"Vox", track("Vox")};
  key(Key::Enter);
  EXPECT_EQ(markers(), 0u);
  ASSERT_TRUE(app.dialog) << "the dialog is still open";
  key(Key::Escape);
  ASSERT_FALSE(app.dialog);
  key(Key::Enter);
  EXPECT_EQ(markers(), 1u) << "with the dialog closed, Enter adds a marker again";
}

TEST_F(KeyFrames, TabArrowsAltAndCtrlTabMoveNoFocus) {
  app.ui_state.window = MainWindow::Mix;
  frame();
  click_widget("Insert A");
  key(Key::Escape);
  const std::uint64_t slot = widget("Insert A")->id;
  ASSERT_EQ(GImGui->NavId, slot);
  show_keyboard_focus();
  ImGuiWindow* window = GImGui->NavWindow;
  for (Key k : {Key::Tab, Key::ArrowDown, Key::ArrowRight, Key::ArrowUp, Key::ArrowLeft, Key::PageDown, Key::End}) {
    key(k);
    frame();
    EXPECT_EQ(GImGui->NavId, slot) << static_cast<int>(k);
    EXPECT_EQ(GImGui->NavWindow, window);
  }
  Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  key(Key::Tab, ctrl);
  frame();
  EXPECT_EQ(GImGui->NavWindowingTarget, nullptr);
  EXPECT_EQ(GImGui->NavWindow, window);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyAlt = true;  // Alt alone, held and let go
  frame();
  io.KeyAlt = false;
  frame();
  EXPECT_EQ(GImGui->NavLayer, ImGuiNavLayer_Main);
  EXPECT_EQ(GImGui->NavId, slot);

  // With nothing focused an arrow focuses nothing either.
  key(Key::Escape);
  ASSERT_EQ(GImGui->NavId, 0u);
  key(Key::ArrowDown);
  frame();
  EXPECT_EQ(GImGui->NavId, 0u);
  EXPECT_TRUE(GImGui->NavDisableHighlight);
}

TEST_F(KeyFrames, TheCommandPaletteOpensEmptyAfterItsToggleClosedIt) {
  const auto type = [&](const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
    frame();
  };
  ASSERT_TRUE(app.run_command("window.search", json::object()));
  frame();
  frame();
  type("mix");
  ASSERT_EQ(app.palette_query, "mix");
  app.palette_index = 3;
  ASSERT_TRUE(app.run_command("window.search", json::object()));
  ASSERT_TRUE(app.run_command("window.search", json::object()));  // open again before a frame is drawn
  EXPECT_EQ(app.palette_query, "");
  EXPECT_EQ(app.palette_index, 0u);
  frame();
  type("z");
  EXPECT_EQ(app.palette_query, "z") << "the field starts empty too";
  ASSERT_TRUE(app.ui_state.show_search);
  // Closed by a `ui.set` of the flag: empty by the next frame.
  app.palette_query = "zoom";
  app.ui_state.show_search = false;
  frame();
  EXPECT_EQ(app.palette_query, "");
}

// The field the frame update keeps a run of typing open for: a text field
// being edited or a slider's typed value, not the slider dragged.
TEST(FocusedTextField, FieldsAndTypedValuesButNotDrags) {
  test::WindowFrames frames(model::default_session());
  setup_toolkit_keyboard(ImGui::GetIO());
  std::string text = "abc";
  float value = 0.5f;
  ImGuiID field = 0, slider = 0;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("fields", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::InputText("##text", text.data(), text.size() + 1);
    field = ImGui::GetItemID();
    describe_widget(field, WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                                      ImGui::GetItemRectMax().y},
                    [] { return WidgetDescription{WidgetKind::TextEdit, true, "text", std::nullopt}; });
    ImGui::SliderFloat("##slider", &value, 0.0f, 1.0f);
    slider = ImGui::GetItemID();
    describe_widget(slider, WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                                       ImGui::GetItemRectMax().y},
                    [] { return WidgetDescription{WidgetKind::Slider, true, "slider", std::nullopt}; });
    ImGui::End();
  };
  frames.frame(draw);
  EXPECT_EQ(focused_text_field(), 0u);
  frames.click(draw, "text");
  EXPECT_EQ(focused_text_field(), field);
  ImGui::GetIO().KeyCtrl = true;  // Ctrl+click types a value
  frames.click(draw, "slider");
  ImGui::GetIO().KeyCtrl = false;
  frames.frame(draw);
  EXPECT_EQ(focused_text_field(), slider);
  // A click on no widget ends the typing.
  for (bool down : {false, true, false}) frames.frame(draw, ImVec2(390, 290), down);
  EXPECT_EQ(focused_text_field(), 0u);
  // Dragged (its typed text still kept by the toolkit), it takes no keys.
  const auto r = *frames.find("slider");
  const ImVec2 at(r.left + 5, (r.top + r.bottom) / 2);
  frames.frame(draw, at, false);
  frames.frame(draw, at, true);
  frames.frame(draw, ImVec2(at.x + 20, at.y), true);
  EXPECT_EQ(ImGui::GetActiveID(), slider);
  EXPECT_EQ(focused_text_field(), 0u);
  frames.frame(draw, ImVec2(at.x + 20, at.y), false);
  frames.frame(draw);
  EXPECT_EQ(focused_text_field(), 0u);
}

}  // namespace
}  // namespace keyboard_focus_test
}  // namespace ostrel::ui_shell
