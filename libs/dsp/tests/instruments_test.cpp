// The built-in instruments: event queue and scheduling, envelopes, voice
// allocation, and each instrument's pitch and behaviour on rendered output.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "plugins/drums/drum_synth.hpp"
#include "dsp_test_util.hpp"
#include "ostrel/dsp/instrument.hpp"
#include "ostrel/platform/log.hpp"
#include "plugins/synth/sampler.hpp"
#include "plugins/synth/subtractive_synth.hpp"

namespace ostrel::dsp::test {
long allocation_count();  // realtime_test.cpp
}

namespace ostrel::dsp {
namespace instruments_test {
namespace {

using test::Channels;

// Counts the queue-full warnings; installed once for the whole binary.
struct CaptureLogger final : platform::Logger {
  // Atomic, so that warnings logged from different threads are all counted.
  std::atomic<int> queue_full{0};
  // Accepting all levels makes sure the warning is not filtered out before log sees it.
  bool enabled(platform::LogLevel, std::string_view) const override { return true; }
  void log(const platform::LogRecord& r) override {
    if (r.level == platform::LogLevel::Warn && r.target == kSynthLogTarget && r.message == kQueueFullMessage)
      queue_full.fetch_add(1);
  }
};

CaptureLogger* capture_logger() {
  // Static, because the logging system keeps the pointer for the rest of the process.
  static CaptureLogger logger;
  // The static initialiser makes the installation run once, however often tests call this
  // function.
  static const bool installed = platform::set_logger(&logger);
  (void)installed;
  // Null means that another logger holds the place, and callers must then skip the warning checks.
  return platform::current_logger() == &logger ? &logger : nullptr;
}

Channels render(Plugin& p, std::size_t channels, std::size_t frames, std::size_t block = 256) {
  // The length of the buffers decides how many frames run. Successive calls continue the same
  // performance, because the plugin keeps its voices.
  Channels out(channels, std::vector<float>(frames, 0.0f));
  test::run(p, out, block);
  return out;
}

// Applies the queued events without rendering.
void apply_events(Plugin& p) { p.process({}, 0); }

// Frequency from positive-going zero crossings (linearly interpolated) in
// [from, to).
double crossing_frequency(const std::vector<float>& x, std::size_t from, std::size_t to, double rate = 48000.0) {
  double first = -1.0, last = -1.0;
  int count = 0;
  // Starts one past from, since each step looks at a pair of neighbouring samples.
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // The crossing is placed on the straight line between the two samples: from -0.1 to 0.3 it
      // lies a quarter of a sample after the first.
      const double t = static_cast<double>(i - 1) + static_cast<double>(-x[i - 1] / (x[i] - x[i - 1]));
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  // n crossings enclose n - 1 periods. With fewer than two there is no period to measure, and 0 is
  // returned.
  return count < 2 ? 0.0 : (count - 1) * rate / (last - first);
}

// sox's own frequency estimate of a mono 48 kHz signal; none without sox.
std::optional<double> sox_frequency(const std::vector<float>& x) {
  if (!::ostrel::test::have_oracle_tool("sox")) return std::nullopt;
  test::TempDir dir;
  const auto path = dir.path() / "out.f32";
  {
    // The inner scope closes the file, and so flushes it, before sox opens it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  // The raw file has no header, so format, rate and channel count must be given. sox prints its
  // statistics on the error stream, which is why that is redirected into the pipe.
  const std::string cmd = "sox -t f32 -r 48000 -c 1 '" + path.string() + "' -n stat 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::optional<double> freq;
  char line[256];
  // Reads to the end even after a match, so that sox can finish writing before the pipe is closed.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    double v = 0.0;
    if (std::sscanf(line, "Rough frequency: %lf", &v) == 1) freq = v;
  }
  pclose(pipe);
  return freq;
}

// ---- event queue and scheduling

TEST(InstrumentEvents, EventsApplyAtTheirFramesInArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> offsets;
    std::size_t frames;
    std::vector<std::pair<std::size_t, std::size_t>> want;  // (frame, arrival index)
  };
  // Events are ordered by the offset they were given and equal offsets by arrival; the limit to
  // the last frame comes after that. In the second case offset 511 therefore plays before offset
  // 1000, although 1000 arrived first and both land on frame 511.
  const Case cases[] = {
      {"sorted, ties kept", {300, 10, 300}, 512, {{10, 1}, {300, 0}, {300, 2}}},
      {"late offsets at the last frame", {1000, 5, 511}, 512, {{5, 1}, {511, 2}, {511, 0}}},
      {"zero frames applies all", {7, 3}, 0, {{0, 1}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue q;
    // The key field carries the arrival index, so the handler can tell the events apart.
    for (std::size_t i = 0; i < c.offsets.size(); ++i)
      q.push(InstrumentEvent{EventKind::NoteOn, static_cast<std::uint8_t>(i), 1, 0, 0.0f, c.offsets[i]});
    std::size_t rendered = 0;
    std::vector<std::pair<std::size_t, std::size_t>> got;
    // The event handler notes how many frames had been rendered when it was called, which is the
    // frame the event takes effect before.
    run_events(
        q, c.frames, [&](const InstrumentEvent& e) { got.emplace_back(rendered, e.key); },
        [&](std::size_t frame) {
          // Frames must come one at a time, in order and without gaps.
          EXPECT_EQ(frame, rendered);
          ++rendered;
        });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rendered, c.frames);
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(InstrumentEvents, The513thEventIsDroppedWithOneWarning) {
  CaptureLogger* logger = capture_logger();
  // The counter is shared by the whole process, so the difference is what counts.
  const int warnings_before = logger ? logger->queue_full.load() : 0;
  DrumSynth drums;
  drums.prepare(48000.0f, 512, 2);
  // The offsets stay below 64, so the single 64-frame block below can play everything queued.
  for (int i = 0; i < 513; ++i) drums.note_on(static_cast<std::uint64_t>(i % 64), 36, 100);
  EXPECT_EQ(drums.pending_events(), 512u);
  EXPECT_EQ(drums.dropped_events(), 1u);
  if (logger) {
    EXPECT_EQ(logger->queue_full.load() - warnings_before, 1);
  }
  Channels out(2, std::vector<float>(64));
  test::run(drums, out, 64);
  EXPECT_EQ(drums.note_count(), 512u);  // the first 512 played
  EXPECT_EQ(drums.pending_events(), 0u);
  drums.note_on(0, 36, 100);  // room again after the block
  // The drop counter is cumulative: it stays at 1, which shows that the new event was accepted.
  EXPECT_EQ(drums.dropped_events(), 1u);
  // Skipping comes last so that the queue checks above run with any logger.
  if (!logger) GTEST_SKIP() << "another logger is installed in this process; warning not observed";
}

TEST(InstrumentEvents, MidiMessagesDecode) {
  // Packs a short MIDI message: status in the lowest byte, then the low and the high seven bits of
  // the bend value. The centre, 8192, becomes data bytes 0 and 64.
  const auto bend = [](std::uint32_t status, std::uint32_t value) {
    return status + (value & 0x7F) * 256 + (value >> 7) * 65536;
  };
  struct Case {
    std::uint32_t message;
    std::optional<EventKind> kind;
    float bend_ratio;
    std::uint8_t pedal;
  };
  // Bend covers two semitones each way, hence the division by 6: value 0 is -1/6 octave. The top
  // value is 8191 steps above the centre, just short of the full range. Pedal values split between
  // 63 and 64. The last two messages, another controller and a note-on, decode to nothing.
  const Case cases[] = {
      {bend(0xE0, 16383), EventKind::PitchBend, static_cast<float>(std::exp2(8191.0 / 8192.0 / 6.0)), 0},
      {bend(0xE5, 0), EventKind::PitchBend, static_cast<float>(std::exp2(-1.0 / 6.0)), 0},
      {bend(0xEF, 8192), EventKind::PitchBend, 1.0f, 0},
      {0xB0 + 64 * 256 + 63 * 65536, EventKind::SustainPedal, 0.0f, 0},
      {0xB3 + 64 * 256 + 64 * 65536, EventKind::SustainPedal, 0.0f, 1},
      {0xB0 + 120 * 256, EventKind::AllNotesOff, 0.0f, 0},
      {0xBF + 123 * 256, EventKind::AllNotesOff, 0.0f, 0},
      {0xB0 + 121 * 256, EventKind::ResetControllers, 0.0f, 0},
      {0xB0 + 7 * 256 + 100 * 65536, std::nullopt, 0.0f, 0},
      {0x90 + 60 * 256 + 100 * 65536, std::nullopt, 0.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto e = decode_midi_message(42, c.message);
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(e->kind, *c.kind);
    EXPECT_EQ(e->offset, 42u);
    EXPECT_EQ(e->bend, c.bend_ratio);
    // For pedal events the key field holds the pedal state, 1 for down and 0 for up.
    EXPECT_EQ(e->key, c.pedal);
  }
}

TEST(InstrumentEvents, EnvelopeStagesAndVelocityCurve) {
  // 1 ms attack at 48 kHz: 48 steps up; decay -60 dB towards sustain over 100 ms.
  const auto c = AdsrConstants::from_params(1.0f, 100.0f, 50.0f, 10.0f, 48000.0f);
  AdsrEnvelope env;
  env.attack();
  // The step limits in the attack and release loops turn a stage that never ends into a failed
  // check instead of a hang.
  int steps = 0;
  while (env.stage == EnvelopeStage::Attack && steps < 1000) env.step(c), ++steps;
  EXPECT_NEAR(steps, 48, 1);
  EXPECT_EQ(env.level, 1.0f);
  for (int i = 0; i < 4800; ++i) env.step(c);
  EXPECT_NEAR(env.level - 0.5f, 0.5f * 0.001f, 0.5f * 0.0002f);  // -60 dB of the distance after 100 ms
  while (env.stage == EnvelopeStage::Decay) env.step(c);
  // One step in the sustain stage puts the level exactly on the sustain value and removes what was
  // left of the decay.
  env.step(c);
  EXPECT_EQ(env.level, 0.5f);
  env.release();
  steps = 0;
  while (env.active() && steps < 100000) env.step(c), ++steps;
  EXPECT_EQ(env.level, 0.0f);
  // Release falls by a factor of 1000 in 480 steps and ends at 1e-5. From 0.5 that takes 480 *
  // ln(50000) / ln(1000), about 752 steps.
  EXPECT_NEAR(steps, 480.0 * std::log(0.5 / 1e-5) / std::log(1000.0), 2.0);
  // A time whose sample count is not finite.
  const auto inf = AdsrConstants::from_params(INFINITY, INFINITY, 0.0f, INFINITY, 48000.0f);
  // Such times act as a single sample: the attack gets to the top in one step, and the decay
  // covers its whole 60 dB, a factor of 0.001, in one.
  EXPECT_EQ(inf.attack_increment, 1.0f);
  EXPECT_EQ(inf.decay_factor, 0.001f);

  EXPECT_FLOAT_EQ(velocity_gain(127, 0.7f), 1.0f);
  EXPECT_FLOAT_EQ(velocity_gain(200, 1.0f), 1.0f);
  // The second argument is the share that velocity controls; the rest is constant. 0.7 * 64 / 127
  // + 0.3 gives about 0.653. Velocities above 127 count as 127.
  EXPECT_FLOAT_EQ(velocity_gain(64, 0.7f), 0.7f * 64.0f / 127.0f + 0.3f);
  EXPECT_FLOAT_EQ(velocity_gain(1, 0.0f), 1.0f);
}

// ---- subtractive synth

SubtractiveSynth& sine_synth(SubtractiveSynth& s) {
  s.prepare(48000.0f, 256, 1);
  // One sine oscillator alone gives one rising zero crossing per period, which the frequency
  // measurement depends on.
  s.set_param("osc1_wave", 2);
  s.set_param("osc_mix", 0);
  // Opens the filter so far that it hardly touches the tones under test.
  s.set_param("cutoff", 20000);
  return s;
}

TEST(SubtractiveSynth, KeysPlayTheirPitch) {
  struct Case {
    std::uint8_t key;
    std::optional<std::uint32_t> bend;
    double hz;
  };
  const Case cases[] = {
      {69, std::nullopt, 440.0},
      {57, std::nullopt, 220.0},
      {69, 0xE0 + 0x7F * 256 + 0x7F * 65536, 440.0 * std::exp2(8191.0 / 8192.0 / 6.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    SubtractiveSynth s;
    sine_synth(s);
    // Queued ahead of the note at the same offset, so the bend is in force when the note starts.
    if (c.bend) s.midi_event(0, *c.bend);
    s.note_on(0, c.key, 100);
    const auto out = render(s, 1, 48000);
    // The first 100 ms are left out, so the start of the note does not disturb the measurement.
    EXPECT_NEAR(crossing_frequency(out[0], 4800, 48000), c.hz, 0.05);
    if (auto sox = sox_frequency(out[0])) {
      // A wider bound than above, as sox gives a rough estimate.
      EXPECT_NEAR(*sox, c.hz, 2.0);
    }
  }
  // Keys above 127 play the frequency of key 127.
  SubtractiveSynth s;
  s.note_on(0, 127, 100);
  s.note_on(0, 200, 100);
  apply_events(s);
  // Key 127 is 58 semitones above key 69, which is 440 Hz, giving about 12544 Hz.
  EXPECT_FLOAT_EQ(s.voice(0).target_frequency, static_cast<float>(440.0 * std::exp2(58.0 / 12.0)));
  EXPECT_EQ(s.voice(1).target_frequency, s.voice(0).target_frequency);
}

TEST(SubtractiveSynth, StealingPrefersReleasedThenQuietestVoices) {
  {
    SubtractiveSynth s;
    s.prepare(48000.0f, 256, 1);
    // The long release keeps the released voice sounding. Were it finished, the new note would
    // take a free voice and no stealing would be tested.
    s.set_param("amp_release", 10000);
    // Fills all 16 voices; key 60 + k lands on voice k.
    for (std::uint8_t k = 0; k < 16; ++k) s.note_on(0, 60 + k, 100);
    render(s, 1, 2000);
    s.note_off(0, 65);
    render(s, 1, 100);
    s.note_on(0, 90, 100);  // 17th
    apply_events(s);
    // Key 65 was on voice 5, the one released voice, so it is taken before any held one.
    EXPECT_EQ(s.voice(5).key, 90);
    EXPECT_TRUE(s.voice(5).held);
  }
  {
    // All held; later notes are earlier in their slow attack, so quieter.
    SubtractiveSynth s;
    s.prepare(48000.0f, 256, 1);
    // With a 5 s attack the level rises by 100 / 240000 between notes, so voice 0 is the loudest
    // and voice 15 the quietest when the 17th note arrives.
    s.set_param("amp_attack", 5000);
    for (std::uint8_t k = 0; k < 16; ++k) {
      s.note_on(0, 60 + k, 100);
      render(s, 1, 100);
    }
    s.note_on(0, 90, 100);
    apply_events(s);
    EXPECT_EQ(s.voice(15).key, 90);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(s.voice(i).key, 60 + i);
  }
}

TEST(SubtractiveSynth, RepeatedKeyRetriggersTheSameVoiceWithoutResettingIt) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 256, 1);
  s.note_on(0, 60, 100);
  render(s, 1, 3000);
  s.note_off(0, 60);
  render(s, 1, 500);
  // A copy, since the voice itself is about to change. No frame is rendered between the copy and
  // the checks, so level, phases and filter state can be compared exactly.
  const auto before = s.voice(0);
  ASSERT_EQ(before.amp.stage, EnvelopeStage::Release);
  s.note_on(0, 60, 100);
  apply_events(s);
  const auto& after = s.voice(0);
  EXPECT_EQ(after.amp.stage, EnvelopeStage::Attack);
  EXPECT_EQ(after.filter.stage, EnvelopeStage::Attack);
  // The attack starts from the level the release had reached; a jump to zero would be heard as a
  // click.
  EXPECT_EQ(after.amp.level, before.amp.level);
  EXPECT_EQ(after.phase1, before.phase1);
  EXPECT_EQ(after.phase2, before.phase2);
  EXPECT_EQ(after.s1, before.s1);
  // The repeated key must not start a second voice.
  EXPECT_FALSE(s.voice(1).amp.active());
}

TEST(SubtractiveSynth, GlideStartsAtThePreviousPitch) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 256, 1);
  s.set_param("glide", 100);
  // A 1 ms release ends the first note well within the 4800 frames, so the glide has to start from
  // a remembered pitch and not from a sounding voice.
  s.set_param("amp_release", 1);
  s.note_on(0, 57, 100);
  s.note_off(100, 57);
  render(s, 1, 4800);
  ASSERT_FALSE(s.voice(0).amp.active());
  s.note_on(0, 69, 100);
  apply_events(s);
  EXPECT_FLOAT_EQ(s.voice(0).frequency, 220.0f);
  render(s, 1, 1600);  // one time constant: 100 ms / 3
  // After one time constant 1/e of the 220 Hz distance is left: 440 - 81 = 359 Hz.
  EXPECT_NEAR(s.voice(0).frequency, 440.0 - 220.0 / std::exp(1.0), 0.5);
}

TEST(SubtractiveSynth, SustainPedalAndResetControllers) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 256, 1);
  s.midi_event(0, 0xB0 + 64 * 256 + 127 * 65536);
  s.note_on(0, 60, 100);
  s.note_off(10, 60);
  // One second is long enough to pass attack and decay, so the voice rests at the default sustain
  // level of 0.7.
  render(s, 1, 48000);
  EXPECT_EQ(s.voice(0).amp.stage, EnvelopeStage::Sustain);
  EXPECT_FLOAT_EQ(s.voice(0).amp.level, 0.7f);
  // Marks a voice whose key is up but which the pedal still holds; lifting the pedal releases it.
  EXPECT_TRUE(s.voice(0).sustained);
  s.midi_event(0, 0xB0 + 64 * 256);  // pedal up
  apply_events(s);
  EXPECT_EQ(s.voice(0).amp.stage, EnvelopeStage::Release);

  s.midi_event(0, 0xB0 + 64 * 256 + 64 * 65536);
  s.midi_event(0, 0xE0 + 0x7F * 65536);
  s.note_on(0, 62, 100);
  // The pedal is down, so this note-off must not start the release. The note uses voice 1 because
  // voice 0 is still fading.
  s.note_off(0, 62);
  apply_events(s);
  EXPECT_TRUE(s.pedal());
  EXPECT_NE(s.bend(), 1.0f);
  EXPECT_EQ(s.voice(1).amp.stage, EnvelopeStage::Attack);
  // Controller 121 lifts the pedal and centres the bend, so voices held by the pedal alone are
  // released as well.
  s.midi_event(0, 0xB0 + 121 * 256);
  apply_events(s);
  EXPECT_FALSE(s.pedal());
  EXPECT_EQ(s.bend(), 1.0f);
  EXPECT_EQ(s.voice(1).amp.stage, EnvelopeStage::Release);
}

TEST(SubtractiveSynth, AllNotesOffReleasesThroughTheEnvelope) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 256, 1);
  s.note_on(0, 60, 127);
  auto held = render(s, 1, 4800);
  s.all_notes_off();
  auto after = render(s, 1, 48000);
  // The first 10 ms after the call must keep at least a tenth of the held level, which rules out
  // an abrupt cut.
  EXPECT_GT(test::rms(std::vector<float>(after[0].begin(), after[0].begin() + 480)), 0.1 * test::rms(held[0], 2400));
  EXPECT_FALSE(s.voice(0).amp.active());  // 300 ms release is over after 1 s
}

TEST(SubtractiveSynth, FilterDampingAndEnvelopeRange) {
  SubtractiveSynth s;
  s.set_param("resonance", 100);
  // Damping runs opposite to resonance. At full resonance 0.05 remains, so the filter keeps some
  // loss.
  EXPECT_FLOAT_EQ(s.damping(), 0.05f);
  s.set_param("resonance", 0);
  EXPECT_FLOAT_EQ(s.damping(), 2.0f);
  s.set_param("filter_env_amount", -100);
  s.reset();  // cutoff jumps to its target
  // A full negative amount moves the cutoff down six octaves, a factor of 64: the default 2000 Hz
  // becomes 31.25 Hz.
  EXPECT_FLOAT_EQ(s.voice_cutoff(1.0f), 2000.0f / 64.0f);
  s.set_param("cutoff", 1000);
  s.reset();
  // 1000 / 64 would be 15.6 Hz, so the lower limit of 20 Hz applies.
  EXPECT_FLOAT_EQ(s.voice_cutoff(1.0f), 20.0f);
  s.set_param("filter_env_amount", 100);
  // Upwards 1000 * 64 is 64000 Hz, so the limit of 0.45 times the rate applies, here 21600 Hz.
  EXPECT_FLOAT_EQ(s.voice_cutoff(1.0f), 0.45f * 48000.0f);
}

// ---- drum synth

TEST(DrumSynth, UnmappedKeysAndSilentNotesPlayNothing) {
  DrumSynth d;
  d.prepare(48000.0f, 256, 1);
  for (std::uint8_t key : {34, 52, 53, 54, 55, 56, 58, 60, 127}) d.note_on(0, key, 100);
  // Key 36 does have a sound, so this shows that velocity 0 starts nothing.
  d.note_on(0, 36, 0);
  const auto out = render(d, 1, 1024);
  EXPECT_EQ(d.note_count(), 0u);
  EXPECT_EQ(test::rms(out[0]), 0.0);
}

TEST(DrumSynth, The25thHitReplacesTheOldest) {
  DrumSynth d;
  d.prepare(48000.0f, 256, 1);
  // Takes all 24 voices in order, with stamps 1 to 24. Their sound must still be playing when the
  // next hit comes.
  for (std::uint64_t i = 0; i < 24; ++i) d.note_on(i, 49, 100);
  render(d, 1, 100);
  d.note_on(0, 36, 100);
  apply_events(d);
  EXPECT_EQ(d.voice(0).sound, DrumSound::Kick);
  // Stamps count the hits, so the lowest one marks the oldest voice. The 25th hit takes over voice
  // 0 and leaves the others as they were.
  EXPECT_EQ(d.voice(0).stamp, 25u);
  for (std::size_t i = 1; i < 24; ++i) EXPECT_EQ(d.voice(i).stamp, i + 1);
}

TEST(DrumSynth, ClosedHatChokesOpenHatOnly) {
  // The factor per sample for a 15 ms decay. A larger factor fades more slowly.
  const float choke = decay_factor(0.015, 48000.0f);
  DrumSynth d;
  d.prepare(48000.0f, 256, 1);
  d.note_on(0, 46, 100);
  d.note_on(10, 42, 100);
  apply_events(d);
  EXPECT_EQ(d.voice(0).amplitude_factor, choke);
  // Both parts of the open hat must be shortened, or the slower one would ring on.
  EXPECT_EQ(d.voice(0).noise_factor, choke);
  EXPECT_GT(d.voice(1).amplitude_factor, choke);  // 80 ms closed hat

  DrumSynth e;
  e.prepare(48000.0f, 256, 1);
  e.note_on(0, 42, 100);
  apply_events(e);
  const float closed = e.voice(0).amplitude_factor;
  e.note_on(0, 46, 100);
  apply_events(e);
  // In the opposite order nothing is choked: the closed hat keeps its own decay.
  EXPECT_EQ(e.voice(0).amplitude_factor, closed);
}

TEST(DrumSynth, NoteOffIsIgnoredAndAllNotesOffFades) {
  DrumSynth d;
  d.prepare(48000.0f, 256, 2);
  d.note_on(0, 49, 127);
  render(d, 2, 4800);
  d.note_off(0, 49);
  // The all-notes-off controller message must be ignored like the note-off, unlike the direct
  // all_notes_off call further down.
  d.midi_event(0, 0xB0 + 123 * 256);
  auto out = render(d, 2, 24000);
  ASSERT_TRUE(d.voice(0).playing());
  EXPECT_GT(test::rms(std::vector<float>(out[0].end() - 480, out[0].end())), 1e-3);
  EXPECT_EQ(out[0], out[1]);  // the same signal on every channel

  d.all_notes_off();
  out = render(d, 2, 4800);
  // Three samples are added up because a single one may happen to be near zero.
  EXPECT_GT(std::fabs(out[0][0]) + std::fabs(out[0][1]) + std::fabs(out[0][2]), 0.0f);  // not cut
  EXPECT_FALSE(d.voice(0).playing());  // gone after 100 ms
  // Compares 30 to 40 ms after the call with the first 10 ms; the fade must have reached 1% by
  // then.
  EXPECT_LT(test::rms(std::vector<float>(out[0].begin() + 1440, out[0].begin() + 1920)),
            0.01 * test::rms(std::vector<float>(out[0].begin(), out[0].begin() + 480)));
}

TEST(DrumSynth, WritesZerosWhenIdle) {
  DrumSynth d;
  d.prepare(48000.0f, 256, 3);
  // Filled with a non-zero value, so that a buffer the idle synth fails to write would be noticed.
  Channels out(3, std::vector<float>(512, 0.25f));
  test::run(d, out);
  for (const auto& ch : out) EXPECT_EQ(test::rms(ch), 0.0);
}

TEST(DrumSynth, ClapHasThreeBursts11msApart) {
  DrumSynth d;
  d.prepare(48000.0f, 256, 1);
  d.note_on(0, 39, 127);
  const auto out = render(d, 1, 4800);
  const auto peak = [&](std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, std::fabs(out[0][i]));
    return m;
  };
  // 11 ms is 528 frames at 48 kHz, so the second and third bursts start at 528 and 1056. The first
  // starts with the note and has nothing before it to compare with.
  for (std::size_t burst : {528u, 1056u}) {
    SCOPED_TRACE(burst);
    // The millisecond after each start must peak at more than five times the one before, so the
    // earlier burst has to die down first.
    EXPECT_GT(peak(burst, burst + 48), 5.0f * peak(burst - 48, burst));
  }
}

TEST(DrumSynth, KickAndTomsSettleOnTheirPitch) {
  struct Case {
    std::uint8_t key;
    const char* param;
    float tune;
    double hz;
  };
  // The tune settings are in semitones: 12 doubles the kick from 48 to 96 Hz, and -12 halves the
  // tom on key 50 to 98 Hz.
  const Case cases[] = {
      {36, "kick_tune", 0, 48.0},
      {36, "kick_tune", 12, 96.0},
      {45, "tom_tune", 0, 110.0},
      {50, "tom_tune", -12, 98.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    DrumSynth d;
    d.prepare(48000.0f, 256, 1);
    d.set_param(c.param, c.tune);
    // Long decays keep the drum sounding through the measured half second.
    d.set_param("kick_decay", 2000);
    d.set_param("tom_decay", 2000);
    d.note_on(0, c.key, 127);
    const auto out = render(d, 1, 48000);
    // The first half is left out so that the pitch drop at the start is over.
    EXPECT_NEAR(crossing_frequency(out[0], 24000, 48000), c.hz, 0.05);
  }
}

// ---- sampler

std::shared_ptr<const SampleData> make_sample(std::vector<std::vector<float>> channels, float rate) {
  // The spans point into these vectors, so the data must not move or be freed while the sample
  // exists. Handing the owner to SampleData ties the two lifetimes together.
  auto owner = std::make_shared<std::vector<std::vector<float>>>(std::move(channels));
  std::vector<std::span<const float>> spans;
  for (const auto& c : *owner) spans.emplace_back(c);
  return std::make_shared<SampleData>(owner, rate, std::move(spans));
}

// The value of a frame is its index, so at unit gain the output reads directly as a position in
// the sample.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(i);
  return r;
}

struct SamplerFixture {
  SamplerInstrument s;
  explicit SamplerFixture(std::vector<std::pair<const char*, float>> params = {}, std::size_t frames = 1000,
                          float sample_rate = 48000.0f, std::size_t channels = 1) {
    s.prepare(48000.0f, 256, static_cast<std::uint32_t>(channels));
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    for (const auto& [id, v] : params) EXPECT_TRUE(s.set_param(id, v)) << id;
    s.set_sample(make_sample({ramp(frames)}, sample_rate));
  }
};

TEST(Sampler, StepFollowsKeyTuningAndRates) {
  struct Case {
    std::uint8_t key;
    std::vector<std::pair<const char*, float>> params;
    float sample_rate;
    double step;
  };
  // The step is 2^(semitones / 12) times sample rate over output rate, with key 60 as the default
  // root. 44100 / 48000 gives 0.91875, and -100 cents cancel the semitone of key 61. In the last
  // row 67 + 48 semitones would give about 768, so the limit of 256 applies.
  const Case cases[] = {
      {60, {}, 48000.0f, 1.0},
      {72, {}, 48000.0f, 2.0},
      {127, {}, 48000.0f, std::exp2(67.0 / 12.0)},
      {100, {{"key_track", 0}}, 48000.0f, 1.0},
      {60, {}, 44100.0f, 0.91875},
      {61, {{"fine_tune", -100}}, 48000.0f, 1.0},
      {127, {{"transpose", 48}}, 48000.0f, 256.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    SamplerFixture f(c.params, 1000, c.sample_rate);
    f.s.note_on(0, c.key, 100);
    apply_events(f.s);
    ASSERT_TRUE(f.s.voice(0).sounding());
    EXPECT_DOUBLE_EQ(f.s.voice(0).step, c.step);
  }
}

TEST(Sampler, KeyAndVelocityRanges) {
  struct Case {
    std::uint8_t key;
    std::uint8_t velocity;
    bool plays;
  };
  // The key limits are given in reverse and must be put in order, making 50 to 70. The cases sit
  // on both sides of each edge and show that the edges themselves belong to the range.
  SamplerFixture f({{"key_low", 70}, {"key_high", 50}, {"vel_low", 50}, {"vel_high", 100}});
  const Case cases[] = {{49, 80, false}, {50, 80, true},  {70, 80, true},  {71, 80, false},
                        {60, 49, false}, {60, 50, true},  {60, 100, true}, {60, 101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.key) << "/" << int(c.velocity));
    // Silences the voice of the previous case, which would otherwise make voice 0 look as if the
    // new note had played.
    f.s.reset();
    f.s.note_on(0, c.key, c.velocity);
    apply_events(f.s);
    EXPECT_EQ(f.s.voice(0).sounding(), c.plays);
  }
}

TEST(Sampler, PlaysA220HzSampleAt440HzOneOctaveUp) {
  SamplerFixture f({{"root_note", 57}});
  // Replaces the fixture's ramp. At step 2 the 96000 frames last exactly the 48000 frames
  // rendered.
  f.s.set_sample(make_sample({test::sine(220.0f, 0.5f, 96000)}, 48000.0f));
  f.s.note_on(0, 69, 127);
  const auto out = render(f.s, 1, 48000);
  EXPECT_NEAR(crossing_frequency(out[0], 4800, 48000), 440.0, 0.05);
  if (auto sox = sox_frequency(out[0])) {
    EXPECT_NEAR(*sox, 440.0, 2.0);
  }
}

TEST(Sampler, InterpolationFollowsARampBetweenFrames) {
  // Half speed on a ramp: Catmull-Rom reproduces the straight line.
  SamplerFixture f({{"attack", 0.1f}});
  // Key 48 is an octave below the root, so the step is 0.5 and every second output frame falls
  // between two sample frames.
  f.s.note_on(0, 48, 127);
  const auto out = render(f.s, 1, 1000);
  // Starts at frame 10, after the 0.1 ms attack, which is about 5 frames. At velocity 127 the gain
  // is 1, so the output should be half the frame number.
  for (std::size_t k = 10; k < 1000; k += 37) EXPECT_NEAR(out[0][k], 0.5 * static_cast<double>(k), 1e-3) << k;
}

TEST(Sampler, GateAndOneShotModes) {
  {
    SamplerFixture f;
    f.s.note_on(0, 60, 100);
    f.s.note_off(100, 60);
    render(f.s, 1, 200);
    // The default mode is gated: the note-off at frame 100 starts the release.
    EXPECT_EQ(f.s.voice(0).envelope.stage, EnvelopeStage::Release);
  }
  {
    SamplerFixture f({{"play_mode", 1}});
    f.s.note_on(0, 60, 100);
    f.s.note_off(100, 60);
    // One frame short of the 1000 in the sample, so the voice must still sound although the key is
    // long up.
    render(f.s, 1, 999);
    EXPECT_TRUE(f.s.voice(0).sounding());
    EXPECT_NE(f.s.voice(0).envelope.stage, EnvelopeStage::Release);
    render(f.s, 1, 1);  // runs off the end of the sample
    EXPECT_FALSE(f.s.voice(0).sounding());
  }
}

TEST(Sampler, LoopModesFollowTheirTables) {
  using M = std::vector<std::pair<const char*, float>>;
  struct Case {
    const char* name;
    M params;
    std::size_t frames;
    float sample_rate;
    std::vector<std::tuple<std::size_t, double, bool>> want;  // after n frames: position, forward
  };
  // Loop points are percentages of the sample: 25 and 75 of 1000 frames are 250 and 750.
  const M fwd{{"loop_mode", 1}, {"loop_start", 25}, {"loop_end", 75}};
  const M pp{{"loop_mode", 2}, {"loop_start", 25}, {"loop_end", 75}};
  // The loop is 250 to 260 and the step 1200000 / 48000 = 25. From 250 the position would be 275;
  // the 25 frames past the loop start wrap by 10 to 5, giving 255. From there 280 is 30 past the
  // start and wraps to 250.
  const M fwd_short{{"loop_mode", 1}, {"loop_start", 25}, {"loop_end", 26}};
  // A full turn there and back is 20 frames. From 250 an advance of 25 leaves 5, so 255 going
  // forward; 5 + 25 leaves 10, the turning point at 260; 10 + 25 leaves 15, which is 255 on the
  // way back.
  const M pp_short{{"loop_mode", 2}, {"loop_start", 25}, {"loop_end", 26}};
  const Case cases[] = {
      {"forward", fwd, 1000, 48000.0f, {{749, 749, true}, {750, 250, true}, {1249, 749, true}, {1250, 250, true}}},
      {"ping-pong", pp, 1000, 48000.0f,
       {{749, 749, true}, {750, 750, false}, {1000, 500, false}, {1250, 250, true}, {1500, 500, true}}},
      // Step 25 over a 10-frame loop at 250..260.
      {"forward, step beyond the loop", fwd_short, 1000, 1200000.0f,
       {{10, 250, true}, {11, 255, true}, {12, 250, true}, {13, 255, true}}},
      {"ping-pong, step beyond the loop", pp_short, 1000, 1200000.0f,
       {{10, 250, true}, {11, 255, true}, {12, 260, false}, {13, 255, false}, {14, 250, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerFixture f(c.params, c.frames, c.sample_rate);
    f.s.note_on(0, 60, 100);
    std::size_t done = 0;
    for (const auto& [n, position, forward] : c.want) {
      // Renders the frames since the previous check, so one note runs through the whole table.
      render(f.s, 1, n - done, 64);
      done = n;
      ASSERT_TRUE(f.s.voice(0).sounding()) << n;
      EXPECT_DOUBLE_EQ(f.s.voice(0).position, position) << n;
      EXPECT_EQ(f.s.voice(0).forward, forward) << n;
    }
  }
}

TEST(Sampler, LoopsTooShortOrBeforeTheStartAreNotUsed) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, float>> params;
    bool loops;
  };
  // On 1000 frames 50 to 50.2 % is two frames and usable, while 50 to 50.05 % is half a frame and
  // is not. A start at 80 % lies beyond the loop end, and swapped points are put in order.
  const Case cases[] = {
      {"usable", {{"loop_mode", 1}, {"loop_start", 50}, {"loop_end", 50.2f}}, true},
      {"under one frame", {{"loop_mode", 2}, {"loop_start", 50}, {"loop_end", 50.05f}}, false},
      {"start after the loop", {{"loop_mode", 1}, {"loop_end", 75}, {"start", 80}}, false},
      {"swapped points", {{"loop_mode", 1}, {"loop_start", 75}, {"loop_end", 25}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerFixture f(c.params);
    f.s.note_on(0, 60, 100);
    apply_events(f.s);
    EXPECT_EQ(f.s.voice(0).loops, c.loops);
    // Twice the sample's length, so a voice that does not loop must have ended.
    render(f.s, 1, 2000);
    EXPECT_EQ(f.s.voice(0).sounding(), c.loops);  // without a loop it ran off the sample
  }
}

TEST(Sampler, SampleChannelsMapOntoOutputs) {
  SamplerInstrument s;
  s.prepare(48000.0f, 256, 4);
  s.set_param("attack", 0.1f);
  s.set_sample(make_sample({ramp(1000)}, 48000.0f));
  s.note_on(0, 60, 127);
  auto out = render(s, 4, 256);
  // A mono sample goes to all outputs alike.
  for (std::size_t c = 1; c < 4; ++c) EXPECT_EQ(out[c], out[0]);
  EXPECT_FLOAT_EQ(out[0][200], 200.0f);

  std::vector<float> neg = ramp(1000);
  // The second channel is the negated ramp, so the sign of an output tells which channel it came
  // from.
  for (auto& v : neg) v = -v;
  s.set_sample(make_sample({ramp(1000), neg}, 48000.0f));
  s.note_on(0, 60, 127);
  out = render(s, 4, 256);
  EXPECT_FLOAT_EQ(out[0][200], 200.0f);
  EXPECT_FLOAT_EQ(out[1][200], -200.0f);
  // Two sample channels feed the first two outputs; the rest stay silent and do not repeat them.
  EXPECT_EQ(test::rms(out[2]) + test::rms(out[3]), 0.0);

  s.set_sample(nullptr);
  // Removing the sample has to stop the voice at once, before another block runs, because it would
  // read data that may be gone.
  EXPECT_FALSE(s.voice(0).sounding());
  s.note_on(0, 60, 127);
  out = render(s, 4, 256);
  EXPECT_FALSE(s.voice(0).sounding());
  EXPECT_EQ(test::rms(out[0]), 0.0);
}

TEST(Sampler, ReleasesTheSampleOnlyWhenReplaced) {
  auto sample = make_sample({ramp(100)}, 48000.0f);
  std::weak_ptr<const SampleData> watch = sample;
  SamplerInstrument s;
  s.set_sample(sample);
  // From here on the instrument holds the last strong reference, so the weak pointer shows when it
  // lets go.
  sample.reset();
  EXPECT_FALSE(watch.expired());
  s.set_sample(nullptr);
  EXPECT_TRUE(watch.expired());
}

// ---- robustness

TEST(Instruments, ExtremeRatesAndParametersStayFinite) {
  for (const char* id : {"subtractive_synth", "drum_synth", "sampler"}) {
    for (float rate : {1000.0f, 1536000.0f, NAN}) {
      for (int extreme = 0; extreme < 2; ++extreme) {
        SCOPED_TRACE(::testing::Message() << id << " at " << rate << (extreme ? " max" : " min"));
        auto p = test::make(id);
        ASSERT_TRUE(p);
        p->prepare(rate, 256, 2);
        // Pushes each parameter the plugin lists to the same end of its range.
        for (const auto& info : p->descriptor().params) p->set_param(info.id, extreme ? info.max : info.min);
        std::vector<float> odd(500, 0.5f);
        // Bad values inside the sample data must not reach the output either.
        odd[3] = NAN;
        odd[7] = INFINITY;
        p->set_sample(make_sample({odd, ramp(500)}, rate));
        // Velocities run from 1 to 253, so part of them lie beyond the MIDI range of 127.
        for (std::uint8_t k = 0; k < 128; k += 3) p->note_on(k, k, static_cast<std::uint8_t>(1 + 2 * k));
        p->note_on(5, 255, 255);
        p->midi_event(9, 0xE0 + 0x7F * 256 + 0x7F * 65536);
        const auto out = render(*p, 2, 4096);
        for (const auto& ch : out)
          for (float v : ch) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
}

// ---- real time

TEST(Instruments, RenderingNotesNeverAllocates) {
  for (const char* id : {"subtractive_synth", "drum_synth", "sampler"}) {
    SCOPED_TRACE(id);
    auto p = test::make(id);
    ASSERT_TRUE(p);
    p->prepare(48000.0f, 512, 2);
    p->set_sample(make_sample({test::sine(220.0f, 0.5f, 4800), test::sine(330.0f, 0.5f, 4800)}, 44100.0f));
    // Ping-pong looping keeps the 0.1 s sample sounding in the sampler; the result is not checked,
    // since the same loop also serves instruments without this parameter.
    p->set_param("loop_mode", 2);
    // Buffers and spans are built before the count is read, so the test's own allocations stay out
    // of it.
    Channels data(2, std::vector<float>(512));
    std::vector<std::span<float>> spans{std::span<float>(data[0]), std::span<float>(data[1])};
    const long before = test::allocation_count();
    for (int block = 0; block < 64; ++block) {
      for (std::uint8_t k = 0; k < 40; ++k)
        p->note_on(static_cast<std::uint64_t>(k) * 13, static_cast<std::uint8_t>(35 + (block + k) % 60), 90);
      p->midi_event(17, 0xE0 + 0x30 * 65536);
      // The pedal goes up and down on alternate blocks, so notes are held and released in bulk.
      p->midi_event(18, 0xB0 + 64 * 256 + (block % 2 ? 127 : 0) * 65536);
      for (std::uint8_t k = 0; k < 20; ++k) p->note_off(static_cast<std::uint64_t>(k) * 20, 35 + k);
      if (block % 16 == 15) {
        p->all_notes_off();
        // 600 notes exceed the 512 places in the queue, so dropping events and warning about it
        // must not allocate either.
        for (int i = 0; i < 600; ++i) p->note_on(0, 36, 1);  // overflow path
      }
      p->set_param("level", block % 2 ? -3.0f : 0.0f);
      p->process(spans, 512);
    }
    p->reset();
    // The count covers queueing, parameter changes, rendering and reset, and one allocation in any
    // of them fails the test.
    EXPECT_EQ(test::allocation_count() - before, 0);
  }
}

}  // namespace
}  // namespace instruments_test
}  // namespace ostrel::dsp
