// The rules behind the tool windows: tempo and meter at the playhead, note
// names, preset files, usage figures, shortcut rows, the on-screen keyboard,
// the folder browser, the audio device command over a fake device layer,
// the window commands and window configurations.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace tool_windows_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// ---- Transport window

TEST(TransportRules, TempoWalkFindsTheSegmentInEffect) {
  // Both lists carry a change at tick 3840, so one lookup has to switch tempo and meter together
  // at the same sample position.
  timebase::TempoMap map;
  map.tempos = {{0, 90.0}, {3840, 140.0}};
  map.meters = {{0, 3, 4}, {3840, 7, 8}};
  struct Case {
    std::int64_t position;
    double bpm;
    std::uint32_t num;
  };
  // The second segment starts at 3840 × 2880000 / (960 × 90) = 128000. The
  // tick is rounded to the nearest: 127983 gives 3839.49, 127999 gives 3840.
  for (const Case& c : {Case{0, 90.0, 3}, Case{127983, 90.0, 3}, Case{127999, 140.0, 7}, Case{128000, 140.0, 7},
                        Case{500000, 140.0, 7}}) {
    // The lookup turns the sample position into a tick at the given rate and takes the last
    // segment starting at or before that tick. The final segment has no end, so 500000 still reads
    // 140 BPM and 7/8.
    const auto at = transport_tempo_meter_at(map, 48000, c.position);
    EXPECT_DOUBLE_EQ(at.bpm, c.bpm) << c.position;
    EXPECT_EQ(at.numerator, c.num) << c.position;
  }
  EXPECT_EQ(transport_tick_at(map, 48000, 128000), 3840);

  // With no tempo and no meter entries the lookup falls back to 120 BPM and 4/4, so the text can
  // be drawn for a map that holds nothing.
  timebase::TempoMap empty;
  EXPECT_EQ(transport_tempo_text(transport_tempo_meter_at(empty, 48000, 96000)), "\u2669 = 120.00   4/4");
  // A first meter after the playhead is still the one shown.
  timebase::TempoMap late;
  // The only meter starts at tick 7680 and the playhead is at 0. The first entry is used here, not
  // the 4/4 fallback, which is kept for an empty meter list.
  late.meters = {{7680, 6, 8}};
  EXPECT_EQ(transport_tempo_meter_at(late, 48000, 0).numerator, 6u);
}

TEST(TransportRules, SectionsFollowTheFourViewFlags) {
  // A new edit state already has some options set. The counter rule depends on whether the set is
  // empty, so these tests start from a realistic non-empty set.
  const auto fresh = model::EditState{}.flags;  // holds unrelated options
  ASSERT_FALSE(fresh.empty());
  // Options that are not the counter's own hide it; only an empty set shows
  // it without them.
  EXPECT_FALSE(transport_sections(fresh).counter);
  EXPECT_TRUE(transport_sections({}).counter);
  // Works on a copy of the fresh flags, so each case adds only its own options and nothing carries
  // over from the case before.
  auto with = [&](std::initializer_list<const char*> add) {
    auto f = fresh;
    for (auto a : add) f.insert(a);
    return transport_sections(f);
  };
  EXPECT_FALSE(with({"automation.enable.pan.off"}).counter);
  EXPECT_TRUE(with({"view.transport.counters"}).counter);
  const auto midi = with({"view.transport.midi_controls"});
  EXPECT_FALSE(midi.counter);
  EXPECT_TRUE(midi.midi_controls);
  const auto meters = with({"view.transport.output_meters"});
  EXPECT_FALSE(meters.counter);
  EXPECT_TRUE(meters.output_meters);
  // The expanded flag alone brings in the counter and the MIDI controls: neither of their own
  // flags is added here, yet both sections must show.
  const auto expanded = with({"view.transport.expanded", "view.transport.output_meters"});
  EXPECT_TRUE(expanded.counter && expanded.expanded && expanded.midi_controls);
}

TEST(MidiRules, NoteNames) {
  // The octave is the pitch divided by 12, less 2, and the remainder picks the name. For 60 that
  // is 5 - 2 = 3 with remainder 0, giving C3; 127 is 10 × 12 + 7, giving G8; 11 falls in octave 0
  // - 2, giving B-2. Accidentals are spelled as sharps.
  const std::pair<int, const char*> cases[] = {{60, "C3"}, {0, "C-2"}, {127, "G8"}, {61, "C#3"}, {11, "B-2"}};
  for (const auto& [pitch, name] : cases) EXPECT_EQ(note_name(pitch), name) << pitch;
}

TEST(AboutRules, ModelShareReadsBackExactly) {
  // The divisor is the larger of the given total and 111. With 73 commits the share is 5 / 111,
  // printed with enough digits to read back as the same double; with 300 the real total wins and
  // 150 gives 50%. Whole results are printed without a decimal point.
  EXPECT_EQ(model_share_text(5, 73), "4.504504504504505%");
  EXPECT_EQ(model_share_text(0, 73), "0%");
  EXPECT_EQ(model_share_text(150, 300), "50%");
}

// ---- presets

TEST(PresetFiles, FolderNamesKeepOnlySafeCharacters) {
  // Letters, digits, dot, hyphen and underscore stay, and every other character in these cases
  // becomes one underscore. The replacement counts characters, not bytes: the last id has three
  // non-ASCII characters of two, two and four bytes and yields three underscores around the t. A
  // slash is replaced too, so an id stays a single path component.
  const std::pair<std::string, std::string> cases[] = {
      {"eq_7band", "eq_7band"},
      {"clap:Test Synth 2", "clap_Test_Synth_2"},
      {"vst3:0123456789ABCDEF0123456789abcdef", "vst3_0123456789ABCDEF0123456789abcdef"},
      {"a-b.c/..", "a-b.c_.."},
      {"\u00e9t\u00e9\U0001F3B9", "_t__"},
  };
  for (const auto& [id, folder] : cases) EXPECT_EQ(preset_folder_name(id), folder) << id;
}

TEST(PresetFiles, SaveWritesTheCompactFileThatJqReads) {
  TempDir dir("ostrel-presets");
  const std::map<std::string, float> params{{"lf_gain", 3.5f}, {"hf_freq", 8000.0f}};
  // The name is trimmed at both ends and its exclamation mark becomes an underscore, but the inner
  // space stays, unlike in a plugin folder name. The call returns the name as stored, which the
  // caller needs to find the file again.
  auto saved = save_preset_file(dir.path(), "eq_7band", " My Preset! ", params);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, "My Preset_");
  const fs::path file = dir.path() / "eq_7band" / "My Preset_.json";
  // The expected text is compared byte for byte, so it fixes the layout as well as the content: no
  // blanks, keys in alphabetical order at both levels, and 8000.0 written as a floating-point
  // number.
  EXPECT_EQ(test::read_text(file),
            R"({"format":"ostrel-plugin-preset","params":{"hf_freq":8000.0,"lf_gain":3.5},"plugin":"eq_7band"})");
  // Saving again under the name overwrites: one entry.
  ASSERT_TRUE(save_preset_file(dir.path(), "eq_7band", "My Preset!", params).has_value());
  // The second save passes the name without the outer blanks. Both spellings reduce to the same
  // file name, which is why the listing holds one entry.
  EXPECT_EQ(list_preset_names(dir.path() / "eq_7band"), std::vector<std::string>{"My Preset_"});
  // The checks above need no outside tool. Only the remaining part depends on jq, so its absence
  // is tested here and not at the start.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    OSTREL_SKIP_WITHOUT_ORACLE("jq is not installed");
  }
  // The path has to be quoted because the preset's file name contains a space.
  auto r = ostrel::test::run("jq -c . " + ostrel::test::shell_quote(file.string()));
  ASSERT_TRUE(r.ok());
  // Older jq prints 8000.0 as 8000: compare the values it read.
  EXPECT_EQ(json::parse(r.out, nullptr, false),
            json::parse(R"({"format":"ostrel-plugin-preset","params":{"hf_freq":8000,"lf_gain":3.5},"plugin":"eq_7band"})"))
      << r.out;
}

TEST(PresetFiles, ReadingKeepsOnlySharedNumericIds) {
  TempDir dir("ostrel-presets-read");
  // The parameter id is taken from the descriptor, so the cases below keep working if the plugin's
  // parameters are renamed or reordered.
  const auto* eq1 = dsp::builtin_descriptor("eq_1band");
  ASSERT_NE(eq1, nullptr);
  const std::string real_id(eq1->params.front().id);
  struct Case {
    const char* name;
    std::string text;
    // An absent value means the file could not be used at all; an empty object means it was read
    // but held nothing to keep. Callers can tell the two apart, so the cases must as well.
    std::optional<json> kept;
  };
  // Text that does not parse gives no result, while valid JSON of the wrong shape gives an empty
  // object. In the mixed case the string "3" and the unknown id are dropped and 1.5 is kept, even
  // though the file names another plugin than the descriptor passed in. A boolean does not count
  // as a number, but the whole number 2 does and compares equal to 2.0.
  const Case cases[] = {
      {"not_json", "{oops", std::nullopt},
      {"array_params", R"({"params":[1,2]})", json::object()},
      {"not_object", "[1]", json::object()},
      {"mixed", R"({"params":{"gain":"3","nosuch":2,")" + real_id + R"(":1.5},"plugin":"eq_7band"})",
       json{{real_id, 1.5}}},
      {"bool_and_whole", R"({"params":{")" + real_id + R"(":true,"nosuch":1}})", json::object()},
      {"whole_number", R"({"params":{")" + real_id + R"(":2,"Nosuch":2}})", json{{real_id, 2.0}}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / (std::string(c.name) + ".json");
    test::write_text(file, c.text);
    EXPECT_EQ(read_preset_params(file, *eq1), c.kept) << c.name;
  }
  EXPECT_EQ(read_preset_params(dir.path() / "missing.json", *eq1), std::nullopt);
  // A file over the read limit is not read.
  {
    // The text is valid JSON with a params object, so only its size can make the read fail. The
    // inner block matters: leaving it closes the stream and flushes the data before the file is
    // read back.
    std::ofstream big(dir.path() / "big.json");
    big << R"({"params":{"x":1},"pad":")" << std::string(kPresetReadLimit, 'a') << "\"}";
  }
  EXPECT_EQ(read_preset_params(dir.path() / "big.json", *eq1), std::nullopt);
}

TEST(PresetFiles, ListingShowsEveryEntryByItsStem) {
  TempDir dir("ostrel-presets-list");
  for (const char* name : {"notes.txt", "a.json", "a.bak", "B.json", ".hidden", "x.y.json"})
    test::write_text(dir.path() / name, "{}");
  fs::create_directories(dir.path() / "folder");
  // Nothing is filtered: other extensions, hidden files and folders all appear. Only the last
  // extension is removed, so x.y.json becomes x.y, and a.json and a.bak both show as "a". The
  // order is by byte value, which puts "B" before "a".
  EXPECT_EQ(list_preset_names(dir.path()),
            (std::vector<std::string>{".hidden", "B", "a", "a", "folder", "notes", "x.y"}));
  // A folder that does not exist gives an empty list and no exception, which is the normal state
  // before a plugin's first preset is saved.
  EXPECT_TRUE(list_preset_names(dir.path() / "absent").empty());
}

TEST(PresetFiles, DefaultsThroughTheCommandSetEveryParameterAndThePresetName) {
  auto engine = std::make_unique<engine::Engine>(model::default_session());
  UiApp app(std::move(engine), nullptr, FileDialogs{});
  ASSERT_TRUE(app.run_command("track.new", json{{"kind", "audio"}}).has_value());
  const std::uint64_t track = app.engine().session().tracks.back().id;
  ASSERT_TRUE(app.run_command("mix.insert", json{{"track", track}, {"slot", 0}, {"plugin", "eq_7band"}}).has_value());
  const auto* eq = dsp::builtin_descriptor("eq_7band");
  const std::string first(eq->params.front().id);
  // Stores a value for one parameter first, so the command with the defaults has to overwrite an
  // existing entry as well as add the others.
  ASSERT_TRUE(app.run_command("mix.insert_param", json{{"track", track}, {"slot", 0}, {"param", first}, {"value", 6}})
                  .has_value());
  // Values and preset name travel in a single command, so the insert's label and its parameters
  // change together.
  auto r = app.run_command("mix.insert_params", json{{"track", track},
                                                      {"slot", 0},
                                                      {"params", default_preset_params(*eq)},
                                                      {"preset", kDefaultSettingsPreset}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& insert = *app.engine().session().tracks.back().mixer.inserts[0];
  EXPECT_EQ(insert.preset, "<default settings>");
  // The insert must hold an entry for each parameter of the descriptor, not only for the one
  // touched before.
  EXPECT_EQ(insert.params.size(), eq->params.size());
  EXPECT_FLOAT_EQ(insert.params.at(first), eq->params.front().default_value);
}

// ---- usage windows

TEST(UsageRules, DiskFiguresAndBounceProgress) {
  // A megabyte here is 1048576 bytes. A mono minute at 48000 Hz and 3 bytes a sample is 48000 × 60
  // × 3 = 8640000 bytes, which is 8.2 MB.
  model::Session s = model::default_session();
  EXPECT_EQ(disk_usage_lines(disk_usage(s)),
            (std::vector<std::string>{"Session media: 0 files, 0.0 MB in memory (32-bit float)",
                                      "Recording at 24-bit uses 8.2 MB per mono track-minute"}));
  model::Source a;
  a.channels = 2;
  a.frames = 48000;
  model::Source b;
  b.channels = 1;
  b.frames = 1048576;
  // Media is counted as frames × channels × 4 bytes. The stereo source takes 384000 bytes and the
  // mono one 4194304, together 4578304 bytes or 4.37 MB, shown as 4.4.
  s.sources = {a, b};
  EXPECT_EQ(disk_usage_lines(disk_usage(s))[0], "Session media: 2 files, 4.4 MB in memory (32-bit float)");

  struct Case {
    std::int64_t start, end, done;
    bool normalize, measuring;
    double fraction;
  };
  // Normalizing makes two passes that share the bar: measuring fills the first half, so 500 of
  // 1000 frames is 0.25, and writing fills the second, so the same count is 0.75. An empty range
  // cannot be divided by its length; it reads 0 until something is done and 1 after that.
  const Case cases[] = {
      {0, 1000, 500, false, false, 0.5}, {0, 1000, 500, true, true, 0.25}, {0, 1000, 500, true, false, 0.75},
      {100, 100, 0, false, false, 0.0},  {100, 100, 5, false, false, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(bounce_fraction(c.start, c.end, c.done, c.normalize, c.measuring), c.fraction) << c.done;
}

// ---- Session Audio Health

// The list gives up height so that the closing caveat stays inside the
// window at its default size, instead of a fixed 260 points that pushed it
// out of sight.
TEST(AudioHealthLayout, IssueListLeavesRoomForTheClosingLines) {
  struct Case {
    float avail, footer, min_height, height;
  };
  // The height is what remains after the footer, held between the one-row minimum and 260. So 600
  // - 30 = 570 is cut to 260, 200 - 30 = 170 is used as it is, and 40 - 30 = 10 is raised to 20.
  const Case cases[] = {
      {600.0f, 30.0f, 20.0f, 260.0f},  // room enough: the full height
      {200.0f, 30.0f, 20.0f, 170.0f},  // the default window: the caveat stays visible
      {40.0f, 30.0f, 20.0f, 20.0f},    // a tiny window keeps one row
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(health_issues_height(c.avail, c.footer, c.min_height), c.height) << c.avail;
}

// ---- Keyboard Shortcuts

TEST(ShortcutRows, PathsJoinTheMenuLevels) {
  const auto rows = keyboard_shortcut_rows(false);
  // Returns the first row with the label as a pointer into `rows`, so the vector must not change
  // while such a pointer is in use.
  auto find = [&](std::string_view label) -> const ShortcutRow* {
    for (const auto& r : rows)
      if (r.label == label) return &r;
    return nullptr;
  };
  const ShortcutRow* configs = find("Window Configuration List");
  ASSERT_NE(configs, nullptr);
  // The first level is the menu's label as displayed, in its own language. This path ends in the
  // row's own label, while the engine rows checked below stop at the menu that holds them.
  EXPECT_EQ(configs->path, "窗口 \u203A Configurations \u203A Window Configuration List");
  const ShortcutRow* toggle = find("Toggle Mix/Edit");
  ASSERT_NE(toggle, nullptr);
  // A shortcut that sits in no menu still gets a row, with an empty path.
  EXPECT_EQ(toggle->path, "");
  // In a menu but without a shortcut: no row.
  EXPECT_EQ(find("Close All Workspaces"), nullptr);
  // The three "Cmd+=" UI rows are listed once each.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.shortcut == toggle->shortcut; }),
            3);
  // Engine rows come first; an engine command's path is joined the same way.
  EXPECT_EQ(rows.front().label, "New...");
  EXPECT_EQ(rows.front().path, "File");
  const ShortcutRow* import_audio = find("Audio...");
  ASSERT_NE(import_audio, nullptr);
  EXPECT_EQ(import_audio->path, "File \u203A Import");
  // Apple differs only in the first column.
  const auto mac = keyboard_shortcut_rows(true);
  // The sizes must match before the loop, which indexes both lists with one counter. It compares
  // label and path and leaves out the shortcut text, the one column that may differ.
  ASSERT_EQ(mac.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(mac[i].label + mac[i].path, rows[i].label + rows[i].path);
}

// ---- MIDI Keyboard

TEST(KeyboardRules, HitTestPrefersBlackKeysAndLeavesGaps) {
  // Four octaves have 28 white keys, so 560 points give each a width of 20. The 48 keys run from
  // note 48 to note 95.
  const auto keys = midi_keyboard_keys(0, 0, 560, 80);  // w = 20
  ASSERT_EQ(keys.size(), 48u);
  EXPECT_EQ(midi_keyboard_hit(keys, 5, 70), 48);    // C on its lower half
  EXPECT_EQ(midi_keyboard_hit(keys, 19.5f, 70), std::nullopt);  // the gap after C
  EXPECT_EQ(midi_keyboard_hit(keys, 14, 10), 49);   // C# over C
  // Black keys are 60% of the height, 0.6 × 80 = 48, and their lower edge still belongs to them.
  // Half a point further down, the same x falls through to the white C.
  EXPECT_EQ(midi_keyboard_hit(keys, 14, 48), 49);   // the black key's lower edge
  EXPECT_EQ(midi_keyboard_hit(keys, 14, 48.5f), 48);
  EXPECT_EQ(midi_keyboard_hit(keys, 5, 81), std::nullopt);  // below the keys
  EXPECT_EQ(midi_keyboard_hit(keys, 555, 10), 95);  // the last white key, B
}

TEST(KeyboardRules, StepEntryAt120Bpm) {
  model::Session s = model::default_session();
  // The second argument is the clip's start and the third the cursor, both in samples; the
  // resulting start is in ticks counted from the clip's start.
  auto step = step_entry_at(s, 0, 0);
  EXPECT_EQ(step.start_ticks, 0);
  // A step is 480 ticks. At 120 BPM and 48000 Hz a quarter note of 960 ticks lasts 24000 samples,
  // so one tick is 25 samples and the cursor moves on by 480 × 25 = 12000.
  EXPECT_EQ(step_cursor_after(s, step.cursor_ticks), 12000);
  step = step_entry_at(s, 0, 12000);
  EXPECT_EQ(step.start_ticks, 480);
  // A cursor before the clip writes at the clip's start.
  EXPECT_EQ(step_entry_at(s, 48000, 0).start_ticks, 0);
  // The cursor is 60000 - 48000 = 12000 samples into the clip, which is tick 480 of the clip and
  // not of the session.
  EXPECT_EQ(step_entry_at(s, 48000, 60000).start_ticks, 480);
}

// ---- Workspace browser

TEST(WorkspaceBrowser, ListsOrdersAndActsByName) {
  TempDir dir("ostrel-browser");
  // The names mix accepted and refused extensions, upper and lower case, a hidden file with an
  // accepted extension and a file with no extension, so each filter rule has an entry that depends
  // on it.
  for (const char* name : {".hidden.wav", "Take.WAV", "notes.txt", "b.wav", "A.wav", "SONG.MID", "s.ostp", "noext"})
    test::write_text(dir.path() / name, "x");
  fs::create_directories(dir.path() / "zeta");
  fs::create_directories(dir.path() / "real");
  // Links are not folders: one to a folder is dropped for want of a listed
  // extension, one to an audio file is listed by its name.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "Linked");
  fs::create_symlink(dir.path() / "b.wav", dir.path() / "c.wav");
  const auto entries = list_workspace_folder(dir.path());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Folders come first, then files, each group ordered without regard to case: "b.wav" stands
  // between "A.wav" and "c.wav", and "s.ostp" precedes "SONG.MID" because a dot sorts before a
  // letter. The hidden file, the text file and the one without an extension are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"real/", "zeta/", "A.wav", "b.wav", "c.wav", "s.ostp", "SONG.MID",
                                             "Take.WAV"}));
  // Mend (issue 47): the double-click action ignores letter case, as the listing does.
  EXPECT_EQ(workspace_action({"SONG.MID", false}), BrowserAction::ImportMidi);
  EXPECT_EQ(workspace_action({"x.Midi", false}), BrowserAction::ImportMidi);
  EXPECT_EQ(workspace_action({"Song.OSTP", false}), BrowserAction::OpenSession);
  EXPECT_EQ(workspace_action({"Take.WAV", false}), BrowserAction::ImportAudio);
  EXPECT_EQ(workspace_action({"zeta", true}), BrowserAction::EnterFolder);
  EXPECT_TRUE(list_workspace_folder(dir.path() / "absent").empty());

  // A folder that has been chosen is returned as given. Only an empty setting falls back to the
  // home folder, or to the current folder when HOME is not set.
  EXPECT_EQ(workspace_folder_shown("/some/where"), fs::path("/some/where"));
  {
    // The inner block ends this override before the next one begins, so the two settings of HOME
    // do not overlap.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(workspace_folder_shown(""), fs::path("."));
  }
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(workspace_folder_shown(""), dir.path());
}

// ---- Playback Engine window

TEST(AudioChooser, SystemsDevicesAndBufferChoices) {
  // The devices differ on purpose: the first is not the default and has a buffer range, the second
  // is the default and reports no range.
  playback::AudioDeviceInfo out1{"Out A", false, 2, {44100, 48000}, 64, 1024};
  playback::AudioDeviceInfo out2{"Out B", true, 8, {48000}, std::nullopt, std::nullopt};
  const std::vector<playback::AudioSystemInfo> systems = {{"ALSA", false, {out1}, {}},
                                                          {"JACK Audio Connection Kit", true, {out1, out2}, {}}};
  // Without a saved name, or with one that matches nothing, the default system is chosen. Names
  // are compared without regard to case, and only an empty list gives a null result.
  EXPECT_EQ(find_audio_system(systems, std::nullopt)->name, "JACK Audio Connection Kit");
  EXPECT_EQ(find_audio_system(systems, std::string("alsa"))->name, "ALSA");
  EXPECT_EQ(find_audio_system(systems, std::string("gone"))->name, "JACK Audio Connection Kit");
  EXPECT_EQ(find_audio_system({}, std::nullopt), nullptr);
  // Saved when the system had its former name.
  const std::vector<playback::AudioSystemInfo> renamed = {{"ALSA", true, {out1}, {}}, {"JACK", false, {out2}, {}}};
  // The first system is the default in this list, so finding the second proves that the former
  // name was matched and that the fallback did not answer.
  EXPECT_EQ(find_audio_system(renamed, std::string("JACK Audio Connection Kit"))->name, "JACK");
  EXPECT_EQ(find_audio_system(renamed, std::string("jack"))->name, "JACK");
  const auto* jack = &systems[1];
  // The device is chosen like the system: the default when no name is given, otherwise the one
  // with that name.
  EXPECT_EQ(reference_output_device(jack, std::nullopt)->name, "Out B");
  EXPECT_EQ(reference_output_device(jack, std::string("Out A"))->name, "Out A");
  // The choices are the standard sizes inside the device's range, both ends included. Without a
  // device nothing limits them and all nine are offered.
  EXPECT_EQ(buffer_size_choices(reference_output_device(jack, std::string("Out A"))),
            (std::vector<std::uint32_t>{64, 128, 256, 512, 1024}));
  EXPECT_EQ(buffer_size_choices(nullptr).size(), 9u);
}

// A device layer with one system of two outputs; counts the streams opened.
class FakeStream final : public playback::OutputStream {
 public:
  tl::expected<void, playback::StreamError> start() override { return {}; }
  bool active() const override { return true; }
  bool close(std::chrono::milliseconds) override { return true; }
};

// Device ids are the numbers from 0 up to `outputs`, so a test plugs in a device by raising that
// field. Only outputs exist: asking for inputs succeeds with an empty list, which differs from a
// failed listing. Every opening succeeds and is recorded, which lets tests see reopens that the
// command's answer does not report.
class FakeLayer final : public playback::DeviceLayer {
 public:
  std::vector<playback::SystemId> systems() override { return {0}; }
  playback::SystemId default_system() override { return 0; }
  std::string system_name(playback::SystemId) override { return "Fake Audio"; }
  tl::expected<std::vector<playback::DeviceId>, std::string> devices(playback::SystemId,
                                                                     playback::Direction d) override {
    if (d == playback::Direction::Input) return std::vector<playback::DeviceId>{};
    std::vector<playback::DeviceId> out;
    for (int i = 0; i < outputs; ++i) out.push_back(i);
    return out;
  }
  std::optional<playback::DeviceId> default_device(playback::SystemId, playback::Direction d) override {
    if (d == playback::Direction::Input) return std::nullopt;
    return 0;
  }
  tl::expected<std::string, std::string> device_name(playback::DeviceId d) override {
    // Only id 0 has a name of its own; with more than two outputs the others would all be
    // "Headphones" and could not be told apart by name.
    return d == 0 ? std::string("Speakers") : std::string("Headphones");
  }
  bool has_direction(playback::DeviceId, playback::Direction d) override { return d == playback::Direction::Output; }
  tl::expected<std::vector<playback::SupportedAudioConfig>, std::string> supported_configs(
      playback::DeviceId, playback::Direction) override {
    // The device's smallest buffer is 64, although the command accepts sizes from 16. A request
    // for 16 therefore tests that the command checks only its own limits, not the device's.
    return std::vector<playback::SupportedAudioConfig>{
        {2, 44100, 48000, std::pair<std::uint32_t, std::uint32_t>{64, 1024}, playback::SampleFormat::F32}};
  }
  tl::expected<playback::DefaultConfig, std::string> default_config(playback::DeviceId, playback::Direction) override {
    return playback::DefaultConfig{playback::SampleFormat::F32, 2, 48000, std::nullopt};
  }
  tl::expected<std::unique_ptr<playback::OutputStream>, playback::StreamError> open_output(
      playback::DeviceId device, const playback::StreamConfig& config, playback::SampleFormat, playback::RenderFunction,
      void*) override {
    // Recorded in the order of opening, so the last entry belongs to the stream opened most
    // recently.
    opened.push_back({device, config});
    return std::unique_ptr<playback::OutputStream>(std::make_unique<FakeStream>());
  }
  int outputs = 1;
  std::vector<std::pair<playback::DeviceId, playback::StreamConfig>> opened;
};

struct AudioDeviceCommand : ::testing::Test {
  AudioDeviceCommand() {
    auto engine = std::make_unique<engine::Engine>(model::default_session());
    // The snapshot must be taken before the engine is moved into the app below. Starting playback
    // here opens the first stream, which every later count of openings includes.
    auto handle = playback::start_engine(layer, engine->snapshot(), AudioConfig{}, playback::PlaybackOptions{0});
    app = std::make_unique<UiApp>(std::move(engine), std::move(handle), FileDialogs{});
    // Hands out the same layer that playback was started with, so openings made by the command
    // land in the same `opened` list.
    app->audio_layer = [this] { return layer; };
  }
  // Declared before `app`: it is ready when the constructor body uses it, and it is destroyed
  // after the app, whose callback refers to this fixture.
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::unique_ptr<UiApp> app;
};

TEST_F(AudioDeviceCommand, ReportsReopensAndRefusesBadNumbers) {
  ASSERT_EQ(layer->opened.size(), 1u);
  struct Case {
    json params;
    std::optional<std::string> error;  // else: success
    bool reopens;
    bool lists;
  };
  const std::string rate_error = "`sample_rate` must be a number in 8000..=768000 or null";
  const std::string buffer_error = "`buffer_size` must be a number in 16..=8192 or null";
  // All cases run in order on one app, so accepted settings carry over. Any accepted setting
  // reopens the stream, even a repeated rate or a null, while `list` counts only when it is
  // exactly true. Numbers must be whole and in range: 512.0, a numeric string and a boolean are
  // refused. A `system` that is not a string is accepted without an error.
  const Case cases[] = {
      {json::object(), std::nullopt, false, false},
      {nullptr, std::nullopt, false, false},
      {json{{"list", true}}, std::nullopt, false, true},
      {json{{"list", 1}}, std::nullopt, false, false},
      {json{{"sample_rate", 44100}}, std::nullopt, true, false},
      {json::parse(R"({"sample_rate": 44100})"), std::nullopt, true, false},
      {json{{"output", nullptr}}, std::nullopt, true, false},
      {json{{"buffer_size", 16}}, std::nullopt, true, false},
      {json{{"buffer_size", 8193}}, buffer_error, false, false},
      {json{{"buffer_size", 512.0}}, buffer_error, false, false},
      {json{{"sample_rate", "44100"}}, rate_error, false, false},
      {json{{"sample_rate", -48000}}, rate_error, false, false},
      {json{{"sample_rate", true}}, rate_error, false, false},
      {json{{"system", 5}}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    const auto before = layer->opened.size();
    const AudioConfig saved = app->ui_state.audio;
    auto r = app->run_command("ui.audio_device", c.params);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.params.dump();
      EXPECT_EQ(r.error(), *c.error);
      // A refused command must leave the saved choice as it was, not only report the error.
      EXPECT_EQ(app->ui_state.audio, saved);
    } else {
      ASSERT_TRUE(r.has_value()) << c.params.dump() << ": " << r.error();
      EXPECT_TRUE(r->contains("config") && r->contains("device")) << r->dump();
      EXPECT_EQ(r->contains("systems"), c.lists) << c.params.dump();
    }
    // A listing stops and reopens nothing.
    EXPECT_EQ(layer->opened.size() > before, c.reopens) << c.params.dump();
  }
  // These are the last accepted values. The refused ones did not replace them, and setting one
  // field did not reset the other.
  EXPECT_EQ(app->ui_state.audio.sample_rate, std::optional<std::uint32_t>(44100));
  EXPECT_EQ(app->ui_state.audio.buffer_size, std::optional<std::uint32_t>(16));

  // The wish and the running device are reported separately: the saved name stays "Headphones"
  // although only "Speakers" exists, so the choice can take effect later.
  auto r = app->run_command("ui.audio_device", json{{"output", "Headphones"}, {"list", true}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["config"]["output"], "Headphones");
  EXPECT_EQ((*r)["device"]["name"], "Speakers");  // not listed yet: the default takes over
  EXPECT_EQ((*r)["device"]["silent"], false);
  EXPECT_EQ((*r)["systems"][0]["name"], "Fake Audio");
  EXPECT_EQ((*r)["systems"][0]["outputs"].size(), 1u);
  // A device plugged in shows in the next listing, which leaves the
  // running stream alone; the next reopen finds the device.
  layer->outputs = 2;
  const auto opened = layer->opened.size();
  r = app->run_command("ui.audio_device", json{{"list", true}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["systems"][0]["outputs"].size(), 2u);
  EXPECT_EQ((*r)["device"]["name"], "Speakers");
  EXPECT_EQ(layer->opened.size(), opened);
  // The reconnect searches for the saved name again. Id 1 now exists under that name, so the new
  // stream opens there without the setting being sent a second time.
  app->reconnect_audio_device();
  EXPECT_EQ(app->playback()->device_name(), "Headphones");
  EXPECT_EQ(layer->opened.back().first, 1);
}

TEST_F(AudioDeviceCommand, RecordingRefusesTheChange) {
  // The flag is set directly on the transport; the command looks only at this state, so no real
  // recording is needed.
  app->engine().transport_mut().recording = true;
  auto r = app->run_command("ui.audio_device", json{{"sample_rate", 44100}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stop recording before changing the audio device");
  EXPECT_EQ(app->ui_state.audio, AudioConfig{});
  // The refusal comes before anything is touched: the settings keep their defaults and the count
  // still shows only the fixture's own opening.
  EXPECT_EQ(layer->opened.size(), 1u);
  app->engine().transport_mut().recording = false;
}

TEST(AudioDeviceCommandWithoutAudio, DeviceIsNull) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  // Without playback the setting is still stored and reported, and the command does not start
  // playback by itself.
  auto r = app.run_command("ui.audio_device", json{{"buffer_size", 256}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE((*r)["device"].is_null());
  EXPECT_EQ((*r)["config"]["buffer_size"], 256);
  EXPECT_EQ(app.playback(), nullptr);
}

// ---- window commands and configurations

TEST(WindowCommands, SetOrToggle) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  struct Step {
    const char* id;
    json params;
    json result;
  };
  // The steps share one app, so each toggle depends on the state left by earlier ones. A boolean
  // `value` sets the flag; a missing one or another type toggles it, which is why "yes" turns the
  // renderer window on and null turns it off again. Bringing the workspace to the front ignores
  // its false and answers true.
  const Step steps[] = {
      {"window.automation", json{{"value", true}}, json{{"value", true}}},
      {"window.automation", json{{"value", true}}, json{{"value", true}}},
      {"window.automation", json::object(), json{{"value", false}}},
      {"window.renderer", json{{"value", "yes"}}, json{{"value", true}}},
      {"window.renderer", nullptr, json{{"value", false}}},
      {"window.config_auto_update", json{{"value", false}}, json{{"value", false}}},
      {"window.config_auto_update", json{{"value", false}}, json{{"value", false}}},
      {"window.workspace_close", json::object(), json{{"value", false}}},
      {"window.workspace_front", json{{"value", false}}, json{{"value", true}}},
      {"window.color_palette", json::object(), json{{"value", true}}},
      {"window.midi_keyboard", json::object(), json{{"value", true}}},
      {"window.automation", json::object(), json{{"value", true}}},
      {"window.audio_health", json::object(), json{{"value", true}}},
      {"window.hide_floating", json::object(), json::object()},
  };
  for (const auto& s : steps) {
    auto r = app.run_command(s.id, s.params);
    ASSERT_TRUE(r.has_value()) << s.id;
    EXPECT_EQ(*r, s.result) << s.id << " " << s.params.dump();
  }
  const UiState& st = app.ui_state;
  EXPECT_TRUE(st.show_color_palette && st.show_midi_keyboard && st.show_workspace);
  // Both were on before the last step, so hiding the floating windows switched them off. The
  // palette, keyboard and workspace above are not in that group and stay open.
  EXPECT_FALSE(st.show_automation || st.show_audio_health);

  // `window.audio_health` drops the cached report.
  app.audio_health_report = std::make_shared<const json>(json::object());
  ASSERT_TRUE(app.run_command("window.audio_health", json::object()).has_value());
  EXPECT_EQ(app.audio_health_report, nullptr);
}

TEST(WindowConfigurations, NamesAndRestore) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.run_command("window.config_new", json::object()).has_value());
  // A new entry is numbered by the length of the list plus one. After the middle one is erased two
  // remain, so the next is again "Configuration 3". Names can repeat, and an entry is therefore
  // recalled by its index.
  app.ui_state.configurations.erase(app.ui_state.configurations.begin() + 1);
  auto r = app.run_command("window.config_new", json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (json{{"configurations", 3}}));
  std::vector<std::string> names;
  for (const auto& c : app.ui_state.configurations) names.push_back(c.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Configuration 1", "Configuration 3", "Configuration 3"}));
  // A snapshot is stored with an empty list of configurations, so snapshots do not nest inside one
  // another and grow with each save.
  for (const auto& c : app.ui_state.configurations) EXPECT_EQ(c.second.get()["configurations"], json::array());

  // The snapshot's theme, audio choice and recent list stay as they are now.
  app.ui_state.theme = ThemeMode::Light;
  app.ui_state.audio.sample_rate = 96000;
  app.ui_state.recent_sessions = {"/tmp/now.ostp"};
  // Both window flags are changed after the snapshot was taken, so the recall has something to
  // restore. The result goes into a copy and the app's own state stays as it is.
  app.ui_state.show_transport = true;
  app.ui_state.show_configurations = false;
  UiState next = app.ui_state;
  ASSERT_EQ(recall_configuration(next, 0), RecallOutcome::Applied);
  EXPECT_EQ(next.theme, ThemeMode::Light);
  EXPECT_EQ(next.audio.sample_rate, std::optional<std::uint32_t>(96000));
  EXPECT_EQ(next.recent_sessions, std::vector<std::string>{"/tmp/now.ostp"});
  EXPECT_FALSE(next.show_transport);
  EXPECT_TRUE(next.show_configurations);
  // The list is also kept from the current state: the snapshot's own is empty, and taking it over
  // would lose the saved configurations.
  EXPECT_EQ(next.configurations.size(), 3u);

  // An empty list: update creates the first entry.
  app.ui_state.configurations.clear();
  r = app.run_command("window.config_update", json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (json{{"configurations", 1}}));
  EXPECT_EQ(app.ui_state.configurations[0].first, "Configuration 1");
}

TEST(DirectSessionEdits, AutomationKindsAndCommentsSurviveUndoAndRedo) {
  engine::Engine e(model::default_session());
  ASSERT_TRUE(e.execute("track.new", json{{"kind", "audio"}}).has_value());
  // Edits through `session_mut` add no undo step, so the new track is the only step and the undo
  // below removes just that.
  e.session_mut().comments = "typed after the edit";
  e.session_mut().edit.flags.insert(automation_kind_option("send level"));
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().comments, "typed after the edit");
  EXPECT_TRUE(e.session().edit.has_flag("automation.enable.send_level.off"));
  // Both values are reversed while the track is undone. The redo must bring back the track and
  // keep these latest values, not those that were in force before the undo.
  e.session_mut().comments.clear();
  e.session_mut().edit.remove_flag("automation.enable.send_level.off");
  ASSERT_TRUE(e.redo());
  EXPECT_EQ(e.session().comments, "");
  EXPECT_FALSE(e.session().edit.has_flag("automation.enable.send_level.off"));
  EXPECT_EQ(e.session().tracks.size(), 1u);

  std::string long_text(5000, 'x');
  // Two one-byte characters are replaced by one of two bytes, so the text stays 5000 bytes long.
  // The cap is 4096 characters: a limit in bytes would cut through this character and leave
  // invalid UTF-8.
  long_text.replace(4095, 2, "\u00e9");  // a two-byte character at the limit
  const std::string capped = capped_comments(long_text);
  EXPECT_EQ(capped.size(), 4097u);  // 4095 one-byte characters and the two-byte one
}

}  // namespace
}  // namespace tool_windows_test
}  // namespace ostrel::ui_shell
