#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/ui_shell/settings_file.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace settings_file_test {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The variables the folder choice looks at, cleared for one test.
struct CleanEnv {
  ScopedEnv config{"OSTREL_CONFIG_DIR", std::nullopt};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
  ScopedEnv prefs{"OSTREL_NO_PREFS", std::nullopt};
};

TEST(SettingsFolder, Choice) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "bin";
  fs::create_directories(exe);
  write_text(exe / "portable.txt", "");
  const fs::path home = tmp.path() / "home";
  {
    CleanEnv env;
    ScopedEnv over("OSTREL_CONFIG_DIR", (tmp.path() / "not" / "yet").string());
    EXPECT_EQ(settings_dir(exe), tmp.path() / "not" / "yet");
  }
  {
    CleanEnv env;
    ScopedEnv over("OSTREL_CONFIG_DIR", "");
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(settings_dir(exe), std::nullopt) << "an empty override means no folder";
  }
  {
    CleanEnv env;
    ScopedEnv h("HOME", home.string());
    LogNotes notes;
    EXPECT_EQ(settings_dir(exe, &notes), exe / "OstrelData");
    EXPECT_TRUE(fs::is_directory(exe / "OstrelData"));
    EXPECT_TRUE(fs::is_empty(exe / "OstrelData")) << "the probe file is removed";
    EXPECT_TRUE(notes.empty());
  }
  {
    CleanEnv env;
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(settings_dir(tmp.path() / "elsewhere"), home / ".config" / "Ostrel");
    EXPECT_EQ(settings_dir(std::nullopt), home / ".config" / "Ostrel");
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    EXPECT_EQ(settings_dir(std::nullopt), tmp.path() / "xdg" / "Ostrel");
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(settings_dir(std::nullopt), home / ".config" / "Ostrel");
  }
  {
    CleanEnv env;
    EXPECT_EQ(settings_dir(exe), exe / "OstrelData") << "portable needs no profile";
    EXPECT_EQ(settings_dir(tmp.path()), std::nullopt) << "no override, marker or profile";
  }
}

TEST(SettingsFolder, PortableFallsBackWithWarning) {
  TempDir tmp;
  CleanEnv env;
  ScopedEnv h("HOME", (tmp.path() / "home").string());
  // A marker that is a folder does not turn portable mode on.
  fs::create_directories(tmp.path() / "a" / "portable.txt");
  EXPECT_EQ(settings_dir(tmp.path() / "a"), tmp.path() / "home" / ".config" / "Ostrel");
  // A candidate that cannot be created (a file stands in its way).
  fs::create_directories(tmp.path() / "b");
  write_text(tmp.path() / "b" / "portable.txt", "");
  write_text(tmp.path() / "b" / "OstrelData", "not a folder");
  LogNotes notes;
  EXPECT_EQ(settings_dir(tmp.path() / "b", &notes), tmp.path() / "home" / ".config" / "Ostrel");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].target, "ostrel::config");
  const std::string prefix =
      "portable mode: " + (tmp.path() / "b" / "OstrelData").string() + " can't be written (";
  EXPECT_EQ(notes[0].message.rfind(prefix, 0), 0u) << notes[0].message;
  EXPECT_NE(notes[0].message.find("); using the user profile instead"), std::string::npos);
}

std::string read_result(const fs::path& file, bool lenient) {
  auto r = read_settings(file, lenient);
  if (!r) return r.error();
  return *r ? "settings" : "absent";
}

TEST(SettingsFile, StrictAndLenientReads) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  struct Case {
    const char* name;
    std::string text;
    const char* strict;
    const char* lenient;
  } cases[] = {
      {"empty object", "{}", "settings", "settings"},
      {"unknown key", R"({"zoom": [1, 2]})", "settings", "settings"},
      {"trailing text", "{} x", "Settings could not be restored: trailing characters at line 1 column 4",
       "Settings could not be restored: trailing characters at line 1 column 4"},
      {"wrong type", R"({"show_about": 5})",
       "Settings could not be restored: invalid type: integer `5`, expected a boolean",
       "Settings could not be restored: invalid type: integer `5`, expected a boolean"},
      {"docking not a workspace", R"({"docking": 5, "show_about": true})",
       "Settings could not be restored: invalid type: integer `5`, expected struct Workspace",
       "settings"},
      {"mix docking breaks its rule", R"({"mix_docking": {}})",
       "Clips and MIDI panels belong to the Edit window", "settings"},
      {"docking breaks the rules", R"({"docking": {"layout": {"root": {"Tabs": {"panels": ["tracks"], "active": 0}}, "floating": []}}})",
       "The panel layout must contain its document view and bounded hidden panels", "settings"},
      {"array form gets no repair", R"([[], {}, {}])", "Clips and MIDI panels belong to the Edit window",
       "Clips and MIDI panels belong to the Edit window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.text);
    EXPECT_EQ(read_result(file, false), c.strict);
    EXPECT_EQ(read_result(file, true), c.lenient);
  }
  write_text(file, R"({"docking": 5, "mix_docking": {}, "show_about": true})");
  auto repaired = read_settings(file, true);
  ASSERT_TRUE(repaired && *repaired);
  EXPECT_EQ((*repaired)->docking, default_edit_workspace());
  EXPECT_EQ((*repaired)->mix_docking, default_mix_workspace());
  EXPECT_TRUE((*repaired)->show_about) << "the other keys survive";

  write_text(file, "");
  std::string empty = read_result(file, false);
  EXPECT_EQ(empty.rfind("Settings could not be restored: ", 0), 0u);
  EXPECT_NE(empty.find(" at line 1 column 0"), std::string::npos) << empty;

  EXPECT_EQ(read_result(tmp.path() / "missing.json", false), "absent");
  EXPECT_EQ(read_result(tmp.path() / "no" / "folder" / "ui.json", true), "absent");
  fs::create_directories(tmp.path() / "dir.json");
  EXPECT_EQ(read_result(tmp.path() / "dir.json", true),
            "Settings could not be read: Is a directory (os error 21)");
  // A pipe in place of the file is refused, not waited on.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(read_result(tmp.path() / "pipe.json", true),
            "Settings could not be read: Invalid argument (os error 22)");
}

TEST(SettingsFile, SizeLimitIsInclusive) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  std::string text = "{}";
  text.resize(4 * 1024 * 1024, ' ');
  write_text(file, text);
  EXPECT_EQ(read_result(file, false), "settings");
  write_text(file, text + " ");
  EXPECT_EQ(read_result(file, false), "Settings file exceeds the 4 MiB limit");
}

TEST(SettingsFile, WriteStoresWhatReadsBack) {
  TempDir tmp;
  const fs::path file = tmp.path() / "new" / "folder" / "ui.json";
  UiState s;
  s.plugin_windows = {{7, 2}};
  s.status = "boom";
  ASSERT_TRUE(write_settings(file, UiState{}));
  EXPECT_EQ(read_text(file), read_text(data_dir() / "default_ui.json"));
  s.show_score = true;
  ASSERT_TRUE(write_settings(file, s));
  auto back = read_settings(file, false);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->show_score);
  EXPECT_TRUE((*back)->plugin_windows.empty());
  EXPECT_EQ((*back)->status, "");
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename(), "ui.json") << "no temporary file is left";
}

// A save writes "ui.json.<pid>.<nanoseconds>.tmp" first and renames it; a
// file already of that name makes the save fail and is left alone, and a
// clock before 1970 gives no name.
TEST(SettingsFile, TheTemporaryFileIsNamedByProcessAndTime) {
  using namespace std::chrono;
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  const system_clock::time_point at{nanoseconds(1'765'000'000'123'456'789)};
  EXPECT_EQ(settings_temp_name(file, at).value(), fmt::format("ui.json.{}.1765000000123456789.tmp", ::getpid()));
  EXPECT_EQ(settings_temp_name(file, system_clock::time_point{nanoseconds(0)}).value(),
            fmt::format("ui.json.{}.0.tmp", ::getpid()));
  EXPECT_EQ(settings_temp_name(file, system_clock::time_point{nanoseconds(-1)}).error(),
            "second time provided was later than self");

  ASSERT_TRUE(write_settings(file, UiState{}));
  const std::string old = read_text(file);
  // A taken temporary name refuses the save and leaves both files as they were.
  const std::string taken = settings_temp_name(file).value();
  { std::ofstream(tmp.path() / taken) << "someone else's"; }
  const auto r = platform::atomic_replace(file, "{}", taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_text(file), old);
  EXPECT_EQ(read_text(tmp.path() / taken), "someone else's");
}

// Temporary files of saves cut short are swept at the next start, in the
// form saves write now and in the form earlier versions wrote; a file of a
// writer still running (the process that started this test) and other
// files are kept.
TEST(SettingsFile, LeftoverTemporaryFilesAreSwept) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  // Above the largest process id Linux gives out: no such writer runs.
  const std::string gone = "4194305";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ui.json." + gone + ".1797575079831508857.tmp", true},
      {".ui.json." + gone + ".0123456789abcdef.tmp", true},
      {fmt::format("ui.json.{}.1797575079831508857.tmp", ::getppid()), false},
      {"ui.json." + gone + ".179757507983150885.tmp", false},
      {"other.json." + gone + ".1797575079831508857.tmp", false},
      {"ui.json", false},
  };
  for (const auto& [name, swept] : cases) write_text(tmp.path() / name, "{}");
  const auto out = remove_stale_settings_temps(file);
  EXPECT_EQ(out.removed, 2u);
  EXPECT_TRUE(out.notes.empty());
  for (const auto& [name, swept] : cases) EXPECT_EQ(fs::exists(tmp.path() / name), !swept) << name;
}

// The deepest layout the settings file reads back (a stack leaf 61 levels
// down) arrives through a ui.set request too: the request's own level does
// not count against the nesting limit; one level more would not read back
// and is refused by ui.set itself.
TEST(SettingsFile, TheDeepestLayoutTheFileHoldsArrivesThroughUiSet) {
  auto workspace = [](int levels) {
    ui::Node n = ui::Node::stack({ui::StackEntry{ui::Panel::tracks}});
    for (int i = 2; i < levels; ++i)
      n = ui::Node::split(ui::SplitAxis::Horizontal, ui::SplitSize::ratio(0.5f), ui::Node::tabs({}), std::move(n));
    Workspace w;
    w.layout.root = ui::Node::split(ui::SplitAxis::Vertical, ui::SplitSize::ratio(0.5f),
                                    ui::Node::tabs({ui::Panel::canvas}), std::move(n));
    return w;
  };
  const Workspace deepest = workspace(61);
  ASSERT_TRUE(validate_workspace(deepest));
  UiState state;
  const nlohmann::json params{{"docking", to_json_value(deepest)}};
  ASSERT_TRUE(ui_set(state, params));
  const std::string line = nlohmann::json{{"method", "ui.set"}, {"params", params}}.dump();
  EXPECT_TRUE(json::parse(line, 1)) << "the control server's reading";
  EXPECT_FALSE(json::parse(line)) << "counted from the request's own level";

  const Workspace deeper = workspace(62);
  ASSERT_TRUE(validate_workspace(deeper));
  auto refused = ui_set(state, nlohmann::json{{"docking", to_json_value(deeper)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("bad ui state: the settings would not read back: ", 0), 0u) << refused.error();
}

TEST(SettingsFile, WriteRefusals) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  ASSERT_TRUE(write_settings(file, UiState{}));
  const std::string old = read_text(file);

  UiState bad_mix;
  bad_mix.mix_docking = default_edit_workspace();
  EXPECT_EQ(write_settings(file, bad_mix).error(), "Clips and MIDI panels belong to the Edit window");

  UiState huge;
  huge.workspace_dir.assign(4 * 1024 * 1024, 'w');
  EXPECT_EQ(write_settings(file, huge).error(), "Settings exceed the 4 MiB limit");

  // A dock tree the model accepts but that nests past what the reader takes.
  UiState deep;
  ui::Node n = ui::Node::tabs({ui::Panel::canvas});
  for (int i = 1; i < 64; ++i)
    n = ui::Node::split(ui::SplitAxis::Horizontal, ui::SplitSize::ratio(0.5f), ui::Node::tabs({}),
                        std::move(n));
  deep.docking = Workspace{};
  deep.docking.layout.root = std::move(n);
  ASSERT_TRUE(validate_workspace(deep.docking));
  auto r = write_settings(file, deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Settings could not be saved: recursion limit exceeded at line ", 0), 0u)
      << r.error();
  UiState state;
  EXPECT_EQ(ui_set(state, nlohmann::json{{"docking", to_json_value(deep.docking)}})
                .error()
                .rfind("bad ui state: the settings would not read back: ", 0),
            0u);
  EXPECT_EQ(read_text(file), old);

  // A non-finite float is written as null, which would not read back.
  UiState nan_scale;
  nan_scale.ui_scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(write_settings(file, nan_scale).error(),
            "Settings could not be saved: invalid type: null, expected f32");
  EXPECT_EQ(read_text(file), old);

  // A file that cannot be read at all is never replaced, and a folder that
  // cannot be made holds no file: both are failed saves.
  fs::create_directories(tmp.path() / "dir.json");
  EXPECT_EQ(write_settings(tmp.path() / "dir.json", UiState{}).error(),
            "Settings could not be saved: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dir.json"));
  EXPECT_EQ(write_settings(file / "settings" / "ui.json", UiState{}).error(),
            "Settings could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(read_text(file), old);
}

// Mend (issue 8): an unreadable ui.json is set aside, so it cannot block every later save.
TEST(SettingsFile, UnreadableFileIsKeptAsideNotBlocking) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  write_text(file, R"({"show_about": 5})");
  UiState s;
  s.show_video = true;
  LogNotes notes;
  ASSERT_TRUE(write_settings(file, s, &notes));
  auto back = read_settings(file, false);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->show_video);

  fs::path aside;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    if (entry.path().filename() != "ui.json") aside = entry.path();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(aside.filename().string().rfind("ui.json.", 0), 0u);
  EXPECT_EQ(aside.extension(), ".unreadable");
  EXPECT_EQ(read_text(aside), R"({"show_about": 5})");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].target, "ostrel");
  EXPECT_EQ(notes[0].message,
            "Settings could not be restored: invalid type: integer `5`, expected a boolean; the "
            "unreadable settings file was kept as " +
                aside.string());

  // A second bad file in the same second gets its own name.
  write_text(file, "[");
  ASSERT_TRUE(write_settings(file, s));
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    kept += entry.path().extension() == ".unreadable";
  EXPECT_EQ(kept, 2);
}

// A file the start read leniently (its panel layout left out) is kept aside at
// the first save with a note that says so, not that it could not be read.
TEST(SettingsFile, RepairedLayoutIsReportedAsRepaired) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  write_text(file, R"({"show_video": true, "docking": 5})");
  auto start = read_settings(file, true);
  ASSERT_TRUE(start && *start);
  EXPECT_TRUE((*start)->show_video);
  LogNotes notes;
  ASSERT_TRUE(write_settings(file, **start, &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message.find("could not be restored: "), std::string::npos) << notes[0].message;
  EXPECT_EQ(notes[0].message.rfind("The settings file's panel layout could not be restored and was reset to the "
                                   "default; the earlier settings file was kept as ",
                                   0),
            0u)
      << notes[0].message;
  auto back = read_settings(file, false);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->show_video);
}

// A file the start dropped for a bad value beside a bad panel layout: the note
// names the value the start stumbled on, not the layout it would have mended.
TEST(SettingsFile, KeptAsideNoteNamesTheFaultTheStartMet) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ui.json";
  write_text(file, R"({"docking": 5, "show_about": 7})");
  auto start = read_settings(file, true);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "Settings could not be restored: invalid type: integer `7`, expected a boolean");
  LogNotes notes;
  ASSERT_TRUE(write_settings(file, UiState{}, &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message.rfind(start.error() + "; the unreadable settings file was kept as ", 0), 0u)
      << notes[0].message;
}

TEST(SettingsFile, NoPrefsTurnsSettingsOff) {
  CleanEnv env;
  ScopedEnv off("OSTREL_NO_PREFS", "");
  auto saved = save_settings_if_enabled(UiState{});
  EXPECT_TRUE(saved.notes.empty());
  EXPECT_FALSE(saved.error);
  auto start = load_settings_at_startup();
  EXPECT_EQ(start.state, UiState{});
  EXPECT_TRUE(start.notes.empty());
}

}  // namespace
}  // namespace settings_file_test
}  // namespace ostrel::ui_shell
