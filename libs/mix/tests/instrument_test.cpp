// MIDI clips played through the instrument: timing, real-time properties,
// controllers, chase, the mono fold, faults and notes across snapshots.
#include <gtest/gtest.h>

#include <functional>

#include "mix_test_util.hpp"

namespace ostrel::mix {
namespace instrument_test {
namespace {

using namespace test;
using model::TrackKind;
using Event = Recorder::Event;

// For 'n' and 'f', a is the pitch and b the velocity, which is 0 for a note-off. For 'm', a packs
// the MIDI bytes with the status byte lowest, so CC 7 = 64 reads 0x4007B0. Equality covers all
// four fields, so a test can compare whole lists.
struct Played {
  char kind;
  std::int64_t at;  // absolute sample
  std::uint32_t a, b;
  friend bool operator==(const Played&, const Played&) = default;
};

// An instrument track at 48 kHz and 120 bpm (25 samples per tick) with one
// MIDI clip from sample 0.
struct Synth {
  model::Session s = empty_session();
  std::uint64_t id = 0;
  MixEngine engine{48000.0f, 512};

  explicit Synth(model::ChannelFormat format = Layout::Stereo, std::int64_t clip_length = 1000000,
                 TrackKind kind = TrackKind::Instrument) {
    auto& t = add_track(s, kind, format, "Inst");
    t.instrument = model::Insert{"clap:test.instrument"};
    model::Clip c;
    c.id = 5;
    c.start = 0;
    c.length = clip_length;
    c.content = model::MidiContent{};
    t.active()->clips.push_back(c);
    id = t.id;
  }
  // Takes the session as an argument because a test may edit a copy of s; the id is the same in
  // both.
  model::Track& track(model::Session& in) { return *in.track_by_id(id); }
  model::Sequence& seq(model::Session& in) {
    return std::get<model::MidiContent>(track(in).active()->clips[0].content).sequence;
  }
  model::Sequence& seq() { return seq(s); }
  // Needs a rendered block first: at() throws while the engine has no state for the track.
  Recorder& inst() { return dynamic_cast<Recorder&>(*engine.track_states.at(id)->instrument_slot.instance); }

  // Plays [from, to) in blocks; returns the note and MIDI calls at their
  // absolute positions (the reset message of the chase left out).
  std::vector<Played> play(std::int64_t from, std::int64_t to, const model::Session* with = nullptr,
                           bool keep_reset = false) {
    std::vector<Played> out;
    // Blocks are 512 frames even when the range is no multiple of that, so play(0, 150000) runs
    // 293 blocks and ends at 150016.
    for (std::int64_t at = from; at < to; at += 512) {
      render(engine, with ? *with : s, at, 512, 1);
      for (const Event& e : inst().events) {
        if (!keep_reset && e.kind == 'm' && e.a == (0xB0u | (121u << 8))) continue;
        out.push_back({e.kind, at + static_cast<std::int64_t>(e.offset), e.a, e.b});
      }
      // Emptied after each block, so that an event is added once, with the start of its own block.
      inst().events.clear();
    }
    return out;
  }
};

model::Note note(std::uint8_t pitch, std::int64_t start, std::int64_t length, std::uint8_t velocity = 100) {
  model::Note n;
  n.pitch = pitch;
  n.velocity = velocity;
  n.start = start;
  n.length = length;
  return n;
}

// At 25 samples per tick, the note at tick 960 starts at 24000 and its 480 ticks end at 36000.
// Each case changes one property and expects the shifted, scaled or cut pair.
TEST(InstrumentPlayback, NoteTimingAndRealtimeProperties) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> values;  // "{}" stands for the track id
    std::int64_t clip_length;
    std::vector<Played> want;
  };
  // The MIDI offset counts samples (480 moves the note by 480), the delay counts ticks (96 * 25 =
  // 2400). Duration is a percentage of the length: 1 percent of 480 ticks is 4.8, cut to 4 ticks
  // or 100 samples. Velocity stops at 1 because a MIDI note-on with velocity 0 means note-off. The
  // clip end is exclusive, so a note starting right on it gives no events.
  const std::vector<Case> cases = {
      {"tick 960 at 120 bpm", {}, 1000000, {{'n', 24000, 60, 100}, {'f', 36000, 60, 0}}},
      {"MIDI offset", {{"midi.offset.{}", 480}}, 1000000, {{'n', 24480, 60, 100}, {'f', 36480, 60, 0}}},
      {"delay of 96 ticks", {{"rtp.{}.delay", 96}}, 1000000, {{'n', 26400, 60, 100}, {'f', 38400, 60, 0}}},
      {"duration 50", {{"rtp.{}.duration", 50}}, 1000000, {{'n', 24000, 60, 100}, {'f', 30000, 60, 0}}},
      {"duration 0 reads as 1 percent", {{"rtp.{}.duration", 0}}, 1000000,
       {{'n', 24000, 60, 100}, {'f', 24100, 60, 0}}},
      {"duration 5000 reads as 1000 percent", {{"rtp.{}.duration", 5000}}, 1000000,
       {{'n', 24000, 60, 100}, {'f', 144000, 60, 0}}},
      {"velocity -127 gives 1", {{"rtp.{}.velocity", -127}}, 1000000, {{'n', 24000, 60, 1}, {'f', 36000, 60, 0}}},
      {"transpose clamps at 127", {{"rtp.{}.transpose", 100}}, 1000000,
       {{'n', 24000, 127, 100}, {'f', 36000, 127, 0}}},
      {"cut at the clip end", {}, 30000, {{'n', 24000, 60, 100}, {'f', 30000, 60, 0}}},
      {"starting at the clip end", {}, 24000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Synth t(Layout::Stereo, c.clip_length);
    for (auto [key, value] : c.values) {
      key.replace(key.find("{}"), 2, std::to_string(t.id));
      t.s.edit.values[key] = value;
    }
    t.seq().notes.push_back(note(60, 960, 480));
    // Runs past 144000, the latest note-off of the table, so a late or extra event would show up
    // too.
    EXPECT_EQ(t.play(0, 150000), c.want);
  }
}

TEST(TrackMidiOffset, KeysValuesAndLimits) {
  struct Case {
    std::vector<std::pair<std::string, double>> values;
    std::int64_t want;
  };
  // Fractions are cut toward zero, so -12.5 gives -12. The id is compared as a number: "+7" and
  // "07" match track 7, while "70" does not. NaN gives 0 and a value beyond 64 bits stops at the
  // maximum. A key whose id is no number or overflows is passed over without hiding a good one.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{"midi.offset.7", 480.9}}, 480},
      {{{"midi.offset.+7", -12.5}}, -12},
      {{{"midi.offset.x", 5}, {"midi.offset.07", 9}}, 9},
      {{{"midi.offset.70", 5}}, 0},
      {{{"midi.offset.7", std::nan("")}}, 0},
      {{{"midi.offset.7", 1e30}}, std::numeric_limits<std::int64_t>::max()},
      {{{"midi.offset.99999999999999999999999", 5}, {"midi.offset.7", 3}}, 3},
  };
  // One scratch string goes through all the calls, so what a call leaves in it must not change the
  // next result.
  std::string scratch;
  for (const auto& c : cases) {
    model::EditState edit;
    for (const auto& [k, v] : c.values) edit.values[k] = v;
    EXPECT_EQ(track_midi_offset(edit, 7, scratch), c.want);
  }
}

TEST(InstrumentPlayback, ControllersAndPitchBend) {
  Synth t;
  using K = model::CtrlKind;
  // Pitch bend is sent as value + 8192 in two 7-bit halves, low half first: 0 becomes 8192, bytes
  // 00 40, and 8191 becomes 7F 7F. Other values are clamped to 0..127, so 300 gives 7F and -3
  // gives 0. The event at tick -1 lies before the clip and is not sent.
  t.seq().ctrls = {{0, 0, K::pitch_bend(), 0},      {1, 0, K::pitch_bend(), -8192}, {2, 0, K::pitch_bend(), 8191},
                   {3, 0, K::cc(7), 300},           {4, 0, K::program(), 5},        {5, 0, K::channel_pressure(), -3},
                   {6, 0, K::poly_pressure(60), 9}, {-1, 0, K::cc(1), 1}};
  // Transpose moves the key of poly pressure (60 + 2 = 0x3E) but must leave controller numbers
  // alone: CC 7 stays 7.
  t.s.edit.values["rtp." + std::to_string(t.id) + ".transpose"] = 2;
  const auto got = t.play(0, 512);
  const std::vector<Played> want = {
      {'m', 0, 0x4000E0, 0},  {'m', 25, 0x0000E0, 0}, {'m', 50, 0x7F7FE0, 0}, {'m', 75, 0x7F07B0, 0},
      {'m', 100, 0x0005C0, 0}, {'m', 125, 0x0000D0, 0}, {'m', 150, 0x093EA0, 0},
  };
  EXPECT_EQ(got, want);
}

TEST(InstrumentPlayback, ChaseAfterAJump) {
  Synth t;
  using K = model::CtrlKind;
  // The list is not in time order. Both CC 7 events come before the jump target, and the later
  // one, at tick 480 or sample 12000, has to win with 64.
  t.seq().ctrls = {{0, 0, K::cc(7), 100}, {480, 0, K::cc(7), 64}, {100, 0, K::pitch_bend(), 100}};
  t.seq().notes.push_back(note(60, 960, 480));
  // Leaves the engine expecting sample 512 next, which makes 23900 a jump.
  t.play(0, 512);
  const auto got = t.play(23900, 24412, nullptr, true);
  // The order matters: the reset has to come before the chased values, or the instrument would
  // lose them again. The bend of 100 is 8292, bytes 64 40.
  const std::vector<Played> want = {
      {'a', 23900, 0, 0},               // the jump releases every note
      {'m', 23900, 0x0079B0, 0},        // Reset All Controllers
      {'m', 23900, 0x4007B0, 0},        // CC 7 = 64
      {'m', 23900, 0x4064E0, 0},        // pitch bend +100
      {'n', 24000, 60, 100},
  };
  EXPECT_EQ(got, want);
}

TEST(InstrumentPlayback, MonoFoldAndFaults) {
  // A mono MIDI or Instrument track hears a stereo instrument as (L + R) / 2
  // and pans it as a mono track (shared decision for Instrument tracks).
  for (TrackKind kind : {TrackKind::Midi, TrackKind::Instrument}) {
    for (float pan : {-1.0f, -0.5f, 0.0f, 1.0f}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " pan " << pan);
      Synth mono(Layout::Mono, 1000000, kind);
      mono.track(mono.s).mixer.pan = {pan};
      // The first block brings the instrument instance into being; inst() needs it.
      mono.play(0, 512);
      mono.inst().level = 0.5f;
      const auto out = render(mono.engine, mono.s, 512, 512, 1);
      // The stereo result ends up in the track's single buffer. The last check of this test reads
      // 0.5 on the left at this level, so a mean of 0.75 puts the right at 1.0.
      EXPECT_EQ(mono.engine.track_states.at(mono.id)->buffers.size(), 1u);
      const auto [left, right] = dsp::stereo_pan_gains(pan, PanLaw::Minus3Db);
      EXPECT_FLOAT_EQ(out[0][3], 0.75f * left);
      EXPECT_FLOAT_EQ(out[1][3], 0.75f * right);
    }
  }

  Synth t;
  t.play(0, 512);
  t.inst().level = 0.5f;
  t.inst().poison = true;
  // One bad block silences the whole track output for that block, not just single samples.
  EXPECT_EQ(render(t.engine, t.s, 512, 512, 1)[0], std::vector<float>(512, 0.0f));
  t.inst().poison = false;
  EXPECT_EQ(render(t.engine, t.s, 1024, 512, 1)[0], std::vector<float>(512, 0.0f)) << "skipped until a reset";
  // Still one fault after two silent blocks: a skipped instrument is not counted again.
  const TrackState& state = *t.engine.track_states.at(t.id);
  EXPECT_EQ(state.fault_count, 1u);
  EXPECT_EQ(state.last_fault_slot, INSTRUMENT_SLOT);
  // Only after this reset does the instrument sound again; turning poison off was not enough.
  t.engine.reset_plugins();
  EXPECT_EQ(render(t.engine, t.s, 1536, 512, 1)[0][0], 0.5f);
}

// Mend (issue 26): keys no note still holds get note-off at the first block of a new snapshot.
TEST(InstrumentPlayback, NewSnapshotReleasesKeysNoNoteHolds) {
  struct Case {
    std::string name;
    std::function<void(Synth&, model::Session&)> change;
    bool released;
  };
  // The held note runs to sample 240000. A changed session releases key 60 when no note covers it
  // at sample 512: an offset of 5000 starts the note later, a length of 10 ticks ends it at 250,
  // and transpose makes it 61. Key 61 is not started in the middle of its note, so a single 'f' is
  // expected.
  const std::vector<Case> cases = {
      {"unrelated change", [](Synth& t, model::Session& s) { t.track(s).mixer.volume_db = -3.0f; }, false},
      {"clip moved", [](Synth& t, model::Session& s) { t.track(s).active()->clips[0].start = 100000; }, true},
      {"clip muted", [](Synth& t, model::Session& s) { t.track(s).active()->clips[0].muted = true; }, true},
      {"clip deleted", [](Synth& t, model::Session& s) { t.track(s).active()->clips.clear(); }, true},
      {"transpose", [](Synth& t, model::Session& s) { s.edit.values["rtp." + std::to_string(t.id) + ".transpose"] = 1; },
       true},
      {"MIDI offset", [](Synth& t, model::Session& s) { s.edit.values["midi.offset." + std::to_string(t.id)] = 5000; },
       true},
      {"note shortened", [](Synth& t, model::Session& s) { t.seq(s).notes[0].length = 10; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Synth t;
    t.seq().notes.push_back(note(60, 0, 9600));
    EXPECT_EQ(t.play(0, 512), (std::vector<Played>{{'n', 0, 60, 100}}));
    model::Session next = t.s;
    c.change(t, next);
    // The position runs on from 512 without a jump, so a release here can come only from the new
    // snapshot and shows as 'f' for one key, not as 'a'.
    const auto got = t.play(512, 1024, &next);
    if (c.released) {
      EXPECT_EQ(got, (std::vector<Played>{{'f', 512, 60, 0}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
    // The engine's own record has to agree with what the instrument was told, or a later release
    // would miss a key or repeat one.
    EXPECT_EQ(t.engine.track_states.at(t.id)->sounding_notes.contains(60), !c.released);
  }
}

}  // namespace
}  // namespace instrument_test
}  // namespace ostrel::mix
