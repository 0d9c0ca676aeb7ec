// Against a real JACK server (the dummy driver at 48 kHz, 256 frames): the
// JACK system and its device are listed, the session plays into it (a
// capture client records our ports, sox measures the tone), the position
// follows the delivered frames, the callbacks stay real-time, and a server
// killed while playing gives one DeviceLost and no call that blocks.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "ostrel/playback/devices.hpp"
#include "ostrel/test_support/realtime_counters.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

#ifdef OSTREL_HAVE_JACK
#include <jack/jack.h>
#endif

extern char** environ;

namespace ostrel::playback {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kJackSystem = "JACK Audio Connection Kit";

#ifdef OSTREL_HAVE_JACK

// A jackd with the dummy driver under a name of its own. JACK servers of
// one user share a registry of at most eight servers and a metadata folder:
// test servers run one at a time (a lock file across processes), stop in
// order, and a killed one is started again under its name and stopped in
// order, which frees its registry slot and its segments.
class JackServer {
 public:
  JackServer() {
    // The connection attempts below fail until the server is up; libjack
    // would say so on standard error each time.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const auto lock_path = std::filesystem::temp_directory_path() / "ostrel-jackd-tests.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    static int counter = 0;
    name_ = "ostrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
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
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    killed_ = true;
    remove_files();
  }

 private:
  void start() {
    std::vector<std::string> args = {"jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"};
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
    // Ready once a client can connect.
    for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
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
};

// A JACK client that records two input ports connected from our stream.
class CaptureClient {
 public:
  explicit CaptureClient(std::size_t frames) : left_(frames), right_(frames) {
    jack_status_t status{};
    client_ = jack_client_open("ostrel-capture", JackNoStartServer, &status);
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
#endif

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
  EXPECT_EQ(device.buffer_sizes().size(), BUFFER_SIZE_CHOICES.size()) << "PortAudio reports no buffer range";
  ASSERT_FALSE(jack->inputs.empty());
  EXPECT_EQ(jack->inputs.front().name, "system");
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

// Runs `call` and reports whether it returned within a generous bound.
template <typename F>
bool returns_promptly(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start < 500ms;
}

// Kept last in this file: afterwards PortAudio stays bound to the dead
// server for the rest of the process.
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
  const auto states = handle->collect_plugin_states();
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
  EXPECT_TRUE(returns_promptly([&] { EXPECT_EQ(handle->collect_plugin_states(), states); }));
  EXPECT_TRUE(returns_promptly([&] { handle->close_all_plugin_editors(); }));
  EXPECT_TRUE(returns_promptly([&] { handle.reset(); })) << "the handle drops without waiting for the close";
  EXPECT_EQ(hosted_log().destroyed(), hosted_log().count());
  for (const auto& id : hosted_log().destroyed_on) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(shared->tracks[0].mixer.inserts[0]->plugin, "clap:test.gain") << "the session is untouched";

  // Reconnecting finds no working JACK until the program restarts.
  std::unique_ptr<Playback> again;
  EXPECT_TRUE(returns_promptly([&] { again = start_engine(shared, AudioConfig{.system = kJackSystem}); }));
  EXPECT_TRUE(again->silent());
  again->play(0);
  EXPECT_TRUE(returns_promptly([&] { again.reset(); }));
}

}  // namespace
}  // namespace ostrel::playback
