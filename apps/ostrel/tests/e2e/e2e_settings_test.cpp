// Every transport, view, view option, options and setup command sent to the
// real program over its control port, then the session saved into Exports
// and opened again from disk: the settings reads must answer as before.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_settings_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

// Parameters for the commands that take any; the rest run with {}. "@OTHER@"
// stands for the session file the import reads.
const char* const kParams = R"({
  "transport.play": {"from": 1000},
  "transport.rewind": {"seconds": 0.5},
  "transport.fast_forward": {"seconds": 2},
  "transport.locate": {"at": {"seconds": 1.5}},
  "view.zoom_by": {"factor": 4, "x": 0},
  "view.zoom_set": {"samples_per_px": 300},
  "view.zoom_preset": {"preset": 4},
  "view.zoom_to_selection": {"width_px": 480},
  "view.scroll": {"to": 5000},
  "view.waveform_zoom": {"value": 3},
  "view.ruler": {"ruler": "key"},
  "view.main_counter": {"format": "timecode"},
  "view.grid": {"lines": false, "value": "1/8t"},
  "view.nudge": {"value": {"frames": 25}},
  "options.live_punch": {"value": true},
  "options.delay_compensation": {"value": false},
  "options.armed_punch": {"value": true},
  "options.scrolling": {"mode": "center"},
  "options.solo_mode": {"mode": "afl", "xor": true},
  "options.keyboard_focus": {"focus": "clips"},
  "options.pre_roll": {"length": 48000},
  "options.post_roll": {"length": {"seconds": 0.5}},
  "setup.session": {"bit_depth": "16", "frame_rate": "29.97 drop", "name": "Renamed", "timecode_start": 4800},
  "options.prepare_overwrite_punch_tracks": {"track": "Gtr"},
  "setup.hardware": {"buffer_size": 100, "device": " Card "},
  "setup.playback_engine": {"delay_compensation": false},
  "setup.disk_allocation": {"path": "Rec"},
  "setup.peripherals": {"settings": {"port": "COM3", "rate": 9600}},
  "setup.io": {"action": "create_bus", "name": " FX "},
  "setup.current_timecode": {"timecode": "01:00:00:00"},
  "setup.current_feet_frames": {"feet_frames": "12+08"},
  "setup.external_timecode_offset": {"frames": 2},
  "setup.video_sync_offset": {"samples": 100},
  "setup.click_countoff": {"countoff_bars": 40, "only_during_record": true, "volume_db": -100},
  "setup.keyboard_shortcuts": {"filter": "zoom"},
  "setup.midi_studio": {"devices": ["A", "B"]},
  "setup.midi_beat_clock": {"destination": "Out", "enabled": true, "offset": 20000000},
  "setup.midi_input_filter": {"filter": ["notes", "cc"]},
  "setup.midi_input_devices": {"enable": ["Port=1"]},
  "setup.transcription_settings": {"enabled": true, "language": "de"},
  "file.import_session_data": {"path": "@OTHER@"}
})";

// Each id here is sent with empty parameters by reads(), and its answer is compared before the
// save and after the reopen. Most of these ids also have an entry in kParams:
// "setup.disk_allocation" is first run with the path "Rec", then asked again with {} to see what
// the session holds. A setting whose command is not in this list is run but not compared.
const char* const kReads[] = {
    "setup.preferences",       "view.flags",           "setup.io",
    "setup.hardware",          "setup.click_countoff", "setup.disk_allocation",
    "setup.peripherals",       "setup.midi_studio",    "setup.midi_beat_clock",
    "setup.midi_input_filter", "setup.midi_input_devices", "setup.transcription_settings",
    "setup.external_timecode_offset", "setup.video_sync_offset"};

// Picks the ids the test runs from the program's full listing. The exclusions have to come first:
// "view.mix_section" would otherwise pass on its "view." prefix.
bool in_settings_groups(const std::string& id) {
  // Commands of other groups that share the prefixes: the surround group's
  // main format and the window's own view commands.
  for (const char* other : {"setup.main_format", "view.mix_section", "view.scroll_into_view"})
    if (id == other) return false;
  // rfind with position 0 matches only at the start of the id, so a prefix that occurs further
  // along does not count.
  for (const char* prefix : {"transport.", "view.", "options.", "setup."})
    if (id.rfind(prefix, 0) == 0) return true;
  return id == "file.import_session_data";
}

// Another session for the import: a MIDI track sending to a bus.
void write_other_session(const fs::path& path) {
  using namespace ostrel;
  model::Session other = model::default_session();
  auto stereo = model::ChannelFormat(model::ChannelFormat::Layout::Stereo);
  std::uint64_t bus = *other.ensure_bus("Verb", stereo);
  std::uint64_t bass = *other.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Bass");
  // The send slots must exist before slot 0 is assigned on the next line, hence the resize first.
  other.track_by_id(bass)->mixer.sends.resize(10);
  other.track_by_id(bass)->mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus)};
  test::write_text(path, *model::session_to_json(other));
}

class SettingsOverCtl : public ::testing::Test {
 protected:
  // The order matters: the exports folder exists before the program starts, and the port to
  // connect to is asked for only once start() has returned an empty error text.
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("jq");
    exports_ = tmp_ / "config" / "Exports";
    fs::create_directories(exports_);
    const std::string error = program_.start(tmp_.path(), tmp_ / "config");
    ASSERT_TRUE(error.empty()) << error;
    conn_ = std::make_unique<Conn>(program_.port());
    ASSERT_TRUE(conn_->ok());
  }

  // Sends one request as a single line and waits up to 60 seconds for one line back. The reply's
  // id is not compared with the request's, so requests must go strictly one at a time on this
  // connection. Without a reply the result is a null json, on which a caller's reply["ok"] is null
  // and fails its check instead of throwing.
  json call(const std::string& method, const json& params) {
    json req = {{"id", ++next_id_}, {"method", method}, {"params", params}};
    EXPECT_TRUE(conn_->send(req.dump() + "\n"));
    auto line = conn_->line(60s);
    EXPECT_TRUE(line.has_value()) << "no reply to " << method << "\n" << program_.stderr_text();
    return line ? json::parse(*line, nullptr, false) : json();
  }
  json command(const std::string& id, const json& params = json::object()) {
    return call("command", {{"command", id}, {"params", params}});
  }
  // For steps that must succeed: a refusal is recorded as a failure but the test goes on, and the
  // result returned is then null if the reply has none.
  json ok(const std::string& id, const json& params = json::object()) {
    json reply = command(id, params);
    EXPECT_EQ(reply["ok"], true) << id << " " << params.dump() << ": " << reply.dump();
    return reply["result"];
  }

  // The settings reads, each normalised by jq so key order cannot matter.
  std::map<std::string, std::string> reads() {
    // Keyed by command id, so two passes can be compared entry by entry. The scratch file is
    // overwritten for each id; only jq's output is kept.
    std::map<std::string, std::string> out;
    for (const char* id : kReads) {
      const fs::path file = tmp_ / "read.json";
      ostrel::test::write_text(file, ok(id).dump());
      auto r = ostrel::test::run("jq -S . " + ostrel::test::shell_quote(file.string()));
      EXPECT_TRUE(r.ok()) << id << ": " << r.out;
      out[id] = r.out;
    }
    return out;
  }

  // Members are destroyed in reverse order: the connection closes first, then the program goes,
  // and the temporary folder it works in is removed last. Keep this order when adding members.
  ostrel::test::TempDir tmp_{"ostrel-e2e-settings"};
  fs::path exports_;
  Program program_;
  std::unique_ptr<Conn> conn_;
  int next_id_ = 0;
};

TEST_F(SettingsOverCtl, EveryCommandThenSaveAndOpenKeepTheSettings) {
  // The tracks, bus and selection the parameters name.
  ok("track.new", {{"name", "Gtr"}, {"format", "stereo"}});
  ok("track.new", {{"name", "Vox"}, {"format", "mono"}});
  ok("track.new", {{"name", "Keys"}, {"kind", "midi"}});
  ok("mix.new_bus", {{"name", "Drums"}});
  const fs::path other = exports_ / "other.ostp";
  write_other_session(other);

  std::string params_text = kParams;
  // The 7 is the length of "@OTHER@", and only the first occurrence is replaced. The path goes in
  // unescaped before the text is parsed, so it must hold no quote or backslash.
  params_text.replace(params_text.find("@OTHER@"), 7, other.string());
  const json params = json::parse(params_text);

  // This is a method of its own, not an id wrapped in "command". The rows' order in the listing is
  // also the order the commands run in below.
  const json listing = call("engine.commands", json::object());
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  std::vector<std::string> ids;
  for (const auto& row : listing["result"])
    if (in_settings_groups(row["id"])) ids.push_back(row["id"]);
  // Adding or removing a command in these groups changes this count, which makes whoever does it
  // decide whether the command needs parameters in kParams.
  EXPECT_EQ(ids.size(), 164u);
  // The check the other way round: a misspelt or renamed key in kParams would otherwise go
  // unnoticed, its command quietly running with {}.
  for (const auto& [id, p] : params.items())
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " is not listed";

  for (const auto& id : ids) {
    // The contains() test is needed because params is const, and operator[] on a const json must
    // not be given a missing key.
    const json p = params.contains(id) ? params[id] : json::object();
    const json reply = command(id, p);
    if (id == "options.prepare_overwrite_punch_tracks") {
      // Nothing was recorded onto Gtr, so there may be nothing to prepare;
      // either way the program answers.
      EXPECT_TRUE(reply.contains("ok")) << reply.dump();
      continue;
    }
    EXPECT_EQ(reply["ok"], true) << id << " " << p.dump() << ": " << reply.dump();
  }
  // The import brought the other session's track and bus.
  const json info = ok("file.get_info");
  // The quotes are part of the search, so only a complete string "Bass" matches, not a longer name
  // that contains it.
  EXPECT_NE(info.dump().find("\"Bass\""), std::string::npos) << info.dump();

  // Taken after the whole run, so it holds the combined effect of the commands, including any that
  // changed a setting an earlier one had set.
  const auto before = reads();
  const fs::path file = exports_ / "settings.ostp";
  ok("session.save_as", {{"path", file.string()}, {"replace", true}});
  // With -e, jq also fails on a file whose value is null or false, so this asks for more than
  // valid JSON before the file is opened again.
  ASSERT_TRUE(ostrel::test::run("jq -e . " + ostrel::test::shell_quote(file.string()) + " >/dev/null").ok());
  ok("session.open", {{"path", file.string()}});
  EXPECT_EQ(ok("engine.history")["undo"].size(), 0u) << "a fresh load starts without undo";
  const auto after = reads();
  // Compares the sorted text of each read. Both maps were filled from kReads, so at() finds every
  // id.
  for (const char* id : kReads) EXPECT_EQ(after.at(id), before.at(id)) << id;
}

}  // namespace
}  // namespace e2e_settings_test
