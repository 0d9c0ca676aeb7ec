// Note operations of the event group: parameter readings, target clips and
// answers, and whole edits checked against python3-mido on real files.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace note_commands_test {
namespace {

using nlohmann::json;
using testing::EditSession;
using testing::run;
namespace fs = std::filesystem;

// Builds a note on channel 0. Start and length are in ticks, and the argument order differs from
// the field order of model::Note, where pitch and velocity come first.
model::Note note(std::int64_t start, std::uint8_t pitch, std::uint8_t velocity = 100, std::int64_t length = 100) {
  return model::Note{pitch, velocity, 64, 0, start, length};
}

// The id must name an existing MIDI clip: the pointer from find_clip is dereferenced unchecked,
// and std::get throws for other content.
const std::vector<model::Note>& notes_of(const Engine& e, std::uint64_t clip) {
  return std::get<model::MidiContent>(e.session().find_clip(clip)->content).sequence.notes;
}

// One MIDI clip with three notes and one audio clip. The members initialise in declaration order,
// and the later ones call into `es` and use the track ids, so `es` must stay first and each track
// before its clip. The notes are passed out of start order, yet the tests read them back sorted by
// start.
struct NoteSession {
  EditSession es;
  std::uint64_t track = es.track(model::TrackKind::Midi);
  std::uint64_t clip = es.midi(track, 0, 480000, {note(100, 60), note(250, 62), note(0, 64)}).id;
  std::uint64_t audio_track = es.track();
  std::uint64_t audio = es.add(audio_track, 0, 1000).id;
};

// The note at 130 tells the grids apart: 240 pulls it up to 240 (130 is past the midpoint of 120),
// 120 pulls it down to 120, and 960 or a bar pulls it to 0. A whole number is a grid in ticks, so
// 100 gives 100, while 0 and -4 leave the note alone. "1/4t", 1.5 and an object are not read as
// grids and give the same result as "1/16"; "1/8t" is read, and goes to 0.
TEST(NoteCommands, QuantizeGridReadings) {
  struct Case {
    json grid;
    std::int64_t start;  // where a note at 130 goes with full strength
  } cases[] = {
      {" 1/4 ", 0},
      {"1/16", 240},
      {"1/4t", 240},
      {1.5, 240},
      {0, 130},
      {-4, 130},
      {20000, 0},
      {"bar", 0},
      {"1/8t", 0},
      {"1/32", 120},
      {"1/64", 120},
      {100, 100},
      {json::object(), 240},
  };
  for (const auto& c : cases) {
    NoteSession n;
    n.es.midi(n.track, 500000, 1000, {note(130, 60)});
    const std::uint64_t clip = n.es.clips(n.track).back().id;
    Engine e(n.es.s);
    json p = {{"clips", {clip}}};
    p["grid"] = c.grid;
    // The answer counts the notes handled, not those moved: it is 1 even for the grids that leave
    // the note at 130.
    EXPECT_EQ(run(e, "event.quantize", p), (json{{"notes", 1}})) << c.grid.dump();
    EXPECT_EQ(notes_of(e, clip)[0].start, c.start) << c.grid.dump();
  }
}

// At half strength a note goes half the way to its line: 100 is nearest to 0 and lands on 50, and
// 250 is nearest to 240 and lands on 245.
TEST(NoteCommands, QuantizeStrengthAndSwingKeepLengths) {
  NoteSession n;
  Engine e(n.es.s);
  // Notes at 0, 100 and 250 on a 1/16 grid (240), half strength.
  run(e, "event.quantize", {{"clips", {n.clip}}, {"strength", 50}});
  std::vector<std::int64_t> starts;
  for (const auto& x : notes_of(e, n.clip)) starts.push_back(x.start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 50, 245}));
  for (const auto& x : notes_of(e, n.clip)) EXPECT_EQ(x.length, 100);
  // This run starts from 0, 50 and 245. Strength 250 acts as 100, as an unlimited one would carry
  // 50 past 0. Full swing delays the odd grid line by a third of the grid, 240 + 80 = 320, which
  // is where 245 goes.
  run(e, "event.quantize", {{"clips", {n.clip}}, {"strength", 250}, {"swing", 100}});
  starts.clear();
  for (const auto& x : notes_of(e, n.clip)) starts.push_back(x.start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 0, 320}));
}

TEST(NoteCommands, TransposeClampsAndRepeatsTargets) {
  NoteSession n;
  n.es.midi(n.track, 600000, 100, {note(0, 100)});
  const std::uint64_t high = n.es.clips(n.track).back().id;
  Engine e(n.es.s);
  EXPECT_EQ(run(e, "event.transpose", {{"clips", {high}}, {"semitones", 200}}), (json{{"notes", 1}}));
  EXPECT_EQ(notes_of(e, high)[0].pitch, 127);
  // A clip named twice is edited twice, and its three notes count twice in the answer.
  EXPECT_EQ(run(e, "event.transpose", {{"clips", {n.clip, n.clip}}, {"semitones", 5}}), (json{{"notes", 6}}));
  EXPECT_EQ(notes_of(e, n.clip)[0].pitch, 74);  // 64 + 2 x 5, first by start
  EXPECT_EQ(run(e, "event.transpose", {{"clips", {n.clip}}, {"semitones", -300}}), (json{{"notes", 3}}));
  for (const auto& x : notes_of(e, n.clip)) EXPECT_EQ(x.pitch, 0);
}

// Results stay within 1 to 127, so `set` 0 gives 1. A negative `set` and a fractional `add` are
// passed over, and the next parameter applies. `scale` stops at 10, which is why 10 becomes 100
// and not 127 under a scale of 20. A `min` above `max` works as the same range reversed: 40 to 100
// here. With no parameters the velocities stay, but the notes are still counted.
TEST(NoteCommands, VelocityKinds) {
  struct Case {
    json params;
    std::vector<int> velocities;  // of notes with 100, 10 and 50
  } cases[] = {
      {{{"set", 0}}, {1, 1, 1}},
      {{{"set", 300}}, {127, 127, 127}},
      {{{"set", -5}, {"add", 10}}, {110, 20, 60}},
      {{{"add", 1.5}, {"scale", 20}}, {127, 100, 127}},
      {{{"add", -200}}, {1, 1, 1}},
      {{{"scale", 0.5}}, {50, 5, 25}},
      {{{"min", 100}, {"max", 40}}, {100, 40, 50}},
      {{{"min", 30}}, {100, 30, 50}},
      {json::object(), {100, 10, 50}},
  };
  for (const auto& c : cases) {
    EditSession es;
    auto t = es.track(model::TrackKind::Midi);
    auto clip = es.midi(t, 0, 1000, {note(0, 60, 100), note(10, 60, 10), note(20, 60, 50)}).id;
    Engine e(es.s);
    json p = c.params;
    p["clip"] = clip;
    EXPECT_EQ(run(e, "event.change_velocity", p), (json{{"notes", 3}})) << c.params.dump();
    std::vector<int> got;
    for (const auto& x : notes_of(e, clip)) got.push_back(x.velocity);
    EXPECT_EQ(got, c.velocities) << c.params.dump();
  }
}

// Without a usable parameter the command plays legato with no gap: a note lasts until the next
// later start, so both notes at 0 reach 960, and the last note keeps its length. `scale` 0 acts as
// 0.01, turning 960 into 10 and 10 into the minimum of 1. A fractional `set` and a `scale` given
// as text are ignored, and a negative `legato` gap counts as 0.
TEST(NoteCommands, DurationKinds) {
  struct Case {
    json params;
    std::vector<std::int64_t> lengths;  // of notes at 0 (960), 0 (10) and 960 (960)
  } cases[] = {
      {json::object(), {960, 960, 960}},
      {{{"legato", 10}}, {950, 950, 960}},
      {{{"scale", 0}}, {10, 1, 10}},
      {{{"set", -4}}, {1, 1, 1}},
      {{{"set", 1.5}, {"add", 40}}, {1000, 50, 1000}},
      {{{"scale", "2"}, {"legato", -5}}, {960, 960, 960}},
  };
  for (const auto& c : cases) {
    EditSession es;
    auto t = es.track(model::TrackKind::Midi);
    auto clip = es.midi(t, 0, 1000, {note(0, 60, 100, 960), note(0, 62, 100, 10), note(960, 60, 100, 960)}).id;
    Engine e(es.s);
    json p = c.params;
    p["clips"] = {clip};
    run(e, "event.change_duration", p);
    std::vector<std::int64_t> got;
    for (const auto& x : notes_of(e, clip)) got.push_back(x.length);
    // Sorted by start, pitch: (0, 60), (0, 62), (960, 60).
    EXPECT_EQ(got, c.lengths) << c.params.dump();
  }
}

// A command that finds no note to edit still succeeds and adds one undo step. A fresh engine for
// each command keeps the expected stack size at 1.
TEST(NoteCommands, AudioTargetsCountNothingButLeaveAStep) {
  NoteSession n;
  for (const char* id : {"event.quantize", "event.transpose", "event.change_velocity", "event.change_duration"}) {
    Engine e(n.es.s);
    // Shared decision: an id that names no clip is skipped without error.
    EXPECT_EQ(run(e, id, {{"clips", {n.audio, 999}}}), (json{{"notes", 0}})) << id;
    EXPECT_EQ(e.undo_stack().size(), 1u) << id;
  }
  Engine e(n.es.s);
  EXPECT_EQ(run(e, "event.remove_duplicate_notes", {{"clips", {n.audio}}}), (json{{"removed", 0}}));
  EXPECT_EQ(e.undo_stack().size(), 1u);
  // Without `clip` or `clips` and with nothing selected the check refuses.
  EXPECT_EQ(run(e, "event.transpose", {{"semitones", 1}}), "!`event.transpose` is not available: nothing is selected");
}

TEST(NoteCommands, RemoveDuplicatesKeepsTheLongest) {
  EditSession es;
  auto t = es.track(model::TrackKind::Midi);
  // The three notes on channel 0 share pitch and start, and the longest is neither first, last nor
  // loudest, so only its length can select it. The fourth differs by channel and must survive. The
  // two values of controller 7 at one tick also count as duplicates, which makes the answer 2
  // notes + 1 controller value = 3.
  model::Sequence seq{
      {note(0, 60, 90, 100), note(0, 60, 80, 300), note(0, 60, 70, 200), model::Note{60, 5, 64, 1, 0, 5}},
      {{0, 0, model::CtrlKind::cc(7), 90}, {0, 0, model::CtrlKind::cc(7), 100}, {0, 0, model::CtrlKind::cc(10), 1}}};
  model::Clip& c = es.add(t, 0, 1000);
  c.content = model::MidiContent{seq};
  const std::uint64_t clip = c.id;
  Engine e(es.s);
  EXPECT_EQ(run(e, "event.remove_duplicate_notes", {{"clip", clip}}), (json{{"removed", 3}}));
  const auto& got = std::get<model::MidiContent>(e.session().find_clip(clip)->content).sequence;
  ASSERT_EQ(got.notes.size(), 2u);
  EXPECT_EQ(got.notes[0].length, 300);
  EXPECT_EQ(got.notes[1].channel, 1);
  ASSERT_EQ(got.ctrls.size(), 2u);
  EXPECT_EQ(got.ctrls[0].value, 100);
}

TEST(NoteCommands, AddOneNote) {
  NoteSession n;
  // The selection supplies the target only when neither `clip` nor `clips` is given; the empty
  // `clips` array below is refused although a clip is selected.
  n.es.s.edit.selected_clips = {n.clip};
  Engine e(n.es.s);
  EXPECT_EQ(run(e, "event.midi_note", {{"pitch", 70}}), (json{{"notes", 4}}));
  EXPECT_EQ(run(e, "event.midi_note", {{"clip", n.audio}}), "!bad parameters for `event.midi_note`: not a MIDI clip");
  EXPECT_EQ(run(e, "event.midi_note", {{"clips", json::array()}}),
            "!bad parameters for `event.midi_note`: `clip` required");
  // An unknown id is refused here, unlike in the commands that edit existing notes, which skip it.
  EXPECT_EQ(run(e, "event.midi_note", {{"clip", 999}}), "!bad parameters for `event.midi_note`: not a MIDI clip");
  EditSession es;
  auto t = es.track(model::TrackKind::Midi);
  auto clip = es.midi(t, 0, 1000, {}).id;
  Engine f(es.s);
  EXPECT_EQ(run(f, "event.midi_note", {{"clip", clip}}), (json{{"notes", 1}}));
  // These are the defaults for a bare call: pitch 60, velocity 100, channel 0, start 0 and a
  // length of 960 ticks.
  EXPECT_EQ(notes_of(f, clip)[0], (model::Note{60, 100, 64, 0, 0, 960}));
  run(f, "event.midi_note",
      {{"clip", clip}, {"pitch", 300}, {"velocity", 0}, {"channel", 16}, {"start_ticks", -4}, {"length_ticks", 0}});
  // Out-of-range values are limited, not refused: pitch 300 to 127, velocity 0 to 1, channel 16 to
  // 15, start -4 to 0 and length 0 to 1. Both notes start at 0, so the higher pitch comes second.
  EXPECT_EQ(notes_of(f, clip)[1], (model::Note{127, 1, 64, 15, 0, 1}));
  EXPECT_EQ(f.undo_stack().size(), 2u);
}

TEST(NoteCommands, AllNotesOffQueuesCodeTen) {
  Engine e(model::default_session());
  // Discards requests already pending, so that the exact comparison below sees only what the
  // command queued. The command is journalled but leaves nothing to undo.
  e.take_transport_requests();
  EXPECT_EQ(run(e, "event.all_notes_off"), json::object());
  EXPECT_EQ(e.take_transport_requests(), (std::vector<TransportRequest>{{10, 0}}));
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_EQ(e.journal().back().id, "event.all_notes_off");
}

// Writes one file with python3-mido, edits its notes step by step and
// reads every step back with mido.
const char* kWrite = R"PY(
import sys
from mido import MidiFile, MidiTrack, Message
m = MidiFile(ticks_per_beat=960)
t = MidiTrack(); m.tracks.append(t)
notes = [(0, 60, 80, 480), (0, 64, 30, 240), (960, 67, 120, 100), (960, 67, 50, 300), (1920, 120, 100, 960)]
events = []
for start, pitch, vel, length in notes:
    events.append((start, 1, pitch, vel))
    events.append((start + length, 0, pitch, 0))
events.sort(key=lambda e: (e[0], e[1]))
now = 0
for at, on, pitch, vel in events:
    kind = 'note_on' if on else 'note_off'
    t.append(Message(kind, note=pitch, velocity=vel if on else 64, time=at - now))
    now = at
m.save(sys.argv[1])
)PY";

// Prints one list per file, in argument order, with rows of start, pitch, velocity and length.
// Message times are deltas, so they are summed from 0 for each track. A note-off closes the oldest
// open note of its channel and key, and a note-on with velocity 0 counts as a note-off.
const char* kRead = R"PY(
import json, sys
from mido import MidiFile
out = []
for path in sys.argv[1:]:
    m = MidiFile(path)
    assert m.ticks_per_beat == 960
    notes, open_ = [], {}
    for track in m.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == 'note_on' and msg.velocity > 0:
                open_.setdefault((msg.channel, msg.note), []).append((now, msg.velocity))
            elif msg.type in ('note_off', 'note_on'):
                start, vel = open_[(msg.channel, msg.note)].pop(0)
                notes.append([start, msg.note, vel, now - start])
    out.append(sorted(notes))
print(json.dumps(out))
)PY";

TEST(NoteCommandsOracle, MidoFilesShowEveryStep) {
  if (!test::have_python_modules("mido"))
    OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 with python3-mido is not installed");
  test::TempDir dir;
  test::write_text(dir / "write.py", kWrite);
  test::write_text(dir / "read.py", kRead);
  const std::string py = std::string(test::kSystemPython) + " ";
  ASSERT_TRUE(test::run(py + test::shell_quote((dir / "write.py").string()) + " " +
                        test::shell_quote((dir / "in.mid").string()))
                  .ok());
  auto file = midi::read_smf(test::read_bytes(dir / "in.mid"));
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_FALSE(file->tracks.empty());

  EditSession es;
  auto t = es.track(model::TrackKind::Midi);
  model::Clip& c = es.add(t, 0, 480000);
  // Takes the last track of the file as the one that holds the notes.
  c.content = model::MidiContent{file->tracks.back().sequence};
  const std::uint64_t clip = c.id;
  Engine e(es.s);

  // Two notes of one key starting together cannot both be read back from a
  // file, so duplicates go first (the answer counts them).
  EXPECT_EQ(run(e, "event.remove_duplicate_notes", {{"clip", clip}}), (json{{"removed", 1}}));
  // Each step edits the result of the one before, so their order fixes the expected table. The
  // repeated duplicate removal changes nothing and records the starting notes. The velocities 80,
  // 30, 50, 100 become 80, 40, 50, 100, then 90, 50, 60, 110, then 64 throughout.
  const std::pair<const char*, json> steps[] = {
      {"event.remove_duplicate_notes", json::object()},
      {"event.transpose", {{"semitones", 12}}},
      {"event.change_velocity", {{"min", 40}, {"max", 100}}},
      {"event.change_velocity", {{"add", 10}}},
      {"event.change_velocity", {{"set", 64}}},
      {"event.change_duration", {{"legato", 20}}},
  };
  std::string paths;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    json p = steps[i].second;
    p["clips"] = {clip};
    // `run` answers a refused command with a string starting with "!", so a string here means that
    // the step failed.
    ASSERT_FALSE(run(e, steps[i].first, p).is_string()) << steps[i].first;
    midi::SmfFile out;
    out.tracks.push_back({"notes", std::get<model::MidiContent>(e.session().find_clip(clip)->content).sequence});
    auto bytes = midi::write_smf(out);
    ASSERT_TRUE(bytes);
    // The path is appended in step order, which ties each list the reader prints to its row in the
    // expected table.
    const fs::path path = dir / ("step" + std::to_string(i) + ".mid");
    test::write_bytes(path, *bytes);
    paths += " " + test::shell_quote(path.string());
  }
  auto read = test::run(py + test::shell_quote((dir / "read.py").string()) + paths);
  ASSERT_TRUE(read.ok()) << read.out;
  const json got = json::parse(read.out);
  // Transposing 120 by 12 stops at 127. In the last row a gap of 20 gives 960 - 20 = 940 for the
  // notes at 0 and 960, while the final note has no later start and keeps 960.
  const json want = json::parse(R"([
    [[0,60,80,480],[0,64,30,240],[960,67,50,300],[1920,120,100,960]],
    [[0,72,80,480],[0,76,30,240],[960,79,50,300],[1920,127,100,960]],
    [[0,72,80,480],[0,76,40,240],[960,79,50,300],[1920,127,100,960]],
    [[0,72,90,480],[0,76,50,240],[960,79,60,300],[1920,127,110,960]],
    [[0,72,64,480],[0,76,64,240],[960,79,64,300],[1920,127,64,960]],
    [[0,72,64,940],[0,76,64,940],[960,79,64,940],[1920,127,64,960]]
  ])");
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace note_commands_test
}  // namespace ostrel::engine
