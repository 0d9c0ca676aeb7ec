// The Mix window in the real program under a virtual X server, aimed with
// the widgets list and driven through tools/ostrel-ctl: a fader drag is one
// undo step at the fader law's value, S and M toggle, the insert picker
// finds a plug-in by typing, a send gets a new bus, narrow strips, the
// surround panner's puck drag; with a
// JACK server's dummy device, a playing tone's meter and the selected
// strip's background read from screenshots.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_xdnd.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_mix_window_test {

using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace test = ostrel::test;

namespace {

// The fader law (position 0..1 to dB) as the strip uses it.
double fader_db(double p) {
  if (p <= 0) return -144;
  const double db = p < 0.25 ? -24 - 120 * std::pow(1 - 4 * p, 1.5) : (p - 0.25) / 0.75 * 36 - 24;
  return std::clamp(db, -144.0, 12.0);
}

class MixWindowOverCtl : public CtlFixture {
 protected:
  MixWindowOverCtl() : CtlFixture("ostrel-e2e-mix-window", {}) {}

  void SetUp() override {
    CtlFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ok("track.new", {{"name", "Vox"}, {"format", "mono"}});
    ok("window.mix");
  }
  // A pointer or key method of the control port that must succeed, used up
  // by the program before the test reads the session.
  void input(const std::string& method, const json& params) { input_and_wait(method, params); }
  json find(const std::string& label, const std::string& kind = {}) { return find_widget(label, kind); }
  json vox() { return track("Vox"); }
};

TEST_F(MixWindowOverCtl, FaderDragIsOneUndoStepAtTheLawsValue) {
  const json fader = find("Volume", "slider");
  ASSERT_TRUE(fader.is_object());
  const double top = fader["rect"][1].get<double>(), bottom = fader["rect"][3].get<double>();
  const double length = bottom - top - 40;
  // The knob of a 0 dB fader sits at three quarters of the travel.
  const double knob = bottom - 20 - 0.75 * length;
  const std::size_t depth = undo_depth();
  input("ui.drag", {{"x", cx(fader)}, {"y", knob}, {"to_x", cx(fader)}, {"to_y", knob - 30}, {"steps", 6}});
  const double volume = vox()["volume_db"].get<double>();
  EXPECT_NEAR(volume, fader_db(0.75 + 30 / length), 0.05);
  EXPECT_EQ(undo_depth(), depth + 1);
}

TEST_F(MixWindowOverCtl, SoloAndMuteToggle) {
  for (const char* label : {"Solo", "Mute"}) {
    const json button = find(label);
    ASSERT_TRUE(button.is_object()) << label;
    input("ui.click", {{"x", cx(button)}, {"y", cy(button)}});
    const std::string field = std::string(label) == "Solo" ? "solo" : "mute";
    EXPECT_EQ(vox()[field], true) << label;
    input("ui.click", {{"x", cx(button)}, {"y", cy(button)}});
    EXPECT_EQ(vox()[field], false) << label;
  }
}

TEST_F(MixWindowOverCtl, TypedSearchInsertsTheCompressorAndOpensItsWindow) {
  const json slot = find("Insert A");
  ASSERT_TRUE(slot.is_object());
  input("ui.click", {{"x", cx(slot)}, {"y", cy(slot)}});
  input("ui.text", {{"text", "comp"}});
  input("ui.key", {{"key", "Enter"}});
  const json track = vox();
  EXPECT_EQ(track["inserts"][0]["plugin"], "compressor");
  // The new insert's window opens with it.
  const json windows = call("ui.inspect")["result"]["ui"]["plugin_windows"];
  EXPECT_EQ(windows, json::array({json::array({track["id"], 0})})) << windows.dump();
}

TEST_F(MixWindowOverCtl, NewBusOnAnEmptySendAndNarrowStrips) {
  const json send = find("Send A");
  ASSERT_TRUE(send.is_object());
  input("ui.click", {{"x", cx(send)}, {"y", cy(send)}});
  const json button = find("new bus...");
  ASSERT_TRUE(button.is_object());
  input("ui.click", {{"x", cx(button)}, {"y", cy(button)}});
  const json busses = ok("session.inspect")["busses"];
  ASSERT_EQ(busses.size(), 1u);
  EXPECT_EQ(busses[0]["name"], "Bus 1");
  EXPECT_EQ(vox()["sends"][0]["target"]["Bus"], busses[0]["id"]);

  // Alt-click on its level box gives 0 dB.
  const json level = find("Send A level");
  ASSERT_TRUE(level.is_object());
  input("ui.click", {{"x", cx(level)}, {"y", cy(level)}, {"alt", true}});
  EXPECT_EQ(vox()["sends"][0]["level_db"], 0.0);

  ok("window.narrow_mix");
  const json plate = find("Vox", "button");
  ASSERT_TRUE(plate.is_object());
  EXPECT_EQ(plate["rect"][2].get<double>() - plate["rect"][0].get<double>(), 56.0);  // 64 − 8
}

TEST_F(MixWindowOverCtl, SurroundPannerDragIsOneUndoStepPinnedToTheSquare) {
  // A stereo track sent to a 5.1 bus gets the surround panner.
  ok("mix.new_bus", {{"name", "Room"}, {"format", "5.1"}});
  ok("track.new", {{"name", "Pad"}, {"format", "stereo"}});
  ok("track.output", {{"tracks", json::array({"Pad"})}, {"output", "Room"}});
  const json field = find("Surround pan", "slider");
  ASSERT_TRUE(field.is_object());
  const double left = field["rect"][0].get<double>(), right = field["rect"][2].get<double>();
  const double radius = (right - left) / 2 - 6;
  // Pointer targets relative to the centre, in radii (on whole points), and
  // the position sent: the pointer's place in the square, front up.
  struct Case {
    double dx, dy, x, y;
  };
  for (const Case& c : {Case{0.5, 0.25, 0.5, -0.25}, Case{-3, -3, -1, 1}, Case{-0.25, -0.5, -0.25, 0.5}}) {
    const std::size_t depth = undo_depth();
    const double to_x = std::round(cx(field) + c.dx * radius), to_y = std::round(cy(field) + c.dy * radius);
    input("ui.drag", {{"x", std::round(cx(field)) + 3},
                      {"y", std::round(cy(field)) + 3},
                      {"to_x", to_x},
                      {"to_y", to_y},
                      {"steps", 6}});
    const double x = std::clamp((to_x - cx(field)) / radius, -1.0, 1.0);
    const double y = std::clamp((cy(field) - to_y) / radius, -1.0, 1.0);
    EXPECT_NEAR(x, c.x, 0.03);
    EXPECT_NEAR(y, c.y, 0.03);
    const json surround = track("Pad")["surround"];
    ASSERT_TRUE(surround.is_object()) << surround.dump();
    EXPECT_NEAR(surround["x"].get<double>(), x, 1e-4) << c.dx << "," << c.dy;
    EXPECT_NEAR(surround["y"].get<double>(), y, 1e-4) << c.dx << "," << c.dy;
    EXPECT_EQ(surround["divergence"], 0.0);
    EXPECT_EQ(undo_depth(), depth + 1) << c.dx << "," << c.dy;
  }
}

// Files dragged over a sampler's parameter window light its outline in the
// accent colour, read from screenshots while the drag is held; it goes when
// the drag leaves, and a drop loads the file into that sampler.
TEST_F(MixWindowOverCtl, FilesDraggedOverTheSamplerWindowLightItsOutline) {
  OSTREL_REQUIRE_TOOL("sox");
  const std::filesystem::path wav = tmp_ / "kick.wav";
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 16 " + test::shell_quote(wav.string()) + " synth 0.2 sine 60").ok());
  const std::uint64_t keys = ok("track.new", {{"kind", "instrument"}, {"name", "Keys"}})["tracks"][0];
  ok("mix.instrument", {{"track", keys}, {"plugin", "sampler"}});
  ok("window.edit");
  ASSERT_EQ(call("ui.set", {{"plugin_windows", json::array({json::array({keys, ~std::uint64_t{0}})})}})["ok"], true);
  frames(3);
  const json start = find("Sample Start");
  ASSERT_TRUE(start.is_object()) << "the sampler's window is open";
  // The accent colour of the dark look, counted over the whole window.
  auto accent = [](const Picture& p) {
    std::size_t n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) n += p.hex(x, y) == 0x4084c4u ? 1 : 0;
    return n;
  };
  const std::size_t before = accent(screenshot("before.png"));

  const auto pid = program_.pid();
  ASSERT_TRUE(pid.has_value());
  XdndSource source(*pid);
  ASSERT_TRUE(source.connected());
  const int x = static_cast<int>(cx(start)), y = static_cast<int>(cy(start));
  const std::string held = source.hover({wav.string()}, std::pair<int, int>{x, y});
  ASSERT_TRUE(held.empty()) << held;
  frames(3);
  const Picture lit = screenshot("held.png");
  const std::size_t during = accent(lit);
  // Two points all round a window at least 300 by 100 points.
  EXPECT_GT(during, before + 1500) << before << " " << during;
  source.leave();
  frames(3);
  EXPECT_LT(accent(screenshot("after.png")), before + 100) << "the outline goes with the drag";

  // Dropped where the drag was: the sampler takes it.
  const std::string dropped = source.drop({wav.string()}, std::pair<int, int>{x, y});
  ASSERT_TRUE(dropped.empty()) << dropped;
  std::string status;
  for (int i = 0; i < 200 && status != "kick loaded into the sampler"; ++i) {
    status = call("ui.inspect")["result"]["status"].get<std::string>();
    if (status != "kick loaded into the sampler") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "kick loaded into the sampler");
}

// ---- meters of a playing track, on the JACK server's dummy driver

class MixMetersOverJack : public CtlFixture {
 protected:
  MixMetersOverJack() : CtlFixture("ostrel-e2e-mix-meters", {"jackd", "jack_lsp", "sox"}) {}

  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("jackd");
    OSTREL_REQUIRE_TOOL("jack_lsp");
    OSTREL_REQUIRE_TOOL("sox");
    if (::access(test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    server_ = jack_name_.name();
    ASSERT_FALSE(server_.empty()) << "no JACK server name came free";
    const std::string jackd = jackd_.start_dummy(server_, tmp_ / "jackd.txt");
    ASSERT_TRUE(jackd.empty()) << jackd;
    exports_ = tmp_ / "config" / "Exports";
    const std::string error = start_on_jack(program_, tmp_.path(), server_, "48000");
    ASSERT_TRUE(error.empty()) << error;
  }
  // The program leaves before the server it plays through.
  void TearDown() override {
    Child& child = program_.child();
    if (!child.running()) return;
    ::kill(child.pgid(), SIGTERM);
    if (!child.wait_exit(std::chrono::seconds(10))) child.kill_now();
  }
  // The last widget with this label (a strip's name plate comes after the
  // track list's row), asked for a few frames while the strips appear.
  json find(const std::string& label) {
    json found;
    for (int attempt = 0; attempt < 5 && found.is_null(); ++attempt) {
      const json reply = call("ui.inspect", {{"widgets", true}});
      for (const auto& w : reply["result"]["widgets"])
        if (w["label"] == label) found = w;
    }
    return found;
  }

  JackNameLease jack_name_;  // before the server: held until it has stopped
  std::string server_;
  OrderlyJackd jackd_;
};

TEST_F(MixMetersOverJack, PlayingToneLightsTheMeterAndSelectionColoursTheStrip) {
  // Ten seconds of a sine at -6 dBFS.
  const auto tone = exports_ / "tone.wav";
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 24 " + test::shell_quote(tone.string()) +
                        " synth 10 sine 997 gain -6")
                  .ok());
  const json imported = ok("file.import_audio", {{"path", tone.string()}, {"at", 0}});
  ok("window.mix");
  ok("transport.play");
  std::this_thread::sleep_for(1500ms);
  const json meter = find("Meter");
  const json plate = find("tone");
  ASSERT_TRUE(meter.is_object());
  ASSERT_TRUE(plate.is_object());
  const Picture shot = screenshot("playing.png");
  ASSERT_GT(shot.width, 0);

  // The bar inside the meter's frame, and the top of its lit run counted
  // from the bottom in the middle column (lit zones are bright, unlit ones
  // dimmed; scale ticks darken both a little).
  const double x0 = meter["rect"][0].get<double>() + 1, x1 = meter["rect"][2].get<double>() - 1;
  const double top = meter["rect"][1].get<double>() + 5, bottom = meter["rect"][3].get<double>() - 1;
  const int column = static_cast<int>((x0 + x1) / 2);
  int lit_top = static_cast<int>(bottom) - 1;
  while (lit_top > static_cast<int>(top) && shot.at(column, lit_top - 1)[1] > 90) --lit_top;
  // The peak-hold mark sits on the lit bar's top, one point above it.
  const double expected = bottom - 0.79 * (bottom - top) - 1;  // the meter law at -6 dB: 0.79 of the bar
  EXPECT_NEAR(lit_top, expected, 1.0) << "bar " << top << ".." << bottom;

  // The strip's background beside the name plate, near the strip's foot
  // where its shading ends in the plain background colour.
  auto background = [&](const Picture& p) {
    return p.hex(plate["rect"][0].get<double>() - 2, plate["rect"][3].get<double>() + 1);
  };
  const unsigned plain = background(shot);
  const bool light = plain == 0xc6c8ccu;
  EXPECT_TRUE(light || plain == 0x2e2e30u) << std::hex << plain;
  ok("edit.select", {{"tracks", json::array({plate["label"]})}});
  (void)call("ui.inspect");
  const unsigned selected = background(screenshot("selected.png"));
  EXPECT_EQ(selected, light ? 0xb8c8e0u : 0x363a40u) << std::hex << selected;
  ok("transport.stop");
  (void)imported;
}

}  // namespace
}  // namespace e2e_mix_window_test
