// MIDI operations: step input, stored performances, select/split notes,
// retrospective record with input quantize, and chord extraction. Notes are
// checked through MIDI files: exported by the session and read by
// python3-mido, or written by mido and imported.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_fixture.hpp"
#include "ostrel/engine/chord_names.hpp"
#include "ostrel/engine/midi_file.hpp"

namespace ostrel::engine {
namespace midi_ops_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// Reduced form of a model note for comparisons: start and length in ticks counted from the clip's
// start, then pitch and velocity. Channel and the model's other fields are dropped, so a test that
// cares about them has to read the sequence itself.
struct Note {
  std::int64_t start, length;
  int pitch, velocity;
  friend bool operator==(const Note&, const Note&) = default;
  // GoogleTest prints values through this operator, so a failed comparison shows readable notes
  // instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "{" << n.start << "," << n.length << "," << n.pitch << "," << n.velocity << "}";
  }
};

// Copies the notes in their stored order, so comparing the result also checks that order. std::get
// throws when the clip holds something other than MidiContent, so pass MIDI clips here.
std::vector<Note> notes_of(const Engine& e, std::uint64_t clip) {
  std::vector<Note> out;
  const model::Clip* c = e.session().find_clip(clip);
  // An id that names no clip gives an empty list, the same result as a clip without notes.
  if (!c) return out;
  for (const auto& n : std::get<model::MidiContent>(c->content).sequence.notes)
    out.push_back({n.start, n.length, n.pitch, n.velocity});
  return out;
}

// The notes of the exported file as mido reads them: [track, tick, pitch,
// velocity, length, channel].
json exported_notes(const Engine& e) {
  // The directory object lives until the function returns, so the file is still in place while
  // Python opens it.
  ostrel::test::TempDir dir("ostrel-midi-ops");
  auto bytes = export_midi_file(e, std::nullopt);
  // A failed export comes back as a JSON string, so the caller's comparison fails with the error
  // text in its message instead of reading a missing result.
  if (!bytes) return json("export failed: " + bytes.error().text());
  ostrel::test::write_bytes(dir / "out.mid", *bytes);
  return mido_read(dir / "out.mid")["notes"];
}

// Members are initialised in declaration order, so `s` has to stay first: the two tracks are added
// to it by the initialisers below. Engines built from `s` work on their own copy, which lets a
// test compare against the untouched original.
struct MidiSession {
  model::Session s = model::default_session();
  std::uint64_t keys = add_track(s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys");
  std::uint64_t audio = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Drums");
};

// ---- step input ----

TEST(StepInput, WritesStepsIntoOneGrowingClip) {
  OSTREL_REQUIRE_MIDO();
  MidiSession f;
  // The audio track is selected first on purpose: the command has to pass over it and write to the
  // MIDI track.
  f.s.edit.selected_tracks = {f.audio, f.keys};
  Engine e(f.s);
  // Without parameters a step is pitch 60 at velocity 100 for 480 ticks. One tick is 25 samples
  // here, so the next step is at 480 * 25 = 12000.
  const json first = run_cmd(e, "event.step_input");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["notes"], 1);
  EXPECT_EQ(first["next"], 12000);
  const std::uint64_t clip = first["clip"];
  EXPECT_EQ(e.session().find_clip(clip)->name, "Keys");
  // The edit cursor is an empty selection. It moves to the end of the step, which is what lets the
  // following call continue from there.
  EXPECT_EQ(e.session().edit.selection, (model::Range{12000, 12000}));
  // Both pitches start together at tick 480, and the clip already in use is extended to 24000
  // instead of a second one being made.
  EXPECT_EQ(run_cmd(e, "event.step_input", {{"pitches", {64, 67}}}),
            (json{{"clip", clip}, {"notes", 2}, {"next", 24000}}));
  EXPECT_EQ(clip_spans(e.session(), f.keys), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 24000}}));
  EXPECT_EQ(exported_notes(e), (json{{1, 0, 60, 100, 480, 0}, {1, 480, 64, 100, 480, 0}, {1, 480, 67, 100, 480, 0}}));
}

// Each case runs in a session of its own, so the note starts at tick 0 and the cursor position
// equals the step length.
TEST(StepInput, ReadsPitchesDurationsAndSwitchesByTheirRules) {
  struct Case {
    json params;
    std::vector<Note> notes;
    std::int64_t next;  // samples; 0 with `advance` false
  };
  // In the `pitches` list 67.0 and "x" are skipped and 200 is clamped to 127, while a single
  // `pitch` of 61.5 is rounded to 62. Velocity is held to 1..127. "1/16t" is two thirds of 240
  // ticks, so 160 ticks or 4000 samples; a zero duration becomes one tick, 25 samples; "1/5" falls
  // back to 480 ticks. A rest moves the cursor without a note, and "yes" does not count as a rest.
  const Case cases[] = {
      {{{"pitches", {60, 64, 67.0, "x", 200}}}, {{0, 480, 60, 100}, {0, 480, 64, 100}, {0, 480, 127, 100}}, 12000},
      {{{"pitch", 61.5}, {"velocity", 0}}, {{0, 480, 62, 1}}, 12000},
      {{{"pitch", "60"}, {"velocity", 300}}, {{0, 480, 60, 127}}, 12000},
      {{{"duration", "1/16t"}}, {{0, 160, 60, 100}}, 4000},
      {{{"duration", 0}}, {{0, 1, 60, 100}}, 25},
      {{{"duration", "1/5"}}, {{0, 480, 60, 100}}, 12000},
      {{{"rest", true}}, {}, 12000},
      {{{"advance", false}, {"rest", "yes"}}, {{0, 480, 60, 100}}, 0},
  };
  for (const auto& c : cases) {
    MidiSession f;
    Engine e(f.s);
    json p = c.params;
    p["track"] = "Keys";
    const json out = run_cmd(e, "event.step_input", p);
    ASSERT_TRUE(out.is_object()) << p << out;
    // For the rest the reply still names a clip, and the expected list is empty because no note
    // was written.
    EXPECT_EQ(notes_of(e, out["clip"]), c.notes) << p;
    EXPECT_EQ(e.session().edit.selection.start, c.next) << p;
  }
}

TEST(StepInput, ChoosesTheClipAroundTheCursor) {
  {  // The cursor at the end of a clip continues it; the next clip limits its growth.
    MidiSession f;
    const auto before = put_clip(f.s, f.keys, 0, 12000, model::MidiContent{}).id;
    put_clip(f.s, f.keys, 12100, 1000);  // an audio clip 100 samples after the cursor
    f.s.edit.selection = {12000, 12000};
    Engine e(f.s);
    EXPECT_EQ(run_cmd(e, "event.step_input", {{"track", f.keys}}),
              (json{{"clip", before}, {"notes", 1}, {"next", 24000}}));
    // The step would need the clip to reach 24000, but the neighbour at 12100 stops it there. The
    // note keeps its full 480 ticks and the cursor still goes to 24000, so a note may run past its
    // clip's end.
    EXPECT_EQ(e.session().find_clip(before)->length, 12100);
    EXPECT_EQ(notes_of(e, before), (std::vector<Note>{{480, 480, 60, 100}}));
  }
  {  // A clip starting at the cursor is taken rather than the one ending there.
    MidiSession f;
    put_clip(f.s, f.keys, 0, 12000, model::MidiContent{});
    const auto after = put_clip(f.s, f.keys, 12000, 48000, model::MidiContent{}).id;
    f.s.edit.selection = {12000, 12000};
    Engine e(f.s);
    EXPECT_EQ(run_cmd(e, "event.step_input", {{"track", f.keys}})["clip"], after);
  }
  MidiSession f;
  f.s.edit.selected_tracks = {f.audio};
  Engine e(f.s);
  // With only an audio track selected there is no target to fall back on. Naming an audio track is
  // refused with a different message.
  EXPECT_EQ(run_cmd(e, "event.step_input"), "!bad parameters for `event.step_input`: select a MIDI or instrument track");
  EXPECT_EQ(run_cmd(e, "event.step_input", {{"track", "Drums"}}),
            "!bad parameters for `event.step_input`: `track` is not a MIDI or instrument track");
}

// ---- performances and split ----

TEST(Performances, FlattenThenRestoreReturnsToTheStoredNotes) {
  MidiSession f;
  model::Clip& c = put_clip(f.s, f.keys, 0, 96000, model::MidiContent{});
  auto& seq = std::get<model::MidiContent>(c.content).sequence;
  seq.notes = {{60, 90, 64, 0, 0, 480}};
  seq.ctrls = {{0, 0, model::CtrlKind::cc(7), 100}};
  // The id and the sequence are copied before another clip is put on the same track, so nothing
  // below relies on the references `c` and `seq` after the track's clips have changed.
  const auto clip = c.id;
  const model::Sequence flattened = seq;
  // This clip is never flattened, so it has no stored performance and must not be counted by the
  // restore.
  const auto never = put_clip(f.s, f.keys, 100000, 1000, model::MidiContent{}).id;
  Engine e(f.s);
  EXPECT_EQ(run_cmd(e, "event.flatten_performance", {{"clips", {clip}}}), (json{{"clips", 1}}));
  // Adds a second note after the flatten, so the restore has a real change to undo.
  ASSERT_TRUE(e.execute("event.step_input", {{"track", f.keys}, {"pitch", 72}}).has_value());
  ASSERT_EQ(notes_of(e, clip).size(), 2u);
  // Shared decision: an id that names no clip is skipped without error.
  EXPECT_EQ(run_cmd(e, "event.restore_performance", {{"clips", {clip, never, 424242}}}), (json{{"clips", 1}}));
  // Compares the whole sequence, controllers included, and not just the notes.
  EXPECT_EQ(std::get<model::MidiContent>(e.session().find_clip(clip)->content).sequence, flattened);
  // Restoring uses up the stored performance, so a second call finds nothing and counts no clip.
  EXPECT_EQ(run_cmd(e, "event.restore_performance", {{"clips", {clip}}}), (json{{"clips", 0}}));
}

TEST(SplitNotes, MovesTheRangeToOneNewTrackPerSourceTrack) {
  OSTREL_REQUIRE_MIDO();
  MidiSession f;
  const auto pads = add_track(f.s, model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Pads");
  // Occupies the name that the split would choose first, which forces the numbered name "Keys
  // Split 1".
  add_track(f.s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys Split");  // name taken
  // Builds clip content with the given notes and one controller event, so the test can see on
  // which side of the split the controller ends up.
  auto midi = [](std::vector<model::Note> notes) {
    return model::MidiContent{model::Sequence{std::move(notes), {{0, 0, model::CtrlKind::cc(1), 5}}}};
  };
  model::Clip& a = put_clip(f.s, f.keys, 0, 48000, midi({{48, 80, 64, 0, 0, 240}, {60, 81, 64, 0, 0, 240}}));
  a.name = "Verse";
  const auto ca = a.id;
  const auto cb = put_clip(f.s, f.keys, 48000, 48000, midi({{72, 82, 64, 0, 0, 240}})).id;
  const auto cc = put_clip(f.s, pads, 0, 48000, midi({{66, 83, 64, 0, 0, 240}, {80, 84, 64, 0, 0, 240}})).id;
  Engine e(f.s);

  // Reversed bounds are accepted and both ends count: 60, 72 and 66 lie in 60..72, while 48 and 80
  // do not. Without an `action` the command reports the matches and makes no track.
  EXPECT_EQ(run_cmd(e, "event.select_split_notes", {{"clips", {ca, cb, cc}}, {"pitch_from", 72}, {"pitch_to", 60}}),
            (json{{"matched", 3}, {"split", false}, {"tracks", json::array()}}));
  EXPECT_EQ(e.session().tracks.size(), f.s.tracks.size());
  // Action names are case sensitive, so "Split" is an error and does not fall back to plain
  // selection.
  EXPECT_EQ(run_cmd(e, "event.select_split_notes", {{"clips", {ca}}, {"action", "Split"}}),
            "!bad parameters for `event.select_split_notes`: unknown action `Split`");

  const json out = run_cmd(e, "event.select_split_notes",
                           {{"clips", {ca, cb, cc}}, {"pitch_from", 60}, {"pitch_to", 72}, {"action", "split"}});
  // Three clips on two source tracks give two new tracks. This has to hold before the reply is
  // indexed below.
  ASSERT_EQ(out["tracks"].size(), 2u) << out;
  EXPECT_EQ(out["matched"], 3);
  const model::Session& s = e.session();
  const model::Track* keys_split = s.track_by_id(out["tracks"][0]);
  const model::Track* pads_split = s.track_by_id(out["tracks"][1]);
  EXPECT_EQ(keys_split->name, "Keys Split 1");
  EXPECT_EQ(pads_split->name, "Pads Split");
  // Both clips of the Keys track contributed a note, so their shared split track gets one piece
  // for each.
  ASSERT_EQ(keys_split->active()->clips.size(), 2u);
  const model::Clip& piece = keys_split->active()->clips[0];
  EXPECT_EQ(piece.name, "Verse");
  EXPECT_EQ(piece.start, 0);
  EXPECT_EQ(piece.length, 48000);
  // Controllers stay with the source clip: the new piece has none and the original still has its
  // one.
  EXPECT_TRUE(std::get<model::MidiContent>(piece.content).sequence.ctrls.empty());
  EXPECT_EQ(std::get<model::MidiContent>(s.find_clip(ca)->content).sequence.ctrls.size(), 1u);
  EXPECT_EQ(notes_of(e, ca), (std::vector<Note>{{0, 240, 48, 80}}));
  EXPECT_TRUE(notes_of(e, cb).empty());

  // In the exported file the moved notes sit on the split tracks' own tracks.
  const json notes = exported_notes(e);
  // Collects the pitches exported for a named track. The export numbers MIDI and instrument tracks
  // from 1, so other kinds are skipped and the index is raised before the name is compared.
  auto on_track = [&](const std::string& name) {
    std::vector<int> pitches;
    std::size_t index = 0;
    for (const auto& t : s.tracks) {
      if (t.kind != model::TrackKind::Midi && t.kind != model::TrackKind::Instrument) continue;
      ++index;
      if (t.name != name) continue;
      for (const auto& n : notes)
        if (n[0] == index) pitches.push_back(n[2]);
    }
    return pitches;
  };
  EXPECT_EQ(on_track("Keys Split 1"), (std::vector<int>{60, 72}));
  EXPECT_EQ(on_track("Pads Split"), (std::vector<int>{66}));
  EXPECT_EQ(on_track("Keys"), (std::vector<int>{48}));

  // Nothing in the clip reaches pitch 100, so no empty track is made. `split` is still true
  // because it reports the requested action, not its effect.
  EXPECT_EQ(run_cmd(e, "event.select_split_notes", {{"clips", {ca}}, {"pitch_from", 100}, {"action", "split"}}),
            (json{{"matched", 0}, {"split", true}, {"tracks", json::array()}}));
  // Shared decision: an id that names no clip is skipped, which leaves no
  // MIDI clip to work on.
  EXPECT_EQ(run_cmd(e, "event.select_split_notes", {{"clips", {424242}}}),
            "!bad parameters for `event.select_split_notes`: select MIDI clips");
}

// ---- retrospective record ----

TEST(RetrospectiveRecord, StartsTheClipAtTheBarBeforeTheFirstNote) {
  // Notes arrive with song positions in ticks, and the clip is placed at a bar line so that its
  // notes become relative to that bar.
  MidiSession f;
  Engine none(model::default_session());
  // An empty note list succeeds with zero even though no track is named.
  EXPECT_EQ(run_cmd(none, "event.retrospective_record", {{"notes", json::array()}}), (json{{"recorded", 0}}));
  Engine e(f.s);
  const json out = run_cmd(e, "event.retrospective_record", {{"track", "Keys"}, {"notes", {{{"start_ticks", 5000}}}}});
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["recorded"], 1);
  EXPECT_EQ(out["quantized"], false);
  // A bar is 3840 ticks, so tick 5000 lies in the bar that starts at 3840 * 25 = 96000 samples.
  // The note gets the default 240 ticks and ends at tick 5240, so the clip ends at 5240 * 25 =
  // 131000.
  EXPECT_EQ(clip_spans(e.session(), f.keys), (std::vector<std::pair<std::int64_t, std::int64_t>>{{96000, 131000}}));
  // Inside the clip the start is 5000 - 3840 = 1160.
  EXPECT_EQ(notes_of(e, out["clip"]), (std::vector<Note>{{1160, 240, 60, 100}}));
  // Nothing was quantized, so no performance was stored with the clip.
  EXPECT_EQ(run_cmd(e, "event.restore_performance", {{"clips", {out["clip"]}}}), (json{{"clips", 0}}));
}

TEST(RetrospectiveRecord, ReadsEachNoteByItsRules) {
  MidiSession f;
  Engine e(f.s);
  const json out = run_cmd(e, "event.retrospective_record",
                           {{"track", f.keys},
                            {"notes",
                             {{{"start", {{"seconds", 1}}}, {"pitch", 60.5}, {"channel", 20}, {"length_ticks", 0}},
                              {{"start_ticks", -7}, {"velocity", 0}, {"pitch", "x"}}}}});
  ASSERT_TRUE(out.is_object()) << out;
  const auto& seq = std::get<model::MidiContent>(e.session().find_clip(out["clip"])->content).sequence;
  ASSERT_EQ(seq.notes.size(), 2u);
  // The note given second comes first because the sequence is ordered by start. Its start of -7
  // becomes 0, velocity 0 becomes 1, and the unreadable pitch becomes 60.
  EXPECT_EQ(seq.notes[0], (model::Note{60, 1, 64, 0, 0, 240}));
  // One second is 48000 samples, or 1920 ticks. Pitch 60.5 rounds up to 61, channel 20 is clamped
  // to 15, and a length of zero becomes one tick.
  EXPECT_EQ(seq.notes[1], (model::Note{61, 100, 64, 15, 1920, 1}));
  // `start_ticks` must be an integer: 2.0 is treated as if no start had been given. An entry that
  // is not an object gets the same message.
  EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", f.keys}, {"notes", {{{"start_ticks", 2.0}}}}}),
            "!bad parameters for `event.retrospective_record`: each note needs `start` or `start_ticks`");
  EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", f.keys}, {"notes", {7}}}),
            "!bad parameters for `event.retrospective_record`: each note needs `start` or `start_ticks`");
  EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"notes", {{{"start_ticks", 0}}}}}),
            "!bad parameters for `event.retrospective_record`: select a MIDI or instrument track");

  json many = json::array();
  for (int i = 0; i < 100001; ++i) many.push_back({{"start_ticks", i * 10}});
  // One note more than the limit is sent. The surplus is dropped without an error, and 100000 are
  // recorded.
  EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", f.keys}, {"notes", many}})["recorded"], 100000);
}

// Mended: a `track` of any type passed unnoticed when there was nothing to
// record; it is checked like every command's `track`.
TEST(RetrospectiveRecord, ANamedTrackIsCheckedAlsoWithNothingToRecord) {
  MidiSession f;
  Engine e(f.s);
  const std::string prefix = "!bad parameters for `event.retrospective_record`: ";
  struct Case {
    json track;
    std::string error;
  };
  // A fraction, a negative number, an array and a boolean are refused for their type. A whole
  // number or a string that matches no track has a message of its own.
  const Case cases[] = {
      {2.5, "`track` must be a track id or name"},     {-1, "`track` must be a track id or name"},
      {json::array({f.keys}), "`track` must be a track id or name"}, {true, "`track` must be a track id or name"},
      {424242, "no track with id 424242"},              {"Nope", "no track named `Nope`"},
  };
  for (const Case& c : cases) {
    // Each bad track is tried with no notes, with one note and, after this loop, without a `notes`
    // key, so the check cannot depend on there being something to record.
    for (const json& notes : {json::array(), json::array({{{"start_ticks", 0}}})}) {
      EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", c.track}, {"notes", notes}}), prefix + c.error)
          << c.track << " " << notes;
    }
    EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", c.track}}), prefix + c.error) << c.track;
  }
  // None of the refused calls may leave an undo step behind.
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_EQ(run_cmd(e, "event.retrospective_record", {{"track", f.keys}, {"notes", json::array()}}),
            (json{{"recorded", 0}}));
}

TEST(RetrospectiveRecord, InputQuantizeMovesNotesAndKeepsThePerformance) {
  OSTREL_REQUIRE_MIDO();
  MidiSession f;
  Engine e(f.s);
  ASSERT_TRUE(e.execute("event.input_quantize", {{"enabled", true}, {"grid", "1/16"}, {"strength", 100}}).has_value());
  const json out = run_cmd(e, "event.retrospective_record",
                           {{"track", f.keys}, {"notes", {{{"start_ticks", 250}, {"pitch", 64}, {"velocity", 90}}}}});
  ASSERT_EQ(out["quantized"], true) << out;
  // The 1/16 grid is 240 ticks wide, so at full strength tick 250 moves to 240. The length stays
  // 240.
  EXPECT_EQ(notes_of(e, out["clip"]), (std::vector<Note>{{240, 240, 64, 90}}));
  EXPECT_EQ(exported_notes(e), (json{{1, 240, 64, 90, 240, 0}}));
  // The quantized recording kept the played notes as a stored performance, so the restore brings
  // tick 250 back.
  EXPECT_EQ(run_cmd(e, "event.restore_performance", {{"clips", {out["clip"]}}}), (json{{"clips", 1}}));
  EXPECT_EQ(exported_notes(e), (json{{1, 250, 64, 90, 240, 0}}));
}

// ---- chords ----

TEST(ChordNames, ScoreTemplatesWithTheBass) {
  struct Case {
    std::vector<int> pitches;  // equal weights; the first is the lowest
    const char* name;
  };
  // The same pitch classes can have several names. {0, 9, 4} is an A minor triad over C, so it is
  // "Am/C". An augmented triad divides the octave evenly, so any of its notes could be the root
  // and the bass decides: 0, 4 and 8 give Caug, Eaug or Abaug.
  const Case cases[] = {
      {{0, 4, 7}, "C"},       {{4, 0, 7}, "C/E"},     {{0, 9, 4}, "Am/C"},     {{0, 4, 7, 10}, "C7"},
      {{0, 4, 8}, "Caug"},    {{4, 0, 8}, "Eaug"},    {{8, 0, 4}, "Abaug"},    {{2, 5, 9, 0}, "Dm7"},
      {{11, 2, 5}, "Bdim"},   {{0, 5, 7}, "Csus4"},   {{0, 4, 7, 11}, "Cmaj7"}, {{0, 3, 6, 10}, "Cm7b5"},
  };
  for (const auto& c : cases) {
    PitchClassWeights w{};
    // The pitches index the weight array directly, so the cases must use pitch classes from 0 to
    // 11.
    for (int p : c.pitches) w[p] = 960.0;
    EXPECT_EQ(name_chord(w, c.pitches.front()), std::optional<std::string>(c.name)) << c.name;
  }
  PitchClassWeights two{};
  two[0] = two[7] = 1.0;
  // A root and a fifth are two pitch classes, too few for a name.
  EXPECT_EQ(name_chord(two, 0), std::nullopt);
}

// A progression written by mido, one chord a bar (four bars of C, then Am/C,
// G7, two bars of only C and G, and a bar starting mid-way), imported and
// named.
TEST(ExtractChords, NamesMidoWrittenBarsAndMarksChanges) {
  OSTREL_REQUIRE_MIDO();
  ostrel::test::TempDir dir("ostrel-chords");
  const fs::path file = dir / "chords.mid";
  // In each chord the first note-off waits 3840 ticks and the others wait none, so the notes end
  // together and the next chord starts on the bar line. At 960 ticks per beat that is one bar of
  // four beats.
  ASSERT_TRUE(python(R"(
import mido
f = mido.MidiFile(ticks_per_beat=960)
t = mido.MidiTrack(); f.tracks.append(t)
bars = [[60,64,67]]*4 + [[60,64,69]] + [[55,59,62,65]] + [[48,55]]*2 + [[57,60,64]]
for chord in bars:
    for p in chord: t.append(mido.Message('note_on', note=p, velocity=90, time=0))
    for i, p in enumerate(chord): t.append(mido.Message('note_off', note=p, velocity=0, time=3840 if i == 0 else 0))
f.save(')" + file.string() + "')"));
  MidiSession f;
  Engine e(f.s);
  ASSERT_TRUE(e.execute("file.import_midi", {{"path", file.string()}}).has_value());
  const std::int64_t bar = 96000;
  // The audio track is the only one passed, and the chords of the imported notes are still found.
  const json out = run_cmd(e, "event.extract_chords", {{"start", 0}, {"end", 9 * bar}, {"tracks", {f.audio}}});
  ASSERT_TRUE(out.is_object()) << out;
  json want = json::array();
  // A null entry is a bar that must be missing from the reply: C and G alone do not make a chord.
  const char* names[] = {"C", "C", "C", "C", "Am/C", "G7", nullptr, nullptr, "Am"};
  for (int b = 0; b < 9; ++b)
    if (names[b]) want.push_back({{"bar", b + 1}, {"chord", names[b]}, {"at", b * bar}});
  EXPECT_EQ(out["chords"], want);
  // Markers are set only where the name changes: the four bars of C share one, followed by Am/C,
  // G7 and Am.
  EXPECT_EQ(out["markers"], 4);
  std::vector<std::pair<std::string, std::int64_t>> markers;
  for (const auto& m : e.session().markers) {
    EXPECT_EQ(m.ruler, 2);
    markers.emplace_back(m.name, m.start);
  }
  EXPECT_EQ(markers, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"C", 0}, {"Am/C", 4 * bar}, {"G7", 5 * bar}, {"Am", 8 * bar}}));

  // A range starting inside a bar names that bar from its own start.
  Engine mid(e.session());
  // The chord began before the range does, yet its held notes still count. The entry keeps bar
  // number 1 but is placed at 48000, where the range starts.
  const json part = run_cmd(mid, "event.extract_chords", {{"start", bar / 2}, {"end", bar}});
  EXPECT_EQ(part["chords"], (json{{{"bar", 1}, {"chord", "C"}, {"at", bar / 2}}}));
  // An empty range is refused instead of giving an empty list.
  EXPECT_EQ(run_cmd(mid, "event.extract_chords", {{"start", 0}, {"end", 0}}),
            "!bad parameters for `event.extract_chords`: select a range on the timeline");
}

TEST(ExtractChords, NotesAreCutAtTheirClipsEnd) {
  MidiSession f;
  // A held C and E in a clip that ends after one bar, and a G in the next bar.
  put_clip(f.s, f.keys, 0, 96000, model::MidiContent{{{{60, 90, 64, 0, 0, 7680}, {64, 90, 64, 0, 0, 7680}}, {}}});
  put_clip(f.s, f.keys, 96000, 96000, model::MidiContent{{{{67, 90, 64, 0, 0, 3840}}, {}}});
  Engine e(f.s);
  // The first bar has just C and E. Were the two held notes, 7680 ticks or two bars long, not cut
  // at the clip's end, they would join the G and the second bar would be named C.
  EXPECT_EQ(run_cmd(e, "event.extract_chords", {{"start", 0}, {"end", 192000}})["chords"], json::array());
}

// Past 2000 named bars the walk stops; one chord throughout is one marker.
TEST(ExtractChords, StopsAfterTwoThousandChords) {
  MidiSession f;
  constexpr int kBars = 2100;
  model::Sequence seq;
  for (int b = 0; b < kBars; ++b)
    for (std::uint8_t p : {60, 64, 67}) seq.notes.push_back({p, 90, 64, 0, std::int64_t{b} * 3840, 3840});
  const std::int64_t bar = 96000;
  put_clip(f.s, f.keys, 0, kBars * bar, model::MidiContent{std::move(seq)});
  Engine e(f.s);
  const json out = run_cmd(e, "event.extract_chords", {{"start", 0}, {"end", kBars * bar}});
  // Shortens the failure message, since a full reply could hold thousands of chords.
  ASSERT_TRUE(out.is_object()) << out.dump().substr(0, 200);
  ASSERT_EQ(out["chords"].size(), 2000u);
  // The last entry is bar 2000 at 1999 * 96000 samples, so the list keeps the first bars and drops
  // the remaining hundred.
  EXPECT_EQ(out["chords"][1999], (json{{"bar", 2000}, {"chord", "C"}, {"at", 1999 * bar}}));
  EXPECT_EQ(out["markers"], 1);
  EXPECT_EQ(e.session().markers.size(), 1u);
}

}  // namespace
}  // namespace midi_ops_commands_test
}  // namespace ostrel::engine
