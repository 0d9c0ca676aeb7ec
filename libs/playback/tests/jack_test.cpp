// Against a real JACK server (the dummy driver at 48 kHz, 256 frames): the
// JACK system and its device are listed, the session plays into it (a
// capture client records our ports, sox measures the tone), the position
// follows the delivered frames, the callbacks stay real-time, our input
// records a tone a JACK client feeds it (also in a process killed while it
// records), a server killed while playing gives one DeviceLost and no call
// that blocks, and a server started again is reached by a new handle; the
// server's buffer-size changes and xruns are taken while playing, and a
// take keeps what came before its server ended.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/jack_server.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/child_role.hpp"
#include "ostrel/test_support/realtime_counters.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "jack_layer.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

#ifdef OSTREL_HAVE_JACK
#include <jack/jack.h>
#endif

extern char** environ;

namespace ostrel::playback {
namespace jack_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kJackSystem = "JACK";
// One name for every test server (see JackServer).
constexpr const char* kTestServer = "ostrel-test-jack";

#ifdef OSTREL_HAVE_JACK

// A jackd with the dummy driver under a name of its own. JACK servers of
// one user share a registry of at most eight servers and a metadata folder:
// test servers run one at a time (a lock file across processes), stop in
// order, and a killed one is started again under its name and stopped in
// order, which frees its registry slot and its segments.
class JackServer {
 public:
  // `sync` false: the server does not wait for late clients, it reports
  // the cycle as an xrun.
  explicit JackServer(bool sync = true) : sync_(sync) {
    // The connection attempts below fail until the server is up; libjack
    // would say so on standard error each time. The layer's own handler,
    // which also hears which clients libjack frees.
    quiet_jack_once();
    const auto lock_path = std::filesystem::temp_directory_path() / "ostrel-jackd-tests.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    // One name for every test server: the lock above lets one run at a
    // time, and a server that died without stopping in order keeps its slot
    // of the machine's JACK registry only until the next one starts.
    name_ = kTestServer;
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // As the program's start-up does: our clients reach the server the
    // environment names, PortAudio none.
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    keep_portaudio_off_jack();
    start();
  }
  ~JackServer() {
    if (pid_ > 0) {
      stop();
    } else if (killed_) {
      start();
      if (pid_ > 0) stop();
    }
    remove_files();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  bool ready() const { return ready_; }
  // Started again under its name after a kill.
  bool restart() {
    start();
    killed_ = pid_ <= 0;
    return ready_;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    killed_ = true;
    remove_files();
  }

 private:
  void start() {
    // Synchronous: a late client holds the cycle up instead of leaving the
    // clients it feeds a stale period, so a recorded tone shows only the
    // breaks our side makes.
    std::vector<std::string> args = {"jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"};
    if (sync_) args.insert(args.begin() + 1, "-S");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = false;
    // Ready once a client can connect; a busy machine may take its time
    // starting the server, one that failed has ended.
    for (int i = 0; i < 1200 && pid_ > 0 && !ready_; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      jack_status_t status{};
      jack_client_t* c = jack_client_open("ostrel-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                          &status, name_.c_str());
      if (c != nullptr) {
        jack_client_close(c);
        ready_ = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  void stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The server's own sockets and semaphores, should any be left.
  void remove_files() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string f = e.path().filename().string();
      if (f.starts_with("jack") && f.find("_" + name_ + "_") != std::string::npos) std::filesystem::remove(e.path(), ec);
    }
  }

  std::string name_;
  pid_t pid_ = -1;
  int lock_fd_ = -1;
  bool ready_ = false;
  bool killed_ = false;
  bool sync_ = true;
};

// A client of the test server, named: the environment names none that runs.
jack_client_t* open_test_client(const char* name) {
  jack_status_t status{};
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, kTestServer);
}

// A JACK client that records two input ports connected from our stream.
class CaptureClient {
 public:
  explicit CaptureClient(std::size_t frames) : left_(frames), right_(frames) {
    client_ = open_test_client("ostrel-capture");
    if (client_ == nullptr) return;
    in_[0] = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    in_[1] = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &CaptureClient::process, this);
    jack_set_xrun_callback(client_, &CaptureClient::xrun, this);
    jack_activate(client_);
  }
  ~CaptureClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }

  // Connects the first two output ports of our client.
  bool connect_from(const std::string& client_prefix) {
    const char** ports = jack_get_ports(client_, (client_prefix + ".*:out_").c_str(), nullptr, JackPortIsOutput);
    if (ports == nullptr) return false;
    bool ok = ports[0] != nullptr && ports[1] != nullptr &&
              jack_connect(client_, ports[0], jack_port_name(in_[0])) == 0 &&
              jack_connect(client_, ports[1], jack_port_name(in_[1])) == 0;
    jack_free(ports);
    return ok;
  }
  // Starts a take afresh.
  void record() {
    recording_.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a cycle in progress ends
    written_.store(0);
    xruns_at_start_ = xruns_.load();
    recording_.store(true);
  }
  bool full() const { return written_.load() >= left_.size(); }
  // Cycles the server missed during the take: the capture then holds gaps
  // or repeats that no renderer put there.
  int xruns() const { return xruns_.load() - xruns_at_start_; }
  // A 32-bit float stereo WAV of what was recorded.
  void write_wav(const std::filesystem::path& path) const {
    const std::size_t n = written_.load();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(static_cast<std::uint32_t>(36 + n * 8));
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);
    u16(2);
    u32(48000);
    u32(48000 * 8);
    u16(8);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(static_cast<std::uint32_t>(n * 8));
    for (std::size_t i = 0; i < n; ++i) {
      std::fwrite(&left_[i], 4, 1, f);
      std::fwrite(&right_[i], 4, 1, f);
    }
    std::fclose(f);
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<CaptureClient*>(arg);
    if (!self->recording_.load()) return 0;
    const auto* l = static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames));
    std::size_t at = self->written_.load();
    for (jack_nframes_t i = 0; i < frames && at < self->left_.size(); ++i, ++at) {
      self->left_[at] = l[i];
      self->right_[at] = r[i];
    }
    self->written_.store(at);
    return 0;
  }

  static int xrun(void* arg) {
    static_cast<CaptureClient*>(arg)->xruns_.fetch_add(1);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_[2] = {nullptr, nullptr};
  std::vector<float> left_, right_;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> xruns_{0};
  int xruns_at_start_ = 0;
};

// A JACK client that plays a looped stereo buffer (interleaved) from two
// output ports into the ports it is connected to, counting missed cycles.
class ToneFeeder {
 public:
  explicit ToneFeeder(std::vector<float> interleaved) : tone_(std::move(interleaved)) {
    client_ = open_test_client("ostrel-feeder");
    if (client_ == nullptr) return;
    out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &ToneFeeder::process, this);
    jack_set_xrun_callback(client_, &ToneFeeder::xrun, this);
    jack_activate(client_);
  }
  ~ToneFeeder() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  // Connects to the first two input ports of the client whose name starts
  // with `client_prefix`, waiting up to 5 s for them to appear.
  bool connect_to(const std::string& client_prefix) {
    for (int i = 0; i < 100; ++i) {
      const char** ports = jack_get_ports(client_, (client_prefix + ".*:in_").c_str(), nullptr, JackPortIsInput);
      if (ports != nullptr) {
        const bool ok = ports[0] != nullptr && ports[1] != nullptr &&
                        jack_connect(client_, jack_port_name(out_[0]), ports[0]) == 0 &&
                        jack_connect(client_, jack_port_name(out_[1]), ports[1]) == 0;
        jack_free(ports);
        return ok;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int xruns() const { return xruns_.load(); }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<ToneFeeder*>(arg);
    auto* l = static_cast<float*>(jack_port_get_buffer(self->out_[0], frames));
    auto* r = static_cast<float*>(jack_port_get_buffer(self->out_[1], frames));
    const std::size_t n = self->tone_.size() / 2;
    for (jack_nframes_t i = 0; i < frames; ++i) {
      l[i] = self->tone_[2 * self->at_];
      r[i] = self->tone_[2 * self->at_ + 1];
      self->at_ = (self->at_ + 1) % n;
    }
    return 0;
  }
  static int xrun(void* arg) {
    static_cast<ToneFeeder*>(arg)->xruns_.fetch_add(1);
    return 0;
  }

  std::vector<float> tone_;
  std::size_t at_ = 0;
  jack_client_t* client_ = nullptr;
  jack_port_t* out_[2] = {nullptr, nullptr};
  std::atomic<int> xruns_{0};
};

// A field of `sox ... -n stat` ("RMS     amplitude", "Rough   frequency"),
// named by its first and last word.
std::optional<double> sox_stat(const std::string& stat, const std::string& first, const std::string& last) {
  std::istringstream lines(stat);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string a, b;
    if (!(words >> a >> b) || a != first || b != last + ":") continue;
    double value = 0.0;
    if (words >> value) return value;
  }
  return std::nullopt;
}

// Reads the position and the delivered device frames at a moment when no
// callback is halfway (one moves the position before it counts its frames).
// The dummy server calls back with one period of 256 frames, so the frames
// are then 256 per callback.
std::pair<std::int64_t, std::uint64_t> position_and_frames(Playback& p) {
  const auto& device = *p.impl().device_status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t c1 = device.callbacks.load();
    const std::uint64_t f1 = device.frames.load();
    const std::int64_t pos = p.position();
    const std::uint64_t f2 = device.frames.load();
    const std::uint64_t c2 = device.callbacks.load();
    if (c1 == c2 && f1 == f2 && f1 == 256 * c1) return {pos, f1};
  }
  ADD_FAILURE() << "no quiet moment between callbacks of 256 frames";
  return {0, 0};
}

#define OSTREL_REQUIRE_JACK()                                                   \
  OSTREL_REQUIRE_TOOL("jackd");                                                 \
  JackServer server;                                                            \
  if (!server.ready()) OSTREL_SKIP_WITHOUT_ORACLE("jackd did not start (dummy driver)")

#else
#define OSTREL_REQUIRE_JACK() OSTREL_SKIP_WITHOUT_ORACLE("built without libjack (libjack-jackd2-dev)")
struct ToneFeeder {
  explicit ToneFeeder(std::vector<float>) {}
  bool ok() const { return false; }
  bool connect_to(const std::string&) { return false; }
  int xruns() const { return 0; }
};
std::optional<double> sox_stat(const std::string&, const std::string&, const std::string&) { return std::nullopt; }
#endif

// One second of a 1 kHz sine at half scale on the left and a 500 Hz sine at
// a quarter on the right, made by sox; whole periods, so it loops without a click.
std::vector<float> sox_tone() {
  const auto r = ostrel::test::run("sox -n -r 48000 -c 2 -t f32 - synth 1 sine 1000 sine 500 remix 1v0.5 2v0.25");
  std::vector<float> out(r.out.size() / 4);
  std::memcpy(out.data(), r.out.data(), out.size() * 4);
  return out;
}

// A take file's header counts and samples, and the header of a take of
// `channels` (its length does not depend on the frames).
struct TakeRead {
  std::uint64_t frames = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};
TakeRead read_take_file(const std::filesystem::path& path) {
  const auto bytes = ostrel::test::read_bytes(path);
  TakeRead out;
  auto read = audio_io::read_wav(bytes);
  if (!read || !std::holds_alternative<audio_io::PcmFile>(*read)) return out;
  const auto& pcm = std::get<audio_io::PcmFile>(*read);
  out.frames = pcm.info.frames;
  out.channels = pcm.info.channels;
  out.samples.resize(static_cast<std::size_t>(pcm.data_len / 4));
  std::memcpy(out.samples.data(), bytes.data() + pcm.data_offset, out.samples.size() * 4);
  return out;
}

// Where a sine of `frequency` breaks its own recurrence x[n+1] = 2 cos(w)
// x[n] - x[n-1] (a lost, repeated or zeroed stretch), from `from` on, in
// channel `channel` of `channels`; none when it never does.
std::optional<std::size_t> sine_break(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                                      double frequency, std::size_t from) {
  const double k = 2.0 * std::cos(2.0 * M_PI * frequency / 48000.0);
  const std::size_t n = samples.size() / channels;
  for (std::size_t i = from + 1; i + 1 < n; ++i) {
    const double prev = samples[(i - 1) * channels + channel], cur = samples[i * channels + channel],
                 next = samples[(i + 1) * channels + channel];
    if (std::abs(next - k * cur + prev) > 1e-3) return i;
  }
  return std::nullopt;
}

TEST(Jack, TheSystemAndItsDeviceAreListed) {
  OSTREL_REQUIRE_JACK();
  const auto systems = list_audio_devices();
  const auto jack = std::find_if(systems.begin(), systems.end(), [](const auto& s) { return s.name == kJackSystem; });
  ASSERT_NE(jack, systems.end());
  ASSERT_FALSE(jack->outputs.empty());
  const AudioDeviceInfo& device = jack->outputs.front();
  EXPECT_EQ(device.name, "system");
  EXPECT_TRUE(device.is_default);
  EXPECT_EQ(device.max_channels, 2);
  EXPECT_EQ(device.sample_rates, std::vector<std::uint32_t>{48000}) << "the server's rate only";
  EXPECT_EQ(device.buffer_sizes(), std::vector<std::uint32_t>{256}) << "the server's buffer size only";
  ASSERT_FALSE(jack->inputs.empty());
  EXPECT_EQ(jack->inputs.front().name, "system");
  EXPECT_EQ(jack->inputs.front().max_channels, 2);
  // No other system is reached through a JACK client.
  EXPECT_EQ(std::count_if(systems.begin(), systems.end(),
                          [](const auto& s) { return s.name.find("JACK") != std::string::npos; }),
            1);
}

TEST(Jack, TheSessionPlaysIntoTheServer) {
  OSTREL_REQUIRE_JACK();
  OSTREL_REQUIRE_TOOL("sox");
  install_test_host();
  // Long enough for every take below.
  model::Session tone = tone_session(0.5f, 1000.0, 48000, 24 * 48000);
  tone.tracks[0].mixer.inserts[0] = model::Insert{"clap:test.gain"};
  tone.tracks[0].mixer.inserts[1] = model::Insert{"compressor"};
  tone.tracks[0].mixer.inserts[1]->params["threshold"] = 0.0f;  // keeps the tone as it is
  log_recorder().take();
  // Saved settings name the system as PortAudio did.
  auto handle = start_engine(share(tone), AudioConfig{.system = "jack audio connection kit", .output = "system"},
                             PlaybackOptions{2});
  const auto lines = messages(log_recorder().take(), kLogTarget);
  ASSERT_FALSE(handle->silent()) << (lines.empty() ? "" : lines.back());
  EXPECT_EQ(lines.front(), "audio device: system @ 48000 Hz, 2 ch, f32, buffer default");
  EXPECT_EQ(handle->device_name(), "system");

  CaptureClient capture(48000);
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE(capture.connect_from("Ostrel"));
  handle->play(0);
  while (!handle->transport().settled) std::this_thread::sleep_for(1ms);

  // While playing the position moves by exactly the frames delivered, and
  // the callbacks allocate, free and lock nothing, session swaps and a
  // locate included.
  const auto counts = ostrel::test::realtime_counts();
  const auto [p0, f0] = position_and_frames(*handle);
  for (int i = 0; i < 5; ++i) {
    tone.tracks[0].mixer.volume_db = i % 2 ? -0.0f : 0.0f;
    tone.tracks[0].mixer.inserts[2] = i % 2 ? std::optional<model::Insert>(model::Insert{"gain"}) : std::nullopt;
    handle->sync_plugin_instances(share(tone));
    std::this_thread::sleep_for(40ms);
    handle->take_output_alert();
  }
  const auto [p1, f1] = position_and_frames(*handle);
  EXPECT_GT(f1, f0);
  EXPECT_EQ(p1 - p0, static_cast<std::int64_t>(f1 - f0));
  // On a busy machine the server misses cycles now and then (any client
  // late, ours or not): a take with such a gap is taken again.
  int xruns = 0;
  for (int take = 0; take < 20; ++take) {
    capture.record();
    while (!capture.full()) std::this_thread::sleep_for(10ms);
    xruns = capture.xruns();
    if (xruns == 0) break;
  }
  handle->locate(0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ostrel::test::realtime_counts_since(counts), (ostrel::test::RealtimeCounts{0, 0, 0}));
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);

  ostrel::test::TempDir dir;
  const auto wav = dir / "captured.wav";
  capture.write_wav(wav);
  // The mixer's own rendering of the session is the level to find, on each
  // channel (sox's stat reads one channel at a time).
  const auto oracle = offline_render(tone, 48000);
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(fmt::format("channel {}, {} server xruns in the last take", channel, xruns));
    const auto stat = ostrel::test::run(
        "sox " + ostrel::test::shell_quote(wav.string()) + " -n remix " + std::to_string(channel + 1) + " stat", true);
    ASSERT_TRUE(stat.ok()) << stat.out;
    double sum = 0.0;
    for (float v : oracle[channel]) sum += static_cast<double>(v) * v;
    const double want_rms = std::sqrt(sum / 48000.0);
    const auto rms = sox_stat(stat.out, "RMS", "amplitude");
    const auto freq = sox_stat(stat.out, "Rough", "frequency");
    ASSERT_TRUE(rms && freq) << stat.out;
    EXPECT_GT(want_rms, 0.3);
    EXPECT_NEAR(20 * std::log10(*rms / want_rms), 0.0, 0.1) << stat.out;
    EXPECT_NEAR(*freq, 1000.0, 10.0) << stat.out;
  }
  const auto start = std::chrono::steady_clock::now();
  handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Runs `call` and reports whether it returned within a generous bound: a
// call that waits for a dead server waits for good, while a busy machine
// delays one that does not by far less.
template <typename F>
bool returns_promptly(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start < 3s;
}

// Our input under JACK, fed a sox tone by a JACK client: the takes hold it
// in their channel order (silence for a channel the input lacks), ffprobe
// and sox read them, and the input callback allocates and locks nothing.
TEST(Jack, TheInputRecordsTheFedTone) {
  OSTREL_REQUIRE_JACK();
  OSTREL_REQUIRE_TOOL("sox");
  ToneFeeder feeder(sox_tone());
  ASSERT_TRUE(feeder.ok());
  auto input = open_input(AudioConfig{.system = kJackSystem, .sample_rate = 48000});
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->channels(), 2u);
  EXPECT_EQ(input->rate(), 48000u);
  ASSERT_TRUE(feeder.connect_to("Ostrel"));
  ostrel::test::TempDir dir;
  const auto swapped = dir / "swapped.wav";
  const auto beyond = dir / "beyond.wav";
  for (int attempt = 0;; ++attempt) {
    std::filesystem::remove(swapped);
    std::filesystem::remove(beyond);
    const int xruns = feeder.xruns();
    std::this_thread::sleep_for(100ms);  // the connection carries the tone
    const auto counts = ostrel::test::realtime_counts();
    ASSERT_TRUE(start_recording(*input, {{{1, 0}, 1, swapped}, {{0, 5}, 2, beyond}}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(poll_status(*input), InputStatus{});
    const RecordingResult result = stop_recording(*input);
    EXPECT_EQ(ostrel::test::realtime_counts_since(counts), (ostrel::test::RealtimeCounts{0, 0, 0}));
    ASSERT_EQ(result.takes.size(), 2u);
    EXPECT_EQ(result.message, std::nullopt);
    // The first channel is the input's right (500 Hz), the second its left.
    const TakeRead a = read_take_file(swapped);
    const bool broken = sine_break(a.samples, 2, 0, 500.0, 0) || sine_break(a.samples, 2, 1, 1000.0, 0);
    // The server missed cycles (it does not always tell): again.
    if ((broken || feeder.xruns() != xruns) && attempt < 10) continue;
    EXPECT_FALSE(broken);
    break;
  }
  const TakeRead a = read_take_file(swapped);
  const TakeRead b = read_take_file(beyond);
  EXPECT_GT(a.frames, 48000u);
  EXPECT_EQ(a.frames, b.frames);
  for (std::size_t i = 0; i < b.frames; ++i) ASSERT_EQ(b.samples[2 * i + 1], 0.0f) << i;
  if (ostrel::test::have_oracle_tool("ffprobe")) {
    for (const auto& file : {swapped, beyond}) {
      const auto out = ostrel::test::run("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,duration_ts "
                                         "-of csv=p=0 " + ostrel::test::shell_quote(file.string()));
      EXPECT_EQ(out.out, fmt::format("pcm_f32le,48000,2,{}\n", a.frames)) << file;
    }
  }
  struct Want {
    std::filesystem::path file;
    int channel;
    double rms_db;
    double frequency;
  };
  for (const Want& w : std::vector<Want>{{swapped, 1, -15.05, 500.0}, {swapped, 2, -9.03, 1000.0}, {beyond, 1, -9.03, 1000.0}}) {
    SCOPED_TRACE(fmt::format("{} channel {}", w.file.filename().string(), w.channel));
    const auto stat = ostrel::test::run("sox " + ostrel::test::shell_quote(w.file.string()) + " -n remix " +
                                        std::to_string(w.channel) + " stat", true);
    ASSERT_TRUE(stat.ok()) << stat.out;
    const auto rms = sox_stat(stat.out, "RMS", "amplitude");
    const auto freq = sox_stat(stat.out, "Rough", "frequency");
    ASSERT_TRUE(rms && freq) << stat.out;
    EXPECT_NEAR(20 * std::log10(*rms), w.rms_db, 0.05) << stat.out;
    EXPECT_NEAR(*freq, w.frequency, w.frequency / 50) << stat.out;
  }
  const auto silent = ostrel::test::run("sox " + ostrel::test::shell_quote(beyond.string()) + " -n remix 2 stat", true);
  const auto peak = sox_stat(silent.out, "Maximum", "amplitude");
  ASSERT_TRUE(peak) << silent.out;
  EXPECT_EQ(*peak, 0.0);
}

// The process the test below kills while it records into `folder`.
int killed_recorder(const std::string& folder) {
  // A process of its own, started as the program starts.
  ::setenv("JACK_DEFAULT_SERVER", kTestServer, 1);
  keep_portaudio_off_jack();
  const std::filesystem::path dir(folder);
  auto input = open_input(AudioConfig{.system = kJackSystem, .sample_rate = 48000});
  if (!input.has_value()) return 1;
  if (!start_recording(*input, {{{0, 1}, 1, dir / "take.wav"}})) return 1;
  ostrel::test::write_text(dir / "ready", "");
  for (;;) std::this_thread::sleep_for(1s);
}
const ostrel::test::ChildRole kKilledRecorder("killed-recorder", killed_recorder);

// kill -9 while recording: the header counts what reached it by the last
// once-a-second rewrite, the data after it is intact, and the header made
// from the file's length (recovery's rule) gives a gapless stretch of the
// fed tone.
TEST(Jack, AKilledRecorderLeavesItsAudio) {
  OSTREL_REQUIRE_JACK();
  OSTREL_REQUIRE_TOOL("sox");
  ToneFeeder feeder(sox_tone());
  ASSERT_TRUE(feeder.ok());
  for (int attempt = 0;; ++attempt) {
    ostrel::test::TempDir dir;
    const pid_t pid = ostrel::test::spawn_child("killed-recorder", dir.path().string());
    ASSERT_GT(pid, 0);
    // However long a busy machine takes to start it, unless it has ended.
    bool ended = false;
    for (int i = 0; i < 2400 && !ended && !std::filesystem::exists(dir / "ready"); ++i) {
      std::this_thread::sleep_for(50ms);
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    const bool ready = std::filesystem::exists(dir / "ready");
    const bool connected = ready && feeder.connect_to("Ostrel");
    if (connected) std::this_thread::sleep_for(2500ms);
    ::kill(pid, SIGKILL);
    if (!ended) ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(ready) << "the recording process did not start";
    ASSERT_TRUE(connected);

    const auto path = dir / "take.wav";
    const TakeRead seen = read_take_file(path);
    const auto size = std::filesystem::file_size(path);
    const std::uint64_t header = audio_io::float_wav_header(2, 48000, 0)->size();
    EXPECT_GE(seen.frames, 48000u) << "at least the first rewrite";
    EXPECT_GE(size, header + seen.frames * 8);
    // Recovery's rule: the header from the length in whole frames.
    const std::uint64_t frames = (size - header) / 8;
    auto repaired = ostrel::test::read_bytes(path);
    const auto fixed = *audio_io::float_wav_header(2, 48000, frames);
    std::copy(fixed.begin(), fixed.end(), repaired.begin());
    ostrel::test::write_bytes(path, repaired);
    const TakeRead whole = read_take_file(path);
    ASSERT_EQ(whole.frames, frames);
    EXPECT_GE(frames, seen.frames);
    // The tone arrives once the feeder is connected (the server settles the
    // new connection within its first cycles): from then to the end of the
    // file it runs without a break.
    std::size_t first = 0;
    while (first < frames && whole.samples[2 * first] == 0.0f) ++first;
    const std::size_t settled = first + 12000;
    EXPECT_LT(first, frames / 2);
    ASSERT_GT(frames, settled + 48000);
    const auto left = sine_break(whole.samples, 2, 0, 1000.0, settled);
    const auto right = sine_break(whole.samples, 2, 1, 500.0, settled);
    // On a busy machine the server misses cycles now and then, not always
    // telling its clients: a take with a break is taken again, and a break
    // of ours would be in every take.
    if ((left || right) && attempt < 4) continue;
    EXPECT_EQ(left, std::nullopt) << "of " << frames << " frames, the header counted " << seen.frames;
    EXPECT_EQ(right, std::nullopt);
    break;
  }
}

TEST(Jack, AServerKilledWhilePlayingIsOneDeviceLost) {
  OSTREL_REQUIRE_JACK();
  install_test_host();
  hosted_log().clear();
  model::Session tone = tone_session(0.25f, 440.0);
  tone.tracks[0].mixer.inserts[0] = model::Insert{"clap:test.gain"};
  auto shared = share(tone);
  auto handle = start_engine(shared, AudioConfig{.system = kJackSystem}, PlaybackOptions{2});
  ASSERT_FALSE(handle->silent());
  handle->play(0);
  while (!handle->transport().settled) std::this_thread::sleep_for(1ms);
  hosted_log().made[0]->state = {1, 2, 3};
  const auto states = handle->all_plugin_states();
  ASSERT_EQ(states.size(), 1u);

  server.kill_hard();
  int lost = 0;
  OutputAlert alert = OutputAlert::None;
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(returns_promptly([&] { alert = handle->take_output_alert(); }));
    lost += alert == OutputAlert::DeviceLost ? 1 : 0;
    EXPECT_NE(alert, OutputAlert::Stalled);
    if (lost > 0 && i % 10 == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  // Nothing the GUI does now waits for the dead server.
  EXPECT_TRUE(returns_promptly([&] { handle->stop(); }));
  EXPECT_TRUE(returns_promptly([&] { handle->locate(4800); }));
  EXPECT_TRUE(returns_promptly([&] { handle->sync_plugin_instances(shared); }));
  EXPECT_TRUE(returns_promptly([&] { handle->poll_editor_changes(); }));
  EXPECT_TRUE(returns_promptly([&] { EXPECT_EQ(handle->all_plugin_states(), states); }));
  EXPECT_TRUE(returns_promptly([&] { handle->close_all_plugin_editors(); }));
  EXPECT_TRUE(returns_promptly([&] { handle.reset(); })) << "the handle drops without waiting for the close";
  EXPECT_EQ(hosted_log().destroyed(), hosted_log().count());
  for (const auto& id : hosted_log().destroyed_on) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(shared->tracks[0].mixer.inserts[0]->plugin, "clap:test.gain") << "the session is untouched";

  // Reconnecting while the server is gone gives the silent clock at once.
  std::unique_ptr<Playback> again;
  log_recorder().take();
  EXPECT_TRUE(returns_promptly([&] { again = start_engine(shared, AudioConfig{.system = kJackSystem}); }));
  EXPECT_TRUE(again->silent());
  const auto lines = messages(log_recorder().take(), kLogTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "no audio output: no output device; using a silent clock");
  again->play(0);
  EXPECT_TRUE(returns_promptly([&] { again.reset(); }));
}

// libjack frees the clients of a server that ended at the next client any
// part of the process opens (a listing, PortAudio's start, here also the
// test's own); the lost stream's close then leaves its client alone, and
// the process goes on to play on a server started again.
TEST(Jack, AClientFreedByLibjackIsNotClosedAgain) {
  OSTREL_REQUIRE_JACK();
  install_test_host();
  auto shared = share(tone_session(0.25f, 440.0));
  struct Row {
    const char* what;
    bool before_the_alert;  // the open comes before our side heard of the end
    std::function<void()> open;
  };
  const std::vector<Row> rows = {
      {"a listing", false, [] { (void)list_audio_devices(); }},
      {"a listing at once", true, [] { (void)list_audio_devices(); }},
      {"another client of the process", false, [] { EXPECT_EQ(open_test_client("ostrel-other"), nullptr); }},
  };
  for (std::size_t round = 0; round < rows.size(); ++round) {
    const Row& row = rows[round];
    SCOPED_TRACE(row.what);
    if (round > 0) {
      ASSERT_TRUE(server.restart());
    }
    auto handle = start_engine(shared, AudioConfig{.system = kJackSystem}, PlaybackOptions{2});
    ASSERT_FALSE(handle->silent());
    handle->play(0);
    server.kill_hard();
    if (row.before_the_alert) row.open();
    OutputAlert alert = OutputAlert::None;
    for (int i = 0; i < 200 && alert == OutputAlert::None; ++i) {
      EXPECT_TRUE(returns_promptly([&] { alert = handle->take_output_alert(); }));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(alert, OutputAlert::DeviceLost);
    if (!row.before_the_alert) row.open();
    EXPECT_TRUE(returns_promptly([&] { handle.reset(); }));
  }
  ASSERT_TRUE(server.restart());
  auto handle = start_engine(shared, AudioConfig{.system = kJackSystem}, PlaybackOptions{2});
  EXPECT_FALSE(handle->silent());
}

// A listing or a start asks the server once: one layer object's answers
// agree with one another although a client with ports came meanwhile; the
// next layer object sees it, and a stream opens a client of its own on the
// server as it is now.
TEST(Jack, ALayerAnswersFromOneLookAtTheServer) {
  OSTREL_REQUIRE_JACK();
  auto layer = system_layer();
  auto names = [](DeviceLayer& l) {
    std::vector<std::string> out;
    for (DeviceId d : l.devices(kJackSystemId, Direction::Output).value_or(std::vector<DeviceId>{}))
      out.push_back(l.device_name(d).value_or("?"));
    return out;
  };
  ASSERT_EQ(names(*layer), std::vector<std::string>{"system"});
  const DeviceId system = *layer->default_device(kJackSystemId, Direction::Output);
  CaptureClient sink(48000);
  ASSERT_TRUE(sink.ok());
  EXPECT_EQ(names(*layer), std::vector<std::string>{"system"}) << "the same look";
  EXPECT_TRUE(layer->has_direction(system, Direction::Output));
  const auto configs = layer->supported_configs(system, Direction::Output);
  ASSERT_TRUE(configs.has_value());
  ASSERT_FALSE(configs->empty());
  EXPECT_EQ(configs->front().channels, 2);
  EXPECT_EQ(names(*system_layer()), (std::vector<std::string>{"system", "ostrel-capture"}));
  auto stream = layer->open_output(system, StreamConfig{2, 48000, std::nullopt}, SampleFormat::F32,
                                   [](void*, void* buffer, std::size_t frames) {
                                     std::memset(buffer, 0, frames * 2 * sizeof(float));
                                   },
                                   nullptr);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  EXPECT_TRUE((*stream)->start().has_value());
  EXPECT_TRUE((*stream)->close(2000ms));
}

// The device's ports went between the stream's open and its start: not one
// connection can be made, so the start fails (the start-up then goes on to
// its next attempt or the silent clock) rather than playing into nothing
// or recording silence.
TEST(Jack, AStartThatConnectsNoPortFails) {
  OSTREL_REQUIRE_JACK();
  for (const Direction direction : {Direction::Output, Direction::Input}) {
    SCOPED_TRACE(direction == Direction::Output ? "output" : "input");
    jack_client_t* owner = open_test_client("ostrel-ports");
    ASSERT_NE(owner, nullptr);
    // A playback device owns input ports, a capture device output ports.
    const unsigned long flags = direction == Direction::Output ? JackPortIsInput : JackPortIsOutput;
    for (const char* port : {"a", "b"})
      ASSERT_NE(jack_port_register(owner, port, JACK_DEFAULT_AUDIO_TYPE, flags, 0), nullptr);
    ASSERT_EQ(jack_activate(owner), 0);
    auto layer = system_layer();
    const auto devices = layer->devices(kJackSystemId, direction);
    ASSERT_TRUE(devices.has_value());
    const auto device = std::find_if(devices->begin(), devices->end(),
                                     [&](DeviceId d) { return layer->device_name(d).value_or("") == "ostrel-ports"; });
    ASSERT_NE(device, devices->end());
    const StreamConfig config{2, 48000, std::nullopt};
    auto stream = direction == Direction::Output
                      ? layer->open_output(*device, config, SampleFormat::F32,
                                           [](void*, void* b, std::size_t n) { std::memset(b, 0, n * 8); }, nullptr)
                      : layer->open_input(*device, config, SampleFormat::F32,
                                          [](void*, const void*, std::size_t) {}, nullptr);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;
    jack_client_close(owner);  // its ports go
    const auto started = (*stream)->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StreamError::Kind::DeviceNotAvailable);
    EXPECT_EQ(started.error().text, "no port of the JACK client `ostrel-ports` could be connected");
    EXPECT_TRUE((*stream)->close(2000ms));
  }
}

// The mix reaches a capture client through our ports: the RMS of a second
// of the tone session's 0.25 sine, a good way above silence.
double captured_rms(CaptureClient& capture) {
  capture.record();
  while (!capture.full()) std::this_thread::sleep_for(10ms);
  ostrel::test::TempDir dir;
  capture.write_wav(dir / "captured.wav");
  const auto stat = ostrel::test::run("sox " + ostrel::test::shell_quote((dir / "captured.wav").string()) +
                                      " -n remix 1 stat", true);
  return sox_stat(stat.out, "RMS", "amplitude").value_or(0.0);
}

// A server that ends and starts again, three times: each time the lost
// handle lets go at once and a new one is a client of the new server that
// plays the mix into it.
TEST(Jack, EachServerStartedAgainIsReachedByANewHandle) {
  OSTREL_REQUIRE_JACK();
  OSTREL_REQUIRE_TOOL("sox");
  install_test_host();
  auto shared = share(tone_session(0.25f, 440.0, 48000, 60 * 48000));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round > 0) {
      ASSERT_TRUE(server.restart());
    }
    auto handle = start_engine(shared, AudioConfig{.system = kJackSystem, .output = "system"}, PlaybackOptions{2});
    ASSERT_FALSE(handle->silent());
    handle->play(0);
    {
      CaptureClient capture(48000);
      ASSERT_TRUE(capture.ok());
      ASSERT_TRUE(capture.connect_from("Ostrel"));
      EXPECT_NEAR(captured_rms(capture), 0.25 / std::sqrt(2.0), 0.02);
    }
    server.kill_hard();
    OutputAlert alert = OutputAlert::None;
    for (int i = 0; i < 200 && alert == OutputAlert::None; ++i) {
      EXPECT_TRUE(returns_promptly([&] { alert = handle->take_output_alert(); }));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(alert, OutputAlert::DeviceLost);
    EXPECT_TRUE(returns_promptly([&] { handle.reset(); }));
  }
}

// The server's one rate is the stream's, whatever the session's or the
// configured rate: the render resamples, and the handle reports the rate it
// opened (what the window and `ui.audio_device` show beside the session's).
TEST(Jack, AnotherRateIsResampledToTheServersRate) {
  OSTREL_REQUIRE_JACK();
  install_test_host();
  for (const auto& config : {AudioConfig{.system = kJackSystem}, AudioConfig{.system = kJackSystem, .sample_rate = 44100}}) {
    auto handle = start_engine(share(tone_session(0.25f, 440.0, 44100)), config, PlaybackOptions{2});
    ASSERT_FALSE(handle->silent());
    EXPECT_EQ(handle->sample_rate(), 48000u);
    handle->play(0);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(handle->position(), 4410) << "the session's samples, at its own rate";
    EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  }
}

// The server's buffer size changed while playing: the stream takes the new
// size and the position goes on by exactly the frames delivered.
TEST(Jack, ABufferSizeChangeKeepsPlaying) {
  OSTREL_REQUIRE_JACK();
  install_test_host();
  auto handle = start_engine(share(tone_session(0.25f, 440.0)), AudioConfig{.system = kJackSystem}, PlaybackOptions{2});
  ASSERT_FALSE(handle->silent());
  EXPECT_EQ(handle->buffer_size(), 256u) << "none configured: the size the server runs at";
  handle->play(0);
  while (!handle->transport().settled) std::this_thread::sleep_for(1ms);
  jack_client_t* changer = open_test_client("ostrel-bufsize");
  ASSERT_NE(changer, nullptr);
  for (const jack_nframes_t size : {512u, 128u, 1024u}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(jack_set_buffer_size(changer, size), 0);
    std::this_thread::sleep_for(200ms);
    const auto& device = *handle->impl().device_status;
    const std::uint64_t f0 = device.frames.load();
    const std::int64_t p0 = handle->position();
    std::this_thread::sleep_for(300ms);
    const std::uint64_t f1 = device.frames.load();
    EXPECT_GT(f1 - f0, 4u * size) << "the stream goes on";
    EXPECT_EQ((f1 - f0) % size, 0u) << "in whole buffers of the new size";
    EXPECT_GT(handle->position(), p0);
    EXPECT_TRUE(handle->transport().playing);
    EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
    EXPECT_EQ(handle->buffer_size(), size) << "what the window and ui.audio_device show";
  }
  jack_client_close(changer);
}

// A client that holds one cycle up far beyond its period: the server
// reports an xrun, which the handle counts as late blocks.
TEST(Jack, XrunsCountAsLateBlocks) {
  OSTREL_REQUIRE_TOOL("jackd");
  JackServer server(false);
  if (!server.ready()) OSTREL_SKIP_WITHOUT_ORACLE("jackd did not start (dummy driver)");
  install_test_host();
  auto handle = start_engine(share(tone_session(0.25f, 440.0)), AudioConfig{.system = kJackSystem}, PlaybackOptions{2});
  ASSERT_FALSE(handle->silent());
  EXPECT_EQ(handle->late_blocks(), 0u);
  struct Sleeper {
    std::atomic<int> naps{0};
    static int process(jack_nframes_t, void* arg) {
      auto* self = static_cast<Sleeper*>(arg);
      if (self->naps.load() > 0) {
        self->naps.fetch_sub(1);
        std::this_thread::sleep_for(50ms);
      }
      return 0;
    }
  } sleeper;
  jack_client_t* late = open_test_client("ostrel-late");
  ASSERT_NE(late, nullptr);
  jack_set_process_callback(late, &Sleeper::process, &sleeper);
  ASSERT_EQ(jack_activate(late), 0);
  for (int i = 0; i < 100 && handle->late_blocks() == 0; ++i) {
    if (sleeper.naps.load() == 0) sleeper.naps.store(3);
    std::this_thread::sleep_for(50ms);
  }
  jack_client_close(late);
  EXPECT_GT(handle->late_blocks(), 0u);
  log_recorder().take();
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  const auto lines = messages(log_recorder().take(), kLogTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("the audio device reported ")) << lines.back();
}

// A server killed while recording: the input reports its device gone at
// once, and the take holds the fed tone without a break up to the loss,
// its header counting every frame in the file.
TEST(Jack, ATakeKeepsWhatCameBeforeTheServerEnded) {
  OSTREL_REQUIRE_JACK();
  OSTREL_REQUIRE_TOOL("sox");
  ToneFeeder feeder(sox_tone());
  ASSERT_TRUE(feeder.ok());
  auto input = open_input(AudioConfig{.system = kJackSystem, .sample_rate = 48000});
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_TRUE(feeder.connect_to("Ostrel"));
  std::this_thread::sleep_for(100ms);  // the connection carries the tone
  ostrel::test::TempDir dir;
  const auto path = dir / "take.wav";
  ASSERT_TRUE(start_recording(*input, {{{0, 1}, 1, path}}));
  std::this_thread::sleep_for(1500ms);
  server.kill_hard();
  InputStatus seen{};
  for (int i = 0; i < 100 && seen.kind == InputStatusKind::None; ++i) {
    EXPECT_TRUE(returns_promptly([&] { seen = poll_status(*input); }));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.kind, InputStatusKind::Alert);
  RecordingResult result;
  EXPECT_TRUE(returns_promptly([&] { result = stop_recording(*input); }));
  ASSERT_EQ(result.takes.size(), 1u);
  const TakeRead take = read_take_file(path);
  EXPECT_GT(take.frames, 48000u);
  EXPECT_EQ(take.frames * 8 + audio_io::float_wav_header(2, 48000, 0)->size(), std::filesystem::file_size(path));
  std::size_t first = 0;
  while (first < take.frames && take.samples[2 * first] == 0.0f) ++first;
  EXPECT_LT(first, 24000u);
  EXPECT_EQ(sine_break(take.samples, 2, 0, 1000.0, first + 2), std::nullopt);
  EXPECT_EQ(sine_break(take.samples, 2, 1, 500.0, first + 2), std::nullopt);
  EXPECT_TRUE(returns_promptly([&] { LiveInput gone = std::move(*input); }));
}

}  // namespace
}  // namespace jack_test
}  // namespace ostrel::playback
