// Recording from an input driven by the test: the ring and its lost input,
// the take files (read back by ffprobe, sox and our WAV reader), the
// overview, the status poll, start and stop errors, a writer that faults, an
// abort, and a full disk in a writer process of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/child_role.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "playback_test_util.hpp"
#include "record_impl.hpp"

extern char** environ;

namespace ostrel::playback {
namespace record_test {
namespace {

using namespace test;
using namespace std::chrono_literals;
using ostrel::test::shell_quote;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

// Calls the input callback as a device would: the real-time mark it sets
// must not stay on the test's thread.
template <typename T>
void feed(LiveInput& input, const std::vector<T>& interleaved) {
  const bool was = logging::current_thread_is_realtime();
  input_callback(input.callback_state(), interleaved.data(), interleaved.size() / input.channels());
  logging::set_current_thread_realtime(was);
}

void wait_drained(const LiveInput& input) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (input.ring()->tail.load() != input.ring()->head.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(input.ring()->tail.load(), input.ring()->head.load()) << "the take writer does not drain";
}

struct TakeFile {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  std::vector<float> samples;  // interleaved, as many as the header counts
};

// Our own reading of a take: the header's counts and the samples it covers.
TakeFile read_take(const fs::path& path) {
  const auto bytes = ostrel::test::read_bytes(path);
  TakeFile out;
  auto read = audio_io::read_wav(bytes);
  EXPECT_TRUE(read.has_value()) << path;
  if (!read) return out;
  const auto* pcm = std::get_if<audio_io::PcmFile>(&*read);
  EXPECT_NE(pcm, nullptr);
  if (pcm == nullptr) return out;
  out.channels = pcm->info.channels;
  out.rate = pcm->info.sample_rate;
  out.frames = pcm->info.frames;
  out.samples.resize(static_cast<std::size_t>(pcm->data_len / 4));
  std::memcpy(out.samples.data(), bytes.data() + pcm->data_offset, out.samples.size() * 4);
  return out;
}

// ffprobe's view of the first stream.
std::optional<nlohmann::json> probe(const fs::path& file) {
  const auto r = ostrel::test::run("ffprobe -v error -show_streams -of json " + shell_quote(file.string()));
  if (!r.ok()) return std::nullopt;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || doc["streams"].empty()) return std::nullopt;
  return doc["streams"][0];
}

void expect_probe(const fs::path& file, int channels, int rate, std::uint64_t frames) {
  if (!ostrel::test::have_oracle_tool("ffprobe")) return;
  const auto stream = probe(file);
  ASSERT_TRUE(stream.has_value()) << file;
  EXPECT_EQ((*stream)["codec_name"], "pcm_f32le");
  EXPECT_EQ((*stream)["channels"], channels);
  EXPECT_EQ((*stream)["sample_rate"], std::to_string(rate));
  EXPECT_EQ((*stream)["duration_ts"], frames);
}

// A number of `sox ... stats` by its label ("RMS lev dB"); NaN when absent.
double stats_field(const std::string& out, const std::string& label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// A stereo block: a sine on the left, a ramp on the right, both starting at
// frame `from`.
std::vector<float> stereo_block(std::size_t from, std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t k = from + i;
    out[2 * i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(k) / 48000.0));
    out[2 * i + 1] = static_cast<float>(k % 1000) / 1000.0f - 0.5f;
  }
  return out;
}

TEST(RecordRing, HoldsFourSecondsRoundedToAPowerOfTwo) {
  struct Row {
    std::uint32_t rate;
    std::uint64_t channels;
    std::uint64_t capacity;
  };
  for (const Row& r : std::vector<Row>{{44100, 1, 262144},
                                       {48000, 2, 524288},
                                       {192000, 32, 33554432},
                                       {192000, 64, 33554432},
                                       {1, 1, 4},
                                       {0, 0, 2},
                                       {16384, 2, 131072}}) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", r.rate, r.channels));
    EXPECT_EQ(RecordRing::capacity_for(r.rate, r.channels), r.capacity);
  }
}

// The take's channels in the take's order, silence for channels the input
// does not have, folders made on the way; ffprobe and sox read the files.
TEST(Recording, TakesCarryTheirChannelsInOrder) {
  TempDir dir;
  LiveInput input = LiveInput::undriven(2, 48000);
  const fs::path swapped = dir / "swapped.wav";
  const fs::path missing = dir / "missing.wav";
  const fs::path deep = dir / "new" / "folder" / "straight.wav";
  ASSERT_TRUE(start_recording(input, {{{1, 0}, 7, swapped}, {{3}, 8, missing}, {{0, 1}, 9, deep}}));
  EXPECT_TRUE(input.recording());
  constexpr std::size_t kFrames = 48000;
  for (std::size_t at = 0; at < kFrames; at += 500) feed(input, stereo_block(at, 500));
  wait_drained(input);

  // The overview while recording: one (min, max) pair per 128 frames, once
  // the pass that took the input has written it.
  const auto handles = input.take_handles();
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_EQ(handles[0].first, 7u);
  auto pairs = [&] {
    std::lock_guard lock(handles[2].second->mutex);
    return handles[2].second->channels.at(0).size();
  };
  for (int i = 0; i < 500 && pairs() < (kFrames + 127) / 128; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(handles[2].second->mutex);
    const auto& left = handles[2].second->channels.at(0);
    ASSERT_EQ(left.size(), (kFrames + 127) / 128);
    const auto block = stereo_block(128, 128);
    float lo = block[0], hi = block[0];
    for (std::size_t i = 0; i < 128; ++i) lo = std::min(lo, block[2 * i]), hi = std::max(hi, block[2 * i]);
    EXPECT_EQ(left[1], std::make_pair(lo, hi));
  }

  const RecordingResult result = stop_recording(input);
  EXPECT_FALSE(input.recording());
  EXPECT_EQ(result.takes, (std::vector<FinishedTake>{{7, swapped}, {8, missing}, {9, deep}}));
  EXPECT_EQ(result.message, std::nullopt);

  const auto all = stereo_block(0, kFrames);
  const TakeFile a = read_take(swapped), b = read_take(missing), c = read_take(deep);
  ASSERT_EQ(a.frames, kFrames);
  ASSERT_EQ(b.frames, kFrames);
  ASSERT_EQ(c.frames, kFrames);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(b.channels, 1);
  for (std::size_t k = 0; k < kFrames; ++k) {
    ASSERT_EQ(a.samples[2 * k], all[2 * k + 1]) << k;
    ASSERT_EQ(a.samples[2 * k + 1], all[2 * k]) << k;
    ASSERT_EQ(b.samples[k], 0.0f) << k;
    ASSERT_EQ(c.samples[2 * k], all[2 * k]) << k;
  }
  expect_probe(swapped, 2, 48000, kFrames);
  expect_probe(missing, 1, 48000, kFrames);
  expect_probe(deep, 2, 48000, kFrames);

  if (!ostrel::test::have_oracle_tool("sox")) return;
  // The sine sits on the first channel of the straight take, second of the
  // swapped one.
  for (const auto& [file, channel] : std::vector<std::pair<fs::path, int>>{{deep, 1}, {swapped, 2}}) {
    const auto stat = ostrel::test::run(
        "sox " + shell_quote(file.string()) + " -n remix " + std::to_string(channel) + " stats", true);
    ASSERT_TRUE(stat.ok()) << stat.out;
    EXPECT_NEAR(stats_field(stat.out, "RMS lev dB"), -9.03, 0.01) << stat.out;
    EXPECT_NEAR(stats_field(stat.out, "Pk lev dB"), -6.02, 0.01) << stat.out;
  }
}

// Every input format reaches the take as 32-bit float; NaN and infinities
// as 0, in the take and in the monitoring queue.
TEST(Recording, InputFormatsAndInvalidSamples) {
  TempDir dir;
  struct Row {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> want;
  };
  auto as_bytes = [](const auto& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(values[0]));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  };
  const std::vector<Row> rows = {
      {SampleFormat::F32, as_bytes(std::vector<float>{0.25f, NAN, INFINITY, -0.5f}), {0.25f, 0.0f, 0.0f, -0.5f}},
      {SampleFormat::I16, as_bytes(std::vector<std::int16_t>{16384, -32768, 32767, 0}), {0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}},
      {SampleFormat::I32, as_bytes(std::vector<std::int32_t>{1 << 30, INT32_MIN, 0, -(1 << 29)}), {0.5f, -1.0f, 0.0f, -0.25f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(sample_format_name(row.format));
    LiveInput input = LiveInput::undriven(1, 48000, row.format);
    const fs::path path = dir / fmt::format("{}.wav", sample_format_name(row.format));
    ASSERT_TRUE(start_recording(input, {{{0}, 1, path}}));
    const bool was = logging::current_thread_is_realtime();
    input_callback(input.callback_state(), row.bytes.data(), 4);
    logging::set_current_thread_realtime(was);
    ASSERT_TRUE(stop_recording(input).takes.size() == 1);
    EXPECT_EQ(read_take(path).samples, row.want);
    std::vector<std::vector<float>> monitored(1, std::vector<float>(2));
    input.queue()->read_into(monitored, 2, 48000);
    EXPECT_EQ(monitored[0], std::vector<float>(row.want.begin(), row.want.begin() + 2));
  }
}

// A block larger than the ring: what does not fit is counted, owed as
// zeros before any later sample, so the take keeps the input's length.
TEST(Recording, LostInputKeepsTheTakesLength) {
  TempDir dir;
  LiveInput input = LiveInput::undriven(1, 100);  // a ring of 512 samples
  ASSERT_EQ(input.ring()->capacity, 512u);
  const fs::path path = dir / "slow.wav";
  ASSERT_TRUE(start_recording(input, {{{0}, 1, path}}));
  std::vector<float> all(1200);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i + 1);
  auto part = [&](std::size_t from, std::size_t to) { return std::vector<float>(all.begin() + from, all.begin() + to); };
  feed(input, part(0, 1000));  // 512 fit, 488 lost
  wait_drained(input);
  EXPECT_EQ(input.lost_samples(), 488u);
  feed(input, part(1000, 1100));  // 488 zeros first, then 24 fit, 76 lost
  wait_drained(input);
  feed(input, part(1100, 1200));  // 76 zeros, then all 100
  wait_drained(input);
  EXPECT_EQ(input.lost_samples(), 564u) << "reading does not reset the count";
  EXPECT_EQ(input.lost_ms(), 5640u);

  const RecordingResult result = stop_recording(input);
  EXPECT_EQ(result.message, "5640 ms of input lost: the disk was too slow");
  EXPECT_EQ(input.lost_samples(), 0u) << "stopping takes the count";
  std::vector<float> want;
  want.insert(want.end(), all.begin(), all.begin() + 512);
  want.insert(want.end(), 488, 0.0f);
  want.insert(want.end(), all.begin() + 1000, all.begin() + 1024);
  want.insert(want.end(), 76, 0.0f);
  want.insert(want.end(), all.begin() + 1100, all.end());
  const TakeFile take = read_take(path);
  EXPECT_EQ(take.frames, all.size());
  EXPECT_EQ(take.samples, want);
}

TEST(Recording, LostInputTexts) {
  struct Row {
    std::uint64_t lost, channels;
    std::uint32_t rate;
    std::uint64_t ms;
  };
  for (const Row& r : std::vector<Row>{{96000, 2, 48000, 1000}, {100, 2, 48000, 1}, {1, 2, 48000, 0},
                                       {~std::uint64_t{0}, 1, 0, ~std::uint64_t{0}}, {5, 0, 1000, 5}}) {
    EXPECT_EQ(lost_input_ms(r.lost, r.channels, r.rate), r.ms) << r.lost << " " << r.channels << " " << r.rate;
  }
  // 100 samples of a stereo input give a message, 1 sample none.
  for (const auto& [lost, message] : std::vector<std::pair<std::uint64_t, std::optional<std::string>>>{
           {100, "1 ms of input lost: the disk was too slow"}, {1, std::nullopt}}) {
    LiveInput input = LiveInput::undriven(2, 48000);
    input.ring()->lost = lost;
    EXPECT_EQ(stop_recording(input).message, message);
  }
}

TEST(Recording, StartAndStopErrors) {
  TempDir dir;
  LiveInput input = LiveInput::undriven(2, 48000);
  // Nothing runs: no takes, no message.
  RecordingResult idle = stop_recording(input);
  EXPECT_TRUE(idle.takes.empty());
  EXPECT_EQ(idle.message, std::nullopt);

  // Stopped before any input: no file, no take.
  ASSERT_TRUE(start_recording(input, {{{0}, 1, dir / "silent.wav"}}));
  EXPECT_TRUE(fs::exists(dir / "silent.wav"));
  EXPECT_TRUE(stop_recording(input).takes.empty());
  EXPECT_FALSE(fs::exists(dir / "silent.wav"));

  // A file that exists: the error names it, and the file made before it in
  // the same start is gone, so the same paths work once it is out of the way.
  ostrel::test::write_text(dir / "b.wav", "mine");
  const std::vector<TakeSpec> takes = {{{0}, 1, dir / "a.wav"}, {{1}, 2, dir / "b.wav"}};
  auto refused = start_recording(input, takes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir / "b.wav").string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
  EXPECT_EQ(ostrel::test::read_text(dir / "b.wav"), "mine");
  EXPECT_FALSE(input.recording());
  fs::remove(dir / "b.wav");

  ASSERT_TRUE(start_recording(input, takes));
  // A second start leaves the running recording alone.
  auto again = start_recording(input, {{{0}, 3, dir / "c.wav"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already recording");
  EXPECT_FALSE(fs::exists(dir / "c.wav"));
  feed(input, stereo_block(0, 100));
  wait_drained(input);
  EXPECT_EQ(stop_recording(input).takes.size(), 2u);

  // A take with no channels, an input of rate 0, a folder that is a file.
  ostrel::test::write_text(dir / "file", "");
  LiveInput rateless = LiveInput::undriven(1, 0);
  struct Row {
    LiveInput* in;
    TakeSpec take;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {&input, {{}, 1, dir / "none.wav"}, ": audio encode failed: a WAV needs channels and a sample rate"},
           {&rateless, {{0}, 1, dir / "rateless.wav"}, ": audio encode failed: a WAV needs channels and a sample rate"},
           {&input, {{0}, 1, dir / "file" / "x.wav"}, ": "}}) {
    auto failed = start_recording(*row.in, {row.take});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(row.take.path.string() + row.error)) << failed.error();
    EXPECT_FALSE(fs::exists(row.take.path));
    EXPECT_FALSE(row.in->recording());
  }
}

// The header is rewritten once a second while recording: a reader sees a
// valid file counting at least the first second.
TEST(Recording, TheHeaderFollowsOnceASecond) {
  TempDir dir;
  LiveInput input = LiveInput::undriven(2, 48000);
  const fs::path path = dir / "long.wav";
  ASSERT_TRUE(start_recording(input, {{{0, 1}, 1, path}}));
  const auto start = std::chrono::steady_clock::now();
  std::size_t fed = 0;
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    feed(input, stereo_block(fed, 480));
    fed += 480;
    std::this_thread::sleep_for(10ms);
  }
  // A copy of the file as it is now: the writer goes on rewriting it.
  const fs::path copy = dir / "copy.wav";
  ostrel::test::write_bytes(copy, ostrel::test::read_bytes(path));
  const TakeFile seen = read_take(copy);
  EXPECT_GE(seen.frames, 48000u);
  EXPECT_LE(seen.frames, fed);
  expect_probe(copy, 2, 48000, seen.frames);
  // What the header counts is the input, frame for frame.
  const auto all = stereo_block(0, static_cast<std::size_t>(seen.frames));
  EXPECT_TRUE(std::equal(all.begin(), all.end(), seen.samples.begin()));
  EXPECT_EQ(stop_recording(input).takes.size(), 1u);
  EXPECT_EQ(read_take(path).frames, fed);
}

std::atomic<bool> g_fault_now{false};
void fault_when_asked(std::uint64_t) {
  if (g_fault_now.load()) throw std::runtime_error("injected fault");
}

// A writer that dies keeps its files: their headers are rewritten from the
// files' lengths and the takes come back with a message.
// Mend (issue 38): a writer fault still hands the takes back with their headers rewritten.
TEST(Recording, AWriterFaultKeepsTheTakes) {
  TempDir dir;
  LiveInput input = LiveInput::undriven(2, 48000);
  set_writer_pass_hook(&fault_when_asked);
  const std::vector<TakeSpec> takes = {{{0, 1}, 1, dir / "a.wav"}, {{1}, 2, dir / "b.wav"}};
  ASSERT_TRUE(start_recording(input, takes));
  feed(input, stereo_block(0, 4800));
  wait_drained(input);
  // Drained is not the same as written: the pass that took it may still be writing.
  std::this_thread::sleep_for(50ms);
  g_fault_now = true;
  std::this_thread::sleep_for(50ms);
  const RecordingResult result = stop_recording(input);
  g_fault_now = false;
  set_writer_pass_hook(nullptr);
  EXPECT_EQ(result.takes, (std::vector<FinishedTake>{{1, takes[0].path}, {2, takes[1].path}}));
  EXPECT_EQ(result.message, "the take writer failed; the takes were kept up to that point");
  const auto all = stereo_block(0, 4800);
  const TakeFile a = read_take(takes[0].path);
  EXPECT_EQ(a.frames, 4800u);
  EXPECT_EQ(a.samples, all);
  EXPECT_EQ(read_take(takes[1].path).frames, 4800u);
  expect_probe(takes[1].path, 1, 48000, 4800);
}

// The stop racing the input callback: the chunk that saw the recording on
// when the stop came is held in the callback (the writer meanwhile had every
// chance to finish) and must still reach the take.
struct StopRace {
  LiveInput* input = nullptr;
  std::size_t stop_at_chunk = 0;  // counted over the chunks that saw the recording on
  std::atomic<std::size_t> chunks{0};
  std::thread stopper;
  RecordingResult result;
};
StopRace* g_race = nullptr;

void stop_in_chunk() {
  StopRace& race = *g_race;
  if (race.chunks.fetch_add(1) != race.stop_at_chunk) return;
  race.stopper = std::thread([&race] { race.result = stop_recording(*race.input); });
  while (race.input->ring()->recording.load()) std::this_thread::sleep_for(100us);
  std::this_thread::sleep_for(40ms);
}

// Mended: the take writer's last pass could end before a callback that saw
// the recording on had put its samples into the ring, and the next start
// threw them away.
TEST(Recording, EverySampleTakenWhileRecordingReachesTheTakeWhateverTheStopMoment) {
  // Callbacks of 20,000 stereo frames come in chunks of 8,192, 8,192 and
  // 3,616 frames.
  constexpr std::size_t kCallbackFrames = 20000, kCallbacks = 4;
  const std::size_t chunk_frames[] = {8192, 8192, 3616};
  struct Row {
    const char* what;
    std::optional<std::size_t> stop_at_chunk;  // none: between callbacks
    std::size_t callbacks_before = 0;          // for a stop between callbacks
  };
  const Row rows[] = {
      {"in the first chunk of the first callback", 0},
      {"in a middle chunk", 4},
      {"in the last chunk of a callback", 5},
      {"in the last chunk of the last callback", 11},
      {"between two callbacks", std::nullopt, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    LiveInput input = LiveInput::undriven(2, 48000);
    const fs::path path = dir / "take.wav";
    StopRace race;
    race.input = &input;
    std::size_t expected = 0;
    if (row.stop_at_chunk) {
      race.stop_at_chunk = *row.stop_at_chunk;
      for (std::size_t c = 0; c <= *row.stop_at_chunk; ++c) expected += chunk_frames[c % 3];
      g_race = &race;
      set_input_chunk_hook(&stop_in_chunk);
    } else {
      expected = row.callbacks_before * kCallbackFrames;
    }
    ASSERT_TRUE(start_recording(input, {{{0, 1}, 1, path}}));
    for (std::size_t k = 0; k < kCallbacks; ++k) {
      if (!row.stop_at_chunk && k == row.callbacks_before) race.result = stop_recording(input);
      feed(input, stereo_block(k * kCallbackFrames, kCallbackFrames));
    }
    if (race.stopper.joinable()) race.stopper.join();
    set_input_chunk_hook(nullptr);
    g_race = nullptr;
    EXPECT_EQ(race.result.message, std::nullopt);
    ASSERT_EQ(race.result.takes, (std::vector<FinishedTake>{{1, path}}));
    const TakeFile take = read_take(path);
    EXPECT_EQ(take.frames, expected);
    EXPECT_EQ(take.samples, stereo_block(0, expected));
    // The next start finds nothing left over from this one.
    const fs::path next = dir / "next.wav";
    ASSERT_TRUE(start_recording(input, {{{0, 1}, 1, next}}));
    feed(input, stereo_block(0, 100));
    const RecordingResult again = stop_recording(input);
    ASSERT_EQ(again.takes.size(), 1u);
    EXPECT_EQ(read_take(next).samples, stereo_block(0, 100));
  }
}

// Dropping the input mid-recording keeps the audio for recovery.
// Mend (issue 38): an abort keeps the take files and recording.json for recovery.
TEST(Recording, AnAbortKeepsTheAudio) {
  TempDir dir;
  log_recorder().take();
  const fs::path path = dir / "kept.wav";
  {
    LiveInput input = LiveInput::undriven(2, 48000);
    ASSERT_TRUE(start_recording(input, {{{0, 1}, 1, path}, {{0}, 2, dir / "empty.wav"}}));
    feed(input, stereo_block(0, 1000));
    wait_drained(input);
  }
  EXPECT_EQ(read_take(path).frames, 1000u);
  EXPECT_EQ(read_take(path).samples, stereo_block(0, 1000));
  const auto lines = messages(log_recorder().take(), kRecordLogTarget);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "recording aborted; the take " + path.string() + " is kept"),
            lines.end());
}

TEST(Recording, StatusPoll) {
  log_recorder().take();
  LiveInput input = LiveInput::undriven(2, 48000);
  EXPECT_EQ(poll_status(input), InputStatus{});
  // A write error is reported once.
  input.ring()->error = "disk: gone";
  EXPECT_EQ(poll_status(input), (InputStatus{InputStatusKind::WriteError, "disk: gone"}));
  EXPECT_EQ(poll_status(input), InputStatus{});

  // Outside a recording a silent device is no stall; while recording two
  // seconds without a callback are.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(poll_status(input), InputStatus{});
  TempDir dir;
  ASSERT_TRUE(start_recording(input, {{{0}, 1, dir / "t.wav"}}));
  EXPECT_EQ(poll_status(input), InputStatus{});
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(poll_status(input), (InputStatus{InputStatusKind::Alert, "\u201cTest input\u201d stopped sending audio"}));
  feed(input, stereo_block(0, 10));
  EXPECT_EQ(poll_status(input), InputStatus{});
  stop_recording(input);

  // A lost device alerts on every poll; a failed input stays failed.
  input_error_callback(*input.ring(), StreamError{StreamError::Kind::Other, "xrun"});
  EXPECT_EQ(poll_status(input), InputStatus{});
  input_error_callback(*input.ring(), StreamError{StreamError::Kind::DeviceNotAvailable, "unplugged"});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(poll_status(input), (InputStatus{InputStatusKind::Alert, "\u201cTest input\u201d was disconnected"}));
  EXPECT_EQ(messages(log_recorder().take(), kRecordLogTarget),
            (std::vector<std::string>{"input stream error: xrun", "input stream error: unplugged"}));
  input.ring()->health = InputHealth::Failed;
  input_error_callback(*input.ring(), StreamError{StreamError::Kind::DeviceNotAvailable, "again"});
  EXPECT_EQ(poll_status(input), (InputStatus{InputStatusKind::Alert, "the audio input hit an internal error (see the log)"}));
  // A failed input ignores its data.
  const auto head = input.ring()->head.load();
  ASSERT_TRUE(start_recording(input, {{{0}, 1, dir / "u.wav"}}));
  feed(input, stereo_block(0, 10));
  EXPECT_EQ(input.ring()->head.load(), head);
  stop_recording(input);
}

// ---- a full disk, in a process of its own whose file size limit is 1 MiB

constexpr std::uint64_t kFileLimit = 1 << 20;

// The failing take has a valid header counting the frames written whole
// before the error, and those frames are the input; the other is complete.
void expect_full_disk_takes(const fs::path& wide_path, const fs::path& narrow_path) {
  const TakeFile wide = read_take(wide_path);
  const std::uint64_t header = audio_io::float_wav_header(4, 48000, 0)->size();
  EXPECT_GT(wide.frames, 40000u);
  EXPECT_LE(header + wide.frames * 16, kFileLimit);
  const auto all = stereo_block(0, 100000);
  ASSERT_GE(wide.samples.size(), wide.frames * 4);
  for (std::size_t k = 0; k < wide.frames; ++k) {
    ASSERT_EQ(wide.samples[4 * k], all[2 * k]) << k;
    ASSERT_EQ(wide.samples[4 * k + 3], all[2 * k + 1]) << k;
  }
  expect_probe(wide_path, 4, 48000, wide.frames);
  const TakeFile narrow = read_take(narrow_path);
  EXPECT_EQ(narrow.frames, 100000u);
  ASSERT_GE(narrow.samples.size(), 100000u);
  for (std::size_t k = 0; k < 100000; ++k) ASSERT_EQ(narrow.samples[k], all[2 * k + 1]) << k;
  expect_probe(narrow_path, 1, 48000, 100000);
}

// The writer process that the test below starts: it records into `folder`
// under the file size limit and writes what it saw to result.json.
int full_disk_writer(const std::string& folder) {
  const fs::path dir(folder);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{kFileLimit, kFileLimit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
  LiveInput input = LiveInput::undriven(2, 48000);
  // Four channels fill the limit at 65,536 frames, one at 262,144.
  if (!start_recording(input, {{{0, 1, 0, 1}, 1, dir / "wide.wav"}, {{1}, 2, dir / "narrow.wav"}})) return 1;
  std::string status_text;
  for (std::size_t at = 0; at < 100000; at += 5000) {
    feed(input, stereo_block(at, 5000));
    wait_drained(input);
    std::this_thread::sleep_for(20ms);
    if (auto s = poll_status(input); s.kind == InputStatusKind::WriteError) status_text += s.text + "\n";
  }
  const RecordingResult result = stop_recording(input);
  nlohmann::json out = {{"status", status_text}, {"message", result.message.value_or("")}, {"takes", result.takes.size()}};
  ostrel::test::write_text(dir / "result.json", out.dump());
  return 0;
}
const ostrel::test::ChildRole kFullDiskWriter("full-disk-writer", full_disk_writer);

TEST(Recording, AFullDiskKeepsTheAudioUpToTheError) {
  TempDir dir;
  const pid_t pid = ostrel::test::spawn_child("full-disk-writer", dir.path().string());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer process failed";

  const auto result = nlohmann::json::parse(ostrel::test::read_text(dir / "result.json"));
  const std::string error = (dir / "wide.wav").string() + ": File too large (os error 27)";
  EXPECT_EQ(result["message"], error) << "the first error is the message";
  EXPECT_EQ(result["status"], error + "\n") << "and the status poll gave it once";
  EXPECT_EQ(result["takes"], 2);
  expect_full_disk_takes(dir / "wide.wav", dir / "narrow.wav");
}

// The same on a real full file system: a 1 MiB tmpfs (where this process
// may mount one) holds the wide take; the narrow one is elsewhere.
TEST(Recording, AFullTmpfsKeepsTheAudioUpToTheError) {
  TempDir dir;
  fs::create_directory(dir / "small");
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir / "small"};
  const fs::path wide = dir / "small" / "wide.wav";
  const fs::path narrow = dir / "narrow.wav";
  LiveInput input = LiveInput::undriven(2, 48000);
  ASSERT_TRUE(start_recording(input, {{{0, 1, 0, 1}, 1, wide}, {{1}, 2, narrow}}));
  for (std::size_t at = 0; at < 100000; at += 5000) {
    feed(input, stereo_block(at, 5000));
    wait_drained(input);
  }
  const RecordingResult result = stop_recording(input);
  EXPECT_EQ(result.message, wide.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(result.takes.size(), 2u);
  expect_full_disk_takes(wide, narrow);
}

}  // namespace
}  // namespace record_test
}  // namespace ostrel::playback
