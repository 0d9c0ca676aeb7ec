#pragma once
// The playback handle's insides: what it shares with the render side, what
// drives the render (a device stream, the silent clock, or the caller), the
// plug-in registry, and the UI side's picture of the render context that
// lets it build everything the callback installs.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/mix/render_pool.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/playback/render.hpp"
#include "plugin_registry.hpp"
#include "snapshot_preparer.hpp"

namespace ostrel::playback {

// Owned by the handle, used by the output stream's callback.
struct OutputCallbackState {
  std::unique_ptr<RenderContext> context;
  std::vector<float> scratch;
  std::shared_ptr<DeviceStatus> device_status;
  std::shared_ptr<PlaybackStatus> status;
  std::size_t chunk = 0;
  std::size_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};
inline constexpr std::size_t kChunkFrames = 8192;

// The device stream's render function (user: an OutputCallbackState).
void render_output(void* user, void* buffer, std::size_t frames);

struct SilentClock {
  std::unique_ptr<RenderContext> context;
  std::shared_ptr<DeviceStatus> device_status;
  std::shared_ptr<PlaybackStatus> status;
  std::vector<float> scratch = std::vector<float>(4096, 0.0f);
  std::atomic<bool> stop{false};
  std::thread thread;
  // The system refused the thread: nothing renders.
  bool refused = false;
};

// A message waiting for room in the command ring. A Session's parts are
// prepared only when it is about to go, so the preparer's picture follows
// the order in which the callback installs them.
struct PendingCommand {
  AudioCommand command;
  std::vector<mix::InstalledInstance> instances;
  bool prepared = false;
};

struct Playback::Impl {
  Impl(std::shared_ptr<PlaybackStatus> status, std::shared_ptr<mix::RenderPool> pool,
       const model::Session& context_session, float registry_rate);
  ~Impl();

  // Drains the returns, serves delay-ring requests, sends what waits.
  void pump();
  void drain_returns();
  void enqueue(AudioCommand command);
  void enqueue_session(SharedSession snapshot, std::vector<mix::InstalledInstance> instances);
  void flush();
  void prepare_session(PendingCommand& pending);
  void update_meter_table(const model::Session& session);
  // Logs the late blocks the device reported since the last line (at most
  // one a second) and marks a stream that stopped as a lost device.
  void poll_stream(std::chrono::steady_clock::time_point now);
  void send_transport(AudioCommand command);

  // Shared with the render side.
  std::shared_ptr<PlaybackStatus> status;
  std::shared_ptr<DeviceStatus> device_status = std::make_shared<DeviceStatus>();
  std::shared_ptr<RenderPipes> pipes = std::make_shared<RenderPipes>();

  std::mutex registry_mutex;
  PluginRegistry registry;

  // What drives the render; exactly one holds the context.
  std::shared_ptr<DeviceLayer> layer;
  std::unique_ptr<OutputStream> stream;
  std::unique_ptr<OutputCallbackState> callback;
  std::unique_ptr<SilentClock> clock;
  std::unique_ptr<RenderContext> undriven;

  std::string device_name;
  std::optional<std::uint32_t> buffer_size;
  std::mutex stall_mutex;
  StallWatch stall_watch;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool silent = false;
  // The device's late blocks the log has told of.
  std::uint64_t reported_late_blocks = 0;
  std::optional<std::chrono::steady_clock::time_point> late_logged_at;
  // Blocks the device reported late since the stream opened; what is logged
  // and what `Playback::late_blocks` answers.
  std::uint64_t late_blocks() const;

  // The UI side's picture of the render context.
  std::shared_ptr<mix::RenderPool> pool;
  SnapshotPreparer preparer;
  float engine_rate = 48000.0f;
  std::uint32_t output_count = 2;
  std::size_t input_channels = 0;
  std::deque<PendingCommand> pending;
  // Every snapshot sent, kept until the render side let go of it, so the
  // audio thread never drops a last reference.
  std::vector<SharedSession> sent_snapshots;
  std::uint64_t transport_seq = 0;
  bool requested_playing = false;
  std::int64_t requested_position = 0;
};

// The rate a live engine runs a session at.
float engine_rate_for(const model::Session& session);

std::unique_ptr<Playback> start_silent_clock(std::shared_ptr<PlaybackStatus> status, SharedSession context_session,
                                             std::shared_ptr<mix::RenderPool> pool, float registry_rate);
std::shared_ptr<mix::RenderPool> make_render_pool(const PlaybackOptions& options);

}  // namespace ostrel::playback
