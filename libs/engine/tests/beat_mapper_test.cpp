// The Beat Mapper: sox-made click tracks give their tempo and beat times
// (checked against the clicks themselves and against `aubio tempo`), clips
// are separated at the beats, and the range, thinning and tempo rules hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_fixture.hpp"
#include "ostrel/engine/beat_map.hpp"

namespace ostrel::engine {
namespace beat_mapper_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// Noise bursts every 60/bpm seconds from kLead on, over a faint noise bed
// (aubio's beat tracker needs one), 48 kHz mono.
constexpr std::int64_t kLead = 12000;
// Three sox steps build the file: one burst padded to a full period, that piece repeated behind
// the lead, and the noise bed mixed under it. At 120 bpm the period is 0.5 s, so beat i starts at
// sample 12000 + i * 24000.
fs::path make_clicks(const fs::path& dir, int bpm, int count) {
  const double period = 60.0 / bpm;
  const fs::path burst = dir / "burst.wav", train = dir / "train.wav", bed = dir / "bed.wav";
  const fs::path out = dir / fmt::format("clicks{}.wav", bpm);
  // The padding follows the 20 ms burst, so the piece lasts one whole period and can be repeated
  // without a gap: 0.02 + 0.48 s at 120 bpm.
  EXPECT_TRUE(make_file(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth 0.02 whitenoise vol 0.8 fade 0 0.02 0.015 "
                                    "pad 0 {:.6f}",
                                    q(burst), period - 0.02)));
  // sox counts the extra plays in `repeat`, hence count - 1. The `s` suffix makes the pad a number
  // of samples, 0.25 s of lead, rather than seconds.
  EXPECT_TRUE(make_file(fmt::format("sox {} {} repeat {} pad {}s", q(burst), q(train), count - 1, kLead)));
  // The bed is as long as the click train: 12000 + 40 * 24000 = 972000 samples for 40 beats at 120
  // bpm.
  EXPECT_TRUE(make_file(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth {}s whitenoise vol 0.003", q(bed),
                                    kLead + std::int64_t(period * 48000) * count)));
  EXPECT_TRUE(make_file(fmt::format("sox -m {} {} {}", q(train), q(bed), q(out))));
  return out;
}

// `aubio tempo`'s reading of a file, or -1.
double aubio_tempo(const fs::path& file) {
  // atof takes the number at the start of the output and stops at the unit behind it. The -1 of a
  // failed run lies far outside the tolerance of the check that uses it.
  auto r = ostrel::test::run("aubio tempo -i " + q(file), true);
  return r.ok() ? std::atof(r.out.c_str()) : -1.0;
}

// The initialisers of `drums` and `keys` add their tracks to `s`, so `s` has to be declared before
// them.
struct BeatSession {
  model::Session s = model::default_session();
  std::uint64_t drums = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Drums");
  std::uint64_t keys = add_track(s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys");
  std::int64_t length = 0;

  // Both tracks get a clip over the same range, but the MIDI clip holds no notes: cuts in it can
  // come from nothing but the beats found on Drums.
  void load(const fs::path& file) {
    auto audio = decode_file(file);
    // Taken before the channels are moved into the source.
    length = static_cast<std::int64_t>(audio.frames());
    const auto src = add_source(s, std::move(audio.channels), "clicks");
    put_clip(s, drums, 0, length, model::AudioContent{src, 0});
    put_clip(s, keys, 0, length, model::MidiContent{});
  }
};

TEST(BeatMapper, ClickTracksGiveTheirTempoAndBeats) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("aubio");
  ostrel::test::TempDir dir("ostrel-beats");
  for (int bpm : {100, 120}) {
    SCOPED_TRACE(bpm);
    const int count = 40;
    const fs::path file = make_clicks(dir.path(), bpm, count);
    BeatSession f;
    f.load(file);
    Engine e(f.s);
    const json out = run_cmd(e, "event.beat_mapper",
                             {{"tracks", {"Drums", "Keys"}}, {"start", 0}, {"end", f.length}, {"set_tempo", true},
                              {"separate", true}});
    ASSERT_TRUE(out.is_object()) << out;
    // The division is exact for both tempos, 28800 samples at 100 bpm and 24000 at 120, so the
    // expected beat times gather no rounding error.
    const std::int64_t period = 48000 * 60 / bpm;
    ASSERT_EQ(out["count"], count) << out["beats"] << " " << out["bpm"];
    for (int i = 0; i < count; ++i)
      EXPECT_NEAR(out["beats"][i].get<double>(), double(kLead + i * period), 48.0) << "beat " << i;  // 1 ms
    EXPECT_NEAR(out["bpm"].get<double>(), bpm, 0.011);
    EXPECT_NEAR(out["bpm"].get<double>(), aubio_tempo(file), bpm * 0.01) << "aubio tempo";
    EXPECT_EQ(e.session().tempo.tempos.front().bpm, out["bpm"].get<double>());
    EXPECT_EQ(e.session().tempo.tempos.size(), 1u);  // replaced at tick 0, not added
    // Every beat cuts the audio clip and the MIDI clip alike.
    EXPECT_EQ(out["separated"], 2 * count);
    // The first beat lies inside the clip, at the end of the lead, so 40 cuts leave 41 pieces.
    EXPECT_EQ(clip_spans(e.session(), f.keys).size(), std::size_t(count + 1));
    // One undo has to take back the new tempo and the cuts in both tracks together. The engine
    // edits its own session, so `f.s` still holds the state from before the command.
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(e.session(), f.s);
  }
}

TEST(BeatMapper, RangeAndTargetRules) {
  BeatSession f;
  put_clip(f.s, f.keys, 0, 1000, model::MidiContent{});
  Engine e(f.s);
  struct Case {
    json params;
    std::string expect;
  };
  // Twenty minutes at 48 kHz are 1200 * 48000 = 57600000 samples: a range of exactly that length
  // is analysed, one sample more is refused.
  const Case cases[] = {
      {{{"track", "Keys"}, {"start", 48000}}, "!bad parameters for `event.beat_mapper`: select a range to analyse"},
      {{{"track", "Keys"}, {"start", 0}, {"end", 57600001}},
       "!bad parameters for `event.beat_mapper`: analyse at most 20 minutes at a time"},
      {{{"track", "Keys"}, {"start", 0}, {"end", 57600000}, {"separate", true}, {"set_tempo", true}},
       R"({"beats":[],"bpm":null,"count":0,"separated":0})"},
      {{{"tracks", {"Nope"}}, {"start", 0}, {"end", 10}}, "!bad parameters for `event.beat_mapper`: unknown track \"Nope\""},
      {{{"start", 0}, {"end", 10}}, "!bad parameters for `event.beat_mapper`: no tracks: pass `track`/`tracks` or "
                                    "select tracks"},
  };
  for (const auto& c : cases) {
    const json out = run_cmd(e, "event.beat_mapper", c.params);
    // A refusal comes back as a string that starts with `!`, an answer as a JSON object, so both
    // can be compared as text.
    EXPECT_EQ(out.is_string() ? out.get<std::string>() : out.dump(), c.expect) << c.params;
  }
  // One case asked for `set_tempo` but found no beats in the MIDI clip; without a tempo to set,
  // the tempo map has to stay as it was.
  EXPECT_EQ(e.session().tempo, f.s.tempo);
}

// Over 2000 beats: the list stops at 2000, the count and the cuts do not.
TEST(BeatMapper, ManyBeatsAreCountedAndCutInFull) {
  constexpr int kBeats = 2600;
  constexpr std::size_t kSpacing = 2400;  // 50 ms at 48 kHz
  // 2601 spacings of 2400 samples, about 130 s, well inside the 20 minute limit.
  std::vector<float> clicks(kBeats * kSpacing + kSpacing);
  // A xorshift generator with a fixed seed gives the same noise on every run. Its upper 24 bits
  // are scaled to the range from -1 up to 1, then to 0.002 of that.
  std::uint32_t x = 7;
  for (auto& v : clicks) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = 0.002f * (static_cast<float>(x >> 8) * 0x1p-23f - 1.0f);
  }
  // Click b starts at sample 1200 + b * 2400, so even the first beat cuts a piece off the clip.
  // The sign flips with each sample, and by the 200th the level has decayed to about e^-5, under 1
  // %.
  for (int b = 0; b < kBeats; ++b)
    for (std::size_t i = 0; i < 200; ++i)
      clicks[kSpacing / 2 + b * kSpacing + i] +=
          0.8f * std::exp(-static_cast<float>(i) / 40.0f) * ((i % 2) ? -1.f : 1.f);
  BeatSession f;
  // The length must be read before `clicks` is moved into the source.
  f.length = static_cast<std::int64_t>(clicks.size());
  const auto src = add_source(f.s, {std::move(clicks)}, "clicks");
  put_clip(f.s, f.drums, 0, f.length, model::AudioContent{src, 0});
  put_clip(f.s, f.keys, 0, f.length, model::MidiContent{});
  Engine e(f.s);
  const json out = run_cmd(e, "event.beat_mapper",
                           {{"tracks", {"Drums", "Keys"}}, {"start", 0}, {"end", f.length}, {"separate", true}});
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["count"], kBeats);
  EXPECT_EQ(out["beats"].size(), 2000u);
  EXPECT_EQ(out["separated"], 2 * kBeats);
  EXPECT_EQ(clip_spans(e.session(), f.drums).size(), std::size_t(kBeats + 1));
  EXPECT_EQ(clip_spans(e.session(), f.keys).size(), std::size_t(kBeats + 1));
}

TEST(BeatMap, ThinningAndTempoEstimate) {
  // 10 ms apart at 48 kHz: only the earlier is a beat (30 ms = 1440 samples).
  EXPECT_EQ(thin_beats({24480, 0, 24000, 1440, 1439}, 1440), (std::vector<std::int64_t>{0, 1440, 24000}));
  struct Case {
    std::vector<std::int64_t> beats;
    std::optional<double> bpm;
  };
  // A spacing gives 60 * 48000 / spacing bpm, which is then doubled or halved into range: 96000
  // samples give 30 and end at 120, 12000 give 240 and end at 120. The mean spacing of the uneven
  // case, 23333, would give 123.4 instead of 120. Fewer than two beats have no spacing, hence no
  // tempo.
  const Case cases[] = {
      {{0, 24000, 48000}, 120.0},  {{0, 96000, 192000}, 120.0},      {{0, 12000, 24000}, 120.0},
      {{5}, std::nullopt},         {{}, std::nullopt},               {{0, 28800, 57600, 86400}, 100.0},
      {{0, 20000, 44000, 70000}, 120.0},  // spacings 20000, 24000, 26000: the middle one
      {{0, 100, 200}, 112.5},      // 28800 bpm halved eight times
  };
  for (const auto& c : cases) {
    auto got = estimate_tempo(c.beats, 48000);
    ASSERT_EQ(got.has_value(), c.bpm.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.bpm, 1e-9);
    }
  }
}

}  // namespace
}  // namespace beat_mapper_test
}  // namespace ostrel::engine
