// Hosted plug-ins in the GUI of the real program under a virtual X server,
// with the project's own test CLAP and VST3 plug-ins on CLAP_PATH and
// VST3_PATH, aimed with the widgets list and driven through tools/ostrel-ctl:
// insert slots name hosted plug-ins, the insert picker's typed search finds
// one (after "Scan CLAP" for a plug-in copied in while the program runs), the
// instrument picker chooses, edits and opens instruments from the Mix strip
// and from the Edit track header, an audio file dropped on a sampler's slot
// loads, a bounce carries a hosted plug-in's audio, and a plug-in editor
// whose own X connection makes a request the server refuses leaves the
// program running.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session_file.hpp"

namespace ostrel::e2e {
namespace e2e_plugin_gui_test {
namespace {

namespace fs = std::filesystem;

const std::string kVst3GainId = "vst3:01FF0B0A221144335566778899AABBCC";
const std::string kAllOnes = "18446744073709551615";  // the instrument's slot in `plugin_windows`

class PluginGuiOverCtl : public CtlFixture {
 protected:
  PluginGuiOverCtl() : CtlFixture("ostrel-e2e-plugin-gui", {"jq", "sox"}) {
    // The only folders searched: the test instrument is there from the
    // start, the test gain is copied in by the tests that want it; a bundle
    // of the VST3 host's test library.
    fs::create_directories(tmp_ / "clap");
    fs::copy_file(OSTREL_TEST_CLAP_INSTRUMENT, tmp_ / "clap" / "ostrel-test-instrument.clap");
    const fs::path code = tmp_ / "vst3" / "Test.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(code);
    fs::copy_file(OSTREL_VST3_TEST_PLUGIN, code / "Test.so");
    env_.set("CLAP_PATH", tmp_ / "clap");
    env_.set("VST3_PATH", tmp_ / "vst3");
    env_.set("HOME", tmp_ / "home");
  }

  void copy_gain_plugin() {
    fs::copy_file(OSTREL_TEST_CLAP_GAIN, tmp_ / "clap" / "ostrel-test-gain.clap", fs::copy_options::overwrite_existing);
  }

  void input(const std::string& method, const json& params) { input_and_wait(method, params); }
  // The label widget whose rectangle lies inside `outer`; null when none.
  json label_inside(const json& outer) {
    for (const auto& w : widgets()) {
      if (w["kind"] != "label") continue;
      if (w["rect"][0] >= outer["rect"][0] && w["rect"][2] <= outer["rect"][2] && w["rect"][1] >= outer["rect"][1] &&
          w["rect"][3] <= outer["rect"][3])
        return w;
    }
    return nullptr;
  }
  void click(const json& w, const std::string& button = "primary") {
    ASSERT_TRUE(w.is_object()) << "nothing to click";
    input("ui.click", {{"x", cx(w)}, {"y", cy(w)}, {"button", button}});
  }
  json plugin_windows() { return call("ui.inspect")["result"]["ui"]["plugin_windows"]; }
  // The saved session, for jq.
  fs::path saved(const std::string& name) {
    const fs::path file = exports_ / name;
    ok("session.save_as", {{"path", file.string()}, {"replace", true}});
    return file;
  }
  std::uint64_t track_id(const std::string& name) {
    const json session = ok("session.inspect");
    for (const auto& t : session["tracks"])
      if (t["name"] == name) return t["id"].get<std::uint64_t>();
    ADD_FAILURE() << "no track " << name;
    return 0;
  }

  // The brightest grey of a slot's text area (right of its dot marker).
  static int brightest_text(const Picture& shot, const json& slot) {
    int best = 0;
    for (int y = static_cast<int>(slot["rect"][1].get<double>()) + 2; y < slot["rect"][3].get<double>() - 2; ++y)
      for (int x = static_cast<int>(slot["rect"][0].get<double>()) + 10; x < slot["rect"][2].get<double>() - 2; ++x) {
        const auto c = shot.at(x, y);
        best = std::max(best, std::min({c[0], c[1], c[2]}));
      }
    return best;
  }

  test::ScopedEnv env_;
};

TEST_F(PluginGuiOverCtl, InsertSlotsNameHostedPluginsAndTheTypedSearchInsertsOne) {
  // The gain plug-in is installed after the program started, and no CLAP
  // plug-in was looked up yet: the typed search offers the scan and does not
  // list it until the CLAP host scans.
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("window.mix");
  copy_gain_plugin();
  click(find_widget("Insert A"));
  input("ui.text", {{"text", "test ga"}});
  const std::string row = "Test Gain — Ostrel tests (CLAP)";
  EXPECT_TRUE(find_widget(row).is_null());
  click(find_widget("Scan CLAP", "button"));
  EXPECT_TRUE(find_widget(row, "selectable_label").is_object());
  EXPECT_TRUE(find_widget("Scan CLAP").is_null()) << "the host has a list now";
  EXPECT_TRUE(find_widget("Scan VST3", "button").is_object()) << "the VST3 host still has none";
  click(find_widget("Insert A"));
  EXPECT_TRUE(find_widget(row).is_null()) << "a second click on the slot closes its picker";

  // A VST3 insert and one whose plug-in is not installed, from a file.
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Vox");
  s.track_by_id(vox)->mixer.sanitize();
  s.track_by_id(vox)->mixer.inserts[1] = model::Insert{kVst3GainId};
  s.track_by_id(vox)->mixer.inserts[2] = model::Insert{"clap:ostrel.test.gone"};
  s.track_by_id(vox)->mixer.inserts[3] = model::Insert{"clap:ostrel.test.synth"};
  const fs::path file = exports_ / "inserts.ostp";
  test::write_text(file, *model::session_to_json(s));
  ok("session.open", {{"path", file.string()}});
  for (int i = 0; i < 2; ++i) (void)call("ui.inspect");

  // Typed text and Enter insert the highlighted first row.
  click(find_widget("Insert A"));
  input("ui.text", {{"text", "test gain"}});
  EXPECT_TRUE(find_widget(row, "selectable_label").is_object());
  input("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(jq_true(saved("typed.ostp"), R"(.tracks[] | select(.name == "Vox") | .mixer.inserts[0:3] | )"
                                           R"(map(.plugin) == ["clap:ostrel.test.gain", ")" +
                                               kVst3GainId + R"(", "clap:ostrel.test.gone"])"));

  // The slots name the plug-ins by their short names; the unknown id stays.
  const json a = find_widget("Insert A"), b = find_widget("Insert B"), c = find_widget("Insert C");
  ASSERT_TRUE(a.is_object() && b.is_object() && c.is_object());
  EXPECT_EQ(label_inside(a)["label"], "Test Gai");
  EXPECT_EQ(label_inside(b)["label"], "Test Gai");
  EXPECT_EQ(label_inside(c)["label"], "clap:ostrel.test.gone");
  // Known names in (214, 214, 214), the unknown id in (150, 150, 152).
  const Picture shot = screenshot("inserts.png");
  EXPECT_GE(brightest_text(shot, a), 190);
  EXPECT_GE(brightest_text(shot, b), 190);
  EXPECT_LE(brightest_text(shot, c), 160);
  EXPECT_GE(brightest_text(shot, c), 120) << "the unknown id is drawn";

  // The hosted instrument in an audio track's inserts shows a second time in
  // the INSTRUMENT section, found through the CLAP registry.
  ok("view.mix_section", {{"section", "instruments"}});
  std::vector<json> d;
  for (const auto& w : widgets())
    if (w["label"] == "Insert D") d.push_back(w);
  ASSERT_EQ(d.size(), 2u);
  for (const auto& w : d) EXPECT_EQ(label_inside(w)["label"], "Test Syn");
}

TEST_F(PluginGuiOverCtl, InstrumentPickerChoosesEditsAndTakesADroppedSample) {
  ok("track.new", {{"kind", "instrument"}, {"name", "Keys"}});
  ok("track.new", {{"kind", "instrument"}, {"name", "Synth"}});
  const std::uint64_t keys = track_id("Keys"), synth = track_id("Synth");
  ok("view.mix_section", {{"section", "instruments"}});
  ok("window.mix");
  auto slots = [&] {
    std::vector<json> out;
    for (const auto& w : widgets())
      if (w["label"] == "Instrument" && w["kind"] == "button") out.push_back(w);
    std::sort(out.begin(), out.end(), [](const json& l, const json& r) { return cx(l) < cx(r); });
    return out;
  };
  ASSERT_EQ(slots().size(), 2u);

  // Keys: the sampler by typed search, then "Edit Parameters…".
  click(slots()[0]);
  input("ui.text", {{"text", "sampler"}});
  input("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(jq_true(saved("sampler.ostp"), R"(.tracks[] | select(.name == "Keys") | .instrument.plugin == "sampler")"));
  EXPECT_EQ(label_inside(slots()[0])["label"], "Sampler");
  click(slots()[0]);
  EXPECT_TRUE(find_widget("Sampler", "label").is_object()) << "the current instrument's name heads the picker";
  const json edit = find_widget("Edit Parameters…", "button");
  ASSERT_TRUE(edit.is_object());
  EXPECT_TRUE(find_widget("Open Plugin Editor").is_null());
  click(edit);
  EXPECT_EQ(plugin_windows().dump(), "[[" + std::to_string(keys) + "," + kAllOnes + "]]");
  EXPECT_TRUE(find_widget("Edit Parameters…").is_null()) << "the picker closed";

  // An audio file dropped on the slot loads into the sampler.
  const fs::path wav = exports_ / "hit.wav";
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 16 " + test::shell_quote(wav.string()) + " synth 0.2 sine 220").ok());
  const json slot = slots()[0];
  const json dropped = call("ui.drop", {{"paths", {wav.string()}}, {"x", cx(slot)}, {"y", cy(slot)}});
  EXPECT_EQ(dropped["ok"], true) << dropped.dump();
  for (int i = 0; i < 3; ++i) (void)call("ui.inspect");
  const fs::path loaded = saved("loaded.ostp");
  EXPECT_TRUE(jq_true(loaded, R"((.tracks[] | select(.name == "Keys") | .instrument.sample) as $s | $s != null and )"
                              R"(([.sources[] | select(.id == $s) | .name] == ["hit"]))"))
      << test::read_text(loaded);
  EXPECT_EQ(call("ui.inspect")["result"]["ui"]["status"], "hit loaded into the sampler");
  // Paths outside the control policy are refused before anything happens.
  const json refused = call("ui.drop", {{"paths", {(tmp_ / "elsewhere.wav").string()}}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();

  // Synth: the test CLAP instrument found by the search.
  ok("engine.clap_plugins", {{"rescan", true}});
  click(slots()[1]);
  input("ui.text", {{"text", "synth"}});
  // Built-ins by name, then the hosted instrument; no effect is offered.
  // The picker's rows (the track list at the left has rows too).
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& w : widgets())
    if (w["kind"] == "selectable_label" && w["rect"][0] >= slots()[1]["rect"][0])
      rows.emplace_back(cy(w), w["label"].get<std::string>());
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.second);
  EXPECT_EQ(labels, (std::vector<std::string>{"Drum Synth", "Subtractive Synth", "Test Synth — Ostrel tests (CLAP)"}));
  input("ui.key", {{"key", "Down"}});
  input("ui.key", {{"key", "Down"}});
  input("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(jq_true(saved("synth.ostp"),
                      R"(.tracks[] | select(.name == "Synth") | .instrument.plugin == "clap:ostrel.test.synth")"));
  EXPECT_EQ(label_inside(slots()[1])["label"], "Test Syn");

  // A hosted instrument: a click opens its parameter window, not the picker;
  // a right-click opens the picker, headed by its name, without "Edit
  // Parameters…".
  click(slots()[1]);
  EXPECT_EQ(plugin_windows().dump(), "[[" + std::to_string(keys) + "," + kAllOnes + "],[" + std::to_string(synth) +
                                         "," + kAllOnes + "]]");
  EXPECT_TRUE(find_widget("Test Synth", "label").is_null());
  click(slots()[1], "secondary");
  EXPECT_TRUE(find_widget("Test Synth", "label").is_object());
  EXPECT_TRUE(find_widget("Edit Parameters…").is_null());
  input("ui.key", {{"key", "Escape"}});

  // The Edit track header's Instrument field opens the same picker.
  ok("window.edit");
  ok("track.height", {{"tracks", {keys}}, {"height", 132}});
  // The row as the Edit window lays it out in a later frame.
  json row = nullptr, layout;
  for (int i = 0; i < 20 && !row.is_array(); ++i) {
    layout = call("ui.inspect")["result"]["edit_layout"];
    for (const auto& r : layout["rows"])
      if (r[0] == keys && r[1][3] == 132) row = r[1];
  }
  ASSERT_TRUE(row.is_array()) << layout.dump();
  // The field spans (30, 75) to (122, 92) of the header.
  input("ui.click", {{"x", row[0].get<double>() + 76}, {"y", row[1].get<double>() + 83}});
  EXPECT_TRUE(find_widget("Sampler", "label").is_object());
  EXPECT_TRUE(find_widget("Edit Parameters…", "button").is_object());
  input("ui.text", {{"text", "drum"}});
  input("ui.key", {{"key", "Enter"}});
  EXPECT_TRUE(jq_true(saved("drums.ostp"), R"(.tracks[] | select(.name == "Keys") | .instrument.plugin == "drum_synth")"));
}

// The peak level in dB that sox's stats effect reports for its input
// (`inputs`: one file, or a mix of files with their volumes).
std::optional<double> sox_peak_db(const std::string& inputs) {
  const auto r = test::run("sox " + inputs + " -n stats 2>&1");
  std::smatch m;
  static const std::regex peak(R"(Pk lev dB\s+(-inf|-?[0-9.]+))");
  if (!std::regex_search(r.out, m, peak)) return std::nullopt;
  return m[1] == "-inf" ? -1000.0 : std::stod(m[1]);
}

TEST_F(PluginGuiOverCtl, BounceCarriesTheHostedGainPluginsAudio) {
  copy_gain_plugin();
  model::Session s = model::default_session();
  s.name = "gain";
  const auto gtr = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Stereo, "Gtr");
  model::Source src = add_tone_source(s, 48000);
  s.sources.back().channels = 2;
  src.channels = 2;
  add_tone_clip(s, gtr, src.id, 0, 48000);
  model::Track& track = *s.track_by_id(gtr);
  track.mixer.sanitize();
  model::Insert gain{"clap:ostrel.test.gain"};
  gain.params["1"] = -6.0f;  // the gain in dB
  track.mixer.inserts[0] = gain;
  const fs::path file = exports_ / "gain.ostp";
  test::write_text(file, *model::session_to_json(s));
  const fs::path tone = exports_ / src.path;
  fs::create_directories(tone.parent_path());
  ASSERT_TRUE(test::run("sox -n -r 48000 -c 2 -b 24 " + test::shell_quote(tone.string()) +
                        " synth 1 sine 440 sine 660 vol 0.5")
                  .ok());
  ok("session.open", {{"path", file.string()}});

  const fs::path bounce = exports_ / "bounce.wav";
  ok("file.bounce_mix", {{"path", bounce.string()}, {"bit_depth", "32f"}, {"start", 0}, {"end", 48000}});
  const fs::path reference = tmp_ / "reference.wav";
  ASSERT_TRUE(test::run("sox " + test::shell_quote(tone.string()) + " -e floating-point -b 32 " +
                        test::shell_quote(reference.string()) + " vol -6dB")
                  .ok());
  // The bounce minus the reference peaks below 1e-6 (-120 dB).
  const auto difference = sox_peak_db("-m -v 1 " + test::shell_quote(bounce.string()) + " -v -1 " +
                                      test::shell_quote(reference.string()));
  ASSERT_TRUE(difference.has_value());
  EXPECT_LE(*difference, -120.0);
  const auto level = sox_peak_db(test::shell_quote(bounce.string()));
  ASSERT_TRUE(level.has_value());
  EXPECT_NEAR(*level, -12.04, 0.05) << "the tone at half scale, 6 dB down";
}

// The VST3 test plug-in's editor asks for a size of no height when it opens
// and resizes its own window, on its own X connection, to what it is told.
// Plug-ins are loaded for playback (on the sound device or the silent
// clock): their editors open from there.
class PluginEditorXErrorOverCtl : public PluginGuiOverCtl {
 protected:
  PluginEditorXErrorOverCtl() {
    env_.set("OSTREL_TEST_VST3_EDITOR_ZERO_HEIGHT", "1");
    start_options_.audio = true;
  }
};

// Mended: the X server's refusal of the editor's request (BadValue of
// ConfigureWindow) reached Xlib's default handler, which ended the whole
// program and the unsaved work with it. The error is logged and the program
// goes on, the plug-in inserted.
TEST_F(PluginEditorXErrorOverCtl, AnEditorsRefusedXRequestIsLoggedAndTheProgramGoesOn) {
  ok("track.new", {{"name", "Vox"}, {"format", "stereo"}});
  ok("window.mix");
  ok("engine.vst3_plugins", {{"rescan", true}});
  // Inserted from the picker, the plug-in's editor opens at once.
  click(find_widget("Insert A"));
  input("ui.text", {{"text", "test gain"}});
  ASSERT_TRUE(find_widget("Test Gain — Ostrel Tests (VST3)", "selectable_label").is_object());
  input("ui.key", {{"key", "Enter"}});
  // The program still answers, frames after the editor opened.
  for (int i = 0; i < 3; ++i) {
    const json reply = call("ui.inspect");
    ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << program_.stderr_text();
  }
  const fs::path log = tmp_ / "config" / "logs" / "ostrel.log";
  const std::string refused =
      "the X server refused a request, and the program goes on: BadValue (integer parameter out of range for "
      "operation) (error 2), request X_ConfigureWindow 12.0, value 0x0";
  EXPECT_TRUE(eventually([&] { return test::read_text(log).find(refused) != std::string::npos; }))
      << call("ui.inspect")["result"]["ui"]["status"] << "\n" << test::read_text(log) << program_.stderr_text();
  EXPECT_TRUE(jq_true(saved("inserted.ostp"),
                      R"(.tracks[] | select(.name == "Vox") | .mixer.inserts[0].plugin == ")" + kVst3GainId + "\""));
  EXPECT_EQ(program_.stderr_text().find("X Error of failed request"), std::string::npos) << program_.stderr_text();
}

}  // namespace
}  // namespace e2e_plugin_gui_test
}  // namespace ostrel::e2e
