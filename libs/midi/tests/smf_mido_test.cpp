// Round trips against python3-mido as an independent reader and writer.
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/midi/smf.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace smf_mido_test {

using namespace ostrel::midi;
using ostrel::model::CtrlEvent;
using ostrel::model::CtrlKind;
using ostrel::model::Note;
using ostrel::model::Sequence;
namespace fs = std::filesystem;

namespace {

using ostrel::test::read_bytes;
using ostrel::test::RunResult;
using ostrel::test::shell_quote;
using ostrel::test::TempDir;
using ostrel::test::write_bytes;

// Runs one script with the folder as its argument; stdout and stderr together.
RunResult run_python(const fs::path& dir, const std::string& script) {
  // The script lands in the same folder as the MIDI files, so a script that lists the folder has
  // to pick out the .mid files.
  const fs::path file = dir / "script.py";
  ostrel::test::write_text(file, script);
  // Both paths are quoted because the command goes through a shell and the folder name is not
  // under the test's control.
  return ostrel::test::run(std::string(ostrel::test::kSystemPython) + " " + shell_quote(file.string()) + " " +
                               shell_quote(dir.string()),
                           true);
}

// A macro and not a function, because a return inside a helper would leave only the helper and the
// test would go on. The do/while wrapper makes it a single statement.
#define REQUIRE_MIDO()                                                                                  \
  do {                                                                                                  \
    if (!ostrel::test::have_python_modules("mido"))                                                     \
      OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 with python3-mido is not installed");                \
  } while (0)

// The last three parameters share one type, so swapped arguments compile without complaint. Note
// stores velocity and release ahead of channel, hence the different order in the initializer.
Note note(std::uint8_t pitch, std::int64_t start, std::int64_t length, std::uint8_t channel, std::uint8_t velocity,
          std::uint8_t release) {
  return Note{pitch, velocity, release, channel, start, length};
}

// A newline at the very end yields no extra empty line, but empty lines in the middle are kept.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Text form of a controller event kind shared with the scripts below.
CtrlKind kind_from(const std::string& name, int payload) {
  // The payload is the controller number or the key and is ignored for the other kinds. Any name
  // not listed ends up as pitch bend, which is how the script's "bend" arrives; a misspelt name
  // would do the same.
  if (name == "cc") return CtrlKind::cc(static_cast<std::uint8_t>(payload));
  if (name == "poly") return CtrlKind::poly_pressure(static_cast<std::uint8_t>(payload));
  if (name == "pressure") return CtrlKind::channel_pressure();
  if (name == "program") return CtrlKind::program();
  return CtrlKind::pitch_bend();
}

// Writes five files with different tick resolutions, and random.txt with the expected content of
// the last one. The reader converts to 960 ticks per quarter note, so file ticks grow by 2 at 480
// per beat, by 10 at 96 and stay equal at 960; random.txt already holds doubled values. In the
// random file, note offs sort before note ons at the same tick, so a note may begin exactly where
// the previous one on its key ends. A failed assert in the script gives a non-zero exit status,
// which the test checks.
const char* kMidoWrites = R"PY(
import mido, os, random, sys
from mido import MidiFile, MidiTrack, Message, MetaMessage
d = sys.argv[1]

m = MidiFile(type=0, ticks_per_beat=480)
t = MidiTrack(); m.tracks.append(t)
t += [MetaMessage('track_name', name='Piano', time=0),
      MetaMessage('set_tempo', tempo=500000, time=0),
      MetaMessage('time_signature', numerator=3, denominator=4, time=0),
      MetaMessage('key_signature', key='Eb', time=0),
      Message('program_change', channel=0, program=5, time=0),
      Message('note_on', note=60, velocity=100, time=0),
      Message('note_on', note=64, velocity=90, time=0),
      Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=240),
      Message('note_off', note=60, velocity=40, time=240),
      Message('note_on', note=64, velocity=0, time=0),
      Message('control_change', control=7, value=100, time=0),
      Message('control_change', control=10, value=64, time=0),
      Message('pitchwheel', pitch=-8192, time=10),
      Message('pitchwheel', pitch=8191, time=0),
      Message('aftertouch', value=50, time=0),
      Message('polytouch', note=60, value=70, time=0),
      MetaMessage('marker', text='Chorus', time=470),
      Message('note_on', channel=9, note=36, velocity=127, time=0),
      MetaMessage('end_of_track', time=480)]
m.save(os.path.join(d, 'fmt0.mid'))
# mido writes running status: the second note on has no status byte.
assert bytes([0x00, 0x40, 0x5a]) in open(os.path.join(d, 'fmt0.mid'), 'rb').read()

m = MidiFile(type=1, ticks_per_beat=96)
c = MidiTrack(); b = MidiTrack(); r = MidiTrack(); m.tracks += [c, b, r]
c += [MetaMessage('set_tempo', tempo=600000, time=0), MetaMessage('marker', text='Intro', time=0),
      MetaMessage('set_tempo', tempo=400000, time=384),
      MetaMessage('time_signature', numerator=7, denominator=8, time=0)]
b += [MetaMessage('track_name', name='Bass', time=0),
      Message('note_on', channel=1, note=40, velocity=80, time=0),
      Message('note_off', channel=1, note=40, velocity=0, time=96),
      Message('note_on', channel=1, note=43, velocity=81, time=0),
      Message('note_on', channel=1, note=43, velocity=82, time=48),
      Message('note_off', channel=1, note=43, velocity=1, time=48),
      Message('note_off', channel=1, note=43, velocity=2, time=48)]
r += [MetaMessage('track_name', name='Drums', time=0),
      Message('note_on', channel=9, note=36, velocity=127, time=0),
      Message('note_off', channel=9, note=36, velocity=0, time=1),
      Message('control_change', channel=9, control=64, value=127, time=47)]
m.save(os.path.join(d, 'fmt1.mid'))

m = MidiFile(type=2, ticks_per_beat=960)
a = MidiTrack(); b = MidiTrack(); m.tracks += [a, b]
a += [MetaMessage('set_tempo', tempo=500000, time=0),
      Message('note_on', note=60, velocity=100, time=0), Message('note_off', note=60, velocity=0, time=100)]
b += [Message('note_on', note=62, velocity=100, time=10), Message('note_off', note=62, velocity=0, time=20)]
m.save(os.path.join(d, 'fmt2.mid'))

m = MidiFile(type=0, ticks_per_beat=96)
t = MidiTrack(); m.tracks.append(t)
t += [Message('note_on', note=60, velocity=100, time=0), Message('control_change', control=1, value=2, time=500),
      Message('note_off', note=60, velocity=0, time=500)]
m.save(os.path.join(d, 'smpte.mid'))
data = bytearray(open(os.path.join(d, 'smpte.mid'), 'rb').read())
data[12:14] = bytes([0xE7, 40])  # 25 frames per second, 40 ticks per frame
open(os.path.join(d, 'smpte.mid'), 'wb').write(data)

# A random file; the expected notes and controller events in system ticks.
rnd = random.Random(1234)
m = MidiFile(type=1, ticks_per_beat=480)
expect = open(os.path.join(d, 'random.txt'), 'w')
for ti in range(3):
    t = MidiTrack(); m.tracks.append(t)
    events = []  # (tick, order, message)
    busy = {}
    for _ in range(400):
        ch, key = rnd.randrange(16), rnd.randrange(128)
        start, length = rnd.randrange(20000), rnd.randrange(1, 900)
        if any(not (start + length <= s or e <= start) for s, e in busy.get((ch, key), [])):
            continue
        busy.setdefault((ch, key), []).append((start, start + length))
        vel, rel = rnd.randrange(1, 128), rnd.randrange(128)
        events.append((start, 1, Message('note_on', channel=ch, note=key, velocity=vel)))
        events.append((start + length, 0, Message('note_off', channel=ch, note=key, velocity=rel)))
        expect.write('N %d %d %d %d %d %d %d\n' % (ti, key, vel, rel, ch, start * 2, length * 2))
    for _ in range(300):
        tick, ch = rnd.randrange(20000), rnd.randrange(16)
        k = rnd.randrange(5)
        if k == 0:
            msg, name, p, v = Message('control_change', channel=ch, control=rnd.randrange(128), value=rnd.randrange(128)), 'cc', None, None
            p, v = msg.control, msg.value
        elif k == 1:
            msg = Message('pitchwheel', channel=ch, pitch=rnd.randrange(-8192, 8192)); name, p, v = 'bend', 0, msg.pitch
        elif k == 2:
            msg = Message('aftertouch', channel=ch, value=rnd.randrange(128)); name, p, v = 'pressure', 0, msg.value
        elif k == 3:
            msg = Message('polytouch', channel=ch, note=rnd.randrange(128), value=rnd.randrange(128)); name, p, v = 'poly', msg.note, msg.value
        else:
            msg = Message('program_change', channel=ch, program=rnd.randrange(128)); name, p, v = 'program', 0, msg.program
        events.append((tick, 2, msg, (ti, tick * 2, ch, name, p, v)))
    events.sort(key=lambda e: (e[0], e[1]))
    now = 0
    for e in events:
        t.append(e[2].copy(time=e[0] - now)); now = e[0]
        if len(e) > 3:
            expect.write('C %d %d %d %s %d %d\n' % e[3])
expect.close()
m.save(os.path.join(d, 'random.mid'))
print('ok')
)PY";

// Prints an F line per file and an M line per message, adding up mido's delta times to absolute
// ticks. Fields are sorted by name so the text can be compared literally; a message without fields
// leaves a space at the end of its line. Values are not quoted, so a name or marker containing a
// space could not be parsed back by from_mido_dump.
const char* kMidoReads = R"PY(
import mido, os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.endswith('.mid'):
        continue
    m = mido.MidiFile(os.path.join(d, name))
    print('F %s %d %d %d' % (name, m.type, m.ticks_per_beat, len(m.tracks)))
    for i, t in enumerate(m.tracks):
        now = 0
        for msg in t:
            now += msg.time
            fields = msg.dict()
            fields.pop('time'); kind = fields.pop('type')
            print('M %d %d %s %s' % (i, now, kind, ' '.join('%s=%s' % kv for kv in sorted(fields.items()))))
)PY";

}  // namespace

TEST(SmfMido, ReadsFilesMidoWrote) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  REQUIRE_MIDO();
  const RunResult py = run_python(dir.path(), kMidoWrites);
  ASSERT_EQ(py.status, 0) << py.out;

  // ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and an
  // empty file is returned. The size assertions that follow then end the test before a missing
  // track is indexed.
  auto read = [&](const char* name) {
    auto r = read_smf(read_bytes(dir.path() / name));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
    return r ? *r : SmfFile{};
  };

  SmfFile f = read("fmt0.mid");
  EXPECT_EQ(f.format, 0);
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.tracks[0].name, "Piano");
  // Key 60 ends at file tick 480, doubled to 960; the 240 ticks before the skipped sysex still
  // count. Key 64 is ended by a note on with velocity 0, which carries no release velocity, so 64
  // is filled in. Key 36 is never released and runs to the end of the track: 2880 - 1920 = 960.
  EXPECT_EQ(f.tracks[0].sequence.notes,
            (std::vector<Note>{note(60, 0, 960, 0, 100, 40), note(64, 0, 960, 0, 90, 64), note(36, 1920, 960, 9, 127, 64)}));
  // Two bends at one tick both survive in file order, so reading does not remove duplicates.
  EXPECT_EQ(f.tracks[0].sequence.ctrls,
            (std::vector<CtrlEvent>{{0, 0, CtrlKind::program(), 5},
                                    {960, 0, CtrlKind::cc(7), 100},
                                    {960, 0, CtrlKind::cc(10), 64},
                                    {980, 0, CtrlKind::pitch_bend(), -8192},
                                    {980, 0, CtrlKind::pitch_bend(), 8191},
                                    {980, 0, CtrlKind::channel_pressure(), 50},
                                    {980, 0, CtrlKind::poly_pressure(60), 70}}));
  // 500000 microseconds per quarter note give 60,000,000 / 500000 = 120 beats per minute.
  EXPECT_EQ(f.tempos, (std::vector<SmfTempo>{{0, 120.0}}));
  EXPECT_EQ(f.meters, (std::vector<SmfMeter>{{0, 3, 4}}));
  // Flats count as negative sharps, so E flat major with its three flats is -3.
  EXPECT_EQ(f.keys, (std::vector<SmfKey>{{0, -3, false}}));
  EXPECT_EQ(f.markers, (std::vector<SmfMarker>{{1920, "Chorus"}}));

  f = read("fmt1.mid");
  EXPECT_EQ(f.format, 1);
  ASSERT_EQ(f.tracks.size(), 2u);  // the conductor is folded into the file-wide lists
  EXPECT_EQ(f.tracks[0].name, "Bass");
  // Key 43 sounds twice at once. The first note off closes the older note: it starts at file tick
  // 96, ends at 192 and gets release 1, while the one from 144 ends at 240 with release 2. Closing
  // the newest first would swap the releases and give lengths of 1440 and 480.
  EXPECT_EQ(f.tracks[0].sequence.notes,
            (std::vector<Note>{note(40, 0, 960, 1, 80, 0), note(43, 960, 960, 1, 81, 1), note(43, 1440, 960, 1, 82, 2)}));
  EXPECT_EQ(f.tracks[1].name, "Drums");
  EXPECT_EQ(f.tracks[1].sequence.notes, (std::vector<Note>{note(36, 0, 10, 9, 127, 0)}));
  EXPECT_EQ(f.tracks[1].sequence.ctrls, (std::vector<CtrlEvent>{{480, 9, CtrlKind::cc(64), 127}}));
  // The second tempo comes at file tick 384, which is 3840 after the factor of 10.
  EXPECT_EQ(f.tempos, (std::vector<SmfTempo>{{0, 100.0}, {3840, 150.0}}));
  EXPECT_EQ(f.meters, (std::vector<SmfMeter>{{3840, 7, 8}}));
  EXPECT_EQ(f.markers, (std::vector<SmfMarker>{{0, "Intro"}}));

  f = read("fmt2.mid");
  EXPECT_EQ(f.format, 2);
  ASSERT_EQ(f.tracks.size(), 2u);
  // In format 2 the first track keeps its notes even though it also holds the tempo, which goes to
  // the file-wide list.
  EXPECT_EQ(f.tracks[0].sequence.notes, (std::vector<Note>{note(60, 0, 100, 0, 100, 0)}));
  EXPECT_EQ(f.tracks[1].sequence.notes, (std::vector<Note>{note(62, 10, 20, 0, 100, 0)}));
  EXPECT_EQ(f.tempos, (std::vector<SmfTempo>{{0, 120.0}}));

  f = read("smpte.mid");
  ASSERT_EQ(f.tracks.size(), 1u);
  // The division counts time and not beats: 25 * 40 = 1000 ticks per second. The note of 1000
  // ticks lasts one second, which is two quarter notes at the default 120 beats per minute, so
  // 1920. The controller at 500 falls on 960.
  EXPECT_EQ(f.tracks[0].sequence.notes, (std::vector<Note>{note(60, 0, 1920, 0, 100, 0)}));
  EXPECT_EQ(f.tracks[0].sequence.ctrls, (std::vector<CtrlEvent>{{960, 0, CtrlKind::cc(1), 2}}));

  // The random file against the expectations the script wrote.
  std::vector<SmfTrack> expected(3);
  // An N line is a note and the other lines are controller events; the field order must match the
  // write calls in the script. The track number indexes expected directly, so its size has to
  // equal the script's three tracks.
  const auto expect_bytes = read_bytes(dir.path() / "random.txt");
  for (const std::string& line : split_lines(std::string(expect_bytes.begin(), expect_bytes.end()))) {
    std::istringstream in(line);
    char tag;
    int track;
    in >> tag >> track;
    if (tag == 'N') {
      int key, vel, rel, ch;
      std::int64_t start, length;
      in >> key >> vel >> rel >> ch >> start >> length;
      expected[track].sequence.notes.push_back(note(key, start, length, ch, vel, rel));
    } else {
      std::int64_t tick;
      int ch, payload, value;
      std::string kind;
      in >> tick >> ch >> kind >> payload >> value;
      expected[track].sequence.ctrls.push_back({tick, static_cast<std::uint8_t>(ch), kind_from(kind, payload), value});
    }
  }
  f = read("random.mid");
  ASSERT_EQ(f.tracks.size(), 3u);  // the first track holds notes: no conductor
  for (std::size_t i = 0; i < 3; ++i) {
    // The script writes notes in the order it draws them, not by time, so they need sorting before
    // the comparison.
    sort_sequence(expected[i].sequence);
    // Guards against a comparison of nearly empty lists: overlapping draws are dropped, but well
    // over 100 of the 400 should remain.
    EXPECT_GT(expected[i].sequence.notes.size(), 100u);
    EXPECT_EQ(f.tracks[i].sequence.notes, expected[i].sequence.notes) << "track " << i;
    EXPECT_EQ(f.tracks[i].sequence.ctrls, expected[i].sequence.ctrls) << "track " << i;
  }
}

namespace {

// A random file whose notes do not overlap on one key, so that reading it
// back must give exactly the same content.
SmfFile random_file(std::mt19937& rng) {
  // Both bounds are inclusive. The generator is taken by reference, so successive files differ
  // although the seed is fixed.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  SmfFile f;
  const int ntracks = pick(1, 4);
  for (int t = 0; t < ntracks; ++t) {
    SmfTrack track;
    // Some tracks stay unnamed, so a missing name has to come back as an empty one.
    track.name = pick(0, 1) ? "T" + std::to_string(t) : "";
    // Channel and key are packed into one number, channel * 128 + key, which is unique while keys
    // stay below 128: channel 2, key 60 is 316. The map starts afresh for each track, as the same
    // key may sound in two tracks.
    std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>> busy;
    for (int i = 0; i < 300; ++i) {
      const int ch = pick(0, 15), key = pick(0, 127);
      const std::int64_t start = pick(0, 50000), length = pick(1, 3000);
      bool clash = false;
      // Ranges are half-open. A note over 100 to 150 does not clash with one starting at 150, so
      // the file can hold a note off and a note on for one key at the same tick.
      for (auto [s, e] : busy[ch * 128 + key]) clash |= start < e && s < start + length;
      if (clash) continue;
      busy[ch * 128 + key].push_back({start, start + length});
      // Velocity starts at 1 because a note on with velocity 0 means a note off in MIDI. Release
      // may be 0.
      track.sequence.notes.push_back(note(static_cast<std::uint8_t>(key), start, length, static_cast<std::uint8_t>(ch),
                                          static_cast<std::uint8_t>(pick(1, 127)), static_cast<std::uint8_t>(pick(0, 127))));
    }
    for (int i = 0; i < 200; ++i) {
      // The empty kind is replaced in every branch of the switch. The value of 0 to 127 suits all
      // kinds but pitch bend, which draws its own signed 14-bit value.
      CtrlEvent e{pick(0, 50000), static_cast<std::uint8_t>(pick(0, 15)), {}, pick(0, 127)};
      switch (pick(0, 4)) {
        case 0: e.kind = CtrlKind::cc(static_cast<std::uint8_t>(pick(0, 127))); break;
        case 1: e.kind = CtrlKind::pitch_bend(); e.value = pick(-8192, 8191); break;
        case 2: e.kind = CtrlKind::channel_pressure(); break;
        case 3: e.kind = CtrlKind::poly_pressure(static_cast<std::uint8_t>(pick(0, 127))); break;
        default: e.kind = CtrlKind::program(); break;
      }
      track.sequence.ctrls.push_back(e);
    }
    f.tracks.push_back(std::move(track));
  }
  // A file stores the tempo as whole microseconds per quarter note in 24 bits. Deriving the tempo
  // from such an integer lets the reader repeat the same division and get the identical double, so
  // the files can be compared exactly.
  for (int i = pick(0, 4); i > 0; --i) f.tempos.push_back({pick(0, 50000), 60'000'000.0 / pick(1, 16'777'215)});
  for (int i = pick(0, 3); i > 0; --i) {
    // The file keeps only the exponent of the denominator, so it has to be a power of two, here 1
    // to 128.
    f.meters.push_back({pick(0, 50000), static_cast<std::uint8_t>(pick(1, 255)), static_cast<std::uint8_t>(1 << pick(0, 7))});
  }
  for (int i = pick(0, 3); i > 0; --i) f.keys.push_back({pick(0, 50000), static_cast<std::int8_t>(pick(-7, 7)), pick(0, 1) == 1});
  // The countdown gives each marker its own text, so a changed order among markers at one tick
  // would show.
  for (int i = pick(0, 3); i > 0; --i) f.markers.push_back({pick(0, 50000), "M" + std::to_string(i)});
  return f;
}

// What a reader must give back for a written file of non-overlapping notes.
SmfFile canonical(SmfFile f) {
  // The generator adds events in random time order, while a reader returns them by time.
  for (SmfTrack& t : f.tracks) sort_sequence(t.sequence);
  // Compares ticks only, so the stable sorts below keep entries at the same tick in the order they
  // were added. With an unstable sort, two tempos at one tick could change places and the
  // comparison would fail by chance.
  auto by_tick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
  std::stable_sort(f.tempos.begin(), f.tempos.end(), by_tick);
  std::stable_sort(f.meters.begin(), f.meters.end(), by_tick);
  std::stable_sort(f.keys.begin(), f.keys.end(), by_tick);
  std::stable_sort(f.markers.begin(), f.markers.end(), by_tick);
  // The writer's files come out as format 1, so the expected content has to say so too.
  f.format = 1;
  return f;
}

std::string mido_key(const SmfKey& k) {
  // Both tables run from seven flats to seven sharps, so sharps + 7 is the index and sharps must
  // stay within -7 to 7. Two sharps in major give index 9, "D"; three flats in minor give index 4,
  // "C" plus "m".
  static const char* major[] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "C#"};
  static const char* minor[] = {"Ab", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "C#", "G#", "D#", "A#"};
  return k.minor ? std::string(minor[k.sharps + 7]) + "m" : major[k.sharps + 7];
}

// Rebuilds an SmfFile from mido's message dump of one written file.
SmfFile from_mido_dump(const std::vector<std::string>& lines) {
  // Expects the M lines only, without the F line, since the format and track count are not taken
  // from here. The map of open notes has no track in its key and is not cleared between tracks, so
  // it relies on every note being closed within its own track.
  SmfFile f;
  std::map<int, std::vector<std::pair<std::int64_t, int>>> open;  // key -> (start, velocity)
  for (const std::string& line : lines) {
    std::istringstream in(line);
    char tag;
    int track;
    std::int64_t tick;
    std::string type;
    in >> tag >> track >> tick >> type;
    std::map<std::string, std::string> kv;
    // Splits at spaces and then at the first equals sign. The generated names, such as T0 or M1,
    // contain neither.
    for (std::string field; in >> field;) {
      const auto eq = field.find('=');
      kv[field.substr(0, eq)] = field.substr(eq + 1);
    }
    // A missing field is looked up as an empty string, and std::stoi throws on that, so the test
    // fails instead of going on with a zero.
    auto num = [&](const char* k) { return std::stoi(kv[k]); };
    // Track 0 is the conductor that the writer puts in front. The continue also protects the track
    // - 1 index further down.
    if (track == 0) {
      // The same division as in random_file, so the doubles match bit for bit.
      if (type == "set_tempo") f.tempos.push_back({tick, 60'000'000.0 / num("tempo")});
      if (type == "time_signature") {
        f.meters.push_back({tick, static_cast<std::uint8_t>(num("numerator")), static_cast<std::uint8_t>(num("denominator"))});
        // SmfMeter is built without these two fields, so they are checked here or not at all.
        EXPECT_EQ(kv["clocks_per_click"], "24");
        EXPECT_EQ(kv["notated_32nd_notes_per_beat"], "8");
      }
      if (type == "key_signature") {
        // Inverts mido_key by trying all 30 keys. The names differ, minor ones by their "m", so at
        // most one matches; an unknown name adds nothing and shows up in the later comparison.
        for (int s = -7; s <= 7; ++s) {
          for (bool minor : {false, true}) {
            SmfKey k{tick, static_cast<std::int8_t>(s), minor};
            if (mido_key(k) == kv["key"]) f.keys.push_back(k);
          }
        }
      }
      if (type == "marker") f.markers.push_back({tick, kv["text"]});
      continue;
    }
    // Grows the list as track numbers appear, so a track holding nothing but its end still counts.
    // The reference below must be taken after this, because resizing can move the tracks.
    if (static_cast<std::size_t>(track) > f.tracks.size()) f.tracks.resize(track);
    SmfTrack& t = f.tracks[track - 1];
    // Meta messages such as track_name have no channel, and asking num for it would throw.
    const auto ch = static_cast<std::uint8_t>(kv.count("channel") ? num("channel") : 0);
    if (type == "track_name") t.name = kv["name"];
    if (type == "note_on" || type == "note_off") {
      const int key = ch * 128 + num("note");
      if (type == "note_on") {
        // Every note_on opens a note here, even one with velocity 0, so the writer has to end
        // notes with real note_off messages.
        open[key].push_back({tick, num("velocity")});
      } else if (!open[key].empty()) {
        // Takes a copy of the oldest open note; a reference would dangle after the erase.
        auto [start, vel] = open[key].front();
        open[key].erase(open[key].begin());
        t.sequence.notes.push_back(note(static_cast<std::uint8_t>(num("note")), start, tick - start, ch,
                                        static_cast<std::uint8_t>(vel), static_cast<std::uint8_t>(num("velocity"))));
      }
    }
    if (type == "control_change") t.sequence.ctrls.push_back({tick, ch, CtrlKind::cc(num("control")), num("value")});
    if (type == "pitchwheel") t.sequence.ctrls.push_back({tick, ch, CtrlKind::pitch_bend(), num("pitch")});
    if (type == "aftertouch") t.sequence.ctrls.push_back({tick, ch, CtrlKind::channel_pressure(), num("value")});
    if (type == "polytouch") t.sequence.ctrls.push_back({tick, ch, CtrlKind::poly_pressure(num("note")), num("value")});
    if (type == "program_change") t.sequence.ctrls.push_back({tick, ch, CtrlKind::program(), num("program")});
  }
  // Notes were added when they ended: one over 20 to 30 comes before one over 0 to 100. Sorting
  // brings them into the order canonical uses.
  for (SmfTrack& t : f.tracks) sort_sequence(t.sequence);
  return f;
}

}  // namespace

TEST(SmfMido, MidoReadsFilesWeWrote) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  REQUIRE_MIDO();

  // A hand-made file with clamping and overlap resolution, and random files.
  SmfFile fixed;
  // 90.5 beats per minute are about 662983.4 microseconds per quarter note, so the file holds
  // 662983.
  fixed.tempos = {{0, 120.0}, {960, 90.5}};
  fixed.meters = {{0, 6, 8}};
  fixed.keys = {{0, 2, false}, {1920, -3, true}};
  // A negative tick is written as 0.
  fixed.markers = {{-10, "Start"}};
  SmfTrack lead{"Lead", {}};
  // The second note starts at 50 on the same key, so the first is cut from 100 to 50; its velocity
  // 0 becomes 1 and its release 200 becomes 127. In the third, pitch 200 becomes 127, channel 17
  // wraps to 1, and start -20 with length 0 becomes a note from 0 to 1.
  lead.sequence.notes = {note(60, 0, 100, 0, 0, 200), note(60, 50, 100, 0, 100, 10), note(200, -20, 0, 17, 90, 5)};
  // Values are clamped to the range of their kind: 300 to 127, -9000 to -8192 and program -1 to 0.
  // The poly pressure key 200 becomes 127.
  lead.sequence.ctrls = {{10, 0, CtrlKind::cc(7), 300}, {10, 0, CtrlKind::pitch_bend(), -9000},
                         {20, 1, CtrlKind::program(), -1}, {30, 2, CtrlKind::poly_pressure(200), 64}};
  fixed.tracks = {lead};
  std::vector<SmfFile> files = {fixed};
  // The fixed seed repeats the same files on each run, though another standard library may draw
  // different numbers from it.
  std::mt19937 rng(99);
  for (int i = 0; i < 6; ++i) files.push_back(random_file(rng));
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto bytes = write_smf(files[i]);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    write_bytes(dir.path() / ("f" + std::to_string(i) + ".mid"), *bytes);
    // Our own reader gives the same content back.
    auto back = read_smf(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // File 0 is left out because clamping and cutting change its content; the literal dump below
    // checks it instead.
    if (i > 0) {
      EXPECT_EQ(*back, canonical(files[i])) << "file " << i;
    }
  }

  // One run covers the whole folder, so all files must have been written by now.
  const RunResult py = run_python(dir.path(), kMidoReads);
  ASSERT_EQ(py.status, 0) << py.out;
  std::map<std::string, std::vector<std::string>> dumps;
  std::string current;
  // An F line switches the current name before it is stored, so it becomes entry 0 of its own file
  // and the M lines follow from entry 1.
  for (const std::string& line : split_lines(py.out)) {
    if (line.rfind("F ", 0) == 0) {
      std::istringstream in(line.substr(2));
      in >> current;
    }
    dumps[current].push_back(line);
  }

  // The two tracks are the conductor and the lead. At tick 50 the note off has to precede the note
  // on for the same key, or the new note would be ended at once. The conductor ends at its last
  // event, 1920, and the lead at 150.
  const std::vector<std::string> fixed_dump = {
      "F f0.mid 1 960 2",
      "M 0 0 set_tempo tempo=500000",
      "M 0 0 time_signature clocks_per_click=24 denominator=8 notated_32nd_notes_per_beat=8 numerator=6",
      "M 0 0 key_signature key=D",
      "M 0 0 marker text=Start",
      "M 0 960 set_tempo tempo=662983",
      "M 0 1920 key_signature key=Cm",
      "M 0 1920 end_of_track ",
      "M 1 0 track_name name=Lead",
      "M 1 0 note_on channel=0 note=60 velocity=1",
      "M 1 0 note_on channel=1 note=127 velocity=90",
      "M 1 1 note_off channel=1 note=127 velocity=5",
      "M 1 10 control_change channel=0 control=7 value=127",
      "M 1 10 pitchwheel channel=0 pitch=-8192",
      "M 1 20 program_change channel=1 program=0",
      "M 1 30 polytouch channel=2 note=127 value=64",
      "M 1 50 note_off channel=0 note=60 velocity=127",
      "M 1 50 note_on channel=0 note=60 velocity=100",
      "M 1 150 note_off channel=0 note=60 velocity=10",
      "M 1 150 end_of_track ",
  };
  EXPECT_EQ(dumps["f0.mid"], fixed_dump);

  for (std::size_t i = 1; i < files.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".mid";
    const auto& lines = dumps[name];
    // Looking up a file mido did not report creates an empty list, so this must stop the test
    // before entry 0 is read.
    ASSERT_FALSE(lines.empty()) << name << "\n" << py.out;
    // One track more than in the model, for the conductor.
    EXPECT_EQ(lines[0], "F " + name + " 1 960 " + std::to_string(files[i].tracks.size() + 1));
    SmfFile got = from_mido_dump({lines.begin() + 1, lines.end()});
    // The format was already checked in the F line, which from_mido_dump does not see, so it is
    // filled in to match canonical.
    got.format = 1;
    EXPECT_EQ(got, canonical(files[i])) << name;
  }
}
}  // namespace smf_mido_test
