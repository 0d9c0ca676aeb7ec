/*
 * Checks the conversions between ticks, samples and bar/beat positions, and the edits that keep a
 * tempo map valid. Hand-worked values come first, at 960 ticks per quarter, where 120 bpm at 48000
 * Hz makes a tick 25 samples. A generated Python script then has mido compute the same times
 * independently. Last, TempoIndex is compared with the plain walks over the event lists, which
 * serve as its reference, so a change to the rounding or summing order of one must be made in the
 * other too.
 */
#include "ostrel/timebase/tempo_map.hpp"

#include "ostrel/timebase/tempo_index.hpp"

#include <cmath>
#include <limits>
#include <array>
#include <map>
#include <random>
#include <string>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::timebase {
namespace tempo_map_test {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The default meter list lets tempo tests leave it out. Nothing is sorted or validated here, so
// tests can build maps that set_tempo or set_meter would refuse.
TempoMap map_of(std::vector<TempoEvent> tempos, std::vector<MeterEvent> meters = {{0, 4, 4}}) {
  return TempoMap{std::move(tempos), std::move(meters)};
}

TEST(RoundToI64, HalvesAwayFromZeroNanAndSaturation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves go away from zero on both sides, whereas floor(x + 0.5) would turn -367.5 into -367.
  // Values past the 64-bit range saturate, because casting them directly is undefined. The last
  // row is the largest double below 2^63, which must pass through unchanged.
  const struct {
    double in;
    std::int64_t out;
  } cases[] = {
      {367.5, 368},   {-367.5, -368}, {367.49999, 367}, {0.5, 1},    {-0.5, -1},         {-0.4, 0},
      {nan, 0},       {inf, kI64Max}, {-inf, kI64Min},  {9.3e18, kI64Max}, {-9223372036854775808.0, kI64Min},
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_i64(c.in), c.out) << c.in;
}

TEST(MeterLengths, BeatAndBarTicks) {
  // A beat is 3840 / denominator ticks and a bar is numerator times that, so 7/16 gives 240 and
  // 1680. Zeros count as 1, and a beat is at least one tick: 3840 / 8192 would otherwise be 0 and
  // break later divisions by the beat length.
  const struct {
    std::uint32_t n, d;
    std::int64_t beat, bar;
  } cases[] = {{4, 4, 960, 3840}, {3, 4, 960, 2880}, {6, 8, 480, 2880}, {7, 16, 240, 1680},
               {3, 2, 1920, 5760}, {5, 64, 60, 300}, {0, 0, 3840, 3840}, {1, 8192, 1, 1}};
  for (const auto& c : cases) {
    const MeterEvent m{0, c.n, c.d};
    EXPECT_EQ(ticks_per_beat(m), c.beat) << c.n << "/" << c.d;
    EXPECT_EQ(ticks_per_bar(m), c.bar) << c.n << "/" << c.d;
  }
}

TEST(TickSample, DefaultMapAndRounding) {
  const TempoMap def = TempoMap::default_map();
  EXPECT_EQ(tick_to_sample(def, 3840, 48000), 96000);
  EXPECT_EQ(sample_to_tick(def, 96000, 48000), 3840);
  // 37 / 25 is 1.48 and 38 / 25 is 1.52, so these two samples lie on either side of the rounding
  // point.
  EXPECT_EQ(sample_to_tick(def, 37, 48000), 1);
  EXPECT_EQ(sample_to_tick(def, 38, 48000), 2);
  EXPECT_EQ(sample_to_tick(def, -38, 48000), -2);
  // 16 ticks of 22.96875 samples make exactly 367.5, which rounds away from zero in both
  // directions.
  EXPECT_EQ(tick_to_sample(def, 16, 44100), 368);
  EXPECT_EQ(tick_to_sample(def, -16, 44100), -368);
  EXPECT_DOUBLE_EQ(samples_per_tick(44100, 120.0), 22.96875);

  // An empty tempo list behaves as 120 bpm.
  const TempoMap empty;
  EXPECT_EQ(tick_to_sample(empty, 3840, 48000), 96000);
  EXPECT_EQ(sample_to_tick(empty, 96000, 48000), 3840);
}

TEST(TickSample, TempoChangesAndUnnormalisedFirstEvent) {
  const TempoMap m = map_of({{0, 120.0}, {3840, 60.0}});
  // The first 3840 ticks take 96000 samples at 120 bpm, and the next 3840 take 192000 at 60 bpm,
  // where a tick is 50 samples.
  EXPECT_EQ(tick_to_sample(m, 7680, 48000), 288000);
  EXPECT_EQ(sample_to_tick(m, 288000, 48000), 7680);
  EXPECT_EQ(tick_to_sample(m, 3840, 48000), 96000);  // the event at the tick itself plays no part
  EXPECT_EQ(sample_to_tick(m, 96000, 48000), 3840);
  EXPECT_EQ(tick_to_sample(m, -960, 48000), -24000);  // before 0: the first tempo

  // A first event at tick 960 governs from tick 0 as well.
  const TempoMap late = map_of({{960, 60.0}});
  EXPECT_EQ(tick_to_sample(late, 960, 48000), 48000);
  EXPECT_EQ(sample_to_tick(late, 48000, 48000), 960);
}

TEST(TickSample, ZeroSampleRateAndExtremes) {
  const TempoMap def = TempoMap::default_map();
  // At rate 0 every tick falls on sample 0. Going back, sample 0 gives tick 0, and other samples
  // saturate according to their sign.
  EXPECT_EQ(tick_to_sample(def, 123456, 0), 0);
  EXPECT_EQ(sample_to_tick(def, 0, 0), 0);
  EXPECT_EQ(sample_to_tick(def, 5, 0), kI64Max);
  EXPECT_EQ(sample_to_tick(def, -5, 0), kI64Min);
  EXPECT_EQ(tick_to_sample(def, kI64Max, 48000), kI64Max);
  EXPECT_EQ(tick_to_sample(def, kI64Min, 48000), kI64Min);
  // The exact quotient is about -368934881474191032. A double cannot hold every integer of that
  // size, so only the magnitude is checked.
  EXPECT_LT(sample_to_tick(def, kI64Min, 48000), -368934881474190000);
}

TEST(BarBeat, NumberingAcrossMeterChanges) {
  // The change at 5760 comes 1920 ticks into bar 2. A meter change starts a new bar, so bar 3
  // begins there.
  const TempoMap m = map_of({{0, 120.0}}, {{0, 4, 4}, {5760, 3, 4}});
  EXPECT_EQ(bar_to_tick(m, 1), 0);
  EXPECT_EQ(bar_to_tick(m, 2), 3840);
  EXPECT_EQ(bar_to_tick(m, 3), 5760);  // bar 2 is cut short by the meter change
  EXPECT_EQ(bar_to_tick(m, 4), 8640);
  // Tick 5000 is 1160 past the start of bar 2, which is one beat of 960 plus 200. Bars and beats
  // count from 1, ticks from 0.
  EXPECT_EQ(m.tick_to_bar_beat(5000), (BarBeat{2, 2, 200}));
  EXPECT_EQ(m.tick_to_bar_beat(5760), (BarBeat{3, 1, 0}));
  EXPECT_EQ(m.tick_to_bar_beat(8639), (BarBeat{3, 3, 959}));

  const TempoMap def = TempoMap::default_map();
  // Bar numbers run on below 1, so bar 0 is the bar just before tick 0. Extreme bar numbers
  // saturate instead of overflowing.
  EXPECT_EQ(bar_to_tick(def, 0), -3840);
  EXPECT_EQ(bar_to_tick(def, -1), -7680);
  EXPECT_EQ(bar_to_tick(def, kI64Min), kI64Min);
  EXPECT_EQ(bar_to_tick(def, kI64Max), kI64Max);
  // Negative ticks need floor division: -1 is the last tick of bar 0, where division towards zero
  // would put it in bar 1.
  EXPECT_EQ(def.tick_to_bar_beat(-1), (BarBeat{0, 4, 959}));
  EXPECT_EQ(def.tick_to_bar_beat(-3840), (BarBeat{0, 1, 0}));
  EXPECT_EQ(def.tick_to_bar_beat(-3841), (BarBeat{-1, 4, 959}));
  // Counted up from the start of its bar, the offset is 3840 - 2048 = 1792, which is beat 2 plus
  // 832 ticks.
  EXPECT_EQ(def.tick_to_bar_beat(kI64Min).beat, 2);  // 2^63 mod 3840 is 2048
  EXPECT_EQ(def.tick_to_bar_beat(kI64Min).tick, 832);

  // Every bar start maps back to beat 1 tick 0 of that bar.
  const TempoMap odd = map_of({{0, 120.0}}, {{0, 7, 8}, {10000, 5, 16}, {20000, 3, 2}});
  // Both changes cut a bar short: bar 3 starts at 6720 and ends at 10000 rather than 10080, and
  // bar 12 ends at 20000 rather than 20800. Bars -3 to 39 cover all three meters and the stretch
  // before 0.
  for (std::int64_t bar = -3; bar < 40; ++bar) {
    EXPECT_EQ(odd.tick_to_bar_beat(bar_to_tick(odd, bar)), (BarBeat{bar, 1, 0})) << bar;
  }
}

TEST(BarBeat, ToSample) {
  const TempoMap def = TempoMap::default_map();
  // Beats below 1 count as beat 1, while beats past the end of the bar run on, so bar 1 beat 5 in
  // 4/4 equals bar 2 beat 1. Bar 1 beat 2 tick 10 is 970 ticks, or 24250 samples. Huge beats and
  // ticks saturate.
  const struct {
    BarBeat p;
    std::int64_t sample;
  } cases[] = {
      {{2, 1, 0}, 96000},  {{2, 0, 0}, 96000},       {{2, -7, 0}, 96000},           {{1, 5, 0}, 96000},
      {{1, 2, 10}, 24250}, {{0, 1, 0}, -96000},      {{1, kI64Min, 0}, 0},          {{1, kI64Max, 0}, kI64Max},
      {{1, 1, 1}, 25},     {{1, 1, kI64Max}, kI64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(def.bar_beat_to_sample(c.p, 48000), c.sample) << c.p.bar << "|" << c.p.beat << "|" << c.p.tick;
  }
}

TEST(SetTempo, ValidatesAndKeepsOrder) {
  TempoMap m = TempoMap::default_map();
  // A negative tick is moved to 0, where it replaces the existing event instead of adding a second
  // one.
  ASSERT_TRUE(m.set_tempo(-100, 90.0));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 90.0}}));
  // 5 and 1000 bpm are the accepted limits, both inclusive. The later tick is set first to show
  // that insertion keeps the list sorted.
  ASSERT_TRUE(m.set_tempo(7680, 5.0));
  ASSERT_TRUE(m.set_tempo(3840, 1000.0));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 90.0}, {3840, 1000.0}, {7680, 5.0}}));

  const TempoMap before = m;
  const struct {
    double bpm;
    const char* message;
  } bad[] = {{4.999, "invalid tempo 4.999"},
             {std::numeric_limits<double>::quiet_NaN(), "invalid tempo NaN"},
             {1000.5, "invalid tempo 1000.5"},
             {std::numeric_limits<double>::infinity(), "invalid tempo inf"},
             {-std::numeric_limits<double>::infinity(), "invalid tempo -inf"},
             {1e300, nullptr}};
  for (const auto& b : bad) {
    const auto r = m.set_tempo(0, b.bpm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tag, TimeValueError::Tag::InvalidTempo);
    // The 1e300 row has no expected text because fixed notation prints it with 301 digits. Its tag
    // is still checked.
    if (b.message != nullptr) {
      EXPECT_EQ(r.error().message(), b.message);
    }
    // A refused edit must leave the whole map as it was.
    EXPECT_EQ(m, before);
  }
  // Plain notation, no exponent, even for huge values.
  EXPECT_EQ(TimeValueError::invalid_tempo(1e21).message(), "invalid tempo 1000000000000000000000");
  EXPECT_EQ(TimeValueError::invalid_tempo(1200.0).message(), "invalid tempo 1200");
  // Without the fixed format, to_chars would choose the shorter 1e-04.
  EXPECT_EQ(TimeValueError::invalid_tempo(0.0001).message(), "invalid tempo 0.0001");
  EXPECT_EQ(TimeValueError::invalid_sample_rate(7).message(), "invalid sample rate 7");
}

TEST(SetMeter, ValidatesAndKeepsLaterBarNumbers) {
  TempoMap m = TempoMap::default_map();
  // Refused are denominators that are zero, not a power of two (6 and 3) or too large (128), and
  // numerators of 0 or 65.
  const struct {
    std::uint32_t n, d;
  } bad[] = {{7, 6}, {0, 4}, {65, 4}, {4, 128}, {4, 0}, {4, 3}};
  for (const auto& b : bad) {
    const auto r = m.set_meter(100, b.n, b.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TimeValueError::invalid_meter(b.n, b.d));
    EXPECT_EQ(m, TempoMap::default_map());
  }
  EXPECT_EQ(m.set_meter(0, 7, 6).error().message(), "invalid meter 7/6");

  ASSERT_TRUE(m.set_meter(7680, 3, 4));
  EXPECT_EQ(m.tick_to_bar_beat(7680).bar, 3);
  // Tick 4000 is moved back to the start of its bar, 3840. Bar 2 is now 2880 ticks long, so the
  // 3/4 change slides from 7680 to 6720 and still opens bar 3.
  ASSERT_TRUE(m.set_meter(4000, 6, 8));
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 4, 4}, {3840, 6, 8}, {6720, 3, 4}}));
  EXPECT_EQ(m.tick_to_bar_beat(6720).bar, 3);

  // A meter at tick 0 replaces the first one and moves every later change.
  ASSERT_TRUE(m.set_meter(-5, 2, 4));
  // Bar 1 shrinks to 1920 ticks, so the 6/8 change follows to 1920 and the 3/4 change to 1920 +
  // 2880 = 4800. Bar numbers are kept, not tick positions.
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 2, 4}, {1920, 6, 8}, {4800, 3, 4}}));
}

TEST(TempoMapFromChanges, BuildsOneEventEach) {
  const auto m = tempo_map_from_changes(90.0, 6, 8);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tempos, (std::vector<TempoEvent>{{0, 90.0}}));
  EXPECT_EQ(m->meters, (std::vector<MeterEvent>{{0, 6, 8}}));
  // Both arguments go through the same checks as the setters, and the error describes the one that
  // failed.
  EXPECT_EQ(tempo_map_from_changes(1200.0, 4, 4).error().message(), "invalid tempo 1200");
  EXPECT_EQ(tempo_map_from_changes(120.0, 4, 5).error(), TimeValueError::invalid_meter(4, 5));
}

TEST(ScaleTempos, AllOrNothing) {
  TempoMap m = map_of({{0, 100.0}, {960, 400.0}});
  ASSERT_TRUE(m.scale_tempos(2.0));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 200.0}, {960, 800.0}}));
  // The first tempo would still be valid at 400, but the second would reach 1600. All results must
  // be checked before any is stored, or a failure would leave the map half scaled. The error
  // carries the scaled value, not the factor.
  const auto r = m.scale_tempos(2.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeValueError::invalid_tempo(1600.0));
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 200.0}, {960, 800.0}}));
  EXPECT_FALSE(m.scale_tempos(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(m.tempos.front().bpm, 200.0);
}

TEST(Normalize, RepairsLoadedMaps) {
  TempoMap m;
  m.tempos = {{-5, 100.0}, {960, 140.0}, {960, 150.0}, {1099511627777, 120.0}, {100, 2000.0}};
  m.meters = {};
  m.normalize();
  // Events at negative ticks, past 2^40 or with a tempo out of range are dropped, not clamped. Of
  // two events at tick 960 the one listed first wins. Nothing valid is left at 0, so the earliest
  // remaining tempo is copied there.
  EXPECT_EQ(m.tempos, (std::vector<TempoEvent>{{0, 140.0}, {960, 140.0}}));
  EXPECT_EQ(m.meters, (std::vector<MeterEvent>{{0, 4, 4}}));

  TempoMap n;
  n.tempos = {{1099511627776, 60.0}, {0, std::numeric_limits<double>::quiet_NaN()}};
  n.meters = {{3840, 3, 4}, {1920, 7, 8}, {0, 4, 3}, {1920, 5, 8}};
  n.normalize();
  // Tick 2^40 itself is still allowed, so 60 bpm survives and also fills tick 0 in place of the
  // NaN event.
  EXPECT_EQ(n.tempos, (std::vector<TempoEvent>{{0, 60.0}, {1099511627776, 60.0}}));
  // Meters follow the same rules: 4/3 is dropped, 7/8 wins over the later duplicate 5/8, and it is
  // copied to tick 0. An empty list, as in the map above, becomes 4/4.
  EXPECT_EQ(n.meters, (std::vector<MeterEvent>{{0, 7, 8}, {1920, 7, 8}, {3840, 3, 4}}));

  TempoMap def = TempoMap::default_map();
  def.normalize();
  EXPECT_EQ(def, TempoMap::default_map());
}

// --- python3-mido oracle -------------------------------------------------------
//
// Each tempo map is written as a MIDI file (960 ticks per quarter) with
// set_tempo events and a marker at every probe tick; mido reads the file back
// and reports the time of each marker in seconds.

struct OracleMap {
  std::string id;
  std::vector<TempoEvent> tempos;
};

// MIDI stores a tempo as whole microseconds per quarter, so each bpm here must divide 60000000
// exactly: 125 gives 480000, but 140 would give 428571.43 and mido's times would drift from ours.
// The last map has changes one tick and 17 ticks apart.
const std::vector<OracleMap>& oracle_maps() {
  static const std::vector<OracleMap> maps = {
      {"c120", {{0, 120.0}}},
      {"c100", {{0, 100.0}}},
      {"c125", {{0, 125.0}}},
      {"c150", {{0, 150.0}}},
      {"ch1", {{0, 120.0}, {3840, 60.0}}},
      {"ch2", {{0, 100.0}, {1920, 125.0}, {7680, 150.0}, {15360, 120.0}}},
      {"ch3", {{0, 150.0}, {960, 100.0}, {961, 125.0}, {50000, 240.0}, {50017, 80.0}}},
  };
  return maps;
}

// Most tempo changes in the maps have probes just before, on and just after them, where using the
// wrong tempo for one tick would show. The large ticks let summing errors build up.
const std::vector<std::int64_t>& probe_ticks() {
  static const std::vector<std::int64_t> ticks = {0,     1,     16,    37,    479,    480,    959,     960,
                                                  961,   1919,  1920,  1921,  3839,   3840,   3841,    5000,
                                                  7679,  7680,  7681,  12345, 15359,  15360,  15361,   49999,
                                                  50000, 50001, 50016, 50017, 50018,  96000,  1000003, 9600000};
  return ticks;
}

std::string mido_script() {
  std::ostringstream py;
  // Events are sorted by tick, with a tempo change before a marker at the same tick, because MIDI
  // stores each time as a delta from the previous event. Times are printed with repr so that no
  // digits of the double are lost. Each output line starts with t2s or s2t, which tells the reader
  // below which fields follow.
  py << "import sys, os, mido\n"
        "out_dir = sys.argv[1]\n"
        "maps = {\n";
  for (const auto& m : oracle_maps()) {
    py << "  '" << m.id << "': [";
    for (const auto& e : m.tempos) py << "(" << e.tick << ", " << e.bpm << "),";
    py << "],\n";
  }
  py << "}\nprobes = [";
  for (auto t : probe_ticks()) py << t << ",";
  py << "]\n"
        "for mid_id, tempos in maps.items():\n"
        "    mf = mido.MidiFile(ticks_per_beat=960)\n"
        "    tr = mido.MidiTrack()\n"
        "    mf.tracks.append(tr)\n"
        "    events = [(t, 0, mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(b))) for t, b in tempos]\n"
        "    events += [(t, 1, mido.MetaMessage('marker', text=str(t))) for t in probes]\n"
        "    events.sort(key=lambda e: (e[0], e[1]))\n"
        "    last = 0\n"
        "    for t, _, m in events:\n"
        "        tr.append(m.copy(time=t - last))\n"
        "        last = t\n"
        "    path = os.path.join(out_dir, mid_id + '.mid')\n"
        "    mf.save(path)\n"
        "    now = 0.0\n"
        "    for msg in mido.MidiFile(path):\n"
        "        now += msg.time\n"
        "        if msg.type == 'marker':\n"
        "            print('t2s', mid_id, msg.text, repr(now))\n"
        // Sample-to-tick for the constant maps through second2tick.
        "for mid_id, tempos in maps.items():\n"
        "    if len(tempos) != 1: continue\n"
        "    tempo = mido.bpm2tempo(tempos[0][1])\n"
        "    for sr in (44100, 48000, 96000):\n"
        "        for s in (0, 1, 12, 13, 37, 38, 999, 22050, 44100, 96001, 123457, 4800000, 17640037):\n"
        "            sec = s / sr\n"
        "            exact = sec / (tempo * 1e-6 / 960)\n"
        "            print('s2t', mid_id, sr, s, mido.second2tick(sec, 960, tempo), repr(exact))\n";
  return py.str();
}

// |ours - exact| must be within half a unit; away from a half it must be the
// nearest integer exactly.
void expect_rounded(std::int64_t ours, double exact, const std::string& what) {
  // The small margin allows for floating-point error in the reference. Near a half, that error
  // could tip the reference either way, so both neighbours are accepted there: tick 16 at 120 bpm
  // and 44100 Hz is 367.5 samples.
  EXPECT_LE(std::fabs(static_cast<double>(ours) - exact), 0.5 + 1e-6) << what;
  const double frac = exact - std::floor(exact);
  if (std::fabs(frac - 0.5) > 1e-6) {
    EXPECT_EQ(ours, std::llround(exact)) << what;
  }
}

TEST(TickSampleOracle, MatchesMidoOnGeneratedTempoMaps) {
  if (!test::have_python_modules("mido")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 with python3-mido is not installed");
  const test::TempDir dir("ostrel-timebase-mido");
  test::write_text(dir / "oracle.py", mido_script());
  const auto r = test::run(std::string(test::kSystemPython) + " " + test::shell_quote((dir / "oracle.py").string()) +
                           " " + test::shell_quote(dir.path().string()));
  ASSERT_TRUE(r.ok()) << "the mido oracle script failed";

  std::map<std::string, TempoMap> maps;
  for (const auto& m : oracle_maps()) maps[m.id] = map_of(m.tempos);

  std::istringstream lines(r.out);
  std::string kind;
  int t2s = 0, s2t = 0;
  // Fields are read as whitespace-separated tokens, so each branch must consume exactly the fields
  // its line carries, or the next kind would be misread.
  while (lines >> kind) {
    if (kind == "t2s") {
      std::string id;
      std::int64_t tick = 0;
      double seconds = 0;
      lines >> id >> tick >> seconds;
      const TempoMap& m = maps.at(id);
      for (std::uint32_t sr : {44100u, 48000u, 96000u}) {
        const std::int64_t sample = tick_to_sample(m, tick, sr);
        const std::string what = id + " tick " + std::to_string(tick) + " @" + std::to_string(sr);
        expect_rounded(sample, seconds * sr, what);
        // A tick is at least 11 samples long at these tempos: the way back is exact.
        EXPECT_EQ(sample_to_tick(m, sample, sr), tick) << what;
      }
      ++t2s;
    } else if (kind == "s2t") {
      std::string id;
      std::uint32_t sr = 0;
      std::int64_t sample = 0;
      double mido_tick = 0, exact = 0;  // older mido returns the tick as a float
      lines >> id >> sr >> sample >> mido_tick >> exact;
      const std::int64_t ours = sample_to_tick(maps.at(id), sample, sr);
      const std::string what = id + " sample " + std::to_string(sample) + " @" + std::to_string(sr);
      // A fraction shows that this mido does not round. A whole number may come from either
      // behaviour, and the other branch holds for both.
      if (mido_tick != std::floor(mido_tick)) {
        // mido before 1.3 returns the unrounded tick: it is the reference itself.
        EXPECT_NEAR(mido_tick, exact, 1e-9 * std::max(1.0, exact)) << what;
        expect_rounded(ours, mido_tick, what);
      } else {
        // Newer mido rounds halves to even; away from a half the two agree.
        expect_rounded(ours, exact, what);
        // At a half the two rules differ: sample 12 at 125 bpm and 48000 Hz is tick 0.5, which is
        // 1 here but 0 when rounding to even.
        if (std::fabs(exact - std::floor(exact) - 0.5) > 1e-6) {
          EXPECT_EQ(static_cast<double>(ours), mido_tick) << what;
        }
      }
      ++s2t;
    } else {
      FAIL() << "unexpected oracle output: " << kind;
    }
  }
  // Without these counts, a script that printed nothing would pass with no comparison made.
  EXPECT_EQ(t2s, static_cast<int>(oracle_maps().size() * probe_ticks().size()));
  // Four maps with a single tempo, three sample rates and thirteen sample positions.
  EXPECT_EQ(s2t, 4 * 3 * 13);
}

// The index answers exactly what the walks answer: the same doubles summed
// in the same order, for sorted maps and for lists no normalisation touched
// (out of order, repeated ticks, odd tempos and meters, empty lists).
TEST(TempoIndex, EveryConversionEqualsTheWalk) {
  // The fixed seed repeats the same maps and positions on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TempoMap> maps = {TempoMap{}, TempoMap::default_map(), map_of({{5000, 90.0}}, {}),
                                map_of({{0, 120.0}, {960, 0.0}, {1920, -60.0}, {2880, nan}}, {{0, 0, 0}, {960, 3, 0}})};
  for (int n : {2, 7, 60, 600}) {
    for (bool sorted : {true, false}) {
      TempoMap m;
      std::int64_t tick = 0;
      for (int i = 0; i < n; ++i) {
        // Sorted maps may advance by 0, so repeated tempo ticks occur there too. Unsorted ones
        // also reach below tick 0.
        tick = sorted ? tick + pick(0, 4000) : pick(-2000, 200000);
        // Quarter steps of bpm are exact in binary, so the stored tempos carry no rounding of
        // their own.
        m.tempos.push_back({tick, static_cast<double>(pick(5, 1000)) + 0.25 * static_cast<double>(pick(0, 3))});
      }
      tick = 0;
      for (int i = 0; i < n / 2 + 1; ++i) {
        tick = sorted ? tick + pick(1, 20000) : pick(-5000, 300000);
        // Denominators are powers of two from 1 to 32.
        m.meters.push_back({tick, static_cast<std::uint32_t>(pick(1, 13)), 1u << pick(0, 5)});
      }
      maps.push_back(std::move(m));
    }
  }
  for (const TempoMap& map : maps) {
    for (std::uint32_t rate : {0u, 44100u, 48000u}) {
      // The sample rate is fixed when the index is built, so its methods take none and each rate
      // needs its own index.
      const TempoIndex index(map, rate);
      for (int i = 0; i < 400; ++i) {
        // The first six rounds use edge values, including both 64-bit limits, and the rest are
        // random.
        const std::int64_t x = i < 6 ? std::array<std::int64_t, 6>{0, 1, -1, kI64Max, kI64Min, 960}[i]
                                     : pick(-100000, 40000000);
        const std::string at = std::to_string(x) + " @ " + std::to_string(rate);
        EXPECT_EQ(index.tick_to_sample(x), tick_to_sample(map, x, rate)) << at;
        const double exact = index.sample_to_tick_exact(x), walked = sample_to_tick_exact(map, x, rate);
        // Results are compared exactly, without a tolerance, because a tiny difference could
        // change a later floor or rounding. NaN is matched separately since it does not equal
        // itself.
        EXPECT_TRUE(exact == walked || (std::isnan(exact) && std::isnan(walked))) << at;
        EXPECT_EQ(index.sample_to_tick(x), sample_to_tick(map, x, rate)) << at;
        EXPECT_EQ(index.sample_to_tick_floor(x), sample_to_tick_floor(map, x, rate)) << at;
        EXPECT_EQ(index.tick_to_bar_beat(x), map.tick_to_bar_beat(x)) << at;
        EXPECT_EQ(index.meter_at_tick(x), meter_at_tick(map, x)) << at;
        const std::int64_t bar = pick(-50, 2000);
        EXPECT_EQ(index.bar_to_tick(bar), bar_to_tick(map, bar)) << bar;
        // Beats and ticks deliberately go outside their normal ranges, so clamping and running on
        // into later bars must agree as well.
        const BarBeat pos{bar, pick(-2, 9), pick(-10, 2000)};
        EXPECT_EQ(index.bar_beat_to_sample(pos), map.bar_beat_to_sample(pos, rate)) << bar;
      }
    }
  }
}

}  // namespace
}  // namespace tempo_map_test
}  // namespace ostrel::timebase
