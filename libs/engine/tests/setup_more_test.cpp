/*
 * Runs the engine's setup and options commands through Engine::execute and compares the JSON
 * answers, the error texts and the resulting session state with exact expected values. Tests build
 * their own engines, from the default session or from the settings fixture where named tracks and
 * busses are needed, so nothing carries over between tests. Within a test an engine is often
 * reused on purpose, and later expectations then depend on what earlier calls stored. Many tests
 * also look at the journal, the undo stack or a snapshot, to pin down whether a command counts as
 * an edit and that a refused one leaves the session unchanged. The last test needs the sox tool,
 * which renders the reference audio.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <tuple>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "settings_fixture.hpp"

namespace setup_more_test {

using namespace ostrel;
using namespace ostrel::engine;
using ostrel::engine::testing::settings_session;
using ostrel::engine::testing::track_id;

namespace {

Engine fresh() { return Engine(model::default_session()); }

// Gives a fixed text on success, so a command that should have been refused shows up as a readable
// mismatch instead of a read of an error that is not there.
std::string error_of(Engine& e, const char* id, const Json& params) {
  auto r = e.execute(id, params);
  return r ? std::string("(succeeded)") : r.error().text();
}

}  // namespace

// The flag that is stored has a longer name than the command that sets it, and sessions are read
// by the flag name. The value need not be a boolean: "yes" switches on and 0 switches off. The
// three calls are journaled but leave no undo step.
TEST(SetupOptions, TogglesKeepTheirOwnKeys) {
  Engine e = fresh();
  EXPECT_EQ(*e.execute("options.keyboard_lock", {{"value", true}}),
            Json({{"flag", "options.edit_tool_mode_keyboard_lock"}, {"value", true}}));
  EXPECT_TRUE(e.session().edit.has_flag("options.edit_tool_mode_keyboard_lock"));
  EXPECT_EQ(*e.execute("options.marker_target_follows_selection", {{"value", "yes"}}),
            Json({{"flag", "options.marker_target_follows_first_selected_track"}, {"value", true}}));
  EXPECT_EQ(*e.execute("options.marker_target_follows_selection", {{"value", 0}}),
            Json({{"flag", "options.marker_target_follows_first_selected_track"}, {"value", false}}));
  EXPECT_EQ(e.journal().size(), 3u);
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(SetupShortcuts, ListsCommandsWithShortcutsByFilter) {
  Engine e = fresh();
  // Takes the answer without checking it, so it suits requests that are expected to succeed.
  auto list = [&](Json params) { return e.execute("setup.keyboard_shortcuts", params)->at("shortcuts"); };
  Json undo = list({{"filter", "UNDO"}});
  ASSERT_FALSE(undo.empty());
  for (const auto& entry : undo) {
    std::string id = entry["id"], label = entry["label"];
    // std::tolower is undefined for negative values, so a char with its high bit set has to go
    // through unsigned char first.
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(id.find("undo") != std::string::npos || label.find("undo") != std::string::npos) << id;
  }
  // Counted from the registry, so adding a command with a shortcut does not break the test. An
  // empty filter and one that is not a text both mean no filtering.
  std::size_t with_shortcut = 0;
  for (const auto& s : registry()) with_shortcut += s.shortcut.has_value();
  EXPECT_EQ(list({{"filter", ""}}).size(), with_shortcut);
  EXPECT_EQ(list({{"filter", 5}}).size(), with_shortcut);
  Json session = list({{"filter", "setup.session"}});
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0], Json({{"id", "setup.session"}, {"label", "Session"}, {"menu", "Setup"}, {"shortcut", "Cmd+2"}}));
  Json play = list({{"filter", "transport.play_selection"}});
  EXPECT_EQ(play[0]["menu"], "Edit > Selection");
  EXPECT_EQ(list({{"filter", "transport.locate"}}).size(), 0u);
  // A command that sits in no menu is still listed, with an empty text rather than null.
  EXPECT_EQ(list({{"filter", "transport.rtz"}})[0]["menu"], "");
  EXPECT_TRUE(e.journal().empty());
}

TEST(SetupMidi, FilterDevicesStudioAndBeatClock) {
  Engine e = fresh();
  // Names are matched without regard to case and stored once, so "NOTES" adds nothing to "notes",
  // and the number 3 is skipped.
  EXPECT_EQ(*e.execute("setup.midi_input_filter", {{"filter", {"notes", "NOTES", 3, "cc"}}}),
            Json({{"filtered", {"notes", "cc"}}}));
  // The filter adds to what the previous call stored, and allow wins when both lists name a type:
  // sysex stays out, notes is taken off, and cc remains.
  EXPECT_EQ(*e.execute("setup.midi_input_filter", {{"filter", {"sysex"}}, {"allow", {"sysex", "notes"}}}),
            Json({{"filtered", {"cc"}}}));
  // The answer has a fixed order. Here cc was stored first and realtime was asked for before
  // notes, yet notes comes first and realtime last.
  EXPECT_EQ(*e.execute("setup.midi_input_filter", {{"filter", {"realtime", "notes"}}}),
            Json({{"filtered", {"notes", "cc", "realtime"}}}));

  Engine d = fresh();
  auto enabled = [&](Json p) { return d.execute("setup.midi_input_devices", p)->at("enabled"); };
  // A device name is trimmed and loses its "=", so a later disable has to arrive at the same
  // reduced name, "Port1", to find it.
  EXPECT_EQ(enabled({{"enable", {"  Port=1  "}}}), Json::array({"Port1"}));
  EXPECT_EQ(enabled({{"disable", {"Port1"}}}), Json::array());
  // The X is the 71st character. The name is cut to length before it is trimmed, so the X is lost,
  // only blanks are left, and the stored name is empty.
  EXPECT_EQ(enabled({{"enable", {std::string(70, ' ') + "X"}}}), Json::array({""}));
  EXPECT_EQ(enabled({{"disable", {"  "}}}), Json::array({""}));  // blank names are skipped
  // "=" is not blank, so it is not skipped, but it reduces to the empty name that is already
  // enabled. The tab and the two-byte UTF-8 control character U+0085 are dropped from the second
  // name, which leaves "ab".
  EXPECT_EQ(enabled({{"enable", {"=", "a\tb\xC2\x85"}}}), Json::array({"", "ab"}));
  // Since "=" reduces to the empty name, it can switch off the entry that the blank name two calls
  // earlier could not.
  EXPECT_EQ(enabled({{"disable", {"=", "ab"}}}), Json::array());
  Json seventy = Json::array();
  for (int i = 0; i < 70; ++i) seventy.push_back("dev" + std::to_string(i));
  seventy.insert(seventy.begin(), 42);  // not a text: skipped, not counted
  // The 70 names exceed the limit of 64, so dev0 to dev63 are kept and dev64 onwards are dropped.
  // The list was emptied by the call before, so the count covers this request alone.
  EXPECT_EQ(enabled({{"enable", seventy}}).size(), 64u);
  EXPECT_TRUE(d.session().edit.has_flag("midi.input.dev63"));
  EXPECT_FALSE(d.session().edit.has_flag("midi.input.dev64"));

  Engine st = fresh();
  EXPECT_EQ(*st.execute("setup.midi_studio", Json::object()), Json({{"devices", Json::array()}}));
  EXPECT_EQ(*st.execute("setup.midi_studio", {{"devices", {"A", "", "B"}}}), Json({{"devices", {"A", "", "B"}}}));
  // The names are stored as one text joined with "|", so a name that contains this character comes
  // back as two devices.
  EXPECT_EQ(*st.execute("setup.midi_studio", {{"devices", {"x|y"}}}), Json({{"devices", {"x", "y"}}}));
  Json long_names = Json::array();
  for (int i = 0; i < 30; ++i) long_names.push_back("device" + std::to_string(i));
  // With one separator each, device0 to device9 take 10 x 8 = 80 characters and device10 to
  // device22 take 13 x 9 = 117. That makes 197, which leaves room for three more characters,
  // "dev".
  Json kept = st.execute("setup.midi_studio", {{"devices", long_names}})->at("devices");
  // The joined text is cut at 200 characters, inside "device23".
  EXPECT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept[22], "device22");
  EXPECT_EQ(kept.back(), "dev");
  EXPECT_EQ(*st.execute("setup.midi_studio", {{"devices", Json::array()}}), Json({{"devices", Json::array()}}));

  Engine bc = fresh();
  EXPECT_EQ(*bc.execute("setup.midi_beat_clock", Json::object()),
            Json({{"destination", nullptr}, {"enabled", false}, {"offset", 0.0}}));
  // The offset is held at the upper limit of 10000000 and the destination is trimmed.
  EXPECT_EQ(*bc.execute("setup.midi_beat_clock", {{"offset", 20000000}, {"enabled", true}, {"destination", " Out "}}),
            Json({{"destination", "Out"}, {"enabled", true}, {"offset", 10000000.0}}));
  // A blank destination clears the stored one. The text "5" is not taken as a number, and enabled
  // is absent, so both keep their values from the call before.
  EXPECT_EQ(*bc.execute("setup.midi_beat_clock", {{"offset", "5"}, {"destination", "  "}}),
            Json({{"destination", nullptr}, {"enabled", true}, {"offset", 10000000.0}}));
}

TEST(SetupEngine, BufferSizeDeviceAndDelayCompensation) {
  // Whole numbers from 0 up are raised to the next power of two and held within 16 to 8192: 17
  // becomes 32, while 9000 comes down to 8192. Negative, fractional and text values are ignored,
  // which leaves the default of 1024.
  struct {
    Json size;
    double stored;
  } sizes[] = {{100, 128}, {0, 16}, {17, 32}, {16, 16}, {9000, 8192}, {8192, 8192}, {-5, 1024}, {256.5, 1024},
               {"64", 1024}};
  for (const auto& row : sizes) {
    // A new engine for each row, so an ignored value shows the default and not the size stored by
    // the row before.
    Engine e = fresh();
    EXPECT_EQ(e.execute("setup.hardware", {{"buffer_size", row.size}})->at("buffer_size"), row.stored) << row.size;
  }
  Engine e = fresh();
  EXPECT_EQ(*e.execute("setup.hardware", Json::object()),
            Json({{"bit_depth", "Int24"}, {"buffer_size", 1024.0}, {"delay_compensation", true}, {"device", nullptr},
                  {"sample_rate", 48000}}));
  // Hardware setup reports delay compensation but does not change it. The same parameter takes
  // effect in the playback engine command below.
  EXPECT_EQ(e.execute("setup.hardware", {{"delay_compensation", false}, {"device", "Card 1"}})
                ->at("delay_compensation"),
            true);
  EXPECT_EQ(e.execute("setup.playback_engine", {{"delay_compensation", false}})->at("delay_compensation"), false);
  // A blank device name clears "Card 1", which the hardware command stored above; both commands
  // work on the same setting.
  EXPECT_EQ(e.execute("setup.playback_engine", {{"device", " "}})->at("device"), nullptr);
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(SetupDisk, RootAndTrackFolders) {
  Engine e(settings_session());
  std::uint64_t gtr = track_id(e.session(), "Gtr");
  std::uint64_t vox = track_id(e.session(), "Vox");
  Json fresh_answer = *e.execute("setup.disk_allocation", Json::object());
  EXPECT_EQ(fresh_answer["root"], "Audio Files");
  ASSERT_EQ(fresh_answer["tracks"].size(), 2u);  // the MIDI track is not listed
  // Without a track the path sets the root, and a track without a folder of its own reports that
  // root.
  Json answer = *e.execute("setup.disk_allocation", {{"path", "D:\\Rec"}});
  EXPECT_EQ(answer["tracks"][1], Json({{"name", "Vox"}, {"path", "D:\\Rec"}, {"track", vox}}));
  answer = *e.execute("setup.disk_allocation", {{"track", "Gtr"}, {"path", " /mnt/gtr "}});
  EXPECT_EQ(answer["tracks"][0]["path"], "/mnt/gtr");
  // A blank path removes the track's own folder, so it falls back to the root and not to an empty
  // path.
  answer = *e.execute("setup.disk_allocation", {{"track", gtr}, {"path", "  "}});
  EXPECT_EQ(answer["tracks"][0]["path"], "D:\\Rec");

  // A refused request must leave the session equal to this snapshot.
  SessionRef before = e.snapshot();
  EXPECT_EQ(error_of(e, "setup.disk_allocation", {{"track", 99}, {"path", "X"}}),
            "bad parameters for `setup.disk_allocation`: no track with id 99");
  EXPECT_EQ(error_of(e, "setup.disk_allocation", {{"track", "Nope"}}),
            "bad parameters for `setup.disk_allocation`: no track named `Nope`");
  // A track may be given by id or by name. -1 can be neither, so it gets an error about the
  // parameter itself and not about an unknown track.
  EXPECT_EQ(error_of(e, "setup.disk_allocation", {{"track", -1}}),
            "bad parameters for `setup.disk_allocation`: `track` must be a track id or name");
  EXPECT_EQ(e.snapshot(), before);
}

// Mended: a request without the token could make any folder the record
// folder. The folder is checked when stored, as the request would write it.
TEST(SetupDisk, AFolderIsStoredOnlyWhereTheRequestMayWrite) {
  test::TempDir dir;
  const std::filesystem::path session = dir / "Song", exports = dir / "Exports", outside = dir / "outside";
  for (const auto& f : {session, exports, outside}) std::filesystem::create_directories(f);
  // The two lists name the same roots, and the refusal text below repeats the write roots in the
  // order given here.
  auto remote = remote_request_policy({session, exports}, {session, exports});
  // The policy holds for this thread until the scope object is destroyed, so it covers all engine
  // calls in this test, including those on the unsaved session at the end.
  ScopedThreadPolicy scope(ThreadPolicy::with(remote.policy));
  const std::string refused = "automation path rejected: outside the write roots " + session.string() + ", " +
                              exports.string() + ": ";
  struct Case {
    Json params;
    std::string error;  // empty: stored
  };
  // Relative folders are resolved against the session's folder, so "Takes" lies inside a write
  // root and "../outside" does not. The refusal shows the trimmed path, and for a relative one the
  // joined path with its ".." still in it.
  const Case cases[] = {
      {{{"path", "Takes"}}, ""},
      {{{"path", (session / "Takes").string()}}, ""},
      {{{"path", (exports / "Takes").string()}}, ""},
      {{{"track", "Gtr"}, {"path", " Gtr takes "}}, ""},
      {{{"path", "/etc"}}, refused + "/etc"},
      {{{"path", " /etc "}}, refused + "/etc"},
      {{{"path", outside.string()}}, refused + outside.string()},
      {{{"path", "../outside"}}, refused + (session / "../outside").string()},
      {{{"track", "Gtr"}, {"path", "/etc"}}, refused + "/etc"},
      {{{"path", "  "}}, ""},  // clears: nothing to check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Engine e(settings_session());
    // Gives relative folders a base to be resolved against; the last part of the test covers a
    // session that has none.
    e.set_session_path(session / "Song.ostp");
    // Stores a known root first, so the checks after a refusal can tell that the old value was
    // kept rather than cleared.
    ASSERT_TRUE(e.execute("setup.disk_allocation", {{"path", "Before"}}));
    const SessionRef before = e.snapshot();
    auto r = e.execute("setup.disk_allocation", c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    // Failed marks a well-formed request that could not be carried out, which is why the text
    // lacks the "bad parameters" opening seen elsewhere.
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Failed);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(e.snapshot(), before);
    const Json answer = *e.execute("setup.disk_allocation", Json::object());
    EXPECT_EQ(answer["root"], "Before");
    for (const auto& t : answer["tracks"]) EXPECT_EQ(t["path"], "Before");
  }
  // A session without a folder yet: a relative folder may not climb out.
  Engine unsaved(settings_session());
  EXPECT_EQ(error_of(unsaved, "setup.disk_allocation", {{"path", "../Takes"}}),
            "automation path rejected: ../Takes leads out of the session's folder");
  EXPECT_EQ(unsaved.execute("setup.disk_allocation", {{"path", "Takes"}})->at("root"), "Takes");
}

TEST(SetupPeripheralsClickTranscription, SettingsStores) {
  Engine e = fresh();
  // The setting name is reduced to "FaderPort", and a true value is stored as a flag of that name.
  EXPECT_EQ(*e.execute("setup.peripherals", {{"settings", {{"Fader Port!", true}}}}),
            Json({{"flags", {"peripherals.FaderPort"}}, {"values", Json::object()}}));
  // The type of a value decides where it goes: a number into the values, a text into a flag
  // written as name=text. Null stores nothing, a name such as "#" that reduces to nothing is
  // skipped, and false takes away the flag set above.
  EXPECT_EQ(*e.execute("setup.peripherals",
                       {{"settings", {{"rate", 9600}, {"port", "COM3"}, {"mode", nullptr}, {"#", true},
                                      {"Fader Port!", false}}}}),
            Json({{"flags", {"peripherals.port=COM3"}}, {"values", {{"rate", 9600.0}}}}));
  // One name reduced from two members: a flag, a number and a text live side by side.
  Json three = *e.execute("setup.peripherals", {{"settings", {{"a!", 1}, {"a?", true}, {"a", "t"}}}});
  EXPECT_EQ(three["flags"], Json({"peripherals.a", "peripherals.a=t", "peripherals.port=COM3"}));

  Engine c = fresh();
  Json defaults = *c.execute("setup.click_countoff", Json::object());
  EXPECT_EQ(defaults, Json({{"accent_note", 84.0}, {"accent_velocity", 127.0}, {"countoff", false},
                            {"countoff_bars", 2}, {"normal_note", 72.0}, {"normal_velocity", 100.0},
                            {"only_during_record", false}, {"volume_db", -6.0}}));
  // All rows run on one engine, so their order matters. 40 is held at 16 bars, and the 2.5 and -3
  // that follow are ignored, which leaves that 16 in place. Bars start at 1, volume at -60 dB and
  // velocity at 1, while a fractional note such as 60.5 is kept as it is.
  struct {
    Json params;
    const char* key;
    Json want;
  } rows[] = {{{{"countoff_bars", 0}}, "countoff_bars", 1},   {{{"countoff_bars", 40}}, "countoff_bars", 16},
              {{{"countoff_bars", 2.5}}, "countoff_bars", 16}, {{{"countoff_bars", -3}}, "countoff_bars", 16},
              {{{"volume_db", -100}}, "volume_db", -60.0},    {{{"accent_note", 60.5}}, "accent_note", 60.5},
              {{{"normal_velocity", 0}}, "normal_velocity", 1.0}, {{{"countoff", true}}, "countoff", true},
              {{{"only_during_record", true}}, "only_during_record", true}};
  for (const auto& row : rows) {
    EXPECT_EQ(c.execute("setup.click_countoff", row.params)->at(row.key), row.want) << row.params;
  }

  Engine t = fresh();
  EXPECT_EQ(*t.execute("setup.transcription_settings", Json::object()), Json({{"enabled", false}, {"language", "en"}}));
  EXPECT_EQ(*t.execute("setup.transcription_settings", {{"enabled", true}, {"language", "de"}}),
            Json({{"enabled", true}, {"language", "de"}}));
  // An empty language goes back to "en" and leaves enabled as it was.
  EXPECT_EQ(*t.execute("setup.transcription_settings", {{"language", ""}}),
            Json({{"enabled", true}, {"language", "en"}}));
}

TEST(SetupIo, ListCreateRenameAndDelete) {
  model::Session s = settings_session();
  std::uint64_t drums = s.bus_by_name("Drums")->id;
  model::Track& gtr = *s.track_by_name("Gtr");
  // The empty slots let the test see that deleting a bus clears a send in place and does not shift
  // the others.
  gtr.mixer.sends.assign(10, std::nullopt);
  gtr.mixer.sends[0] = model::SendSlot{model::Route::main()};
  gtr.mixer.sends[2] = model::SendSlot{model::Route::to_bus(drums)};
  gtr.mixer.output = model::Route::to_bus(drums);
  gtr.mixer.input = model::Route::to_bus(drums);
  s.track_by_name("Vox")->mixer.output = model::Route::to_hardware("Out 3-4");
  // Differs from Vox's output in case alone, which matters when the output path is renamed further
  // down.
  s.track_by_name("Keys")->mixer.output = model::Route::to_hardware("out 3-4");
  Engine e(s);

  Json listing = *e.execute("setup.io", Json::object());
  EXPECT_EQ(listing, *e.execute("setup.io", {{"action", "list"}}));
  EXPECT_EQ(listing["outputs"], Json::array({{{"first_channel", 0}, {"format", "Stereo"}, {"name", "Out 1-2"}}}));
  // Listing must not mark the session as changed.
  EXPECT_EQ(e.snapshot(), e.saved_snapshot());
  // Actions are matched with their case, so "LIST" is not a listing. The name is checked before
  // the action, so the missing name is what gets reported.
  EXPECT_EQ(error_of(e, "setup.io", {{"action", "LIST"}}), "bad parameters for `setup.io`: `name` required");

  Json made = *e.execute("setup.io", {{"action", "create_bus"}, {"name", "  Strings  "}, {"format", "5.1"}});
  EXPECT_EQ(made["busses"][1]["name"], "Strings");
  EXPECT_EQ(made["busses"][1]["format"], "Surround51");
  EXPECT_EQ(e.undo_stack().size(), 1u);
  // Names are compared without regard to case, so renaming "Drums" to "DRUMS" is refused as a
  // clash with itself. The format is checked even for a deletion, which does not need one, and a
  // bad format stops the deletion of a bus that exists.
  struct {
    Json params;
    const char* error;
  } errors[] = {
      {{{"action", "create_bus"}, {"name", "drums"}}, "a bus named `drums` exists"},
      {{{"action", "rename_bus"}, {"name", "Drums"}, {"new_name", "DRUMS"}}, "a bus named `DRUMS` exists"},
      {{{"action", "rename_bus"}, {"name", "Drums"}, {"new_name", "  "}}, "`new_name` required"},
      {{{"action", "rename_bus"}, {"name", "Nope"}, {"new_name", "X"}}, "no bus `Nope`"},
      {{{"action", "delete_bus"}, {"name", "Drums"}, {"format", "bogus"}}, "unknown format `bogus`"},
      {{{"action", "delete_bus"}, {"name", "Nope"}}, "no bus `Nope`"},
      {{{"action", "create_output"}, {"name", "out 1-2"}}, "an output named `out 1-2` exists"},
      {{{"action", "rename_output"}, {"name", "Nope"}, {"new_name", "X"}}, "no output `Nope`"},
      {{{"action", "delete_output"}, {"name", "Nope"}}, "no output `Nope`"},
      {{{"action", "explode"}, {"name", "Drums"}}, "unknown action `explode`"},
      {{{"action", "create_bus"}, {"name", 3}}, "`name` required"},
  };
  for (const auto& row : errors) {
    SessionRef before = e.snapshot();
    EXPECT_EQ(error_of(e, "setup.io", row.params), std::string("bad parameters for `setup.io`: ") + row.error);
    EXPECT_EQ(e.snapshot(), before);
  }

  ASSERT_TRUE(e.execute("setup.io", {{"action", "rename_bus"}, {"name", "strings"}, {"new_name", "Str"}}));
  EXPECT_EQ(e.session().busses[1].name, "Str");
  // Deleting a bus also clears the routes that point to it: Gtr loses its output, its input and
  // the send in slot 2, while the send to the main output in slot 0 stays.
  ASSERT_TRUE(e.execute("setup.io", {{"action", "delete_bus"}, {"name", "DRUMS"}}));
  const model::Track& g = *e.session().track_by_name("Gtr");
  EXPECT_EQ(g.mixer.output, model::Route::none());
  EXPECT_EQ(g.mixer.input, model::Route::none());
  EXPECT_FALSE(g.mixer.sends[2].has_value());
  EXPECT_EQ(g.mixer.sends[0]->target, model::Route::main());

  // The channel is rounded and held within 0 to 1023, so 2.5 becomes 3 and 2000 becomes 1023. A
  // text is not read as a number and gives 0.
  struct {
    Json channel;
    int stored;
  } channels[] = {{2000, 1023}, {-3, 0}, {2.5, 3}, {"4", 0}};
  for (const auto& row : channels) {
    // Each row creates the same output name, which a shared engine would refuse the second time.
    Engine o(s);
    Json out = *o.execute("setup.io", {{"action", "create_output"}, {"name", "Out 3-4"}, {"first_channel", row.channel}});
    EXPECT_EQ(out["outputs"][1]["first_channel"], row.stored) << row.channel;
  }

  ASSERT_TRUE(e.execute("setup.io", {{"action", "create_output"}, {"name", "Out 3-4"}}));
  // The path itself is found without regard to case, but track routes follow the rename only when
  // their name matches exactly. Vox moves to "Main 3-4" and Keys keeps "out 3-4".
  ASSERT_TRUE(e.execute("setup.io", {{"action", "rename_output"}, {"name", "OUT 3-4"}, {"new_name", "Main 3-4"}}));
  EXPECT_EQ(e.session().track_by_name("Vox")->mixer.output, model::Route::to_hardware("Main 3-4"));
  EXPECT_EQ(e.session().track_by_name("Keys")->mixer.output, model::Route::to_hardware("out 3-4"));
  // A rename onto another path's name is allowed; deleting that name removes both.
  ASSERT_TRUE(e.execute("setup.io", {{"action", "rename_output"}, {"name", "Main 3-4"}, {"new_name", "Out 1-2"}}));
  EXPECT_EQ(e.session().outputs.size(), 2u);
  ASSERT_TRUE(e.execute("setup.io", {{"action", "delete_output"}, {"name", "out 1-2"}}));
  EXPECT_TRUE(e.session().outputs.empty());
  // Unlike a deleted bus, a deleted output leaves the tracks' routes as they are, so Vox still
  // names a path that no longer exists.
  EXPECT_EQ(e.session().track_by_name("Vox")->mixer.output, model::Route::to_hardware("Out 1-2"));
}

TEST(SetupTimecode, CurrentTimecodeAt25And2997) {
  // The start is the typed timecode in samples minus the insertion point: one hour at 48000 Hz is
  // 172800000, less 48000 gives 172752000. A negative insertion point counts as 0. A bare "10"
  // means frames, 10 x 1920 = 19200. At 29.97 a frame lasts 1601.6 samples, so 30 frames make
  // 48048. In drop-frame, 00:01:00;02 follows two skipped numbers and is frame 1800, or 2882880
  // samples.
  struct {
    timebase::FrameRate rate;
    std::int64_t insertion;
    const char* timecode;
    std::int64_t start, at;
  } rows[] = {
      {timebase::FrameRate::Fps25, 0, "01:00:00:00", 172800000, 0},
      {timebase::FrameRate::Fps25, 48000, "01:00:00:00", 172752000, 48000},
      {timebase::FrameRate::Fps25, -500, "00:00:01:00", 48000, 0},
      {timebase::FrameRate::Fps25, 0, "10", 19200, 0},
      {timebase::FrameRate::Fps29_97, 0, "00:00:01:00", 48048, 0},
      {timebase::FrameRate::Fps29_97Drop, 0, "00:01:00;02", 2882880, 0},
      {timebase::FrameRate::Fps29_97, 0, "-00:00:01:00", -48048, 0},
  };
  for (const auto& row : rows) {
    model::Session s = model::default_session();
    s.frame_rate = row.rate;
    s.edit.selection = {row.insertion, row.insertion};
    Engine e(s);
    EXPECT_EQ(*e.execute("setup.current_timecode", {{"timecode", row.timecode}}),
              Json({{"timecode_start", row.start}, {"at", row.at}}))
        << row.timecode;
    EXPECT_EQ(e.session().timecode_start, row.start);
    EXPECT_EQ(e.undo_stack().size(), 1u);
  }
  Engine e = fresh();
  EXPECT_EQ(error_of(e, "setup.current_timecode", {{"timecode", 42}}),
            "bad parameters for `setup.current_timecode`: `timecode` required (HH:MM:SS:FF)");
  EXPECT_EQ(error_of(e, "setup.current_timecode", {{"timecode", "ab"}}),
            "bad parameters for `setup.current_timecode`: cannot parse `ab` as a timecode value");
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(SetupTimecode, FeetFramesAndSyncOffsets) {
  model::Session s = model::default_session();
  s.frame_rate = timebase::FrameRate::Fps25;
  Engine e(s);
  // A foot holds 16 frames, so 12+08 is 12 x 16 + 8 = 200. Spaces around either number are
  // accepted.
  EXPECT_EQ(*e.execute("setup.current_feet_frames", {{"feet_frames", "12+08"}}), Json({{"feet_frames_start", 200}}));
  EXPECT_EQ(*e.execute("setup.current_feet_frames", {{"feet_frames", " 12 + 8 "}}), Json({{"feet_frames_start", 200}}));
  EXPECT_EQ(e.session().edit.values.at("feet_frames.start"), 200.0);
  struct {
    Json text;
    const char* error;
  } bad[] = {{"12+16", "feet must be 0.. and frames 0..15"},
             {"-1+0", "feet must be 0.. and frames 0..15"},
             {"10000001+0", "feet must be 0.. and frames 0..15"},
             {"12", "use F+FF, e.g. 12+08"},
             {"x+1", "bad feet"},
             {"1+", "bad frames"},
             {"1+2+3", "bad frames"},
             {7, "`feet_frames` required (F+FF)"}};
  for (const auto& row : bad) {
    EXPECT_EQ(error_of(e, "setup.current_feet_frames", {{"feet_frames", row.text}}),
              std::string("bad parameters for `setup.current_feet_frames`: ") + row.error);
  }
  // The insertion point is now one second in, which is 25 frames at this rate. For it to read 0+0,
  // the start has to be -25.
  s.edit.selection = {48000, 48000};
  Engine later(s);
  EXPECT_EQ(*later.execute("setup.current_feet_frames", {{"feet_frames", "0+0"}}), Json({{"feet_frames_start", -25}}));

  // A numeric frames value wins over samples, so 0.5 frames gives 960 although samples says 7; the
  // text "2" is passed over and samples counts. The sample offset is rounded and frames is worked
  // out again from it: one frame at 29.97 is 1601.6, stored as 1602, so the answer is slightly
  // more than 1. Limits apply too: 20000 frames come down to 10000, and 1e12 samples to one hour,
  // 172800000.
  struct {
    timebase::FrameRate rate;
    const char* id;
    Json params;
    double samples, frames;
  } offsets[] = {
      {timebase::FrameRate::Fps25, "setup.video_sync_offset", {{"frames", 1}}, 1920, 1},
      {timebase::FrameRate::Fps25, "setup.video_sync_offset", {{"frames", 20000}}, 19200000, 10000},
      {timebase::FrameRate::Fps29_97, "setup.video_sync_offset", {{"frames", 1}}, 1602, 1602 / 1601.6},
      {timebase::FrameRate::Fps25, "setup.external_timecode_offset", {{"samples", 1e12}}, 172800000, 90000},
      {timebase::FrameRate::Fps25, "setup.external_timecode_offset", {{"frames", "2"}, {"samples", -100}}, -100,
       -100 / 1920.0},
      {timebase::FrameRate::Fps25, "setup.external_timecode_offset", {{"frames", 0.5}, {"samples", 7}}, 960, 0.5},
      {timebase::FrameRate::Fps25, "setup.external_timecode_offset", Json::object(), 0, 0},
  };
  for (const auto& row : offsets) {
    model::Session o = model::default_session();
    o.frame_rate = row.rate;
    Engine oe(o);
    Json r = *oe.execute(row.id, row.params);
    EXPECT_EQ(r["samples"].get<double>(), row.samples) << row.id << row.params;
    EXPECT_DOUBLE_EQ(r["frames"].get<double>(), row.frames) << row.id << row.params;
  }
  // The two offsets are kept apart, so setting one must not overwrite the other.
  Engine both(s);
  ASSERT_TRUE(both.execute("setup.video_sync_offset", {{"samples", 10}}));
  ASSERT_TRUE(both.execute("setup.external_timecode_offset", {{"samples", 20}}));
  EXPECT_EQ(both.execute("setup.video_sync_offset", Json::object())->at("samples"), 10.0);
  EXPECT_EQ(both.session().edit.values.at("sync.external_offset"), 20.0);
}

TEST(SetupPunch, RefusalsBeforeAnyRender) {
  model::Session s = settings_session();
  Engine e(s);
  constexpr const char* id = "options.prepare_overwrite_punch_tracks";
  const std::string prefix = "bad parameters for `options.prepare_overwrite_punch_tracks`: ";
  EXPECT_EQ(error_of(e, id, Json::object()), prefix + "record-enable (or pass) the audio tracks to prepare");
  // Keys is not an audio track, so naming it alone leaves nothing to prepare and gives the same
  // refusal as naming no track.
  EXPECT_EQ(error_of(e, id, {{"track", "Keys"}}), prefix + "record-enable (or pass) the audio tracks to prepare");
  EXPECT_EQ(error_of(e, id, {{"track", "Nope"}}), prefix + "no track named `Nope`");
  // An unknown id refuses the whole request; it is not dropped from the list the way a track of
  // the wrong kind is.
  EXPECT_EQ(error_of(e, id, {{"tracks", {"Keys", 999}}}), prefix + "unknown track 999");

  // An armed track without clips is not enough when the session holds no audio anywhere. The test
  // below has such a track beside others with audio, and there it is prepared.
  model::Session no_clips = s;
  for (auto& t : no_clips.tracks) t.playlists[0].clips.clear();
  no_clips.track_by_name("Vox")->mixer.record_arm = true;
  Engine empty(no_clips);
  EXPECT_EQ(error_of(empty, id, Json::object()), prefix + "there is no audio to prepare");

  // A mixed list keeps its audio tracks.
  s.track_by_name("Vox")->mixer.record_arm = true;
  Engine armed(s);
  auto r = armed.execute(id, {{"tracks", {"Keys", "Gtr"}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json({{"prepared", 1}}));
  // Vox is armed, but tracks named in the request replace the armed ones. Preparing Vox would have
  // left a clip on it.
  EXPECT_EQ(armed.session().track_by_name("Vox")->active()->clips.size(), 0u);
}

TEST(SetupPunch, ConsolidatesArmedTracksLikeASoxMix) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  const std::string fmt = " -r 48000 -c 1 -e floating-point -b 32 ";
  // A failed ASSERT inside a lambda returns from the lambda alone, so the test itself goes on
  // after a failed sox run.
  auto sox = [&](const std::string& args) { ASSERT_TRUE(test::run("sox " + args).ok()) << args; };
  auto at = [&](const char* name) { return test::shell_quote((dir / name).string()); };
  sox("-n" + fmt + at("tone.wav") + " synth 1 sine 440 vol 0.5");
  sox("-n" + fmt + at("noise.wav") + " synth 1 whitenoise vol 0.3");

  model::Session s = model::default_session();
  LoadCache cache;
  auto add_source = [&](const char* name) {
    model::Source src;
    src.id = *s.new_id();
    src.name = name;
    src.path = (dir / name).string();
    src.channels = 1;
    src.frames = 48000;
    src.sample_rate = 48000;
    // The session needs both the loaded samples, keyed by source id, and the source entry added
    // below.
    s.source_audio[src.id] = *load_source_audio_cached(cache, dir / name, 48000);
    s.sources.push_back(src);
    return src.id;
  };
  std::uint64_t tone = add_source("tone.wav"), noise = add_source("noise.wav");
  auto add_clip = [&](std::uint64_t track, std::uint64_t source, std::int64_t offset, std::int64_t start) {
    model::Clip c;
    c.id = *s.new_id();
    c.start = start;
    c.length = 24000;
    c.content = model::AudioContent{source, offset};
    s.track_by_id(track)->active()->clips.push_back(c);
  };
  std::uint64_t a = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "A");
  std::uint64_t b = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "B");
  // Clips are 24000 samples long. Track A plays the tone at 0 and the noise, read from sample
  // 4800, at 48000, so its last clip ends at 72000.
  add_clip(a, tone, 0, 0);
  add_clip(a, noise, 4800, 48000);
  add_clip(b, tone, 12000, 96000);  // the content ends at 120000
  s.track_by_id(a)->mixer.record_arm = true;
  s.track_by_id(b)->mixer.record_arm = true;
  // Armed without clips: one second of silence.
  std::uint64_t c = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "C");
  s.track_by_id(c)->mixer.record_arm = true;

  Engine e(s);
  // Without parameters the command works on the record-enabled tracks, here all three.
  auto r = e.execute("options.prepare_overwrite_punch_tracks", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json({{"prepared", 3}}));
  EXPECT_TRUE(e.session().edit.has_flag("options.dpe_prepared"));
  // Preparing several tracks is one undo step, which the single undo at the end relies on.
  EXPECT_EQ(e.undo_stack().size(), 1u);

  // Track A: 0 to one second past its last clip (72000 + 48000); track B
  // ends with the content.
  sox(at("tone.wav") + " " + at("a1.wav") + " trim 0s 24000s");
  // The padding in front moves the noise to its clip start at 48000, so the two parts line up when
  // mixed.
  sox(at("noise.wav") + " " + at("a2.wav") + " trim 4800s 24000s pad 48000s");
  // The explicit volumes keep both parts at full level; sox otherwise scales the inputs down when
  // it mixes.
  sox("-m -v 1 " + at("a1.wav") + " -v 1 " + at("a2.wav") + " " + at("a.wav"));
  sox(at("tone.wav") + " " + at("b.wav") + " trim 12000s 24000s pad 96000s");
  sox("-n" + fmt + at("c.wav") + " trim 0s 48000s");
  for (auto [track, mix, length] : {std::tuple{a, "a.wav", 120000}, std::tuple{b, "b.wav", 120000},
                                    std::tuple{c, "c.wav", 48000}}) {
    const model::Track& t = *e.session().track_by_id(track);
    ASSERT_EQ(t.active()->clips.size(), 1u) << t.name;
    const model::Clip& clip = t.active()->clips[0];
    EXPECT_EQ(clip.start, 0);
    EXPECT_EQ(clip.length, length);
    auto id = std::get<model::AudioContent>(clip.content).source;
    const auto& got = e.session().source_audio.at(id)->audio.channels.at(0);
    auto want = load_source_audio_cached(cache, dir / mix, 48000);
    ASSERT_TRUE(want);
    const auto& ref = (*want)->audio.channels.at(0);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The mix for track A ends at 72000 while the prepared clip runs to 120000, so beyond the
      // reference the expected sample is silence.
      float expected = i < ref.size() ? ref[i] : 0.0f;
      ASSERT_NEAR(got[i], expected, 1e-6) << t.name << " at " << i;
    }
  }
  ASSERT_TRUE(e.undo());
  // Undo must bring back the whole session, with the original clips and without the rendered audio
  // or the prepared flag.
  EXPECT_EQ(e.session(), s);
}
}  // namespace setup_more_test
