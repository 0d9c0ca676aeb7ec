// Instrument and Sampler commands: instruments chosen and set by parameter,
// audio files of five formats made by ffmpeg loaded as Sampler samples
// (channels and frames checked against ffprobe), files declaring more than
// the sample budget refused before decoding, and the sample cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "event_fixture.hpp"
#include "ostrel/engine/file_access.hpp"

namespace ostrel::engine {
namespace instrument_sampler_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// Members initialise in declaration order, so `s` has to stay first: each add_track call below it
// adds to that session and keeps the id the tests look the track up by.
struct InstrumentSession {
  model::Session s = model::default_session();
  std::uint64_t keys = add_track(s, model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Keys");
  std::uint64_t pads = add_track(s, model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Pads");
  std::uint64_t audio = add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, "Vox");
};

TEST(InstrumentCommands, SetsAnInstrumentWithClampedParameters) {
  InstrumentSession f;
  Engine e(f.s);
  // Two tracks are named but only the first is given the instrument: the answer carries the id of
  // Keys, and Pads is still without one at the end of this block.
  EXPECT_EQ(run_cmd(e, "mix.instrument",
                    {{"tracks", {"Keys", "Pads"}},
                     {"plugin", "subtractive_synth"},
                     {"params", {{"cutoff", 99999}, {"osc1_wave", 2.4}}}}),
            (json{{"track", f.keys}, {"plugin", "subtractive_synth"}}));
  // This refers into the session the engine holds, so it is read before the next command; the
  // checks after that look the instrument up again.
  const auto& inst = *e.session().track_by_id(f.keys)->instrument;
  EXPECT_EQ(inst.plugin, "subtractive_synth");
  EXPECT_EQ(inst.preset, "<default settings>");
  EXPECT_EQ(inst.params.at("cutoff"), 20000.0f);
  // A stepped parameter goes to the nearest whole step, so 2.4 becomes 2; the loop_mode of 1.6 in
  // a later test becomes 2 in the same way.
  EXPECT_EQ(inst.params.at("osc1_wave"), 2.0f);
  EXPECT_EQ(inst.params.at("level"), -6.0f);  // every other parameter at its default
  // The whole set of 19 is stored although the command gave two values, so later code can look up
  // a parameter that was never set.
  EXPECT_EQ(inst.params.size(), 19u);
  EXPECT_FALSE(e.session().track_by_id(f.pads)->instrument.has_value());

  // The answer reports the value that was stored, not the one asked for: 150 is cut to 100.
  EXPECT_EQ(run_cmd(e, "mix.instrument_param", {{"track", "Keys"}, {"param", "resonance"}, {"value", 150}}),
            (json{{"track", f.keys}, {"param", "resonance"}, {"value", 100.0}}));
  EXPECT_EQ(e.session().track_by_id(f.keys)->instrument->params.at("resonance"), 100.0f);
  // One undo takes back only the single parameter change. The instrument stays, with resonance at
  // the 20 it had from the defaults.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().track_by_id(f.keys)->instrument->params.at("resonance"), 20.0f);
}

TEST(InstrumentCommands, RefusalsNameWhatIsWrong) {
  InstrumentSession f;
  // Pads holds an insert that is not built in, which the last case needs, while Keys stays empty
  // for the case where the track has no instrument.
  model::Insert clap;
  clap.plugin = "clap:org.example.synth";
  f.s.track_by_id(f.pads)->instrument = clap;
  Engine e(f.s);
  struct Case {
    const char* command;
    json params;
    const char* error;
  };
  // The first case has two mistakes, an unknown plugin and a stray field, and the field is the one
  // reported. A `plugin` of the wrong type gets the same answer as a missing one.
  const Case cases[] = {
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "nope"}, {"volume", 3}},
       "unknown field `volume`: an instrument's parameters go in `params` ({id: value}), or one at a time in "
       "mix.instrument_param"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", 3}}, "`plugin` required"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "compressor"}}, "`compressor` is not an instrument"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "au:aumu:abcd:efgh"}}, "unknown plugin `au:aumu:abcd:efgh`"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "clap:org.example.synth"}},
       "unknown plugin `clap:org.example.synth`"},
      {"mix.instrument", {{"track", "Vox"}, {"plugin", "sampler"}}, "only instrument tracks have an instrument"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "sampler"}, {"params", 3}}, "`params` must be an object"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "sampler"}, {"params", {{"pitch", 1}}}},
       "`sampler` has no parameter `pitch`"},
      {"mix.instrument", {{"track", "Keys"}, {"plugin", "sampler"}, {"params", {{"level", "loud"}}}},
       "`level` must be a number"},
      {"mix.instrument_param", {{"track", "Keys"}, {"value", 1}}, "`param` required"},
      {"mix.instrument_param", {{"track", "Keys"}, {"param", "level"}, {"value", "1"}}, "`value` must be a number"},
      {"mix.instrument_param", {{"track", "Keys"}, {"param", "level"}, {"value", 1}}, "the track has no instrument"},
      {"mix.instrument_param", {{"track", "Pads"}, {"param", "level"}, {"value", 1}},
       "`clap:org.example.synth` is not a built-in instrument"},
  };
  // run_cmd gives a failure back as a string that starts with `!`, so the expected text is built
  // in that form from the command's name and the case's error.
  for (const auto& c : cases)
    EXPECT_EQ(run_cmd(e, c.command, c.params), fmt::format("!bad parameters for `{}`: {}", c.command, c.error))
        << c.params;
  // One engine serves all the cases, so this single comparison shows that no refused command left
  // anything behind, not even an empty instrument on Keys.
  EXPECT_EQ(e.session(), f.s);
}

// ---- Sampler ----

struct SamplerFiles : ::testing::Test {
  // This runs before the body of each test in the fixture. Tests that also need ffprobe or sox ask
  // for those themselves.
  void SetUp() override { OSTREL_REQUIRE_TOOL("ffmpeg"); }
  // GoogleTest builds a new fixture object for each test, so each has its own folder and names
  // such as tone.wav can be used again without a clash.
  ostrel::test::TempDir dir{"ostrel-sampler"};
};

// The frames ffprobe decodes from the first audio stream.
long long ffprobe_decoded_frames(const fs::path& file) {
  // ffprobe prints the sample count of each decoded frame on a line of its own. Their sum is what
  // really comes out of the decoder, not a length the container declares.
  auto r = ostrel::test::run("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " +
                             q(file));
  long long total = 0;
  std::istringstream lines(r.out);
  // Empty lines are passed over because std::stoll throws when it finds no number.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) total += std::stoll(line);
  // A failed run gives -1, which no real count can be, so it is not mistaken for a file that holds
  // no audio.
  return r.ok() ? total : -1;
}

// The session runs at 48000, so a load has to convert the rate: 1.5 seconds are 66150 frames in
// the file and 72000 once loaded.
TEST_F(SamplerFiles, FiveFormatsAt44100LoadAtTheSessionRate) {
  OSTREL_REQUIRE_TOOL("ffprobe");
  for (const char* ext : {"wav", "flac", "aiff", "ogg", "mp3"}) {
    SCOPED_TRACE(ext);
    const fs::path file = dir / fmt::format("tone.{}", ext);
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 -ar 44100 " + q(file)));
    const auto probed = probe_stream(file);
    ASSERT_TRUE(probed.has_value());
    // Lossy formats may decode to a few more or fewer frames than were encoded, so the expected
    // length starts from the decoded count and not from the 1.5 seconds asked for.
    const long long file_frames = ffprobe_decoded_frames(file);
    InstrumentSession f;
    Engine e(f.s);
    const json out = run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}});
    ASSERT_TRUE(out.is_object()) << out;
    EXPECT_EQ(out["channels"], (*probed)["channels"]);
    // One frame of slack allows for the converter rounding its output length another way than
    // std::round does here.
    EXPECT_NEAR(out["frames"].get<double>(), std::round(file_frames * 48000.0 / 44100.0), 1.0);
    EXPECT_EQ(out["sample_rate"], 48000);
    EXPECT_EQ(out["name"], "tone");
    // The answer's `source` is an id into the session's sources. The same id is stored as the
    // instrument's `sample`, which is how the track finds its audio.
    const model::Source* src = e.session().source_by_id(out["source"]);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->path, file.string());
    const auto& inst = *e.session().track_by_id(f.keys)->instrument;
    EXPECT_EQ(inst.plugin, "sampler");
    EXPECT_EQ(inst.sample, out["source"].get<std::uint64_t>());
    EXPECT_EQ(inst.params.size(), 19u);
  }
}

// What a load does depends on what the track holds. On Keys the synth gives way to a new Sampler,
// while on Pads the existing Sampler keeps the values the command does not mention.
TEST_F(SamplerFiles, ParametersAndTheInstrumentThatWasThere) {
  // The upper-case extension checks that the sample's name drops it whatever its case, leaving
  // `kick`.
  const fs::path file = dir / "kick.WAV";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=60:sample_rate=48000:duration=0.2 -f wav " + q(file)));
  InstrumentSession f;
  f.s.track_by_id(f.keys)->instrument = model::Insert{.plugin = "subtractive_synth"};
  model::Insert sampler{.plugin = "sampler"};
  sampler.params = {{"decay", 900.0f}, {"level", -3.0f}};
  f.s.track_by_id(f.pads)->instrument = sampler;
  Engine e(f.s);
  // Each value meets another rule: loop_mode 1.6 goes to the whole step 2, root_note 60.5 keeps
  // its fraction, and attack 0 is raised to its minimum of 0.1.
  const json params = {{"loop_mode", 1.6}, {"root_note", 60.5}, {"attack", 0}};
  const json out = run_cmd(e, "mix.sampler_load", {{"tracks", {"Keys", "Pads"}}, {"path", file.string()}, {"params", params}});
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["name"], "kick");
  EXPECT_EQ(out["track"], f.keys);
  const auto& fresh = e.session().track_by_id(f.keys)->instrument->params;
  EXPECT_EQ(fresh.at("loop_mode"), 2.0f);
  EXPECT_EQ(fresh.at("root_note"), 60.5f);
  EXPECT_EQ(fresh.at("attack"), 0.1f);
  EXPECT_EQ(fresh.at("decay"), 300.0f);  // a fresh Sampler starts from the defaults
  // Pads was named second, so the first load passed it by and its Sampler still has no sample.
  EXPECT_FALSE(e.session().track_by_id(f.pads)->instrument->sample.has_value());

  ASSERT_TRUE(e.execute("mix.sampler_load", {{"track", "Pads"}, {"path", file.string()}, {"params", params}}));
  const auto& kept = e.session().track_by_id(f.pads)->instrument->params;
  EXPECT_EQ(kept.at("decay"), 900.0f);  // a Sampler already there keeps its other values
  EXPECT_EQ(kept.at("loop_mode"), 2.0f);

  EXPECT_EQ(run_cmd(e, "mix.sampler_clear", {{"track", "Pads"}}),
            (json{{"cleared", *e.session().track_by_id(f.pads)->instrument->sample}, {"track", f.pads}}));
  // Clearing a Sampler that is already empty succeeds and answers null, so callers need not check
  // first.
  EXPECT_EQ(run_cmd(e, "mix.sampler_clear", {{"track", "Pads"}}), (json{{"cleared", nullptr}, {"track", f.pads}}));
  // Only the sample goes; the parameters stay for the next one loaded.
  EXPECT_EQ(e.session().track_by_id(f.pads)->instrument->params.at("decay"), 900.0f);
}

TEST_F(SamplerFiles, RefusalsInTheirOrder) {
  const fs::path file = dir / "tone.wav";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.1 " + q(file)));
  const fs::path text = dir / "notes.wav";
  ostrel::test::write_text(text, "not audio at all");
  // With a duration of 0 ffmpeg writes a file that can be opened but holds no frames, which is a
  // different refusal from a file that is not audio.
  const fs::path silent = dir / "empty.wav";
  ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=r=48000:cl=mono -t 0 " + q(silent)));
  InstrumentSession f;
  // The drum synth lets sampler_clear be tried on an instrument track whose instrument is
  // something other than the Sampler.
  f.s.track_by_id(f.pads)->instrument = model::Insert{.plugin = "drum_synth"};
  Engine e(f.s);
  struct Case {
    const char* command;
    json params;
    std::string error;
  };
  // Refusals of the parameters carry this prefix. Those caused by the file itself do not: they
  // start with the path, or with just the file name once its contents are the trouble.
  const std::string bad_load = "bad parameters for `mix.sampler_load`: ";
  const Case cases[] = {
      {"mix.sampler_load", {{"track", "Keys"}}, bad_load + "`path` required"},
      {"mix.sampler_load", {{"track", "Vox"}, {"path", file.string()}}, bad_load + "only instrument tracks have a sampler"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}, {"params", {1}}},
       bad_load + "`params` must be an object"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}, {"params", {{"pitch", 1}}}},
       bad_load + "the sampler has no parameter `pitch`"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}, {"params", {{"level", "x"}}}},
       bad_load + "`level` must be a number"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", (dir / "missing.wav").string()}},
       (dir / "missing.wav").string() + ": No such file or directory (os error 2)"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", dir.path().string()}},
       dir.path().string() + ": not a regular file"},
      {"mix.sampler_load", {{"track", "Keys"}, {"path", silent.string()}}, "empty.wav: no audio"},
      {"mix.sampler_clear", {{"track", "Pads"}},
       "bad parameters for `mix.sampler_clear`: the track's instrument is not the sampler"},
      {"mix.sampler_clear", {{"track", "Vox"}},
       "bad parameters for `mix.sampler_clear`: only instrument tracks have a sampler"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_cmd(e, c.command, c.params), "!" + c.error) << c.params;
  // Only the start of this message is checked, which is why it stands outside the table: it has to
  // name the file, and the wording after that is left open.
  const json garbage = run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", text.string()}});
  EXPECT_TRUE(garbage.get<std::string>().starts_with("!notes.wav: ")) << garbage;
  EXPECT_EQ(e.session(), f.s);
}

// A FLAC file whose STREAMINFO declares one stereo frame more than the
// budget holds at 48 kHz (115200000 frames, as ten minutes of 192 kHz stereo)
// while holding one second: refused from the declaration, before its audio
// is decoded. The same file declaring its true length loads.
// Mend (issue 34): the declared frame count is checked before anything is decoded.
TEST_F(SamplerFiles, AFileDeclaringTooMuchIsRefusedBeforeDecoding) {
  const fs::path file = dir / "long.flac";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 " + q(file)));
  auto bytes = ostrel::test::read_bytes(file);
  // The size check makes sure bytes 18 to 25 exist before they are changed. The marker makes sure
  // this is a plain FLAC stream, where STREAMINFO comes first and the field sits at that fixed
  // place.
  ASSERT_TRUE(bytes.size() > 26 && std::memcmp(bytes.data(), "fLaC", 4) == 0);
  auto declare = [&](std::uint64_t frames) {
    // STREAMINFO's total-samples field: the low 36 bits of bytes 18..25.
    std::uint64_t word = 0;
    // FLAC stores its numbers with the highest byte first, so the eight bytes are shifted in from
    // the left.
    for (int i = 18; i < 26; ++i) word = (word << 8) | bytes[i];
    // The mask keeps the upper 28 bits, which hold the sample rate, channel count and bit depth.
    // `frames` must stay below 2^36 or it would spill into them.
    word = (word & ~((std::uint64_t{1} << 36) - 1)) | frames;
    // The bytes go back from the lowest up. For 48000, which is 0xBB80, byte 25 becomes 0x80 and
    // byte 24 becomes 0xBB.
    for (int i = 25; i >= 18; --i, word >>= 8) bytes[i] = static_cast<std::uint8_t>(word & 0xFF);
    ostrel::test::write_bytes(file, bytes);
  };
  InstrumentSession f;
  Engine e(f.s);
  // At 48 kHz the limit of 115200000 frames is 2400 seconds, so the file claims just over forty
  // minutes while its audio lasts one second.
  declare(115200001);
  EXPECT_EQ(run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}}),
            "!long.flac: too long for a sample (ten minutes of 192 kHz stereo at most)");
  // Only the declared length differs from the refused file, so a load that now succeeds shows the
  // refusal came from that field alone.
  declare(48000);
  EXPECT_EQ(run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", file.string()}})["frames"], 48000);
}

TEST_F(SamplerFiles, PathsGoThroughTheFileAccessPolicy) {
  const fs::path allowed = dir / "allowed";
  const fs::path other = dir / "other";
  fs::create_directories(allowed);
  fs::create_directories(other);
  // Both files have the same name and the same audio, so the folder is the only thing that can
  // decide between them.
  for (const auto& folder : {allowed, other})
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.1 " + q(folder / "s.wav")));
  auto policy = remote_request_policy({allowed}, {allowed});
  // The policy holds for this thread while `scope` lives, so it needs a name: an unnamed temporary
  // would end on this very line and the commands would run without it.
  ScopedThreadPolicy scope(ThreadPolicy::with(policy.policy));
  InstrumentSession f;
  Engine e(f.s);
  EXPECT_TRUE(run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", (allowed / "s.wav").string()}}).is_object());
  const json refused = run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", (other / "s.wav").string()}});
  ASSERT_TRUE(refused.is_string());
  EXPECT_NE(refused.get<std::string>().find("s.wav"), std::string::npos) << refused;
  // The one source is that of the allowed load; the refused one must not leave a source behind.
  EXPECT_EQ(e.session().sources.size(), 1u);
}

// The RMS level of one channel of a file between 0.25 s and 0.75 s, as sox
// decodes it (the note has passed its attack by then).
double sox_channel_rms(const fs::path& file, int channel) {
  // sox numbers channels from 1, and the second figure given to trim is a length: 0.25 seconds in,
  // take 0.5. The samples arrive on standard output as raw 32-bit floats.
  auto r = ostrel::test::run("sox " + q(file) + " -t f32 -e floating-point - remix " + std::to_string(channel) +
                             " trim 0.25 0.5");
  std::vector<float> x(r.out.size() / sizeof(float));
  // The output is held as text with no promise of float alignment, so the bytes are copied rather
  // than read through a cast pointer.
  std::memcpy(x.data(), r.out.data(), x.size() * sizeof(float));
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  // No RMS level is below zero, so -1 marks output without samples and fails the caller's checks
  // instead of dividing by zero.
  return x.empty() ? -1.0 : std::sqrt(sum / double(x.size()));
}

// Shared decision: a mono Instrument track folds its instrument to one
// channel and pans it as a mono track, under the -3 dB law: a mono sample
// plays centred at pan 0, and fully on one side at -1 and +1.
TEST_F(SamplerFiles, AMonoInstrumentTrackPansAsAMonoTrack) {
  OSTREL_REQUIRE_TOOL("sox");
  const fs::path sample = dir / "tone.wav";
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 1 -b 24 " + q(sample) + " synth 1.5 sine 440 vol 0.5"));
  model::Session s = model::default_session();
  const auto keys = add_track(s, model::TrackKind::Instrument, model::ChannelFormat::Layout::Mono, "Keys");
  model::Note n{};
  n.pitch = 60;  // the sampler's root note: the sample plays as it is
  n.velocity = 127;
  n.length = 960 * 4;
  put_clip(s, keys, 0, 96000, model::MidiContent{model::Sequence{{n}, {}}});
  Engine e(s);
  ASSERT_TRUE(run_cmd(e, "mix.sampler_load", {{"track", "Keys"}, {"path", sample.string()}}).is_object());

  struct Row {
    double pan;
    double left, right;  // gains of the -3 dB law over the level at a full side
  };
  // This is about 0.708, the gain each side gets when the pan is at the centre.
  const double centre = std::pow(10.0, -3.0 / 20.0);
  // Levels are compared as ratios to this one, so the test does not depend on the Sampler's own
  // gain. The row for -1 therefore has to come first in the loop.
  std::optional<double> side;  // the level at a full side, from the -1 row
  for (const Row& row : {Row{-1.0, 1.0, 0.0}, Row{0.0, centre, centre}, Row{1.0, 0.0, 1.0}}) {
    SCOPED_TRACE(row.pan);
    ASSERT_TRUE(run_cmd(e, "mix.pan", {{"track", "Keys"}, {"pan", row.pan}}).is_object());
    const fs::path out = dir / fmt::format("bounce {}.wav", row.pan);
    // One second at 48 kHz is enough to cover the stretch from 0.25 to 0.75 seconds that
    // sox_channel_rms measures.
    const json bounced = run_cmd(e, "file.bounce_mix", {{"path", out.string()}, {"start", 0}, {"end", 48000}});
    ASSERT_TRUE(bounced.is_object()) << bounced;
    const double l = sox_channel_rms(out, 1), r = sox_channel_rms(out, 2);
    if (!side) side = l;
    // Without this floor a silent bounce would make the ratios below meaningless, as they divide
    // by this level.
    ASSERT_GT(*side, 0.05);
    EXPECT_NEAR(l / *side, row.left, 2e-3);
    EXPECT_NEAR(r / *side, row.right, 2e-3);
    // The ratios above allow 2e-3 on each side separately; this compares the two sides directly
    // and more tightly.
    if (row.pan == 0.0) {
      EXPECT_NEAR(l, r, 1e-4) << "a centred mono sample is equal on both sides";
    }
  }
}

}  // namespace
}  // namespace instrument_sampler_commands_test
}  // namespace ostrel::engine
