// The shell's autosave: unsaved edits reach a locked folder, a clean save
// drops it, an exit over unsaved work leaves it for the next start, and
// recovering it brings the work back as unsaved and retires the old folder
// only once the work is safe in a new one.
#include <algorithm>
#include <array>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/control_channel.hpp"
#include "ostrel/ui_shell/settings_file.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "headless_context.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace autosave_wiring_test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<UiApp> make_app(const fs::path& root) {
  auto app = std::make_unique<UiApp>(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app->autosave_dir = root;
  return app;
}

// Folders under the root, hidden staging folders included.
std::vector<fs::path> folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) out.push_back(e.path());
  return out;
}

// Waits until the thread has handled everything sent so far.
void settle(UiApp& app) {
  ASSERT_TRUE(app.autosave_thread);
  ASSERT_TRUE(engine::flush_autosave(*app.autosave_thread).has_value());
}

std::vector<std::string> track_names(const model::Session& s) {
  std::vector<std::string> out;
  for (const auto& t : s.tracks) out.push_back(t.name);
  return out;
}

TEST(UiAutosave, UnsavedWorkIsKeptDroppedOnSaveAndRecoveredOnce) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  test::ScreenContext ctx{{800, 600}};
  {
    auto app = make_app(root);
    app->update(ctx);
    EXPECT_TRUE(folders(root).empty()) << "nothing unsaved, nothing written";

    ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Kept Vox"}}).has_value());
    app->update(ctx);
    settle(*app);
    auto live = folders(root);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(test::read_text(live[0] / "session.ostp").find("Kept Vox"), std::string::npos);
    EXPECT_TRUE(engine::list_autosaves(root).empty()) << "a live folder is never offered";

    // A clean save makes the copy useless.
    ASSERT_TRUE(app->run_command("session.save_as", {{"path", (dir / "Song.ostp").string()}}).has_value());
    settle(*app);
    EXPECT_TRUE(folders(root).empty());

    // Unsaved again, then the window closes without anyone being asked.
    ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "After Save"}}).has_value());
    app->update(ctx);
    app->on_exit();
  }
  auto entries = engine::list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].origin, std::optional<fs::path>(dir / "Song.ostp"));

  auto app = make_app(root);
  app->recover_autosave_entry(entries[0]);
  auto& engine = app->engine();
  const auto names = track_names(engine.session());
  EXPECT_NE(std::find(names.begin(), names.end(), "After Save"), names.end());
  EXPECT_TRUE(engine.is_dirty());
  EXPECT_EQ(engine.session_path(), std::optional<fs::path>(dir / "Song.ostp"));
  EXPECT_EQ(app->ui_state.status, "Recovered \u201cSong\u201d. Save it to keep the changes.");
  // The recovered work lives in a new, held folder; the old one, whose
  // media the recovered sources name, stays held until the work is saved.
  EXPECT_TRUE(fs::exists(entries[0].folder / "session.ostp"));
  auto now = folders(root);
  ASSERT_EQ(now.size(), 2u);
  const fs::path fresh = now[0] == entries[0].folder ? now[1] : now[0];
  EXPECT_NE(test::read_text(fresh / "session.ostp").find("After Save"), std::string::npos);
  EXPECT_TRUE(engine::list_autosaves(root).empty());
  EXPECT_TRUE(app->recoverable_autosaves.empty());
  // Once saved, the news that asked for the save is over, and both folders go.
  ASSERT_TRUE(app->run_command("session.save", nlohmann::json::object()));
  EXPECT_EQ(app->status_line(), "");
  settle(*app);
  EXPECT_TRUE(folders(root).empty());
}

// Mend: recovering deleted the old autosave folder at once, while the
// recovered sources still named their media there. Its media now stay until
// the work is saved (then they live beside the session) or dropped; media
// that did not load stay after a save too, as the session still names them.
TEST(UiAutosave, RecoveredMediaStayWhereTheSessionNamesThemUntilSaved) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  test::ScreenContext ctx{{800, 600}};
  {
    auto app = make_app(root);
    audio_io::DecodedAudio tone;
    tone.sample_rate = app->engine().session().sample_rate;
    tone.channels.assign(1, std::vector<float>(4800, 0.25f));
    auto& session = app->engine().session_mut();
    ASSERT_TRUE(engine::add_unsaved_source(session, "Tone", model::make_source_audio(std::move(tone)), std::nullopt,
                                           model::FileFormat::Wav));
    ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Tone Track"}}).has_value());
    app->update(ctx);
    app->on_exit();
  }
  auto entries = engine::list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);
  const fs::path old_media = entries[0].folder / "Audio Files";
  ASSERT_TRUE(fs::is_directory(old_media));
  // A second file the session names that no longer decodes: it cannot come
  // back into memory, so its only copy is this file.
  {
    auto text = test::read_text(entries[0].folder / "session.ostp");
    auto json = nlohmann::json::parse(text);
    nlohmann::json broken = json["sources"][0];
    broken["id"] = json["next_id"];
    json["next_id"] = json["next_id"].get<std::uint64_t>() + 1;
    broken["name"] = "Broken";
    broken["path"] = (old_media / "Broken.wav").string();
    json["sources"].push_back(broken);
    test::write_text(entries[0].folder / "session.ostp", json.dump());
    test::write_text(old_media / "Broken.wav", "RIFF but not a wave");
  }

  auto app = make_app(root);
  app->recover_autosave_entry(entries[0]);
  ASSERT_EQ(app->engine().session().sources.size(), 2u) << app->ui_state.status;
  for (const auto& source : app->engine().session().sources)
    EXPECT_TRUE(fs::exists(ostrel::platform::path_from_stored_text(source.path))) << source.path;
  fs::create_directories(dir / "Saved");
  ASSERT_TRUE(app->run_command("session.save_as", {{"path", (dir / "Saved" / "Song.ostp").string()}}).has_value());
  settle(*app);
  // The tone now lives beside the saved session; the broken file is still
  // named where it was, so it stays there.
  EXPECT_TRUE(fs::exists(dir / "Saved" / "Audio Files"));
  EXPECT_TRUE(fs::exists(old_media / "Broken.wav"));
  for (const auto& source : app->engine().session().sources) {
    const fs::path named = ostrel::platform::path_from_stored_text(source.path);
    EXPECT_TRUE(fs::exists(named.is_absolute() ? named : dir / "Saved" / named)) << source.path;
  }
}

// The start-up prompt holds the keys as a dialog does, so `ui.inspect` names
// it; a modal dialog opened over it is named instead.
TEST(UiAutosave, InspectNamesTheRecoveryPrompt) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  test::ScreenContext ctx{{800, 600}};
  {
    auto app = make_app(root);
    ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Left"}}).has_value());
    app->update(ctx);
    app->on_exit();
  }
  auto app = make_app(root);
  EXPECT_EQ(app->inspect_ui(ctx)["dialog"], nullptr);
  app->recoverable_autosaves = engine::list_autosaves(root);
  ASSERT_EQ(app->recoverable_autosaves.size(), 1u);
  EXPECT_EQ(app->inspect_ui(ctx)["dialog"], "recover_unsaved_work");
  app->dialog = ModalDialog(modal::RenameTrack{"Left", 1});
  EXPECT_EQ(app->inspect_ui(ctx)["dialog"], "rename_track");
}

// Recovering over unsaved work comes after the unsaved-changes question; the
// user who chose not to save it has its autosave dropped, not offered again.
TEST(UiAutosave, RecoveringOverDiscardedWorkDropsItsAutosave) {
  test::TempDir dir;
  const fs::path root = dir / "Autosave";
  test::ScreenContext ctx{{800, 600}};
  {
    auto app = make_app(root);
    ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Crashed"}}).has_value());
    app->update(ctx);
    app->on_exit();
  }
  auto entries = engine::list_autosaves(root);
  ASSERT_EQ(entries.size(), 1u);

  auto app = make_app(root);
  ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Discarded"}}).has_value());
  app->update(ctx);
  settle(*app);
  ASSERT_EQ(folders(root).size(), 2u);
  app->recover_autosave_entry(entries[0]);
  const auto names = track_names(app->engine().session());
  EXPECT_NE(std::find(names.begin(), names.end(), "Crashed"), names.end());
  app->on_exit();  // the recovered work, unsaved, stays for the next start
  auto left = engine::list_autosaves(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(test::read_text(left[0].folder / "session.ostp").find("Crashed"), std::string::npos);
  EXPECT_EQ(test::read_text(left[0].folder / "session.ostp").find("Discarded"), std::string::npos);
}

// Runs one control request as a client would send it and expects it to succeed.
void expect_request_ok(UiApp& app, test::ScreenContext& ctx, const char* method, nlohmann::json params) {
  auto channel = ReplyChannel::make();
  ControlRequest r;
  r.method = method;
  r.params = std::make_shared<nlohmann::json>(std::move(params));
  r.reply = channel.sender;
  channel.sender = {};
  auto reply = handle_control_request(app, ctx, r);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], true) << *reply;
}

// Shared decision: app.quit from a control client asks nobody about unsaved
// work, so its autosave is kept for recovery; a person who chose not to save
// has it dropped.
TEST(UiAutosave, AQuitByAControlRequestKeepsTheUnsavedWork) {
  struct Row {
    const char* how;
    bool by_request;
    std::size_t kept;
  };
  for (const Row& row : {Row{"a control request", true, 1}, Row{"a person who chose not to save", false, 0}}) {
    SCOPED_TRACE(row.how);
    test::TempDir dir;
    const fs::path root = dir / "Autosave";
    test::ScreenContext ctx{{800, 600}};
    {
      auto app = make_app(root);
      ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Unsaved"}}).has_value());
      app->update(ctx);
      settle(*app);
      if (row.by_request) {
        expect_request_ok(*app, ctx, "app.quit", nlohmann::json::object());
      } else {
        app->quit_confirmed = true;
      }
      app->on_exit();
    }
    EXPECT_EQ(engine::list_autosaves(root).size(), row.kept);
  }
}


// Shared decision: a control request that replaces a session with unsaved
// work asks nobody, so that work's autosave stays for recovery (removing it
// would lose the work); a person's replacement, asked first, drops it.
TEST(UiAutosave, AReplacementByAControlRequestKeepsTheUnsavedWork) {
  struct Row {
    const char* how;
    bool by_request;
    std::size_t kept;
  };
  for (const Row& row : {Row{"a control request", true, 1}, Row{"a person who chose not to save", false, 0}}) {
    SCOPED_TRACE(row.how);
    test::TempDir dir;
    const fs::path root = dir / "Autosave";
    test::ScreenContext ctx{{800, 600}};
    {
      auto app = make_app(root);
      ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", "Unsaved"}}).has_value());
      app->update(ctx);
      settle(*app);
      ASSERT_EQ(folders(root).size(), 1u) << "the unsaved work is in a live folder";
      if (row.by_request) {
        expect_request_ok(*app, ctx, "command",
                          nlohmann::json{{"command", "session.new"}, {"params", nlohmann::json::object()}});
      } else {
        ASSERT_TRUE(app->run_command("session.new", nlohmann::json::object()).has_value());
      }
      app->update(ctx);
      settle(*app);
      const auto names = track_names(app->engine().session());
      EXPECT_EQ(std::find(names.begin(), names.end(), "Unsaved"), names.end());
      EXPECT_EQ(folders(root).size(), row.kept);
      auto left = engine::list_autosaves(root);
      ASSERT_EQ(left.size(), row.kept);
      if (row.kept) {
        EXPECT_NE(test::read_text(left[0].folder / "session.ostp").find("Unsaved"), std::string::npos);
      }
      app->on_exit();  // the new session is clean: nothing of its own is kept
    }
    EXPECT_EQ(engine::list_autosaves(root).size(), row.kept);
  }
}


// The status line over a failing autosave, its recovery, and settings saves
// that fail or keep an unreadable file aside: a failure of crash protection
// stands until a write succeeds again or nothing is left unsaved, a settings
// failure stands until a save succeeds, each beside the last message rather
// than over or under it, and a message about the session ends with it.
TEST(UiAutosave, TheStatusLineTellsWhatHoldsOverAutosaveAndSettingsFailures) {
  enum class Step {
    AutosaveFails,
    AutosaveWorks,
    SettingsFail,
    SettingsSaved,
    SettingsKeptAside,
    OtherMessage,
    SessionSaved,
    SessionNew
  };
  using enum Step;
  struct Row {
    std::vector<Step> steps;
    // The parts the status line shows, joined with " \u00b7 ": 'A' the
    // autosave failure, 'S' the settings failure, 'K' the kept-aside
    // warning, 'M' the other message.
    std::string shown;
  };
  const Row rows[] = {
      {{AutosaveFails}, "A"},
      {{AutosaveFails, AutosaveWorks}, ""},
      {{AutosaveFails, SettingsFail}, "AS"},
      {{AutosaveFails, SettingsFail, AutosaveWorks}, "S"},
      {{AutosaveFails, SettingsFail, SettingsSaved}, "A"},
      {{SettingsFail, SettingsSaved}, ""},
      {{SettingsFail, AutosaveFails, AutosaveWorks, SettingsSaved}, ""},
      {{AutosaveFails, OtherMessage}, "AM"},
      {{AutosaveFails, OtherMessage, AutosaveWorks}, "M"},
      {{AutosaveFails, OtherMessage, AutosaveFails}, "AM"},
      {{AutosaveFails, SettingsFail, OtherMessage}, "ASM"},
      {{SettingsKeptAside}, "K"},
      {{AutosaveFails, SettingsKeptAside}, "AK"},
      // A freed disk and a save that leaves nothing unsaved: the autosave
      // has nothing left to fail at.
      {{AutosaveFails, OtherMessage, SessionSaved}, "M"},
      {{AutosaveFails, SettingsFail, SessionSaved}, "S"},
      {{OtherMessage, SessionNew}, ""},
      {{SettingsKeptAside, SessionNew}, "K"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.shown) + " after " + std::to_string(row.steps.size()) + " steps");
    test::TempDir dir;
    // The autosave folder cannot be made while `blocker` is a file.
    const fs::path blocker = dir / "blocker";
    const fs::path settings = dir / "settings";
    fs::create_directories(settings);
    test::ScreenContext ctx{{800, 600}};
    auto app = make_app(blocker / "Autosave");
    std::map<char, std::string> parts;
    int edits = 0;
    auto edit = [&] {
      ASSERT_TRUE(app->run_command("track.new", {{"kind", "audio"}, {"name", fmt::format("Edit {}", ++edits)}}));
    };
    for (Step step : row.steps) {
      switch (step) {
        case AutosaveFails: {
          fs::remove_all(blocker);
          test::write_text(blocker, "not a folder");
          edit();
          EXPECT_FALSE(app->autosave_now());
          app->update(ctx);
          parts['A'] = "Autosave failed: " + (blocker / "Autosave").string() + ": Not a directory (os error 20)";
          break;
        }
        case AutosaveWorks:
          // The thread's own write, as the frames send it.
          fs::remove(blocker);
          edit();
          app->update(ctx);
          settle(*app);
          app->update(ctx);
          break;
        case SettingsFail: {
          fs::create_directories(settings / "ui.json");  // a folder where the file belongs
          auto saved = save_settings_to(settings / "ui.json", app->ui_state);
          ASSERT_TRUE(saved.error);
          app->show_settings_outcome(saved.error, saved.warning);
          parts['S'] = "Settings could not be saved: Is a directory (os error 21)";
          break;
        }
        case SettingsSaved: {
          fs::remove_all(settings / "ui.json");
          auto saved = save_settings_to(settings / "ui.json", app->ui_state);
          ASSERT_FALSE(saved.error) << *saved.error;
          app->show_settings_outcome(saved.error, saved.warning);
          break;
        }
        case SettingsKeptAside: {
          test::write_text(settings / "ui.json", R"({"show_about": 5})");
          auto saved = save_settings_to(settings / "ui.json", app->ui_state);
          ASSERT_FALSE(saved.error) << *saved.error;
          app->show_settings_outcome(saved.error, saved.warning);
          fs::path kept;
          for (const auto& e : fs::directory_iterator(settings))
            if (e.path().extension() == ".unreadable") kept = e.path();
          ASSERT_FALSE(kept.empty());
          EXPECT_EQ(test::read_text(kept), R"({"show_about": 5})");
          parts['K'] = "Settings could not be restored: invalid type: integer `5`, expected a boolean; the "
                       "unreadable settings file was kept as " +
                       kept.string();
          break;
        }
        case OtherMessage: {
          auto refused = app->run_command("track.rename", nlohmann::json::object());
          ASSERT_FALSE(refused);
          parts['M'] = refused.error();
          break;
        }
        case SessionSaved:
          fs::remove_all(blocker);
          ASSERT_TRUE(app->run_command("session.save_as", {{"path", (dir / "Song.ostp").string()}}));
          app->update(ctx);
          settle(*app);
          app->update(ctx);
          break;
        case SessionNew:
          ASSERT_TRUE(app->run_command("session.new", nlohmann::json::object()));
          app->update(ctx);
          break;
      }
    }
    std::string expected;
    for (char part : row.shown) expected += (expected.empty() ? "" : " \u00b7 ") + parts[part];
    EXPECT_EQ(app->status_line(), expected);
    app->on_exit();
  }
}

}  // namespace
}  // namespace autosave_wiring_test
}  // namespace ostrel::ui_shell
