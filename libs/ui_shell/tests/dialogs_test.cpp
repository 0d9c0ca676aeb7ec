// The modal dialogs: which dialog a command opens with which defaults, the
// remove and recovery texts, Spot arithmetic, the credits order, and the
// dispatcher's flows (Escape, the unsaved-changes prompt, saving first, the
// command palette handing over to the dialog it opens, each dialog's first
// text field) run through a headless toolkit frame.
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/spot_rows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "test_util.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace dialogs_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

model::Clip audio_clip(model::Session& s, std::string name, std::uint64_t source, std::int64_t start,
                       std::int64_t length) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = std::move(name);
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, 0};
  return c;
}

std::uint64_t add_source(model::Session& s, std::string name, bool unsaved = false) {
  model::Source src;
  src.id = *s.new_id();
  src.name = std::move(name);
  src.unsaved = unsaved;
  s.sources.push_back(src);
  return src.id;
}

std::unique_ptr<engine::Engine> engine_with(model::Session s) { return std::make_unique<engine::Engine>(std::move(s)); }

// ---- routing ----

TEST(CommandDialogs, OpenWithTheirDefaults) {
  test::ScopedEnv home("HOME", std::string("/home/u"));
  model::Session s = model::default_session();
  s.name = "My/Song";  // a "/" in the name must not point the path elsewhere
  (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, "A");
  s.groups.push_back(model::Group{});
  s.bit_depth = model::BitDepthSetting::Int16;
  engine::Engine engine(std::move(s));
  struct Row {
    std::string id, kind, title;
  };
  const Row rows[] = {
      {"track.new", "new_tracks", "New Tracks"},
      {"session.new", "new_session", "New Session"},
      {"setup.session", "session", "Session Setup"},
      {"file.bounce_mix", "bounce", "Bounce Mix"},
      {"edit.fades_create", "fades", "Fades"},
      {"edit.strip_silence", "strip_silence", "Strip Silence"},
      {"edit.shift", "number", "Shift (seconds)"},
      {"event.transpose", "number", "Transpose"},
      {"track.group", "group", "Create Group"},
      {"session.open", "path", "Open Session"},
      {"session.save", "path", "Save Session As"},
      {"file.score_setup", "score_setup", "Score Setup"},
      {"setup.current_timecode", "text", "Current Timecode Position"},
      {"setup.current_feet_frames", "text", "Current Feet+Frames Position"},
      {"setup.external_timecode_offset", "number", "External Timecode Offset"},
      {"setup.video_sync_offset", "number", "Video Sync Offset"},
  };
  for (const auto& row : rows) {
    auto d = command_dialog_for(engine, row.id);
    ASSERT_TRUE(d) << row.id;
    EXPECT_EQ(d->kind_name(), row.kind) << row.id;
    EXPECT_EQ(d->title(), row.title) << row.id;
  }
  // Session Setup opens at the session's own bit depth.
  EXPECT_EQ(std::get<modal::SessionSetup>(*command_dialog_for(engine, "setup.session")).bit_depth, "16");
  EXPECT_EQ(std::get<modal::SessionSetup>(*command_dialog_for(engine, "setup.session")).frame_rate, "30");
  const auto save = std::get<modal::Path>(*command_dialog_for(engine, "session.save"));
  EXPECT_EQ(save.command, "session.save_as");
  EXPECT_EQ(save.path, "/home/u/My_Song/My_Song.ostp");
  EXPECT_EQ(std::get<modal::Bounce>(*command_dialog_for(engine, "file.bounce_mix")).path, "/home/u/My_Song Bounce.wav");
  const auto group = std::get<modal::Group>(*command_dialog_for(engine, "track.group"));
  EXPECT_EQ(group.name, "Group 2");
  ASSERT_EQ(group.members.size(), 1u);
  EXPECT_FALSE(group.members[0].checked);
  // The Setup menu's positions and offsets open with what they read now.
  {
    engine::Engine placed(model::default_session());
    ASSERT_TRUE(placed.execute("edit.select", {{"start", 48000 * 3600 + 48000}, {"end", 48000 * 3600 + 48000}}));
    ASSERT_TRUE(placed.execute("setup.external_timecode_offset", {{"frames", 12}}));
    EXPECT_EQ(std::get<modal::Text>(*command_dialog_for(placed, "setup.current_timecode")).text,
              placed.session().format_position(48000 * 3600 + 48000, timebase::TimeFormat::Timecode));
    const auto feet = std::get<modal::Text>(*command_dialog_for(placed, "setup.current_feet_frames"));
    EXPECT_EQ(feet.key, "feet_frames");
    EXPECT_NE(feet.text.find('+'), std::string::npos) << feet.text;
    const auto offset = std::get<modal::Number>(*command_dialog_for(placed, "setup.external_timecode_offset"));
    EXPECT_EQ(offset.key, "frames");
    EXPECT_DOUBLE_EQ(offset.value, 12.0);
    EXPECT_EQ(std::get<modal::Number>(*command_dialog_for(placed, "setup.video_sync_offset")).value, 0.0);
  }
  const auto shift = std::get<modal::Number>(*command_dialog_for(engine, "edit.shift"));
  EXPECT_EQ(shift.key, "by_seconds");
  EXPECT_EQ(shift.value, 1.0);
  // No selected clip: Rename opens nothing; an unknown id or one without a
  // path parameter neither.
  EXPECT_FALSE(command_dialog_for(engine, "clip.rename"));
  EXPECT_FALSE(command_dialog_for(engine, "edit.undo"));
  EXPECT_FALSE(command_dialog_for(engine, "no.such.command"));
}

TEST(CommandDialogs, PathCommandsFromTheRegistry) {
  test::ScopedEnv home("HOME", std::string("/h"));
  engine::Engine engine(model::default_session());
  EXPECT_EQ(command_path_param("file.export_midi"), "path");
  EXPECT_EQ(command_path_param("file.print_score"), "path");  // optional, yet asked for
  // Optional, but without a path the menu item would write nothing.
  EXPECT_EQ(command_path_param("file.export_session_text"), "path");
  EXPECT_FALSE(command_path_param("file.send_to_notation_editor"));  // writes to the temporary folder
  EXPECT_FALSE(command_path_param("edit.undo"));
  auto midi = command_dialog_for(engine, "file.export_midi");
  ASSERT_TRUE(midi);
  const auto& p = std::get<modal::Path>(*midi);
  EXPECT_EQ(p.path, "/h/Untitled.mid");
  EXPECT_TRUE(p.title.ends_with("\u2014 Export MIDI") || p.title.find(" \u2014 ") != std::string::npos) << p.title;
  EXPECT_EQ(p.title.find("\u2026"), std::string::npos) << p.title;
  EXPECT_EQ(std::get<modal::Path>(*command_dialog_for(engine, "file.export_session_text")).title,
            "Export \u2014 Session Info as Text");
}

TEST(CommandDialogs, HomeFallsBackToUserProfileThenDot) {
  {
    test::ScopedEnv home("HOME", std::nullopt);
    test::ScopedEnv profile("USERPROFILE", std::string("/profile"));
    EXPECT_EQ(home_text(), "/profile");
  }
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(home_text(), ".");
}

TEST(CommandDialogs, SavedSessionsSaveAtOnceAndBounceBesideTheirFile) {
  test::TempDir dir;
  UiApp app(engine_with(model::default_session()), nullptr, FileDialogs{});
  ASSERT_TRUE(app.run_command("session.save_as", {{"path", (dir / "S.ostp").string()}}));
  EXPECT_FALSE(open_command_dialog(app, "session.save"));
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(suggested_bounce_path(app.engine()), (dir / "S Bounce.wav").string());
}

// ---- the remove prompt ----

TEST(RemovePrompt, DescribesWhatLeavesTheSession) {
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, "A");
  const auto a = add_source(s, "a.wav"), b = add_source(s, "b.wav"), fresh = add_source(s, "new.wav", true);
  auto& clips = s.track_by_id(track)->playlists[0].clips;
  clips.push_back(audio_clip(s, "one", a, 0, 10));
  for (int i = 0; i < 3; ++i) clips.push_back(audio_clip(s, "b use", b, 100 + i * 20, 10));
  const auto one = clips[0].id, b_first = clips[1].id;
  struct Row {
    std::vector<std::uint64_t> clips, sources;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {{one}, {}, "Remove the clip \"one\" from the session?"},
      {{one}, {a, b},
       "Remove 1 clip and 2 files from the session? \"b.wav\" is used by 3 clips on the timeline, which are removed "
       "too. The files stay on disk."},
      {{b_first}, {b}, "Remove 1 clip and 1 file from the session? It is used by 2 clips on the timeline, which are "
                       "removed too. The file stays on disk."},
      {{}, {a}, "Remove the file \"a.wav\" from the session? It is used by a clip on the timeline, which is removed "
                "too. The file stays on disk."},
      {{}, {a, b}, "Remove 2 files from the session? They are used by 4 clips on the timeline, which are removed too. "
                   "The files stay on disk."},
      {{}, {fresh}, "Remove the file \"new.wav\" from the session?"},
      {{}, {a, fresh}, "Remove 2 files from the session? \"a.wav\" is used by a clip on the timeline, which is "
                       "removed too."},
      {{9999}, {8888}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(remove_prompt_text(s, row.clips, row.sources), row.text);
  // A selected clip of a playlist that is not the active one is removed by
  // its id too, so the prompt names it.
  model::Playlist alternate;
  alternate.clips.push_back(audio_clip(s, "take 2", a, 500, 10));
  const auto take = alternate.clips[0].id;
  s.track_by_id(track)->playlists.push_back(std::move(alternate));
  EXPECT_EQ(remove_prompt_text(s, std::vector<std::uint64_t>{take}, {}), "Remove the clip \"take 2\" from the session?");
  EXPECT_EQ(remove_prompt_text(s, std::vector<std::uint64_t>{one, take}, {}), "Remove 2 clips from the session?");
}

// ---- spot ----

TEST(SpotDialog, MovesKeepTheClipsApartAndTrimsProposeEdges) {
  model::Session s = model::default_session();
  const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, "A");
  const auto src = add_source(s, "rec.wav");
  s.sources.back().time_reference = 480000;
  s.timecode_start = 48000;
  auto& clips = s.track_by_id(track)->playlists[0].clips;
  clips.push_back(audio_clip(s, "x", src, 96000, 1000));
  clips.push_back(audio_clip(s, "y", src, 48000, 1000));
  clips.push_back(audio_clip(s, "z", src, 72000, 1000));
  clips.push_back(audio_clip(s, "locked", src, 1000, 10));
  clips.back().edit_locked = true;
  const std::vector<std::uint64_t> ids{clips[0].id, clips[1].id, clips[2].id};

  auto d = spot_dialog_for_clips(s, ids, SpotKind::MoveClips, 0, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->start, 48000);  // the earliest clip
  EXPECT_EQ(d->recorded_at, 480000 - 48000);
  EXPECT_FALSE(spot_command(*d, s)) << "an unchanged start sends nothing";
  d->start = 96000;
  auto cmd = spot_command(*d, s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->first, "edit.move_clips");
  EXPECT_EQ(cmd->second, json({{"by", 48000}, {"clips", ids}}));
  d->kind = SpotKind::MoveClipsToTrack;
  d->target = 77;
  d->start = 0;
  EXPECT_EQ(spot_command(*d, s)->second, json({{"by", -48000}, {"clips", ids}, {"track", 77}}));
  EXPECT_FALSE(spot_dialog_for_clips(s, {clips[3].id}, SpotKind::MoveClips, 0, 0)) << "locked clips never spot";

  model::Clip c;
  c.id = 5000;
  c.start = 1000;
  c.length = 1000;
  s.track_by_id(track)->playlists[0].clips.push_back(c);
  auto trim_start = spot_dialog_for_trim(s, 5000, true, 2500);
  ASSERT_TRUE(trim_start);
  EXPECT_EQ(trim_start->start, 1999);
  EXPECT_EQ(trim_start->length, 1);
  EXPECT_EQ(spot_command(*trim_start, s)->second, json({{"clip", 5000}, {"start", 1999}}));
  auto trim_end = spot_dialog_for_trim(s, 5000, false, 500);
  ASSERT_TRUE(trim_end);
  EXPECT_EQ(spot_command(*trim_end, s)->second, json({{"clip", 5000}, {"end", 1001}}));
  EXPECT_FALSE(spot_dialog_for_trim(s, 4242, true, 0));

  // A clip-list drop spots the whole file in the main counter's format, with
  // where it was recorded.
  s.edit.main_counter = timebase::TimeFormat::Timecode;
  s.sources.back().frames = 12345;
  auto place = spot_dialog_for_source(s, src, track, 24000);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->kind, SpotKind::PlaceSource);
  EXPECT_EQ(place->time_format, timebase::TimeFormat::Timecode);
  EXPECT_EQ(place->recorded_at, 480000 - 48000);
  EXPECT_EQ(place->length, 12345);
  EXPECT_EQ(spot_command(*place, s)->second, json({{"at", 24000}, {"source", src}, {"track", track}}));
  EXPECT_FALSE(spot_dialog_for_source(s, 4242, track, 0));
}

// The Original Time Stamp row shows only for a source that carries a
// recording time stamp, whether clips or a whole source are spotted.
TEST(SpotDialog, TheTimeStampRowNeedsAStampedSource) {
  for (std::uint64_t stamp : {std::uint64_t{0}, std::uint64_t{480000}}) {
    SCOPED_TRACE(stamp);
    model::Session s = model::default_session();
    const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, "A");
    const auto src = add_source(s, "take.wav");
    s.sources.back().time_reference = stamp;
    auto& clips = s.track_by_id(track)->playlists[0].clips;
    clips.push_back(audio_clip(s, "x", src, 96000, 1000));
    const auto clip = spot_dialog_for_clips(s, {clips[0].id}, SpotKind::MoveClips, 0, 0);
    const auto place = spot_dialog_for_source(s, src, track, 0);
    ASSERT_TRUE(clip && place);
    for (const SpotDialog* d : {&*clip, &*place}) {
      const auto rows = spot_rows(*d);
      const bool shown = std::find(rows.begin(), rows.end(), SpotRow::OriginalTimeStamp) != rows.end();
      EXPECT_EQ(shown, stamp != 0);
      EXPECT_EQ(d->recorded_at.has_value(), stamp != 0);
    }
  }
}

// ---- recovery and credits texts ----

TEST(RecoveryPrompt, AgesReadAsAPersonWouldSayThem) {
  constexpr std::int64_t kSecond = 10000000;
  const std::int64_t now = 1000000 * kSecond;
  const std::pair<std::int64_t, std::string> rows[] = {
      {-5, "recently"},           {59, "less than a minute ago"}, {60, "1 minute ago"},
      {119, "1 minute ago"},      {120, "2 minutes ago"},          {2 * 3600, "2 hours ago"},
      {25 * 3600, "1 day ago"},   {72 * 3600, "3 days ago"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(recovery_age_text(now, now - seconds * kSecond), text);
  EXPECT_EQ(recovery_prompt_text("Song", true, "1 day ago"),
            "\u201cSong\u201d has unsaved changes and an unfinished recording from an earlier run, autosaved 1 day ago.");
  // The Linux clock on the 1601 scale.
  const auto t = std::filesystem::file_time_type::clock::now();
  EXPECT_NEAR(static_cast<double>(now_file_time_ticks() - file_time_ticks(t)), 0.0, 5.0 * kSecond);
}

TEST(Credits, OrdersAndFormats) {
  const Contributor rows[] = {
      {"zed", "2024-03-01T00:00:00Z", "2024-05-01T00:00:00Z", std::nullopt, "Zed Z", 5, 10, 100, 50},
      {"amy", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "Amy", std::nullopt, 5, 3, 10, 20},
      {"@bob", "", "", "bob", "Bob B", 9, 1, 0, 0},
  };
  auto names = [&](CreditsViewState st) {
    std::vector<std::string_view> out;
    for (const auto* c : sorted_contributors(rows, st)) out.push_back(c->handle);
    return out;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(names({}), V({"amy", "zed", "@bob"})) << "by first commit, missing last";
  EXPECT_EQ(names({false, false, 0, 1}), V({"@bob", "amy", "zed"})) << "most PRs first, ties by name";
  EXPECT_EQ(names({true, false, 0, 1}), V({"amy", "zed", "@bob"})) << "ties keep the name order both ways";
  EXPECT_EQ(names({true, false, 2, 0}), V({"amy", "@bob", "zed"})) << "Amy has no real name and sorts as amy; Bob B, Zed Z";
  EXPECT_EQ(contributor_shown_name(rows[1], 2), "@amy");
  EXPECT_TRUE(credits_column_starts_ascending(0) && credits_column_starts_ascending(9));
  EXPECT_FALSE(credits_column_starts_ascending(1));
  EXPECT_EQ(format_with_thousands(0), "0");
  EXPECT_EQ(format_with_thousands(1234567), "1,234,567");
  EXPECT_EQ(format_signed_with_thousands(0), "+0");
  EXPECT_EQ(format_signed_with_thousands(-1234), "\u22121,234");
  EXPECT_EQ(contributor_summary(rows[1]),
            "@amy: 5 PRs, 3 commits, +10 / \u221220 lines (\u0394 \u221210), +0 / \u22120 binary assets, 2024-01-01 "
            "\u2013 2024-02-01");
  EXPECT_TRUE(contributor_summary(rows[2]).ends_with("\u2014 \u2013 \u2014"));
}

TEST(OfflineFx, TitlesAndParameters) {
  EXPECT_EQ(offline_fx_window_title("signal_generator").rfind("Offline FX \u00b7 ", 0), 0u);
  EXPECT_EQ(offline_fx_window_title("dc_offset_removal"), "Offline FX \u00b7 DC Offset Removal");
  EXPECT_EQ(offline_fx_window_title("no_such_fx"), "Offline FX \u00b7 no such fx");
  const std::map<std::string, double> values{{"z", 1.0}, {"a", static_cast<double>(-0.1f)}};
  const json p = offline_fx_params("normalize", values);
  EXPECT_EQ(p.dump(), R"({"params":{"a":-0.10000000149011612,"z":1.0},"process":"normalize"})");
}

// ---- the command palette ----

TEST(CommandPalette, ScoresRankSubstringsBeforeScatteredLetters) {
  const PaletteEntry mix{"window.mix", "Mix", "Window \u203a Mix", ""};
  const PaletteEntry tracks{"track.new", "New Tracks\u2026", "Track \u203a New", "Ctrl+Shift+N"};
  const PaletteEntry greek{"x.y", "\u0394\u0395\u039b\u03a4\u0391", "", ""};
  struct Row {
    std::string query;
    const PaletteEntry* entry;
    std::optional<std::int32_t> score;
  };
  const Row rows[] = {
      {"", &mix, 0},
      {"mix", &mix, 1000},                  // starts the label
      {"window", &mix, 1000 - 4},           // in the path, after "mix "
      {"ntrk", &tracks, 500 - 5},           // n, t, r, k in order: skipped "ew ", "a", "c"
      {"tracks new", &tracks, 500 - 13},    // skipped "new ", "\u2026", "track \u203a "
      {"qz", &tracks, std::nullopt},
      {"\u03b4\u03b5\u03bb", &greek, 1000},  // lower-cased beyond ASCII
  };
  for (const auto& row : rows) EXPECT_EQ(palette_match_score(row.query, *row.entry), row.score) << row.query;

  const std::vector<PaletteEntry> entries = palette_entries();
  EXPECT_GT(entries.size(), 400u);
  EXPECT_EQ(entries.back().id, UI_COMMANDS.back().id);
  const auto blank = palette_rows("", entries);
  ASSERT_EQ(blank.size(), 14u);
  EXPECT_TRUE(std::is_sorted(blank.begin(), blank.end(), [](const auto& a, const auto& b) { return a.first.label < b.first.label; }));
  const auto found = palette_rows("mix", entries);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().second, 1000);
  EXPECT_TRUE(found.front().first.label.starts_with("Mix"));
  EXPECT_EQ(palette_next_index(13, 14, true, false), 13u);
  EXPECT_EQ(palette_next_index(0, 14, false, true), 0u);
  EXPECT_EQ(palette_next_index(9, 3, false, false), 2u) << "a shorter list pulls the highlight back";
  EXPECT_EQ(palette_next_index(0, 0, true, true), 0u);
}

TEST(CommandPalette, QueriesAreLowerCasedWithTheFullUnicodeMapping) {
  const PaletteEntry lodz{"a.b", "łódź", "", ""};             // łódź
  const PaletteEntry strasse{"a.b", "Straße", "", ""};                 // Straße
  const PaletteEntry upper{"a.b", "STRASSE", "", ""};
  const PaletteEntry greek{"a.b", "ΟΔΟΣ ΣΟΦΟΣ", "", ""};  // ΟΔΟΣ ΣΟΦΟΣ
  struct Row {
    std::string query;
    const PaletteEntry* entry;
    std::optional<std::int32_t> score;
  };
  const Row rows[] = {
      {"ŁÓDŹ", &lodz, 1000},          // ŁÓDŹ finds łódź
      {"Łódź", &lodz, 1000},
      {"STRASSE", &strasse, std::nullopt},           // lower case keeps ß: no match
      {"STRASSE", &upper, 1000},
      {"straße", &upper, std::nullopt},        // straße is not strasse
      {"ẞ", &strasse, 1000 - 4},                // capital ẞ lowers to ß
      {"οδος", &greek, 1000},    // οδος with the final sigma
      {"ΟΔΟΣ", &greek, 1000},    // ΟΔΟΣ lowers to the final form too
      {"σοφος", &greek, 1000 - 9},  // σοφος: the word-initial sigma stays σ
  };
  for (const auto& row : rows) EXPECT_EQ(palette_match_score(row.query, *row.entry), row.score) << row.query;
}

// ---- the dispatcher ----

struct DialogFrames : ::testing::Test {
  DialogFrames() : app(engine_with(model::default_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(1024, 768);
  }
  ~DialogFrames() override { ImGui::DestroyContext(); }

  // One frame with these key presses: the command palette (while open),
  // then the dialog, as the shell draws them. The widgets it described.
  std::vector<DescribedWidget> frame(std::vector<Key> keys = {}) {
    ctx.events.clear();
    for (Key k : keys) ctx.events.push_back(InputEvent::key_event(k, true, {}));
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      command_palette_ui(app, ctx);
      modal_dialogs_ui(app, ctx);
      ImGui::Render();
    }
    return list.take();
  }
  // Frames with `text` typed, one character a frame.
  void type(std::string_view text) {
    for (char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
      frame();
    }
  }
  // Presses and releases the described button labelled `label`.
  void click(const std::string& label) {
    auto widgets = frame();
    widgets = frame();  // the first frame of a popup measures itself
    const DescribedWidget* found = nullptr;
    for (const auto& w : widgets)
      if (w.description.label == label) found = &w;
    ASSERT_NE(found, nullptr) << label;
    const ImVec2 at((found->rect.left + found->rect.right) / 2, (found->rect.top + found->rect.bottom) / 2);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }
  void dirty() { ASSERT_TRUE(app.run_command("track.new", {{"count", 1}})); }
  std::size_t tracks() const { return app.engine().session().tracks.size(); }

  UiApp app;
  test::ScreenContext ctx{{1024, 768}};
};

TEST_F(DialogFrames, EnterConfirmsAndEscapeCancels) {
  ASSERT_TRUE(open_command_dialog(app, "track.new"));
  EXPECT_EQ(dialog_kind_name(app.dialog), "new_tracks");
  frame();
  EXPECT_EQ(app.dialog->kind_name(), "new_tracks") << "stays open";
  frame({Key::Enter});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(tracks(), 1u);
  frame();  // the closed dialog's window goes too

  app.pending_command = PendingCommand{"app.quit", JsonValueCopy(json::object())};
  ASSERT_TRUE(open_command_dialog(app, "edit.fades_create"));
  EXPECT_FALSE(app.pending_command) << "an opener forgets the held command";
  app.pending_command = PendingCommand{"app.quit", JsonValueCopy(json::object())};
  frame({Key::Escape});
  EXPECT_FALSE(app.dialog);
  EXPECT_FALSE(app.pending_command);
  EXPECT_FALSE(app.quit_confirmed);
}

// Escape closes the open popup: with a combo's list open one Escape closes
// the list and keeps the dialog with what was typed; the next closes it.
TEST_F(DialogFrames, EscapeWithAListOpenClosesTheListOnly) {
  ASSERT_TRUE(open_command_dialog(app, "track.new"));
  frame();
  frame();
  type("Drums");
  ASSERT_EQ(std::get<modal::NewTracks>(*app.dialog).name, "Drums");
  click("Samples");
  auto listed = [](const std::vector<DescribedWidget>& ws) {
    return std::any_of(ws.begin(), ws.end(), [](const DescribedWidget& w) { return w.description.label == "Ticks"; });
  };
  ASSERT_TRUE(listed(frame())) << "the timebase list is open";
  frame({Key::Escape});
  ASSERT_TRUE(app.dialog.has_value());
  EXPECT_EQ(std::get<modal::NewTracks>(*app.dialog).name, "Drums");
  EXPECT_FALSE(listed(frame()));
  frame({Key::Escape});
  EXPECT_FALSE(app.dialog.has_value());
  EXPECT_EQ(tracks(), 0u);
}

// The Bounce dialog's dither option describes itself as the check box it
// is, so a click aimed at it ticks it.
TEST_F(DialogFrames, BounceDitherIsADescribedCheckBox) {
  ASSERT_TRUE(open_command_dialog(app, "file.bounce_mix"));
  auto dither = [&] {
    std::optional<DescribedWidget> found;
    for (const auto& w : frame())
      if (w.description.label == "Dither (TPDF)") found = w;
    return found;
  };
  frame();  // the first frame of a popup measures itself
  const auto before = dither();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->description.kind, WidgetKind::CheckBox);
  EXPECT_EQ(before->description.selected, std::optional<bool>(false));
  click("Dither (TPDF)");
  const auto after = dither();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->description.selected, std::optional<bool>(true));
}

// An emptied File field: Bounce stays enabled, and the bounce reports that
// no file is named rather than a system error.
TEST_F(DialogFrames, BounceWithAnEmptyFileFieldSaysThePathIsEmpty) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  ASSERT_TRUE(open_command_dialog(app, "file.bounce_mix"));
  std::get<modal::Bounce>(*app.dialog).path.clear();  // the File field emptied
  frame();  // the first frame of a popup measures itself
  std::optional<bool> enabled;
  for (const auto& w : frame())
    if (w.description.label == "Bounce") enabled = w.description.enabled;
  EXPECT_EQ(enabled, std::optional<bool>(true));
  click("Bounce");
  frame();
  EXPECT_FALSE(app.dialog) << "the dialog closes whether or not the bounce started";
  EXPECT_FALSE(app.bounce_job);
  EXPECT_EQ(app.ui_state.status, "automation path rejected: path is empty");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Mended: a dialog a request opened while a bounce ran closed the bounce's
// progress window every frame, and neither showed until the bounce ended.
TEST_F(DialogFrames, ADialogOpenedDuringABounceWaitsForIt) {
  test::TempDir dir;
  auto job = engine::bounce_mix(std::make_shared<model::Session>(model::default_session()), dir / "mix.wav", 0, 4800,
                                {}, engine::BounceSource::Main, 0, false, false);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  app.bounce_job = std::move(*job);
  frame();
  ASSERT_TRUE(open_command_dialog(app, "track.new"));
  auto labelled = [](const std::vector<DescribedWidget>& widgets, std::string_view label) {
    return std::any_of(widgets.begin(), widgets.end(),
                       [&](const DescribedWidget& w) { return w.description.label == label; });
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto widgets = frame();
    EXPECT_TRUE(labelled(widgets, "Bouncing mix.wav")) << "the progress window stays";
    EXPECT_FALSE(labelled(widgets, "Create"));
    EXPECT_EQ(dialog_kind_name(app.dialog), "new_tracks") << "the dialog waits";
  }
  app.bounce_job.reset();
  frame();
  const auto widgets = frame();
  EXPECT_FALSE(labelled(widgets, "Bouncing mix.wav"));
  EXPECT_TRUE(labelled(widgets, "Create")) << "the dialog shows once the bounce has ended";
}

// An open under a folder policy asks about unsaved work only for a file it
// may read; the stored byte form of a name is read as the command reads it.
TEST_F(DialogFrames, OpeningAFileItMayReadAsksAboutUnsavedWork) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "caf\xe9 Mix";
  fs::create_directories(folder);
  fs::create_directories(dir.path() / "other");
  const auto built = engine::remote_request_policy({folder}, {folder});
  engine::ScopedThreadPolicy scope(engine::ThreadPolicy::with(built.policy));
  dirty();
  const std::string form = "path-bytes:" + dir.path().string() + "/caf%E9 Mix/S.ostp";
  const std::string outside = (dir.path() / "other" / "S.ostp").string();
  EXPECT_FALSE(app.confirm_unsaved_changes("session.open", json{{"path", outside}})) << "refused by the command";
  EXPECT_FALSE(app.confirm_unsaved_changes("session.open", json{{"path", ""}})) << "refused by the command";
  EXPECT_TRUE(app.confirm_unsaved_changes("session.open", json{{"path", form}}));
  EXPECT_EQ(app.dialog->kind_name(), "save_changes");
}

TEST_F(DialogFrames, QuittingADirtySessionAsksAndDontSaveQuits) {
  EXPECT_FALSE(app.confirm_unsaved_changes("app.quit", json::object())) << "a clean session quits at once";
  dirty();
  EXPECT_FALSE(app.confirm_unsaved_changes("edit.undo", json::object()));
  ASSERT_TRUE(app.confirm_unsaved_changes("app.quit", json::object()));
  EXPECT_EQ(app.dialog->kind_name(), "save_changes");
  EXPECT_EQ(app.dialog->title(), "Unsaved Changes");
  // "Don't Save", "Cancel" and "Save" stand on one row, in that order.
  frame();
  const auto widgets = frame();
  std::vector<const DescribedWidget*> row;
  for (const char* label : {"Don't Save", "Cancel", "Save"})
    for (const auto& w : widgets)
      if (w.description.label == label) row.push_back(&w);
  ASSERT_EQ(row.size(), 3u);
  for (std::size_t i = 1; i < row.size(); ++i) {
    EXPECT_FLOAT_EQ(row[i]->rect.top, row[0]->rect.top) << row[i]->description.label;
    EXPECT_GT(row[i]->rect.left, row[i - 1]->rect.right) << row[i]->description.label;
  }
  click("Don't Save");
  EXPECT_TRUE(app.quit_confirmed);
  EXPECT_FALSE(app.dialog);
}

TEST_F(DialogFrames, SaveFirstGoesThroughSaveAsAndThenRunsTheHeldCommand) {
  test::TempDir dir;
  dirty();
  ASSERT_TRUE(app.confirm_unsaved_changes("app.quit", json::object()));
  frame();
  frame({Key::Enter});  // "Save" on a session without a file
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "path");
  EXPECT_EQ(std::get<modal::Path>(*app.dialog).command, "session.save_as");
  ASSERT_TRUE(app.pending_command);
  std::get<modal::Path>(*app.dialog).path = (dir / "Saved.ostp").string();
  frame();  // Enter confirms a dialog once it is on screen
  frame({Key::Enter});
  EXPECT_TRUE(fs::exists(dir / "Saved.ostp"));
  EXPECT_TRUE(app.quit_confirmed) << "quits once the save succeeded";
  EXPECT_FALSE(app.pending_command);
}

TEST_F(DialogFrames, AFailedSaveDropsTheHeldCommand) {
  dirty();
  ASSERT_TRUE(app.confirm_unsaved_changes("app.quit", json::object()));
  frame();
  frame({Key::Enter});
  ASSERT_TRUE(app.dialog);
  std::get<modal::Path>(*app.dialog).path = "/proc/no/such/folder/x.ostp";
  frame();
  frame({Key::Enter});
  EXPECT_FALSE(app.quit_confirmed);
  EXPECT_FALSE(app.pending_command);
  EXPECT_FALSE(app.ui_state.status.empty());
}

TEST_F(DialogFrames, RevertAsksWithoutEnterAndAnOpenedSessionCommandIsAskedAbout) {
  test::TempDir dir;
  ASSERT_TRUE(app.run_command("session.save_as", {{"path", (dir / "S.ostp").string()}}));
  dirty();
  ASSERT_TRUE(app.confirm_unsaved_changes("session.revert", json::object()));
  EXPECT_EQ(app.dialog->title(), "Revert to Saved");
  frame({Key::Enter});
  EXPECT_EQ(tracks(), 1u) << "Enter never confirms a revert";
  click("Revert");
  EXPECT_EQ(tracks(), 0u);

  // A dialog that produces `session.new` over unsaved work: the prompt
  // takes its place in the same frame.
  dirty();
  ASSERT_TRUE(open_command_dialog(app, "session.new"));
  frame();
  frame({Key::Enter});
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "save_changes");
  EXPECT_EQ(std::get<modal::SaveChanges>(*app.dialog).command, "session.new");
}

TEST_F(DialogFrames, GroupNeedsATrackAndModifySendsTheGroupLast) {
  ASSERT_TRUE(app.run_command("track.new", {{"count", 2}}));
  ASSERT_TRUE(open_command_dialog(app, "track.group"));
  // New tracks come selected, so they start ticked; untick them all.
  for (auto& m : std::get<modal::Group>(*app.dialog).members) m.checked = false;
  frame();
  frame({Key::Enter});
  ASSERT_TRUE(app.dialog) << "no member ticked: Enter does nothing";
  for (auto& m : std::get<modal::Group>(*app.dialog).members) m.checked = true;
  frame({Key::Enter});
  ASSERT_EQ(app.engine().session().groups.size(), 1u);
  const auto id = app.engine().session().groups[0].id;
  EXPECT_FALSE(open_modify_group_dialog(app.dialog, app.engine(), id + 100));
  ASSERT_TRUE(open_modify_group_dialog(app.dialog, app.engine(), id));
  EXPECT_EQ(app.dialog->kind_name(), "modify_group");
  std::get<modal::Group>(*app.dialog).name = "Drums";
  frame();
  frame({Key::Enter});
  EXPECT_EQ(app.engine().session().groups[0].name, "Drums");
}

// ---- the palette hands over to the dialog it opens ----

TEST_F(DialogFrames, AClickOnAPaletteRowChoosesIt) {
  app.ui_state.show_search = true;
  app.palette_query = "New Tracks";
  frame();
  auto widgets = frame();
  const auto row = std::find_if(widgets.begin(), widgets.end(),
                                [](const DescribedWidget& w) { return w.description.label == "New Tracks\u2026"; });
  ASSERT_NE(row, widgets.end());
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((row->rect.left + row->rect.right) / 2, (row->rect.top + row->rect.bottom) / 2);
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_FALSE(app.ui_state.show_search) << "the palette closed on the choice";
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "new_tracks");
  EXPECT_EQ(tracks(), 0u);
}

// Mend (issue 83): a dialog takes Enter only once it is on screen.
TEST_F(DialogFrames, EnterInThePaletteOpensTheDialogWhichWaits) {
  // The Bounce dialog's target is in the home folder.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const struct {
    const char* query;
    const char* dialog;
    const char* confirm;
  } rows[] = {{"New Tracks", "new_tracks", "Create"}, {"Bounce Mix", "bounce", "Bounce"}};
  for (const auto& row : rows) {
    app.ui_state.show_search = true;
    app.palette_query = row.query;
    frame();
    frame({Key::Enter});
    ASSERT_TRUE(app.dialog) << row.query;
    EXPECT_EQ(app.dialog->kind_name(), row.dialog);
    auto widgets = frame();
    widgets = frame();
    EXPECT_TRUE(app.dialog) << row.query << ": the dialog waits";
    EXPECT_TRUE(std::any_of(widgets.begin(), widgets.end(),
                            [&](const DescribedWidget& w) { return w.description.label == row.confirm; }))
        << row.query;
    EXPECT_EQ(tracks(), 0u) << row.query;
    EXPECT_FALSE(app.bounce_job) << row.query;
    EXPECT_TRUE(fs::is_empty(home.path())) << row.query << ": nothing written";
    frame({Key::Escape});
    EXPECT_FALSE(app.dialog);
  }
  // Confirmed once it is on screen, the New Tracks dialog creates.
  app.ui_state.show_search = true;
  app.palette_query = "New Tracks";
  frame();
  frame({Key::Enter});
  click("Create");
  EXPECT_EQ(tracks(), 1u);
}

// "Rename Track" in the palette ran the command without a track and only
// put "bad parameters" in the status line; it opens the Rename Track dialog
// of the first selected track, which waits for the name, as a double click
// on the track's name does.
TEST_F(DialogFrames, RenameTrackInThePaletteRenamesTheSelectedTrack) {
  ASSERT_TRUE(app.run_command("track.new", {{"name", "Kick"}}));
  ASSERT_TRUE(app.run_command("track.new", {{"name", "Snare"}}));  // new tracks come selected
  app.ui_state.show_search = true;
  app.palette_query = "Rename Track";
  frame();
  frame({Key::Enter});
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "rename_track");
  EXPECT_EQ(std::get<modal::RenameTrack>(*app.dialog).name, "Snare");
  frame();
  frame();
  EXPECT_TRUE(app.dialog) << "the dialog waits";
  type("Toms");  // over the selected name
  frame({Key::Enter});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(app.engine().session().tracks[0].name, "Kick");
  EXPECT_EQ(app.engine().session().tracks[1].name, "Toms");

  // With no track selected there is nothing to rename: no dialog.
  app.engine().session_mut().edit.selected_tracks.clear();
  EXPECT_FALSE(command_dialog_for(app.engine(), "track.rename"));
}

// A name past the track name's length is not cut without a word: the dialog
// says so while it is typed, and the track takes the first characters.
TEST_F(DialogFrames, RenameTrackSaysWhereALongNameIsCut) {
  ASSERT_TRUE(app.run_command("track.new", {{"name", "Kick"}}));
  const std::string note = "Track names keep their first 64 characters.";
  auto noted = [&](const std::vector<DescribedWidget>& widgets) {
    return std::any_of(widgets.begin(), widgets.end(), [&](const auto& w) { return w.description.label == note; });
  };
  std::string greek;
  for (int i = 0; i < 70; ++i) greek += "\u03a9";  // 70 characters, 140 bytes
  app.dialog = modal::RenameTrack{greek.substr(0, 128), app.engine().session().tracks[0].id};
  frame();
  EXPECT_FALSE(noted(frame())) << "64 characters fit";
  frame({Key::Escape});
  ASSERT_FALSE(app.dialog);
  app.dialog = modal::RenameTrack{greek, app.engine().session().tracks[0].id};
  frame();
  EXPECT_TRUE(noted(frame()));
  frame({Key::Enter});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(app.engine().session().tracks[0].name, greek.substr(0, 128));
}

// The dialog's field holds characters above U+FFFF as they are: a rename
// confirmed untouched, or with a character typed after them, kept none of
// them before (U+FFFD and a NUL byte were stored in their place).
TEST_F(DialogFrames, RenameKeepsCharactersAboveTheBasicPlane) {
  struct Case {
    const char* name;
    const char* typed;
    const char* stored;
  };
  for (const Case& c : {Case{"Kick Drum", "x", "x"}, Case{"C\U0001F3B8D", "", "C\U0001F3B8D"}, Case{"A\U0001F3B8B", "y", "y"},
                        Case{"\U0001F941 \U0001F3B9", "", "\U0001F941 \U0001F3B9"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app.run_command("track.new", {{"name", "Kick"}}));
    const std::uint64_t id = app.engine().session().tracks.back().id;
    ASSERT_TRUE(app.run_command("track.rename", {{"track", id}, {"name", c.name}}));
    app.dialog = modal::RenameTrack{c.name, id};
    frame();
    frame();
    type(c.typed);
    frame({Key::Enter});
    EXPECT_FALSE(app.dialog);
    EXPECT_EQ(app.engine().session().track_by_id(id)->name, c.stored);
  }
}

// "Scroll to Track..." ran `track.scroll_to` without a track and always
// failed with "`track` required"; it opens a list of the tracks to pick from.
TEST_F(DialogFrames, ScrollToTrackPicksByFilterArrowsEnterAndDoubleClick) {
  for (const char* name : {"Kick", "Snare Top", "Snare Bottom", "Room"})
    ASSERT_TRUE(app.run_command("track.new", {{"name", name}}));
  const auto& tracks = app.engine().session().tracks;
  const std::uint64_t kick = tracks[0].id, bottom = tracks[2].id;
  const auto rows = [](const std::vector<DescribedWidget>& widgets) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& w : widgets)
      if (w.description.kind == WidgetKind::SelectableLabel)
        out.emplace_back(w.description.label, w.description.selected.value_or(false));
    return out;
  };
  const auto selected = [&] { return app.engine().session().edit.selected_tracks; };
  using Rows = std::vector<std::pair<std::string, bool>>;

  // From the menu: opens on the selected track (the last one made).
  invoke_menu_command(app, "track.scroll_to", "音轨 > Scroll to Track...");
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "scroll_to_track");
  EXPECT_EQ(app.dialog->title(), "Scroll to Track");
  frame();
  EXPECT_EQ(rows(frame()), (Rows{{"Kick", false}, {"Snare Top", false}, {"Snare Bottom", false}, {"Room", true}}));
  // Typing filters at once; the first listed row is the choice.
  type("snare");
  EXPECT_EQ(rows(frame()), (Rows{{"Snare Top", true}, {"Snare Bottom", false}}));
  frame({Key::ArrowDown});
  EXPECT_EQ(rows(frame()), (Rows{{"Snare Top", false}, {"Snare Bottom", true}}));
  frame({Key::Enter});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(selected(), std::vector<std::uint64_t>{bottom});
  EXPECT_EQ(app.edit_scroll_to_track, bottom) << "the windows bring it into view";
  frame();

  // Escape closes it and nothing runs.
  const std::size_t journal = app.engine().journal().size();
  EXPECT_TRUE(intercept_shortcut_command(app, "track.scroll_to")) << "Ctrl+Alt+F opens it too";
  frame();
  frame({Key::Escape});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(app.engine().journal().size(), journal);

  // A filter that matches nothing says so; Enter picks nothing and waits.
  ASSERT_TRUE(open_command_dialog(app, "track.scroll_to"));
  frame();
  frame();
  type("zz");
  const auto widgets = frame();
  EXPECT_TRUE(rows(widgets).empty());
  EXPECT_TRUE(std::any_of(widgets.begin(), widgets.end(), [](const DescribedWidget& w) {
    return w.description.label == "No track name contains \u201czz\u201d.";
  }));
  frame({Key::Enter});
  ASSERT_TRUE(app.dialog) << "nothing to pick";
  frame({Key::Escape});

  // A double click on a row picks it.
  ASSERT_TRUE(open_command_dialog(app, "track.scroll_to"));
  frame();
  const auto listed = frame();
  const auto row = std::find_if(listed.begin(), listed.end(), [](const auto& w) { return w.description.label == "Kick"; });
  ASSERT_NE(row, listed.end());
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((row->rect.left + row->rect.right) / 2, (row->rect.top + row->rect.bottom) / 2);
  frame();
  for (int i = 0; i < 2; ++i) {
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(selected(), std::vector<std::uint64_t>{kick});
  EXPECT_EQ(app.edit_scroll_to_track, kick);

  // With no tracks there is nothing to pick from: the command says why.
  app.engine().load_session(model::default_session());
  EXPECT_FALSE(command_dialog_for(app.engine(), "track.scroll_to"));
}

// A long list draws only the rows in view; a choice the arrows move far
// down is brought into view by its place, and a track renamed while the
// dialog is open shows its new name.
TEST_F(DialogFrames, ScrollToTrackDrawsOnlyRowsInViewAndFollowsTheChoice) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.run_command("track.new", {{"count", 100}, {"name", "Take"}}));
  const auto& tracks = app.engine().session().tracks;
  ASSERT_EQ(tracks.size(), 300u);
  const auto rows = [](const std::vector<DescribedWidget>& widgets) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& w : widgets)
      if (w.description.kind == WidgetKind::SelectableLabel)
        out.emplace_back(w.description.label, w.description.selected.value_or(false));
    return out;
  };
  const auto chosen_at = [](const std::vector<std::pair<std::string, bool>>& listed) {
    const auto it = std::find_if(listed.begin(), listed.end(), [](const auto& r) { return r.second; });
    return it == listed.end() ? -1 : static_cast<int>(it - listed.begin());
  };

  app.dialog = modal::ScrollToTrack{};
  frame();
  auto listed = rows(frame());
  ASSERT_FALSE(listed.empty());
  EXPECT_LE(listed.size(), 14u) << "twelve rows show, and a row either side at most";
  EXPECT_EQ(listed.front(), (std::pair<std::string, bool>(tracks[0].name, true)));

  const struct {
    int down, up;
    std::size_t want;
  } moves[] = {{150, 0, 150}, {0, 40, 110}, {400, 0, 299}, {0, 299, 0}};
  for (const auto& m : moves) {
    std::vector<Key> keys(static_cast<std::size_t>(m.down), Key::ArrowDown);
    keys.insert(keys.end(), static_cast<std::size_t>(m.up), Key::ArrowUp);
    frame(keys);
    frame();
    listed = rows(frame());
    const int at = chosen_at(listed);
    ASSERT_GE(at, 0) << "the choice is in view: row " << m.want;
    EXPECT_EQ(listed[static_cast<std::size_t>(at)].first, tracks[m.want].name);
    EXPECT_LE(listed.size(), 14u);
    if (m.want > 12 && m.want < 288) {
      // Centred: rows in view above and below it.
      EXPECT_GE(at, 3) << m.want;
      EXPECT_LE(static_cast<std::size_t>(at), listed.size() - 4) << m.want;
    }
  }

  const std::uint64_t first = tracks[0].id;
  ASSERT_TRUE(app.run_command("track.rename", {{"track", first}, {"name", "Renamed Lead"}}));
  listed = rows(frame());
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), (std::pair<std::string, bool>("Renamed Lead", true)));
  type("lead");
  EXPECT_EQ(rows(frame()), (std::vector<std::pair<std::string, bool>>{{"Renamed Lead", true}}));
  frame({Key::Enter});
  EXPECT_FALSE(app.dialog);
  EXPECT_EQ(app.edit_scroll_to_track, first);
}

// ---- the first text field of a dialog ----

TEST_F(DialogFrames, TheFirstTextFieldTakesTheKeysWithItsTextSelected) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // A path dialog edited and cancelled leaves the toolkit's field state
  // behind (same field, cursor at the end); the next one starts selected.
  ASSERT_TRUE(open_command_dialog(app, "session.open"));
  frame();
  frame();
  type("abc");
  EXPECT_EQ(std::get<modal::Path>(*app.dialog).path, "abc") << "the start path was selected";
  frame({Key::Escape});
  ASSERT_TRUE(open_command_dialog(app, "file.import_audio"));
  EXPECT_NE(std::get<modal::Path>(*app.dialog).path, "");
  frame();
  frame();
  type("/tmp/a.wav");
  EXPECT_EQ(std::get<modal::Path>(*app.dialog).path, "/tmp/a.wav");
  frame({Key::Escape});

  // The New Session dialog's name field takes the keys too, every time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(open_command_dialog(app, "session.new"));
    frame();
    frame();
    type("Mix");
    EXPECT_EQ(std::get<modal::NewSession>(*app.dialog).name, "Mix") << "opening " << i + 1;
    frame({Key::Escape});
  }
}

}  // namespace
}  // namespace dialogs_test
}  // namespace ostrel::ui_shell
