// Tool windows drawn in a headless GUI toolkit context and clicked where
// their described widgets are: the Automation window's kind boxes edit the
// session outside undo, the MIDI Keyboard step-enters a note and moves the
// cursor, the MIDI Event List draws its headers whole, the Transport window
// shows its sections by the view flags, and the Playback Engine window keeps
// its unapplied settings until its own close button.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "described_items.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "test_util.hpp"
#include "drawn_glyphs.hpp"

#include "window_frames.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace tool_windows_frame_test {
namespace {

using nlohmann::json;

struct ToolWindowFrames : ::testing::Test {
  ToolWindowFrames() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(1200, 900);
  }
  ~ToolWindowFrames() override { ImGui::DestroyContext(); }

  // One frame of the floating windows with the pointer at `at`, held or not;
  // the widgets it described.
  std::vector<DescribedWidget> frame(ImVec2 at = ImVec2(-1, -1), bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    io.MouseDown[0] = down;
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      floating_windows_ui(app, ctx);
      transport_window(app);
      gui::describe_window_close_buttons();
      ImGui::Render();
    }
    return list.take();
  }
  static std::optional<DescribedWidget> find(const std::vector<DescribedWidget>& ws, std::string_view label) {
    for (const auto& w : ws)
      if (w.description.label == label) return w;
    return std::nullopt;
  }
  // Presses and releases at a point of the widget `label`.
  void click(std::string_view label, float fx = 0.5f, float fy = 0.5f) {
    auto w = find(frame(), label);
    ASSERT_TRUE(w.has_value()) << label;
    const ImVec2 p(w->rect.left + (w->rect.right - w->rect.left) * fx, w->rect.top + (w->rect.bottom - w->rect.top) * fy);
    frame(p, false);
    frame(p, true);
    frame(p, false);
  }

  UiApp app;
  test::FakeGuiContext ctx;
};

TEST_F(ToolWindowFrames, AutomationKindBoxEditsTheSessionOutsideUndo) {
  app.ui_state.show_automation = true;
  const auto revision = app.engine().revision();
  click("send level");
  EXPECT_TRUE(app.engine().session().edit.has_flag("automation.enable.send_level.off"));
  EXPECT_GT(app.engine().revision(), revision);
  EXPECT_TRUE(app.engine().undo_stack().empty());
  EXPECT_TRUE(app.engine().is_dirty());
  click("send level");
  EXPECT_FALSE(app.engine().session().edit.has_flag("automation.enable.send_level.off"));
}

TEST_F(ToolWindowFrames, KeyboardClickStepEntersAtTheCursor) {
  auto made = app.run_command("track.new", json{{"kind", "midi"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::uint64_t track = (*made)["tracks"][0];
  auto clip = app.run_command("midi.new_clip", json{{"track", track}, {"start", 0}, {"length", 96000}});
  ASSERT_TRUE(clip.has_value()) << clip.error();
  app.ui_state.show_midi_keyboard = true;
  // Middle C of the keyboard (note 60): the eighth white key, low on it.
  click("MIDI keyboard", 7.5f / 28.0f, 0.9f);
  auto notes = app.run_command("midi.notes", json{{"clip", (*clip)["clip"]}});
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ((*notes)["notes"].size(), 1u) << notes->dump();
  EXPECT_EQ((*notes)["notes"][0]["pitch"], 60);
  EXPECT_EQ((*notes)["notes"][0]["start"], 0);
  EXPECT_EQ(app.engine().session().edit.playhead, 12000);
  click("MIDI keyboard", 8.5f / 28.0f, 0.9f);  // D
  notes = app.run_command("midi.notes", json{{"clip", (*clip)["clip"]}});
  ASSERT_EQ((*notes)["notes"].size(), 2u);
  EXPECT_EQ((*notes)["notes"][1]["start"], 480);
}

TEST_F(ToolWindowFrames, EventListVelocityDragIsOneStep) {
  auto made = app.run_command("track.new", json{{"kind", "midi"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto clip = app.run_command("midi.new_clip", json{{"track", (*made)["tracks"][0]}, {"start", 0}, {"length", 96000}});
  ASSERT_TRUE(clip.has_value()) << clip.error();
  const json id = (*clip)["clip"];
  ASSERT_TRUE(app.run_command("midi.note_add", json{{"clip", id}, {"pitch", 60}, {"start_ticks", 0},
                                                    {"length_ticks", 480}, {"velocity", 40}})
                  .has_value());
  auto velocity = [&] { return (*app.run_command("midi.notes", json{{"clip", id}}))["notes"][0]["velocity"].get<int>(); };
  app.ui_state.show_event_list = true;
  frame();  // a new window measures itself hidden
  auto field = find(frame(), "Velocity 0");
  ASSERT_TRUE(field.has_value());
  const std::size_t steps_before = app.engine().undo_stack().size();
  ImVec2 p((field->rect.left + field->rect.right) / 2, (field->rect.top + field->rect.bottom) / 2);
  frame(p, false);
  frame(p, true);
  int changes = 0, last = velocity();
  for (int i = 0; i < 4; ++i) {
    p.x += 12;
    frame(p, true);
    if (velocity() != last) ++changes, last = velocity();
  }
  frame(p, false);
  ASSERT_GE(changes, 2) << "the drag should pass through several values";
  // However many values the drag passes through, it is one undo step.
  EXPECT_EQ(app.engine().undo_stack().size() - steps_before, 1u);
}

// The MIDI Event List's bold headers are drawn whole at its opening size:
// each one ends before the next column's header begins, so none is cut by
// the column beside it.
TEST_F(ToolWindowFrames, EventListHeadersShowWhole) {
  auto made = app.run_command("track.new", json{{"kind", "midi"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto clip = app.run_command("midi.new_clip", json{{"track", (*made)["tracks"][0]}, {"start", 0}, {"length", 96000}});
  ASSERT_TRUE(clip.has_value()) << clip.error();
  ASSERT_TRUE(app.run_command("midi.note_add", json{{"clip", (*clip)["clip"]}, {"pitch", 61}, {"start_ticks", 1270}})
                  .has_value());
  app.ui_state.show_event_list = true;
  frame();  // a new window measures itself hidden
  frame();
  ImGuiWindow* list = test::window_named("/event_list_scroll");
  ASSERT_NE(list, nullptr);
  const auto glyphs = test::glyphs_of(*list->DrawList);
  const std::vector<std::string> headers = {"Start (ticks)", "Note", "Vel", "Length"};
  std::string all;
  for (const auto& h : headers) all += test::without_blanks(h);
  ASSERT_GE(glyphs.size(), all.size());
  ASSERT_EQ(test::text_of(std::vector<test::Glyph>(glyphs.begin(), glyphs.begin() + all.size())), all);
  std::size_t at = 0;
  for (std::size_t h = 0; h + 1 < headers.size(); ++h) {
    at += test::drawn_characters(headers[h]);
    EXPECT_LT(glyphs[at - 1].hi.x, glyphs[at].lo.x) << headers[h] << " runs into " << headers[h + 1];
  }
}

TEST_F(ToolWindowFrames, TransportSectionsFollowTheFlags) {
  app.ui_state.show_transport = true;
  frame();  // a new window measures itself hidden
  auto ws = frame();
  EXPECT_TRUE(find(ws, "transport.play").has_value());
  EXPECT_FALSE(find(ws, "Loop Rec").has_value());
  ASSERT_TRUE(app.run_command("view.transport_midi_controls", json::object()).has_value());
  ws = frame();
  ASSERT_TRUE(find(ws, "Loop Rec").has_value());
  click("Loop Rec");
  EXPECT_TRUE(app.engine().session().edit.loop_record);
  ws = frame();
  EXPECT_EQ(find(ws, "Loop Rec")->description.selected, true);
}

// The health report's issue list is at most 260 points high: a healthy
// report leaves the whole window in view, a long one scrolls in the list.
TEST_F(ToolWindowFrames, HealthIssueListIsAtMostItsLimitHigh) {
  app.ui_state.show_audio_health = true;
  app.audio_health_report = std::make_shared<const json>(
      json{{"audio_clips", 1}, {"issue_count", 0}, {"healthy", true}, {"issues", json::array()}});
  for (int i = 0; i < 4; ++i) frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Session Audio Health");
  ImGuiWindow* list = test::window_named("Session Audio Health/");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_LT(list->Size.y, 20.0f);
  EXPECT_EQ(window->ScrollMax.y, 0.0f) << "the closing line shows without scrolling";
  json issues = json::array();
  for (int i = 0; i < 30; ++i)
    issues.push_back({{"track", "Audio 1"}, {"playlist", "main"}, {"clip", "c"}, {"active", true}, {"message", "gone"}});
  app.audio_health_report = std::make_shared<const json>(
      json{{"audio_clips", 30}, {"issue_count", 30}, {"healthy", false}, {"issues", issues}});
  for (int i = 0; i < 3; ++i) frame();
  // A long list scrolls inside its at most 260 points, and gives up height
  // so that the closing line stays in sight at the window's size.
  EXPECT_LE(list->Size.y, 260.0f);
  EXPECT_GT(list->Size.y, 100.0f);
  EXPECT_GT(list->ScrollMax.y, 0.0f);
  EXPECT_EQ(window->ScrollMax.y, 0.0f) << "the closing line shows without scrolling";
}

// A device layer of one system without devices that counts its listings.
class ListingCounter final : public playback::DeviceLayer {
 public:
  std::vector<playback::SystemId> systems() override {
    ++listings;
    return {0};
  }
  playback::SystemId default_system() override { return 0; }
  std::string system_name(playback::SystemId) override { return "Fake Audio"; }
  tl::expected<std::vector<playback::DeviceId>, std::string> devices(playback::SystemId,
                                                                      playback::Direction d) override {
    if (with_output && d == playback::Direction::Output) return std::vector<playback::DeviceId>{1};
    return std::vector<playback::DeviceId>{};
  }
  std::optional<playback::DeviceId> default_device(playback::SystemId, playback::Direction) override {
    return std::nullopt;
  }
  tl::expected<std::string, std::string> device_name(playback::DeviceId) override { return std::string("Fake Out"); }
  bool has_direction(playback::DeviceId, playback::Direction d) override {
    return with_output && d == playback::Direction::Output;
  }
  tl::expected<std::vector<playback::SupportedAudioConfig>, std::string> supported_configs(
      playback::DeviceId, playback::Direction d) override {
    if (!with_output || d != playback::Direction::Output) return std::vector<playback::SupportedAudioConfig>{};
    return std::vector<playback::SupportedAudioConfig>{{2, 48000, 48000, std::pair{64u, 1024u}}};
  }
  tl::expected<playback::DefaultConfig, std::string> default_config(playback::DeviceId, playback::Direction) override {
    return tl::unexpected(std::string("no device"));
  }
  tl::expected<std::unique_ptr<playback::OutputStream>, playback::StreamError> open_output(
      playback::DeviceId, const playback::StreamConfig&, playback::SampleFormat, playback::RenderFunction,
      void*) override {
    return tl::unexpected(playback::StreamError{playback::StreamError::Kind::Other, "no device"});
  }
  int listings = 0;
  // One stereo output device "Fake Out" (48000 Hz, buffers 64 to 1024).
  bool with_output = false;
};

TEST_F(ToolWindowFrames, PlaybackEngineDraftLastsUntilItsOwnCloseButton) {
  auto layer = std::make_shared<ListingCounter>();
  app.audio_layer = [layer] { return layer; };
  auto apply_enabled = [&] {
    const auto w = find(frame(), "Apply");
    return w && w->description.enabled;
  };
  app.ui_state.show_playback_engine = true;
  frame();  // a new window measures itself hidden
  EXPECT_FALSE(apply_enabled());
  const int listed = layer->listings;
  ASSERT_GT(listed, 0);
  // Settings applied elsewhere: the window's unapplied copy now differs.
  app.ui_state.audio.sample_rate = 44100;
  EXPECT_TRUE(apply_enabled());
  // Hidden by its flag (the Window menu, a request) and shown again: the
  // same copy and the same device list.
  app.ui_state.show_playback_engine = false;
  frame();
  app.ui_state.show_playback_engine = true;
  EXPECT_TRUE(apply_enabled());
  EXPECT_EQ(layer->listings, listed);
  // Its own close button: the next opening starts from the settings in
  // force and lists the devices afresh.
  click("Close Playback Engine");
  ASSERT_FALSE(app.ui_state.show_playback_engine);
  app.ui_state.show_playback_engine = true;
  EXPECT_FALSE(apply_enabled());
  EXPECT_GT(layer->listings, listed);
}

// The output device popup lists "Fake Out (2 ch)"; once picked, the closed
// box shows the device's name alone, and the rate popup offers that
// device's one rate.
TEST_F(ToolWindowFrames, PlaybackEngineShowsTheChosenDeviceByName) {
  auto layer = std::make_shared<ListingCounter>();
  layer->with_output = true;
  app.audio_layer = [layer] { return layer; };
  app.ui_state.show_playback_engine = true;
  frame();  // a new window measures itself hidden
  auto combos = [&] {
    std::vector<std::string> out;
    for (const auto& w : frame())
      if (w.description.kind == WidgetKind::ComboBox) out.push_back(w.description.label);
    return out;
  };
  ASSERT_EQ(combos(), (std::vector<std::string>{"Default (Fake Audio)", "Default (none)", "Default (none)",
                                                "Device default", "Device default"}));
  click("Default (none)");
  click("Fake Out (2 ch)");
  EXPECT_EQ(combos()[1], "Fake Out");
  click("Device default", 0.5f, 0.5f);
  std::vector<std::string> rates;
  for (const auto& w : frame())
    if (w.description.kind == WidgetKind::SelectableLabel &&
        (w.description.label == "Device default" || w.description.label.ends_with(" Hz")))
      rates.push_back(w.description.label);
  EXPECT_EQ(rates, (std::vector<std::string>{"Device default", "48000 Hz"}));
}

// The audio status lines wrap inside the window at its opening width,
// however long the text (the render workers' reason runs to two lines).
TEST(PlaybackEngineFrames, StatusLinesStayInsideTheWindow) {
  auto session = std::make_shared<const model::Session>(model::default_session());
  UiApp app(std::make_unique<engine::Engine>(model::default_session()),
            playback::start_silent_clock(session, playback::PlaybackOptions{7}), FileDialogs{});
  test::create_headless_context(1200, 900);
  app.ui_state.show_playback_engine = true;
  std::vector<DescribedWidget> widgets;
  auto frames = [&] {
    for (int i = 0; i < 3; ++i) {
      WidgetDescriptionList list;
      {
        WidgetDescriptionScope scope(list);
        ImGui::NewFrame();
        playback_engine_window_ui(app);
        ImGui::Render();
      }
      widgets = list.take();
    }
  };
  frames();
  const ImGuiWindow* window = ImGui::FindWindowByName("Playback Engine");
  ASSERT_NE(window, nullptr);
  const std::string workers = playback::render_workers_text(app.playback()->render_workers());
  // At its opening width and made narrower than its lines (the input line
  // alone is wider than what is left of 260 points beside the labels).
  for (const float width : {0.0f, 260.0f}) {
    if (width > 0.0f) {
      ImGui::SetWindowSize("Playback Engine", ImVec2(width, 360));
      frames();
    }
    bool seen = false, input = false;
    for (const auto& w : widgets) {
      if (w.description.kind != WidgetKind::Label) continue;
      seen = seen || w.description.label == workers;
      input = input || w.description.label == "opened on first record or monitor";
      EXPECT_LE(w.rect.right, window->InnerRect.Max.x) << w.description.label << " at " << width;
    }
    EXPECT_TRUE(seen) << workers;
    EXPECT_TRUE(input);
  }
  app.release_playback();
  ImGui::DestroyContext();
}

// The Contributors tab is the credits view; the tab survives reopening.
TEST(AboutWindowFrames, ContributorsTabShowsTheCreditsView) {
  test::WindowFrames frames(model::default_session());
  bool shown = true;
  auto draw = [&] {
    if (!shown) return;
    ImGui::Begin("about");
    about_window_ui(frames.app, {});
    ImGui::End();
  };
  frames.frame(draw);  // a new window measures itself hidden
  frames.frame(draw);
  EXPECT_FALSE(frames.find("Grab bag").has_value());
  frames.click(draw, "\u8d21\u732e\u8005");
  frames.frame(draw);
  EXPECT_TRUE(frames.find("Grab bag").has_value());
  EXPECT_TRUE(frames.find("Username").has_value());
  // The sort choice and the button that reverses the order describe
  // themselves; a click on the button turns the order round.
  auto described = [&](const std::string& label) -> const DescribedWidget* {
    for (const auto& w : frames.last)
      if (w.description.label == label) return &w;
    return nullptr;
  };
  ASSERT_NE(described("Sort"), nullptr);
  EXPECT_EQ(described("Sort")->description.kind, WidgetKind::ComboBox);
  ASSERT_NE(described("Reverse the order"), nullptr);
  const std::optional<bool> order = described("Reverse the order")->description.selected;
  ASSERT_TRUE(order.has_value());
  frames.click(draw, "Reverse the order");
  frames.frame(draw);
  ASSERT_NE(described("Reverse the order"), nullptr);
  EXPECT_EQ(described("Reverse the order")->description.selected, std::optional<bool>(!*order));
  shown = false;
  frames.frame(draw);
  shown = true;
  frames.frame(draw);
  EXPECT_TRUE(frames.find("Grab bag").has_value());
}

// The Models tab draws its grid and header row whatever the number of rows.
TEST(AboutWindowFrames, ModelsTabDrawsItsHeaderRow) {
  test::WindowFrames frames(model::default_session());
  auto draw = [&] {
    ImGui::Begin("about");
    about_window_ui(frames.app, {});
    ImGui::End();
  };
  frames.frame(draw);  // a new window measures itself hidden
  frames.frame(draw);
  frames.click(draw, "\u6a21\u578b");
  frames.frame(draw);
  ImGuiTable* grid = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("credits_models_scroll") != std::string_view::npos)
      grid = ImGui::TableFindByID(w->GetID("credits_models"));
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->ColumnsCount, 6);
  const char* headers[] = {"Company", "Model", "Version", "Commits", "% of all commits", "Lines +/\u2212"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(ImGui::TableGetColumnName(grid, i), headers[i]);
}

// The Models tab takes each model's share of the fixed commit total (at
// least 111, so 5 commits are 4.504504504504505%), not of the history's
// count of commits.
TEST(AboutWindowFrames, ModelSharesAreOfTheFixedCommitTotal) {
  test::WindowFrames frames(model::default_session());
  const ModelCredit models[] = {{"Lab", "Model", "1", 5, 10, 2}, {"Lab", "Other", "2", 0, 0, 0}};
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 300));
    ImGui::Begin("about");
    about_models_tab_ui(models);
    ImGui::End();
  };
  frames.frame(draw);
  frames.frame(draw);
  const std::string shown = test::text_of(test::all_glyphs());
  EXPECT_NE(shown.find("4.504504504504505%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0%"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tool_windows_frame_test
}  // namespace ostrel::ui_shell
