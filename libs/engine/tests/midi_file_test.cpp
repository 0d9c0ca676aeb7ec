/*
 * Checks MIDI import and export against mido, an independent reader and writer of the format. For
 * import, a Python snippet builds a file whose bytes go through import_midi_file into an engine,
 * and the tests then inspect the tracks, clips and tempo map. For export, a session built by hand
 * is written out and mido turns the bytes back into JSON events. Session positions count 960 ticks
 * to a quarter, so files made with 480 see their ticks doubled. Tests of refusals compare
 * snapshots to show that nothing changed. REQUIRE_MIDO has to come first in each test, as the
 * helpers run Python.
 */
#include "ostrel/engine/midi_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace midi_file_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

// Writes a MIDI file with mido; `body` builds `mid` (a MidiFile).
std::vector<std::uint8_t> mido_file(const TempDir& dir, const std::string& body) {
  const fs::path out = dir / "made.mid";
  // The quoted path serves as a Python string literal here; python() later quotes the whole script
  // once more for the shell.
  std::string script = "import mido\nfrom mido import Message, MetaMessage, MidiFile, MidiTrack\n" + body +
                       "\nmid.save(" + shell_quote(out.string()) + ")\n";
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(python(script));
  return test::read_bytes(out);
}

// A macro, so that the skip expands inside the test body itself and not in a helper. The do/while
// makes it a single statement that takes a semicolon.
#define REQUIRE_MIDO()                                                                   \
  do {                                                                                   \
    if (!ostrel::test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido"); \
  } while (0)

// Takes the first clip of the track's first playlist. The id must exist, as the lookup is not
// checked; a missing playlist or clip throws from at().
const model::Clip& only_clip(const Engine& e, std::uint64_t track) {
  return e.session().track_by_id(track)->playlists.at(0).clips.at(0);
}

TEST(MidiFile, FormatOneTracksBecomeInstrumentTracks) {
  REQUIRE_MIDO();
  TempDir dir;
  auto bytes = mido_file(dir, R"(
mid = MidiFile(type=1, ticks_per_beat=480)
conductor = MidiTrack(); mid.tracks.append(conductor)
conductor.append(MetaMessage('set_tempo', tempo=1000000, time=0))
piano = MidiTrack(); mid.tracks.append(piano)
piano.append(MetaMessage('track_name', name='Piano'))
piano.append(Message('note_on', note=60, velocity=90, time=0))
piano.append(Message('note_on', note=64, velocity=90, time=0))
piano.append(Message('note_off', note=60, velocity=0, time=960))
piano.append(Message('note_off', note=64, velocity=0, time=0))
piano.append(Message('note_on', note=67, velocity=80, time=0))
piano.append(Message('note_off', note=67, velocity=0, time=480))
kit = MidiTrack(); mid.tracks.append(kit)
kit.append(MetaMessage('track_name', name='  '))
kit.append(Message('note_on', channel=9, note=36, velocity=100, time=0))
kit.append(Message('note_off', channel=9, note=36, velocity=0, time=240))
cc = MidiTrack(); mid.tracks.append(cc)
cc.append(Message('control_change', control=7, value=100, time=100))
)");
  Engine engine(model::default_session());
  auto ids = import_midi_file(engine, bytes, 0, false);
  ASSERT_TRUE(ids) << ids.error().text();
  // The conductor track holds only a tempo and yields no track, while the one with a lone
  // controller message does.
  ASSERT_EQ(ids->size(), 3u);
  const model::Session& s = engine.session();
  const model::Track* piano = s.track_by_id((*ids)[0]);
  EXPECT_EQ(piano->name, "Piano");
  EXPECT_EQ(piano->kind, model::TrackKind::Instrument);
  EXPECT_EQ(piano->format.layout, model::ChannelFormat::Layout::Stereo);
  EXPECT_EQ(piano->instrument->plugin, "subtractive_synth");
  EXPECT_EQ(piano->instrument->preset, "<default settings>");
  // 1440 file ticks at 480 per beat: three beats at the session's 120 bpm.
  EXPECT_EQ(only_clip(engine, (*ids)[0]).length, 72000);
  const auto& notes = std::get<model::MidiContent>(only_clip(engine, (*ids)[0]).content).sequence.notes;
  ASSERT_EQ(notes.size(), 3u);
  // File ticks double: the third note starts at 960 and lasts 480 in the file, so 1920 and 960
  // here.
  EXPECT_EQ(notes[2].start, 1920);
  EXPECT_EQ(notes[2].length, 960);

  // A name of blanks counts as no name. The kit is the file's third track but the second one made,
  // and so gets the number 2.
  EXPECT_EQ(s.track_by_id((*ids)[1])->name, "MIDI 2");
  // The notes of this track are all on channel 9, the percussion channel of General MIDI (10 when
  // counted from one), which selects the drum instrument.
  EXPECT_EQ(s.track_by_id((*ids)[1])->instrument->plugin, "drum_synth");
  EXPECT_EQ(only_clip(engine, (*ids)[1]).name, "MIDI 2");
  EXPECT_EQ(s.track_by_id((*ids)[2])->name, "MIDI 3");
  EXPECT_EQ(s.track_by_id((*ids)[2])->instrument->plugin, "subtractive_synth");
  // The file's tempo stays out unless asked for.
  ASSERT_EQ(s.tempo.tempos.size(), 1u);
  // The file asks for 1000000 microseconds a quarter, which is 60 bpm; the session's 120 must
  // remain.
  EXPECT_EQ(s.tempo.tempos[0].bpm, 120.0);

  // A second import makes the names unique; the clip keeps the file's name.
  auto again = import_midi_file(engine, bytes, 0, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(engine.session().track_by_id((*again)[0])->name, "Piano 1");
  EXPECT_EQ(only_clip(engine, (*again)[0]).name, "Piano");
}

// A tempo event gives microseconds per quarter, so bpm is 60000000 divided by it: 12000000 is 5,
// 15000000 is 4, 60000 is 1000 and 30000 is 2000.
TEST(MidiFile, TempoAndMeterChangesMergeIntoTheMap) {
  REQUIRE_MIDO();
  TempDir dir;
  auto bytes = mido_file(dir, R"(
mid = MidiFile(type=1, ticks_per_beat=480)
t = MidiTrack(); mid.tracks.append(t)
t.append(MetaMessage('time_signature', numerator=3, denominator=4, time=0))
t.append(MetaMessage('set_tempo', tempo=1000000, time=0))
t.append(MetaMessage('set_tempo', tempo=12000000, time=480))
t.append(MetaMessage('set_tempo', tempo=15000000, time=480))
t.append(MetaMessage('set_tempo', tempo=60000, time=480))
t.append(MetaMessage('time_signature', numerator=7, denominator=8, time=0))
t.append(MetaMessage('set_tempo', tempo=30000, time=480))
n = MidiTrack(); mid.tracks.append(n)
n.append(Message('note_on', note=60, velocity=90, time=0))
n.append(Message('note_off', note=60, velocity=0, time=480))
)");
  Engine engine(model::default_session());
  // The last argument asks for the file's tempo and meter changes to be taken along with its
  // notes.
  auto ids = import_midi_file(engine, bytes, 0, true);
  ASSERT_TRUE(ids) << ids.error().text();
  const auto& map = engine.session().tempo;
  // 4 and 2000 bpm are out of range; 5 and 1000 are taken.
  ASSERT_EQ(map.tempos.size(), 3u);
  // The file's tempo at tick 0 replaces the session's own instead of standing beside it.
  EXPECT_EQ(map.tempos[0].tick, 0);
  EXPECT_EQ(map.tempos[0].bpm, 60.0);
  EXPECT_EQ(map.tempos[1].tick, 960);
  EXPECT_EQ(map.tempos[1].bpm, 5.0);
  // The change to 4 bpm at tick 1920 was dropped, so 5 bpm holds from 960 until this one: 1440
  // file ticks, doubled.
  EXPECT_EQ(map.tempos[2].tick, 2880);
  EXPECT_EQ(map.tempos[2].bpm, 1000.0);
  ASSERT_EQ(map.meters.size(), 2u);
  EXPECT_EQ(map.meters[0].numerator, 3u);
  // The 7/8 event follows the tempo event with a delta of 0 and so shares its tick.
  EXPECT_EQ(map.meters[1].tick, 2880);
  EXPECT_EQ(map.meters[1].numerator, 7u);
  EXPECT_EQ(map.meters[1].denominator, 8u);
  // One quarter at 60 bpm.
  EXPECT_EQ(only_clip(engine, (*ids)[0]).length, 48000);

  // At 48000 samples the 5 bpm tempo holds: a quarter lasts 12 seconds.
  auto later = import_midi_file(engine, bytes, 48000, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(only_clip(engine, (*later)[0]).start, 48000);
  EXPECT_EQ(only_clip(engine, (*later)[0]).length, 576000);
}

// A file of a million tempo changes once added every one of them; the tempo
// curve commands' cap holds for imports too: past it the import is refused
// as a whole. Tempos outside 5..1000 bpm are never added and do not count.
TEST(MidiFile, TempoChangesBeyondTheCapAreRefused) {
  REQUIRE_MIDO();
  TempDir dir;
  // Usable tempos differ from one another and sit on ticks of their own, so none can be merged
  // away before the count. The unusable ones, at 50000 microseconds, are 1200 bpm.
  auto file = [&](int usable, int unusable) {
    return mido_file(dir, "mid = MidiFile(type=1, ticks_per_beat=480)\n"
                          "t = MidiTrack(); mid.tracks.append(t)\n"
                          "for i in range(" + std::to_string(usable) + "):\n"
                          "    t.append(MetaMessage('set_tempo', tempo=500000 + i, time=1))\n"
                          "for i in range(" + std::to_string(unusable) + "):\n"
                          "    t.append(MetaMessage('set_tempo', tempo=50000, time=1))\n"
                          "n = MidiTrack(); mid.tracks.append(n)\n"
                          "n.append(Message('note_on', note=60, velocity=90, time=0))\n"
                          "n.append(Message('note_off', note=60, velocity=0, time=480))\n");
  };
  // The first file holds 10005 tempo events, of which 10000 count; the second holds one usable
  // event too many.
  const auto at_cap = file(10000, 5), past_cap = file(10001, 0);

  Engine engine(model::default_session());
  const auto before = engine.snapshot();
  auto refused = import_midi_file(engine, past_cap, 0, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "MIDI file: more than 10000 tempo changes");
  // The refusal must come before anything is added: no notes, no tracks and no part of the tempo
  // map.
  EXPECT_EQ(engine.snapshot(), before);

  // Without its tempo map nothing of it is added: nothing to refuse.
  auto notes_only = import_midi_file(engine, past_cap, 0, false);
  ASSERT_TRUE(notes_only) << notes_only.error().text();
  EXPECT_EQ(engine.session().tempo.tempos, before->tempo.tempos);

  auto taken = import_midi_file(engine, at_cap, 0, true);
  ASSERT_TRUE(taken) << taken.error().text();
  // The first change comes one file tick in, not at tick 0, so the tempo the session already had
  // at its start survives beside the 10000 new ones.
  EXPECT_EQ(engine.session().tempo.tempos.size(), 10000u + (before->tempo.tempos.empty() ? 0 : 1));
}

TEST(MidiFile, FormatZeroSmpteAndRefusals) {
  REQUIRE_MIDO();
  TempDir dir;
  // Format 0 (one track, running status) with notes on two channels.
  auto zero = mido_file(dir, R"(
mid = MidiFile(type=0, ticks_per_beat=960)
t = MidiTrack(); mid.tracks.append(t)
for i in range(4):
    t.append(Message('note_on', note=60 + i, velocity=80, time=0))
    t.append(Message('note_on', note=60 + i, velocity=0, time=960))
t.append(Message('note_on', channel=9, note=36, velocity=80, time=0))
t.append(Message('note_on', channel=9, note=36, velocity=0, time=960))
)");
  Engine engine(model::default_session());
  auto ids = import_midi_file(engine, zero, 0, false);
  ASSERT_TRUE(ids) << ids.error().text();
  // Notes on two channels in one file track stay together on one session track.
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(engine.session().track_by_id((*ids)[0])->name, "MIDI 1");
  // One note on channel 9 is not enough for the drum instrument when the others are on channel 0.
  EXPECT_EQ(engine.session().track_by_id((*ids)[0])->instrument->plugin, "subtractive_synth");
  // These notes end with a note_on of velocity 0, which must count as a note_off; taken as new
  // notes they would change this number.
  EXPECT_EQ(std::get<model::MidiContent>(only_clip(engine, (*ids)[0]).content).sequence.notes.size(), 5u);
  // Five quarters in a row, each 24000 samples at 120 bpm and 48 kHz.
  EXPECT_EQ(only_clip(engine, (*ids)[0]).length, 5 * 24000);

  // 25 frames of 40 ticks: 1000 ticks a second; one note of one second.
  auto smpte = mido_file(dir, R"(
mid = MidiFile(type=1, ticks_per_beat=-6360)
t = MidiTrack(); mid.tracks.append(t)
t.append(Message('note_on', note=60, velocity=80, time=1000))
t.append(Message('note_off', note=60, velocity=0, time=1000))
)");
  // The division -6360 is the two bytes -25 and 40 read as one signed number: -25 * 256 + 40.
  auto sids = import_midi_file(engine, smpte, 0, false);
  ASSERT_TRUE(sids) << sids.error().text();
  // The clip begins at the import position, not at its first note: one second of rest and one of
  // sound make 96000 samples.
  EXPECT_EQ(only_clip(engine, (*sids)[0]).length, 96000);

  // Taken after the two imports above, so the comparisons below expect their tracks to be still
  // there.
  auto before = engine.snapshot();
  auto day = mido_file(dir, R"(
mid = MidiFile(type=1, ticks_per_beat=480)
t = MidiTrack(); mid.tracks.append(t)
t.append(Message('note_on', note=60, velocity=80, time=0))
t.append(Message('note_off', note=60, velocity=0, time=100000000))
)");
  // 100000000 ticks at 480 a quarter are about 208333 quarters, or nearly 29 hours at 120 bpm.
  auto refused = import_midi_file(engine, day, 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "MIDI track 1: longer than 24 hours");
  EXPECT_EQ(engine.snapshot(), before);

  // Starts with the tag of a track chunk where a MIDI file must have its `MThd` header.
  const std::vector<std::uint8_t> junk = {'M', 'T', 'r', 'k', 0, 0};
  auto bad = import_midi_file(engine, junk, 0, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CommandError::Kind::Failed);
  EXPECT_EQ(engine.snapshot(), before);
}

// mido's reading of a file: per track its name and absolute-time messages.
nlohmann::json mido_read(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
  // Each call overwrites the same file, so a test can read several exports in turn.
  test::write_bytes(dir / "out.mid", bytes);
  // The raw string is closed and reopened around the quoted path, which becomes the argument of
  // MidiFile. The script sums the delta times, so events carry absolute ticks, and it leaves out a
  // note_on of velocity 0 because that ends a note.
  const std::string out = python_output(R"(
import json, mido
mid = mido.MidiFile()" + shell_quote((dir / "out.mid").string()) + R"()
tracks = []
for tr in mid.tracks:
    now, events, name = 0, [], None
    for m in tr:
        now += m.time
        if m.type == 'track_name': name = m.name
        elif m.type == 'note_on' and m.velocity > 0: events.append(['on', now, m.note, m.channel])
        elif m.type == 'set_tempo': events.append(['tempo', now, m.tempo])
        elif m.type == 'time_signature': events.append(['meter', now, m.numerator, m.denominator])
        elif m.type == 'marker': events.append(['marker', now, m.text])
    tracks.append({'name': name, 'events': events})
print(json.dumps({'type': mid.type, 'tpb': mid.ticks_per_beat, 'tracks': tracks}))
)");
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
  // Python's error text is captured with the output, so a failed script usually ends up here as
  // well.
  return nlohmann::json::parse(out, nullptr, false);
}

model::Note note(std::int64_t start, std::int64_t length, std::uint8_t pitch, std::uint8_t channel) {
  model::Note n;
  n.start = start;
  n.length = length;
  n.pitch = pitch;
  n.velocity = 100;
  n.channel = channel;
  return n;
}

// The length is fixed at 48000 samples, which is one second or 1920 ticks at 120 bpm.
model::Clip midi_clip(std::uint64_t id, std::int64_t start, std::vector<model::Note> notes) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = 48000;
  model::MidiContent content;
  content.sequence.notes = std::move(notes);
  c.content = std::move(content);
  return c;
}

TEST(MidiFile, ExportReadsBackWithMido) {
  REQUIRE_MIDO();
  TempDir dir;
  model::Session s = model::default_session();
  // Tick 3840 is the second bar: four quarters of 960 ticks under the default 4/4.
  ASSERT_TRUE(s.tempo.set_meter(3840, 7, 8));
  // Added to the list directly and not through set_meter. The numerator has one byte in a MIDI
  // time signature, so 300 cannot be written as it is.
  s.tempo.meters.push_back({7680, 300, 4});  // written with the numerator 4
  auto audio = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
  auto lead = *s.add_track(model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Lead");
  auto keys = *s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Keys");
  // The notes are stored out of start order, and the second begins 10 ticks before its clip; the
  // export has to place it at 1920 - 10 = 1910 and put it first.
  s.track_by_id(lead)->playlists[0].clips = {
      midi_clip(50, 48000, {note(0, 960, 64, 0), note(-10, 10, 60, 1)}),
  };
  s.track_by_id(keys)->playlists[0].clips = {midi_clip(51, 0, {note(960, 480, 72, 0)})};
  ASSERT_TRUE(s.add_memory_location("Verse", model::MarkerKind::Marker, 96000, 96000));
  // The session is moved into the engine, so from here on only the track ids are used.
  Engine engine(std::move(s));

  // Without a list of ids the export takes the tracks that hold MIDI.
  auto bytes = export_midi_file(engine, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto read = mido_read(dir, *bytes);
  ASSERT_FALSE(read.is_discarded());
  EXPECT_EQ(read["tpb"], 960);
  EXPECT_EQ(read["type"], 1);
  // The conductor track comes first, then Lead and Keys; the audio track leaves no empty track
  // behind.
  ASSERT_EQ(read["tracks"].size(), 3u);
  const auto& conductor = read["tracks"][0]["events"];
  // Searched for anywhere in the list, so the order in which conductor events are written does not
  // matter. 120 bpm is 500000 microseconds a quarter.
  EXPECT_NE(std::find(conductor.begin(), conductor.end(), nlohmann::json::array({"tempo", 0, 500000})),
            conductor.end())
      << conductor;
  EXPECT_NE(std::find(conductor.begin(), conductor.end(), nlohmann::json::array({"meter", 3840, 7, 8})),
            conductor.end())
      << conductor;
  EXPECT_NE(std::find(conductor.begin(), conductor.end(), nlohmann::json::array({"meter", 7680, 4, 4})),
            conductor.end())
      << conductor;
  // The marker at 96000 samples lies two seconds in, which is four quarters or 3840 ticks.
  EXPECT_NE(std::find(conductor.begin(), conductor.end(), nlohmann::json::array({"marker", 3840, "Verse"})),
            conductor.end())
      << conductor;
  EXPECT_EQ(read["tracks"][1]["name"], "Lead");
  // The clip at 48000 samples shifts its notes by 1920 ticks; sorted by start.
  EXPECT_EQ(read["tracks"][1]["events"],
            nlohmann::json::parse(R"([["on", 1910, 60, 1], ["on", 1920, 64, 0]])"));
  EXPECT_EQ(read["tracks"][2]["name"], "Keys");

  const std::vector<std::uint64_t> only_keys = {keys};
  auto just = export_midi_file(engine, std::span<const std::uint64_t>(only_keys));
  ASSERT_TRUE(just);
  // The conductor track is written for a chosen list too, so one requested track gives two.
  EXPECT_EQ(mido_read(dir, *just)["tracks"].size(), 2u);

  const std::vector<std::uint64_t> only_audio = {audio};
  // A request that names only tracks without MIDI is an error, unlike the empty session below,
  // where no list is given and the conductor track alone is a valid result.
  auto refused = export_midi_file(engine, std::span<const std::uint64_t>(only_audio));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "bad parameters for `file.export_midi`: none of the requested tracks hold MIDI");

  Engine empty(model::default_session());
  auto conductor_only = export_midi_file(empty, std::nullopt);
  ASSERT_TRUE(conductor_only);
  EXPECT_EQ(mido_read(dir, *conductor_only)["tracks"].size(), 1u);
}

}  // namespace
}  // namespace midi_file_test
}  // namespace ostrel::engine
