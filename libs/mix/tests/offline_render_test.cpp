// Offline renders: the job's latency removal, fold-down, clip and commit
// renders, and the whole mix against sox, libebur128 and ffmpeg.
#include "ostrel/mix/offline_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "mix_test_util.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/dsp/loudness.hpp"
#include "ostrel/test_support/test_support.hpp"

#ifdef OSTREL_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace ostrel::mix {
namespace offline_render_test {
namespace {

using namespace test;
using model::TrackKind;
namespace ts = ostrel::test;

// What one drained job delivered: the samples of every block joined per channel, plus block
// counts. An empty block still counts in blocks, so the two counters show how much engine time
// went by before audio came out.
struct Rendered {
  ChannelBufferList channels;
  std::size_t empty_blocks = 0;
  std::size_t blocks = 0;
};

// Drains a job to its end. The session is passed to each next_block call, so it must stay as it
// was when the job was built for the result to mean anything. A job without buffers gives a result
// without channels.
Rendered run(OfflineRender& job, const model::Session& s) {
  Rendered r;
  r.channels.resize(job.buffers.size());
  while (auto block = job.next_block(s)) {
    ++r.blocks;
    if (block->frames == 0) ++r.empty_blocks;
    // Only the first block->frames samples of a buffer belong to the block. Appending whole
    // buffers would add samples outside the range, for instance from blocks still inside the
    // latency.
    for (std::size_t c = 0; c < r.channels.size(); ++c)
      r.channels[c].insert(r.channels[c].end(), block->buffers[c].begin(),
                           block->buffers[c].begin() + static_cast<std::ptrdiff_t>(block->frames));
  }
  return r;
}

// A range whose start equals its end yields no block at all, and a bus id that does not exist
// yields neither buffers nor blocks. Channel counts follow the target's format: seventh-order
// ambisonics needs (7 + 1) squared = 64 channels, the default main output 2.
TEST(OfflineRender, EmptyRangesAndUnknownBusses) {
  model::Session s = empty_session();
  OfflineRender empty(s, 0, 0, 100, 100, 1024);
  EXPECT_FALSE(empty.next_block(s));
  OfflineRender no_bus(s, kRenderBus, 77, 0, 1000, 1024);
  EXPECT_TRUE(no_bus.buffers.empty());
  EXPECT_FALSE(no_bus.next_block(s));
  add_bus(s, "Ambi", model::ChannelFormat::ambisonics(7));
  EXPECT_EQ(render_channel_count(s, kRenderBus, s.busses[0].id), 64u);
  EXPECT_EQ(render_channel_count(s, 0, 0), 2u);
}

// An impulse at session sample 0 passes a 4800-sample delay. The job has to run the engine for
// 48000 + 4800 = 52800 samples and drop the first 4800. With blocks of 1024, four blocks (4096
// samples) are dropped whole and the fifth loses 704 samples and delivers 320.
TEST(OfflineRender, LatencyIsRemovedFromTheStart) {
  model::Session s = empty_session();
  std::vector<float> impulse(48000, 0.0f);
  impulse[0] = 1.0f;
  put_audio(s, 1, {impulse});
  auto& t = add_track(s, TrackKind::Audio, Layout::Stereo);
  t.active()->clips.push_back(audio_clip(1, 1, 0, 48000));
  t.mixer.inserts[0] = model::Insert{"clap:test.delay.4800"};  // 100 ms
  OfflineRender job(s, 0, 0, 0, 48000, 1024);
  const Rendered r = run(job, s);
  EXPECT_EQ(job.position, 52800u) << "one second plus 100 ms of engine time";
  EXPECT_EQ(r.empty_blocks, 4u) << "the blocks wholly within the latency";
  EXPECT_EQ(r.channels[0].size(), 48000u);
  EXPECT_EQ(r.channels[0][0], 1.0f) << "the first frame is the session at the start";

  // Without compensation the job removes nothing: the length is still 48000, the impulse lands at
  // sample 4800 and the tail of the delayed audio is cut. A new job is built because the first one
  // has already run to its end.
  s.edit.delay_compensation = false;
  OfflineRender plain(s, 0, 0, 0, 48000, 1024);
  const Rendered p = run(plain, s);
  EXPECT_EQ(p.channels[0].size(), 48000u);
  EXPECT_EQ(p.channels[0][4800], 1.0f);
}

// Renders the bus itself, so the buffers follow its mono format and not the stereo main output.
// The track is first panned to a left and right gain and the pair is then folded at one half each.
// With centre gains of about 0.708 that is 0.5 * 1.416 * 0.5, about 0.354.
TEST(OfflineRender, BusRender) {
  model::Session s = empty_session();
  const auto bus = add_bus(s, "B", Layout::Mono);
  put_audio(s, 1, {constant(3000, 0.5f)});
  auto& t = add_track(s, TrackKind::Audio, Layout::Mono);
  t.active()->clips.push_back(audio_clip(1, 1, 0, 3000));
  t.mixer.output = model::Route::to_bus(bus);
  OfflineRender job(s, kRenderBus, bus, 0, 3000, 1024);
  const Rendered r = run(job, s);
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_EQ(r.channels[0].size(), 3000u);
  const auto g = dsp::stereo_pan_gains(0.0f, PanLaw::Minus3Db);
  // Sample 2999 is the last of the range, so this also shows that the final, shorter block (3000 -
  // 2 * 1024 = 952 frames) carries audio to its end.
  EXPECT_FLOAT_EQ(r.channels[0][2999], 0.5f * (g.first + g.second) * 0.5f) << "a mono track into a mono bus";
}

// The inputs are distinct powers of two, so a wrong or missing channel shows in the sum. Left is 1
// + 2.83 + 11.31 = 15.14 and right 2 + 2.83 + 22.63 = 27.46; the LFE's 8 appears in neither.
TEST(DownmixToStereo, FoldsByLabel) {
  const ChannelBufferList five_one = {{1}, {2}, {4}, {8}, {16}, {32}};
  const auto out = downmix_to_stereo(Layout::Surround51, five_one);
  const float h = 0.70710677f;
  EXPECT_FLOAT_EQ(out[0][0], 1 + h * 4 + h * 16);
  EXPECT_FLOAT_EQ(out[1][0], 2 + h * 4 + h * 32);
  // Three channels labelled stereo cannot be folded by label, so channel 0 goes to both sides at
  // h. The 5 and 7 must not appear, and the output takes its length of two from channel 0.
  const auto odd = downmix_to_stereo(Layout::Stereo, ChannelBufferList{{1, 1}, {5}, {7}});
  EXPECT_EQ(odd, (ChannelBufferList{{h, h}, {h, h}})) << "only channel 0 when the count does not match";
  EXPECT_EQ(downmix_to_stereo(Layout::Mono, ChannelBufferList{{3}}), (ChannelBufferList{{3}}));
}

// Renders a track's clips without its mixer, so the -20 dB fader must leave the 0.5 untouched. The
// range end is exclusive: 400 to 700 gives 300 frames. The output has the track's six channels
// although the source is mono.
TEST(RenderTrackOffline, ClipsAloneOverTheRange) {
  model::Session s = empty_session();
  put_audio(s, 1, {constant(1000, 0.5f)});
  auto& t = add_track(s, TrackKind::Audio, Layout::Surround51);
  t.active()->clips.push_back(audio_clip(1, 1, 100, 200));
  t.mixer.volume_db = -20.0f;  // no mixer here
  auto muted = audio_clip(2, 1, 500, 100);
  muted.muted = true;
  t.active()->clips.push_back(muted);
  const auto id = t.id;

  // An unknown track id gives an empty list here, whereas render_track_commit answers the same
  // case with silent channels.
  EXPECT_TRUE(render_track_offline(s, 99999, 0, 10).empty());
  auto out = render_track_offline(s, id, 400, 700);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5], std::vector<float>(300, 0.0f)) << "untouched and muted ranges are silent";
  out = render_track_offline(s, id, 0, 400);
  // The clip covers samples 100 to 299, so these four checks sit on either side of its two edges.
  // The fades have length 0, which makes the step from 0 to 0.5 immediate.
  EXPECT_EQ(out[0][99], 0.0f);
  EXPECT_EQ(out[0][100], 0.5f);
  EXPECT_EQ(out[3][299], 0.5f);
  EXPECT_EQ(out[0][300], 0.0f);

  // Clip effects do belong to this render, unlike the fader: -6 dB is a factor of about 0.501, so
  // 0.5 becomes about 0.251.
  s.edit.values["clip_fx.1.gain"] = -6.0;
  out = render_track_offline(s, id, 0, 400);
  EXPECT_FLOAT_EQ(out[0][150], 0.5f * std::pow(10.0f, -6.0f / 20.0f));
  // 300 dB is a factor of 1e15, and 1e30 times that is far beyond the largest float (about
  // 3.4e38). The infinity must not reach the output.
  s.edit.values["clip_fx.1.gain"] = 300.0;  // the chain overflows: its block is silent
  put_audio(s, 1, {constant(1000, 1e30f)});
  out = render_track_offline(s, id, 0, 400);
  for (float v : out[0]) EXPECT_TRUE(std::isfinite(v));
}

// Each setting below would change the result if it took part: the fader would scale it by 0.1, the
// pan would weight it, and the other track would add its own 0.5. Only the insert may count, so
// 0.5 * 2 = 1.0.
TEST(RenderTrackCommit, TrackAloneAtUnityWithoutSends) {
  model::Session s = empty_session();
  const auto bus = add_bus(s, "FX", Layout::Stereo);
  put_audio(s, 1, {constant(4000, 0.5f)});
  auto& t = add_track(s, TrackKind::Audio, Layout::Mono);
  const auto id = t.id;
  t.active()->clips.push_back(audio_clip(1, 1, 0, 4000));
  t.mixer.volume_db = -20.0f;
  t.mixer.pan = {1.0f};
  t.mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus)};
  t.mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  t.mixer.inserts[0]->params["gain"] = 2.0f;
  // This return would bring the sent signal back into the main output if the commit left the send
  // on.
  auto& ret = add_track(s, TrackKind::Aux, Layout::Stereo);
  ret.mixer.input = model::Route::to_bus(bus);
  auto& other = add_track(s, TrackKind::Audio, Layout::Stereo);
  other.active()->clips.push_back(audio_clip(2, 1, 0, 4000));

  const auto out = render_track_commit(s, id, 0, 3000);
  ASSERT_EQ(out.size(), 1u) << "a mono track commits to one channel";
  ASSERT_EQ(out[0].size(), 3000u);
  EXPECT_FLOAT_EQ(out[0][100], 1.0f) << "inserts run, fader at 0 dB, unity whatever the pan, no send, no others";
  // An unknown id gives two silent channels as long as the range, not an empty list.
  EXPECT_EQ(render_track_commit(s, 424242, 0, 100), (ChannelBufferList(2, std::vector<float>(100, 0.0f))));
}

// ---- the whole mix against outside tools

struct Generated {
  // A source file together with the fader level it gets, so that sox and the session mix the same
  // material at the same gains.
  std::filesystem::path path;
  float gain_db;
};

// Writes three stereo float files of 3 seconds (144000 frames at 48 kHz). The -R option makes sox
// repeat its noise from run to run. Each file's own gain plus its fader gain comes to -12, -20 and
// -14 dB, so full-scale generators sum to about 0.55 at most and the mix stays clear of clipping.
std::vector<Generated> generate_sources(const ts::TempDir& dir) {
  const std::vector<std::pair<std::string, float>> specs = {
      {"synth 3 sine 440 sine 660 gain -9", -3.0f},
      {"synth 3 pinknoise pinknoise gain -14", -6.0f},
      {"synth 3 sine 100-3000 square 220 gain -16", 2.0f},
  };
  std::vector<Generated> out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto path = dir / ("src" + std::to_string(i) + ".wav");
    const auto r = ts::run("sox -R -n -r 48000 -c 2 -b 32 -e floating-point " + ts::shell_quote(path.string()) + " " +
                           specs[i].first);
    EXPECT_TRUE(r.ok()) << specs[i].first;
    out.push_back({path, specs[i].second});
  }
  return out;
}

// Builds one stereo track per file, in file order, so s.tracks[1] is the second file. Source ids
// start at 1 and clip ids at 10. After the loop, frames holds the last file's length, which stands
// for all of them because they are equally long.
model::Session session_of(const std::vector<Generated>& files, std::size_t& frames) {
  model::Session s = empty_session();
  frames = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto decoded = audio_io::decode_audio_file(ts::read_bytes(files[i].path), "wav");
    EXPECT_TRUE(decoded.has_value());
    // Read before the next line moves the audio out of decoded.
    frames = decoded->audio.frames();
    s.source_audio[i + 1] = model::make_source_audio(std::move(decoded->audio));
    auto& t = add_track(s, TrackKind::Audio, Layout::Stereo, "T" + std::to_string(i));
    t.active()->clips.push_back(audio_clip(10 + i, i + 1, 0, static_cast<std::int64_t>(frames)));
    t.mixer.volume_db = files[i].gain_db;
  }
  return s;
}

ChannelBufferList render_mix(const model::Session& s, std::size_t frames) {
  OfflineRender job(s, 0, 0, 0, static_cast<std::int64_t>(frames), 1024);
  return run(job, s).channels;
}

TEST(OfflineMix, EqualsSoxMixAtTheSameGains) {
  OSTREL_REQUIRE_TOOL("sox");
  const ts::TempDir dir("ostrel-mix-sox");
  const auto files = generate_sources(dir);
  std::string cmd = "sox -m";
  // Every input gets its own -v factor. Without any, sox -m scales each input down by the number
  // of inputs. Nine significant digits are enough to carry a float's precision: -3 dB becomes
  // 0.707945784.
  for (const auto& f : files) {
    char gain[64];
    std::snprintf(gain, sizeof gain, "%.9g", std::pow(10.0, static_cast<double>(f.gain_db) / 20.0));
    cmd += std::string(" -v ") + gain + " " + ts::shell_quote(f.path.string());
  }
  const auto oracle_path = dir / "mix.wav";
  ASSERT_TRUE(ts::run(cmd + " -b 32 -e floating-point " + ts::shell_quote(oracle_path.string())).ok());
  const auto oracle = audio_io::decode_audio_file(ts::read_bytes(oracle_path), "wav");
  ASSERT_TRUE(oracle.has_value());

  std::size_t frames = 0;
  model::Session s = session_of(files, frames);
  // Plain, then with a latency-reporting insert under compensation: the
  // compressor at ratio 1 only delays by its 10 ms lookahead.
  for (bool with_latency : {false, true}) {
    SCOPED_TRACE(with_latency ? "with a 480-sample lookahead insert" : "plain");
    if (with_latency) {
      // The insert sits on one track only, so the other two must be held back by 480 samples (10
      // ms at 48 kHz) for the mix to line up again. This edits the shared session, which is why
      // the plain pass has to come first.
      auto& insert = s.tracks[1].mixer.inserts[0];
      insert = model::Insert{"compressor"};
      insert->params = {{"ratio", 1.0f}, {"threshold", 0.0f}, {"knee", 0.0f}, {"lookahead", 10.0f}};
    }
    const auto mix = render_mix(s, frames);
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), frames);
    ASSERT_EQ(oracle->audio.frames(), frames);
    // The largest difference over both channels and all frames. A misalignment of a single sample
    // would already exceed the limit of 1e-6, which is -120 dB relative to full scale.
    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t k = 0; k < frames; ++k)
        worst = std::max(worst, std::fabs(static_cast<double>(mix[c][k]) - oracle->audio.channels[c][k]));
    RecordProperty(with_latency ? "worst_with_latency" : "worst_plain", testing::PrintToString(worst));
    EXPECT_LT(worst, 1e-6);
  }
}

// "I: -23.0 LUFS" and "Peak: -1.2 dBFS" from ffmpeg's summary.
std::optional<std::pair<double, double>> ffmpeg_loudness(const std::filesystem::path& file) {
  const auto r = ts::run("ffmpeg -hide_banner -nostats -i " + ts::shell_quote(file.string()) +
                             " -af ebur128=peak=true -f null -",
                         true);
  std::smatch i, p;
  const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)"), peak(R"(Peak:\s+(-?[0-9.]+) dBFS)");
  std::string text = r.out;
  // The filter also logs running values that contain "I: ... LUFS", and regex_search takes the
  // first match. Cutting the text at the last "Summary:" keeps those lines out.
  const auto summary = text.rfind("Summary:");
  if (summary == std::string::npos) return std::nullopt;
  text = text.substr(summary);
  // A level printed as "-inf" does not match the digits in the patterns, so silence gives nullopt
  // and not a number.
  if (!std::regex_search(text, i, integrated) || !std::regex_search(text, p, peak)) return std::nullopt;
  return std::make_pair(std::stod(i[1]), std::stod(p[1]));
}

TEST(OfflineMix, BounceLoudnessAgreesWithLibebur128AndFfmpeg) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffmpeg");
#ifndef OSTREL_HAVE_EBUR128
  OSTREL_SKIP_WITHOUT_ORACLE("libebur128 is not installed");
#else
  const ts::TempDir dir("ostrel-mix-loudness");
  const auto files = generate_sources(dir);
  std::size_t frames = 0;
  const model::Session s = session_of(files, frames);

  // As a bounce does it: every block to the meter and the WAV writer.
  const auto wav = dir / "bounce.wav";
  auto sink = audio_io::AudioSink::create_file(wav);
  ASSERT_TRUE(sink.has_value());
  audio_io::EncodeOptions options;
  options.encoding = audio_io::SampleEncoding::Float32;
  auto writer = audio_io::open_stream_encoder(std::move(*sink), options, 2, s.sample_rate);
  ASSERT_TRUE(writer.has_value());
  dsp::LoudnessMeter meter(static_cast<float>(s.sample_rate), dsp::loudness_weights_for_format(1));
  OfflineRender job(s, 0, 0, 0, static_cast<std::int64_t>(frames), 1024);
  while (auto block = job.next_block(s)) {
    // The views are cut to the valid frames before they reach the meter; the encoder gets the
    // buffers with a separate count.
    std::span<const float> views[2] = {std::span<const float>(block->buffers[0]).first(block->frames),
                                       std::span<const float>(block->buffers[1]).first(block->frames)};
    meter.process(views, block->frames);
    ASSERT_TRUE(writer->write_frames(job.buffers, block->frames).has_value());
  }
  // The file has to be finished before it is read back below and by ffmpeg. finish is called on an
  // rvalue, so the writer is not used afterwards.
  ASSERT_TRUE(std::move(*writer).finish().has_value());

  const auto decoded = audio_io::decode_audio_file(ts::read_bytes(wav), "wav");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->audio.frames(), frames);
  // The mode flags select what the library measures; the loudness and true-peak queries below each
  // depend on theirs.
  ebur128_state* st = ebur128_init(2, s.sample_rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::vector<float> interleaved(frames * 2);
  for (std::size_t k = 0; k < frames; ++k) {
    interleaved[2 * k] = decoded->audio.channels[0][k];
    interleaved[2 * k + 1] = decoded->audio.channels[1][k];
  }
  // The count is in frames, not samples: 144000 frames stand for 288000 interleaved floats.
  ebur128_add_frames_float(st, interleaved.data(), frames);
  double lufs = 0.0, peak_l = 0.0, peak_r = 0.0;
  ebur128_loudness_global(st, &lufs);
  ebur128_true_peak(st, 0, &peak_l);
  ebur128_true_peak(st, 1, &peak_r);
  ebur128_destroy(&st);
  // The library reports linear peaks per channel, so the louder one is converted to decibels; 0.5
  // would be about -6.02 dB.
  const double ebur_peak_db = 20.0 * std::log10(std::max(peak_l, peak_r));

  const auto ff = ffmpeg_loudness(wav);
  ASSERT_TRUE(ff.has_value()) << "no ebur128 summary from ffmpeg";
  RecordProperty("ours", testing::PrintToString(std::make_pair(meter.integrated(), meter.true_peak_db())));
  RecordProperty("libebur128", testing::PrintToString(std::make_pair(lufs, ebur_peak_db)));
  RecordProperty("ffmpeg", testing::PrintToString(*ff));
  // ffmpeg prints one decimal, so its rounding alone can use up to 0.05 of the 0.1 allowed.
  EXPECT_NEAR(meter.integrated(), lufs, 0.1);
  EXPECT_NEAR(meter.integrated(), ff->first, 0.1);
  EXPECT_NEAR(meter.true_peak_db(), ebur_peak_db, 0.1);
  EXPECT_NEAR(meter.true_peak_db(), ff->second, 0.1);
#endif
}

}  // namespace
}  // namespace offline_render_test
}  // namespace ostrel::mix
