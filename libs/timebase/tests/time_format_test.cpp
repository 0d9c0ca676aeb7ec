/*
 * Checks the time conversion and text layer of ostrel::timebase: frames to samples and back,
 * positions to text, and text back to positions. Mostly each test runs a table of inputs against
 * hand-computed results, and the rest compare two independent routes to one answer, such as a
 * counted drop-frame label against a computed one, or text that is formatted, parsed and formatted
 * again. Positions are signed sample counts throughout, and the tests share no mutable state, so
 * they can run in any order. Tempo maps are built inside the test that needs them.
 */
#include "ostrel/timebase/time_format.hpp"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::timebase {
namespace time_format_test {
namespace {

// The two extremes push the conversions past the 64-bit range: at 25 fps and 48000 Hz a frame is
// 1920 samples, so kI64Max frames cannot be expressed in samples.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(FrameRate, TableValues) {
  const struct {
    FrameRate rate;
    const char* name;
    // num/den is the exact rate, while nominal is the whole number of frame labels in a second.
    // 29.97 is 30000/1001 but counts labels 0 to 29, and the drop variant differs from the plain
    // one only in its drop count.
    std::uint32_t num, den, nominal, drop;
  } cases[] = {
      {FrameRate::Fps23_976, "Fps23_976", 24000, 1001, 24, 0}, {FrameRate::Fps24, "Fps24", 24, 1, 24, 0},
      {FrameRate::Fps25, "Fps25", 25, 1, 25, 0},               {FrameRate::Fps29_97, "Fps29_97", 30000, 1001, 30, 0},
      {FrameRate::Fps29_97Drop, "Fps29_97Drop", 30000, 1001, 30, 2},
      {FrameRate::Fps30, "Fps30", 30, 1, 30, 0},               {FrameRate::Fps47_952, "Fps47_952", 48000, 1001, 48, 0},
      {FrameRate::Fps48, "Fps48", 48, 1, 48, 0},               {FrameRate::Fps50, "Fps50", 50, 1, 50, 0},
      {FrameRate::Fps59_94, "Fps59_94", 60000, 1001, 60, 0},
      {FrameRate::Fps59_94Drop, "Fps59_94Drop", 60000, 1001, 60, 4},
      {FrameRate::Fps60, "Fps60", 60, 1, 60, 0},               {FrameRate::Fps100, "Fps100", 100, 1, 100, 0},
      {FrameRate::Fps119_88, "Fps119_88", 120000, 1001, 120, 0},
      {FrameRate::Fps120, "Fps120", 120, 1, 120, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_rate_name(c.rate), c.name);
    EXPECT_EQ(frame_rate_from_name(c.name), c.rate);
    EXPECT_EQ(frame_rate_numerator(c.rate), c.num);
    EXPECT_EQ(frame_rate_denominator(c.rate), c.den);
    EXPECT_EQ(frame_rate_nominal(c.rate), c.nominal);
    EXPECT_EQ(frame_rate_drop_count(c.rate), c.drop);
  }
  // Frame rate names are matched with regard to case, unlike the display names that
  // parse_time_format accepts.
  EXPECT_FALSE(frame_rate_from_name("fps24"));
}

TEST(FrameConversions, RoundingAndSaturation) {
  EXPECT_EQ(frames_to_samples(FrameRate::Fps23_976, 1, 48000), 2002);
  // The exact start is 44100 × 1001 / 24000 = 1839.34 samples, which rounds down. Frame 2 starts
  // at 3678.68 and rounds up to 3679, so each start must be rounded from the exact product;
  // doubling the rounded 1839 would give 3678.
  EXPECT_EQ(frames_to_samples(FrameRate::Fps23_976, 1, 44100), 1839);
  EXPECT_EQ(frames_to_samples(FrameRate::Fps23_976, 2, 44100), 3679);
  // Rounding goes to the nearest sample and mirrors around zero, so frame -2 is the exact negative
  // of frame 2.
  EXPECT_EQ(frames_to_samples(FrameRate::Fps23_976, -2, 44100), -3679);
  EXPECT_EQ(frames_to_samples(FrameRate::Fps29_97Drop, 1800, 48000), 2882880);
  // A result beyond 64 bits is held at the limit on its own side instead of wrapping round to the
  // other sign.
  EXPECT_EQ(frames_to_samples(FrameRate::Fps25, kI64Max, 48000), kI64Max);
  EXPECT_EQ(frames_to_samples(FrameRate::Fps25, kI64Min, 48000), kI64Min);
  // A sample rate of 0 gives 0 in both directions, so callers get no division by zero.
  EXPECT_EQ(frames_to_samples(FrameRate::Fps25, 5, 0), 0);

  EXPECT_EQ(samples_to_frames(FrameRate::Fps25, 1919, 48000), 0);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps25, 1920, 48000), 1);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps25, -1, 48000), -1);  // toward minus infinity
  EXPECT_EQ(samples_to_frames(FrameRate::Fps29_97, 2882880, 48000), 1800);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps25, 12345, 0), 0);
  // At 1 Hz each sample lasts 120 frames, so the frame count overflows. This direction answers 0
  // where frames_to_samples would hold at the limit.
  EXPECT_EQ(samples_to_frames(FrameRate::Fps120, kI64Max, 1), 0);  // out of range gives 0
  // A frame starts at its rounded start sample: frame 1 at 23.976 fps and
  // 44100 Hz starts at 1839 (1839.34 rounded down), frame 17982 at 29.97 fps
  // and 48000 Hz at 28799971 (28799971.2).
  EXPECT_EQ(samples_to_frames(FrameRate::Fps23_976, 1838, 44100), 0);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps23_976, 1839, 44100), 1);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps29_97Drop, 28799970, 48000), 17981);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps29_97Drop, 28799971, 48000), 17982);
  // The frame lengths here are mostly fractional, so plain floor division would put some
  // rounded-down starts in the previous frame. Fps25 also gives whole lengths, for example 1920
  // samples at 48000 Hz.
  for (const FrameRate rate : {FrameRate::Fps23_976, FrameRate::Fps29_97, FrameRate::Fps59_94Drop,
                               FrameRate::Fps119_88, FrameRate::Fps25}) {
    for (std::uint32_t sr : {44100u, 48000u, 96000u, 22050u}) {
      for (std::int64_t f = -3000; f < 3000; ++f) {
        const std::int64_t start = frames_to_samples(rate, f, sr);
        ASSERT_EQ(samples_to_frames(rate, start, sr), f) << frame_rate_name(rate) << " " << sr << " " << f;
        // Together with the line above this pins the boundary to one sample: the start belongs to
        // f and the sample before it to f - 1, for negative frames too.
        ASSERT_EQ(samples_to_frames(rate, start - 1, sr), f - 1) << frame_rate_name(rate) << " " << sr << " " << f;
      }
    }
  }
}

// Independent drop-frame labelling: count frames up one by one, skipping the
// first `drop` labels of every minute except each tenth.
TEST(DropFrame, MatchesCountedLabelsOverTwoHours) {
  for (const FrameRate rate : {FrameRate::Fps29_97Drop, FrameRate::Fps59_94Drop}) {
    const std::int64_t fps = frame_rate_nominal(rate);
    const std::int64_t drop = frame_rate_drop_count(rate);
    std::int64_t h = 0, m = 0, s = 0, f = 0;
    // An hour at 29.97 drop has 108000 - 2 × 54 = 107892 frames, as 54 of its 60 minutes skip two
    // labels. At 59.94 drop it has 216000 - 4 × 54 = 215784, which is 2 × 107892, so the same
    // product covers two hours at the first rate and one at the second. The few extra frames carry
    // the count past the last hour change.
    const std::int64_t total = fps == 30 ? 2 * 107892 + 77 : 107892 * 2 + 55;
    for (std::int64_t frame = 0; frame < total; ++frame) {
      const TimecodeFields got = TimecodeFields::from_frames(frame, rate);
      ASSERT_EQ(got, (TimecodeFields{h, m, s, f, false})) << frame_rate_name(rate) << " frame " << frame;
      // Turning the label back into samples must undo the skipped labels, otherwise it would drift
      // by two or four frames for each dropped minute.
      ASSERT_EQ(got.to_samples(rate, 48000), frames_to_samples(rate, frame, 48000)) << frame;
      if (++f == fps) {
        f = 0;
        if (++s == 60) {
          s = 0;
          if (++m == 60) {
            m = 0;
            ++h;
          }
          // This must follow the minute carry, because the minute being entered decides. After
          // 00:00:59;29 (frame 1799) m becomes 1 and f starts at 2, so frame 1800 is 00:01:00;02;
          // on entering minute 10, or minute 0 of a new hour, f stays 0.
          if (m % 10 != 0) f = drop;
        }
      }
    }
  }
}

TEST(DropFrame, BoundaryTexts) {
  const TempoMap map = TempoMap::default_map();
  // The frame goes through samples first, so these texts also depend on rounding. Frame 17982
  // starts at 28799971.2, is passed as 28799971, and must still read as 17982.
  const auto tc = [&](std::int64_t frame, FrameRate rate) {
    return format_position(frames_to_samples(rate, frame, 48000), TimeFormat::Timecode, 48000, map, rate, 0, 0);
  };
  EXPECT_EQ(tc(1799, FrameRate::Fps29_97Drop), "00:00:59;29");
  EXPECT_EQ(tc(1800, FrameRate::Fps29_97Drop), "00:01:00;02");
  // Ten minutes hold 18000 labels less 9 × 2 skipped ones, which makes 17982 frames, and the tenth
  // minute itself skips none.
  EXPECT_EQ(tc(17982, FrameRate::Fps29_97Drop), "00:10:00;00");
  EXPECT_EQ(tc(17981, FrameRate::Fps29_97Drop), "00:09:59;29");
  EXPECT_EQ(tc(107892, FrameRate::Fps29_97Drop), "01:00:00;00");
  EXPECT_EQ(tc(3600, FrameRate::Fps59_94Drop), "00:01:00;04");
  EXPECT_EQ(tc(35964, FrameRate::Fps59_94Drop), "00:10:00;00");
  // Without drop the same frame is labelled a plain 60 seconds, and a colon instead of a semicolon
  // precedes the frames.
  EXPECT_EQ(tc(1800, FrameRate::Fps29_97), "00:01:00:00");
  // A negative position is the label of its magnitude with a minus in front; the skipped labels
  // are not counted backwards from zero.
  EXPECT_EQ(tc(-1800, FrameRate::Fps29_97Drop), "-00:01:00;02");

  const auto parsed = parse_position("00:01:00;02", TimeFormat::Timecode, 48000, map, FrameRate::Fps29_97Drop, 0, 0);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, 2882880);
  EXPECT_EQ(samples_to_frames(FrameRate::Fps29_97Drop, *parsed, 48000), 1800);
}

TEST(ParseTimecode, Fields) {
  const struct {
    const char* text;
    // Fields are filled from the right, so "5" is five frames and "2:3" is two seconds and three
    // frames. Values are kept as typed, even 75 minutes or 40 frames, and the last member is the
    // sign, which survives "-0" although the fields are all zero.
    TimecodeFields fields;
  } ok[] = {
      {"01:01:01:01", {1, 1, 1, 1, false}},  {"1:1:1:1", {1, 1, 1, 1, false}},  {"01.01.01.01", {1, 1, 1, 1, false}},
      {"01;01;01;01", {1, 1, 1, 1, false}},  {"5", {0, 0, 0, 5, false}},        {"2:3", {0, 0, 2, 3, false}},
      {"-00:00:01:00", {0, 0, 1, 0, true}},  {"  0:75:0:40 ", {0, 75, 0, 40, false}},
      {"1: 2 :+3", {0, 1, 2, 3, false}},     {"-0", {0, 0, 0, 0, true}},
  };
  for (const auto& c : ok) {
    const auto r = parse_timecode(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.fields) << c.text;
  }
  // A minus is accepted once and only at the front, a space does not separate fields, empty fields
  // and a fifth field are refused, and a number too large for 64 bits is an error and not clamped.
  for (const char* bad : {"00:00:-1", "1:2:3:4:5", "", "1::2", "a", "1:2x", "--1", "99999999999999999999", "1 2"}) {
    const auto r = parse_timecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, "timecode");
    EXPECT_EQ(r.error().message(), fmt::format("cannot parse `{}` as a timecode value", bad));
  }
}

// One row of the formatting table. tc_start is in samples and ff_start in frames: 172800000
// samples at 48000 Hz are one hour, and 35 frames are 2 feet of 16 frames plus 3.
struct FormatCase {
  std::int64_t pos;
  TimeFormat format;
  std::uint32_t sr;
  FrameRate rate;
  std::int64_t tc_start;
  std::int64_t ff_start;
  const char* text;
};

TEST(FormatPosition, Table) {
  // In the default map a bar has four beats of 24000 samples at 48000 Hz, and a beat has 960 ticks
  // of 25 samples. So 24250 is beat 2, tick 10, and -25 is the last tick of bar 0.
  const TempoMap map = TempoMap::default_map();
  // Sample rate 0 counts as 1 for Min:Secs (12345 reads as 205:45) but gives frame 0 for timecode
  // and feet+frames. Min:Secs and timecode put a sign before the magnitude, while feet+frames
  // floors the feet: frame -1 is -1+15, meaning -16 + 15. In the kI64Min row the count of
  // milliseconds is held at 9223372036854775807, and in the kI64Max row adding the start stays at
  // the limit.
  const FormatCase cases[] = {
      {96000, TimeFormat::BarsBeats, 48000, FrameRate::Fps25, 0, 0, "2| 1| 000"},
      {0, TimeFormat::BarsBeats, 48000, FrameRate::Fps25, 0, 0, "1| 1| 000"},
      {-25, TimeFormat::BarsBeats, 48000, FrameRate::Fps25, 0, 0, "0| 4| 959"},
      {24250, TimeFormat::BarsBeats, 48000, FrameRate::Fps25, 999, 999, "1| 2| 010"},
      {2952000, TimeFormat::MinSecs, 48000, FrameRate::Fps25, 0, 0, "1:01.500"},
      {-1, TimeFormat::MinSecs, 48000, FrameRate::Fps25, 0, 0, "-0:00.000"},
      {48000LL * 3600 * 2, TimeFormat::MinSecs, 48000, FrameRate::Fps25, 0, 0, "120:00.000"},
      {12345, TimeFormat::MinSecs, 0, FrameRate::Fps25, 0, 0, "205:45.000"},
      {kI64Min, TimeFormat::MinSecs, 1, FrameRate::Fps25, 0, 0, "-153722867280912:55.807"},
      {0, TimeFormat::Timecode, 48000, FrameRate::Fps25, 172800000, 0, "01:00:00:00"},
      {-1, TimeFormat::Timecode, 48000, FrameRate::Fps25, 0, 0, "-00:00:00:01"},
      {175729920, TimeFormat::Timecode, 48000, FrameRate::Fps25, 0, 0, "01:01:01:01"},
      {48000LL * 3600 * 30, TimeFormat::Timecode, 48000, FrameRate::Fps25, 0, 0, "30:00:00:00"},
      {5000, TimeFormat::Timecode, 0, FrameRate::Fps25, 0, 0, "00:00:00:00"},
      {kI64Max, TimeFormat::Timecode, 48000, FrameRate::Fps25, 1, 0, "53375995583:39:01:04"},
      {32000, TimeFormat::FeetFrames, 48000, FrameRate::Fps24, 0, 0, "1+00"},
      {-2000, TimeFormat::FeetFrames, 48000, FrameRate::Fps24, 0, 0, "-1+15"},
      {0, TimeFormat::FeetFrames, 48000, FrameRate::Fps24, 0, 35, "2+03"},
      {123, TimeFormat::FeetFrames, 0, FrameRate::Fps24, 0, 35, "2+03"},
      {-42, TimeFormat::Samples, 48000, FrameRate::Fps25, 7, 7, "-42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_position(c.pos, c.format, c.sr, map, c.rate, c.tc_start, c.ff_start), c.text)
        << c.pos << " " << time_format_name(c.format);
  }
}

TEST(FormatPositionSub, Lengths) {
  const TempoMap def = TempoMap::default_map();
  TempoMap waltz = TempoMap::default_map();
  ASSERT_TRUE(waltz.set_meter(0, 3, 4));
  // The second argument is a length and the first is where it starts. Lengths count bars and beats
  // from 0, so one bar is 1| 0| 000, where the position of the same sample reads 2| 1| 000.
  EXPECT_EQ(format_position_sub(0, 96000, TimeFormat::BarsBeats, 48000, def, FrameRate::Fps25), "1| 0| 000");
  // A negative length reads as zero in bars and beats.
  EXPECT_EQ(format_position_sub(1000, -500, TimeFormat::BarsBeats, 48000, def, FrameRate::Fps25), "0| 0| 000");
  // The meter decides how beats group: the same four beats are one bar and one beat in 3/4.
  EXPECT_EQ(format_position_sub(0, 96000, TimeFormat::BarsBeats, 48000, waltz, FrameRate::Fps25), "1| 1| 000");
  // 24250 samples are 970 ticks, one beat and ten ticks. Taking the second argument as an end
  // position would leave 24200 samples, or 968 ticks.
  EXPECT_EQ(format_position_sub(50, 24250, TimeFormat::BarsBeats, 48000, def, FrameRate::Fps25), "0| 1| 010");
  // The timecode start plays no part in a length.
  EXPECT_EQ(format_position_sub(999, 1920 * 26, TimeFormat::Timecode, 48000, def, FrameRate::Fps25), "00:00:01:01");
  EXPECT_EQ(format_position_sub(999, 2952000, TimeFormat::MinSecs, 48000, def, FrameRate::Fps25), "1:01.500");
  EXPECT_EQ(format_position_sub(999, 32000, TimeFormat::FeetFrames, 48000, def, FrameRate::Fps24), "1+00");
  EXPECT_EQ(format_position_sub(999, 5, TimeFormat::Samples, 48000, def, FrameRate::Fps24), "5");
}

// One row of the parsing table, with the start offsets in the same units as in FormatCase; here
// they are subtracted from what the text says.
struct ParseCase {
  const char* text;
  TimeFormat format;
  std::uint32_t sr;
  FrameRate rate;
  std::int64_t tc_start;
  std::int64_t ff_start;
  std::optional<std::int64_t> result;  // nothing: must fail
};

TEST(ParsePosition, Table) {
  const TempoMap map = TempoMap::default_map();
  constexpr auto BB = TimeFormat::BarsBeats;
  constexpr auto MS = TimeFormat::MinSecs;
  constexpr auto TC = TimeFormat::Timecode;
  constexpr auto FF = TimeFormat::FeetFrames;
  constexpr auto SM = TimeFormat::Samples;
  const std::optional<std::int64_t> fails;
  // Bars|Beats is lenient: missing fields default to the first beat and tick 0, empty ones are
  // skipped ("1||2" is bar 1, beat 2), low values are raised and a fourth field is ignored. Bar 0
  // is valid and lies one bar before zero, at -96000. The other formats are stricter: feet+frames
  // needs both numbers, and Samples drops commas and underscores but refuses a value past 64 bits.
  // With sample rate 0 the typed time becomes 0, though the timecode start is still subtracted.
  const ParseCase cases[] = {
      {"2|1|0", BB, 48000, FrameRate::Fps25, 0, 0, 96000},
      {"2.1.0", BB, 48000, FrameRate::Fps25, 0, 0, 96000},
      {"2 1 0", BB, 48000, FrameRate::Fps25, 0, 0, 96000},
      {"2| 1| 000", BB, 48000, FrameRate::Fps25, 0, 0, 96000},
      {" 2 ", BB, 48000, FrameRate::Fps25, 0, 0, 96000},
      {"1|0|-5", BB, 48000, FrameRate::Fps25, 0, 0, 0},
      {"1||2", BB, 48000, FrameRate::Fps25, 0, 0, 24000},
      {"1|2|3|99", BB, 48000, FrameRate::Fps25, 0, 0, 24075},
      {"0", BB, 48000, FrameRate::Fps25, 0, 0, -96000},
      {"", BB, 48000, FrameRate::Fps25, 0, 0, fails},
      {"a|1", BB, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1|2|x", BB, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1:30", MS, 48000, FrameRate::Fps25, 0, 0, 4320000},
      {"-0:01.5", MS, 48000, FrameRate::Fps25, 0, 0, -72000},
      {"90", MS, 48000, FrameRate::Fps25, 0, 0, 4320000},
      {" 1 : 30 ", MS, 48000, FrameRate::Fps25, 0, 0, 4320000},
      {"1.5e1", MS, 48000, FrameRate::Fps25, 0, 0, 720000},
      {".5", MS, 48000, FrameRate::Fps25, 0, 0, 24000},
      {"-0", MS, 48000, FrameRate::Fps25, 0, 0, 0},
      {"0:-0", MS, 48000, FrameRate::Fps25, 0, 0, 0},
      {"1:30", MS, 0, FrameRate::Fps25, 0, 0, 0},
      {"1:-5", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"-1:-5", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"inf", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"nan", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1e400", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1:xx", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"- 5", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"0x10", MS, 48000, FrameRate::Fps25, 0, 0, fails},
      {"01:01:01:01", TC, 48000, FrameRate::Fps25, 0, 0, 175729920},
      {"1:1:1:1", TC, 48000, FrameRate::Fps25, 0, 0, 175729920},
      {"01.01.01.01", TC, 48000, FrameRate::Fps25, 0, 0, 175729920},
      {"01;01;01;01", TC, 48000, FrameRate::Fps25, 0, 0, 175729920},
      {"-00:00:01:00", TC, 48000, FrameRate::Fps25, 0, 0, -48000},
      {"5", TC, 48000, FrameRate::Fps25, 0, 0, 9600},
      {"01:00:00:00", TC, 48000, FrameRate::Fps25, 172800000, 0, 0},
      {"01:00:00:00", TC, 0, FrameRate::Fps25, 172800000, 0, -172800000},
      {"00:00:-1", TC, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1:2:3:4:5", TC, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1+00", FF, 48000, FrameRate::Fps24, 0, 0, 32000},
      {"-1+15", FF, 48000, FrameRate::Fps24, 0, 0, -2000},
      {" 2 + 3 ", FF, 48000, FrameRate::Fps24, 0, 35, 0},
      {"1+00", FF, 0, FrameRate::Fps24, 0, 0, 0},
      {"1", FF, 48000, FrameRate::Fps24, 0, 0, fails},
      {"+5", FF, 48000, FrameRate::Fps24, 0, 0, fails},
      {"1+", FF, 48000, FrameRate::Fps24, 0, 0, fails},
      {"1+-", FF, 48000, FrameRate::Fps24, 0, 0, fails},
      {"1,234_567", SM, 48000, FrameRate::Fps25, 0, 0, 1234567},
      {"+5", SM, 48000, FrameRate::Fps25, 99, 99, 5},
      {"-9223372036854775808", SM, 48000, FrameRate::Fps25, 0, 0, kI64Min},
      {"9223372036854775808", SM, 48000, FrameRate::Fps25, 0, 0, fails},
      {"-", SM, 48000, FrameRate::Fps25, 0, 0, fails},
      {"1.5", SM, 48000, FrameRate::Fps25, 0, 0, fails},
  };
  for (const auto& c : cases) {
    const auto r = parse_position(c.text, c.format, c.sr, map, c.rate, c.tc_start, c.ff_start);
    const std::string what = fmt::format("`{}` as {}", c.text, time_format_name(c.format));
    if (c.result) {
      // The fatal form is needed because the next line dereferences r. The message may call
      // r.error() since it is evaluated only when the check fails, and the failing branch below
      // uses *r in the same way.
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_EQ(*r, *c.result) << what;
    } else {
      ASSERT_FALSE(r) << what << " gave " << *r;
      EXPECT_EQ(r.error().tag, TimeValueError::Tag::Parse) << what;
      EXPECT_EQ(r.error().kind, time_format_kind_name(c.format)) << what;
    }
  }
  // The error quotes the text without its surrounding spaces and names the format the way users
  // see it.
  const auto err = parse_position("  1:xx ", MS, 48000, map, FrameRate::Fps25, 0, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "cannot parse `1:xx` as a Min:Secs value");
}

TEST(ParsePosition, RoundTripsFormattedText) {
  TempoMap map = TempoMap::default_map();
  // Tick 7680 is eight beats in, the start of bar 3, so both changes fall on a bar line.
  ASSERT_TRUE(map.set_tempo(7680, 90.0));
  ASSERT_TRUE(map.set_meter(7680, 7, 8));
  for (const FrameRate rate : {FrameRate::Fps25, FrameRate::Fps29_97Drop, FrameRate::Fps23_976}) {
    // The frames sit on both sides of the drop-frame minute change, on the ten-minute mark, and
    // below zero.
    for (std::int64_t frame : {0LL, 1LL, 1799LL, 1800LL, 17982LL, 123456LL, -5LL}) {
      const std::int64_t pos = frames_to_samples(rate, frame, 48000);
      for (const TimeFormat f : {TimeFormat::Timecode, TimeFormat::FeetFrames, TimeFormat::Samples}) {
        const std::string text = format_position(pos, f, 48000, map, rate, 1000, 3);
        const auto back = parse_position(text, f, 48000, map, rate, 1000, 3);
        ASSERT_TRUE(back) << text;
        // Timecode and feet+frames are frame-accurate; the start offsets of
        // 1000 samples / 3 frames must cancel.
        if (f == TimeFormat::Samples) {
          EXPECT_EQ(*back, pos) << text;
        } else {
          // Text is compared here instead of samples, because 1000 samples are not a whole number
          // of frames. At 25 fps position 0 reads as frame 0, which parses back to -1000, and that
          // formats as frame 0 again.
          EXPECT_EQ(format_position(*back, f, 48000, map, rate, 1000, 3), text);
        }
      }
    }
  }
  // A 7/8 bar is 7 × 480 = 3360 ticks, so the last two ticks are the next bar line and a point two
  // eighths into that bar. Whole ticks are used because the text holds nothing finer, which lets
  // the sample position come back exactly.
  for (std::int64_t tick : {0LL, 960LL, 7680LL, 7680LL + 3360LL, 7680LL + 480LL * 9}) {
    const std::int64_t pos = tick_to_sample(map, tick, 48000);
    const std::string text = format_position(pos, TimeFormat::BarsBeats, 48000, map, FrameRate::Fps25, 0, 0);
    EXPECT_EQ(parse_position(text, TimeFormat::BarsBeats, 48000, map, FrameRate::Fps25, 0, 0), pos) << text;
  }
}

TEST(ParseTimeFormat, Names) {
  const struct {
    const char* text;
    // Underscore names must match exactly, while display names such as Bars|Beats ignore case.
    // Nothing is trimmed, so " Samples" is refused.
    std::optional<TimeFormat> format;
  } cases[] = {
      {"bars_beats", TimeFormat::BarsBeats},  {"Bars|Beats", TimeFormat::BarsBeats}, {"bars|BEATS", TimeFormat::BarsBeats},
      {"min_secs", TimeFormat::MinSecs},      {"MIN:SECS", TimeFormat::MinSecs},    {"TIMECODE", TimeFormat::Timecode},
      {"feet_frames", TimeFormat::FeetFrames}, {"feet+frames", TimeFormat::FeetFrames},
      {"Samples", TimeFormat::Samples},       {"BARS_BEATS", std::nullopt},          {"Min_Secs", std::nullopt},
      {" Samples", std::nullopt},             {"BarsBeats", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_format(c.text), c.format) << c.text;
  // The cast relies on the enum values running from 0 to kTimeFormatCount - 1 without gaps; a new
  // format must keep that and have a name that can be looked up again.
  for (std::size_t i = 0; i < kTimeFormatCount; ++i) {
    const auto f = static_cast<TimeFormat>(i);
    EXPECT_EQ(time_format_from_name(time_format_name(f)), f);
  }
}

}  // namespace
}  // namespace time_format_test
}  // namespace ostrel::timebase
