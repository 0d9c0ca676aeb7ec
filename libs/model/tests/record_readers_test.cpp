/*
 * Checks the readers that turn parsed JSON into model records, first by their exact error texts
 * and then by the values they fill in. In the first test a row names a reader and a JSON text;
 * read_as parses the text, finds the reader in a table and gets back "ok" or the error text, which
 * must match the row. Records can be written as objects or as arrays in declared order, so helpers
 * build array forms from the written default session. The second test calls the readers directly
 * and looks at the records, since "ok" says nothing about their contents.
 */
#include "ostrel/model/record_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/model/automation.hpp"
#include "ostrel/model/session_file.hpp"

namespace ostrel::model {
namespace record_readers_test {
namespace {

using nlohmann::json;

// Reduces a result of whatever record type to a string, so that readers with different return
// types fit one table. The record itself is dropped: a row that expects "ok" proves that the input
// was accepted, not that it was read into the right fields.
template <class T>
std::string outcome(const ReadResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// The table is built on the first call and then reused. The lambdas hide the record types behind
// one signature, and the key is the name a row puts in Case::reader. A new reader needs an entry
// here before a row can use it, because the lookup with at throws for an unknown name.
const std::map<std::string, std::function<std::string(const JsonValue&)>>& readers() {
  static const std::map<std::string, std::function<std::string(const JsonValue&)>> table = {
      {"Range", [](const JsonValue& v) { return outcome(range_from_value(v)); }},
      {"AutomationLane", [](const JsonValue& v) { return outcome(automation_lane_from_value(v)); }},
      {"Fade", [](const JsonValue& v) { return outcome(fade_from_value(v)); }},
      {"Clip", [](const JsonValue& v) { return outcome(clip_from_value(v)); }},
      {"SurroundPan", [](const JsonValue& v) { return outcome(surround_pan_from_value(v)); }},
      {"Bus", [](const JsonValue& v) { return outcome(bus_from_value(v)); }},
      {"OutputPath", [](const JsonValue& v) { return outcome(output_path_from_value(v)); }},
      {"Insert", [](const JsonValue& v) { return outcome(insert_from_value(v)); }},
      {"SendSlot", [](const JsonValue& v) { return outcome(send_slot_from_value(v)); }},
      {"Mixer", [](const JsonValue& v) { return outcome(mixer_from_value(v)); }},
      {"Playlist", [](const JsonValue& v) { return outcome(playlist_from_value(v)); }},
      {"Track", [](const JsonValue& v) { return outcome(track_from_value(v)); }},
      {"TrackHeight", [](const JsonValue& v) { return outcome(track_height_from_value(v)); }},
      {"Source", [](const JsonValue& v) { return outcome(source_from_value(v)); }},
      {"VideoSource", [](const JsonValue& v) { return outcome(video_source_from_value(v)); }},
      {"MemoryLocation", [](const JsonValue& v) { return outcome(memory_location_from_value(v)); }},
      {"Group", [](const JsonValue& v) { return outcome(group_from_value(v)); }},
      {"ZoomState", [](const JsonValue& v) { return outcome(zoom_state_from_value(v)); }},
      {"ZoomToggle", [](const JsonValue& v) { return outcome(zoom_toggle_from_value(v)); }},
      {"EditState", [](const JsonValue& v) { return outcome(edit_state_from_value(v)); }},
      {"Session", [](const JsonValue& v) { return outcome(session_from_value(v)); }},
      {"TempoEvent", [](const JsonValue& v) { return outcome(tempo_event_from_value(v)); }},
      {"Note", [](const JsonValue& v) { return outcome(note_from_value(v)); }},
      {"Sequence", [](const JsonValue& v) { return outcome(sequence_from_value(v)); }},
      {"CtrlEvent", [](const JsonValue& v) { return outcome(ctrl_event_from_value(v)); }},
      {"Route", [](const JsonValue& v) { return outcome(route_from_value(v)); }},
      {"AutomationMode",
       [](const JsonValue& v) {
         // Gives the mode name instead of "ok", so a row can show which mode came out. {"Write":
         // 5} and {"Trim": [1, "x"]} read as Write and Trim: the payload under the key does not
         // stop the read.
         auto r = automation_mode_from_value(v);
         return r ? std::string(automation_mode_name(*r)) : r.error().display();
       }},
      {"ChannelFormat", [](const JsonValue& v) { return outcome(channel_format_from_value(v)); }},
      {"GridValue", [](const JsonValue& v) { return outcome(grid_value_from_value(v)); }},
      {"MidiOriginals", [](const JsonValue& v) { return outcome(read_midi_originals(v)); }},
      {"Values", [](const JsonValue& v) { return outcome(number_map_from_object(v)); }},
      {"Flags", [](const JsonValue& v) { return outcome(string_set_from_array(v)); }},
      {"Members", [](const JsonValue& v) { return outcome(u64_list_from_value_array(v)); }},
  };
  return table;
}

std::string read_as(const std::string& reader, const std::string& text) {
  auto value = ostrel::json::parse(text);
  // A text that does not parse is a mistake in the row, not a result of the reader. ASSERT returns
  // without a value and so cannot stand in a function that returns a string; the next line does
  // the early return and keeps the empty result from being dereferenced.
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return "bad test";
  return readers().at(reader)(*value);
}

// The object and array forms of the written default session's records.
json default_document() { return json::parse(session_to_json(default_session()).value()); }

json edit_array() {
  json arr = json::array();
  // Object iteration is by key; the array form needs declared order.
  static const char* keys[] = {"tool", "edit_mode", "selection", "selected_tracks", "selected_clips",
                               "selected_sources", "playhead", "grid", "nudge", "grid_lines", "main_counter",
                               "sub_counter", "zoom", "zoom_toggle", "rulers", "link_timeline_edit",
                               "link_track_edit", "insertion_follows_playback", "loop_playback", "pre_post_roll",
                               "pre_roll", "post_roll", "tab_to_transient", "automation_follows_edit",
                               "markers_follow_edit", "layered_editing", "mirrored_midi", "click", "countoff",
                               "countoff_bars", "midi_merge", "record_mode", "loop_record", "live_punch",
                               "scrolling", "solo_mode", "pre_fader_metering", "delay_compensation",
                               "keyboard_focus", "timeline_selection", "flags", "values"};
  const json edit = default_document()["edit"];
  // edit is const, and there operator[] of nlohmann has undefined behaviour for a missing key, so
  // the written session must hold each key of the list, even one whose value is null. The order of
  // the list decides the array positions, and rows below count on them: 9 is grid_lines, 11
  // sub_counter, 13 zoom_toggle, 40 flags and 41 values.
  for (const char* k : keys) arr.push_back(edit[k]);
  return arr;
}

// Takes arr by value, so the caller's array keeps its full length. n must not exceed the size of
// the array, because the erase starts at begin() + n; first(edit, 40) leaves positions 0 to 39.
std::string first(json arr, std::size_t n) {
  arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(n), arr.end());
  return arr.dump();
}

struct Case {
  const char* reader;
  std::string text;
  const char* expected;
};

// Rows in object form fix the order in which faults are found. Members are read in key order, not
// in the order of the text or of the record: {"start": "a", "end": "b"} complains about "b". A bad
// value is reported before a missing field, so {"end": "b"} gives the type error although start is
// missing too. When no value is bad, the first missing field in declared order is named, so a Clip
// with just start is told about id. An unknown key such as "length" in a Range is skipped,
// whatever it holds.
TEST(RecordReaders, FormsDefaultsAndErrorTexts) {
  // The shortest Clip array that is accepted: five elements of 18. In array form, elements with a
  // default can be left out at the end but not in the middle, because the position tells which
  // field is meant.
  const std::string clip5 = R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}}])";
  // Thirteen of the 16 Mixer elements. The shorter rows show which length an error gives: the
  // position of the first required element that is missing, not the size of the array. Six
  // elements end before position 6, but 6 and 7 have defaults, so the error says 8, where the
  // input route belongs.
  const std::string mixer13 = R"([0, [], false, false, false, false, false, false, "None", "Main", [], [], "Read"])";
  const std::string track11 =
      R"([1, "t", "Audio", "Mono", [1, 2, 3], "Medium", [], 0, )" + mixer13 + R"(, [], "waveform"])";
  // The rows that cut or change this array treat a missing element and a null one differently. Cut
  // to 13 elements, the read fails with length 13, yet a null at that position is accepted:
  // zoom_toggle may be empty but must be written in an array. grid_lines at position 9 is the
  // reverse: it may be missing, so nine elements fail with length 10, but a null there is refused.
  const json edit = edit_array();
  json session_arr = json::array();
  // Positions again follow declared order. Cut to 17 elements the session still reads, since
  // comments and midi_originals have defaults. Cut to 7 it fails with length 8: key_signatures at
  // position 7 may be missing, tracks at 8 may not. Cut to 10 it fails with 11 in the same way,
  // past videos to busses.
  for (const char* k : {"format_version", "name", "sample_rate", "bit_depth", "frame_rate", "timecode_start", "tempo",
                        "key_signatures", "tracks", "sources", "videos", "busses", "outputs", "markers", "groups",
                        "edit", "next_id", "comments", "midi_originals"})
    session_arr.push_back(default_document()[k]);

  // Rows on single values separate a wrong type from a wrong range: 300 for a u8 is an "invalid
  // value", while 1.0 for an integer is an "invalid type", although it is whole. The reverse is
  // accepted, and an f64 takes a plain 3. A default stands in for a missing field and not for
  // null, so "gain_db": null fails. A variant without payload may be a bare string or a key with
  // null, such as {"Stereo": null}; "Bus" needs its number and fails alone, and a map with two
  // keys is refused.
  const std::vector<Case> cases = {
      // Records in general.
      {"Range", "[0, 48000]", "ok"},
      {"Range", R"({"end": 48000, "start": 0, "length": [{"x": 1}]})", "ok"},
      {"Range", "[0]", "invalid length 1, expected struct Range with 2 elements"},
      {"Range", "[0, 1, 2]", "invalid length 3, expected fewer elements in array"},
      {"Range", R"("0")", "invalid type: string \"0\", expected struct Range"},
      {"Range", R"({"Start": 0, "end": 1})", "missing field `start`"},
      {"Range", R"({"start": "a", "end": "b"})", "invalid type: string \"b\", expected i64"},
      {"Range", R"({"end": "b"})", "invalid type: string \"b\", expected i64"},
      // Timeline records.
      {"Clip", clip5, "ok"},
      {"Clip", R"([1, "c", 0])", "invalid length 3, expected struct Clip with 18 elements"},
      {"Clip", R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}}, 0, [], {"len": 0, "shape": "Linear"},
                  {"len": 0, "shape": "Linear"}, false, false, false, 0, 0, null, 1.0, null, null, 7])",
       "invalid length 19, expected fewer elements in array"},
      {"Clip", R"({"id": 1, "name": "c", "start": 0, "length": 1})", "missing field `content`"},
      {"Clip", R"({"start": 0})", "missing field `id`"},
      {"Clip", R"({"id": 1, "name": "c", "start": 0, "length": 1, "content": {"Audio": {"source": 1, "offset": 0}}, "gain_db": null})",
       "invalid type: null, expected f32"},
      {"Clip", R"({"id": 1, "name": "c", "start": 1.5, "length": 1, "content": "Audio"})",
       "invalid type: unit variant, expected struct variant"},
      {"Clip", R"({"id": 1, "name": "c", "start": 1.5, "length": 1, "content": {"Audio": {"source": 1, "offset": 0}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"Clip", R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}}, 0, [[0, -3.5, 1]]])",
       "invalid length 3, expected fewer elements in array"},
      {"Clip", R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}}, 0, [], null])",
       "invalid type: null, expected struct Fade"},
      {"Clip", R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}}, 0, [], [0, "Linear"], [0, "Linear"], false, false, false, 300])",
       "invalid value: integer `300`, expected u8"},
      {"Clip", R"([1, "c", 0, 10, {"Midi": {"sequence": [[], []]}}])", "ok"},
      {"Clip", R"([1, "c", 0, 10, {"Audio": {"source": 1, "offset": 0}, "Midi": {}}])",
       "invalid value: map, expected map with a single key"},
      {"Fade", R"([0, "Linear"])", "ok"},
      {"Fade", R"({"len": 0})", "missing field `shape`"},
      {"Fade", R"([0, "Wave"])",
       "unknown variant `Wave`, expected one of `Linear`, `EqualPower`, `SCurve`, `Exponential`, `Logarithmic`"},
      {"AutomationLane", R"(["Volume", []])", "ok"},
      {"AutomationLane", R"([{"Plugin": {"slot": 1}}, []])", "missing field `param`"},
      {"AutomationLane", R"([{"Pan": null}, []])", "invalid type: null, expected u8"},
      {"AutomationLane", R"(["Volume", [[0, 1], {"at": 5, "value": 2}], true])", "ok"},
      {"AutomationLane", R"(["Volume", null])", "invalid type: null, expected a sequence"},
      // Mixer records.
      {"SurroundPan", "[]", "ok"},
      {"SurroundPan", "[1, 2, 3, 4, 5, 6, 7]", "invalid length 7, expected fewer elements in array"},
      {"Insert", R"(["eq"])", "ok"},
      {"Insert", R"({"plugin": "eq", "preset": null})", "invalid type: null, expected a string"},
      {"Insert", R"({"plugin": "eq", "params": {"a": "x"}})", "invalid type: string \"x\", expected f64"},
      {"Insert", R"({"plugin": "eq", "params": []})", "invalid type: sequence, expected a map"},
      {"SendSlot", R"({"target": "Main", "level_db": 0, "pan": 0, "mute": false})", "missing field `pre_fader`"},
      {"SendSlot", R"(["Main", 0, 0, false, false])", "ok"},
      {"Mixer", mixer13, "ok"},
      {"Mixer", R"([0, [], false, false, false, false])", "invalid length 8, expected struct Mixer with 16 elements"},
      {"Mixer", R"([0, [], false, false, false, false, false, false, "None", "Main"])",
       "invalid length 10, expected struct Mixer with 16 elements"},
      {"Mixer", R"({"volume_db": 0, "mute": false, "solo": false, "input": "None", "output": "Main", "sends": [], "automation_mode": "Off"})",
       "missing field `pan`"},
      {"Mixer", R"([0, [], false, false, false, false, false, false, "None", "Main", [null, ["x"], null], [], "Read", 0, "v"])",
       "invalid type: string \"v\", expected u64"},
      {"OutputPath", R"(["Out", -1, "Stereo"])", "invalid value: integer `-1`, expected u16"},
      {"Bus", R"([1.0, "b", "Mono"])", "invalid type: floating point `1.0`, expected u64"},
      {"Route", R"({"Bus": 3})", "ok"},
      {"Route", R"("Bus")", "invalid type: unit variant, expected newtype variant"},
      {"Route", R"({"Main": 1})", "invalid type: integer `1`, expected unit"},
      {"AutomationMode", R"({"Write": 5})", "Write"},
      {"AutomationMode", R"({"Trim": [1, "x"]})", "Trim"},
      {"AutomationMode", R"("TouchLatch")", "TouchLatch"},
      {"AutomationMode", R"("touch")",
       "unknown variant `touch`, expected one of `Off`, `Read`, `Touch`, `Latch`, `TouchLatch`, `Write`, `Trim`"},
      {"AutomationMode", "4", "invalid type: integer `4`, expected string or map"},
      {"ChannelFormat", R"({"Ambisonics": 3})", "ok"},
      {"ChannelFormat", R"({"Stereo": null})", "ok"},
      {"ChannelFormat", R"("stereo")",
       "unknown variant `stereo`, expected one of `Mono`, `Stereo`, `Lcr`, `Quad`, `Lcrs`, `Surround50`, "
       "`Surround51`, `Surround60`, `Surround61`, `Sdds70`, `Sdds71`, `Surround70`, `Surround71`, `Atmos702`, "
       "`Atmos712`, `Atmos502`, `Atmos512`, `Atmos504`, `Atmos514`, `Atmos704`, `Atmos714`, `Atmos706`, "
       "`Atmos716`, `Atmos904`, `Atmos914`, `Atmos906`, `Atmos916`, `Ambisonics`"},
      {"ChannelFormat", "2", "invalid type: integer `2`, expected string or map"},
      {"ChannelFormat", R"({"Mono": null, "Stereo": null})", "invalid value: map, expected map with a single key"},
      // Tracks and playlists.
      {"Track", track11, "ok"},
      {"Track", first(json::parse(track11), 10), "invalid length 10, expected struct Track with 21 elements"},
      {"Playlist", R"({"name": "p"})", "missing field `clips`"},
      {"Playlist", R"(["p"])", "invalid length 1, expected struct Playlist with 2 elements"},
      {"TrackHeight", R"({"Fit": 120})", "ok"},
      {"TrackHeight", R"({"Custom": 70000})", "data did not match any variant of untagged enum TrackHeightRepr"},
      {"TrackHeight", "3", "data did not match any variant of untagged enum TrackHeightRepr"},
      {"TrackHeight", R"("micro")", "data did not match any variant of untagged enum TrackHeightRepr"},
      {"TrackHeight", R"({"Custom": 12.0})", "data did not match any variant of untagged enum TrackHeightRepr"},
      // Sources, markers, groups, zoom.
      {"Source", R"([1, "s", "p", 2, 10, 48000, "Wav"])", "ok"},
      {"Source", R"([1, "s", "p", 2, 10, 48000])", "invalid length 6, expected struct Source with 9 elements"},
      {"Source", R"({"id": 1, "name": "s", "path": "p", "channels": 2, "frames": 10, "sample_rate": 48000})",
       "missing field `format`"},
      {"VideoSource", R"({"id": 1, "name": "v", "path": "p", "codec": null})", "invalid type: null, expected a string"},
      {"MemoryLocation", R"([1, 1, "m", "Marker", 0, 0])", "ok"},
      {"Group", R"([1, "g", "AB", [], true, true, true, [0, 0, 0]])",
       "invalid value: string \"AB\", expected a character"},
      {"Group", R"([1, "g", "", [], true, true, true, [0, 0, 0]])", "invalid value: string \"\", expected a character"},
      {"Group", R"({"id": 1, "name": "g", "letter": "A", "members": [], "edit": true, "mix": true, "active": true})",
       "missing field `color`"},
      {"Group", R"([1, "g", "A", [], true, true, true, [0, 0, 0, 0]])", "invalid length 4, expected fewer elements in array"},
      {"Group", R"([1, "g", "A", [], true, true, true, [0, 0, 300]])", "invalid value: integer `300`, expected u8"},
      {"Group", R"([1, "g", "A", [], true, true, true, "red"])", "invalid type: string \"red\", expected an array of length 3"},
      {"Group", "null", "invalid type: null, expected struct Group"},
      {"Members", "[1, -1]", "invalid value: integer `-1`, expected u64"},
      {"Members", "[1, 1.5]", "invalid type: floating point `1.5`, expected u64"},
      {"ZoomState", R"({"samples_per_px": 1, "scroll": 12.5, "waveform_zoom": 1, "presets": [1, 2, 3, 4, 5]})",
       "invalid type: floating point `12.5`, expected i64"},
      {"ZoomState", R"([1, 0, 1, [1, 2, 3, 4, null]])", "invalid type: null, expected f64"},
      {"ZoomToggle", R"([1, 0, [[3, "Fit"], [4, {"Custom": 9}]]])", "ok"},
      {"ZoomToggle", R"([1, 0, [{"3": "Fit"}]])", "invalid type: map, expected a tuple of size 2"},
      {"ZoomToggle", R"([1, 0, [[3]]])", "invalid length 1, expected a tuple of size 2"},
      // Edit state, session, tempo and MIDI arrays.
      {"EditState", edit.dump(), "ok"},
      {"EditState", first(edit, 41), "ok"},
      {"EditState", first(edit, 40), "ok"},
      {"EditState", first(edit, 39), "invalid length 39, expected struct EditState with 42 elements"},
      {"EditState", first(edit, 5), "invalid length 6, expected struct EditState with 42 elements"},
      {"EditState", first(edit, 9), "invalid length 10, expected struct EditState with 42 elements"},
      {"EditState", first(edit, 13), "invalid length 13, expected struct EditState with 42 elements"},
      {"EditState", "[]", "invalid length 0, expected struct EditState with 42 elements"},
      {"EditState", [&] { json e = edit; e.push_back(1); return e.dump(); }(),
       "invalid length 43, expected fewer elements in array"},
      {"EditState", [&] { json e = edit; e[9] = nullptr; return e.dump(); }(), "invalid type: null, expected a boolean"},
      {"EditState", [&] { json e = edit; e[11] = nullptr; e[13] = nullptr; return e.dump(); }(), "ok"},
      {"EditState", [&] { json e = edit; e[40] = nullptr; return e.dump(); }(), "invalid type: null, expected a sequence"},
      {"EditState", [&] { json e = edit; e[41] = json::array(); return e.dump(); }(), "invalid type: sequence, expected a map"},
      {"EditState", "true", "invalid type: boolean `true`, expected struct EditState"},
      {"Session", session_arr.dump(), "ok"},
      {"Session", first(session_arr, 17), "ok"},
      {"Session", first(session_arr, 7), "invalid length 8, expected struct Session with 19 elements"},
      {"Session", first(session_arr, 10), "invalid length 11, expected struct Session with 19 elements"},
      {"Session", "[]", "invalid length 0, expected struct Session with 19 elements"},
      {"TempoEvent", "[0, 120]", "ok"},
      {"TempoEvent", "[0]", "invalid length 1, expected struct TempoEvent with 2 elements"},
      {"Note", "[300, 1, 1, 1, 0, 1]", "invalid value: integer `300`, expected u8"},
      {"Note", "[60, 1, 1, 1, 1.5, 1]", "invalid type: floating point `1.5`, expected i64"},
      {"Note", "[60, 1, 1, 1, 0]", "invalid length 5, expected struct Note with 6 elements"},
      {"Sequence", "[[], []]", "ok"},
      {"Sequence", "[null, []]", "invalid type: null, expected a sequence"},
      {"CtrlEvent", R"([0, 0, {"Cc": 7}, -3])", "ok"},
      {"CtrlEvent", R"([0, 0, "Cc", -3])", "invalid type: unit variant, expected newtype variant"},
      {"CtrlEvent", R"([0, 0, "Program", 3000000000])", "invalid value: integer `3000000000`, expected i32"},
      {"CtrlEvent", R"([0, 0, "Program"])", "invalid length 3, expected struct CtrlEvent with 4 elements"},
      {"GridValue", R"({"Note": ["Bar", false, false]})", "invalid type: sequence, expected struct variant"},
      {"GridValue", R"({"Seconds": 1})", "ok"},
      {"GridValue", R"({"Frames": 1.0})", "invalid type: floating point `1.0`, expected i64"},
      {"MidiOriginals", R"({"12": [[], []]})", "ok"},
      {"MidiOriginals", R"({"x12": [[], []]})", "invalid value: expected key to be a number in quotes"},
      {"MidiOriginals", R"({"12 ": [[], []]})", "invalid value: expected key to be a number in quotes"},
      {"MidiOriginals", R"({"1.5": [[], []]})", "invalid type: floating point `1.5`, expected u64"},
      {"MidiOriginals", R"({"12": null})", "invalid type: null, expected struct Sequence"},
      {"Values", R"({"a": 3, "b": -2, "c": 0.5})", "ok"},
      {"Values", R"({"a": null})", "invalid type: null, expected f64"},
      {"Flags", R"(["b", 1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.text);
    // The whole text must match, including the names and the order in a list of variants, so
    // rewording an error or adding a variant changes rows here. TrackHeight is less precise than
    // the others: the four bad inputs tried give one and the same text.
    EXPECT_EQ(read_as(c.reader, c.text), c.expected);
  }
}

TEST(RecordReaders, MissingKeysTakeTheirDefaults) {
  auto clip = clip_from_value(json::parse(R"({"id": 1, "name": "c", "start": 0, "length": 5,
      "content": {"Video": {"source": 2, "offset": 3}}})"));
  ASSERT_TRUE(clip.has_value());
  // Starts from a default Clip and sets just what the JSON gives, so the comparison covers the
  // fields that were left out too. start is 0 in both and needs no line.
  Clip expected;
  expected.id = 1;
  expected.name = "c";
  expected.length = 5;
  expected.content = VideoContent{2, 3};
  EXPECT_EQ(*clip, expected);
  // Pins one default by its values, because the comparison above would still hold if the reader
  // and the struct changed together.
  EXPECT_EQ(clip->fade_in, (Fade{0, FadeShape::EqualPower, 0.0f}));
  EXPECT_EQ(*clip_from_value(json::parse(R"([1, "c", 0, 5, {"Video": {"source": 2, "offset": 3}}])")), expected);

  auto lane = automation_lane_from_value(json::parse(R"([{"Plugin": {"slot": 2, "param": "gain"}}, []])"));
  ASSERT_TRUE(lane.has_value());
  EXPECT_EQ(lane->param, AutoParam::plugin(2, "gain"));
  EXPECT_FALSE(lane->enabled);

  auto pan = surround_pan_from_value(json::parse(R"({"x": 0.5})"));
  ASSERT_TRUE(pan.has_value());
  // The fields beside x keep their own defaults, which are not zero throughout: the second is 1,
  // the fifth 100 and the last -144.
  EXPECT_EQ(*pan, (SurroundPan{0.5f, 1.0f, 0.0f, 0.0f, 100.0f, -144.0f}));

  auto insert = insert_from_value(json::parse(R"({"plugin": "eq", "params": {"a": 0.5, "b": null, "c": 1e39}, "state": null})"));
  ASSERT_TRUE(insert.has_value());
  // b is dropped for its null and c because 1e39 is beyond the largest float, about 3.4e38, and
  // would turn into infinity. Such an entry is left out without an error, while a string in its
  // place fails the read, as a row of the table above shows.
  EXPECT_EQ(*insert, (Insert{"eq", {{"a", 0.5f}}, false, true, "", std::nullopt, std::nullopt}));
  // The array form keeps the same parameters.
  auto listed = insert_from_value(json::parse(R"(["eq", {"gain": -3, "mix": null, "huge": -1e39, "q": 0.7}])"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->params, (std::map<std::string, float>{{"gain", -3.0f}, {"q", 0.7f}}));
  // The same rule applied to a plain list, whose order is kept. Being too small is no reason to
  // drop an entry: 1e-50 becomes 0 as a float and stays.
  auto kept = finite_param_entries({{"gain", 0.5}, {"mix", std::nullopt}, {"huge", 1e39}, {"tiny", 1e-50}});
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, float>>{{"gain", 0.5f}, {"tiny", 0.0f}}));

  auto send = send_slot_from_value(json::parse(R"(["Main", -3, 0, false, true])"));
  ASSERT_TRUE(send.has_value());
  EXPECT_TRUE(send->follow_main_pan);
  EXPECT_FALSE(send->surround.has_value());

  auto mixer = mixer_from_value(json::parse(R"([1.5, [0], false, false, false, false, false, false, "None",
      {"Hardware": "Out 3-4"}, [null, ["eq"], null], [], "Trim"])"));
  ASSERT_TRUE(mixer.has_value());
  // Empty slots keep their place, so the second insert stays at index 1. The reader takes the list
  // at the length it finds, three here; bringing it to kSlotCount is left to Mixer::sanitize.
  EXPECT_EQ(mixer->inserts.size(), 3u);
  EXPECT_TRUE(mixer->inserts[1].has_value());
  EXPECT_EQ(mixer->output, Route::to_hardware("Out 3-4"));
  // The array ends after the automation mode. "Trim" there selects the mode and says nothing about
  // trim_db, which takes its default of 0.
  EXPECT_EQ(mixer->trim_db, 0.0f);
  EXPECT_FALSE(mixer->vca.has_value());

  auto height = [](const char* text) { return track_height_from_value(json::parse(text)).value(); };
  // Fit needs its number: the bare name and the key with null both read as Medium instead of
  // failing. For a height without a number, such as Jumbo, a key with null is simply another
  // spelling.
  EXPECT_EQ(height(R"("Fit")"), TrackHeight(TrackHeight::Kind::Medium));
  EXPECT_EQ(height(R"({"Fit": null})"), TrackHeight(TrackHeight::Kind::Medium));
  EXPECT_EQ(height(R"({"Fit": 120})"), TrackHeight::fit(120));
  EXPECT_EQ(height(R"({"Jumbo": null})"), TrackHeight(TrackHeight::Kind::Jumbo));

  // The two forms can be mixed within one document: here an object track holds a mixer written as
  // an array.
  auto track = track_from_value(json::parse(R"({"id": 1, "name": "t", "kind": "Midi", "format": "Mono",
      "color": [1, 2, 3], "height": "Small", "playlists": [], "active_playlist": 0, "mixer": [0, [], false, false,
      false, false, false, false, "None", "Main", [], [], "Read"], "automation": [], "view": "notes"})"));
  ASSERT_TRUE(track.has_value());
  EXPECT_TRUE(track->folder_open);
  EXPECT_FALSE(track->hidden);
  EXPECT_FALSE(track->instrument.has_value());

  auto marker = memory_location_from_value(json::parse(R"([1, 1, "m", "Selection", 0, 10])"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->ruler, 1);
  EXPECT_FALSE(marker->color.has_value());

  auto group = group_from_value(json::parse(R"([1, "g", "\u00e9", [3, 3], false, true, false, [0, 0, 0]])"));
  ASSERT_TRUE(group.has_value());
  // One character means one code point and not one byte: this letter takes two bytes in UTF-8 and
  // is accepted, whereas "AB" is refused in the table above.
  EXPECT_EQ(group->letter, U'\u00e9');
  EXPECT_EQ(group->members, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_TRUE(group->attributes.empty());

  // A missing `flags` is an empty set, not the default view flags.
  json edit = default_document()["edit"];
  edit.erase("flags");
  edit.erase("grid_lines");
  // Unlike grid_lines, which falls back to the record's default of true, sub_counter comes out
  // empty although a default EditState has Samples. A partial object is therefore not the same as
  // changes laid over EditState{}.
  edit.erase("sub_counter");
  edit["values"] = json{{"a", 3}};
  auto e = edit_state_from_value(edit);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->flags.empty());
  EXPECT_TRUE(e->grid_lines);
  EXPECT_FALSE(e->sub_counter.has_value());
  EXPECT_EQ(e->values.at("a"), 3.0);
  auto set = string_set_from_array(json::parse(R"(["b", "a", "a"])"));
  EXPECT_EQ(*set, (std::set<std::string>{"a", "b"}));

  auto originals = read_midi_originals(json::parse(R"({"10": [[], []], "2": {"notes": [], "ctrls": []}})"));
  ASSERT_TRUE(originals.has_value());
  ASSERT_EQ(originals->size(), 2u);
  // The keys become numbers and the map is sorted by them, so 2 comes first, although "10" comes
  // before "2" as text. A key must be a number with nothing around it; the table above refuses
  // "x12" and "12 ".
  EXPECT_EQ(originals->begin()->first, 2u);
}

}  // namespace
}  // namespace record_readers_test
}  // namespace ostrel::model
