/*
 * Pins down what the inspection functions and the text report produce. A test builds a session,
 * usually the shared fixture, wraps it in an Engine and compares the returned JSON or text;
 * session_text_report needs only the session. Many checks compare dump() strings, which fix key
 * order and number form as well as values. Objects list their keys alphabetically, so expected
 * strings must too. References into e.session() are used only while no command runs.
 */
#include "ostrel/engine/inspect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "inspect_fixture.hpp"
#include "ostrel/engine/engine.hpp"

namespace inspect_test {

using namespace ostrel;
using namespace ostrel::engine;
using engine::testing::inspected_session;

namespace {

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The result refers into `session`, so the caller must keep that document in a variable and not
// pass a temporary.
const Json& track_named(const Json& session, std::string_view name) {
  for (const auto& t : session["tracks"]) {
    if (t["name"] == name) return t;
  }
  static const Json none;
  // Records a failure without leaving the function; the fatal gtest macros cannot be used where a
  // value is returned.
  ADD_FAILURE() << "no track " << name;
  return none;
}

}  // namespace

TEST(InspectSession, DefaultSession) {
  Engine e(model::default_session());
  Json s = inspect_session(e, false);
  // The complete key list, so adding or dropping a field in the session's JSON means changing it
  // here as well.
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{
                "bit_depth",   "busses",  "dirty", "edit_mode", "frame_rate", "grid",      "groups", "length_samples",
                "main_format", "markers", "meter", "name",      "nudge",      "path",      "redo",   "sample_rate",
                "selection",   "sources", "tempo", "tool",      "tracks",     "transport", "undo",   "zoom"}));
  EXPECT_EQ(s["name"], "Untitled");
  EXPECT_TRUE(s["path"].is_null());
  EXPECT_EQ(s["dirty"], false);
  EXPECT_EQ(s["sample_rate"], 48000);
  EXPECT_EQ(s["bit_depth"], "Int24");
  EXPECT_EQ(s["frame_rate"], "30");
  // The dump distinguishes 120.0 from 120, which a comparison of Json values would treat as equal.
  EXPECT_EQ(s["tempo"].dump(), R"([{"bpm":120.0,"tick":0}])");
  EXPECT_EQ(s["meter"].dump(), R"([{"denominator":4,"numerator":4,"tick":0}])");
  EXPECT_EQ(s["main_format"], "Stereo");
  EXPECT_EQ(s["length_samples"], 0);
  // Empty lists are written as [], whereas undo and redo below become null when there is nothing
  // to name.
  for (const char* k : {"tracks", "busses", "markers", "groups", "sources"}) EXPECT_EQ(s[k], Json::array()) << k;
  EXPECT_TRUE(s["undo"].is_null());
  EXPECT_TRUE(s["redo"].is_null());
  EXPECT_EQ(s["selection"].dump(), R"({"clips":[],"end":0,"start":0,"tracks":[]})");
  EXPECT_EQ(s["transport"].dump(), R"({"playing":false,"position":0,"recording":false})");
  EXPECT_EQ(s["zoom"].dump(), R"({"samples_per_px":1024.0,"scroll":0})");
  EXPECT_EQ(s["grid"], "1/16 note");
  EXPECT_EQ(s["tool"], "Smart");
  EXPECT_EQ(s["edit_mode"], "Slip");
}

TEST(InspectSession, BuiltSessionHistoryPathAndOddValues) {
  model::Session built = inspected_session();
  // JSON has no NaN. The check below wants a real null value, not a float that merely prints as
  // null.
  built.edit.zoom.samples_per_px = std::nan("");
  // Only the first source gets audio. Its copy under id 999 has the same path but no entry, so
  // `loaded` depends on the id, and even empty audio counts as loaded.
  built.source_audio[built.sources[0].id] = model::make_source_audio({});
  model::Source unloaded = built.sources[0];
  unloaded.id = 999;
  built.sources.push_back(unloaded);
  Engine e(built, engine::testing::test_commands());
  e.set_session_path(std::filesystem::path("/tmp/report.ostp"));

  Json s = inspect_session(e, false);
  EXPECT_EQ(s["path"], "/tmp/report.ostp");
  EXPECT_EQ(s["frame_rate"], "25");
  EXPECT_EQ(s["length_samples"], 480000);
  EXPECT_TRUE(s["zoom"]["samples_per_px"].is_null());
  EXPECT_EQ(s["sources"][0]["loaded"], true);
  EXPECT_EQ(s["sources"][1]["loaded"], false);
  EXPECT_EQ(s["busses"].dump(),
            R"([{"format":"Stereo","id":)" + std::to_string(built.busses[0].id) + R"(,"name":"FX"}])");
  // The letter is stored as a single character code and comes out as a string.
  EXPECT_EQ(s["groups"][0]["letter"], "B");
  EXPECT_EQ(s["groups"][0]["members"].size(), 2u);
  EXPECT_EQ(s["markers"][0]["kind"], "Marker");
  EXPECT_EQ(s["markers"][0]["number"], 1);
  EXPECT_EQ(s["tracks"].size(), 3u);

  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "A"}}));
  ASSERT_TRUE(e.execute("t.rename", Json{{"name", "B"}}));
  s = inspect_session(e, false);
  EXPECT_EQ(s["undo"], "t.rename");
  EXPECT_TRUE(s["redo"].is_null());
  EXPECT_EQ(s["dirty"], true);
  ASSERT_TRUE(e.undo());
  // With both renames undone, the undo label is null and redo carries the command's name.
  ASSERT_TRUE(e.undo());
  s = inspect_session(e, false);
  EXPECT_TRUE(s["undo"].is_null());
  EXPECT_EQ(s["redo"], "t.rename");
}

TEST(InspectSession, MainFormatLabel) {
  using model::ChannelFormat;
  // The label comes from the output's format. With no output, or with a format that gets no label
  // of its own, such as Mono or fourth-order ambisonics, it falls back to "Stereo".
  struct {
    std::optional<ChannelFormat> first;
    const char* label;
  } rows[] = {
      {std::nullopt, "Stereo"},
      {ChannelFormat(ChannelFormat::Layout::Mono), "Stereo"},
      {ChannelFormat(ChannelFormat::Layout::Surround51), "5.1"},
      {ChannelFormat(ChannelFormat::Layout::Atmos916), "9.1.6"},
      {ChannelFormat::ambisonics(3), "3rd Order Ambisonics"},
      {ChannelFormat::ambisonics(4), "Stereo"},
      {ChannelFormat::ambisonics(0), "7th Order Ambisonics"},  // order 0 counts as first order
  };
  for (const auto& row : rows) {
    model::Session s = model::default_session();
    // The outputs are cleared so that the row without a format tests a session with none at all.
    s.outputs.clear();
    if (row.first) s.outputs.push_back({"Main", 0, *row.first});
    EXPECT_EQ(main_format_label(s), row.label);
  }
}

TEST(InspectTrack, SummaryAndFullForms) {
  Engine e(inspected_session());
  Json summary = inspect_session(e, false);
  const Json& vox = track_named(summary, "Vox");
  // "comments" and "instrument" are absent because Vox has neither; Keys below has both.
  EXPECT_EQ(keys_of(vox),
            (std::vector<std::string>{
                "automation", "automation_mode", "clips", "format", "height",   "hidden", "id",       "inactive",
                "input",      "inserts",         "kind",  "mute",   "name",     "output", "pan",      "playlist",
                "playlists",  "record_arm",      "sends", "solo",   "surround", "view",   "volume_db"}));
  // The summary form writes null for the parameters, and `slot` is the insert's index, here 3.
  EXPECT_EQ(vox["inserts"].dump(), R"([{"bypass":true,"params":null,"plugin":"eq_7band","slot":3}])");
  EXPECT_EQ(vox["sends"].dump(),
            R"([{"level_db":-6.0,"mute":false,"pan":0.0,"pre_fader":false,"slot":9,"surround":null,)"
            R"("target":{"Bus":77}}])");
  // In the summary `points` is a count, in the full form the list of points. The fixture's pan
  // lane has no points and does not appear.
  EXPECT_EQ(vox["automation"].dump(), R"([{"param":"volume","points":2}])");
  EXPECT_EQ(vox["input"].dump(), R"({"Hardware":"In 1-2"})");
  EXPECT_EQ(vox["output"], "Main");
  // One pan value per channel: the stereo track has a left and a right one, while mono Keys has a
  // single 0.0.
  EXPECT_EQ(vox["pan"].dump(), "[-1.0,1.0]");
  EXPECT_EQ(vox["kind"], "audio");
  EXPECT_EQ(vox["format"], "Stereo");
  EXPECT_EQ(vox["automation_mode"], "read");
  EXPECT_EQ(vox["height"], "medium");
  EXPECT_EQ(vox["playlist"], "Vox");
  EXPECT_EQ(vox["playlists"], 1);

  const Json& keys = track_named(summary, "Keys");
  EXPECT_EQ(keys["comments"], "take two");
  EXPECT_EQ(keys["instrument"], "sampler");
  EXPECT_EQ(keys["kind"], "midi");
  EXPECT_EQ(keys["pan"].dump(), "[0.0]");

  // Vox was added first, so it is track 0.
  const model::Track& t = e.session().tracks[0];
  Json full = inspect_track(e, t, true);
  EXPECT_EQ(full["inserts"][0]["params"].dump(), R"({"freq":1000.0,"gain":-2.5})");
  EXPECT_EQ(full["automation"].dump(),
            R"([{"param":"volume","points":[{"at":0,"value":-6.0},{"at":1000,"value":0.0}]}])");
  // The full flag changes only those two lists.
  Json a = full, b = inspect_track(e, t, false);
  a.erase("inserts"), a.erase("automation"), b.erase("inserts"), b.erase("automation");
  EXPECT_EQ(a, b);
}

TEST(InspectTrack, PlaylistOutOfRangeAndWideFormat) {
  model::Session s = inspected_session();
  // The track has one playlist, so index 5 points at nothing: the clips come out empty and the
  // playlist name null, while the count stays 1.
  s.tracks[0].active_playlist = 5;
  s.tracks[0].format = model::ChannelFormat(model::ChannelFormat::Layout::Surround51);
  // Pan is written as stored, so a cleared list stays empty even for a 5.1 track.
  s.tracks[0].mixer.pan.clear();
  s.tracks[0].height = model::TrackHeight::fit(300);
  Engine e(s);
  Json t = inspect_track(e, e.session().tracks[0], true);
  EXPECT_EQ(t["clips"], Json::array());
  EXPECT_TRUE(t["playlist"].is_null());
  EXPECT_EQ(t["playlists"], 1);
  EXPECT_EQ(t["format"], "5.1");
  EXPECT_EQ(t["pan"], Json::array());
  // The 300 passed to fit does not appear in the label.
  EXPECT_EQ(t["height"], "fit to window");
  EXPECT_FALSE(t.contains("comments"));
  EXPECT_FALSE(t.contains("instrument"));
}

TEST(InspectClip, FormsOfEachContent) {
  Engine e(inspected_session());
  const auto& tracks = e.session().tracks;
  Json verse = clip_to_json(e, tracks[0].playlists[0].clips[0]);
  // `end` is start plus length, 48000 + 96000 = 144000; the source offset of 4800 plays no part.
  // The ids and the time text are taken from the session, so only the form around them is fixed.
  EXPECT_EQ(verse.dump(), R"({"end":144000,"fade_in":480,"fade_out":0,"gain_db":0.10000000149011612,)"
                          R"("gain_envelope":[[0,-3.0],[1000,0.0]],"id":)" +
                              std::to_string(tracks[0].playlists[0].clips[0].id) +
                              R"(,"length":96000,"locked":false,"muted":false,"name":"Verse","offset":4800,"source":)" +
                              std::to_string(e.session().sources[0].id) + R"(,"start":48000,"start_time":")" +
                              e.session().format_position(48000, timebase::TimeFormat::MinSecs) + R"("})");

  Json chorus = clip_to_json(e, tracks[0].playlists[0].clips[1]);
  EXPECT_EQ(chorus["locked"], true);  // time-locked only
  EXPECT_EQ(chorus["muted"], true);
  EXPECT_FALSE(chorus.contains("gain_envelope"));

  const model::Clip& midi = tracks[1].playlists[0].clips[0];
  // The lookup is by id alone and may come back empty, so it is asserted before being
  // dereferenced. The result adds the id of the track that holds the clip.
  auto keys = inspect_clip(e, midi.id);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["notes"], 2);
  EXPECT_EQ((*keys)["track"], tracks[1].id);
  EXPECT_FALSE(keys->contains("source") || keys->contains("offset") || keys->contains("video"));
  EXPECT_EQ((*keys)["note_list"][1].dump(),
            R"({"channel":1,"length":480,"pitch":64,"release_velocity":64,"start":960,"velocity":90})");

  auto pic = inspect_clip(e, tracks[2].playlists[0].clips[0].id);
  ASSERT_TRUE(pic);
  EXPECT_EQ((*pic)["video"], e.session().videos[0].id);
  EXPECT_EQ((*pic)["offset"], 0);
  EXPECT_FALSE(pic->contains("source") || pic->contains("notes") || pic->contains("note_list"));

  auto audio = inspect_clip(e, tracks[0].playlists[0].clips[0].id);
  ASSERT_TRUE(audio);
  // Only MIDI clips carry a note list.
  EXPECT_FALSE(audio->contains("note_list"));
}

TEST(InspectClip, OnlyActivePlaylistsAreSearched) {
  model::Session s = inspected_session();
  model::Track& t = s.tracks[0];
  // Clip 4242 does exist, but on a second playlist while the first stays active, so it is reported
  // as not found, just like an unused id.
  t.playlists.push_back({"Alt", {engine::testing::make_clip(4242, "Alt", 0, 10, model::AudioContent{})}});
  Engine e(s);
  EXPECT_FALSE(inspect_clip(e, 4242));
  EXPECT_FALSE(inspect_clip(e, 1u << 30));
}

TEST(SessionTextReport, WorkedExampleWithoutContent) {
  model::Session s = model::new_session("Demo", 48000);
  s.frame_rate = timebase::FrameRate::Fps25;
  // Counts and section headings are printed even when there is nothing to list.
  EXPECT_EQ(session_text_report(s),
            "SESSION NAME:\tDemo\nSAMPLE RATE:\t48000\nBIT DEPTH:\tInt24\nTIMECODE FORMAT:\t25\n"
            "# OF AUDIO TRACKS:\t0\n# OF AUDIO CLIPS:\t0\n# OF AUDIO FILES:\t0\n\n"
            "F I L E S  I N  S E S S I O N\nFilename\tLocation\n\n"
            "T R A C K  L I S T I N G\n"
            "M A R K E R S  L I S T I N G\n#\tLOCATION\tNAME\n");
}

TEST(SessionTextReport, MatchesGoldenText) {
  model::Session s = inspected_session();
  // Clips on an inactive playlist are neither counted nor listed.
  s.tracks[0].playlists.push_back({"Alt", {engine::testing::make_clip(4242, "Hidden", 0, 10, model::AudioContent{})}});
  Engine e(s);
  // The included file supplies the initialiser itself, so it must hold a string literal expression
  // without the closing semicolon.
  const std::string_view golden =
#include "data/session_report.inc"
      ;
  EXPECT_EQ(export_session_text(e), golden);
}

// Tabs and line breaks inside names and comments are expected unchanged, with no escaping or
// trimming.
TEST(SessionTextReport, WritesSessionTextsAsStored) {
  model::Session s = model::new_session("Line\none", 48000);
  (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat(model::ChannelFormat::Layout::Mono), "A\tB");
  s.tracks[0].comments = "first\r\nsecond";
  s.tracks[0].playlists[0].clips = {engine::testing::make_clip(9, "x\ty", 0, 48000, model::AudioContent{})};
  (void)s.add_memory_location("M\n", model::MarkerKind::Selection, 0, 10);
  std::string text = session_text_report(s);
  EXPECT_TRUE(text.starts_with("SESSION NAME:\tLine\none\n")) << text;
  EXPECT_NE(text.find("TRACK NAME:\tA\tB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("COMMENTS:\tfirst\r\nsecond\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1\t1\tx\ty\t0:00.000\t"), std::string::npos) << text;
  // The marker's name ends in a newline and the row adds its own, which gives the two at the end.
  EXPECT_TRUE(text.ends_with("\tM\n\n")) << text;
}

TEST(UndoLabels, KeepStackOrder) {
  // The second member of each entry is null, so building the labels must not dereference it.
  std::vector<UndoEntry> entries{{"Cut", nullptr}, {"Paste", nullptr}};
  EXPECT_EQ(undo_labels(entries), (std::vector<std::string>{"Cut", "Paste"}));
  EXPECT_TRUE(undo_labels({}).empty());
}
}  // namespace inspect_test
