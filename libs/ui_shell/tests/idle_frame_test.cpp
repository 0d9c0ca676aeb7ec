// An idle frame allocates nothing: the per-frame update of a program that
// has nothing to do (no requests, no playback, no changed settings) runs
// at display rate and must not churn the heap.
#define OSTREL_REALTIME_COUNTERS_MAIN
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/test_support/realtime_counters.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace idle_frame_test {
namespace {

using IdleContext = test::FakeGuiContext;

// Allocations made by `frames` calls of update on this thread.
long allocations_of_idle_frames(UiApp& app, IdleContext& ctx, int frames) {
  logging::set_current_thread_realtime(true);
  const auto before = ::ostrel::test::realtime_counts();
  for (int i = 0; i < frames; ++i) app.update(ctx);
  const auto counted = ::ostrel::test::realtime_counts_since(before);
  logging::set_current_thread_realtime(false);
  return counted.allocations + counted.frees;
}

TEST(IdleFrame, UpdateAllocatesNothingWithSettingsTracksAndAnAutosaveFolder) {
  test::TempDir dir;
  auto session = model::default_session();
  UiApp app(std::make_unique<engine::Engine>(std::move(session)), nullptr, FileDialogs{});
  app.autosave_dir = dir / "Autosave";
  app.ui_state.recent_sessions = {"/a/long/enough/path/to/not/fit/in/a/small/string/one.ostp"};
  app.ui_state.status = "a status line long enough to live on the heap, not inside the string";
  ASSERT_TRUE(app.run_command("track.new", {{"kind", "audio"}, {"name", "Idle"}}).has_value());
  ASSERT_TRUE(app.run_command("session.save_as", {{"path", (dir / "Idle.ostp").string()}}).has_value());
  IdleContext ctx;
  // Settle: first frames install fonts, note the settings, see the path.
  for (int i = 0; i < 3; ++i) app.update(ctx);
  EXPECT_EQ(allocations_of_idle_frames(app, ctx, 200), 0);

  // A changed setting is noticed (that frame may allocate), then idle again.
  app.ui_state.show_transport = !app.ui_state.show_transport;
  app.update(ctx);
  EXPECT_TRUE(app.settings_changed);
  app.settings_changed = false;
  EXPECT_EQ(allocations_of_idle_frames(app, ctx, 50), 0);
  // Changes of what is not stored are not settings changes.
  app.ui_state.status = "another status line long enough to live on the heap as well";
  app.ui_state.window_size = {1234, 567};
  app.update(ctx);
  EXPECT_FALSE(app.settings_changed);
}

TEST(IdleFrame, StoppedPlaybackHandleAllocatesNothingEither) {
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  auto playback = playback::start_undriven(engine->snapshot(), 48000);
  UiApp app(std::move(engine), std::move(playback), FileDialogs{});
  IdleContext ctx;
  for (int i = 0; i < 3; ++i) app.update(ctx);
  EXPECT_EQ(allocations_of_idle_frames(app, ctx, 100), 0);
}

}  // namespace
}  // namespace idle_frame_test
}  // namespace ostrel::ui_shell
