// Bounces checked against outside readers: ffprobe for the container,
// libebur128 for loudness and true peak, ffmpeg's astats for the sample
// peak, flac for FLAC streams and sox for summing stems.
#include "ostrel/engine/bounce.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <regex>

#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"

#ifdef OSTREL_HAVE_EBUR128
#include <ebur128.h>

namespace bounce_test {
#endif

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace test = ostrel::test;
namespace audio_io = ostrel::audio_io;
using Layout = model::ChannelFormat::Layout;

namespace {

// Session ranges here are counted in samples, so this is also one second: `3 * kRate` is 144000
// frames.
constexpr std::uint32_t kRate = 48000;

// Each further channel runs 17 samples ahead of the one before, about 56 degrees at 440 Hz, so a
// swap or a mix-up of channels changes the samples.
audio_io::DecodedAudio sine(double freq, double amp, std::size_t frames, std::size_t channels = 1) {
  audio_io::DecodedAudio a;
  a.sample_rate = kRate;
  a.channels.assign(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      a.channels[c][i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * (i + 17 * c) / kRate));
  return a;
}

// An Audio track playing `audio` from 0.
std::uint64_t audio_track(model::Session& s, const std::string& name, audio_io::DecodedAudio audio,
                          model::ChannelFormat format = Layout::Stereo) {
  const std::uint64_t t = *s.add_track(model::TrackKind::Audio, format, name);
  // Taken before `audio` is moved into the session's source; the clip below needs it.
  const std::int64_t frames = static_cast<std::int64_t>(audio.frames());
  const std::uint64_t src = *store_rendered_audio(s, name, std::move(audio), std::nullopt, model::FileFormat::Wav);
  model::Clip c;
  c.id = *s.new_id();
  c.name = name;
  c.start = 0;
  c.length = frames;
  c.content = model::AudioContent{src, 0};
  // The track is looked up by its id again here, after the source and the clip id have been added
  // to the session.
  s.track_by_id(t)->playlists[0].clips.push_back(c);
  return t;
}

// Three tracks of sines, panned and at different levels, 3 s long.
model::Session three_tracks() {
  // The sources differ in channel count, pan and level, so that a bounce of this session passes
  // through mono and stereo tracks, a pan and a fader.
  model::Session s = model::default_session();
  s.name = "My Song";
  audio_track(s, "Lead Vox", sine(440, 0.3, 3 * kRate, 2));
  auto bass = audio_track(s, "Bass", sine(110, 0.4, 3 * kRate), Layout::Mono);
  s.track_by_id(bass)->mixer.pan = {-0.4f};
  auto pad = audio_track(s, "Pad", sine(660, 0.25, 3 * kRate, 2));
  s.track_by_id(pad)->mixer.volume_db = -4.5f;
  return s;
}

// Dither is off unless a test asks for it, so that plain bounces can be compared sample by sample.
audio_io::EncodeOptions wav(audio_io::SampleEncoding e = audio_io::SampleEncoding::Int24, bool dither = false) {
  audio_io::EncodeOptions o;
  o.format = audio_io::FileFormat::Wav;
  o.encoding = e;
  o.dither = dither;
  return o;
}

tl::expected<BounceSummary, CommandError> bounce(const model::Session& s, const fs::path& target,
                                                 audio_io::EncodeOptions o, bool normalize = false,
                                                 bool fold_down = false, std::int64_t end = 3 * kRate) {
  // The job gets a shared copy of the session, so the caller's own stays untouched and may be used
  // for the next bounce. `run_to_end` does the steps and the finish in one call.
  auto job = bounce_mix(std::make_shared<model::Session>(s), target, 0, end, o, BounceSource::Main, 0, normalize,
                        fold_down);
  if (!job) return tl::unexpected(job.error());
  return job->run_to_end();
}

// ffmpeg's astats peak of the whole file, in dB.
std::optional<double> astats_peak_db(const fs::path& file) {
  // ffmpeg logs to stderr, hence the redirect. With the per-channel figures off, the first `Peak
  // level` found is the one for the whole file.
  auto r = run("ffmpeg -nostdin -hide_banner -i " + q(file) + " -af astats=measure_perchannel=none -f null - 2>&1");
  std::smatch m;
  static const std::regex peak(R"(Peak level dB: (-?[0-9.]+|-inf))");
  if (!std::regex_search(r.out, m, peak)) return std::nullopt;
  // Digital silence is printed as `-inf`; -1000 stands for it so that comparisons with a tolerance
  // still work.
  return m[1] == "-inf" ? -1000.0 : std::stod(m[1]);
}

// The order of a directory iterator is unspecified, so the names are sorted before tests compare
// them as lists.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks for `.part` anywhere in the name, while `part_files` below wants it at the end.
bool has_part_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".part") != std::string::npos) return true;
  return false;
}

// A small tmpfs for failures of the disk itself; none without the right.
struct SmallDisk {
  // Declare one after the TempDir that holds it: locals go in reverse order, so the disk is
  // unmounted before its mount point is deleted.
  fs::path path;
  bool mounted = false;
  SmallDisk(const fs::path& at, const std::string& size) : path(at) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  // Remounts the same tmpfs, so the files already on it stay readable while writes fail with
  // EROFS.
  bool read_only() { return ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  ~SmallDisk() {
    // The lazy unmount works even if something still has a file open on the disk.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

}  // namespace

TEST(Bounce, WritesTheFormatsChannelsAndLengthThatFfprobeReads) {
  OSTREL_REQUIRE_TOOL("ffprobe");
  test::TempDir dir;
  const model::Session s = three_tracks();
  struct Case {
    std::string file;
    audio_io::FileFormat format;
    audio_io::SampleEncoding encoding;
    std::string codec;
  };
  const std::vector<Case> cases = {
      {"mix.wav", audio_io::FileFormat::Wav, audio_io::SampleEncoding::Int24, "pcm_s24le"},
      {"mix16.wav", audio_io::FileFormat::Wav, audio_io::SampleEncoding::Int16, "pcm_s16le"},
      {"mixf.wav", audio_io::FileFormat::Wav, audio_io::SampleEncoding::Float32, "pcm_f32le"},
      {"mix.aif", audio_io::FileFormat::Aiff, audio_io::SampleEncoding::Int16, "pcm_s16be"},
      {"mix.flac", audio_io::FileFormat::Flac, audio_io::SampleEncoding::Int24, "flac"},
  };
  for (const auto& c : cases) {
    audio_io::EncodeOptions o;
    o.format = c.format;
    o.encoding = c.encoding;
    o.dither = true;
    // 100000 frames are no whole number of seconds, so a length rounded to seconds or to large
    // blocks would show.
    auto r = bounce(s, dir / c.file, o, false, false, 100000);
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().text();
    EXPECT_EQ(r->bytes, fs::file_size(dir / c.file)) << c.file;
    auto p = probe_stream(dir / c.file);
    ASSERT_TRUE(p.has_value()) << c.file;
    EXPECT_EQ((*p)["codec_name"], c.codec) << c.file;
    EXPECT_EQ((*p)["channels"], 2) << c.file;
    EXPECT_EQ((*p)["sample_rate"], "48000") << c.file;
    // Decoding to raw 32-bit floats and counting the bytes measures the audio itself, not the
    // length in the header: 100000 frames * 2 channels * 4 bytes = 800000.
    auto frames = run("ffmpeg -nostdin -v error -i " + q(dir / c.file) + " -f f32le - | wc -c");
    EXPECT_EQ(std::stoll(frames.out), 100000 * 2 * 4) << c.file;
  }
  if (test::have_oracle_tool("flac")) {
    auto t = run("flac -t -s " + q(dir / "mix.flac") + " 2>&1");
    EXPECT_TRUE(t.ok()) << t.out;
  }
  // The exact list also shows that no temporary file is left behind. A dot sorts before digits and
  // letters, which puts `mix.wav` ahead of `mix16.wav`.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"mix.aif", "mix.flac", "mix.wav", "mix16.wav", "mixf.wav"}));
}

TEST(Bounce, ASurroundMixKeepsItsMaskOrFoldsDownToStereo) {
  OSTREL_REQUIRE_TOOL("ffprobe");
  test::TempDir dir;
  model::Session s = three_tracks();
  // The output alone becomes 5.1; the tracks stay mono and stereo, and the file follows the
  // output's format.
  s.outputs.front().format = Layout::Surround51;
  ASSERT_TRUE(bounce(s, dir / "surround.wav", wav()).has_value());
  auto p = probe_stream(dir / "surround.wav");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["channels"], 6);
  EXPECT_EQ((*p)["duration_ts"], 3 * kRate);
  // The WAVE_FORMAT_EXTENSIBLE mask, read from the header as written.
  const auto bytes = test::read_bytes(dir / "surround.wav");
  // Chunks start after the 12 bytes of `RIFF`, size and `WAVE`. Each has a four-letter name and a
  // little-endian size, so the walk moves on by 8 plus that size until it meets `fmt `.
  std::size_t fmt = 12;
  while (fmt + 8 < bytes.size() && std::string(bytes.begin() + fmt, bytes.begin() + fmt + 4) != "fmt ")
    fmt += 8 + (bytes[fmt + 4] | bytes[fmt + 5] << 8 | bytes[fmt + 6] << 16 | bytes[fmt + 7] << 24);
  ASSERT_LT(fmt + 28, bytes.size());
  // The mask lies 20 bytes into the chunk's data, behind the 16 bytes of the basic format, the
  // extension size and the valid bits, each of the last two 2 bytes long. With the 8-byte chunk
  // header that makes offset 28.
  const std::uint32_t mask = bytes[fmt + 28] | bytes[fmt + 29] << 8 | bytes[fmt + 30] << 16 | bytes[fmt + 31] << 24;
  EXPECT_EQ(mask, model::ChannelFormat(Layout::Surround51).wave_channel_mask());
  // ffprobe calls the layout `5.1` when the surrounds are marked as back speakers and `5.1(side)`
  // when they are marked as side speakers; either will do, since the mask itself is checked above.
  const std::string layout = (*p).value("channel_layout", "");
  EXPECT_TRUE(layout == "5.1" || layout == "5.1(side)") << layout;

  // The same session again with the last flag, `fold_down`, set: two channels now, but the same
  // length.
  ASSERT_TRUE(bounce(s, dir / "folded.wav", wav(), false, true).has_value());
  auto folded = probe_stream(dir / "folded.wav");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ((*folded)["channels"], 2);
  EXPECT_EQ((*folded)["duration_ts"], 3 * kRate);
}

TEST(Bounce, ReportedLevelsAgreeWithLibebur128AndAstatsOnTheFile) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const model::Session s = three_tracks();
  // The levels in the summary have to match the file as written, so they are checked for a
  // dithered integer file and for a float file.
  for (auto encoding : {audio_io::SampleEncoding::Int24, audio_io::SampleEncoding::Float32}) {
    const fs::path file = dir / (encoding == audio_io::SampleEncoding::Int24 ? "mix24.wav" : "mixf.wav");
    auto r = bounce(s, file, wav(encoding, true));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto peak = astats_peak_db(file);
    ASSERT_TRUE(peak.has_value());
    EXPECT_NEAR(r->peak_db, *peak, 0.01);
#ifdef OSTREL_HAVE_EBUR128
    // Interleaved stereo, so half the number of samples is the number of frames libebur128 wants.
    const auto samples = ffmpeg_f32(file);
    ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(st, samples.data(), samples.size() / 2), EBUR128_SUCCESS);
    double lufs = 0, tp0 = 0, tp1 = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_true_peak(st, 0, &tp0);
    ebur128_true_peak(st, 1, &tp1);
    ebur128_destroy(&st);
    EXPECT_NEAR(r->loudness, lufs, 0.1);
    // libebur128 gives a linear true peak for each channel, so the larger one is converted to dB.
    // True peaks are estimated by oversampling and vary with the filter used, which is why the
    // tolerance is wider than for the sample peak.
    EXPECT_NEAR(r->true_peak_db, 20.0 * std::log10(std::max(tp0, tp1)), 0.3);
#else
    if (test::oracles_required()) ADD_FAILURE() << "libebur128 is missing";
#endif
  }
}

#ifdef OSTREL_HAVE_EBUR128
// libebur128's channel types for the speakers of the formats below.
std::vector<int> ebur128_types(Layout layout) {
  // The order is that of the channels in the file: left, right, centre, then the one at the back,
  // the same indices the test below uses. The rear centre at 180 degrees has weight 1, unlike side
  // surrounds.
  if (layout == Layout::Lcrs) return {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_Mp180};
  // SDDS 7.0: L R C Ls Rs Lc Rc, the inner fronts between the centre and L, R.
  return {EBUR128_LEFT,  EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
          EBUR128_MpSC, EBUR128_MmSC};
}
#endif

// Mend (issue 76): the meter weighs the speakers the output's format names,
// not the usual layout of its channel count: LCRS has no side surrounds, and
// SDDS 7.0 puts Lc and Rc in front and Ls and Rs at the sides.
TEST(Bounce, LoudnessWeighsTheSpeakersTheFormatNames) {
  // One channel at a time carries a tone, so the measured loudness shows the weight of that
  // speaker directly.
  test::TempDir dir;
  const double all_ones = -13.46;  // a 0.3 sine at 1 kHz on one channel of weight 1
  // Side surrounds count 1.41 times in the power sum, 10 * log10(1.41) = 1.49 dB more, so Ls is
  // expected at about -11.97 LUFS.
  const double side = all_ones + 10.0 * std::log10(1.41);
  const struct {
    Layout layout;
    std::size_t channel;
    double lufs;
  } cases[] = {
      {Layout::Lcrs, 2, all_ones},    // C
      {Layout::Lcrs, 3, all_ones},    // Cs, behind
      {Layout::Sdds70, 5, all_ones},  // Lc
      {Layout::Sdds70, 3, side},      // Ls
  };
  for (const auto& c : cases) {
    const model::ChannelFormat format(c.layout);
    SCOPED_TRACE(::testing::Message() << format.label() << " channel " << c.channel);
    model::Session s = model::default_session();
    s.outputs.front().format = format;
    // The track takes the output's own format, and each channel but the one under test is then
    // silenced.
    audio_io::DecodedAudio audio = sine(1000, 0.3, 3 * kRate, format.channels());
    for (std::size_t k = 0; k < audio.channels.size(); ++k)
      if (k != c.channel) std::fill(audio.channels[k].begin(), audio.channels[k].end(), 0.0f);
    audio_track(s, "Tone", std::move(audio), format);
    const fs::path file = dir / "tone.wav";
    auto r = bounce(s, file, wav(audio_io::SampleEncoding::Float32));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_NEAR(r->loudness, c.lufs, 0.05);

    // The tone reached that channel alone.
    auto decoded = audio_io::decode_audio_file(test::read_bytes(file), "wav");
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->audio.channels.size(), format.channels());
    for (std::size_t k = 0; k < decoded->audio.channels.size(); ++k) {
      // A tone sent to a wrong channel could still have the right loudness if both weights are
      // equal, as with C and Cs, so the channel peaks are checked too.
      float peak = 0.0f;
      for (float v : decoded->audio.channels[k]) peak = std::max(peak, std::fabs(v));
      EXPECT_NEAR(peak, k == c.channel ? 0.3f : 0.0f, 1e-3f) << "channel " << k;
    }
#ifdef OSTREL_HAVE_EBUR128
    // ffmpeg is needed just for this second opinion. Without it the case ends here, with the
    // expected loudness and the channel peaks already checked.
    if (!test::have_oracle_tool("ffmpeg")) continue;
    const auto samples = ffmpeg_f32(file);
    const auto types = ebur128_types(c.layout);
    ebur128_state* st = ebur128_init(static_cast<unsigned>(types.size()), kRate, EBUR128_MODE_I);
    ASSERT_NE(st, nullptr);
    // The types must be set before the first frames go in. By default libebur128 goes by the
    // channel count, which would not tell LCRS from other four-channel layouts.
    for (std::size_t k = 0; k < types.size(); ++k)
      ASSERT_EQ(ebur128_set_channel(st, static_cast<unsigned>(k), types[k]), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_add_frames_float(st, samples.data(), samples.size() / types.size()), EBUR128_SUCCESS);
    double lufs = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    EXPECT_NEAR(r->loudness, lufs, 0.05);
#else
    if (test::oracles_required()) ADD_FAILURE() << "libebur128 is missing";
#endif
  }
}

// Mend (issue 87): a float bounce far above full scale reports its loudness, not -144.
TEST(Bounce, AFloatBounceFarAboveFullScaleReportsItsLoudness) {
  test::TempDir dir;
  model::Session s = model::default_session();
  // Pink-ish noise (one-pole filtered white noises) peaking near 0.5.
  audio_io::DecodedAudio noise;
  noise.sample_rate = kRate;
  noise.channels.assign(2, std::vector<float>(4 * kRate));
  // The fixed seed makes the noise the same on each run. The generator runs on from the left
  // channel into the right, so the two differ.
  std::uint32_t x = 2463534242u;
  for (std::size_t c = 0; c < 2; ++c) {
    double b[3] = {};
    for (float& v : noise.channels[c]) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // The upper 24 bits of `x`, scaled to white noise from -1 up to 1. The three one-pole
      // filters then lift the lows by different amounts.
      const double w = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
      b[0] = 0.99765 * b[0] + w * 0.0990460;
      b[1] = 0.96300 * b[1] + w * 0.2965164;
      b[2] = 0.57000 * b[2] + w * 1.0526913;
      v = static_cast<float>((b[0] + b[1] + b[2] + w * 0.1848) * 0.05);
    }
  }
  const auto t = audio_track(s, "Noise", std::move(noise));
  model::Track& track = *s.track_by_id(t);
  track.mixer.sanitize();
  // A peak near 0.5 is about -6 dB, so with these gains the file peaks around +52 dB. The limits
  // checked below, 40 for the peak and 20 for the loudness, leave room for pan and for the noise's
  // crest.
  const float gains[] = {24.0f, 24.0f, 10.0f};  // +58 dB through three gain inserts
  for (std::size_t i = 0; i < 3; ++i) {
    model::Insert gain{"gain"};
    gain.params = {{"gain", gains[i]}};
    track.mixer.inserts[i] = gain;
  }
  const fs::path file = dir / "loud.wav";
  auto r = bounce(s, file, wav(audio_io::SampleEncoding::Float32), false, false, 4 * kRate);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GT(r->peak_db, 40.0f);
  EXPECT_GT(r->loudness, 20.0f);
#ifdef OSTREL_HAVE_EBUR128
  // The file is decoded with the engine's own reader, which gives one vector per channel, while
  // libebur128 takes interleaved frames. Hence the copy below.
  auto decoded = audio_io::decode_audio_file(test::read_bytes(file), "wav");
  ASSERT_TRUE(decoded.has_value());
  const auto& ch = decoded->audio.channels;
  ASSERT_EQ(ch.size(), 2u);
  std::vector<float> interleaved(ch[0].size() * 2);
  for (std::size_t i = 0; i < ch[0].size(); ++i) {
    interleaved[2 * i] = ch[0][i];
    interleaved[2 * i + 1] = ch[1][i];
  }
  ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(ebur128_add_frames_float(st, interleaved.data(), ch[0].size()), EBUR128_SUCCESS);
  double lufs = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  EXPECT_NEAR(r->loudness, lufs, 0.1);
#else
  if (test::oracles_required()) ADD_FAILURE() << "libebur128 is missing";
#endif
}

TEST(Bounce, NormalisingPeaksAtMinusATenthAndSilenceStaysSilent) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  model::Session s = model::default_session();
  audio_track(s, "Half", sine(1000, 0.5, kRate, 2));
  // Driven by hand rather than through `bounce`, so that both passes can be watched: normalising
  // first reads the whole range for its peak, then writes it with the gain found.
  auto job = bounce_mix(std::make_shared<model::Session>(s), dir / "norm.wav", 0, kRate, wav(), BounceSource::Main,
                        0, true, false);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->analysis_pass());
  double last = -1.0;
  // Progress must not run backwards, not even where the analysis ends and the writing starts.
  // `step` answers false once nothing is left to do.
  while (true) {
    auto more = job->step();
    ASSERT_TRUE(more.has_value());
    EXPECT_GE(job->progress(), last);
    last = job->progress();
    if (!*more) break;
  }
  EXPECT_FALSE(job->analysis_pass());
  // The peak of 0.5 has to reach -0.1 dB, which is 10^(-0.1 / 20) = 0.988553, so the gain is
  // 0.988553 / 0.5 = 1.977106.
  EXPECT_NEAR(job->gain(), 1.977106f, 2e-4f);
  auto r = job->finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->peak_db, -0.1f, 0.01f);
  auto peak = astats_peak_db(dir / "norm.wav");
  ASSERT_TRUE(peak.has_value());
  EXPECT_NEAR(*peak, -0.1, 0.01);
  // A second finish only computes the summary.
  auto again = job->finish();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, 0u);

  // Silence has no peak to scale up, so the gain stays at 1 instead of growing without bound, and
  // both levels stop at the floor of -144.
  const model::Session silent = model::default_session();
  auto quiet = bounce_mix(std::make_shared<model::Session>(silent), dir / "silence.wav", 0, 4800, wav(),
                          BounceSource::Main, 0, true, false);
  ASSERT_TRUE(quiet.has_value());
  auto done = quiet->run_to_end();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(quiet->gain(), 1.0f);
  EXPECT_EQ(done->peak_db, -144.0f);
  EXPECT_EQ(done->loudness, -144.0f);
}

// Inserts sound as the session sets them from the first sample on, not
// gliding there from their defaults.
TEST(Bounce, InsertsHoldTheirSettingsFromTheFirstSample) {
  test::TempDir dir;
  model::Session s = model::default_session();
  auto t = audio_track(s, "Tone", sine(1000, 0.1, kRate / 2, 2));
  model::Track& track = *s.track_by_id(t);
  track.mixer.sanitize();
  model::Insert eq{"eq_7band"};
  // A boost of 12 dB right at the tone's frequency: 0.1 is -20 dB, so the settled level should be
  // about -8 dB.
  eq.params = {{"mid_freq", 1000.0f}, {"mid_gain", 12.0f}, {"mid_q", 1.0f}};
  track.mixer.inserts[0] = eq;
  ASSERT_TRUE(bounce(s, dir / "eq.wav", wav(audio_io::SampleEncoding::Float32), false, false, kRate / 2).has_value());
  auto decoded = audio_io::decode_audio_file(test::read_bytes(dir / "eq.wav"), "wav");
  ASSERT_TRUE(decoded.has_value());
  const auto& left = decoded->audio.channels.at(0);
  // Peak of the left channel over the samples from `from` up to but not including `to`, in dB.
  auto peak = [&](std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(left.at(i)));
    return 20.0 * std::log10(p);
  };
  // Ten milliseconds taken from the middle of the half second, ten full cycles of the tone, long
  // after any start-up of the filter.
  const double settled = peak(kRate / 4, kRate / 4 + 480);
  EXPECT_NEAR(settled, 20.0 * std::log10(0.1) + 12.0, 0.5);
  // The window from 5 to 15 ms leaves out the filter's own first ringing, yet is early enough that
  // a gain still gliding up to 12 dB would read low.
  EXPECT_NEAR(peak(240, 720), settled, 0.1) << "the first 15 ms glide";
}

// A plug-in that gives invalid samples is left out of the render from then
// on; the answer, the notices and the summary name its track, so nobody
// takes the file for what the session sounds like.
TEST(Bounce, APlugInThatFaultsIsNamedInTheAnswer) {
  test::TempDir dir;
  model::Session s = model::default_session();
  auto broken = sine(440, 0.2, kRate, 2);
  // The NaN sits half a second into the audio, so the `gain` insert on this track passes on an
  // invalid sample in the middle of the bounce.
  broken.channels[0][kRate / 2] = std::numeric_limits<float>::quiet_NaN();
  const auto gtr = audio_track(s, "Gtr", std::move(broken));
  audio_track(s, "Keys", sine(220, 0.2, kRate, 2));
  const auto clean_insert = audio_track(s, "Pad", sine(330, 0.2, kRate, 2));
  // Pad gets the same insert with clean audio, so the answer must name the track that faulted, not
  // each track with a plug-in.
  for (const auto t : {gtr, clean_insert}) {
    s.track_by_id(t)->mixer.sanitize();
    s.track_by_id(t)->mixer.inserts[1] = model::Insert{"gain"};
  }
  Engine e(s);
  const fs::path file = dir / "mix.wav";
  // Run through the command rather than `bounce_mix`, because the notice and the `faulted_tracks`
  // of the answer come from there.
  auto r = e.execute("file.bounce_mix", {{"path", file.string()}, {"start", 0}, {"end", kRate}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["faulted_tracks"], nlohmann::json({"Gtr"}));
  ASSERT_EQ(e.notices().size(), 1u);
  EXPECT_EQ(e.notices().back(),
            "mix.wav: a plug-in on `Gtr` gave invalid samples and was left out of the bounce from then on; the file "
            "does not sound like the session");

  // Without a fault the answer is as before, and the summary says nothing.
  s.track_by_id(gtr)->mixer.inserts[1].reset();
  Engine clean(s);
  // The NaN is still in Gtr's audio; with the insert gone there is no plug-in to blame, so no
  // track is named.
  auto fine = clean.execute("file.bounce_mix", {{"path", file.string()}, {"start", 0}, {"end", kRate}});
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_FALSE(fine->contains("faulted_tracks")) << *fine;
  EXPECT_TRUE(clean.notices().empty());
  auto summary = bounce(s, dir / "direct.wav", wav(), false, false, kRate);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_TRUE(summary->faulted_tracks.empty());
  EXPECT_EQ(bounce_fault_notice("direct.wav", *summary), std::nullopt);
}

TEST(Bounce, TheSameBounceTwiceGivesTheSameBytes) {
  test::TempDir dir;
  const model::Session s = three_tracks();
  // Dither adds noise, so equal bytes show that this noise is the same for each bounce and not
  // seeded from the clock or the process.
  ASSERT_TRUE(bounce(s, dir / "a.wav", wav(audio_io::SampleEncoding::Int16, true)).has_value());
  ASSERT_TRUE(bounce(s, dir / "b.wav", wav(audio_io::SampleEncoding::Int16, true)).has_value());
  EXPECT_EQ(test::read_bytes(dir / "a.wav"), test::read_bytes(dir / "b.wav"));
}

TEST(Bounce, StemsOfEligibleTracksSumToTheMix) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  model::Session s = three_tracks();
  // Not stems: a muted track, an inactive MIDI track, an Aux.
  auto muted = audio_track(s, "Muted", sine(220, 0.3, 3 * kRate, 2));
  // A muted track is silent in the mix, so leaving out its stem keeps the sum right.
  s.track_by_id(muted)->mixer.mute = true;
  auto midi = *s.add_track(model::TrackKind::Midi, Layout::Mono, "Notes");
  s.track_by_id(midi)->inactive = true;
  (void)s.add_track(model::TrackKind::Aux, Layout::Stereo, "Return");
  // Names that clean up alike.
  audio_track(s, "Vox?", sine(880, 0.1, 3 * kRate, 2));
  // Neither `?` nor `*` is kept in a file name. Both names become `Vox_`, and the second gets a
  // number so that it does not overwrite the first.
  audio_track(s, "Vox*", sine(990, 0.1, 3 * kRate, 2));
  Engine engine(s);

  // Float stems without dither, since rounding or noise in each file would add up in the sum.
  auto stems = bounce_stems(engine, dir / "stems", 0, 3 * kRate, wav(audio_io::SampleEncoding::Float32), false);
  ASSERT_TRUE(stems.has_value()) << stems.error().text();
  const fs::path folder = dir / "stems";
  // The stems come back in the order of the tracks, named after the session and the track.
  EXPECT_EQ(*stems, (std::vector<std::string>{(folder / "My Song - Lead Vox.wav").string(),
                                              (folder / "My Song - Bass.wav").string(),
                                              (folder / "My Song - Pad.wav").string(),
                                              (folder / "My Song - Vox_.wav").string(),
                                              (folder / "My Song - Vox_ 2.wav").string()}));
  ASSERT_TRUE(bounce(engine.session(), dir / "mix.wav", wav(audio_io::SampleEncoding::Float32)).has_value());

  std::string cmd = "sox -m";
  // With `-m`, sox by default scales each input down by the number of inputs. An explicit `-v 1`
  // keeps each stem at its own level.
  for (const auto& stem : *stems) cmd += " -v 1 " + test::shell_quote(stem);
  cmd += " -e floating-point -b 32 " + q(dir / "sum.wav");
  ASSERT_TRUE(make_file(cmd));
  const auto sum = ffmpeg_f32(dir / "sum.wav");
  const auto mix = ffmpeg_f32(dir / "mix.wav");
  ASSERT_EQ(sum.size(), mix.size());
  ASSERT_EQ(mix.size(), 3u * kRate * 2);
  float worst = 0;
  for (std::size_t i = 0; i < mix.size(); ++i) worst = std::max(worst, std::fabs(sum[i] - mix[i]));
  EXPECT_LE(worst, 1e-6f);

  // One sample over 14400 s. The refusal has to come before the target folder is made, as the last
  // check shows.
  auto refused = bounce_stems(engine, dir / "x", 0, static_cast<std::int64_t>(kRate) * 14400 + 1, wav(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "bad parameters for `file.bounce_stems`: bounces are limited to 4 hours");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Bounce, TheFourHourLimitAndTargetsTheSessionUses) {
  test::TempDir dir;
  model::Session s = three_tracks();
  // 48000 * 14400 = 691200000 samples, the longest range that is still allowed.
  const std::int64_t limit = static_cast<std::int64_t>(kRate) * 14400;
  {
    auto job = bounce_mix(std::make_shared<model::Session>(s), dir / "long.wav", 0, limit, wav(), BounceSource::Main,
                          0, false, false);
    // A job at the limit can be tested cheaply: creating it opens the temporary file beside the
    // target, but renders nothing until it is stepped.
    ASSERT_TRUE(job.has_value()) << job.error().text();
    EXPECT_TRUE(fs::exists(job->temp_path()));
    EXPECT_EQ(job->temp_path().parent_path(), dir.path());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));  // cancelled: the temporary file went
  // The end is the same as before, but starting at -1 makes the range one sample longer: the limit
  // holds for the length, not for the end position.
  auto over = bounce_mix(std::make_shared<model::Session>(s), dir / "long.wav", -1, limit, wav(), BounceSource::Main,
                         0, false, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "bad parameters for `file.bounce_mix`: bounces are limited to 4 hours");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The session's own file and a file its sources play are never replaced.
  test::write_text(dir / "song.ostp", "{}");
  test::write_text(dir / "take.wav", "take");
  // Makes `take.wav` the file behind the first source, so a bounce onto it would destroy audio the
  // session plays.
  s.sources.front().path = (dir / "take.wav").string();
  Engine engine(s);
  // Needed for the first target: the engine can know which file is its own session only through
  // this path.
  engine.set_session_path(dir / "song.ostp");
  for (const fs::path& target : {dir / "song.ostp", dir / "take.wav"}) {
    BounceOptions o;
    o.path = target;
    o.end = 4800;
    o.encode = wav();
    auto r = start_bounce(engine, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), target.string() + ": the open session uses this file");
  }
  EXPECT_EQ(test::read_text(dir / "take.wav"), "take");
}

// Mended: a bounce onto a FIFO used to replace it with a regular file.
TEST(Bounce, ATargetThatIsNoRegularFileIsRefusedAndStays) {
  test::TempDir dir;
  const fs::path fifo = dir / "mix.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Engine e(three_tracks());
  // Opening a FIFO for writing waits until someone reads from it, so the refusal must come before
  // the target is opened or this call would hang.
  auto r = e.execute("file.bounce_mix", {{"path", fifo.string()}, {"start", 0}, {"end", 4800}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fifo.string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(has_part_file(dir.path()));
}

TEST(Bounce, AFailedBounceLeavesNoPartFileAndTheOldTarget) {
  test::TempDir dir;
  const model::Session s = three_tracks();
  // Cancelled midway.
  test::write_text(dir / "old.wav", "old");
  {
    auto job = bounce_mix(std::make_shared<model::Session>(s), dir / "old.wav", 0, 3 * kRate, wav(),
                          BounceSource::Main, 0, false, false);
    ASSERT_TRUE(job.has_value());
    // Ten steps are far from the end of the range, yet the temporary file is already there for the
    // check that follows.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(job->step().has_value());
    EXPECT_TRUE(has_part_file(dir.path()));
  }
  EXPECT_FALSE(has_part_file(dir.path()));
  EXPECT_EQ(test::read_text(dir / "old.wav"), "old");

  // A disk that fills up while the bounce writes.
  SmallDisk full(dir / "full", "256k");
  if (!full.mounted) {
    if (test::oracles_required()) ADD_FAILURE() << "cannot mount a tmpfs here";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  test::write_text(full.path / "mix.wav", "old");
  // The old target survives because the audio goes to the `.part` file first and the target is
  // untouched until the bounce is complete.
  auto r = bounce(s, full.path / "mix.wav", wav());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind((full.path / "mix.wav").string() + ": audio write failed: ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(has_part_file(full.path));
  EXPECT_EQ(test::read_text(full.path / "mix.wav"), "old");

  // A folder that cannot be written at all.
  ASSERT_TRUE(full.read_only());
  auto ro = bounce(s, full.path / "mix.wav", wav());
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().text(),
            (full.path / "mix.wav").string() + ": audio write failed: Read-only file system (os error 30)");
  EXPECT_EQ(test::read_text(full.path / "mix.wav"), "old");
}

// A child process that has a bounce of `target` under way, its ".part"
// file written to; it waits to be killed, at the latest when this goes.
class BouncingProcess {
 public:
  // The pipe tells the parent when the child is far enough: one byte after ten steps. The
  // constructor returns once that byte has arrived or the child has ended.
  BouncingProcess(const model::Session& s, const fs::path& target) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    // The child leaves through `_exit` alone. A normal exit or return would run on in its copy of
    // the test and clean up the parent's folder.
    if (pid_ == 0) {
      ::close(ready[0]);
      auto job = bounce_mix(std::make_shared<model::Session>(s), target, 0, 3 * kRate, wav(), BounceSource::Main, 0,
                            false, false);
      if (!job) ::_exit(1);
      for (int i = 0; i < 10; ++i)
        if (!job->step()) ::_exit(1);
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      // The job stays alive in this loop with its temporary file open. SIGKILL then ends the
      // process without running a destructor, which leaves the file behind.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end by now, so if the child dies early the read returns
    // 0 instead of waiting for ever, and `started_` stays false.
    started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~BouncingProcess() { kill(); }
  // A copy would signal and reap the same child a second time.
  BouncingProcess(const BouncingProcess&) = delete;
  BouncingProcess& operator=(const BouncingProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Kills the child and reaps it. Without the wait it would remain as a zombie whose process id
  // still exists, and could pass for a living writer.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, such as the destructor's after an explicit kill, so no later
    // process that was given the same id can be hit.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// Sorted, because it goes through `folder_names`; the tests below rely on the order when they
// index the result.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : folder_names(dir))
    if (name.ends_with(".part")) out.push_back(name);
  return out;
}

// A bounce killed midway once left its ".part" file behind for good: the
// next bounce into the folder removes it, never the file of a bounce that
// another process is still writing.
TEST(Bounce, TheNextBounceRemovesPartFilesOfKilledBounces) {
  test::TempDir dir;
  const model::Session s = three_tracks();
  BouncingProcess killed(s, dir / "mix.wav");
  ASSERT_TRUE(killed.started());
  BouncingProcess running(s, dir / "other.wav");
  ASSERT_TRUE(running.started());
  // Read before the kill, which resets the stored id to -1.
  const pid_t killed_pid = killed.pid();
  killed.kill();
  // A name without a writer's id may be any program's: it stays, however old.
  test::write_text(dir / "old.wav.0123456789ab.part", "old");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Five minutes back, while `new.wav` keeps its fresh time, so both an old and a recent file
  // without a writer's id are covered.
  fs::last_write_time(dir / "old.wav.0123456789ab.part", long_ago);
  test::write_text(dir / "new.wav.0123456789ab.part", "new");
  test::write_text(dir / "notes.part", "not ours");

  const auto before = part_files(dir.path());
  // The two files of the child processes and the three written above. `mix.wav` sorts first, so
  // the killed bounce's file is the first entry.
  ASSERT_EQ(before.size(), 5u);
  // The name of a temporary file is the target's name, the writer's process id, twelve hex digits
  // and `.part`; the id tells the sweep whose file it is.
  const std::regex killed_name("mix\\.wav\\." + std::to_string(killed_pid) + "\\.[0-9a-f]{12}\\.part");
  EXPECT_TRUE(std::regex_match(before[0], killed_name)) << before[0];

  ASSERT_TRUE(bounce(s, dir / "next.wav", wav()).has_value());
  const auto after = part_files(dir.path());
  // The killed bounce's file alone is gone, and the finished `next.wav` has left none of its own.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "new.wav.0123456789ab.part");
  EXPECT_EQ(after[1], "notes.part");
  EXPECT_EQ(after[2], "old.wav.0123456789ab.part");
  EXPECT_TRUE(after[3].starts_with("other.wav." + std::to_string(running.pid()) + ".")) << after[3];
}

// The GUI's bounce, under way, once lost its ".part" file to the sweep of a
// bounce that a control request started into the same folder.
TEST(Bounce, ABounceUnderWayHereKeepsItsFileWhenAnotherGoesIntoTheFolder) {
  test::TempDir dir;
  const model::Session s = three_tracks();
  // Unlike the child processes above, this job runs in the same process as the second bounce, so
  // both temporary files carry the same process id.
  auto first = bounce_mix(std::make_shared<model::Session>(s), dir / "first.wav", 0, 3 * kRate, wav(),
                          BounceSource::Main, 0, false, false);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->step().has_value());
  ASSERT_EQ(part_files(dir.path()).size(), 1u);
  ASSERT_TRUE(bounce(s, dir / "second.wav", wav()).has_value());
  // The one left belongs to `first`: the second bounce has finished and taken its own away.
  ASSERT_EQ(part_files(dir.path()).size(), 1u);
  ASSERT_TRUE(first->run_to_end().has_value());
  EXPECT_TRUE(part_files(dir.path()).empty());
  // Same session, range and format without dither, so equal bytes show that the interrupted job
  // lost nothing while the other one ran.
  EXPECT_EQ(test::read_bytes(dir / "first.wav"), test::read_bytes(dir / "second.wav"));
}

TEST(Bounce, LevelsInDecibels) {
  EXPECT_EQ(bounce_level_db(std::nanf("")), -144.0f);
  // An infinite level becomes the largest finite float, so the reported number stays finite.
  EXPECT_EQ(bounce_level_db(INFINITY), 3.4028235e38f);
  EXPECT_EQ(bounce_level_db(0.0f), -144.0f);
  // 1e-9 would be -180 dB; anything under the floor is reported as -144, like silence and NaN.
  EXPECT_EQ(bounce_level_db(1e-9f), -144.0f);
  // The sign is dropped before the logarithm: 20 * log10(0.5) = -6.0206.
  EXPECT_NEAR(bounce_level_db(-0.5f), -6.0206f, 1e-4f);
}
}  // namespace bounce_test
