// MIDI of tracks by command: extraction to a new MIDI track and real-time
// properties written into notes, checked through a MIDI file read by mido.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "mix_session.hpp"
#include "ostrel/engine/midi_file.hpp"

namespace track_midi_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;
using L = model::ChannelFormat::Layout;

namespace {

model::Note note(std::uint8_t pitch, std::uint8_t velocity, std::int64_t start, std::int64_t length) {
  model::Note n;
  n.pitch = pitch;
  n.velocity = velocity;
  n.start = start;
  n.length = length;
  return n;
}

// Clip starts and lengths are in samples, while note and controller positions are in ticks counted
// from the start of the clip. One second is 48000 samples or 1920 ticks here, so 96000 samples
// hold 3840 ticks.
model::Clip midi_clip(model::Session& s, std::int64_t start, std::vector<model::Note> notes,
                      std::vector<model::CtrlEvent> ctrls = {}) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = "phrase";
  c.start = start;
  c.length = 96000;
  c.content = model::MidiContent{model::Sequence{std::move(notes), std::move(ctrls)}};
  return c;
}

// "Piano" (MIDI) with two MIDI clips and an audio clip, and "Keys" (an
// instrument track without clips).
model::Session midi_session() {
  model::Session s = mix_session();
  const auto piano = *s.add_track(model::TrackKind::Midi, model::ChannelFormat(L::Mono), "Piano");
  model::Track& t = *s.track_by_id(piano);
  t.color = {1, 2, 3};
  t.ticks_timebase = false;
  t.active()->clips.push_back(midi_clip(s, 0, {note(60, 100, 0, 480), note(64, 90, 480, 240)}));
  model::Clip audio;
  audio.id = *s.new_id();
  audio.start = 10;
  // The audio clip starts at 10, between the MIDI clips at 0 and 48000, so after sorting the MIDI
  // clips have indices 0 and 2.
  t.active()->clips.push_back(audio);
  t.active()->clips.push_back(midi_clip(s, 48000, {note(67, 127, 960, 960)}));
  model::sort_clips(t.active()->clips);
  return s;
}

const std::vector<model::Note>& notes_of(const model::Track& t, std::size_t clip = 0) {
  return std::get<model::MidiContent>(t.active()->clips.at(clip).content).sequence.notes;
}

// The notes of the file's track named `name` as mido reads them:
// [[start tick, pitch, velocity, length], ...] in file order.
Json mido_notes(const std::filesystem::path& file, const std::string& name) {
  // The script sums the delta times into absolute ticks and pairs each note-on with the next end
  // of the same channel and pitch; a note-on with velocity 0 counts as an end. An end without an
  // open note stops the script with an error. The list is sorted before printing, so it runs by
  // start and then pitch, whatever the order of events in the file.
  const std::string script = R"(
import json, sys, mido
f = mido.MidiFile(sys.argv[1])
assert f.ticks_per_beat == 960
out = []
for track in f.tracks:
    if track.name != sys.argv[2]:
        continue
    now, open_notes = 0, {}
    for m in track:
        now += m.time
        if m.type == 'note_on' and m.velocity > 0:
            open_notes[(m.channel, m.note)] = (now, m.velocity)
        elif m.type in ('note_off', 'note_on'):
            start, velocity = open_notes.pop((m.channel, m.note))
            out.append([start, m.note, velocity, now - start])
print(json.dumps(sorted(out)))
)";
  auto r =
      ostrel::test::run(std::string(ostrel::test::kSystemPython) + " -c " + q(script) + " " + q(file) + " " + q(name));
  EXPECT_TRUE(r.ok()) << r.out;
  return Json::parse(r.out, nullptr, false);
}

// ASSERT_TRUE needs a void function and returns only from this one, so after a failed export the
// caller carries on without the file.
void write_tracks_as_midi(const Engine& e, std::vector<std::uint64_t> ids, const std::filesystem::path& file) {
  auto bytes = export_midi_file(e, std::span<const std::uint64_t>(ids));
  ASSERT_TRUE(bytes) << bytes.error().text();
  ostrel::test::write_bytes(file, *bytes);
}

}  // namespace

TEST(TrackMidi, ExtractCopiesMidiClipsBelowTheSource) {
  Engine e(midi_session());
  const auto piano = id_of(e, "Piano"), keys = id_of(e, "Keys"), a = id_of(e, "A");
  // A is neither a MIDI nor an instrument track and is passed over. Results follow the order of
  // the request, Piano then Keys, although Keys stands higher in the session.
  const Json r = ok(e, "track.extract_midi", {{"tracks", {a, piano, keys}}});
  ASSERT_EQ(r["tracks"].size(), 2u) << r.dump();
  EXPECT_EQ(r["tracks"][0]["from"], piano);
  EXPECT_EQ(r["tracks"][0]["clips"], 2);
  EXPECT_EQ(r["tracks"][1]["from"], keys);
  EXPECT_EQ(r["tracks"][1]["clips"], 0);

  std::vector<std::string> names;
  for (const auto& t : e.session().tracks) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"A", "B", "Return", "Keys", "Keys MIDI", "Piano", "Piano MIDI", "Main Out"}));
  const model::Track& copy = track_of(e, "Piano MIDI");
  EXPECT_EQ(copy.id, r["tracks"][0]["track"]);
  EXPECT_EQ(copy.kind, model::TrackKind::Midi);
  EXPECT_EQ(copy.color, (model::Rgb{1, 2, 3}));
  EXPECT_FALSE(copy.ticks_timebase);
  ASSERT_EQ(copy.active()->clips.size(), 2u);
  const auto& source = track_of(e, "Piano").active()->clips;
  EXPECT_EQ(source.size(), 3u);  // the source is unchanged
  for (std::size_t i = 0; i < 2; ++i) {
    const model::Clip& c = copy.active()->clips[i];
    // The copies match source clips 0 and 2, since the audio clip at index 1 is left out. They
    // share a session with their sources, so they need ids of their own.
    EXPECT_NE(c.id, source[i == 0 ? 0 : 2].id);
    EXPECT_EQ(c.start, source[i == 0 ? 0 : 2].start);
    EXPECT_EQ(c.content, source[i == 0 ? 0 : 2].content);
  }
  EXPECT_TRUE(track_of(e, "Keys MIDI").active()->clips.empty());

  // The name is made unique; an audio-only call is refused and adds nothing.
  ok(e, "track.extract_midi", {{"track", piano}});
  EXPECT_TRUE(e.session().track_by_name("Piano MIDI 1"));
  const auto count = e.session().tracks.size();
  EXPECT_EQ(error_of(e, "track.extract_midi", {{"tracks", {"A", "B"}}}),
            "bad parameters for `track.extract_midi`: select a MIDI or instrument track");
  EXPECT_EQ(e.session().tracks.size(), count);

  if (!ostrel::test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");
  TempDir dir;
  // The last note starts 960 ticks into the second clip, so it is read back at 1920 + 960 = 2880.
  write_tracks_as_midi(e, {copy.id}, dir / "copy.mid");
  // The second clip starts one second (1920 ticks at 120 bpm) in.
  EXPECT_EQ(mido_notes(dir / "copy.mid", "Piano MIDI"),
            Json::parse("[[0,60,100,480],[480,64,90,240],[2880,67,127,960]]"));
}

// Each case puts one note into Piano's first clip, stores the properties and writes them in.
// Velocity stays within 1 to 127: 120 + 10 gives 127, and 100 - 127 gives 1, because a note-on of
// velocity 0 would end a note. Pitch stays within 0 to 127: 120 + 12 gives 127 and 10 - 20 gives
// 0.
TEST(TrackMidi, WriteRealTimePropertiesIntoNotes) {
  struct Case {
    // Duration is a percentage of the length, held between 1 and 1000 and rounded: 3 ticks at 50
    // become 2, 1 tick at 50 stays 1, 1000 ticks at 0 become 10, and 7 ticks at 1e9 become 70.
    std::vector<std::pair<const char*, double>> rtp;
    model::Note before;
    // Delay is added to the start in ticks. 480 - 960 stops at 0, and a start of 5 with 20000000
    // gives 10000005, so the delay itself is capped at 10000000. Fractions of velocity and
    // transpose are cut towards zero: 1.9 adds 1 and -2.9 takes off 2.
    model::Note after;
  } cases[] = {
      {{{"velocity", 10}}, note(60, 120, 0, 10), note(60, 127, 0, 10)},
      {{{"velocity", -127}}, note(60, 100, 0, 10), note(60, 1, 0, 10)},
      {{{"transpose", 12}}, note(120, 64, 0, 10), note(127, 64, 0, 10)},
      {{{"transpose", -20}}, note(10, 64, 0, 10), note(0, 64, 0, 10)},
      {{{"duration", 50}}, note(60, 64, 0, 3), note(60, 64, 0, 2)},
      {{{"duration", 50}}, note(60, 64, 0, 1), note(60, 64, 0, 1)},
      {{{"duration", 0}}, note(60, 64, 0, 1000), note(60, 64, 0, 10)},
      {{{"duration", 1e9}}, note(60, 64, 0, 7), note(60, 64, 0, 70)},
      {{{"delay", -960}}, note(60, 64, 480, 10), note(60, 64, 0, 10)},
      {{{"delay", 20000000}}, note(60, 64, 5, 10), note(60, 64, 10000005, 10)},
      {{{"velocity", 1.9}, {"transpose", -2.9}}, note(60, 64, 0, 10), note(58, 65, 0, 10)},
  };
  for (const auto& c : cases) {
    model::Session s = midi_session();
    const auto piano = s.track_by_name("Piano")->id;
    std::get<model::MidiContent>(s.track_by_name("Piano")->active()->clips[0].content).sequence.notes = {c.before};
    for (auto [name, value] : c.rtp) s.edit.values["rtp." + std::to_string(piano) + "." + name] = value;
    Engine e(s);
    ok(e, "track.write_midi_rtp", {{"track", "Piano"}});
    EXPECT_EQ(notes_of(track_of(e, "Piano"))[0], c.after) << c.rtp[0].first << " " << c.rtp[0].second;
  }
}

TEST(TrackMidi, WritingResortsClearsAndLeavesOtherTracks) {
  model::Session s = midi_session();
  const auto piano = s.track_by_name("Piano")->id;
  auto& seq = std::get<model::MidiContent>(s.track_by_name("Piano")->active()->clips[0].content).sequence;
  // With a delay of -960, 100 stops at 0 and 2000 becomes 1040. The event at -5 is already before
  // the clip's start and keeps its tick instead of being raised to 0.
  seq.ctrls = {{-5, 0, model::CtrlKind::cc(7), 100},
               {100, 0, model::CtrlKind::cc(7), 90},
               {2000, 0, model::CtrlKind::cc(7), 80}};
  const std::string prefix = "rtp." + std::to_string(piano) + ".";
  s.edit.values[prefix + "delay"] = -960;
  s.edit.values[prefix + "velocity"] = 5;
  // Changes no note, but starts with the track's prefix and is cleared with the rest.
  s.edit.values[prefix + "other"] = 1;
  s.edit.values["rtp.1.velocity"] = 50;                                   // track "A"
  // For a Piano id of 12 this key would be rtp.120.velocity. It starts with the same digits, so
  // only a match that includes the dot after the id leaves it alone.
  s.edit.values[prefix.substr(0, prefix.size() - 1) + "0.velocity"] = 3;  // another track id with the same digits
  Engine e(s);
  EXPECT_EQ(ok(e, "track.write_midi_rtp", {{"tracks", {"A", "Piano"}}}), Json({{"notes", 3}}));
  // 60 at 0 and 64 at 480 both move to 0 and are sorted by pitch.
  EXPECT_EQ(notes_of(track_of(e, "Piano")), (std::vector<model::Note>{note(60, 105, 0, 480), note(64, 95, 0, 240)}));
  const auto& ctrls = std::get<model::MidiContent>(track_of(e, "Piano").active()->clips[0].content).sequence.ctrls;
  EXPECT_EQ(ctrls[0].tick, -5);
  EXPECT_EQ(ctrls[1].tick, 0);
  EXPECT_EQ(ctrls[2].tick, 1040);
  for (const auto& [key, value] : e.session().edit.values) EXPECT_FALSE(key.starts_with(prefix)) << key;
  EXPECT_EQ(e.session().edit.values.count("rtp.1.velocity"), 0u);  // A had no MIDI but a playlist: cleared
  EXPECT_EQ(e.session().edit.values.count(prefix.substr(0, prefix.size() - 1) + "0.velocity"), 1u);

  if (!ostrel::test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");
  TempDir dir;
  write_tracks_as_midi(e, {piano}, dir / "rtp.mid");
  // The second clip's note moves from 960 to 0, so it is read back at the clip's start, 1920. Its
  // velocity 127 + 5 stays at 127.
  EXPECT_EQ(mido_notes(dir / "rtp.mid", "Piano"), Json::parse("[[0,60,105,480],[0,64,95,240],[1920,67,127,960]]"));
}

TEST(TrackMidi, ExtractedTrackStaysInTheSourcesFolder) {
  model::Session s = midi_session();
  const auto folder = *s.add_track(model::TrackKind::Folder, model::ChannelFormat(L::Stereo), "Band");
  const auto bus = *s.ensure_bus("Band Bus", model::ChannelFormat(L::Stereo));
  s.track_by_id(folder)->mixer.input = model::Route::to_bus(bus);
  // Band, then its members Piano and B.
  auto& tracks = s.tracks;
  auto take = [&](std::string_view name) {
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.name == name; });
    model::Track t = *it;
    tracks.erase(it);
    t.folder = folder;
    t.mixer.output = model::Route::to_bus(bus);
    return t;
  };
  model::Track piano = take("Piano"), b = take("B");
  // Looked up only after both tracks are taken out, because each erase shifts the list. The place
  // right after Band gives Band, Piano, B, with the members directly below their folder.
  auto at = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.id == folder; }) + 1;
  tracks.insert(at, {piano, b});
  Engine e(s);
  ok(e, "track.extract_midi", {{"track", "Piano"}});
  std::vector<std::string> names;
  for (const auto& t : e.session().tracks) names.push_back(t.name);
  // The new track comes between Piano and B, so Band's members stay together.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Return", "Keys", "Band", "Piano", "Piano MIDI", "B", "Main Out"}));
  EXPECT_EQ(track_of(e, "Piano MIDI").folder, folder);
  EXPECT_EQ(track_of(e, "Piano MIDI").mixer.output, model::Route::to_bus(bus));
}
}  // namespace track_midi_commands_test
