/*
 * Checks how a clip reacts to having its edges moved, how its gain is computed, and how
 * out-of-range fields are repaired. Edge moves have to keep the material in place on the timeline,
 * so trimming the start also shifts the source offset, sync point and gain envelope, while moving
 * the end leaves offset and envelope alone. Positions are exercised around kPositionLimit and the
 * int64 limits. A last test covers the order of clips in a playlist.
 */
#include "ostrel/model/clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/model/limits.hpp"
#include "ostrel/model/playlist.hpp"

namespace ostrel::model {
namespace clip_test {
namespace {

constexpr std::int64_t L = kPositionLimit;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The offset defaults to 1000 so that shifts in either direction show up without crossing zero.
Clip audio_clip(std::int64_t start, std::int64_t length, std::int64_t offset = 1000, double stretch = 1.0) {
  Clip c;
  c.id = 1;
  c.name = "clip";
  c.start = start;
  c.length = length;
  c.content = AudioContent{5, offset};
  c.stretch = stretch;
  return c;
}

// Throws if the clip does not hold audio, so it is for audio clips only.
std::int64_t audio_offset(const Clip& c) { return std::get<AudioContent>(c.content).offset; }

// The right edge stays put and at least one unit of length remains, so a start at or beyond the
// end of a 0 to 100 clip becomes 99. Length is also capped at L, which limits how far left the
// start can go.
TEST(ClipTrimStart, MovesStartLengthAndOffset) {
  struct Case {
    const char* what;
    std::int64_t start, length;
    // The offset moves by the start's change divided by the stretch, with halves rounded away from
    // zero. At stretch 2, +201 is 100.5 and becomes 101, giving 1101; -201 becomes -101, giving
    // 899. A zero, negative or NaN stretch counts as 1, and so does one within a tiny distance of
    // 1.
    double stretch;
    std::int64_t new_start;
    std::int64_t want_start, want_length, want_offset;
  };
  const Case cases[] = {
      {"plain trim", 0, 100, 1.0, 30, 30, 70, 1030},
      {"extend left", 100, 100, 1.0, 40, 40, 160, 940},
      {"at the end", 0, 100, 1.0, 100, 99, 1, 1099},
      {"beyond the end", 0, 100, 1.0, 5000, 99, 1, 1099},
      {"far left", 0, 100, 1.0, -(L * 2), 100 - L, L, 1000 + 100 - L},
      {"stretch 2, +200", 0, 1000, 2.0, 200, 200, 800, 1100},
      {"stretch 2, +201", 0, 1000, 2.0, 201, 201, 799, 1101},
      {"stretch 2, -201", 1000, 1000, 2.0, 799, 799, 1201, 899},
      {"stretch 0", 0, 1000, 0.0, 200, 200, 800, 1200},
      {"stretch NaN", 0, 1000, std::nan(""), 200, 200, 800, 1200},
      {"stretch negative", 0, 1000, -2.0, 200, 200, 800, 1200},
      {"stretch within tolerance", 0, 1000, 1.0 + 1e-10, 201, 201, 799, 1201},
      {"start above the limit", L - 10, 100, 1.0, L + 5, L, L - 10 + 100 - L, 1010},
  };
  for (const Case& c : cases) {
    Clip clip = audio_clip(c.start, c.length, 1000, c.stretch);
    clip.trim_start(c.new_start);
    EXPECT_EQ(clip.start, c.want_start) << c.what;
    EXPECT_EQ(clip.length, c.want_length) << c.what;
    EXPECT_EQ(audio_offset(clip), c.want_offset) << c.what;
  }
}

TEST(ClipTrimStart, VideoIgnoresStretchAndMidiKeepsItsSequence) {
  Clip video = audio_clip(0, 1000);
  video.content = VideoContent{3, 50};
  video.stretch = 2.0;
  video.trim_start(200);
  // The video offset moves by the full 200 even at stretch 2: 50 + 200 = 250.
  EXPECT_EQ(std::get<VideoContent>(video.content).offset, 250);

  Clip midi = audio_clip(0, 1000);
  Sequence seq;
  seq.notes.push_back(Note{60, 100, 0, 0, 0, 960});
  midi.content = MidiContent{seq};
  midi.trim_start(200);
  EXPECT_EQ(std::get<MidiContent>(midi.content).sequence, seq);
}

// The sync point is relative to the clip start, so it moves opposite to the trim: 50 trimmed by 10
// is 40. It stops at 0 when the trim passes it.
TEST(ClipTrimStart, SyncPointAndFades) {
  struct Case {
    std::int64_t sync, trim, want_sync;
  };
  const Case cases[] = {{50, 10, 40}, {50, 60, 0}, {0, 10, 0}, {50, -10, 60}, {95, 0, 95}};
  for (const Case& c : cases) {
    Clip clip = audio_clip(0, 100);
    clip.sync_point = c.sync;
    clip.trim_start(c.trim);
    EXPECT_EQ(clip.sync_point, c.want_sync) << c.sync << " trimmed by " << c.trim;
  }

  Clip clip = audio_clip(0, 1000);
  // As long as the whole clip, so halving the clip must cut the fade to 500. A negative fade
  // length becomes 0.
  clip.fade_in.len = 1000;
  clip.fade_out.len = -5;
  clip.trim_start(500);
  EXPECT_EQ(clip.fade_in.len, 500);
  EXPECT_EQ(clip.fade_out.len, 0);
}

// Envelope times are relative to the clip start, so trimming shifts them and drops those that turn
// negative. To keep the curve's shape, the old value at the new start becomes a point at 0:
// trimming by 50 halfway from 0 to -10 dB inserts -5. Beyond the last point its value carries
// over.
TEST(ClipTrimStart, GainEnvelope) {
  using Env = std::vector<GainPoint>;
  struct Case {
    const char* what;
    Env env;
    std::int64_t trim;
    Env expected;
  };
  const Env two{{0, 0.0f}, {100, -10.0f}};
  const Case cases[] = {
      {"interpolated point inserted", two, 50, {{0, -5.0f}, {50, -10.0f}}},
      {"a point lies exactly there", two, 100, {{0, -10.0f}}},
      {"trim left only shifts", two, -20, {{20, 0.0f}, {120, -10.0f}}},
      {"trim by 0 drops negative times", {{-10, -6.0f}, {10, 0.0f}}, 0, {{0, -3.0f}, {10, 0.0f}}},
      {"past the last point", two, 150, {{0, -10.0f}}},
      {"empty stays empty", {}, 30, {}},
  };
  for (const Case& c : cases) {
    Clip clip = audio_clip(0, 1000);
    clip.gain_env = c.env;
    clip.trim_start(c.trim);
    EXPECT_EQ(clip.gain_env, c.expected) << c.what;
  }
}

// The length never drops below 1. A sync point beyond the new length goes back to 0 rather than to
// the edge, whereas one exactly at the length, 50 of 50, stays.
TEST(ClipSetEnd, MovesTheRightEdge) {
  struct Case {
    std::int64_t start, new_end, sync;
    std::int64_t want_length, want_sync;
  };
  const Case cases[] = {
      {100, 300, 50, 200, 50}, {100, 50, 50, 1, 0},       {100, 150, 50, 50, 0},
      {100, 151, -3, 51, 0},   {-L, kMax, 0, 2 * L, 0},   {0, kMax, 0, L, 0},
  };
  for (const Case& c : cases) {
    Clip clip = audio_clip(c.start, 100);
    clip.sync_point = c.sync;
    clip.fade_in.len = 80;
    // Lies past the end of the short clips on purpose: moving the right edge must not discard
    // envelope points.
    clip.gain_env = {{500, 1.0f}};
    clip.set_end(c.new_end);
    EXPECT_EQ(clip.start, c.start);
    // The table gives the length before the cap: from -L to an end limited to L is 2 * L, which is
    // then cut to L.
    EXPECT_EQ(clip.length, std::min(c.want_length, L)) << c.start << " -> " << c.new_end;
    EXPECT_EQ(clip.sync_point, c.want_sync) << c.start << " -> " << c.new_end;
    EXPECT_EQ(clip.fade_in.len, std::min<std::int64_t>(80, clip.length));
    EXPECT_EQ(audio_offset(clip), 1000);
    EXPECT_EQ(clip.gain_env.size(), 1u);
  }
}

TEST(ClipGainAt, ClipGainEnvelopeAndFades) {
  Clip clip = audio_clip(0, 1000);
  EXPECT_FLOAT_EQ(clip.gain_at(500, clip.fade_in, clip.fade_out), 1.0f);
  clip.gain_db = -144.0f;
  // -144 dB is treated as true silence; the plain formula would leave about 6e-8. NaN gain is
  // silent too.
  EXPECT_EQ(clip.gain_at(500, clip.fade_in, clip.fade_out), 0.0f);
  clip.gain_db = kNaN;
  EXPECT_EQ(clip.gain_at(500, clip.fade_in, clip.fade_out), 0.0f);
  clip.gain_db = 60.0f;
  // Gain is capped at 48 dB: 10^(48/20) is 251.19, where 60 dB would be 1000.
  EXPECT_NEAR(clip.gain_at(500, clip.fade_in, clip.fade_out), 251.19f, 0.01f);
  clip.gain_db = -6.0f;
  EXPECT_NEAR(clip.gain_at(500, clip.fade_in, clip.fade_out), 0.501187f, 1e-5f);

  // One point applies everywhere; two points interpolate.
  clip.gain_db = 0.0f;
  clip.gain_env = {{100, -20.0f}};
  EXPECT_NEAR(clip.gain_at(-50, clip.fade_in, clip.fade_out), 0.1f, 1e-6f);
  EXPECT_NEAR(clip.gain_at(900, clip.fade_in, clip.fade_out), 0.1f, 1e-6f);
  clip.gain_env = {{0, 0.0f}, {100, -20.0f}, {100, 0.0f}, {200, -20.0f}};
  // Interpolation runs in dB, not in linear gain: halfway from 0 to -20 is -10 dB, or 10^-0.5.
  EXPECT_NEAR(clip.gain_at(50, clip.fade_in, clip.fade_out), std::pow(10.0f, -0.5f), 1e-6f);
  EXPECT_NEAR(clip.gain_at(100, clip.fade_in, clip.fade_out), 0.1f, 1e-6f);  // first point at or after wins
  EXPECT_NEAR(clip.gain_at(300, clip.fade_in, clip.fade_out), 0.1f, 1e-6f);  // past the last point
  clip.gain_db = -3.0f;
  // Returns dB instead of a linear factor: the clip's -3 plus the envelope's held -20.
  EXPECT_FLOAT_EQ(clip.gain_curve_at(300), -23.0f);
  clip.gain_env.clear();
  EXPECT_FLOAT_EQ(clip.gain_curve_at(300), -3.0f);
  clip.gain_db = 0.0f;

  // The fade ends are silent for every shape.
  for (int s = 0; s < 5; ++s) {
    // With a length of 1000 the fades cover 0 to 100 and 800 to 1000, so position 500 must be at
    // full gain for each shape.
    clip.fade_in = Fade{100, static_cast<FadeShape>(s), 0.0f};
    clip.fade_out = Fade{200, static_cast<FadeShape>(s), 0.3f};
    EXPECT_EQ(clip.gain_at(0, clip.fade_in, clip.fade_out), 0.0f) << s;
    EXPECT_EQ(clip.gain_at(1000, clip.fade_in, clip.fade_out), 0.0f) << s;
    EXPECT_EQ(clip.gain_at(-5, clip.fade_in, clip.fade_out), 0.0f) << s;
    EXPECT_FLOAT_EQ(clip.gain_at(500, clip.fade_in, clip.fade_out), 1.0f) << s;
  }
  clip.fade_in = Fade{100, FadeShape::Linear, 0.0f};
  clip.fade_out = Fade{200, FadeShape::Linear, 0.0f};
  EXPECT_FLOAT_EQ(clip.gain_at(25, clip.fade_in, clip.fade_out), 0.25f);
  // 100 of the fade's 200 units remain, so the factor is 0.5.
  EXPECT_FLOAT_EQ(clip.gain_at(900, clip.fade_in, clip.fade_out), 0.5f);
}

// Positions are limited to plus or minus L, length is at least 1, and a fade may not be longer
// than the repaired length, so a fade of 50 ends up as 1. Fade curves are limited to 1, with NaN
// becoming 0, and an infinite gain falls back to 0 dB. Names are cut to 256 characters, while the
// rating passes through.
TEST(ClipSanitize, BringsEveryFieldIntoRange) {
  Clip clip = audio_clip(std::int64_t{1} << 50, 0, -(std::int64_t{1} << 45));
  clip.sync_point = kMax;
  clip.gain_env = {{-kMax, 1.0f}, {kMax, kNaN}};
  clip.fade_in = Fade{50, FadeShape::SCurve, 3.0f};
  clip.fade_out = Fade{-4, FadeShape::Linear, kNaN};
  clip.gain_db = std::numeric_limits<float>::infinity();
  clip.stretch = 0.0;
  clip.name = std::string(300, 'n');
  clip.rating = 9;
  clip.sanitize();

  EXPECT_EQ(clip.start, L);
  EXPECT_EQ(clip.length, 1);
  EXPECT_EQ(clip.sync_point, L);  // only limited, not compared with the length
  EXPECT_EQ(clip.gain_env[0].at, -L);
  EXPECT_EQ(clip.gain_env[1].at, L);
  EXPECT_TRUE(std::isnan(clip.gain_env[1].value));  // values are not touched
  EXPECT_EQ(audio_offset(clip), -L);
  EXPECT_EQ(clip.fade_in, (Fade{1, FadeShape::SCurve, 1.0f}));
  EXPECT_EQ(clip.fade_out, (Fade{0, FadeShape::Linear, 0.0f}));
  EXPECT_EQ(clip.gain_db, 0.0f);
  EXPECT_EQ(clip.stretch, 1.0);
  EXPECT_EQ(clip.name, std::string(256, 'n'));
  EXPECT_EQ(clip.rating, 9);

  // A stretch must be finite and above zero; anything else becomes 1.
  const std::pair<double, double> stretches[] = {{-1.0, 1.0}, {std::nan(""), 1.0}, {HUGE_VAL, 1.0}, {0.5, 0.5}};
  for (const auto& [in, out] : stretches) {
    Clip c = audio_clip(0, -5);
    c.stretch = in;
    c.sanitize();
    EXPECT_EQ(c.stretch, out) << in;
    EXPECT_EQ(c.length, 1);
  }

  Clip midi = audio_clip(0, 100);
  // The limits reach into the MIDI sequence as well: note starts and controller ticks are held to
  // plus or minus L, and a zero note length becomes 1.
  midi.content = MidiContent{Sequence{{Note{60, 100, 0, 0, -kMax, 0}}, {CtrlEvent{kMax, 0, CtrlKind::program(), 3}}}};
  midi.sanitize();
  const Sequence& seq = std::get<MidiContent>(midi.content).sequence;
  EXPECT_EQ(seq.notes[0].start, -L);
  EXPECT_EQ(seq.notes[0].length, 1);
  EXPECT_EQ(seq.ctrls[0].tick, L);
}

// Ids break ties between equal starts, so the result does not depend on insertion order: the clips
// at 10 come out as 3, then 5.
TEST(Playlist, SortsClipsByStartThenId) {
  auto clip = [](std::int64_t start, std::uint64_t id) {
    Clip c;
    c.start = start;
    c.id = id;
    return c;
  };
  Playlist p{"P", {clip(10, 5), clip(10, 3), clip(0, 9), clip(-4, 20)}};
  p.sort_clips();
  std::vector<std::pair<std::int64_t, std::uint64_t>> order;
  for (const Clip& c : p.clips) order.emplace_back(c.start, c.id);
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{-4, 20}, {0, 9}, {10, 3}, {10, 5}}));
}

}  // namespace
}  // namespace clip_test
}  // namespace ostrel::model
