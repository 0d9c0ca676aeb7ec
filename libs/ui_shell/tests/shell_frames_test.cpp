// Whole frames of the application (`UiApp::ui`) in a toolkit context without
// a window: the zoom toggle key against the toolbar's button, the send
// window opened from the Edit window's Sends column, Arrange forgetting a
// moved window, the tooltip delay on the toolkit's hover timer, and the
// tooltips of the track header's controls, which sit on its background.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/track_header.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace shell_frames_test {
namespace {

using nlohmann::json;

class ShellContext : public GuiContext {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds delay) override { repaints.push_back(delay); }
  void request_screenshot(std::uint64_t) override {}
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1600, 1000}; }
  std::vector<InputEvent> events;
  std::vector<std::chrono::milliseconds> repaints;
};

// Two audio tracks with a clip each, a bus and a send to it on the first
// track, and the Edit window's Sends A-E column shown.
model::Session session_with_a_send() {
  model::Session s = model::default_session();
  for (int i = 0; i < 2; ++i) {
    const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    model::Clip c;
    c.id = *s.new_id();
    c.name = "clip";
    c.start = 48000;
    c.length = 96000;
    s.track_by_id(id)->playlists[0].clips.push_back(c);
  }
  s.edit.flags.insert("edit_view.sends_ae");
  return s;
}

struct ShellFrames : ::testing::Test {
  ShellFrames() : app(std::make_unique<engine::Engine>(session_with_a_send()), nullptr, FileDialogs{}) {
    test::create_headless_context(1600, 1000);
    app.fonts_applied = true;
    const std::uint64_t track = app.engine().session().tracks.front().id;
    EXPECT_TRUE(app.run_command("mix.new_bus", json{{"name", "Verb"}}).has_value());
    EXPECT_TRUE(app.run_command("mix.send", json{{"track", track}, {"slot", 0}, {"bus", "Verb"}}).has_value());
    frame();
    frame();
  }
  ~ShellFrames() override { ImGui::DestroyContext(); }

  // One frame with the pointer at `at` (button held or not) and the given
  // key events.
  void frame(std::optional<ImVec2> at = std::nullopt, bool down = false, std::vector<InputEvent> events = {}) {
    ImGuiIO& io = ImGui::GetIO();
    if (at) io.MousePos = *at;
    io.MouseDown[0] = down;
    ctx.events = std::move(events);
    ctx.repaints.clear();
    WidgetDescriptionList list;
    ImGui::NewFrame();
    {
      WidgetDescriptionScope scope(list);
      app.ui(ctx);
    }
    ImGui::Render();
    widgets = list.take();
  }
  std::optional<DescribedWidget> widget(std::string_view label, std::optional<WidgetKind> kind = std::nullopt) const {
    for (const auto& w : widgets)
      if (w.description.label == label && (!kind || w.description.kind == *kind)) return w;
    return std::nullopt;
  }
  static ImVec2 centre(const DescribedWidget& w) {
    return ImVec2((w.rect.left + w.rect.right) / 2, (w.rect.top + w.rect.bottom) / 2);
  }
  void click(ImVec2 p) {
    frame(p, false);
    frame(p, true);
    frame(p, false);
    frame(p, false);
  }
  // Whether a tooltip is drawn this frame.
  static bool tooltip_shown() {
    for (const ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden) return true;
    return false;
  }
  model::ZoomState zoom() const { return app.engine().session().edit.zoom; }

  UiApp app;
  ShellContext ctx;
  std::vector<DescribedWidget> widgets;
};

TEST_F(ShellFrames, ZoomToggleKeyZoomsAsTheToolbarButton) {
  const auto& tracks = app.engine().session().tracks;
  ASSERT_TRUE(app.run_command("edit.select", json{{"tracks", {tracks.front().id}}, {"start", 48000}, {"end", 96000}}));
  frame();
  const model::ZoomState before = zoom();
  frame(std::nullopt, false, {InputEvent::key_event(Key::E, true, {})});
  const model::ZoomState by_key = zoom();
  ASSERT_NE(by_key.samples_per_px, before.samples_per_px) << "E zooms to the selection";
  frame(std::nullopt, false, {InputEvent::key_event(Key::E, true, {})});
  ASSERT_EQ(zoom().samples_per_px, before.samples_per_px) << "and back";
  frame();
  const auto button = widget("E");
  ASSERT_TRUE(button);
  click(centre(*button));
  EXPECT_EQ(zoom().samples_per_px, by_key.samples_per_px);
  EXPECT_EQ(zoom().scroll, by_key.scroll);
  // Not the command's own 1200 x 600 defaults: the timeline drawn here is
  // wider.
  engine::Engine alone(app.engine().session());
  ASSERT_TRUE(alone.execute("view.zoom_toggle", json::object()));  // back out
  ASSERT_TRUE(alone.execute("view.zoom_toggle", json::object()));
  EXPECT_NE(alone.session().edit.zoom.samples_per_px, by_key.samples_per_px);
}

// Fill Window With Session, by its key, the toolbar's button and the
// palette, at three window widths with the side panels shown and hidden:
// the session's end lies inside the timeline drawn, near its right edge.
TEST(FillWindow, TheSessionsEndLiesInsideTheTimeline) {
  model::Session reel = model::default_session();
  const auto track = *reel.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  model::Clip c;
  c.id = *reel.new_id();
  c.name = "reel";
  c.length = 60 * 48000;
  reel.track_by_id(track)->playlists[0].clips.push_back(c);
  const Modifiers alt{true, false, false, false, false};
  for (const float width : {1100.0f, 1600.0f, 2400.0f}) {
    for (const bool panels : {true, false}) {
      for (const std::string_view by : {"key", "button", "palette"}) {
        SCOPED_TRACE(fmt::format("{} points wide, panels {}, by the {}", width, panels ? "shown" : "hidden", by));
        ImGuiContext* context = test::create_headless_context(width, 900);
        struct Ends {
          ImGuiContext* c;
          ~Ends() { ImGui::DestroyContext(c); }
        } ends{context};  // after the application below
        {
          UiApp app(std::make_unique<engine::Engine>(reel), nullptr, FileDialogs{});
          app.fonts_applied = true;
          app.ui_state.show_tracks_list = panels;
          app.ui_state.show_clip_list = panels;
          test::ScreenContext screen({width, 900});
          std::vector<DescribedWidget> widgets;
          auto frame = [&](std::optional<ImVec2> at = std::nullopt, bool down = false) {
            if (at) ImGui::GetIO().MousePos = *at;
            ImGui::GetIO().MouseDown[0] = down;
            WidgetDescriptionList list;
            ImGui::NewFrame();
            {
              WidgetDescriptionScope scope(list);
              app.ui(screen);
            }
            ImGui::Render();
            widgets = list.take();
            screen.events.clear();
          };
          frame();
          frame();
          const EditRect timeline = app.edit_view.timeline;
          ASSERT_GT(timeline.width(), 200.0f);
          if (by == "key") {
            screen.events = {InputEvent::key_event(Key::A, true, alt)};
            frame();
          } else if (by == "button") {
            std::optional<WidgetRect> button;
            for (const auto& w : widgets)
              if (w.description.label == "[ ]") button = w.rect;
            ASSERT_TRUE(button);
            // A narrow window scrolls the toolbar: the button may lie beyond it.
            if (button->right > width) continue;
            const ImVec2 at((button->left + button->right) / 2, (button->top + button->bottom) / 2);
            frame(at, false);
            frame(at, true);
            frame(at, false);
          } else {
            invoke_menu_command(app, "view.zoom_fit", "");
          }
          frame();
          EXPECT_EQ(app.edit_view.timeline, timeline);
          const model::ZoomState zoom = app.engine().session().edit.zoom;
          EXPECT_EQ(zoom.scroll, 0);
          const double end_x = timeline.left + static_cast<double>(60 * 48000) / zoom.samples_per_px;
          EXPECT_LE(end_x, timeline.right);
          EXPECT_GT(end_x, timeline.right - 0.06 * timeline.width()) << "the session fills the timeline";
        }
      }
    }
  }
}

TEST_F(ShellFrames, SendBoxOfTheEditWindowOpensTheSendWindow) {
  EXPECT_EQ(ImGui::FindWindowByName("###send_window"), nullptr);
  const auto level = widget("Send A level");
  ASSERT_TRUE(level) << "the Sends column shows send A";
  click(centre(*level));
  ASSERT_TRUE(app.open_send.has_value());
  EXPECT_EQ(app.open_send->second, 0u);
  const ImGuiWindow* window = ImGui::FindWindowByName("###send_window");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->Active) << "drawn in this frame";
  EXPECT_TRUE(widget("Send level").has_value()) << "its fader";
  // A second click on the same box closes it.
  click(centre(*widget("Send A level")));
  EXPECT_FALSE(app.open_send.has_value());
  EXPECT_FALSE(ImGui::FindWindowByName("###send_window")->Active);
}

TEST_F(ShellFrames, SendWindowStaysOpenOnEscapeWhileThePaletteIsOpen) {
  app.open_send = std::pair{app.engine().session().tracks.front().id, std::size_t{0}};
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = static_cast<int>(Key::Escape);
  app.ui_state.show_search = true;
  frame();
  io.KeysDown[static_cast<int>(Key::Escape)] = true;
  frame();
  io.KeysDown[static_cast<int>(Key::Escape)] = false;
  EXPECT_TRUE(app.open_send.has_value());
}

TEST_F(ShellFrames, ArrangeForgetsWhereAWindowWasMoved) {
  app.ui_state.show_transport = true;
  frame();
  frame();
  ImGuiWindow* transport = ImGui::FindWindowByName("Transport");
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->Pos.x, 400.0f);
  EXPECT_EQ(transport->Pos.y, 500.0f);
  ImGui::SetWindowPos("Transport", ImVec2(50, 60));  // as a drag of its title bar leaves it
  frame();
  EXPECT_EQ(transport->Pos.x, 50.0f);
  ASSERT_TRUE(app.run_command("window.arrange_tile", json::object()));
  EXPECT_TRUE(app.reset_area_memory);
  frame();
  EXPECT_EQ(transport->Pos.x, 400.0f);
  EXPECT_EQ(transport->Pos.y, 500.0f);
  EXPECT_FALSE(app.reset_area_memory);
}

TEST_F(ShellFrames, TooltipShowsAfterFourTenthsOfASecondOfHover) {
  const auto smart = widget("Smart Tool");
  ASSERT_TRUE(smart);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.05f;
  // The first frame over the control starts the toolkit's hover timer.
  frame(centre(*smart));
  EXPECT_FALSE(tooltip_shown());
  EXPECT_TRUE(std::any_of(ctx.repaints.begin(), ctx.repaints.end(),
                          [](auto d) { return d == std::chrono::milliseconds(400); }))
      << "a frame is asked for when the tooltip is due";
  for (int i = 1; i <= 7; ++i) {  // up to 0.35 s
    frame(centre(*smart));
    EXPECT_FALSE(tooltip_shown()) << "after " << i * 0.05 << " s";
  }
  frame(centre(*smart));  // 0.4 s
  frame(centre(*smart));  // 0.45 s: before the toolkit's own 0.5 s
  EXPECT_TRUE(tooltip_shown());
  // Another control starts again.
  frame(ImVec2(-100, -100));
  EXPECT_FALSE(tooltip_shown());
  frame(centre(*smart));
  EXPECT_FALSE(tooltip_shown());
  io.DeltaTime = 1.0f / 60.0f;
}


// A greyed menu item gave no hint why; resting on it shows the reason its
// command gives, after the same delay as any hover text.
TEST_F(ShellFrames, AGreyedMenuItemSaysWhyOnceThePointerRests) {
  auto& edit = app.engine().session_mut().edit;
  edit.selected_tracks.clear();
  edit.selected_clips.clear();
  frame();
  const auto menu = widget("编辑");
  ASSERT_TRUE(menu);
  click(centre(*menu));
  frame();
  const auto cut = widget("Cut");
  ASSERT_TRUE(cut) << "the Edit menu is open";
  EXPECT_FALSE(cut->description.enabled);
  const std::string reason = "make an edit selection first";
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.05f;
  frame(centre(*cut));
  EXPECT_FALSE(tooltip_shown());
  EXPECT_TRUE(std::any_of(ctx.repaints.begin(), ctx.repaints.end(),
                          [](auto d) { return d == std::chrono::milliseconds(400); }))
      << "a frame is asked for when the hover text is due";
  for (int i = 1; i <= 7; ++i) {
    frame(centre(*cut));
    EXPECT_FALSE(tooltip_shown()) << "after " << i * 0.05 << " s";
  }
  frame(centre(*cut));
  frame(centre(*cut));
  EXPECT_TRUE(tooltip_shown());
  EXPECT_TRUE(widget(reason)) << "the reason is the hover text";
  // An enabled item explains nothing.
  const auto select_all = widget("Select All");
  ASSERT_TRUE(select_all);
  EXPECT_TRUE(select_all->description.enabled);
  for (int i = 0; i < 12; ++i) frame(centre(*select_all));
  EXPECT_FALSE(widget(reason));
  io.DeltaTime = 1.0f / 60.0f;
}

TEST_F(ShellFrames, TrackHeaderControlsShowTheirTooltipsOverTheBackground) {
  const model::Track& track = app.engine().session().tracks.front();
  const auto mute = widget("Mute");
  ASSERT_TRUE(mute);
  // The header's corner from the mute button, the fourth toggle of an audio
  // track's row of four.
  const float x0 = mute->rect.left - (23.0f + 26.0f * 3), y0 = mute->rect.top - 20.0f;
  const auto layout = track_header_layout(track.kind, track.height.pixels(), 0);
  auto centre_of = [&](HeaderElement e) -> std::optional<ImVec2> {
    for (const HeaderItem& i : layout)
      if (i.element == e) return ImVec2(x0 + (i.rect.left + i.rect.right) / 2, y0 + (i.rect.top + i.rect.bottom) / 2);
    return std::nullopt;
  };
  const std::pair<HeaderElement, std::string_view> cases[] = {
      {HeaderElement::Mute, "Mute"},
      {HeaderElement::Solo, "Solo"},
      {HeaderElement::Input, "Input monitoring"},
      {HeaderElement::Record, "Record enable"},
      {HeaderElement::ColourDot, "Track options"},
      {HeaderElement::AutomationLaneBox, "Show volume automation"},
  };
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.05f;
  for (const auto& [element, text] : cases) {
    const auto at = centre_of(element);
    ASSERT_TRUE(at) << text;
    frame(ImVec2(-100, -100));
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {  // 0.5 s
      frame(*at);
      shown = tooltip_shown();
    }
    EXPECT_TRUE(shown) << text;
    // The tooltip, beside the toggle that has the same label.
    EXPECT_TRUE(widget(text, WidgetKind::Label)) << text;
  }
  // Between two toggles the bare background, which has no tooltip, has the
  // pointer.
  for (int i = 0; i < 10; ++i) frame(ImVec2(x0 + 44, y0 + 28));
  EXPECT_FALSE(tooltip_shown());
  io.DeltaTime = 1.0f / 60.0f;
}

}  // namespace
}  // namespace shell_frames_test
}  // namespace ostrel::ui_shell
