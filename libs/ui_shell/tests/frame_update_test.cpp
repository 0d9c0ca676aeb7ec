// The per-frame update around the session: recent sessions follow the
// session's path, undoing back to the saved state removes the autosave on
// the next frame, a recording through an input becomes a clip with the
// status line the user sees, and dropped audio files go to a sampler.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace frame_update_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using FrameContext = test::FakeGuiContext;

void ok(UiApp& app, const std::string& id, json params = json::object()) {
  auto r = app.run_command(id, std::move(params));
  ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
}

std::size_t folder_count(const fs::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(FrameUpdate, RecentSessionsFollowTheSessionPath) {
  test::TempDir dir;
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  FrameContext ctx;
  app.update(ctx);
  EXPECT_TRUE(app.ui_state.recent_sessions.empty());
  std::vector<std::string> saved;
  for (int i = 0; i < 11; ++i) {
    const std::string path = (dir / ("S" + std::to_string(i) + ".ostp")).string();
    ok(app, "session.save_as", {{"path", path}});
    saved.push_back(path);
    app.settings_changed = false;
    app.update(ctx);
    EXPECT_TRUE(app.settings_changed);
    EXPECT_EQ(app.ui_state.recent_sessions.front(), path);
  }
  EXPECT_EQ(app.ui_state.recent_sessions.size(), 10u);
  EXPECT_EQ(app.ui_state.recent_sessions.back(), saved[1]) << "the oldest went";
  // Opening the first again brings it to the front once.
  ok(app, "session.open", {{"path", saved[3]}});
  app.update(ctx);
  app.update(ctx);
  EXPECT_EQ(app.ui_state.recent_sessions.front(), saved[3]);
  EXPECT_EQ(std::count(app.ui_state.recent_sessions.begin(), app.ui_state.recent_sessions.end(), saved[3]), 1);
  EXPECT_EQ(app.ui_state.recent_sessions.size(), 10u);
}

TEST(FrameUpdate, ARunOfTypingInOneFieldIsOneUndoStep) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  FrameContext ctx;
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Vox"}});
  const std::uint64_t id = app.engine().session().tracks.front().id;
  const std::string key = "comments:" + std::to_string(id);
  const auto steps = [&] { return app.engine().undo_stack().size(); };
  const auto comments = [&] { return app.engine().session().tracks.front().comments; };
  // One frame: the update, then a change typed into the field (run while
  // drawing or right after, in the same frame).
  const auto type = [&](const std::string& text) {
    app.update(ctx);
    ASSERT_TRUE(app.engine().execute_merged("track.comments", json{{"track", id}, {"comments", text}}, key));
  };
  const std::size_t before = steps();
  ctx.text_field = 11;  // a click into the field
  app.update(ctx);
  for (const std::string text : {"h", "he", "hel", "hell", "hello"}) type(text);
  app.update(ctx);  // a frame with no typing keeps the run
  type("hello!");
  EXPECT_EQ(steps(), before + 1);
  ASSERT_TRUE(app.engine().undo());
  EXPECT_EQ(comments(), "") << "one Undo takes the whole run back";
  ASSERT_TRUE(app.engine().redo());

  // Another field of the same track (the Mix strip's box, the same key): a
  // new step, also while the click holding the button is on it.
  ctx.held = true;
  ctx.text_field = 12;
  app.update(ctx);
  ctx.held = false;
  type("hello!?");
  type("hello!?.");
  EXPECT_EQ(steps(), before + 2);
  // Enter or a click elsewhere takes the focus away: the next change is new.
  ctx.text_field = 0;
  type("x");
  type("xy");
  EXPECT_EQ(steps(), before + 4) << "with no field holding the keys each change stands alone";
  ctx.text_field = 12;  // back into the same field: a new run
  type("xyz");
  EXPECT_EQ(steps(), before + 5);
}

TEST(FrameUpdate, UndoBackToSavedRemovesTheAutosaveOnTheNextFrame) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app.autosave_dir = root;
  FrameContext ctx;
  ok(app, "session.save_as", {{"path", (dir / "Song.ostp").string()}});
  app.update(ctx);
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Later"}});
  app.update(ctx);
  ASSERT_TRUE(app.autosave_thread);
  ASSERT_TRUE(engine::flush_autosave(*app.autosave_thread).has_value());
  EXPECT_EQ(folder_count(root), 1u);

  ok(app, "edit.undo");
  EXPECT_FALSE(app.engine().is_dirty());
  app.update(ctx);
  ASSERT_TRUE(engine::flush_autosave(*app.autosave_thread).has_value());
  EXPECT_EQ(folder_count(root), 0u);
  // The next edit makes it again.
  ok(app, "edit.redo");
  app.update(ctx);
  ASSERT_TRUE(engine::flush_autosave(*app.autosave_thread).has_value());
  EXPECT_EQ(folder_count(root), 1u);
  app.on_exit();
}

TEST(FrameUpdate, RecordingThroughAnInputBecomesAClip) {
  test::TempDir dir;
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  auto playback = playback::start_undriven(engine->snapshot(), 48000);
  UiApp app(std::move(engine), std::move(playback), FileDialogs{});
  app.input_opener = [](const AudioConfig&) -> tl::expected<playback::LiveInput, std::string> {
    return playback::LiveInput::undriven(1, 48000);
  };
  FrameContext ctx;
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Vox"}});
  ok(app, "session.save_as", {{"path", (dir / "Take Test.ostp").string()}});
  app.engine().session_mut().tracks[0].mixer.record_arm = true;
  app.update(ctx);  // an armed track opens the input for monitoring
  ASSERT_TRUE(app.audio_input.has_value()) << app.ui_state.status;

  ok(app, "edit.select", {{"start", 0}, {"end", 0}});
  ok(app, "transport.record");
  app.update(ctx);
  ASSERT_TRUE(app.engine().transport().recording) << app.ui_state.status;
  EXPECT_TRUE(app.engine().transport().playing);
  ASSERT_TRUE(app.recording.has_value());
  ASSERT_EQ(app.recording->takes.size(), 1u);
  const fs::path take = app.recording->takes[0].path;
  EXPECT_EQ(take.parent_path(), dir / "Audio Files");

  // One second of a 440 Hz tone through the input callback.
  std::vector<float> chunk(480);
  for (int block = 0; block < 100; ++block) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(block * 480 + i) / 48000.0));
    playback::input_callback(app.audio_input->callback_state(), chunk.data(), chunk.size());
  }
  ok(app, "transport.stop");
  app.update(ctx);
  EXPECT_FALSE(app.engine().transport().recording);
  EXPECT_EQ(app.ui_state.status, "Recorded 1 clip(s)");
  const auto* clips = app.engine().session().tracks[0].active();
  ASSERT_NE(clips, nullptr);
  ASSERT_EQ(clips->clips.size(), 1u);
  EXPECT_EQ(clips->clips[0].length, 48000);

  if (!::ostrel::test::have_oracle_tool("ffprobe")) OSTREL_SKIP_WITHOUT_ORACLE("ffprobe is not installed");
  auto probe = ::ostrel::test::run("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts -of compact " +
                         ::ostrel::test::shell_quote(take.string()));
  ASSERT_TRUE(probe.ok()) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=48000"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=1"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("duration_ts=48000"), std::string::npos) << probe.out;
}

TEST(FrameUpdate, ClosingWhileRecordingPlacesTheTakeAndKeepsTheAutosave) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  auto playback = playback::start_undriven(engine->snapshot(), 48000);
  UiApp app(std::move(engine), std::move(playback), FileDialogs{});
  app.autosave_dir = root;
  app.input_opener = [](const AudioConfig&) -> tl::expected<playback::LiveInput, std::string> {
    return playback::LiveInput::undriven(2, 48000);
  };
  FrameContext ctx;
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Gtr"}});
  app.engine().session_mut().tracks[0].mixer.record_arm = true;
  ok(app, "transport.record");
  app.update(ctx);
  ASSERT_TRUE(app.engine().transport().recording) << app.ui_state.status;
  // Never saved: the take goes beside the session's autosave, not into a
  // shared temporary folder.
  ASSERT_TRUE(app.recording.has_value());
  EXPECT_EQ(app.recording->takes[0].path.parent_path(), root / "Untitled" / "Audio Files");
  std::vector<float> chunk(2 * 480, 0.25f);
  for (int block = 0; block < 50; ++block)
    playback::input_callback(app.audio_input->callback_state(), chunk.data(), 480);
  // The engine refuses "app.quit" while recording; a confirmed close of the
  // window must still keep the take.
  app.quit_confirmed = true;
  app.on_exit();
  EXPECT_EQ(app.ui_state.status, "Recorded 1 clip(s)");
  EXPECT_EQ(app.engine().session().tracks[0].active()->clips.size(), 1u);
  EXPECT_EQ(engine::list_autosaves(root).size(), 1u) << "kept for recovery although the quit was confirmed";
}

// An input that failed to open gives its own error at Record, the first
// time and every time after, and is not tried again by itself.
TEST(FrameUpdate, RecordAfterTheInputFailedToOpenSaysWhy) {
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  auto playback = playback::start_undriven(engine->snapshot(), 48000);
  UiApp app(std::move(engine), std::move(playback), FileDialogs{});
  int opened = 0;
  app.input_opener = [&](const AudioConfig&) -> tl::expected<playback::LiveInput, std::string> {
    ++opened;
    return tl::unexpected(std::string("Device unavailable"));
  };
  FrameContext ctx;
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Vox"}});
  app.engine().session_mut().tracks[0].mixer.record_arm = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    app.ui_state.status.clear();
    ok(app, "transport.record");
    app.update(ctx);
    EXPECT_EQ(app.ui_state.status, "No audio input: Device unavailable") << attempt;
    EXPECT_FALSE(app.engine().transport().recording);
  }
  EXPECT_EQ(opened, 1);
}

// Mend (issue 41): takes without a session or autosave folder go to a private folder.
TEST(FrameUpdate, WithoutSessionFileOrAutosaveTakesGoToAPrivateFolder) {
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  auto playback = playback::start_undriven(engine->snapshot(), 48000);
  UiApp app(std::move(engine), std::move(playback), FileDialogs{});
  app.input_opener = [](const AudioConfig&) -> tl::expected<playback::LiveInput, std::string> {
    return playback::LiveInput::undriven(1, 48000);
  };
  FrameContext ctx;
  ok(app, "track.new", {{"kind", "audio"}, {"name", "Vox"}});
  app.engine().session_mut().tracks[0].mixer.record_arm = true;
  ok(app, "transport.record");
  app.update(ctx);
  ASSERT_TRUE(app.recording.has_value()) << app.ui_state.status;
  const fs::path folder = app.recording->takes[0].path.parent_path().parent_path();
  ok(app, "transport.stop");
  app.update(ctx);
  // Not a predictable name in the shared folder: made fresh, for this user only.
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(folder.filename().string().starts_with("ostrel-takes-")) << folder;
  EXPECT_NE(folder.filename().string(), "ostrel-takes-XXXXXX");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The sampler drop rule (DECISIONS, fifth wave): the first audio file loads
// into the sampler; every other item, and every item after it, is returned
// for the import.
TEST(FrameUpdate, FirstDroppedAudioFileGoesToTheSamplerTheRestToTheImport) {
  if (!::ostrel::test::have_oracle_tool("sox")) OSTREL_SKIP_WITHOUT_ORACLE("sox is not installed");
  test::TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.WAV"})
    ASSERT_TRUE(::ostrel::test::run("sox -n -r 48000 -c 1 -b 16 " + ::ostrel::test::shell_quote((dir / name).string()) +
                          " synth 0.1 sine 440")
                    .ok());
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  ok(app, "track.new", {{"kind", "instrument"}, {"name", "Keys"}});
  const std::uint64_t keys = app.engine().session().tracks[0].id;
  const std::vector<std::string> files = {(dir / "song.mid").string(), (dir / "a.wav").string(),
                                          (dir / "b.wav").string(), (dir / "c.WAV").string()};
  // No sampler window open: nothing is taken.
  EXPECT_EQ(app.handle_dropped_files(files), files);

  ok(app, "mix.instrument", {{"track", keys}, {"plugin", "sampler"}});
  app.ui_state.plugin_windows.emplace_back(keys, kInstrumentSlot);
  const std::size_t undo = app.engine().undo_stack().size();
  const std::size_t sources = app.engine().session().sources.size();
  const std::vector<std::string> rest = app.handle_dropped_files(files);
  EXPECT_EQ(rest, (std::vector<std::string>{files[0], files[2], files[3]}))
      << "the MIDI file before it and the audio files after it go to the import, in order";
  EXPECT_EQ(app.engine().undo_stack().size(), undo + 1) << "one load";
  EXPECT_EQ(app.engine().session().sources.size(), sources + 1) << "no source left unused";
  EXPECT_EQ(app.ui_state.status, "a loaded into the sampler") << "named by the result";
  EXPECT_EQ(app.ui_state.plugin_windows.size(), 1u) << "the window is not listed twice";

  // A load that fails still consumes its item: it is not imported as well.
  const std::vector<std::string> missing = {(dir / "gone.wav").string(), (dir / "b.wav").string()};
  EXPECT_EQ(app.handle_dropped_files(missing), (std::vector<std::string>{missing[1]}));
  EXPECT_TRUE(app.ui_state.status.starts_with(missing[0] + ": ")) << app.ui_state.status;

  // Without a position, two open sampler windows take nothing.
  ok(app, "track.new", {{"kind", "instrument"}, {"name", "Pads"}});
  const std::uint64_t pads = app.engine().session().tracks.back().id;
  ok(app, "mix.instrument", {{"track", pads}, {"plugin", "sampler"}});
  app.ui_state.plugin_windows.emplace_back(pads, kInstrumentSlot);
  const std::size_t before = app.engine().undo_stack().size();
  EXPECT_EQ(app.handle_dropped_files(files), files);
  EXPECT_EQ(app.engine().undo_stack().size(), before);
  app.ui_state.plugin_windows.erase(app.ui_state.plugin_windows.begin());
  EXPECT_EQ(app.handle_dropped_files({files[1]}), std::vector<std::string>{}) << "one window again";

  // Aimed at a drop zone by the pointer; a relative path waits for the
  // sampler window.
  app.drop_targets.push_back({keys, {10, 10, 100, 50}});
  EXPECT_EQ(app.handle_dropped_files({"rel.wav", "x.mid", "second.wav"}, std::array<float, 2>{100, 50}),
            (std::vector<std::string>{"x.mid", "second.wav"}));
  ASSERT_EQ(app.pending_sampler_drops.size(), 1u);
  EXPECT_EQ(app.pending_sampler_drops[0], (std::pair<std::string, std::uint64_t>{"rel.wav", keys}));
  EXPECT_EQ(app.handle_dropped_files({"rel.wav"}, std::array<float, 2>{101, 50}),
            (std::vector<std::string>{"rel.wav"}))
      << "outside every zone";
  // A drop on the separate Mix window is aimed at that window's zones only:
  // its points are not the main window's.
  app.pending_sampler_drops.clear();
  EXPECT_EQ(app.handle_dropped_files({"rel.wav"}, std::array<float, 2>{50, 30}, InputWindow::Mix),
            (std::vector<std::string>{"rel.wav"}));
  app.mix_drop_targets.push_back({pads, {400, 300, 500, 350}});
  EXPECT_EQ(app.handle_dropped_files({"rel.wav"}, std::array<float, 2>{450, 320}, InputWindow::Mix),
            std::vector<std::string>{});
  ASSERT_EQ(app.pending_sampler_drops.size(), 1u);
  EXPECT_EQ(app.pending_sampler_drops[0].second, pads);
}

}  // namespace
}  // namespace frame_update_test
}  // namespace ostrel::ui_shell
