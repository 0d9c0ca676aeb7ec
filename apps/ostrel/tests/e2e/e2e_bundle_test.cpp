// Session bundles in the real program under a virtual X server: a bundle
// made with Python's zipfile opens when named on the command line, picked
// in the Open Session dialog (after the unsaved-changes question) and
// dropped on the window. Each once fell through to the audio import, which
// could not read it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_xdnd.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_bundle_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

// Writes "Song.ostpz" into `dir`: the session "From Bundle" with one source
// at "Audio Files/tone.wav" and that file, a second of 48 kHz audio.
fs::path make_bundle(const fs::path& dir) {
  ostrel::model::Session s = ostrel::model::default_session();
  s.name = "From Bundle";
  const std::uint64_t track = *s.add_track(ostrel::model::TrackKind::Audio,
                                           ostrel::model::ChannelFormat(ostrel::model::ChannelFormat::Layout::Mono));
  const auto source = add_tone_source(s, 48000);
  add_tone_clip(s, track, source.id, 0, 48000);
  ostrel::test::write_text(dir / "inside.ostp", *ostrel::model::session_to_json(s));
  const fs::path bundle = dir / "Song.ostpz";
  const std::string script =
      "import io, math, struct, sys, wave, zipfile\n"
      "tone = io.BytesIO()\n"
      "w = wave.open(tone, 'wb')\n"
      "w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)\n"
      "w.writeframes(b''.join(struct.pack('<h', int(8000 * math.sin(i / 10))) for i in range(48000)))\n"
      "w.close()\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.write(sys.argv[1], 'Song.ostp')\n"
      "    z.writestr('Audio Files/', b'')\n"
      "    z.writestr('Audio Files/tone.wav', tone.getvalue())\n";
  ostrel::test::write_text(dir / "make_bundle.py", script);
  const auto r = ostrel::test::run(std::string(ostrel::test::kSystemPython) + " " +
                                   ostrel::test::shell_quote((dir / "make_bundle.py").string()) + " " +
                                   ostrel::test::shell_quote((dir / "inside.ostp").string()) + " " +
                                   ostrel::test::shell_quote(bundle.string()));
  EXPECT_TRUE(r.ok()) << r.out;
  return bundle;
}

class BundleFixture : public CtlFixture {
 protected:
  explicit BundleFixture(bool on_command_line) : CtlFixture("ostrel-e2e-bundle", {}), on_command_line_(on_command_line) {}

  void SetUp() override {
    if (::access(ostrel::test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    // Picked in a dialog by input from the control port, the bundle must be
    // where requests without the token may read: the settings folder's
    // Exports.
    const std::filesystem::path folder = on_command_line_ ? tmp_.path() : tmp_ / "config" / "Exports";
    std::filesystem::create_directories(folder);
    bundle_ = make_bundle(folder);
    if (on_command_line_) start_options_.args = {bundle_.string()};
    CtlFixture::SetUp();
  }

  json inspect() { return call("ui.inspect")["result"]; }
  // Polls the program until `f` holds; the bound only ends a test that
  // would otherwise hang, however loaded the machine is.
  bool eventually(const std::function<bool()>& f) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
  // The bundle's session is open, its audio loaded from the bundle, and the
  // status line says so.
  void expect_bundle_open() {
    ASSERT_TRUE(eventually([&] { return ok("session.inspect")["name"] == "From Bundle"; }))
        << inspect()["status"].dump();
    const json session = ok("session.inspect");
    ASSERT_EQ(session["sources"].size(), 1u);
    EXPECT_EQ(session["sources"][0]["loaded"], true);
    EXPECT_EQ(session["tracks"].size(), 1u);
    EXPECT_EQ(inspect()["status"], "Opened " + bundle_.string());
    EXPECT_EQ(ok("engine.history")["undo"].size(), 0u);
  }
  void click(const std::string& label) {
    json rect;
    ASSERT_TRUE(eventually([&] {
      // Held whole: ranging over a part of the temporary reply would read
      // it after it is gone.
      const json widgets = call("ui.inspect", {{"widgets", true}})["result"]["widgets"];
      for (const auto& w : widgets)
        if (w["label"] == label) rect = w["rect"];
      return !rect.is_null();
    })) << label << " is not on screen";
    const double x = (rect[0].get<double>() + rect[2].get<double>()) / 2;
    const double y = (rect[1].get<double>() + rect[3].get<double>()) / 2;
    ASSERT_EQ(call("ui.click", {{"x", x}, {"y", y}})["ok"], true);
  }

  fs::path bundle_;

 private:
  bool on_command_line_;
};

class BundleOnTheCommandLine : public BundleFixture {
 protected:
  BundleOnTheCommandLine() : BundleFixture(true) {}
};

class BundleFromTheWindow : public BundleFixture {
 protected:
  BundleFromTheWindow() : BundleFixture(false) {}
};

TEST_F(BundleOnTheCommandLine, Opens) { expect_bundle_open(); }

TEST_F(BundleFromTheWindow, OpensWhenPickedInTheOpenSessionDialogAfterTheUnsavedChangesQuestion) {
  ok("track.new", {{"count", 2}});
  json r = call("ui.menu.invoke", {{"id", "session.open"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(eventually([&] { return inspect()["dialog"] == "path"; }));
  ASSERT_EQ(call("ui.key", {{"key", "A"}, {"ctrl", true}})["ok"], true);
  ASSERT_EQ(call("ui.text", {{"text", bundle_.string()}})["ok"], true);
  ASSERT_EQ(call("ui.key", {{"key", "Enter"}})["ok"], true);
  // The two new tracks are unsaved work: asked about first.
  ASSERT_TRUE(eventually([&] { return inspect()["dialog"] == "save_changes"; })) << inspect().dump();
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), 2u);
  click("Don't Save");
  expect_bundle_open();
  EXPECT_TRUE(inspect()["dialog"].is_null());
}

TEST_F(BundleFromTheWindow, OpensWhenDroppedOnTheWindow) {
  const auto pid = program_.pid();
  ASSERT_TRUE(pid.has_value());
  XdndSource source(*pid);
  ASSERT_TRUE(source.connected());
  const std::string dropped = source.drop({bundle_.string()});
  ASSERT_TRUE(dropped.empty()) << dropped;
  expect_bundle_open();
}

}  // namespace
}  // namespace e2e_bundle_test
