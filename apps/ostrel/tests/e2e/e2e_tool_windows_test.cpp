// The tool windows in the real program under a virtual X server, driven
// through tools/ostrel-ctl with clicks aimed by the widget list of
// `ui.inspect`: closing a window, the MIDI Keyboard's step entry read back
// by mido, the Workspace browser's listing and import, the MIDI Event
// List's velocity drag, the audio device command against a JACK server,
// and screenshots of the Transport, About and Playback Engine windows.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_tool_windows_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace test = ostrel::test;

namespace {

// Aims input by what the program reports: `widgets` fetches the described widgets, `widget` picks
// one by label, `centre` turns its rectangle into a point, and `click` or a drag sends input
// there. The tests then check the effect elsewhere, in the session, the undo history, `ui.json` or
// an exported file, so a window that only looks right does not pass.
class ToolWindowsOverCtl : public CtlFixture {
 protected:
  ToolWindowsOverCtl() : CtlFixture("ostrel-e2e-tools", {"jq"}) {}

  // Uses EXPECT because a function that returns a value cannot use ASSERT: a refused `ui.inspect`
  // marks the test as failed, but the caller still gets a value to iterate.
  json widgets() {
    json r = call("ui.inspect", {{"widgets", true}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["result"]["widgets"];
  }
  // The first described widget whose label is `label`.
  std::optional<json> widget(const std::string& label) {
    // Each attempt asks for a new widget list, so a control that is not drawn yet gets two more
    // chances. The price is that reporting an absent label takes all three round trips.
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (const auto& w : widgets())
        if (w["label"] == label) return w;
    }
    return std::nullopt;
  }
  // `rect` holds left, top, right, bottom, so [10, 20, 30, 60] gives the point (20, 40).
  static std::pair<double, double> centre(const json& w) {
    return {(w["rect"][0].get<double>() + w["rect"][2].get<double>()) / 2,
            (w["rect"][1].get<double>() + w["rect"][3].get<double>()) / 2};
  }
  void click(double x, double y, int count = 1) { input_and_wait("ui.click", {{"x", x}, {"y", y}, {"count", count}}); }
  // Returns whether the script exited with status zero, so a bare `import mido` serves as a probe
  // for the module. `out`, when given, receives the standard output even if the script failed.
  bool py(const std::string& script, std::string* out = nullptr) {
    // The quoting keeps a script of several lines as the single argument that `-c` expects.
    auto r = test::run(std::string(test::kSystemPython) + " -c " + test::shell_quote(script));
    if (out) *out = r.out;
    return r.ok();
  }
};

TEST_F(ToolWindowsOverCtl, ClosingAWindowClearsItsFlagInUiJson) {
  ASSERT_EQ(ok("window.automation", {{"value", true}})["value"], true);
  auto close = widget("Close Automation");
  ASSERT_TRUE(close.has_value());
  auto [x, y] = centre(*close);
  click(x, y);
  const fs::path ui = tmp_ / "config" / "ui.json";
  bool cleared = false;
  // The file is polled for up to about five seconds (50 waits of 100 ms), because the saved flag
  // need not be on disk as soon as the click has been handled.
  for (int i = 0; i < 50 && !cleared; ++i) {
    cleared = jq_true(ui, ".show_automation == false");
    if (!cleared) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cleared) << test::read_text(ui);
  // The flag alone would not show that the window has gone from the screen, so its close button
  // must be missing from the widget list too.
  EXPECT_FALSE(widget("Close Automation").has_value());
}

TEST_F(ToolWindowsOverCtl, KeyboardClickStepEntersANoteThatMidoReads) {
  if (!py("import mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");
  json track = ok("track.new", {{"kind", "midi"}});
  const std::uint64_t id = track["tracks"][0];
  ok("midi.new_clip", {{"track", id}, {"start", 0}, {"length", 192000}});
  ok("transport.locate", {{"at", 0}});
  ok("window.midi_keyboard", {{"value", true}});
  auto keys = widget("MIDI keyboard");
  ASSERT_TRUE(keys.has_value());
  const double left = (*keys)["rect"][0], top = (*keys)["rect"][1], right = (*keys)["rect"][2];
  // The keyboard's width is divided among 28 white keys, which is four octaves of seven.
  const double w = (right - left) / 28;
  // Two octaves are 14 white keys, and half a key more lands in the middle of the next one, 14.5
  // key widths from the left edge.
  click(left + 2 * 7 * w + w / 2, top + 70);  // the third C: note 72
  const fs::path mid = exports_ / "step.mid";
  ok("file.export_midi", {{"path", mid.string()}});
  std::string out;
  // Times in a MIDI track are deltas, so the script sums them over every message before printing
  // an absolute tick. A `note_on` with velocity 0 means a note off and is left out.
  ASSERT_TRUE(py("import mido\nm = mido.MidiFile('" + mid.string() +
                     "')\nfor t in m.tracks:\n  now = 0\n  for x in t:\n    now += x.time\n"
                     "    if x.type == 'note_on' and x.velocity > 0: print(now, x.note)",
                 &out));
  EXPECT_EQ(out, "0 72\n");
  json full = ok("session.inspect", {{"detail", "full"}});
  // The step also moves the edit position, from the 0 set by `transport.locate` to 12000, where
  // the next note would go.
  EXPECT_EQ(full["selection"]["start"], 12000) << full["selection"].dump();
}

TEST_F(ToolWindowsOverCtl, VelocityDragIsOneUndoStep) {
  json track = ok("track.new", {{"kind", "midi"}});
  const std::uint64_t id = track["tracks"][0];
  json clip = ok("midi.new_clip", {{"track", id}, {"start", 0}, {"length", 96000}});
  // Accepts either reply shape: a single `clip` id or a `clips` array, of which the first is
  // taken.
  const std::uint64_t clip_id = clip.contains("clip") ? clip["clip"].get<std::uint64_t>() : clip["clips"][0].get<std::uint64_t>();
  ok("midi.note_add", {{"clip", clip_id}, {"pitch", 60}, {"start_ticks", 0}, {"velocity", 64}});
  ok("window.event_list", {{"value", true}});
  auto field = widget("Velocity 0");
  ASSERT_TRUE(field.has_value());
  // Read after the track, clip and note exist, so that only the drag can account for the
  // difference.
  const std::size_t before = undo_depth();
  auto [x, y] = centre(*field);
  // Sent with plain `call`, so the reply is not taken as the end of the drag; the poll below waits
  // for the undo step to appear.
  ASSERT_EQ(call("ui.drag", {{"x", x}, {"y", y}, {"to_x", x + 40}, {"to_y", y}, {"steps", 10}})["ok"], true);
  // The drag plays one event a frame, however slowly frames come.
  EXPECT_TRUE(eventually([&] { return undo_depth() > before; }));
  json notes = ok("midi.notes", {{"clip", clip_id}});
  // `contains` is false for an array, so a bare list of notes works as well as one wrapped in an
  // object. The reference points into `notes`, which must stay alive and unchanged while it is
  // used.
  const json& note = notes.contains("notes") ? notes["notes"][0] : notes[0];
  EXPECT_GT(note["velocity"].get<int>(), 64) << notes.dump();
  // Checked again after the notes have been read: ten drag steps that each ran a command would
  // have left more than one entry.
  EXPECT_EQ(undo_depth(), before + 1);
}

TEST_F(ToolWindowsOverCtl, PluginSliderDragIsOneUndoStep) {
  json track = ok("track.new", {{"kind", "audio"}});
  const std::uint64_t id = track["tracks"][0];
  ok("mix.insert", {{"track", id}, {"slot", 0}, {"plugin", "eq_7band"}});
  // Each entry is a track id and an insert slot, here the slot 0 that was just filled.
  ok("ui.set", {{"plugin_windows", json::array({json::array({id, 0})})}});
  std::optional<json> slider;
  for (int attempt = 0; attempt < 3 && !slider; ++attempt)
    for (const auto& w : widgets())
      if (w["kind"] == "slider") {
        slider = w;
        // Leaves only the loop over widgets; the `!slider` condition then ends the attempts.
        break;
      }
  ASSERT_TRUE(slider.has_value());
  const std::size_t before = undo_depth();
  const double left = (*slider)["rect"][0], right = (*slider)["rect"][2];
  const double y = ((*slider)["rect"][1].get<double>() + (*slider)["rect"][3].get<double>()) / 2;
  // Starts and ends 4 units inside the slider's edges, so both points lie on the control while the
  // drag crosses nearly its whole width.
  input_and_wait("ui.drag", {{"x", left + 4}, {"y", y}, {"to_x", right - 4}, {"to_y", y}, {"steps", 12}});
  EXPECT_EQ(undo_depth(), before + 1);
  json history = ok("engine.history");
  EXPECT_EQ(history["undo"].back(), "Set Plugin Parameter") << history.dump();
}

TEST_F(ToolWindowsOverCtl, BrowserListsTheFirst2000AndImportsAMidoFile) {
  if (!py("import mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");
  const fs::path folder = exports_ / "browse";
  fs::create_directories(folder / "sub");
  // Numbering from 10000 gives every name five digits, so order by name equals order by number.
  // The files are empty, as only their names matter here.
  for (int i = 0; i < 2500; ++i) test::write_text(folder / ("take" + std::to_string(10000 + i) + ".wav"), "");
  ASSERT_TRUE(py("import mido\nm = mido.MidiFile(ticks_per_beat=960)\nt = mido.MidiTrack()\nm.tracks.append(t)\n"
                 "t.append(mido.Message('note_on', note=64, velocity=90, time=0))\n"
                 "t.append(mido.Message('note_off', note=64, velocity=0, time=960))\nm.save('" +
                 (folder / "AAA.MID").string() + "')"));
  ok("ui.set", {{"workspace_dir", folder.string()}});
  ok("window.workspace", json::object());
  // The rows on the screen, in order; `ui.inspect` lists no row scrolled
  // out of the list, so its end is seen by scrolling there.
  auto shown_rows = [&] {
    std::vector<std::string> rows;
    for (const auto& w : widgets()) {
      // `rfind` with position 0 can match only at the start, which makes it a prefix test: a
      // folder sign or a speaker sign marks a row of the list.
      const std::string label = w["label"];
      if (label.rfind("\U0001F4C1 ", 0) == 0 || label.rfind("\U0001F50A ", 0) == 0) rows.push_back(label);
    }
    return rows;
  };
  std::vector<std::string> rows;
  // Opening the window does not guarantee that its rows are there at once, so the list is read
  // until three rows show.
  for (int attempt = 0; attempt < 50 && rows.size() < 3u; ++attempt) rows = shown_rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "\U0001F4C1 sub");
  EXPECT_EQ(rows[1], "\U0001F50A AAA.MID");
  EXPECT_EQ(rows[2], "\U0001F50A take10000.wav");
  {
    auto first = widget(rows[0]);
    ASSERT_TRUE(first.has_value());
    const auto [rx, ry] = centre(*first);
    // The folder and the MIDI file take two of the 2000 places, leaving 1998 takes: 10000 to
    // 11997.
    for (int attempt = 0; attempt < 20 && rows.back() != "\U0001F50A take11997.wav"; ++attempt) {
      input_and_wait("ui.scroll", {{"x", rx}, {"y", ry}, {"dy", -1000}, {"unit", "line"}, {"steps", 2}});
      rows = shown_rows();
      // The loop condition calls `rows.back()`, which is undefined on an empty vector, so an empty
      // reading must end the test here.
      ASSERT_FALSE(rows.empty());
    }
    // The 2000th entry ends the list: the first 2000 are listed.
    EXPECT_EQ(rows.back(), "\U0001F50A take11997.wav");
    // Back to the top, because `AAA.MID` is the second row and is not listed while scrolled out.
    input_and_wait("ui.scroll", {{"x", rx}, {"y", ry}, {"dy", 1000}, {"unit", "line"}, {"steps", 2}});
  }
  auto row = widget("\U0001F50A AAA.MID");
  ASSERT_TRUE(row.has_value());
  const std::size_t tracks_before = ok("session.inspect")["tracks"].size();
  auto [x, y] = centre(*row);
  // A double click on the row is what imports the file.
  click(x, y, 2);
  json after = ok("session.inspect");
  // The import may finish after the click returns, so the session is read again for up to about
  // five seconds until the track count changes.
  for (int attempt = 0; attempt < 50 && after["tracks"].size() == tracks_before; ++attempt) {
    std::this_thread::sleep_for(100ms);
    after = ok("session.inspect");
  }
  EXPECT_EQ(after["tracks"].size(), tracks_before + 1) << after.dump();
}

TEST_F(ToolWindowsOverCtl, WindowsShowTheirTitlesAndButtons) {
  // Opened one by one: each new window is drawn above the one before and
  // may cover its controls, which are then not listed.
  const struct {
    const char* command;
    std::vector<const char*> labels;
  } windows[] = {{"window.transport", {"Close Transport", "transport.play", "transport.record"}},
                 {"window.about", {"Close 关于 Varnel", "关于", "模型"}},
                 {"window.playback_engine", {"Close Playback Engine", "Refresh devices", "Apply", "Reconnect audio device"}}};
  for (const auto& w : windows) {
    ok(w.command, {{"value", true}});
    for (const char* label : w.labels) {
      bool listed = false;
      // Every try calls `widget`, which itself looks up to three times, so a label gets as many as
      // 60 readings before it counts as missing.
      for (int attempt = 0; attempt < 20 && !listed; ++attempt) listed = widget(label).has_value();
      EXPECT_TRUE(listed) << label;
    }
  }
  // The Transport window opens at its default place.
  auto close = widget("Close Transport");
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ((*close)["rect"][1], 500.0);
  auto apply = widget("Apply");
  ASSERT_TRUE(apply.has_value());
  EXPECT_EQ((*apply)["enabled"], false);  // nothing pending
  const fs::path shot = exports_ / "tools.png";
  json r = call("ui.screenshot", {{"path", shot.string()}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::exists(shot));
  // Without audio the command reports no device.
  json device = ok("ui.audio_device");
  EXPECT_TRUE(device["device"].is_null());
  // `systems` belongs to a request with `list`, which this one did not make.
  EXPECT_FALSE(device.contains("systems"));
}

// ---- a real device: the JACK server's dummy driver

class AudioDeviceOverJack : public ::testing::Test {
 protected:
  // The order matters: the server needs a leased name, and the program needs a running server to
  // connect to. The start helpers return an empty string on success and otherwise the reason,
  // which becomes the failure message. A fatal failure here keeps the test body from running.
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("jackd");
    OSTREL_REQUIRE_TOOL("jack_lsp");
    if (::access(test::kSystemPython, X_OK) != 0) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 is not installed");
    server_ = jack_name_.name();
    ASSERT_FALSE(server_.empty()) << "no JACK server name came free";
    const std::string jackd = jackd_.start_dummy(server_, tmp_ / "jackd.txt");
    ASSERT_TRUE(jackd.empty()) << jackd;
    const std::string error = start_on_jack(program_, tmp_.path(), server_, "null");
    ASSERT_TRUE(error.empty()) << error;
  }
  // This fixture does not derive from `CtlFixture`, so it runs the control script itself, with the
  // command and its parameters packed into one JSON argument. A reply without a true `ok` is
  // recorded as a failure, but the test goes on.
  json ok(const std::string& id, const json& params = json::object()) {
    auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote(OSTREL_CTL) +
                       " --raw --timeout 60 --port " + std::to_string(program_.port()) + " command " +
                       test::shell_quote(json{{"command", id}, {"params", params}}.dump()));
    json reply = json::parse(r.out, nullptr, false);
    EXPECT_EQ(reply.value("ok", false), true) << id << ": " << r.out;
    return reply.is_object() ? reply["result"] : json();
  }

  // Members are destroyed in reverse order, so the directory outlives the server and the program
  // that were given paths in it.
  test::TempDir tmp_{"ostrel-e2e-device"};
  JackNameLease jack_name_;  // before the server: held until it has stopped
  std::string server_;
  OrderlyJackd jackd_;
  // Declared last and so destroyed first: the program goes while its JACK server still exists.
  Program program_;
};

TEST_F(AudioDeviceOverJack, ReportsListsAndReopensTheDummyDevice) {
  json r = ok("ui.audio_device");
  ASSERT_TRUE(r["device"].is_object()) << r.dump();
  EXPECT_EQ(r["device"]["name"], "system");
  EXPECT_EQ(r["device"]["sample_rate"], 48000);
  EXPECT_EQ(r["device"]["silent"], false);
  EXPECT_EQ(r["device"]["buffer_size"], 256) << "none configured: the size the server runs at";
  // Saved as PortAudio named the system: still the JACK system.
  EXPECT_EQ(r["config"]["system"], "JACK Audio Connection Kit");

  // A listing while playing stops nothing: the playhead keeps moving.
  ok("transport.play");
  // A status without a position reads as -1, which can never pass the later check that the
  // playhead moved forward.
  auto playhead = [&] { return ok("transport.status").value("position", std::int64_t{-1}); };
  const std::int64_t before = playhead();
  const auto started = std::chrono::steady_clock::now();
  r = ok("ui.audio_device", {{"list", true}});
  const auto listing_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The duration is only printed, not checked, since it includes starting the Python client and
  // depends on the machine.
  std::cout << "listing while playing took " << listing_ms << " ms (round trip)\n";
  bool found = false;
  for (const auto& s : r["systems"])
    if (s["name"] == "JACK")
      for (const auto& d : s["outputs"]) found = found || (d["name"] == "system" && d["max_channels"] == 2);
  EXPECT_TRUE(found) << r["systems"].dump();
  EXPECT_EQ(r["device"]["name"], "system");
  // Leaves time for the playhead to advance after the listing, so that a transport stopped by it
  // would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const json status = ok("transport.status");
  EXPECT_EQ(status["playing"], true) << status.dump();
  EXPECT_GT(playhead(), before);
  ok("transport.stop");

  // Asks for the size the server already runs at: the configuration must now record 256, and the
  // device must come back as the same one, still not silent.
  r = ok("ui.audio_device", {{"buffer_size", 256}});
  EXPECT_EQ(r["config"]["buffer_size"], 256);
  EXPECT_EQ(r["device"]["name"], "system");
  EXPECT_EQ(r["device"]["buffer_size"], 256) << "the server's own size";
  EXPECT_EQ(r["device"]["silent"], false);
}

}  // namespace
}  // namespace e2e_tool_windows_test
