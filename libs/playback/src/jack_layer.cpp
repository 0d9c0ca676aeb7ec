// The JACK system of the device layer, through libjack with clients of the
// program's own. The devices are the JACK clients that own audio ports (an
// output device has ports we can write into, an input device ports we can
// read from), so "system" is the sound card's driver. The server sets the
// sample rate and the buffer size; each stream is one client whose ports
// are connected to the device's, as many as the stream's channels.
//
// A server that ends takes its clients with it: the shutdown callback marks
// the stream lost and the render function is never called again. libjack
// frees every client of a dead server itself at the next client opened in
// the process, and may do so before our shutdown callback has run; a close
// of such a client afterwards touches freed memory. So every open (ours and
// PortAudio's start) and every close of ours runs in one order under one
// lock, and a client whose server ended, or that libjack reported freeing,
// is forgotten at the next open and never closed by us. A new client then
// reaches a server started again.
//
// A layer object asks the server once, through a short-lived client, and
// answers every question from that look; a stream opens a client of its own.
#include "jack_layer.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/playback/jack_server.hpp"
#include "ostrel/playback/render.hpp"
#include "background_close.hpp"

namespace ostrel::playback {
namespace {

constexpr const char* kClientName = "Ostrel";
// Frames the callback converts at a time; a larger server buffer is taken
// in several pieces, so a buffer-size change never needs new storage.
constexpr std::size_t kPieceFrames = 8192;

// libjack's reports of the clients it freed because their server ended
// (jack2 writes one line for the lot and one per client). Counted while an
// ordered open runs, to forget exactly those clients.
std::atomic<std::uint64_t> freed_reports{0};

void quiet_jack(const char* message) {
  if (std::strstr(message, "Cleanup client") != nullptr || std::strstr(message, "clients are still allocated") != nullptr)
    freed_reports.fetch_add(1);
}

// What the callbacks use: the gate in front of the render function, and
// what the server told the stream.
struct StreamShared {
  CallbackGate gate;
  std::atomic<bool> shut_down{false};
  std::atomic<std::uint64_t> xruns{0};
  std::atomic<std::uint32_t> buffer_frames{0};
  Direction direction = Direction::Output;
  RenderFunction render = nullptr;
  CaptureFunction capture = nullptr;
  void* user = nullptr;
  std::vector<jack_port_t*> ports;
  std::vector<float> interleaved;  // kPieceFrames x channels
};

// Our streams' clients that libjack has not freed, and the lock that orders
// every open and close.
struct OpenClients {
  std::timed_mutex mutex;
  std::vector<std::pair<jack_client_t*, std::shared_ptr<StreamShared>>> clients;
};
OpenClients& open_clients() {
  static OpenClients* c = new OpenClients;  // a close may run during exit
  return *c;
}
// How long an open waits for a close that holds the order.
constexpr std::chrono::seconds kOrderWait{3};

// After an open, with the lock held: forgets those of the first `listed`
// clients (the ones from before the open) that libjack freed in it: all of
// them when it reported freeing any, and those whose server had ended (libjack
// knows of an ended server before our callback hears of it, so it freed
// them too).
void forget_freed_locked(OpenClients& c, std::size_t listed, std::uint64_t reports_before) {
  const bool freed_all = freed_reports.load() != reports_before;
  const auto before_end = c.clients.begin() + static_cast<std::ptrdiff_t>(std::min(listed, c.clients.size()));
  const auto kept = std::stable_partition(c.clients.begin(), before_end, [&](const auto& entry) {
    StreamShared& s = *entry.second;
    if (!freed_all && !s.shut_down.load()) return true;
    s.shut_down.store(true);
    s.gate.close();
    return false;
  });
  c.clients.erase(kept, before_end);
}

// Runs `open` in order; false when a close held the order too long.
bool run_ordered_open(const std::function<void()>& open) {
  quiet_jack_once();
  OpenClients& c = open_clients();
  std::unique_lock lock(c.mutex, std::defer_lock);
  if (!lock.try_lock_for(kOrderWait)) return false;
  const std::uint64_t before = freed_reports.load();
  const std::size_t listed = c.clients.size();
  open();
  forget_freed_locked(c, listed, before);
  return true;
}

// Closes a client of ours unless libjack freed it or will (its server
// ended); in order with the opens.
void close_client(jack_client_t* client) {
  OpenClients& c = open_clients();
  std::lock_guard lock(c.mutex);
  const auto found =
      std::find_if(c.clients.begin(), c.clients.end(), [&](const auto& entry) { return entry.first == client; });
  if (found == c.clients.end() || found->second->shut_down.load()) return;
  c.clients.erase(found);
  jack_client_close(client);
}

// Opens a client of the configured server, in order. With `shared` the
// client is one of our streams' and is listed at once, and it is returned;
// without, `look` runs on it and it is closed again in the same step (the
// result then only tells whether it opened).
jack_client_t* open_client(std::string* why, const std::shared_ptr<StreamShared>& shared,
                           const std::function<void(jack_client_t*)>& look = {}) {
  jack_status_t status{};
  jack_client_t* client = nullptr;
  // Named: the environment points libjack's default away from every server.
  const std::string server = jack_server_name();
  const bool ran = run_ordered_open([&] {
    client = jack_client_open(kClientName, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                              server.c_str());
    if (client == nullptr) return;
    if (shared) {
      open_clients().clients.emplace_back(client, shared);
    } else {
      look(client);
      jack_client_close(client);
    }
  });
  if (!ran) {
    *why = "the JACK server does not answer";
    return nullptr;
  }
  if (client == nullptr) {
    *why = (status & JackServerFailed) != 0 || (status & JackServerError) != 0
               ? "the JACK server is not running"
               : fmt::format("cannot open a JACK client (status {:#x})", static_cast<unsigned>(status));
  }
  return client;
}

// Our own clients are "Ostrel" and, beside another, "Ostrel-NN".
bool is_own_client(std::string_view name) {
  if (name == kClientName) return true;
  if (!name.starts_with(std::string(kClientName) + "-")) return false;
  const auto rest = name.substr(std::strlen(kClientName) + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The audio ports through which a device plays (its input ports) or
// records (its output ports), in the server's order, as full names.
struct PortList {
  std::vector<std::string> names;
  std::vector<bool> physical;
};

PortList ports_for(jack_client_t* client, Direction direction) {
  PortList out;
  const unsigned long flags = direction == Direction::Output ? JackPortIsInput : JackPortIsOutput;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
  if (ports == nullptr) return out;
  for (const char** p = ports; *p != nullptr; ++p) {
    out.names.emplace_back(*p);
    jack_port_t* port = jack_port_by_name(client, *p);
    out.physical.push_back(port != nullptr && (jack_port_flags(port) & JackPortIsPhysical) != 0);
  }
  jack_free(ports);
  return out;
}

std::string_view owner_of(std::string_view port) {
  const auto colon = port.find(':');
  return colon == std::string_view::npos ? port : port.substr(0, colon);
}

// The device's ports in the direction, in the server's order.
std::vector<std::string> device_ports(jack_client_t* client, const std::string& device, Direction direction) {
  std::vector<std::string> out;
  for (auto& name : ports_for(client, direction).names)
    if (owner_of(name) == device) out.push_back(std::move(name));
  return out;
}

int process(jack_nframes_t frames, void* arg) {
  auto* s = static_cast<StreamShared*>(arg);
  const std::size_t channels = s->ports.size();
  // Port buffers first: they are valid only during this cycle.
  float* buffers[64];
  const std::size_t n_ports = std::min<std::size_t>(channels, 64);
  for (std::size_t c = 0; c < n_ports; ++c) buffers[c] = static_cast<float*>(jack_port_get_buffer(s->ports[c], frames));
  const bool open = s->gate.enter();
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min<std::size_t>(kPieceFrames, frames - done);
    if (s->direction == Direction::Output) {
      if (open) {
        s->render(s->user, s->interleaved.data(), n);
        for (std::size_t c = 0; c < n_ports; ++c)
          for (std::size_t i = 0; i < n; ++i) buffers[c][done + i] = s->interleaved[i * channels + c];
      } else {
        for (std::size_t c = 0; c < n_ports; ++c) std::memset(buffers[c] + done, 0, n * sizeof(float));
      }
    } else if (open) {
      for (std::size_t c = 0; c < n_ports; ++c)
        for (std::size_t i = 0; i < n; ++i) s->interleaved[i * channels + c] = buffers[c][done + i];
      s->capture(s->user, s->interleaved.data(), n);
    }
    done += n;
  }
  s->gate.leave();
  return 0;
}

int on_xrun(void* arg) {
  static_cast<StreamShared*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int on_buffer_size(jack_nframes_t frames, void* arg) {
  // Nothing to reallocate: the callback works in pieces of its own size.
  static_cast<StreamShared*>(arg)->buffer_frames.store(frames);
  return 0;
}

void on_shutdown(jack_status_t, const char*, void* arg) {
  auto* s = static_cast<StreamShared*>(arg);
  s->shut_down.store(true);
  s->gate.close();
}

class JackStream final : public OutputStream {
 public:
  JackStream(jack_client_t* client, std::shared_ptr<StreamShared> shared, std::vector<std::string> targets)
      : client_(client), shared_(std::move(shared)), targets_(std::move(targets)) {}
  ~JackStream() override {
    if (client_ != nullptr) close(std::chrono::milliseconds(2000));
  }

  tl::expected<void, StreamError> start() override {
    if (jack_activate(client_) != 0)
      return tl::unexpected(StreamError{StreamError::Kind::Other, "the JACK client could not be activated"});
    // As many of the device's ports as the stream has channels, in order.
    std::size_t connected = 0;
    for (std::size_t c = 0; c < shared_->ports.size() && c < targets_.size(); ++c) {
      const char* ours = jack_port_name(shared_->ports[c]);
      const int r = shared_->direction == Direction::Output ? jack_connect(client_, ours, targets_[c].c_str())
                                                            : jack_connect(client_, targets_[c].c_str(), ours);
      if (r == 0 || r == EEXIST) ++connected;
      else platform::log_warn(kDevicesLogTarget, fmt::format("cannot connect {} and {}", ours, targets_[c]));
    }
    // Not one connection: the stream would play into nothing (or record
    // silence), so the start fails and the caller tries what comes next.
    if (connected == 0)
      return tl::unexpected(StreamError{StreamError::Kind::DeviceNotAvailable,
                                        fmt::format("no port of the JACK client `{}` could be connected",
                                                    std::string(owner_of(targets_.front())))});
    return {};
  }

  bool active() const override { return client_ != nullptr && !shared_->shut_down.load(); }

  std::uint64_t xruns() const override { return shared_->xruns.load(std::memory_order_relaxed); }

  std::optional<std::uint32_t> buffer_frames() const override {
    const std::uint32_t frames = shared_->buffer_frames.load();
    return frames > 0 ? std::optional(frames) : std::nullopt;
  }

  bool close(std::chrono::milliseconds wait) override {
    if (client_ == nullptr) return true;
    jack_client_t* client = std::exchange(client_, nullptr);
    shared_->gate.close();
    // A client whose server ended is libjack's to free: nothing to wait for.
    // The thread keeps what the callbacks use alive for as long as the
    // close takes, should a running server not answer.
    if (shared_->shut_down.load()) return true;
    return close_behind_gate(
        shared_->gate, wait, "ostrel-jack-close", [client, shared = shared_] { close_client(client); },
        kDevicesLogTarget, "the JACK client");
  }

 private:
  jack_client_t* client_;
  std::shared_ptr<StreamShared> shared_;
  std::vector<std::string> targets_;
};

class JackLayer final : public DeviceLayer {
 public:
  std::vector<SystemId> systems() override { return {kJackSystemId}; }
  SystemId default_system() override { return kJackSystemId; }
  std::string system_name(SystemId) override { return std::string(kJackSystemName); }

  tl::expected<std::vector<DeviceId>, std::string> devices(SystemId system, Direction direction) override {
    if (system != kJackSystemId) return tl::unexpected(std::string("no such audio system"));
    const auto& server = look();
    if (!server) return tl::unexpected(server.error());
    std::vector<DeviceId> out;
    for (const auto& owner : server->owners(direction)) out.push_back(id_of(owner));
    return out;
  }

  std::optional<DeviceId> default_device(SystemId system, Direction direction) override {
    if (system != kJackSystemId) return std::nullopt;
    const auto& server = look();
    if (!server) return std::nullopt;
    const PortList& ports = direction == Direction::Output ? server->playback : server->capture;
    for (std::size_t i = 0; i < ports.names.size(); ++i)
      if (ports.physical[i]) return id_of(std::string(owner_of(ports.names[i])));
    const auto owners = server->owners(direction);
    if (owners.empty()) return std::nullopt;
    return id_of(owners.front());
  }

  tl::expected<std::string, std::string> device_name(DeviceId device) override {
    const auto index = static_cast<std::size_t>(device - kJackDeviceBase);
    if (device < kJackDeviceBase || index >= names_.size()) return tl::unexpected(std::string("no such audio device"));
    return names_[index];
  }

  bool has_direction(DeviceId device, Direction direction) override { return port_count(device, direction) > 0; }

  tl::expected<std::vector<SupportedAudioConfig>, std::string> supported_configs(DeviceId device,
                                                                                  Direction direction) override {
    auto name = device_name(device);
    if (!name) return tl::unexpected(name.error());
    const auto& server = look();
    if (!server) return tl::unexpected(server.error());
    const std::size_t ports = server->count(*name, direction);
    // Every channel count up to the device's ports, largest first, at the
    // server's one rate and buffer size.
    std::vector<SupportedAudioConfig> out;
    for (std::size_t c = std::min<std::size_t>(ports, 65535); c >= 1; --c)
      out.push_back(SupportedAudioConfig{static_cast<std::uint16_t>(c), server->rate, server->rate,
                                         std::pair{server->buffer, server->buffer}, SampleFormat::F32});
    return out;
  }

  tl::expected<DefaultConfig, std::string> default_config(DeviceId device, Direction direction) override {
    auto name = device_name(device);
    if (!name) return tl::unexpected(name.error());
    const auto& server = look();
    if (!server) return tl::unexpected(server.error());
    const std::size_t ports = server->count(*name, direction);
    if (ports == 0)
      return tl::unexpected(fmt::format("the device has no {} ports", direction == Direction::Output ? "playback" : "capture"));
    return DefaultConfig{SampleFormat::F32, static_cast<std::uint16_t>(std::min<std::size_t>(ports, 2)), server->rate,
                         std::pair{server->buffer, server->buffer}};
  }

  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_output(DeviceId device, const StreamConfig& config,
                                                                       SampleFormat format, RenderFunction render,
                                                                       void* user) override {
    return open_stream(device, config, format, Direction::Output, render, nullptr, user);
  }

  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_input(DeviceId device, const StreamConfig& config,
                                                                      SampleFormat format, CaptureFunction capture,
                                                                      void* user) override {
    return open_stream(device, config, format, Direction::Input, nullptr, capture, user);
  }

 private:
  // What the server shows at one look: its rate and buffer size and the
  // audio ports of the other clients.
  struct Server {
    std::uint32_t rate = 0;
    std::uint32_t buffer = 0;
    PortList playback, capture;
    std::vector<std::string> owners(Direction direction) const {
      std::vector<std::string> out;
      for (const auto& port : (direction == Direction::Output ? playback : capture).names) {
        const std::string owner(owner_of(port));
        if (!is_own_client(owner) && std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
      }
      return out;
    }
    std::size_t count(const std::string& device, Direction direction) const {
      const auto& names = (direction == Direction::Output ? playback : capture).names;
      return static_cast<std::size_t>(
          std::count_if(names.begin(), names.end(), [&](const std::string& p) { return owner_of(p) == device; }));
    }
  };

  // The server as this layer object saw it at its first question, through
  // a short-lived client: every answer of one listing or start agrees, and
  // a new layer object (each listing and start makes one) looks again.
  const tl::expected<Server, std::string>& look() {
    if (!seen_) {
      std::string why;
      Server s;
      const bool opened = open_client(&why, nullptr, [&](jack_client_t* client) {
                            s.rate = jack_get_sample_rate(client);
                            s.buffer = jack_get_buffer_size(client);
                            s.playback = ports_for(client, Direction::Output);
                            s.capture = ports_for(client, Direction::Input);
                          }) != nullptr;
      seen_ = opened ? tl::expected<Server, std::string>(std::move(s)) : tl::unexpected(why);
    }
    return *seen_;
  }

  std::size_t port_count(DeviceId device, Direction direction) {
    auto name = device_name(device);
    if (!name) return 0;
    const auto& server = look();
    return server ? server->count(*name, direction) : 0;
  }

  // Ids stay valid for the layer's life: a name keeps its number.
  DeviceId id_of(const std::string& name) {
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found != names_.end()) return kJackDeviceBase + static_cast<DeviceId>(found - names_.begin());
    names_.push_back(name);
    return kJackDeviceBase + static_cast<DeviceId>(names_.size() - 1);
  }

  // One stream in one direction: `render` plays, `capture` records.
  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_stream(DeviceId device, const StreamConfig& config,
                                                                      SampleFormat format, Direction direction,
                                                                      RenderFunction render, CaptureFunction capture,
                                                                      void* user) {
    auto name = device_name(device);
    if (!name) return tl::unexpected(StreamError{StreamError::Kind::DeviceNotAvailable, name.error()});
    if (format != SampleFormat::F32)
      return tl::unexpected(StreamError{StreamError::Kind::Other, "JACK streams carry 32-bit float samples only"});
    if (config.channels == 0) return tl::unexpected(StreamError{StreamError::Kind::Other, "a stream needs a channel"});
    if (config.channels > 64)
      return tl::unexpected(StreamError{StreamError::Kind::Other, "a JACK stream has at most 64 channels"});
    auto shared = std::make_shared<StreamShared>();
    std::string why;
    jack_client_t* client = open_client(&why, shared);
    if (client == nullptr) return tl::unexpected(StreamError{StreamError::Kind::DeviceNotAvailable, why});
    auto fail = [&](StreamError::Kind kind, std::string text) -> tl::unexpected<StreamError> {
      close_client(client);
      return tl::unexpected(StreamError{kind, std::move(text)});
    };
    const std::uint32_t rate = jack_get_sample_rate(client);
    const std::uint32_t buffer = jack_get_buffer_size(client);
    if (rate != config.sample_rate)
      return fail(StreamError::Kind::Other, fmt::format("the JACK server runs at {} Hz", rate));
    if (config.fixed_buffer && *config.fixed_buffer != buffer)
      return fail(StreamError::Kind::Other, fmt::format("the JACK server's buffer is {} frames", buffer));
    auto targets = device_ports(client, *name, direction);
    if (targets.empty())
      return fail(StreamError::Kind::DeviceNotAvailable, fmt::format("the JACK client `{}` has no such ports", *name));
    shared->direction = direction;
    shared->render = render;
    shared->capture = capture;
    shared->user = user;
    const unsigned long flags = direction == Direction::Output ? JackPortIsOutput : JackPortIsInput;
    const char* stem = direction == Direction::Output ? "out_" : "in_";
    for (std::uint16_t c = 0; c < config.channels; ++c) {
      jack_port_t* port = jack_port_register(client, fmt::format("{}{}", stem, c + 1).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             flags, 0);
      if (port == nullptr) return fail(StreamError::Kind::Other, "the JACK server refused a port");
      shared->ports.push_back(port);
    }
    shared->interleaved.assign(kPieceFrames * config.channels, 0.0f);
    shared->buffer_frames.store(buffer);
    if (jack_set_process_callback(client, &process, shared.get()) != 0 ||
        jack_set_xrun_callback(client, &on_xrun, shared.get()) != 0 ||
        jack_set_buffer_size_callback(client, &on_buffer_size, shared.get()) != 0)
      return fail(StreamError::Kind::Other, "the JACK server refused the callbacks");
    jack_on_info_shutdown(client, &on_shutdown, shared.get());
    return std::make_unique<JackStream>(client, std::move(shared), std::move(targets));
  }

  std::vector<std::string> names_;
  std::optional<tl::expected<Server, std::string>> seen_;
};

}  // namespace

std::shared_ptr<DeviceLayer> jack_layer() { return std::make_shared<JackLayer>(); }

void quiet_jack_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a server every connection attempt says so on standard error.
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
  });
}

void run_jack_open(const std::function<void()>& open) {
  if (!run_ordered_open(open)) open();
}

}  // namespace ostrel::playback
