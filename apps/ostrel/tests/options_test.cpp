/*
 * Checks how arguments become options and files, how the first window size is chosen and cut to
 * the screen, how files are classed by suffix, and what the file dialogs are given. Most tests
 * compare single calls or a table of cases with expected values. The last one runs a script of its
 * own in place of the desktop's dialog program and reads back the arguments it received.
 */
#include "options.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmdline_files.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace options_test {

using namespace ostrel::app;

// Only the first --control counts: with "x" first and "2" second, the port is the environment's 3,
// not 2. A value that is not a number from 0 to 65535 falls back to the environment, and a bad
// value there leaves no port. A leading plus is accepted, a minus is not.
TEST(CommandLine, ControlPortComesFromTheFirstControlOptionOrTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {{"--control", "4711"}, "4712", 4711},
      {{"--control", "abc"}, "4712", 4712},
      {{"--control", "+80"}, nullptr, 80},
      {{"--control", "-80"}, "9", 9},
      {{"--control", "65536"}, nullptr, std::nullopt},
      {{"--control"}, "7", 7},
      {{"--control", "1", "--control", "2"}, nullptr, 1},
      {{"--control", "x", "--control", "2"}, "3", 3},
      {{"--control", "0"}, nullptr, 0},
      {{"--control", "007"}, nullptr, 7},
      {{"--control", "+"}, nullptr, std::nullopt},
      {{}, "+", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    CommandLine cl = parse_command_line(c.args, c.env);
    // An empty argument list has no last element to name the case by, and back() on it would be
    // undefined.
    EXPECT_EQ(cl.control_port, c.port) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(CommandLine, OptionsAndFiles) {
  // An unknown option with two dashes is dropped, while -x stays in the list as a file. "abc" is
  // used up as the value of --control although it is no port, so it does not turn up among the
  // files. --sample sets the same flag as --demo.
  CommandLine cl = parse_command_line({"a.ostp", "--verbose", "--control", "abc", "-x", "b.wav", "--no-audio", "--sample"},
                                      nullptr);
  EXPECT_EQ(cl.files, (std::vector<std::string>{"a.ostp", "-x", "b.wav"}));
  EXPECT_TRUE(cl.no_audio);
  EXPECT_TRUE(cl.demo);
  EXPECT_FALSE(cl.version);
  CommandLine v = parse_command_line({"--demo", "-V"}, nullptr);
  EXPECT_TRUE(v.version);
  EXPECT_TRUE(v.files.empty());
}

TEST(CommandLine, WindowSizeRule) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using S = std::array<float, 2>;
  // A width under 960 discards the whole size, the usable height of 2000 included, whereas a width
  // that is too large is only cut to 16384 and keeps its height.
  EXPECT_EQ(initial_window_size(S{959.5f, 2000.0f}), (S{1600.0f, 1000.0f}));
  EXPECT_EQ(initial_window_size(S{20000.0f, 700.0f}), (S{16384.0f, 700.0f}));
  EXPECT_EQ(initial_window_size(S{inf, 700.0f}), (S{1600.0f, 1000.0f}));
  EXPECT_EQ(initial_window_size(S{1200.0f, nan}), (S{1600.0f, 1000.0f}));
  EXPECT_EQ(initial_window_size(S{960.0f, 600.0f}), (S{960.0f, 600.0f}));
  // A stored size, hand-edited or from a larger screen, opens on the screen.
  EXPECT_EQ(fit_to_usable_area(initial_window_size(S{1e9f, 1e9f}), {1920, 1160}), (S{1920.0f, 1160.0f}));
  EXPECT_EQ(fit_to_usable_area(S{1600.0f, 1000.0f}, {1920, 1160}), (S{1600.0f, 1000.0f}));
  // Each side is cut on its own: 3000 becomes 2560 and the height stays 900, so the proportions
  // may change.
  EXPECT_EQ(fit_to_usable_area(S{3000.0f, 900.0f}, {2560, 1400}), (S{2560.0f, 900.0f}));
  EXPECT_EQ(fit_to_usable_area(S{3000.0f, 2000.0f}, {0, 0}), (S{3000.0f, 2000.0f}));  // no display known
}

TEST(CommandLineFiles, ClassesBySuffixIgnoringAsciiCase) {
  EXPECT_EQ(classify_file("SONG.OSTP"), FileClass::Session);
  EXPECT_EQ(classify_file("/x/song.Ostp"), FileClass::Session);
  EXPECT_EQ(classify_file("take.MIDI"), FileClass::Midi);
  EXPECT_EQ(classify_file("a.smf"), FileClass::Midi);
  // The whole suffix has to match: .midx begins like a MIDI suffix but falls to audio, as does a
  // name with no suffix.
  EXPECT_EQ(classify_file("take.midx"), FileClass::Audio);
  // Bundles open from their bytes (they were once queued as audio, which no
  // import could read).
  EXPECT_EQ(classify_file("a.ostpz"), FileClass::Bundle);
  EXPECT_EQ(classify_file("/x/Song.OstPZ"), FileClass::Bundle);
  EXPECT_EQ(classify_file("noextension"), FileClass::Audio);
  // A movie's sound is imported like any audio; its picture only through
  // the video import the user asks for.
  EXPECT_EQ(classify_file("clip.MOV"), FileClass::Audio);
  EXPECT_EQ(classify_file("/v/take.mp4"), FileClass::Audio);
  EXPECT_EQ(classify_file("take.m4v"), FileClass::Audio);
  EXPECT_EQ(classify_file("song.m4a"), FileClass::Audio);
}

TEST(CommandLineFiles, DialogFilters) {
  // The open dialog offers bundles beside session files: both open.
  EXPECT_EQ(session_file_filters(DialogKind::Open, "session.open"), (FileFilter{"Ostrel Session", {"ostp", "ostpz"}}));
  EXPECT_EQ(session_file_filters(DialogKind::Open, "file.import_midi").extensions.size(), 3u);
  auto audio = session_file_filters(DialogKind::Open, "file.import_audio");
  EXPECT_EQ(audio.name, "Audio");
  EXPECT_EQ(audio.extensions.size(), 17u);
  // Command ids are compared with their case, unlike suffixes, so this one is not recognised and
  // gets the audio filter.
  EXPECT_EQ(session_file_filters(DialogKind::Open, "Session.open").name, "Audio");
  EXPECT_EQ(session_file_filters(DialogKind::Save, "file.bounce_mix"),
            (FileFilter{"Audio", {"wav", "aif", "aiff", "flac"}}));
  EXPECT_EQ(session_file_filters(DialogKind::Save, "session.save_as").name, "Ostrel Session");
}

TEST(CommandLineFiles, FolderDialogStartsInTheGivenFolderOrWhereTheDesktopChooses) {
  // A stand-in for the desktop's dialog program: it writes its arguments one
  // to a line and answers with a chosen folder.
  ostrel::test::TempDir dir("ostrel-zenity");
  const std::filesystem::path script = dir.path() / "zenity";
  const std::filesystem::path args = dir.path() / "args";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\necho /chosen/folder\n";
  }
  // A file written through ofstream has no execute permission, and without it the script could not
  // be started.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ostrel::test::ScopedEnv env;
  // With only this folder on PATH, a zenity installed on the machine cannot be run by mistake. The
  // script itself needs nothing from PATH: it names /bin/sh in full and uses the shell's own
  // printf and echo.
  env.set("PATH", dir.path().string());
  const auto dialogs = native_file_dialogs();
  ASSERT_TRUE(dialogs.pick_folder);

  auto args_of = [&](std::string_view start) {
    // Without this, a call that failed to run the script would be judged by the arguments of the
    // call before.
    std::filesystem::remove(args);
    // echo ends its answer with a newline, which must not be part of the returned path.
    EXPECT_EQ(dialogs.pick_folder(start), std::optional<std::string>("/chosen/folder")) << start;
    std::ifstream in(args);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string fixed = "--file-selection\n--directory\n--title=Choose Folder\n";
  // No start folder: no file name at all, so the dialog does not open at the root.
  EXPECT_EQ(args_of(""), fixed);
  EXPECT_EQ(args_of("/music/takes"), fixed + "--filename=/music/takes/\n");
  EXPECT_EQ(args_of("/music/takes/"), fixed + "--filename=/music/takes/\n");
}
}  // namespace options_test
