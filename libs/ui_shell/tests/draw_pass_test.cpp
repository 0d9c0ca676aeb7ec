// Commands from the drawing. While a frame is drawn the GUI's commands are
// posted and run after the draw pass, in the order posted and under the file
// authority they were posted with; the session the frame shows stays the
// same object until the pass ends; the drags' merged commands still fold
// into one undo step across frames; and a command run straight at the engine
// meanwhile is a fault. Then the clicks that once freed the frame's session
// under the strips: name plates and Tracks list rows, plain and with the
// command key, drawn as the program draws them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/command_hold.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace draw_pass_test {
namespace {

using nlohmann::json;

// The default session with three audio tracks "A", "B" and "C".
model::Session three_tracks() {
  model::Session s = model::default_session();
  for (const char* name : {"A", "B", "C"})
    EXPECT_TRUE(s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, std::string_view(name)));
  return s;
}

std::uint64_t track_id(const UiApp& app, std::string_view name) {
  for (const auto& t : app.engine().session().tracks)
    if (t.name == name) return t.id;
  ADD_FAILURE() << "no track " << name;
  return 0;
}

TEST(DrawPass, CommandsWaitForTheEndOfThePassAndRunInOrder) {
  UiApp app(std::make_unique<engine::Engine>(three_tracks()), nullptr, FileDialogs{});
  const std::size_t tracks = app.engine().session().tracks.size();
  const std::uint64_t a = track_id(app, "A");
  std::vector<std::string> order;
  const bool ran = app.draw_pass([&] {
    EXPECT_TRUE(engine::CommandHold::active());
    const model::Session* shown = &app.engine().session();
    const std::uint64_t revision = app.engine().revision();
    // A selection is not undoable: run here it freed the session this frame
    // still reads.
    app.run_command("track.new", json{{"kind", "audio"}}, [&](UiApp&, const CommandOutcome& made) {
      EXPECT_FALSE(engine::CommandHold::active());
      order.push_back(made ? "made" : made.error());
    });
    // A selection is not undoable: run here it freed the session this frame
    // still reads.
    const CommandOutcome posted = app.run_command("edit.select", json{{"tracks", json::array({a})}});
    ASSERT_TRUE(posted.has_value());
    EXPECT_TRUE(posted->is_null());
    app.run_command("t.nothing", json::object(), [&](UiApp&, const CommandOutcome& r) {
      order.push_back(r ? "ran" : r.error());
    });
    app.after_draw([&](UiApp&) { order.push_back("action"); });
    EXPECT_EQ(&app.engine().session(), shown);
    EXPECT_EQ(app.engine().revision(), revision);
    EXPECT_EQ(app.engine().session().tracks.size(), tracks);
    EXPECT_TRUE(order.empty());
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(engine::CommandHold::active());
  const std::string unknown = engine::CommandError::unknown_command("t.nothing").text();
  EXPECT_EQ(order, (std::vector<std::string>{"made", unknown, "action"}));
  EXPECT_EQ(app.engine().session().tracks.size(), tracks + 1);
  EXPECT_EQ(app.engine().session().edit.selected_tracks, (std::vector<std::uint64_t>{a}));
  // A failure reaches the status line when the command runs.
  EXPECT_EQ(app.ui_state.status, unknown);

  // Outside a frame a command runs at once and answers; a pass that posted
  // nothing says so.
  const CommandOutcome now = app.run_command("edit.select", json{{"tracks", json::array()}});
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(app.engine().session().edit.selected_tracks.empty());
  EXPECT_FALSE(app.draw_pass([] {}));
  // A pass inside a pass is part of it: its commands wait for the outer end.
  app.draw_pass([&] {
    EXPECT_FALSE(app.draw_pass([&] { app.run_command("edit.select", json{{"tracks", json::array({a})}}); }));
    EXPECT_TRUE(app.engine().session().edit.selected_tracks.empty());
  });
  EXPECT_EQ(app.engine().session().edit.selected_tracks, (std::vector<std::uint64_t>{a}));
}

// A fader drag posts one merged command a frame: the frames fold into one
// undo step as when they ran inside the frame, and a gesture's end posted
// after a frame's last command takes effect after it.
TEST(DrawPass, MergedGesturesFoldAcrossFrames) {
  UiApp app(std::make_unique<engine::Engine>(three_tracks()), nullptr, FileDialogs{});
  const std::uint64_t a = track_id(app, "A");
  const std::string key = fmt::format("fader:{}", a);
  const std::size_t depth = app.engine().undo_stack().size();
  auto volume = [&] { return app.engine().session().track_by_id(a)->mixer.volume_db; };
  for (int i = 1; i <= 5; ++i)
    app.draw_pass([&] { app.run_merged("mix.volume", json{{"track", a}, {"db", -1.0 * i}}, key); });
  EXPECT_EQ(app.engine().undo_stack().size(), depth + 1);
  EXPECT_FLOAT_EQ(volume(), -5.0f);

  app.draw_pass([&] {
    app.run_merged("mix.volume", json{{"track", a}, {"db", -6.0}}, key);
    app.end_gesture();
  });
  EXPECT_EQ(app.engine().undo_stack().size(), depth + 1) << "the last frame joins the gesture it ends";
  app.draw_pass([&] { app.run_merged("mix.volume", json{{"track", a}, {"db", -7.0}}, key); });
  EXPECT_EQ(app.engine().undo_stack().size(), depth + 2);
  EXPECT_FLOAT_EQ(volume(), -7.0f);

  // A merged command's continuation hears how it went; its failure is not
  // shown.
  app.ui_state.status.clear();
  std::optional<CommandOutcome> heard;
  app.draw_pass([&] {
    app.run_merged("mix.volume", json{{"track", 999999}, {"db", -1.0}}, "fader:999999",
                   [&](UiApp&, const CommandOutcome& r) { heard = r; });
  });
  ASSERT_TRUE(heard.has_value());
  EXPECT_FALSE(heard->has_value());
  EXPECT_TRUE(app.ui_state.status.empty());
}

// Input that a control request queued acts with that request's file
// authority: what it posts keeps that authority after the pass.
TEST(DrawPass, PostedWorkKeepsTheFileAuthorityItWasPostedWith) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  const auto narrow = std::make_shared<const engine::FileAccessPolicy>();
  engine::PolicyRef during_command, during_action;
  bool action_ran = false;
  app.draw_pass([&] {
    engine::ScopedThreadPolicy scope(engine::ThreadPolicy::with(narrow));
    app.run_command("edit.select_all", json::object(),
                    [&](UiApp&, const CommandOutcome&) { during_command = engine::policy_in_force(); });
    app.after_draw([&](UiApp&) {
      action_ran = true;
      during_action = engine::policy_in_force();
    });
  });
  EXPECT_TRUE(action_ran);
  EXPECT_EQ(during_command, narrow);
  EXPECT_EQ(during_action, narrow);
  // Posted with the user's full authority, it runs with it.
  app.draw_pass([&] { app.after_draw([&](UiApp&) { during_action = engine::policy_in_force(); }); });
  EXPECT_EQ(during_action, nullptr);
}

// The debug check: a command run straight at the engine while the frame is
// drawn stops an assertion build; other builds refuse it.
TEST(DrawPassDeathTest, EngineCommandInsideThePassIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UiApp app(std::make_unique<engine::Engine>(three_tracks()), nullptr, FileDialogs{});
  const engine::SessionRef before = app.engine().snapshot();
#if defined(_GLIBCXX_ASSERTIONS)
  EXPECT_DEATH(app.draw_pass([&] { (void)app.engine().execute("edit.select_all", json::object()); }), "");
  EXPECT_DEATH(app.draw_pass([&] { (void)app.engine().execute_merged("mix.volume", json::object(), "fader:1"); }),
               "");
#else
  app.draw_pass([&] {
    const auto r = app.engine().execute("edit.select_all", json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "internal error in `edit.select_all`: ran while a frame was drawn");
  });
#endif
  EXPECT_EQ(app.engine().snapshot(), before);
}

// The strips row and the Tracks list as the program draws them, with the
// command key held or not for each click.
class SelectionClicks : public ::testing::Test {
 protected:
  SelectionClicks() : frames(three_tracks()) {
    frames.app.fonts_applied = true;
    ids = {track_id(frames.app, "A"), track_id(frames.app, "B"), track_id(frames.app, "C")};
  }

  std::vector<std::uint64_t> selected() const { return frames.app.engine().session().edit.selected_tracks; }

  // Clicks the described control `label` whose rectangle lies lowest (the
  // strips' name plates lie under everything else of theirs), with Ctrl or
  // Shift held or not, then lets the double-click time pass.
  void click(const std::function<void()>& draw, const std::string& label, bool ctrl, bool shift = false) {
    frames.frame(draw);
    std::optional<WidgetRect> at;
    for (const auto& w : frames.last)
      if (w.description.label == label && (!at || w.rect.top > at->top)) at = w.rect;
    ASSERT_TRUE(at) << "no control " << label;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    const ImVec2 p = test::WindowFrames::centre(*at);
    frames.frame(draw, p, false);
    frames.frame(draw, p, true);
    frames.frame(draw, p, false);
    io.KeyCtrl = io.KeyShift = false;
    for (int i = 0; i < 30; ++i) frames.frame(draw);
  }

  // Plain click, command-clicks that add, a command-click that removes, and a
  // Shift-click that extends from the nearest selected track.
  void check_selection_clicks(const std::function<void()>& draw) {
    click(draw, "A", false);
    EXPECT_EQ(selected(), (std::vector<std::uint64_t>{ids[0]}));
    click(draw, "B", true);
    EXPECT_EQ(selected(), (std::vector<std::uint64_t>{ids[0], ids[1]}));
    click(draw, "C", true);
    EXPECT_EQ(selected(), (std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}));
    click(draw, "A", true);
    EXPECT_EQ(selected(), (std::vector<std::uint64_t>{ids[1], ids[2]}));
    click(draw, "A", false);
    click(draw, "C", false, true);
    EXPECT_EQ(selected(), (std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}));
  }

  test::WindowFrames frames;
  std::vector<std::uint64_t> ids;
};

TEST_F(SelectionClicks, StripNamePlates) {
  check_selection_clicks([&] { frames.mix_window(); });
}

TEST_F(SelectionClicks, TracksListRows) {
  check_selection_clicks([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 600));
    ImGui::Begin("tracks panel");
    tracks_groups_panel_ui(frames.app);
    ImGui::End();
  });
}

}  // namespace
}  // namespace draw_pass_test
}  // namespace ostrel::ui_shell
