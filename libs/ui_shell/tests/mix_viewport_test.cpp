// The Mix window in a native window of its own, in whole frames of the
// application (`UiApp::ui`) drawn into a headless screen that opens second
// windows as the program does: what it is called and how large, the Mix dock
// area in its own toolkit context with the main window's look, its one-frame
// focus request, the window manager's close, and the window inside the main
// window where no second window can open.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui/docking/json.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace mix_viewport_test {
namespace {

using nlohmann::json;

struct MixViewportFrames : ::testing::Test {
  MixViewportFrames() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    main = test::create_headless_context(1600, 1000);
    app.fonts_applied = true;
    EXPECT_TRUE(app.run_command("track.new", json{{"kind", "audio"}, {"count", 2}}).has_value());
  }
  ~MixViewportFrames() override {
    screen.close_window();  // its context goes before the main one
    ImGui::DestroyContext(main);
  }

  void frame() {
    WidgetDescriptionList list;
    ImGui::NewFrame();
    {
      WidgetDescriptionScope scope(list);
      app.ui(screen);
    }
    ImGui::Render();
    widgets = list.take();
  }
  // Whether the toolkit context has a window of that name drawn this frame.
  static bool drawn(ImGuiContext* c, std::string_view name) {
    for (const ImGuiWindow* w : c->Windows)
      if (std::string_view(w->Name) == name && w->Active) return true;
    return false;
  }
  std::vector<InputWindow> windows_of(std::string_view label) const {
    std::vector<InputWindow> out;
    for (const auto& w : widgets)
      if (w.description.label == label) out.push_back(w.window);
    return out;
  }
  // The main window's top bar title, and the window it was drawn in.
  std::string top_bar_title() const {
    for (const auto& w : widgets)
      if (w.description.kind == WidgetKind::Label && w.description.label.starts_with(app.engine().session().name)) {
        EXPECT_EQ(w.window, InputWindow::Main);
        return w.description.label;
      }
    return {};
  }

  ImGuiContext* main = nullptr;
  UiApp app;
  test::ViewportScreen screen;
  std::vector<DescribedWidget> widgets;
};

TEST_F(MixViewportFrames, TheMixDockAreaDrawsInAWindowOfItsOwn) {
  app.ui_state.window = MainWindow::Mix;  // the main window keeps Edit all the same
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  const ViewportBuilder& b = screen.window->builder;
  EXPECT_EQ(b.id, "ostrel.mix");
  EXPECT_EQ(b.title, app.engine().session().name + "  \u2014  Mix");
  EXPECT_EQ(b.inner_size, (std::array<float, 2>{1100, 720}));
  EXPECT_EQ(b.min_inner_size, (std::array<float, 2>{480, 320}));
  frame();
  EXPECT_TRUE(drawn(screen.window->context, "##dock-mix"));
  EXPECT_FALSE(drawn(main, "##dock-mix"));
  EXPECT_TRUE(drawn(main, "##dock-edit"));
  EXPECT_EQ(top_bar_title(), app.engine().session().name + " *  \u2014  Edit");
  // The strips' controls are reported as the Mix window's, in its points.
  const auto volumes = windows_of("Volume");
  ASSERT_EQ(volumes.size(), 2u);
  for (InputWindow w : volumes) EXPECT_EQ(w, InputWindow::Mix);
  // Both windows show the theme in force.
  ASSERT_TRUE(app.run_command("ui.theme", json{{"mode", "light"}}).has_value());
  frame();
  frame();
  const ImVec4 main_bg = main->Style.Colors[ImGuiCol_WindowBg];
  const ImVec4 mix_bg = screen.window->context->Style.Colors[ImGuiCol_WindowBg];
  EXPECT_GT(main_bg.x, 0.5f) << "light";
  EXPECT_EQ(mix_bg.x, main_bg.x);
  EXPECT_EQ(mix_bg.z, main_bg.z);
}

TEST_F(MixViewportFrames, FocusRequestRaisesItOnceAndTheWindowManagersCloseReturnsTheMixView) {
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  EXPECT_EQ(screen.window->focused, 1) << "raised as it opens";
  ASSERT_TRUE(app.run_command("window.mix", json::object()).has_value());
  EXPECT_TRUE(app.mix_window_focus_request);
  frame();
  frame();
  EXPECT_EQ(screen.window->focused, 2);
  EXPECT_FALSE(app.mix_window_focus_request);

  screen.window->close = true;
  frame();
  EXPECT_FALSE(app.ui_state.mix_separate);
  EXPECT_EQ(app.ui_state.window, MainWindow::Mix);
  const int shows = screen.shows;
  frame();
  EXPECT_EQ(screen.shows, shows) << "no longer shown, so the program closes it";
  EXPECT_TRUE(drawn(main, "##dock-mix"));
  EXPECT_EQ(top_bar_title(), app.engine().session().name + " *  \u2014  Mix");
  EXPECT_EQ(windows_of("Volume"), (std::vector<InputWindow>{InputWindow::Main, InputWindow::Main}));
}

TEST_F(MixViewportFrames, FloatingWindowsOpenedFromTheMixWindowAreDrawnInIt) {
  const std::uint64_t track = app.engine().session().tracks.back().id;
  ASSERT_TRUE(app.run_command("mix.insert", json{{"track", track}, {"slot", 0}, {"plugin", "eq_7band"}}));
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  screen.window->size = {600, 400};  // a small Mix window
  const std::string plugin = fmt::format("plugin_windows:{}:0", track);
  {
    // What the Mix window's input opens (a click on a strip's insert slot, a
    // shortcut typed there) is held by it.
    const ActingWindowScope acting(app, InputWindow::Mix);
    app.ui_state.plugin_windows.emplace_back(track, 0);
    app.ui_state.show_automation = true;
  }
  ASSERT_TRUE(app.run_command("window.big_counter", json{{"value", true}}).has_value());  // asked of the main window
  EXPECT_EQ(app.floating_window_hosts,
            (std::map<std::string, InputWindow, std::less<>>{{plugin, InputWindow::Mix},
                                                              {"show_automation", InputWindow::Mix}}));
  frame();
  frame();
  const std::string plugin_window = fmt::format("###plugin{}_0", track);
  auto plugin_window_drawn = [&](ImGuiContext* c) {
    for (const ImGuiWindow* w : c->Windows)
      if (std::string_view(w->Name).ends_with(plugin_window) && w->Active) return true;
    return false;
  };
  EXPECT_TRUE(plugin_window_drawn(screen.window->context));
  EXPECT_FALSE(plugin_window_drawn(main));
  // Inside the Mix window, its parameter list scrolling rather than running
  // past the window's bottom.
  frame();
  bool found = false;
  for (const ImGuiWindow* w : screen.window->context->Windows)
    if (std::string_view(w->Name).ends_with(plugin_window)) {
      found = true;
      EXPECT_GE(w->Pos.y, 0.0f);
      EXPECT_LE(w->Pos.y + w->Size.y, screen.window->context->IO.DisplaySize.y);
      EXPECT_LE(w->Pos.x + w->Size.x, screen.window->context->IO.DisplaySize.x);
    }
  EXPECT_TRUE(found);
  EXPECT_TRUE(drawn(screen.window->context, "Automation"));
  EXPECT_FALSE(drawn(main, "Automation"));
  EXPECT_TRUE(drawn(main, "Big Counter"));
  EXPECT_FALSE(drawn(screen.window->context, "Big Counter"));
  // Its controls are listed as the Mix window's, its close button too, once.
  EXPECT_EQ(windows_of("Close Automation"), std::vector<InputWindow>{InputWindow::Mix});

  // Closed, the Mix window gives its floating windows to the main window.
  screen.window->close = true;
  frame();
  frame();
  EXPECT_TRUE(app.floating_window_hosts.empty());
  EXPECT_TRUE(plugin_window_drawn(main));
  EXPECT_TRUE(drawn(main, "Automation"));
}

TEST_F(MixViewportFrames, EveryWindowOpenedFromTheMixWindowIsDrawnInIt) {
  // Each as the Mix window's input asks for it: its menu entry, run as the
  // command palette drawn there runs it (`invoke_menu_command`).
  struct Row {
    const char* id;
    const char* path;
    const char* window;  // the toolkit's window name, or its end after "###"
  };
  const Row rows[] = {
      {"window.transport", "窗口 > Transport", "Transport"},
      {"window.about", "", "关于 Varnel"},
      {"window.playback_engine", "", "Playback Engine"},
      {"window.io_setup", "", "I/O Setup"},
      {"window.shortcuts", "", "Keyboard Shortcuts"},
      {"window.clip_effects", "窗口 > Clip Effects", "Clip Effects"},
      {"window.video", "窗口 > Video", "Video"},
      {"window.video_panorama", "窗口 > Video Panorama", "Video Panorama"},
      {"window.beat_mapper", "", "Beat Mapper"},
      {"window.tempo_ops", "", "Tempo Operations"},
      {"window.time_ops", "", "Time Operations"},
      {"window.midi_ops", "", "MIDI Operations"},
      {"window.rtp", "", "MIDI Real-Time Properties"},
      {"window.renderer", "窗口 > Renderer", "Renderer"},
      {"window.ui_customization", "窗口 > UI Customization", "Appearance"},
      {"window.score", "窗口 > Score Editor", "Score Editor"},
      {"offline_fx.process", "离线效果 > EQ > EQ 1-Band", "###offline_fx"},
      {"window.search", "窗口 > Zur Udovu Search", "###command_palette"},
  };
  auto drawn_in = [](ImGuiContext* c, std::string_view name) {
    for (const ImGuiWindow* w : c->Windows) {
      const std::string_view n(w->Name);
      if (w->Active && (n == name || (name.starts_with("###") && n.ends_with(name)))) return true;
    }
    return false;
  };
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  for (const Row& row : rows) {
    const ActingWindowScope acting(app, InputWindow::Mix);
    invoke_menu_command(app, row.id, row.path);
  }
  frame();
  frame();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(drawn_in(screen.window->context, row.window));
    EXPECT_FALSE(drawn_in(main, row.window));
  }
  // A close button is listed once, as the Mix window's.
  EXPECT_EQ(windows_of("Close Transport"), std::vector<InputWindow>{InputWindow::Mix});

  // The palette there takes the Mix window's keys: Escape typed in the main
  // window leaves it open, typed in the Mix window closes it.
  screen.events.push_back(InputEvent::key_event(Key::Escape, true, {}));
  frame();
  screen.events.clear();
  EXPECT_TRUE(app.ui_state.show_search);
  screen.window->events.push_back(InputEvent::key_event(Key::Escape, true, {}));
  frame();
  EXPECT_FALSE(app.ui_state.show_search);

  // Closed, the Mix window gives them all to the main window.
  screen.window->close = true;
  frame();
  frame();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    if (std::string_view(row.id) != "window.search") {
      EXPECT_TRUE(drawn_in(main, row.window));
    }
  }
}

TEST_F(MixViewportFrames, AShortcutTypedInTheMixWindowOpensItsWindowThere) {
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  Modifiers ctrl;
  ctrl.ctrl = true;
  // Ctrl+1 (Transport) in the Mix window, Ctrl+9 (Video) in the main one.
  screen.window->events.push_back(InputEvent::key_event(Key::Num1, true, ctrl));
  screen.events.push_back(InputEvent::key_event(Key::Num9, true, ctrl));
  frame();
  screen.events.clear();
  frame();
  EXPECT_TRUE(app.ui_state.show_transport);
  EXPECT_TRUE(drawn(screen.window->context, "Transport"));
  EXPECT_FALSE(drawn(main, "Transport"));
  EXPECT_TRUE(app.ui_state.show_video);
  EXPECT_TRUE(drawn(main, "Video"));
  EXPECT_FALSE(drawn(screen.window->context, "Video"));
}

// Close Window (Ctrl+W) closes the window that has the keys: typed in the
// Mix window it closes that window (the Mix view moves into the main window)
// and leaves the tool windows open; typed in the main window it closes the
// tool windows and the Mix window stays.
TEST_F(MixViewportFrames, CloseWindowClosesTheWindowThatHasTheKeys) {
  struct Case {
    const char* what;
    bool native;  // the Mix window in a native window of its own
    bool in_mix;  // Ctrl+W typed with the Mix window holding the keys
  };
  const Case cases[] = {
      {"typed in the main window", true, false},
      {"typed in the Mix window", true, true},
      {"typed in the Mix window inside the main window", false, true},
  };
  const InputEvent ctrl_w = InputEvent::key_event(Key::W, true, Modifiers{.ctrl = true, .command = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    screen.supported = c.native;
    app.ui_state.window = MainWindow::Edit;
    ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
    ASSERT_TRUE(app.run_command("window.automation", json{{"value", true}}).has_value());
    frame();
    frame();
    ASSERT_EQ(screen.window != nullptr, c.native);
    if (c.native && c.in_mix) {
      screen.window->events.push_back(ctrl_w);
    } else {
      ImGui::FocusWindow(c.in_mix ? ImGui::FindWindowByName("###ostrel.mix") : nullptr);
      screen.events.push_back(ctrl_w);
    }
    frame();
    screen.events.clear();
    frame();
    EXPECT_EQ(app.ui_state.mix_separate, !c.in_mix);
    EXPECT_EQ(app.ui_state.show_automation, c.in_mix);
    EXPECT_EQ(app.ui_state.window, c.in_mix ? MainWindow::Mix : MainWindow::Edit);
    if (!app.ui_state.mix_separate) screen.close_window();  // no longer shown: the program closes it
  }
}

// While a dialog of the main window holds the input, the Mix window and the
// windows it holds do not act and are dimmed as one: a plug-in window held
// there stays opaque above the strips.
TEST_F(MixViewportFrames, ADialogOfTheMainWindowDimsTheMixWindowAndItsWindowsStayOpaque) {
  const std::uint64_t track = app.engine().session().tracks.front().id;
  ASSERT_TRUE(app.run_command("mix.insert", json{{"track", track}, {"slot", 0}, {"plugin", "eq_7band"}}));
  ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
  frame();
  ASSERT_TRUE(screen.window);
  {
    const ActingWindowScope acting(app, InputWindow::Mix);
    app.ui_state.plugin_windows.emplace_back(track, 0);
  }
  frame();
  ASSERT_TRUE(open_command_dialog(app, "track.new"));
  frame();
  frame();
  ImGuiContext* mix = screen.window->context;
  const ImU32 dim = [&] {
    ImGui::SetCurrentContext(mix);
    const ImU32 c = ImGui::GetColorU32(ImGuiCol_ModalWindowDimBg);
    ImGui::SetCurrentContext(main);
    return c;
  }();
  // A rectangle of the dimming colour over the whole window, above all.
  const ImDrawList* foreground = mix->Viewports[0]->DrawLists[1];
  bool dimmed = false;
  if (foreground != nullptr)
    for (const ImDrawVert& v : foreground->VtxBuffer)
      dimmed = dimmed || (v.col == dim && v.pos.x == mix->IO.DisplaySize.x && v.pos.y == mix->IO.DisplaySize.y);
  EXPECT_TRUE(dimmed);
  // The plug-in window's background keeps its colour's own opacity.
  const std::string plugin_window = fmt::format("###plugin{}_0", track);
  bool found = false;
  for (const ImGuiWindow* w : mix->Windows) {
    if (!std::string_view(w->Name).ends_with(plugin_window) || !w->Active) continue;
    found = true;
    ASSERT_GT(w->DrawList->VtxBuffer.Size, 0);
    const ImU32 alpha = (w->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFF;
    EXPECT_EQ(alpha, static_cast<ImU32>(std::lround(mix->Style.Colors[ImGuiCol_WindowBg].w * 255.0f)));
  }
  EXPECT_TRUE(found);
  // A click on a strip's Mute button does nothing.
  const auto mute = std::find_if(widgets.begin(), widgets.end(), [](const DescribedWidget& w) {
    return w.window == InputWindow::Mix && w.description.label == "Mute";
  });
  ASSERT_NE(mute, widgets.end());
  screen.window->pointer = ImVec2((mute->rect.left + mute->rect.right) / 2, (mute->rect.top + mute->rect.bottom) / 2);
  frame();
  screen.window->down = true;
  frame();
  screen.window->down = false;
  frame();
  for (const auto& t : app.engine().session().tracks) EXPECT_FALSE(t.mixer.mute) << t.name;
  EXPECT_TRUE(app.dialog);
}

// Mend: the meters of the Mix window in its own window move at 60 frames a
// second while the transport plays, as in the main window (not at 30 because
// the main window shows Edit).
TEST_F(MixViewportFrames, PlayingRepaintsAt60FramesWhileTheMixWindowIsShown) {
  app.engine().transport_mut().playing = true;
  const auto next = [&] {
    screen.repaints.clear();
    frame();
    return screen.repaints.empty() ? std::chrono::milliseconds(-1) : screen.repaints.back();
  };
  EXPECT_EQ(next(), std::chrono::milliseconds(33)) << "Edit alone";
  app.ui_state.mix_separate = true;
  EXPECT_EQ(next(), std::chrono::milliseconds(16));
  app.ui_state.mix_separate = false;
  app.ui_state.window = MainWindow::Mix;
  EXPECT_EQ(next(), std::chrono::milliseconds(16));
  app.engine().transport_mut().playing = false;
}

// Where no second native window opens (none can, or the first one fails),
// the Mix window is an ordinary window inside the main window, built from
// the same title and sizes; the setting stays, its strips answer clicks and
// its close button moves the Mix view into the main window.
TEST_F(MixViewportFrames, WithoutSecondWindowsTheMixWindowIsAWindowInsideTheMainWindow) {
  struct Case {
    const char* name;
    bool supported;
    bool refuse_opening;
  };
  const std::string title = app.engine().session().name + "  \u2014  Mix";
  for (const Case& c : {Case{"no second windows", false, false}, Case{"the second window fails", true, true}}) {
    SCOPED_TRACE(c.name);
    screen.supported = c.supported;
    screen.refuse_opening = c.refuse_opening;
    app.ui_state.window = MainWindow::Edit;
    ASSERT_TRUE(app.run_command("window.mix_separate", json{{"value", true}}).has_value());
    frame();
    const int shows = screen.shows;
    EXPECT_TRUE(app.ui_state.mix_separate);
    EXPECT_FALSE(screen.window);
    EXPECT_FALSE(screen.supported);
    ImGuiWindow* mix = ImGui::FindWindowByName("###ostrel.mix");
    ASSERT_NE(mix, nullptr);
    EXPECT_TRUE(mix->Active) << "drawn in the frame the window failed";
    EXPECT_EQ(std::string_view(mix->Name), title + "###ostrel.mix");
    const float bar = mix->TitleBarHeight();
    EXPECT_EQ(mix->Size.x, 1100.0f);
    EXPECT_EQ(mix->Size.y, 720.0f + bar);
    // The Mix dock area fills it; the main window keeps the Edit window.
    const auto dock_in = [&](const ImGuiWindow* parent) {
      for (const ImGuiWindow* w : main->Windows)
        if (w->Active && w->ParentWindow == parent && std::string_view(w->Name).find("##dock-mix") != std::string_view::npos)
          return true;
      return false;
    };
    EXPECT_TRUE(dock_in(mix));
    EXPECT_TRUE(drawn(main, "##dock-edit"));
    EXPECT_FALSE(drawn(main, "##dock-mix"));
    EXPECT_EQ(top_bar_title(), app.engine().session().name + " *  \u2014  Edit");
    EXPECT_EQ(windows_of("Volume"), (std::vector<InputWindow>{InputWindow::Main, InputWindow::Main}));

    const auto click_at = [&](ImVec2 at) {
      ImGui::GetIO().MousePos = at;
      frame();
      ImGui::GetIO().MouseDown[0] = true;
      frame();
      ImGui::GetIO().MouseDown[0] = false;
      frame();
    };
    // A strip's control answers a click (the last drawn over the window is
    // a strip's, above the Edit window's).
    const auto muted = [&] {
      std::vector<bool> out;
      for (const auto& t : app.engine().session().tracks) out.push_back(t.mixer.mute);
      return out;
    };
    const auto mute = std::find_if(widgets.rbegin(), widgets.rend(), [&](const DescribedWidget& d) {
      return d.description.label == "Mute" && mix->Rect().Contains(ImVec2(d.rect.left, d.rect.top));
    });
    ASSERT_NE(mute, widgets.rend());
    const std::vector<bool> before = muted();
    click_at(ImVec2((mute->rect.left + mute->rect.right) / 2, (mute->rect.top + mute->rect.bottom) / 2));
    EXPECT_NE(muted(), before);

    // Asked for again, it comes above the main window's other windows.
    ASSERT_TRUE(app.run_command("window.shortcuts", json::object()).has_value());
    frame();
    frame();
    ASSERT_NE(main->NavWindow, nullptr);
    EXPECT_NE(main->NavWindow->RootWindow, mix);
    ASSERT_TRUE(app.run_command("window.mix", json::object()).has_value());
    frame();
    EXPECT_FALSE(app.mix_window_focus_request);
    ASSERT_NE(main->NavWindow, nullptr);
    EXPECT_EQ(main->NavWindow->RootWindow, mix);
    const auto order = [&](const ImGuiWindow* w) { return std::find(main->Windows.begin(), main->Windows.end(), w); };
    ImGuiWindow* shortcuts = ImGui::FindWindowByName("Keyboard Shortcuts");
    ASSERT_NE(shortcuts, nullptr);
    EXPECT_GT(order(mix), order(shortcuts)) << "drawn above";
    ASSERT_TRUE(app.run_command("window.shortcuts", json{{"value", false}}).has_value());
    // Its keys are the Mix window's: Shift+Minus steps the Edit window's
    // grid only while the Edit window has them.
    const auto grid_after_shift_minus = [&] {
      screen.events = {InputEvent::key_event(Key::Minus, true, Modifiers{.shift = true})};
      frame();
      screen.events.clear();
      return app.engine().session().edit.grid.label();
    };
    const std::string grid = app.engine().session().edit.grid.label();
    EXPECT_EQ(grid_after_shift_minus(), grid);
    ImGui::FocusWindow(nullptr);
    EXPECT_NE(grid_after_shift_minus(), grid);

    // A panel floated in it stays above it when it comes to the front.
    json float_tracks = json::object();
    float_tracks["action"] =
        ui::to_json_value(ui::Action{ui::Action::Float{ui::Panel::tracks, ui::Rect{mix->Pos.x + 40, mix->Pos.y + 60, 200, 200}}});
    ASSERT_TRUE(apply_dock_command(app.ui_state, false, float_tracks, MainWindow::Mix).has_value());
    frame();
    frame();
    ImGuiWindow* floated =
        ImGui::FindWindowByName(floating_window_name(dock_area_id(MainWindow::Mix), ui::Panel::tracks).c_str());
    ASSERT_NE(floated, nullptr);
    ImGui::FocusWindow(mix);
    frame();
    EXPECT_GT(order(floated), order(mix));
    ASSERT_TRUE(apply_dock_command(app.ui_state, true, json::object(), MainWindow::Mix).has_value());

    // Its minimum size holds.
    mix->SizeFull = ImVec2(100, 100);
    frame();
    EXPECT_EQ(mix->Size.x, 480.0f);
    EXPECT_EQ(mix->Size.y, 320.0f + bar);
    // It stays inside a main window that became smaller than it.
    mix->SizeFull = ImVec2(1200, 900);
    ImGui::GetIO().DisplaySize = ImVec2(1000, 640);
    frame();
    EXPECT_TRUE(ImRect(0, 0, 1000, 640).Contains(mix->Rect()))
        << mix->Pos.x << "," << mix->Pos.y << " " << mix->Size.x << "x" << mix->Size.y;
    ImGui::GetIO().DisplaySize = ImVec2(1600, 1000);

    // Its close button puts the Mix view into the main window.
    const ImRect title_bar = mix->TitleBarRect();
    click_at(ImVec2(title_bar.Max.x - main->Style.FramePadding.x - main->FontSize / 2, title_bar.GetCenter().y));
    EXPECT_FALSE(app.ui_state.mix_separate);
    EXPECT_EQ(app.ui_state.window, MainWindow::Mix);
    frame();
    EXPECT_FALSE(mix->Active);
    EXPECT_TRUE(drawn(main, "##dock-mix"));
    EXPECT_EQ(screen.shows, shows) << "no second native window is tried again";
  }
}

}  // namespace
}  // namespace mix_viewport_test
}  // namespace ostrel::ui_shell
