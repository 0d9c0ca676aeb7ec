/*
 * Follows notes from a session through build_score into measures of events, then through
 * write_musicxml_score into text, and checks each stage. Times enter as ticks, 960 to a quarter,
 * and come out as sixteenths of 240 ticks, which are also the duration units of the written file.
 * The title, composer and layout choices live in the session's edit state and are tested as a
 * round trip. The last test hands complete files to outside readers, which check rules that
 * piecewise text searches cannot, such as measures adding up.
 */
#include "ostrel/engine/score.hpp"

#include <gtest/gtest.h>

#include "ostrel/engine/demo_session.hpp"
#include "score_fixture.hpp"

namespace ostrel::engine {
namespace score_test {
namespace {

using testing::add_midi_track;
using testing::note;

ScoreEvent rest(std::uint32_t d) { return ScoreEvent{{}, d, false, false}; }
// The two flags are tie start and tie stop; a piece in the middle of a long note carries both.
ScoreEvent ev(std::vector<std::uint8_t> p, std::uint32_t d, bool start = false, bool stop = false) {
  return ScoreEvent{std::move(p), d, start, stop};
}

// `ticks` is the clip's length, not the score's: the measure count follows the notes.
std::vector<ScorePart> score_of(std::vector<model::Note> notes, std::int64_t ticks = 3840) {
  model::Session s = model::default_session();
  add_midi_track(s, "Piano", std::move(notes), ticks);
  return build_score(s, {});
}

TEST(ScoreModel, GroupsNotesIntoMeasuresWithRestsAndTies) {
  struct Case {
    const char* what;
    std::vector<model::Note> notes;
    std::vector<std::vector<ScoreEvent>> measures;
  };
  // Lengths that no single note value covers are split with the largest value first: 5 becomes 4 +
  // 1, 11 becomes 8 + 3 and 15 becomes 12 + 3. Pieces of a note are tied, pieces of a rest are
  // not. In the bar line case the note starts at 3600 / 240 = 15 and lasts 2, so one sixteenth
  // falls on each side of 16. A chord lasts as long as its longest note unless another start cuts
  // it: 8 becomes 2 when the next note begins at tick 480.
  const Case cases[] = {
      {"one quarter at the start", {note(60, 0, 960)}, {{ev({60}, 4), rest(12)}}},
      {"a note across the bar line",
       {note(64, 3600, 480)},
       {{rest(12), rest(3), ev({64}, 1, true, false)}, {ev({64}, 1, false, true), rest(12), rest(3)}}},
      {"notes sharing a start make one chord", {note(60, 0, 960), note(64, 0, 1920)}, {{ev({60, 64}, 8), rest(8)}}},
      {"a chord cut by the next chord",
       {note(60, 0, 960), note(64, 0, 1920), note(67, 480, 480)},
       {{ev({60, 64}, 2), ev({67}, 2), rest(12)}}},
      {"five sixteenths split and tied",
       {note(62, 0, 1200)},
       {{ev({62}, 4, true), ev({62}, 1, false, true), rest(8), rest(3)}}},
      {"short notes last a sixteenth", {note(62, 0, 10)}, {{ev({62}, 1), rest(12), rest(3)}}},
      {"repeated pitches collapse", {note(62, 0, 960), note(62, 0, 480)}, {{ev({62}, 4), rest(12)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clip is two measures long in each case, yet most cases expect one measure, so trailing
    // empty clip time must not add any.
    auto parts = score_of(c.notes, 3840 * 2);
    // Both size checks have to stop the case, since the loop below indexes by the expected count.
    ASSERT_EQ(parts.size(), 1u);
    ASSERT_EQ(parts[0].measures.size(), c.measures.size());
    for (std::size_t m = 0; m < c.measures.size(); ++m) EXPECT_EQ(parts[0].measures[m].events, c.measures[m]) << m;
  }
}

TEST(ScoreModel, PartsTracksAndGrid) {
  model::Session s = model::default_session();
  add_midi_track(s, "Keys", {note(48, 0, 960)});
  add_midi_track(s, "Muted", {note(70, 0, 960)}, 3840, model::TrackKind::Midi, true);
  add_midi_track(s, "Empty", {});
  (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
  // A note in bar 3 makes three measures for every part.
  add_midi_track(s, "Late", {note(72, 3840 * 2, 960)}, 3840 * 4, model::TrackKind::Midi);
  auto parts = build_score(s, {});
  // The audio track gives no part, while a MIDI track does even if its clip is muted or has no
  // notes.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "Keys");
  EXPECT_TRUE(parts[0].bass_clef);
  EXPECT_EQ(parts[1].name, "Muted");
  EXPECT_EQ(parts[1].measures[0].events, std::vector<ScoreEvent>{rest(16)});  // muted clips are not notated
  // A part without notes has no pitch to judge by and gets the treble clef.
  EXPECT_FALSE(parts[2].bass_clef);
  for (const auto& p : parts) EXPECT_EQ(p.measures.size(), 3u) << p.name;
  EXPECT_EQ(parts[2].measures[2].events, std::vector<ScoreEvent>{rest(16)});

  // The track added last is the one at the back, so this id picks out Late alone.
  const std::uint64_t late = s.tracks.back().id;
  auto only = build_score(s, std::vector<std::uint64_t>{late});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].name, "Late");

  model::Session audio_only = model::default_session();
  (void)audio_only.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
  EXPECT_TRUE(build_score(audio_only, {}).empty());
}

TEST(ScoreModel, MeterChangesAndTheBarLimit) {
  model::Session s = model::default_session();
  ASSERT_TRUE(s.tempo.set_meter(3840 * 2, 3, 4));
  add_midi_track(s, "Keys", {note(60, 3840 * 2 + 2880, 960)}, 3840 * 4);
  auto parts = build_score(s, {});
  // The change falls on tick 7680, the start of bar 3. A 3/4 bar has 2880 ticks, so the note at
  // 7680 + 2880 opens bar 4; with 4/4 kept it would sit inside bar 3.
  ASSERT_EQ(parts[0].measures.size(), 4u);
  EXPECT_EQ(parts[0].measures[2].numerator, 3u);
  EXPECT_EQ(parts[0].measures[3].events.front(), ev({60}, 4));

  const std::string xml = write_musicxml_score(parts, read_score_setup(s));
  // A later measure states its time signature only when it differs from the one before, so bar 3
  // has attributes and bar 4, also 3/4, has none.
  EXPECT_NE(xml.find("<measure number=\"3\">\n      <attributes><time><beats>3</beats><beat-type>4</beat-type>"
                     "</time></attributes>\n"),
            std::string::npos);
  EXPECT_EQ(xml.find("<measure number=\"4\">\n      <attributes>"), std::string::npos);

  model::Session far = model::default_session();
  // The second note is in bar 2501, past the limit. The score is cut there rather than refused,
  // and the last bar kept is a plain rest.
  add_midi_track(far, "Far", {note(60, 0, 960), note(62, 3840 * 2500, 960)}, 3840 * 2501);
  const auto cut = build_score(far, {});
  ASSERT_EQ(cut[0].measures.size(), kMaxScoreBars);
  EXPECT_EQ(cut[0].measures.back().events, std::vector<ScoreEvent>{rest(16)});

  // The length is in sixteenths, so this asks for 5000 bars of 4/4. A length of zero still gives
  // one bar.
  const auto grid = score_measure_grid(timebase::TempoMap::default_map(), 16 * 5000);
  EXPECT_EQ(grid.size(), kMaxScoreBars);
  EXPECT_EQ(score_measure_grid(timebase::TempoMap::default_map(), 0).size(), 1u);
}

TEST(ScoreSetupStore, ReadsAndWritesTheEditState) {
  model::Session s = model::default_session();
  s.name = "Song";
  // With nothing stored, the session's name serves as title, with 4 bars a system and names shown.
  EXPECT_EQ(read_score_setup(s), (ScoreSetup{"Song", "", 4, true}));
  // The stored number is cut to a whole one and held within 1 to 16: 7.9 reads as 7, 40 as 16 and
  // 0.5 as 1.
  for (auto [stored, read] : {std::pair{0.5, 1u}, std::pair{40.0, 16u}, std::pair{7.9, 7u}}) {
    ASSERT_TRUE(s.edit.set_value("score.bars_per_system", stored));
    EXPECT_EQ(read_score_setup(s).bars_per_system, read) << stored;
  }
  // Tab, DEL and the two-byte control U+0085 are dropped from the title while the space stays, and
  // a bar count of 0 comes back as 1.
  write_score_setup(ScoreSetup{"A\tB\x7F\xC2\x85 C", "Me", 0, false}, s);
  EXPECT_EQ(read_score_setup(s), (ScoreSetup{"AB C", "Me", 1, false}));
  // The flag records hiding, so a session without it shows the names. The next write has to clear
  // it again.
  EXPECT_TRUE(s.edit.has_flag("score.hide_names"));
  // Overlong titles are cut to 200 characters.
  write_score_setup(ScoreSetup{std::string(300, 'x'), "", 5, true}, s);
  const ScoreSetup back = read_score_setup(s);
  EXPECT_EQ(back.title, std::string(200, 'x'));
  EXPECT_EQ(back.composer, "");
  EXPECT_TRUE(back.show_track_names);
  // Texts are kept as flags of the form key=value, so a second write has to remove the old title
  // flag first or two titles would remain.
  EXPECT_EQ(std::count_if(s.edit.flags.begin(), s.edit.flags.end(),
                          [](const std::string& f) { return f.starts_with("score.title="); }),
            1);
}

TEST(MusicXml, WritesNotesTiesSpellingAndEscapes) {
  // Pitch 61 is written as step C with alter 1, and its octave is 61 / 12 - 1 = 4. The gap from
  // sixteenth 4 to 15 is 11 long, so it becomes rests of 8 and 3, the latter a dotted eighth.
  auto parts = score_of({note(61, 0, 960), note(64, 3600, 480)}, 3840 * 2);
  const std::string xml = write_musicxml_score(parts, ScoreSetup{"Fish \"&\" <Chips>", "Ann", 4, true});
  const char* expected[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<!DOCTYPE score-partwise PUBLIC "
      "\"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" \"http://www.musicxml.org/dtds/partwise.dtd\">\n"
      "<score-partwise version=\"4.0\">\n",
      "  <work><work-title>Fish &quot;&amp;&quot; &lt;Chips&gt;</work-title></work>\n",
      "    <creator type=\"composer\">Ann</creator>\n",
      "    <score-part id=\"P1\"><part-name>Piano</part-name></score-part>\n",
      "      <attributes><divisions>4</divisions><key><fifths>0</fifths></key><time><beats>4</beats><beat-type>4"
      "</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>\n",
      "      <note><pitch><step>C</step><alter>1</alter><octave>4</octave></pitch><duration>4</duration>"
      "<voice>1</voice><type>quarter</type><accidental>sharp</accidental></note>\n",
      "      <note><rest/><duration>3</duration><voice>1</voice><type>eighth</type><dot/></note>\n",
      "      <note><pitch><step>E</step><octave>4</octave></pitch><duration>1</duration><tie type=\"start\"/>"
      "<voice>1</voice><type>16th</type><notations><tied type=\"start\"/></notations></note>\n",
      "      <note><pitch><step>E</step><octave>4</octave></pitch><duration>1</duration><tie type=\"stop\"/>"
      "<voice>1</voice><type>16th</type><notations><tied type=\"stop\"/></notations></note>\n",
  };
  for (const char* piece : expected) EXPECT_NE(xml.find(piece), std::string::npos) << piece;
  EXPECT_TRUE(xml.ends_with("  </part>\n</score-partwise>\n"));
  // An empty composer leaves out the whole creator element, not just its text.
  const std::string no_composer = write_musicxml_score(parts, ScoreSetup{"T", "", 4, true});
  EXPECT_EQ(no_composer.find("creator"), std::string::npos);
}

// Mend (issue 31): pitches 0-11 are raised into octave 0, which MusicXML allows.
TEST(MusicXml, LowestOctaveIsRaisedIntoRange) {
  // Pitch 5 would have octave 5 / 12 - 1 = -1 and is lifted to 0. Pitch 127 gives 127 / 12 - 1 =
  // 9, the highest octave, and needs no change.
  auto parts = score_of({note(5, 0, 960), note(127, 960, 960)});
  const std::string xml = write_musicxml_score(parts, ScoreSetup{"Low", "", 4, true});
  EXPECT_NE(xml.find("<step>F</step><octave>0</octave>"), std::string::npos);
  EXPECT_NE(xml.find("<step>G</step><octave>9</octave>"), std::string::npos);
  EXPECT_NE(xml.find("<clef><sign>G</sign>"), std::string::npos);  // mean pitch 66
}

// Mend (issue 31): characters XML 1.0 forbids are dropped.
TEST(XmlEscape, EntitiesAndCharactersXmlForbids) {
  // Input counts as plain text, so an entity already in it is escaped again. Tab and newline
  // survive, other control characters go, an invalid byte becomes U+FFFD, and U+FFFE and U+FFFF
  // are dropped. The explicit lengths of 7 matter for the embedded NUL, which would otherwise end
  // the string early.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&amp;", "&amp;amp;"},
      {std::string("x\x01y\x1f\tz\n", 7), "xy\tz\n"},
      {std::string("nul\0end", 7), "nulend"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xEF\xBF\xBEok\xEF\xBF\xBF", "ok"},
      {"Caf\xC3\xA9 \xF0\x9D\x84\x9E", "Caf\xC3\xA9 \xF0\x9D\x84\x9E"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(MusicXml, OutsideReadersAcceptTheDemoAndTheEdgeCases) {
  // The Python check script is written beside the score file, so the files need a writable
  // directory.
  test::TempDir dir;
  struct Doc {
    const char* name;
    std::vector<ScorePart> parts;
    ScoreSetup setup;
  };
  model::Session meter = model::default_session();
  ASSERT_TRUE(meter.tempo.set_meter(3840 * 2, 3, 4));
  // The chord starts one sixteenth before the change to 3/4 and lasts 12, so it splits into 1,
  // then 8 + 3 in the shorter bar. The bass note ties through all four bars: 16, 16, 12 and 4.
  add_midi_track(meter, "Keys", {note(60, 3840 * 2 - 240, 2880), note(64, 3840 * 2 - 240, 2880)}, 3840 * 4);
  add_midi_track(meter, "Bass", {note(36, 0, 3840 * 3)}, 3840 * 4);
  const model::Session demo = build_demo_session();
  const Doc docs[] = {
      {"demo", build_score(demo, {}), read_score_setup(demo)},
      {"ties", score_of({note(64, 3600, 480), note(61, 0, 960), note(65, 0, 1920), note(67, 480, 480)}, 3840 * 2),
       ScoreSetup{"T\x01itle \"&\"", "C\x02omposer", 4, true}},
      {"meter", build_score(meter, {}), ScoreSetup{"Meter", "", 4, true}},
      {"low and empty", score_of({note(0, 0, 100), note(11, 480, 7000)}), ScoreSetup{"Low", "", 4, true}},
  };
  for (const Doc& d : docs) {
    SCOPED_TRACE(d.name);
    ASSERT_FALSE(d.parts.empty());
    const auto file = dir / (std::string(d.name) + ".musicxml");
    test::write_text(file, write_musicxml_score(d.parts, d.setup));
    // Comparing with an empty text, rather than testing a bool, puts the tools' own messages into
    // the failure output.
    EXPECT_EQ(testing::check_musicxml_file(file), "");
  }
}

}  // namespace
}  // namespace score_test
}  // namespace ostrel::engine
