// Every transport, view, view option, options and setup command, run once
// with representative parameters; the changed field must survive the
// session file writer and reader, and the journal and undo stack must follow
// the command's flags.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/groups.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "settings_fixture.hpp"

namespace settings_round_trip_test {

using namespace ostrel;
using namespace ostrel::engine;
using ostrel::engine::testing::settings_session;

namespace {

using Probe = std::function<Json(const model::Session&)>;
using Code = TransportRequest::Code;

// One table line: the command to run, its parameters and what must be seen afterwards. Rows are
// brace-initialised in member order, so queue and unchanged may be left off the end. A queue left
// off still counts: it is the empty list, and the test then requires that the command sent no
// transport request.
struct Row {
  std::string id;
  Json params;
  Probe probe;         // what the command changes; null: only the queue
  Json expected;       // the probe's value after the command
  std::vector<TransportRequest> queue{};
  bool unchanged = false;  // a read: the probe's value was already there
};

// Reads the field from the JSON form of the edit state, so expected values are written as that
// form spells them, such as "Timecode" for a counter. at() throws on an unknown key, so a misspelt
// name cannot pass as null. The key is captured by value because the probe outlives this call.
Probe edit_field(std::string key) {
  return [key](const model::Session& s) { return edit_state_to_json(s.edit).at(key); };
}
// Collects the matching flags in the container's own order, not the order of the command's
// parameters: the MIDI filter row passes notes, cc and expects cc first. An empty prefix matches
// every flag, which the keyboard shortcuts row uses to show that no flag moved.
Probe flags_with(std::string prefix) {
  return [prefix](const model::Session& s) {
    Json a = Json::array();
    for (const auto& f : s.edit.flags) {
      if (f.starts_with(prefix)) a.push_back(f);
    }
    return a;
  };
}
// A key that was not set reads as null instead of failing. That lets the same probe run on the
// session before the command, where null differs from the number expected later.
Probe value_of(std::string key) {
  return [key](const model::Session& s) {
    auto it = s.edit.values.find(key);
    return it == s.edit.values.end() ? Json(nullptr) : Json(it->second);
  };
}
// Gives playhead, selection start and selection end in that order. It shows whether a move
// collapsed the selection: rewind expects 24000 three times, while locate expects 72000 with 48000
// to 96000 kept.
Probe cursor() {
  return [](const model::Session& s) {
    return Json{s.edit.playhead, s.edit.selection.start, s.edit.selection.end};
  };
}
Probe zoom() {
  return [](const model::Session& s) { return Json{s.edit.zoom.samples_per_px, s.edit.zoom.scroll}; };
}
// Joins two probes into a two-element array, so one row can check two fields. The expected value
// must have the same nesting, with the result of a first.
Probe both(Probe a, Probe b) {
  return [a, b](const model::Session& s) { return Json{a(s), b(s)}; };
}

// Writes the session to text and reads it back. A failed read is reported here and gives an empty
// session, so the caller goes on to its comparisons.
model::Session reload(const model::Session& s) {
  auto text = model::session_to_json(s);
  EXPECT_TRUE(text.has_value());
  auto back = model::session_from_json(*text);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().display());
  return back ? *back : model::Session{};
}

// The fixture with two choices away from their defaults, so that a reset
// has something to undo.
model::Session start_session() {
  model::Session s = settings_session();
  // With click on, options.click run without parameters has to turn it off, and the reset row has
  // to do so as well. Both rows expect false, so starting from false would trip the check that
  // something changed.
  s.edit.click = true;
  s.edit.flags.insert("edit_view.io");
  s.edit.flags.insert("expanded_send.c");
  // Neither waveform style, so that choosing either one is a change.
  s.edit.flags.erase("waveform.peak");
  return s;
}

// A session file for the import row: one MIDI track sending to a bus.
std::filesystem::path write_other_session(const test::TempDir& dir) {
  model::Session other = model::default_session();
  auto stereo = model::ChannelFormat(model::ChannelFormat::Layout::Stereo);
  // The bus is made before the track because the send below needs its id. The import row then
  // looks for both by name, "Bass" among the tracks and "Verb" among the busses.
  std::uint64_t bus = *other.ensure_bus("Verb", stereo);
  std::uint64_t bass = *other.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Bass");
  // The slots must exist before slot 0 is assigned, since indexing does not grow a vector.
  other.track_by_id(bass)->mixer.sends.resize(10);
  other.track_by_id(bass)->mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus)};
  auto path = dir / "other.ostp";
  // The import command opens this path when it runs, so the caller has to keep the directory until
  // the table has been worked through.
  test::write_text(path, *model::session_to_json(other));
  return path;
}

// Expected values are worked out from the fixture at 48000 samples a second, so changing its clip,
// selection or rate means recomputing them. Rewind and fast forward count from the selection
// start, not from the playhead at 0: 48000 - 0.5 * 48000 = 24000 and 48000 + 2 * 48000 = 144000.
// Go to end gives the end of the clip, 48000 + 96000 = 144000.
std::vector<Row> rows(const std::filesystem::path& other_file) {
  // Empty parameters. For the on/off options this means flip the current value, so the expected
  // result depends on the starting state; for setup.preferences it is a plain read.
  const Json E = Json::object();
  // Keeps the session's track order, so the import row also checks that "Bass" lands after the
  // three tracks already there.
  auto names = [](const model::Session& s) {
    Json a = Json::array();
    for (const auto& t : s.tracks) a.push_back(t.name);
    return a;
  };
  auto bus_names = [](const model::Session& s) {
    Json a = Json::array();
    for (const auto& b : s.busses) a.push_back(b.name);
    return a;
  };
  // Zooming in or out holds the selection start at its pixel. At 1024 samples per pixel, 48000
  // sits at 46.875; at 512 a scroll of 24000 keeps it there, while 2048 would need -48000 and
  // stops at 0. The timecode and feet rows set the value at the selection start, so the session
  // start lies one second earlier: 3600 * 48000 - 48000 = 172752000 samples, and 12 * 16 + 8 - 30
  // = 170 frames. In these braces a list made up of pairs that each begin with a string becomes a
  // JSON object, otherwise an array.
  return {
      // Transport.
      {"transport.play", {{"from", 1000}}, nullptr, nullptr, {{Code::Locate, 1000}, {Code::Play, 0}}},
      {"transport.stop", E, nullptr, nullptr, {{Code::Stop, 0}}},
      {"transport.toggle", E, nullptr, nullptr, {{Code::TogglePlay, 0}}},
      {"transport.record", E, nullptr, nullptr, {{Code::Record, 0}}},
      {"transport.pause", E, nullptr, nullptr, {{Code::Pause, 0}}},
      {"transport.half_speed", E, nullptr, nullptr, {{Code::HalfSpeed, 0}}},
      {"transport.play_selection", E, nullptr, nullptr, {{Code::PlaySelection, 0}}},
      {"transport.rtz", E, cursor(), {0, 0, 0}, {{Code::Locate, 0}}},
      {"transport.go_to_end", E, cursor(), {144000, 144000, 144000}, {{Code::Locate, 144000}}},
      {"transport.rewind", {{"seconds", 0.5}}, cursor(), {24000, 24000, 24000}, {{Code::Locate, 24000}}},
      {"transport.fast_forward", {{"seconds", 2}}, cursor(), {144000, 144000, 144000}, {{Code::Locate, 144000}}},
      {"transport.locate", {{"at", {{"seconds", 1.5}}}}, cursor(), {72000, 48000, 96000}, {{Code::Locate, 72000}}},
      {"transport.status", E, cursor(), {0, 48000, 96000}, {}, true},
      // View.
      {"view.zoom_in", E, zoom(), {512.0, 24000}},
      {"view.zoom_out", E, zoom(), {2048.0, 0}},
      {"view.zoom_by", {{"factor", 4}, {"x", 0}}, zoom(), {256.0, 0}},
      {"view.zoom_set", {{"samples_per_px", 300}}, zoom(), {300.0, 0}},
      {"view.zoom_preset", {{"preset", 4}}, zoom(), {4096.0, 0}},
      {"view.zoom_to_selection", {{"width_px", 480}}, zoom(), {100.0, 48000}},
      {"view.zoom_fit", E, zoom(), {1260.0, 0}},
      {"view.scroll", {{"to", 5000}}, zoom(), {1024.0, 5000}},
      {"view.waveform_zoom", {{"value", 3}}, edit_field("zoom"), nullptr},
      {"view.ruler", {{"ruler", "key"}}, edit_field("rulers"),
       {"bars_beats", "min_secs", "tempo", "meter", "markers", "key"}},
      {"view.main_counter", {{"format", "timecode"}}, edit_field("main_counter"), "Timecode"},
      {"view.sub_counter", E, edit_field("sub_counter"), nullptr},
      {"view.grid", {{"value", "1/8t"}, {"lines", false}}, both(edit_field("grid"), edit_field("grid_lines")),
       {{{"Note", {{"value", "Eighth"}, {"dotted", false}, {"triplet", true}}}}, false}},
      {"view.grid_lines", E, edit_field("grid_lines"), false},
      {"view.nudge", {{"value", {{"frames", 25}}}}, edit_field("nudge"), {{"Frames", 25}}},
      {"view.zoom_toggle", E,
       [](const model::Session& s) {
         const auto& t = *s.track_by_name("Gtr");
         // Three effects in one value: an earlier view is held for toggling back, the selected
         // track "Gtr" has its new height, and the zoom is 40 samples per pixel, which spreads the
         // 48000 selected samples over 1200 pixels.
         return Json{s.edit.zoom_toggle.has_value(), track_height_to_json(t.height), s.edit.zoom.samples_per_px};
       },
       {true, {{"Fit", 599}}, 40.0}},
      // Options.
      {"options.loop_record", E, edit_field("loop_record"), true},
      {"options.live_punch", {{"value", true}}, edit_field("live_punch"), true},
      {"options.pre_post_roll", E, edit_field("pre_post_roll"), true},
      {"options.loop_playback", E, edit_field("loop_playback"), true},
      {"options.link_timeline_edit", E, edit_field("link_timeline_edit"), false},
      {"options.link_track_edit", E, edit_field("link_track_edit"), true},
      {"options.insertion_follows_playback", E, edit_field("insertion_follows_playback"), true},
      {"options.tab_to_transient", E, edit_field("tab_to_transient"), true},
      {"options.mirrored_midi", E, edit_field("mirrored_midi"), true},
      {"options.automation_follows_edit", E, edit_field("automation_follows_edit"), false},
      {"options.markers_follow_edit", E, edit_field("markers_follow_edit"), true},
      {"options.layered_editing", E, edit_field("layered_editing"), true},
      {"options.click", E, edit_field("click"), false},
      {"options.countoff", E, edit_field("countoff"), true},
      {"options.midi_merge", E, edit_field("midi_merge"), true},
      {"options.pre_fader_metering", E, edit_field("pre_fader_metering"), true},
      {"options.delay_compensation", {{"value", false}}, edit_field("delay_compensation"), false},
      {"options.destructive_record", E, edit_field("record_mode"), "destructive"},
      {"options.armed_punch", {{"value", true}}, edit_field("record_mode"), "armed_punch"},
      {"options.scrolling", {{"mode", "center"}}, edit_field("scrolling"), "center"},
      {"options.solo_mode", {{"mode", "afl"}, {"xor", true}}, edit_field("solo_mode"), "afl+xor"},
      {"options.keyboard_focus", {{"focus", "clips"}}, edit_field("keyboard_focus"), "clips"},
      {"options.pre_roll", {{"length", 48000}}, edit_field("pre_roll"), 48000},
      {"options.post_roll", {{"length", {{"seconds", 0.5}}}}, edit_field("post_roll"), 24000},
      {"setup.session",
       {{"frame_rate", "29.97 drop"}, {"bit_depth", "16"}, {"timecode_start", 4800}, {"name", "Renamed"}},
       [](const model::Session& s) {
         // Uses the label and JSON forms, so the input spellings "29.97 drop" and "16" must come
         // back as "29.97 Drop" and "Int16". The start timecode is in samples and stays 4800.
         return Json{frame_rate_label(s.frame_rate), bit_depth_to_json(s.bit_depth), s.timecode_start, s.name};
       },
       {"29.97 Drop", "Int16", 4800, "Renamed"}},
      {"setup.preferences", E, edit_field("pre_roll"), 96000, {}, true},
      {"setup.reset_edit_state", E, both(edit_field("click"), flags_with("edit_view.")), {false, Json::array()}},
      // Setup.
      {"options.prepare_overwrite_punch_tracks", {{"track", "Gtr"}}, flags_with("options.dpe"),
       Json::array({"options.dpe_prepared"})},
      {"setup.hardware", {{"buffer_size", 100}, {"device", " Card "}},
       both(value_of("engine.buffer_size"), flags_with("engine.")), {128.0, Json::array({"engine.device=Card"})}},
      {"setup.playback_engine", {{"delay_compensation", false}}, edit_field("delay_compensation"), false},
      {"setup.disk_allocation", {{"path", "Rec"}}, flags_with("disk."), Json::array({"disk.root=Rec"})},
      {"setup.peripherals", {{"settings", {{"rate", 9600}, {"port", "COM3"}}}},
       both(value_of("peripherals.rate"), flags_with("peripherals.")), {9600.0, Json::array({"peripherals.port=COM3"})}},
      {"setup.io", {{"action", "create_bus"}, {"name", " FX "}}, bus_names, {"Drums", "FX"}},
      {"setup.current_timecode", {{"timecode", "01:00:00:00"}}, [](const model::Session& s) { return Json(s.timecode_start); },
       172752000},
      {"setup.current_feet_frames", {{"feet_frames", "12+08"}}, value_of("feet_frames.start"), 170.0},
      {"setup.external_timecode_offset", {{"frames", 2}}, value_of("sync.external_offset"), 3200.0},
      {"setup.video_sync_offset", {{"samples", 100}}, value_of("video.sync_offset"), 100.0},
      {"setup.click_countoff", {{"volume_db", -100}, {"countoff_bars", 40}, {"only_during_record", true}},
       [](const model::Session& s) {
         // The inputs lie outside the accepted ranges on purpose: -100 dB is held at -60 and 40
         // bars at 16. Other setup rows do likewise, with a buffer size of 100 becoming 128 and a
         // beat clock offset of 20000000 becoming 10000000.
         return Json{value_of("click.volume_db")(s), s.edit.countoff_bars, s.edit.has_flag("click.only_during_record")};
       },
       {-60.0, 16, true}},
      {"setup.keyboard_shortcuts", {{"filter", "zoom"}}, flags_with(""), nullptr, {}, true},
      {"setup.midi_studio", {{"devices", {"A", "B"}}}, flags_with("midi.studio"), Json::array({"midi.studio.devices=A|B"})},
      {"setup.midi_beat_clock", {{"enabled", true}, {"offset", 20000000}, {"destination", "Out"}},
       both(value_of("midi.beat_clock.offset"), flags_with("midi.beat_clock")),
       {10000000.0, {"midi.beat_clock", "midi.beat_clock.destination=Out"}}},
      {"setup.midi_input_filter", {{"filter", {"notes", "cc"}}}, flags_with("midi.filter."),
       {"midi.filter.cc", "midi.filter.notes"}},
      {"setup.midi_input_devices", {{"enable", {"Port=1"}}}, flags_with("midi.input."), Json::array({"midi.input.Port1"})},
      {"setup.transcription_settings", {{"enabled", true}, {"language", "de"}}, flags_with("transcription."),
       {"transcription.enabled", "transcription.language=de"}},
      {"file.import_session_data", {{"path", other_file.string()}}, both(names, bus_names),
       {{"Gtr", "Vox", "Keys", "Bass"}, {"Drums", "Verb"}}},
  };
}

// Gathers the commands under test as copies. Both the flag test and the persistence test walk this
// list, so a command added to one of these groups is picked up by both.
std::vector<CommandSpec> five_groups() {
  std::vector<CommandSpec> out;
  for (auto group : {cmd::transport_commands(), cmd::view_commands(), cmd::view_more_commands(),
                     cmd::options_commands(), cmd::setup_more_commands()}) {
    // Moving is fine here because group is the loop's own copy of the list.
    for (auto& s : group) out.push_back(std::move(s));
  }
  // This command is in none of the five groups, so it is fetched from the registry. It brings 13 +
  // 15 + 80 + 27 + 28 = 163 up to the 164 checked below; if it joined a group, the duplicate id
  // check would fail.
  out.push_back(*find_command("view.zoom_toggle"));
  return out;
}

}  // namespace

// Pins the size of each group and the flags of each command. Adding or removing a command means
// changing its group's count here and the total of 164 in this test and the next; a command that
// is undoable, viewport-only or a query must also be entered in the matching set.
TEST(SettingsCommands, GroupsCountsAndFlags) {
  EXPECT_EQ(cmd::transport_commands().size(), 13u);
  EXPECT_EQ(cmd::view_commands().size(), 15u);
  EXPECT_EQ(cmd::view_more_commands().size(), 80u);
  EXPECT_EQ(cmd::options_commands().size(), 27u);
  EXPECT_EQ(cmd::setup_more_commands().size(), 28u);
  const std::set<std::string_view> undoable{"options.prepare_overwrite_punch_tracks", "setup.io",
                                            "setup.current_timecode", "file.import_session_data", "setup.session"};
  const std::set<std::string_view> viewport{"view.zoom_in",      "view.zoom_out",         "view.zoom_by",
                                            "view.zoom_set",     "view.zoom_preset",      "view.zoom_to_selection",
                                            "view.zoom_fit",     "view.scroll",           "view.waveform_zoom"};
  const std::set<std::string_view> query{"view.flags", "setup.keyboard_shortcuts"};
  std::set<std::string_view> ids;
  for (const auto& s : five_groups()) {
    EXPECT_TRUE(ids.insert(s.id).second) << s.id;
    EXPECT_EQ(s.undoable, undoable.count(s.id) == 1) << s.id;
    EXPECT_EQ(s.viewport, viewport.count(s.id) == 1) << s.id;
    // Journaling is the default: a command goes unjournaled exactly when it is listed as viewport
    // or query. Plain reads such as transport.status are therefore journaled too.
    EXPECT_EQ(s.journaled, !viewport.count(s.id) && !query.count(s.id)) << s.id;
    // Compares addresses, not contents: the lookup must return the registry's own first entry with
    // this id.
    EXPECT_EQ(find_command(s.id), &*std::find_if(registry().begin(), registry().end(),
                                                 [&](const CommandSpec& r) { return r.id == s.id; }));
  }
  EXPECT_EQ(ids.size(), 164u);
  // Shortcut and menu rows the tables give.
  EXPECT_EQ(find_command("transport.play_selection")->menu, (std::vector<std::string_view>{"Edit", "Selection"}));
  EXPECT_EQ(find_command("transport.record")->shortcut, std::optional<std::string_view>("Cmd+Space"));
  EXPECT_EQ(find_command("setup.session")->shortcut, std::optional<std::string_view>("Cmd+2"));
  EXPECT_EQ(find_command("setup.midi_studio")->menu, (std::vector<std::string_view>{"Setup", "MIDI"}));
  EXPECT_EQ(find_command("view.midi_editor_clip_effects")->menu,
            (std::vector<std::string_view>{"View", "Other Displays", "Lower Dock", "MIDI Editor"}));
  EXPECT_TRUE(find_command("options.countoff")->menu.empty());
  EXPECT_EQ(find_command("file.import_session_data")->shortcut, std::optional<std::string_view>("Alt+Shift+I"));
  EXPECT_EQ(find_command("view.flags")->params, "{prefix?} \u2014 lists the view/option flags that are on");
}

// Runs each command on its own engine and compares one probe on three sessions: before, after, and
// after a trip through the file. Commands with a row take parameters and expectations from it; for
// the others these are derived from the command's reply.
TEST(SettingsCommands, EveryCommandPersistsThroughTheSessionFile) {
  test::TempDir dir;
  auto table = rows(write_other_session(dir));
  std::map<std::string, const Row*> by_id;
  // The map points into table, which must therefore not grow or be moved while the map is in use.
  for (const auto& r : table) by_id[r.id] = &r;

  std::size_t ran = 0;
  for (const auto& spec : five_groups()) {
    SCOPED_TRACE(std::string(spec.id));
    ++ran;
    // A fresh engine for each command keeps earlier ones from affecting the result, and lets the
    // journal and undo checks below expect exactly one entry or none.
    Engine e(start_session());
    // Empties the queue first, so the later comparison sees only what this command sent.
    e.take_transport_requests();
    model::Session before = e.session();
    const Row* row = by_id.count(std::string(spec.id)) ? by_id[std::string(spec.id)] : nullptr;
    Json params = row ? row->params : Json::object();
    CommandResult r = e.execute(spec.id, params);

    // A failure here ends the whole test, so the commands after it do not run; the trace above
    // names the one that failed.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    model::Session after = e.session();
    model::Session back = reload(after);

    Probe probe = row ? row->probe : nullptr;
    Json expected = row ? row->expected : Json();
    if (!row) {
      // A view option: a flag or a group of flags, or the ruler list.
      if (r->contains("flag")) {
        std::string key = r->at("flag");
        probe = [key](const model::Session& s) { return Json(s.edit.has_flag(key)); };
        // The reply states the new value, and the probe looks the flag up in the session itself,
        // so reply and stored state have to agree.
        expected = r->at("value");
      } else if (r->contains("flags") && r->contains("value")) {
        std::vector<std::string> keys = r->at("flags");
        probe = [keys](const model::Session& s) {
          Json a = Json::array();
          for (const auto& k : keys) a.push_back(s.edit.has_flag(k));
          return a;
        };
        expected = Json::array();
        // One copy of the value per key, since the command sets the group alike: two keys and true
        // give [true, true].
        for (std::size_t i = 0; i < keys.size(); ++i) expected.push_back(r->at("value"));
      } else {
        probe = edit_field("rulers");
        // The reply does not carry the ruler list, so the expected value is taken from the session
        // after the command. The proof then lies in the reloaded session matching it and the
        // earlier one differing.
        expected = edit_state_to_json(after.edit).at("rulers");
      }
    }
    // The row leaves this value null, so it is filled in from the result in the same way as the
    // rulers.
    if (spec.id == "view.waveform_zoom") expected = edit_state_to_json(after.edit).at("zoom");
    // These two only report, so whichever probe was chosen must still give what it gave before the
    // command.
    if (spec.id == "view.flags" || spec.id == "setup.keyboard_shortcuts") expected = probe(before);
    // Null for the transport rows that only send requests, such as play and stop; those are
    // checked through the queue alone.
    if (probe) {
      EXPECT_EQ(probe(after), expected);
      EXPECT_EQ(probe(back), expected) << "lost in the session file";
      // view.flags has no row to carry the unchanged mark, so it is named here.
      bool read_only = (row && row->unchanged) || spec.id == "view.flags";
      if (!read_only) {
        // Without this, a command that did nothing would pass whenever its expected value was
        // already the starting one. A new row therefore needs a starting state that differs from
        // its result.
        EXPECT_NE(probe(before), expected) << "nothing changed";
      }
    }
    // Commands without a row have no expected queue, so theirs is not compared.
    if (row) {
      EXPECT_EQ(e.transport_requests(), row->queue);
    }
    EXPECT_EQ(e.journal().size(), spec.journaled ? 1u : 0u);
    EXPECT_EQ(e.undo_stack().size(), spec.undoable ? 1u : 0u);
  }
  EXPECT_EQ(ran, 164u);
  // The loop above starts from the commands, so a row with a misspelt or retired id would simply
  // go unused; this catches it.
  for (const auto& r : table) EXPECT_NE(find_command(r.id), nullptr) << r.id;
}

// The reads of the setup commands give the same answers after the session
// went through its file.
TEST(SettingsCommands, SettingsReadBackAfterSaving) {
  // Here one engine takes the whole table in turn, so the settings pile up in a single session and
  // are saved together, unlike the test above with its fresh engine per command.
  Engine e(start_session());
  test::TempDir dir;
  auto table = rows(write_other_session(dir));
  for (const auto& r : table) {
    // The reset would wipe choices made by earlier rows, leaving less to compare after saving.
    if (r.id == "options.prepare_overwrite_punch_tracks" || r.id == "setup.reset_edit_state") continue;
    ASSERT_TRUE(e.execute(r.id, r.params).has_value()) << r.id;
  }
  // Run without parameters after the table, so that the view options are also away from their
  // starting state when the session is saved.
  for (const auto& spec : cmd::view_more_commands()) ASSERT_TRUE(e.execute(spec.id, Json::object()).has_value());
  Engine reopened(reload(e.session()));
  const char* reads[] = {"setup.preferences",     "view.flags",          "setup.io",
                         "setup.hardware",        "setup.click_countoff", "setup.disk_allocation",
                         "setup.peripherals",     "setup.midi_studio",    "setup.midi_beat_clock",
                         "setup.midi_input_filter", "setup.midi_input_devices", "setup.transcription_settings",
                         "setup.external_timecode_offset", "setup.video_sync_offset", "setup.session"};
  for (const char* id : reads) {
    // An empty object asks for the current settings instead of changing them. Both engines get the
    // same reads in the same order, and the replies are compared whole, so a difference in a value
    // the command works out for its answer shows up too.
    auto a = e.execute(id, Json::object());
    auto b = reopened.execute(id, Json::object());
    ASSERT_TRUE(a.has_value() && b.has_value()) << id;
    EXPECT_EQ(*a, *b) << id;
  }
}
}  // namespace settings_round_trip_test
