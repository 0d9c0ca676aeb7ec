// The GUI's long jobs in the real program under a virtual X server. Bounce
// Mix: the path is typed into the dialog, "Bounce" renders in slices, and
// the file is read back by ffmpeg and sox; without dither its audio equals
// that of `file.bounce_mix` run over control, normalised it peaks at
// -0.1 dBFS; Escape during a long bounce leaves no file behind. Import:
// files named on the command line show their progress and end as
// `file.import_audio` leaves them; a dropped folder is reported.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_gui_jobs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

class BounceDialogOverCtl : public CtlFixture {
 protected:
  BounceDialogOverCtl() : CtlFixture("ostrel-e2e-bounce-dialog", {"sox", "ffmpeg"}) {}

  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  // The rect of the last widget of this kind (and label, when given): the
  // dialog is drawn after the windows under it (the clip list's find field
  // is a text field too).
  json rect(const std::string& kind, const std::string& label = {}) {
    json found;
    for (const auto& w : widgets())
      if (w["kind"] == kind && (label.empty() || w["label"] == label)) found = w["rect"];
    return found;
  }
  bool eventually(const std::function<bool()>& f, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void click_at(const json& r) {
    ASSERT_FALSE(r.is_null());
    const double x = (r[0].get<double>() + r[2].get<double>()) / 2, y = (r[1].get<double>() + r[3].get<double>()) / 2;
    ASSERT_EQ(call("ui.click", {{"x", x}, {"y", y}})["ok"], true);
  }

  // A one-second tone on a track of its own.
  void session_with_tone() {
    ASSERT_TRUE(write_tone(exports_ / "tone.wav", "sine 440 vol 0.5"));
    ok("file.import_audio", {{"path", (exports_ / "tone.wav").string()}});
  }

  // Opens Bounce Mix, types `target` into its path field, ticks the check
  // box called `tick` when given, presses "Bounce" and waits for the file.
  void bounce_from_dialog(const fs::path& target, const std::string& tick = {}) {
    ASSERT_NO_FATAL_FAILURE(fill_and_press(target, tick, "Bounce"));
    const fs::path part = fs::path(target.string() + ".part");
    ASSERT_TRUE(eventually([&] { return fs::exists(target) && !fs::exists(part); })) << target;
  }

  // Opens Bounce Mix, types `target`, ticks `tick` when given and presses
  // the button called `button`.
  void fill_and_press(const fs::path& target, const std::string& tick, const std::string& button) {
    json r = call("ui.menu.invoke", {{"id", "file.bounce_mix"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(eventually([&] { return !rect("text_edit").is_null(); }));
    click_at(rect("text_edit"));
    ASSERT_EQ(call("ui.key", {{"key", "A"}, {"ctrl", true}})["ok"], true);
    ASSERT_EQ(call("ui.text", {{"text", target.string()}})["ok"], true);
    if (!tick.empty()) click_at(rect("check_box", tick));
    ASSERT_TRUE(eventually([&] { return !rect("button", button).is_null(); })) << button;
    click_at(rect("button", button));
  }

  // Files in Exports whose names end in ".part".
  std::vector<std::string> partial_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exports_))
      if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    return out;
  }

  // Starts a long bounce to `target` from the dialog, pressing `button`,
  // and cancels it with Escape once its progress window shows.
  void bounce_and_escape(const fs::path& target, const std::string& button) {
    ASSERT_NO_FATAL_FAILURE(fill_and_press(target, "Normalize to -0.1 dBFS", button));
    // The temporary file is made when the bounce starts.
    ASSERT_TRUE(eventually([&] { return !partial_files().empty(); })) << "no bounce started";
    ASSERT_TRUE(eventually([&] { return !rect("button", "Cancel").is_null(); }));
    ASSERT_EQ(call("ui.key", {{"key", "Escape"}})["ok"], true);
    ASSERT_TRUE(eventually([&] { return call("ui.inspect")["result"]["status"] == "Bounce cancelled"; }));
    EXPECT_TRUE(rect("button", "Cancel").is_null());
  }

  std::string sha256(const fs::path& file) {
    auto r = ostrel::test::run("sha256sum " + ostrel::test::shell_quote(file.string()));
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out.substr(0, 64);
  }

  std::string md5(const fs::path& file) {
    auto r = ostrel::test::run("ffmpeg -v error -i " + ostrel::test::shell_quote(file.string()) + " -f md5 -");
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  }
};

TEST_F(BounceDialogOverCtl, UnditheredEqualsTheControlBounceAndNormalisedPeaksAtMinusPointOne) {
  ASSERT_NO_FATAL_FAILURE(session_with_tone());
  const fs::path dialog_file = exports_ / "dialog.wav";
  ASSERT_NO_FATAL_FAILURE(bounce_from_dialog(dialog_file));
  const fs::path control_file = exports_ / "control.wav";
  ok("file.bounce_mix", {{"path", control_file.string()},
                         {"format", "wav"},
                         {"bit_depth", "24"},
                         {"normalize", false},
                         {"dither", false}});
  EXPECT_EQ(md5(dialog_file), md5(control_file));

  const fs::path loud = exports_ / "normalised.wav";
  ASSERT_NO_FATAL_FAILURE(bounce_from_dialog(loud, "Normalize to -0.1 dBFS"));
  auto stat = ostrel::test::run("sox " + ostrel::test::shell_quote(loud.string()) + " -n stat 2>&1");
  const auto at = stat.out.find("Maximum amplitude:");
  ASSERT_NE(at, std::string::npos) << stat.out;
  double peak = 0;
  std::istringstream(stat.out.substr(at + 18)) >> peak;
  EXPECT_NEAR(20 * std::log10(peak), -0.1, 0.01) << stat.out;
}

// A normalised bounce of three hours first measures the whole range, so it
// is still running when Escape arrives; cancelling leaves neither the target
// nor a temporary file, and a replaced file stays as it was.
TEST_F(BounceDialogOverCtl, EscapeLeavesNoPartialFileAndKeepsAnExistingTarget) {
  ASSERT_NO_FATAL_FAILURE(session_with_tone());
  ok("edit.select", {{"start", 0}, {"end", std::int64_t{48000} * 3600 * 3}});

  const fs::path fresh = exports_ / "fresh.wav";
  ASSERT_NO_FATAL_FAILURE(bounce_and_escape(fresh, "Bounce"));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(partial_files().empty()) << ::testing::PrintToString(partial_files());

  const fs::path existing = exports_ / "existing.wav";
  ASSERT_TRUE(write_tone(existing, "square 220"));
  const std::string before = sha256(existing);
  // Shared decision: a bounce onto an existing file asks for Replace first.
  ASSERT_NO_FATAL_FAILURE(bounce_and_escape(existing, "Replace"));
  EXPECT_EQ(sha256(existing), before);
  EXPECT_TRUE(partial_files().empty()) << ::testing::PrintToString(partial_files());
}

}  // namespace

namespace {

// Three WAVs named on the command line go through the background import,
// one after another, and end as `file.import_audio` would have left them.
class ImportOverCtl : public CtlFixture {
 protected:
  ImportOverCtl() : CtlFixture("ostrel-e2e-background-import", {"sox"}) {}

  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("sox");
    exports_ = tmp_ / "config" / "Exports";
    fs::create_directories(exports_);
    Program::Options o;
    // Three minutes at 44.1 kHz into the 48 kHz session are resampled, so
    // the first import runs long enough to be watched.
    const fs::path a = exports_ / "a.wav";
    ASSERT_TRUE(ostrel::test::run("sox -n -r 44100 -c 2 -b 24 " + ostrel::test::shell_quote(a.string()) +
                                  " synth 180 sine 330")
                    .ok());
    o.args.push_back(a.string());
    for (const char* name : {"b.wav", "c.wav"}) {
      ASSERT_TRUE(write_tone(exports_ / name, "sine 330"));
      o.args.push_back((exports_ / name).string());
    }
    const std::string error = program_.start(tmp_.path(), tmp_ / "config", std::move(o));
    ASSERT_TRUE(error.empty()) << error;
  }
};

// A folder dropped with audio files is refused, and the status line keeps
// saying so after the files beside it are imported, whichever comes first.
class DropRefusalsOverCtl : public CtlFixture {
 protected:
  DropRefusalsOverCtl() : CtlFixture("ostrel-e2e-drop-refusals", {"sox"}) {}
};

TEST_F(DropRefusalsOverCtl, EveryRefusedItemIsReported) {
  const fs::path folder = exports_ / "drums";
  fs::create_directories(folder);
  for (const char* name : {"kick.WAV", "snare.wav"}) ASSERT_TRUE(write_tone(exports_ / name, "sine 330"));
  const struct {
    std::vector<std::string> paths;
    std::string imported;
  } drops[] = {
      {{folder.string(), (exports_ / "kick.WAV").string()}, "Imported kick.WAV"},
      {{(exports_ / "snare.wav").string(), folder.string()}, "Imported snare.wav"},
  };
  for (const auto& d : drops) {
    ASSERT_EQ(call("ui.drop", {{"paths", d.paths}})["ok"], true);
    std::string status;
    for (int i = 0; i < 400; ++i) {
      status = call("ui.inspect")["result"]["status"].get<std::string>();
      if (status.find(d.imported) != std::string::npos && status.find("not a regular file") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status.rfind(d.imported + "; ", 0), 0u) << status;
    EXPECT_NE(status.find(folder.string() + ": not a regular file"), std::string::npos) << status;
  }
}

TEST_F(ImportOverCtl, CommandLineFilesEndAsTheImportCommandLeavesThem) {
  // While the first file decodes, the other two wait behind it.
  bool shown = false, done = false;
  for (int i = 0; i < 400 && !shown && !done; ++i) {
    const json r = call("ui.inspect", {{"widgets", true}})["result"];
    for (const auto& w : r["widgets"]) shown = shown || w["label"] == "Importing a.wav (2 more)";
    done = r["status"] == "Imported c.wav";
  }
  EXPECT_TRUE(shown);
  json status;
  for (int i = 0; i < 200 && status != "Imported c.wav"; ++i) {
    status = call("ui.inspect")["result"]["status"];
    if (status != "Imported c.wav") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status, "Imported c.wav");
  const json gui = ok("session.inspect");
  ASSERT_EQ(gui["tracks"].size(), 3u) << gui.dump();

  ok("session.new", {{"path", (tmp_ / "fresh.ostp").string()}});
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    ok("file.import_audio", {{"path", (exports_ / name).string()}, {"at", 0}});
  json control = ok("session.inspect");
  EXPECT_EQ(gui, control);
}

}  // namespace
}  // namespace e2e_gui_jobs_test
