// Single-note commands of the midi group and new MIDI clips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace midi_commands_test {
namespace {

using nlohmann::json;
using testing::EditSession;
using testing::run;
using testing::Spans;
using testing::spans_of;

// Argument order differs from the struct's: start comes first here, while model::Note takes pitch,
// velocity, release velocity (64), channel (0), start and length.
model::Note note(std::int64_t start, std::uint8_t pitch, std::int64_t length = 240, std::uint8_t velocity = 100) {
  return model::Note{pitch, velocity, 64, 0, start, length};
}

// Builds the text `run` gives for a command refused over its parameters, with the leading "!" that
// marks a failure, so results and refusals can be compared the same way.
std::string refusal(std::string_view id, std::string_view text) {
  return "!bad parameters for `" + std::string(id) + "`: " + std::string(text);
}

// Members are initialized in the order they are declared, so `es` must stay first and each track
// must stand before the clip placed on it. Tests that need notes put them into `es.s` before they
// build the engine from it.
struct MidiSession {
  EditSession es;
  std::uint64_t track = es.track(model::TrackKind::Midi, "Keys");
  std::uint64_t clip = es.midi(track, 0, 96000, {}).id;
  std::uint64_t audio_track = es.track(model::TrackKind::Audio, "Gtr");
  std::uint64_t audio = es.add(audio_track, 0, 1000).id;

  // Reads from the engine's session, not from `es.s`, so it shows the effect of commands. The clip
  // must exist and hold MIDI: the lookup is dereferenced unchecked and std::get throws for other
  // content.
  const std::vector<model::Note>& notes(const Engine& e) const {
    return std::get<model::MidiContent>(e.session().find_clip(clip)->content).sequence.notes;
  }
};

TEST(MidiNoteCommands, AddClampsAndAnswersThePosition) {
  MidiSession m;
  Engine e(m.es.s);
  EXPECT_EQ(run(e, "midi.note_add", {{"clip", m.clip}, {"start_ticks", 480}}), (json{{"index", 0}, {"notes", 1}}));
  // Only the start was given, so this also fixes the defaults: pitch 60, velocity 100, channel 0
  // and length 480.
  EXPECT_EQ(m.notes(e)[0], (model::Note{60, 100, 64, 0, 480, 480}));
  // Each value outside its range moves to the nearest limit: velocity 0 to 1, channel 20 to 15,
  // pitch 200 to 127, length 0 to 1 and start -5 to 0. At start 0 the note sorts ahead of the one
  // at 480, hence index 0.
  EXPECT_EQ(run(e, "midi.note_add",
                {{"clip", m.clip},
                 {"velocity", 0},
                 {"channel", 20},
                 {"pitch", 200},
                 {"length_ticks", 0},
                 {"start_ticks", -5}}),
            (json{{"index", 0}, {"notes", 2}}));
  EXPECT_EQ(m.notes(e)[0], (model::Note{127, 1, 64, 15, 0, 1}));
  // A fractional pitch is rounded, not cut: 60.6 becomes 61, which lands behind the 60 at the same
  // start.
  EXPECT_EQ(run(e, "midi.note_add", {{"clip", m.clip}, {"pitch", 60.6}, {"start_ticks", 480}})["index"], 2);
  EXPECT_EQ(m.notes(e)[2].pitch, 61);
  // An identical note is kept beside the first; the answer names the first.
  EXPECT_EQ(run(e, "midi.note_add", {{"clip", m.clip}, {"start_ticks", 480}}), (json{{"index", 1}, {"notes", 4}}));
  EXPECT_EQ(m.notes(e)[1], m.notes(e)[2]);
  EXPECT_EQ(
      run(e, "midi.notes", {{"clip", m.clip}})["notes"][0],
      (json{{"channel", 15}, {"length", 1}, {"pitch", 127}, {"release_velocity", 64}, {"start", 0}, {"velocity", 1}}));
  // The four adds make one undo step apiece; reading with midi.notes makes none.
  EXPECT_EQ(e.undo_stack().size(), 4u);
}

TEST(MidiNoteCommands, Errors) {
  MidiSession m;
  Engine e(m.es.s);
  struct Case {
    const char* id;
    json params;
    const char* text;
  } cases[] = {
      {"midi.notes", json::object(), "`clip` id required"},
      {"midi.notes", {{"clip", -1}}, "`clip` id required"},
      {"midi.notes", {{"clip", 1.0}}, "`clip` id required"},
      {"midi.notes", {{"clip", 999}}, "not a MIDI clip"},
      {"midi.notes", {{"clip", m.audio}}, "not a MIDI clip"},
      {"midi.note_add", {{"clip", 999}}, "no such clip"},
      {"midi.note_add", {{"clip", m.audio}}, "not a MIDI clip"},
      {"midi.note_add", {{"clip", "1"}}, "`clip` id required"},
      {"midi.note_edit", {{"clip", m.clip}}, "`index` required"},
      {"midi.note_edit", {{"clip", m.clip}, {"index", -1}}, "`index` required"},
      {"midi.note_edit", {{"clip", m.clip}, {"index", 0}}, "index out of range"},
      {"midi.note_edit", {{"clip", 999}, {"index", 0}}, "no such clip"},
      {"midi.note_delete", {{"clip", m.audio}}, "not a MIDI clip"},
      {"midi.note_delete", {{"clip", 999}, {"indices", {0}}}, "no such clip"},
      {"midi.notes_move", {{"clip", 999}}, "no such clip"},
      {"midi.notes_move", {{"indices", {0}}}, "`clip` id required"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(e, c.id, c.params), refusal(c.id, c.text)) << c.id << c.params.dump();
  // A refused command must leave neither an undo step nor a change in the session.
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.session() == m.es.s);
}

TEST(MidiNoteCommands, EditReadsOnlyIntegers) {
  MidiSession m;
  std::get<model::MidiContent>(m.es.s.find_clip(m.clip)->content).sequence.notes = {note(0, 60), note(960, 64)};
  Engine e(m.es.s);
  EXPECT_EQ(run(e, "midi.note_edit", {{"clip", m.clip}, {"index", 2}}),
            refusal("midi.note_edit", "index out of range"));
  // Values that are not JSON integers are passed over without an error, so 61.0 and "9" leave
  // pitch 60 and velocity 100. This differs from midi.note_add, which rounds a fractional pitch.
  EXPECT_EQ(run(e, "midi.note_edit", {{"clip", m.clip}, {"index", 0}, {"pitch", 61.0}, {"velocity", "9"}}),
            (json{{"index", 0},
                  {"note",
                   {{"channel", 0},
                    {"length", 240},
                    {"pitch", 60},
                    {"release_velocity", 64},
                    {"start", 0},
                    {"velocity", 100}}}}));
  // Moving the first note past the second re-sorts; the answer follows it.
  auto r = run(
      e, "midi.note_edit",
      {{"clip", m.clip}, {"index", 0}, {"start_ticks", 2000}, {"pitch", 300}, {"velocity", 0}, {"length_ticks", -3}});
  EXPECT_EQ(r["index"], 1);
  EXPECT_EQ(m.notes(e)[1], (model::Note{127, 1, 64, 0, 2000, 1}));
  // The start stops at 0, which puts the note ahead of the one at 960 again.
  run(e, "midi.note_edit", {{"clip", m.clip}, {"index", 1}, {"start_ticks", -50}});
  EXPECT_EQ(m.notes(e)[0].start, 0);
}

TEST(MidiNoteCommands, DeleteByPositions) {
  MidiSession m;
  std::vector<model::Note> six;
  for (int i = 0; i < 6; ++i) six.push_back(note(i * 100, 60));
  std::get<model::MidiContent>(m.es.s.find_clip(m.clip)->content).sequence.notes = six;
  Engine e(m.es.s);
  // Position 5 is named twice but deleted once; 99, "x" and -1 are skipped without an error.
  EXPECT_EQ(run(e, "midi.note_delete", {{"clip", m.clip}, {"indices", {5, 5, 99, "x", -1}}}), (json{{"deleted", 1}}));
  // Positions refer to the list as it stood before the command. Of the starts 0, 100, 200, 300 and
  // 400, positions 0 and 2 remove 0 and 200; deleting one by one with shifting positions would
  // take 300 instead.
  EXPECT_EQ(run(e, "midi.note_delete", {{"clip", m.clip}, {"indices", {0, 2}}}), (json{{"deleted", 2}}));
  std::vector<std::int64_t> starts;
  for (const auto& n : m.notes(e)) starts.push_back(n.start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{100, 300, 400}));
  EXPECT_EQ(run(e, "midi.note_delete", {{"clip", m.clip}, {"indices", "0"}}), (json{{"deleted", 0}}));
  // The call with a string for `indices` deleted nothing, yet it counts as the third undo step.
  EXPECT_EQ(e.undo_stack().size(), 3u);
}

TEST(MidiNoteCommands, MoveClaimsNewPositions) {
  MidiSession m;
  std::get<model::MidiContent>(m.es.s.find_clip(m.clip)->content).sequence.notes = {note(200, 100), note(400, 60),
                                                                                    note(600, 62)};
  Engine e(m.es.s);
  // `moved` counts the entries of the request, while the note itself moves once: 200 becomes 1200,
  // not 2200. It then sorts last, so `indices` names position 2.
  EXPECT_EQ(run(e, "midi.notes_move", {{"clip", m.clip}, {"indices", {0, 0}}, {"ticks", 1000}}),
            (json{{"moved", 2}, {"indices", {2}}}));
  EXPECT_EQ(m.notes(e)[2].start, 1200);
  // Position 7 does not exist but still counts in `moved`. Start 1200 - 5000 stops at 0 and pitch
  // 100 + 100 at 127.
  EXPECT_EQ(run(e, "midi.notes_move", {{"clip", m.clip}, {"indices", {2, 7}}, {"ticks", -5000}, {"semitones", 100}}),
            (json{{"moved", 2}, {"indices", {0}}}));
  EXPECT_EQ(m.notes(e)[0], note(0, 127));
  // Two moved notes that become equal claim two positions.
  EXPECT_EQ(run(e, "midi.notes_move", {{"clip", m.clip}, {"indices", {1, 2}}, {"semitones", -200}, {"ticks", -1000}}),
            (json{{"moved", 2}, {"indices", {0, 1}}}));
  EXPECT_EQ(m.notes(e)[0], m.notes(e)[1]);
}

TEST(MidiNewClip, RangeBarAndRefusals) {
  MidiSession m;
  Engine e(m.es.s);
  // 48 kHz, 120 bpm, 4/4: a bar is 96000 samples; 200000 lies in bar 3.
  EXPECT_EQ(run(e, "midi.new_clip", {{"track", "Keys"}, {"start", 200000}}),
            (json{{"clip", m.es.s.next_id}, {"start", 192000}, {"end", 288000}}));
  const model::Clip& made = e.session().track_by_id(m.track)->playlists[0].clips.back();
  EXPECT_EQ(made.name, "Keys");
  EXPECT_EQ(std::get<model::MidiContent>(made.content).sequence, model::Sequence{});
  EXPECT_EQ(made.length, 96000);
  // With a length given, the start is used as it is: 48000 lies in the middle of a bar and is not
  // moved to its beginning.
  EXPECT_EQ(run(e, "midi.new_clip", {{"track", m.track}, {"start", 48000}, {"length", 96000}})["end"], 144000);
  // The first clip (0..96000) lost the part the new clip covers.
  EXPECT_EQ(spans_of(e.session(), m.track), (Spans{{0, 48000}, {48000, 144000}, {192000, 288000}}));
  EXPECT_EQ(run(e, "midi.new_clip", {{"track", "Gtr"}}), refusal("midi.new_clip", "not a MIDI or instrument track"));
  EXPECT_EQ(run(e, "midi.new_clip", {{"track", "Nope"}}), refusal("midi.new_clip", "no track named `Nope`"));
  EXPECT_EQ(run(e, "midi.new_clip", {{"start", 0}}),
            refusal("midi.new_clip", "no tracks: pass `track`/`tracks` or select tracks"));
  // The selected tracks and the edit selection serve when nothing is given.
  e.session_mut().edit.selected_tracks = {m.track};
  // The selection's start is also taken unchanged; the bar around it would begin at 288000.
  e.session_mut().edit.selection = {300000, 310000};
  EXPECT_EQ(run(e, "midi.new_clip")["start"], 300000);
  // A session without tracks fails before parameters are looked at, so the text is that of an
  // unavailable command.
  Engine none(model::default_session());
  EXPECT_EQ(run(none, "midi.new_clip"), "!`midi.new_clip` is not available: the session has no tracks");
}

}  // namespace
}  // namespace midi_commands_test
}  // namespace ostrel::engine
