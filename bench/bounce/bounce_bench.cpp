// The mix bounce: 16 stereo tracks of program-like material, each through
// eq_7band (high-pass, five bells and shelves, low-pass) and a compressor,
// with its own fader and pan, summed into a master with a maximizer, bounced
// to a 24-bit WAV. Beside it ffmpeg renders the same material through
// volume, pan, seven `equalizer`s and `acompressor` per track, `amix` and
// `alimiter`, to a 24-bit WAV, with one filter thread. Both run as whole
// processes, taking turns, and the best of the runs is kept: CPU seconds
// (user + system) and wall seconds, and our CPU over ffmpeg's.
//
//   ostrel_bounce_bench [seconds of audio, default 60] [runs, default 3]
//   ostrel_bounce_bench --ours SECONDS DIR OUT.wav   (one bounce of the stems
//   in DIR, for the timing)
// Both processes read the same raw stems from DIR, so neither pays for
// making the material.
#include "material.hpp"
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrel/engine/bounce.hpp"
#include "ostrel/model/session.hpp"
#include "process_time.hpp"

namespace {

using namespace ostrel;
using Layout = model::ChannelFormat::Layout;

// Stems, clip positions and the bounce range are all counted in frames at this rate. The ffmpeg
// arguments spell it out as the text "48000", so a change here has to be made there too.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTracks = 16;
// Fewer stems than tracks: track t plays stem t % 8 on both sides, so tracks 0 and 8 share
// material and volume but differ in pan.
constexpr std::size_t kSources = 8;
// One stem is 480000 frames. Longer runs repeat it, by laying clips end to end in our session and
// by looping the input in ffmpeg.
constexpr double kSourceSeconds = 10.0;

inline std::vector<std::vector<float>> make_source(std::size_t index, std::size_t frames) {
  return bench::source_material(index, frames, kRate, 0.5);
}

// The five middle sections use the frequencies, gains and, for the bells, the q values written in
// kFfmpegTrack; keep the two in step. The high-pass and low-pass at 40 and 18000 Hz stand against
// `equalizer` cuts of -12 dB at the same frequencies.
model::Insert eq7() {
  model::Insert eq{"eq_7band"};
  eq.params = {{"hpf_on", 1.0f},          {"hpf_freq", 40.0f},         {"low_shelf_freq", 100.0f},
               {"low_shelf_gain", 2.0f},  {"low_mid_freq", 250.0f},    {"low_mid_gain", -3.0f},
               {"low_mid_q", 1.0f},       {"mid_freq", 1000.0f},       {"mid_gain", 4.0f},
               {"mid_q", 1.0f},           {"high_mid_freq", 4000.0f},  {"high_mid_gain", -2.0f},
               {"high_mid_q", 1.0f},      {"high_shelf_freq", 8000.0f}, {"high_shelf_gain", 3.0f},
               {"lpf_on", 1.0f},          {"lpf_freq", 18000.0f}};
  return eq;
}

// Threshold, ratio, attack, release and knee repeat the numbers given to `acompressor` in
// kFfmpegTrack, so an edit belongs in both.
model::Insert compressor() {
  model::Insert comp{"compressor"};
  comp.params = {{"threshold", -20.0f}, {"ratio", 4.0f}, {"attack", 10.0f}, {"release", 100.0f}, {"knee", 2.0f}};
  return comp;
}

// The ffmpeg chain of the same seven sections and compressor.
const std::string kFfmpegTrack =
    "equalizer=f=40:t=q:w=0.7:g=-12,equalizer=f=100:t=q:w=0.7:g=2,equalizer=f=250:t=q:w=1:g=-3,"
    "equalizer=f=1000:t=q:w=1:g=4,equalizer=f=4000:t=q:w=1:g=-2,equalizer=f=8000:t=q:w=0.7:g=3,"
    "equalizer=f=18000:t=q:w=0.7:g=-12,acompressor=threshold=-20dB:ratio=4:attack=10:release=100:knee=2";

// Runs -6, -7, -8, -9 dB and starts over every four tracks. The session and the ffmpeg graph both
// call this and track_pan, so their mixes cannot drift apart.
float track_volume(std::size_t t) { return -6.0f - static_cast<float>(t % 4); }
// Spreads the tracks evenly from -0.6 at track 0 to 0.6 at track 15; with more than 20 tracks the
// value would pass 1.
float track_pan(std::size_t t) { return -0.6f + 0.08f * static_cast<float>(t); }

// One interleaved stereo f32 stem as the bench writes it; none when short.
std::optional<std::vector<std::vector<float>>> read_source(const std::filesystem::path& file, std::size_t frames) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> interleaved(frames * 2);
  in.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  // A file that could not be opened also ends here, with a count of 0. A longer file is accepted
  // and its tail ignored.
  if (static_cast<std::size_t>(in.gcount()) != interleaved.size() * 4) return std::nullopt;
  std::vector<std::vector<float>> ch(2, std::vector<float>(frames));
  for (std::size_t k = 0; k < frames; ++k) ch[0][k] = interleaved[2 * k], ch[1][k] = interleaved[2 * k + 1];
  return ch;
}

// Builds the whole mix in memory from the stems in dir. One unreadable stem gives up the session,
// so a timing never covers a partly silent mix.
std::optional<model::Session> make_session(double seconds, const std::filesystem::path& dir) {
  model::Session s = model::default_session();
  s.name = "Bounce Bench";
  const auto frames = static_cast<std::size_t>(kSourceSeconds * kRate);
  for (std::size_t i = 0; i < kSources; ++i) {
    auto ch = read_source(dir / fmt::format("src{}.raw", i), frames);
    if (!ch) return std::nullopt;
    // Source ids start at 1, so stem i is source i + 1; the clips below add the same 1 when they
    // name their source.
    s.source_audio[i + 1] = model::make_source_audio(audio_io::DecodedAudio{std::move(*ch), kRate});
  }
  // Clip ids are handed out by hand from 1000. A 60 s session has 16 x 6 = 96 clips, ids 1000 to
  // 1095.
  std::uint64_t clip_id = 1000;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const auto id = s.add_track(model::TrackKind::Audio, Layout::Stereo, fmt::format("T{}", t));
    model::Track& track = *s.track_by_id(*id);
    track.mixer.sanitize();
    // The EQ sits before the compressor, the same order as in the ffmpeg chain; swapping them
    // would change what the compressor reacts to.
    track.mixer.inserts[0] = eq7();
    track.mixer.inserts[1] = compressor();
    track.mixer.volume_db = track_volume(t);
    track.mixer.pan = {track_pan(t), track_pan(t)};
    // Whole clips are laid end to end until the length is covered. For 25 s they start at 0, 10
    // and 20 s; the last runs on to 30 s, and the bounce range cuts it at 25.
    for (double at = 0.0; at < seconds; at += kSourceSeconds) {
      model::Clip c;
      c.id = clip_id++;
      c.start = static_cast<std::int64_t>(at * kRate);
      c.length = static_cast<std::int64_t>(frames);
      c.content = model::AudioContent{t % kSources + 1, 0};
      track.active()->clips.push_back(c);
    }
  }
  const auto master = s.add_track(model::TrackKind::Master, Layout::Stereo, "Master");
  model::Track& m = *s.track_by_id(*master);
  m.mixer.sanitize();
  model::Insert max{"maximizer"};
  // The ceiling of -0.3 dB is 10^(-0.3/20), about 0.966 as a linear peak, which is the limit given
  // to `alimiter`; the release of 50 matches as well.
  max.params = {{"threshold", -6.0f}, {"ceiling", -0.3f}, {"release", 50.0f}};
  m.mixer.inserts[0] = max;
  // Moves the session's counter past the ids used by hand, to at least 1096 in the 60 s case,
  // without ever lowering it.
  s.next_id = std::max<std::uint64_t>(s.next_id, clip_id);
  return s;
}

// The work of the timed child process. Its result becomes the exit status: 1 when the stems cannot
// be read or the bounce fails, 0 otherwise.
int bounce_once(double seconds, const std::filesystem::path& dir, const std::string& out) {
  auto made = make_session(seconds, dir);
  if (!made) {
    fmt::print(stderr, "cannot read the stems in {}\n", dir.string());
    return 1;
  }
  auto session = std::make_shared<model::Session>(std::move(*made));
  audio_io::EncodeOptions o;
  o.format = audio_io::FileFormat::Wav;
  o.encoding = audio_io::SampleEncoding::Int24;
  o.dither = true;
  // The range is given in frames, 0 to 2880000 for 60 s. Setting up the job and running it can
  // each fail, so both results are checked.
  auto job = engine::bounce_mix(session, out, 0, static_cast<std::int64_t>(seconds * kRate), o,
                                engine::BounceSource::Main, 0, false, false);
  if (!job) {
    fmt::print(stderr, "{}\n", job.error().text());
    return 1;
  }
  auto done = job->run_to_end();
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().text());
    return 1;
  }
  fmt::print("{} bytes, peak {:.2f} dBFS, {:.2f} LUFS\n", done->bytes, done->peak_db, done->loudness);
  return 0;
}

// Argument order matters to ffmpeg: options apply to the next file named, so each input's options
// precede its -i and the output's precede the output path.
std::vector<std::string> ffmpeg_args(const std::filesystem::path& dir, double seconds, const std::string& out) {
  // -y lets every run overwrite the WAV of the run before, and -nostdin keeps ffmpeg from waiting
  // on the terminal; either prompt would stall the timing.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-filter_threads", "1", "-filter_complex_threads", "1"};
  // -stream_loop counts the repeats after the first pass: 60 s needs 6 passes, so 5; 25 s needs 3,
  // so 2, with the excess cut by -t.
  const int loops = static_cast<int>(std::ceil(seconds / kSourceSeconds)) - 1;
  for (std::size_t t = 0; t < kTracks; ++t) {
    // The stems are headerless, so sample format, rate and channel count must be stated. One input
    // is added per track, even for a shared stem, which makes the input number equal the track
    // number in the graph.
    const std::vector<std::string> input = {"-stream_loop", std::to_string(loops), "-f", "f32le", "-ar", "48000",
                                            "-ac", "2", "-i", (dir / fmt::format("src{}.raw", t % kSources)).string()};
    args.insert(args.end(), input.begin(), input.end());
  }
  std::string graph;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const double p = track_pan(t);
    // Equal-power pan scaled by the square root of 2 so that the centre has gain 1 on both sides.
    // Track 0, at -0.6, gets about 1.345 on the left and 0.437 on the right.
    graph += fmt::format("[{}:a]volume={}dB,pan=stereo|c0={:.3f}*c0|c1={:.3f}*c1,{}[a{}];", t, track_volume(t),
                         std::cos((p + 1) * M_PI / 4) * M_SQRT2, std::sin((p + 1) * M_PI / 4) * M_SQRT2, kFfmpegTrack, t);
  }
  for (std::size_t t = 0; t < kTracks; ++t) graph += fmt::format("[a{}]", t);
  // normalize=0 makes amix a plain sum; by default it would scale the inputs down and the limiter
  // would have little to do.
  graph += fmt::format("amix=inputs={}:normalize=0,alimiter=limit=0.966:release=50[out]", kTracks);
  const std::vector<std::string> output = {"-filter_complex", graph, "-map", "[out]", "-t", fmt::format("{}", seconds),
                                           "-c:a", "pcm_s24le", out};
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  // Where /proc/loadavg cannot be read, the three strings stay empty and the report shows blanks.
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, because the normal path would read "--ours" as a number, get 0 and start a
  // one-second benchmark of its own.
  if (argc == 5 && std::string_view(argv[1]) == "--ours")
    return bounce_once(std::max(1.0, std::atof(argv[2])), argv[3], argv[4]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fmt::print("bounce: {} stereo tracks x (eq_7band, compressor), maximizer on the master, {} s at {} Hz to 24-bit "
             "WAV, best of {} runs; {} cores, load average {}\n",
             kTracks, seconds, kRate, runs, std::thread::hardware_concurrency(), load_average());

  std::error_code ec;
  // The process id keeps benchmarks running at the same time out of each other's stems.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-bounce-bench-{}", ::getpid());
  std::filesystem::create_directories(dir, ec);
  const auto frames = static_cast<std::size_t>(kSourceSeconds * kRate);
  for (std::size_t i = 0; i < kSources; ++i) {
    const auto ch = make_source(i, frames);
    std::vector<float> interleaved(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) interleaved[2 * k] = ch[0][k], interleaved[2 * k + 1] = ch[1][k];
    std::ofstream out(dir / fmt::format("src{}.raw", i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  }
  const std::vector<std::string> ours = {bench::self_path(), "--ours", fmt::format("{}", seconds), dir.string(),
                                         (dir / "ours.wav").string()};
  const auto theirs = ffmpeg_args(dir, seconds, (dir / "ffmpeg.wav").string());
  std::optional<bench::ProcessTime> best_ours, best_ff;
  bool ff_ran = true;
  for (int r = 0; r < runs; ++r) {
    const auto a = bench::time_process(ours);
    // A failure on our side ends the benchmark, while a failed ffmpeg run only stops further
    // ffmpeg runs; figures from its earlier runs are still reported.
    if (!a) {
      fmt::print("  ours: the bounce failed\n");
      std::filesystem::remove_all(dir, ec);
      return 1;
    }
    if (!best_ours) best_ours = a;
    // CPU and wall minima are kept separately and may come from different runs.
    best_ours->cpu = std::min(best_ours->cpu, a->cpu);
    best_ours->wall = std::min(best_ours->wall, a->wall);
    if (!ff_ran) continue;
    const auto b = bench::time_process(theirs);
    if (!b) {
      ff_ran = false;
      continue;
    }
    if (!best_ff) best_ff = b;
    best_ff->cpu = std::min(best_ff->cpu, b->cpu);
    best_ff->wall = std::min(best_ff->wall, b->wall);
  }
  fmt::print("  ours  : {:6.2f} CPU s, {:6.2f} wall s, {:6.1f}x real time\n", best_ours->cpu, best_ours->wall,
             seconds / best_ours->wall);
  if (best_ff) {
    fmt::print("  ffmpeg: {:6.2f} CPU s, {:6.2f} wall s, {:6.1f}x real time (one filter thread)\n", best_ff->cpu,
               best_ff->wall, seconds / best_ff->wall);
    fmt::print("  ratio ours/ffmpeg: {:.2f} (CPU), {:.2f} (wall); target at most 1.0 on CPU\n",
               best_ours->cpu / best_ff->cpu, best_ours->wall / best_ff->wall);
  } else {
    fmt::print("  ffmpeg: n/a (did not run)\n  ratio ours/ffmpeg: n/a\n");
  }
  fmt::print("  load average after: {}\n", load_average());
  std::filesystem::remove_all(dir, ec);
  return 0;
}
