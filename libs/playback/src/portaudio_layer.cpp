// The device layer over PortAudio for ALSA and OSS. Host APIs are the
// audio systems; a device has one range per accepted sample format and run
// of standard rates (PortAudio reports no buffer range). PortAudio has no
// error callback: a stream that turns inactive without our close has lost
// its device.
//
// JACK is reached through clients of our own (jack_layer.cpp): PortAudio's
// JACK host API keeps a client of a server that ended, and its close and
// terminate then block for good. It is kept from ever finding a server:
// the program's start-up points JACK_DEFAULT_SERVER at one that never runs
// (keep_portaudio_off_jack).
// Streams still close on a detached thread with a gate in front of the
// render function, so a driver whose close hangs holds nobody up.
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/render.hpp"
#include "background_close.hpp"
#include "jack_layer.hpp"

namespace ostrel::playback {
namespace {

// ALSA's configuration probes print to standard error on machines without
// sound cards; the layer reports failures itself.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Process-wide library state. Never destroyed: a close may still be
// pending when static destructors run.
struct Library {
  std::mutex mutex;
  int users = 0;
  bool initialized = false;
  PaError error = paNoError;
};

Library& library() {
  static Library* lib = new Library;
  return *lib;
}

std::string error_text(PaError err) {
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0')
      return fmt::format("{} ({})", Pa_GetErrorText(err), info->errorText);
  }
  return Pa_GetErrorText(err);
}

StreamError stream_error(PaError err) {
  const bool gone = err == paDeviceUnavailable || err == paInvalidDevice;
  return StreamError{gone ? StreamError::Kind::DeviceNotAvailable : StreamError::Kind::Other, error_text(err)};
}

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::I24: return paInt24;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    default: return std::nullopt;
  }
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    default: return 4;
  }
}

// In front of the render function: once `closed` is set and no call is
// inside, the render function is never reached again.
struct Gate {
  CallbackGate gate;
  RenderFunction render = nullptr;
  CaptureFunction capture = nullptr;
  void* user = nullptr;
  std::size_t frame_bytes = 0;
};

int pa_capture_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* data) {
  auto* gate = static_cast<Gate*>(data);
  if (gate->gate.enter() && input != nullptr) gate->capture(gate->user, input, frames);
  gate->gate.leave();
  return paContinue;
}

int pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* data) {
  auto* gate = static_cast<Gate*>(data);
  if (gate->gate.enter()) {
    gate->render(gate->user, output, frames);
  } else {
    std::memset(output, 0, frames * gate->frame_bytes);
  }
  gate->gate.leave();
  return paContinue;
}

class PaLayer;

class PaOutputStream final : public OutputStream {
 public:
  PaOutputStream(std::shared_ptr<PaLayer> layer, PaStream* stream, std::shared_ptr<Gate> gate)
      : layer_(std::move(layer)), stream_(stream), gate_(std::move(gate)) {}
  ~PaOutputStream() override {
    if (stream_ != nullptr) close(std::chrono::milliseconds(2000));
  }

  tl::expected<void, StreamError> start() override {
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return tl::unexpected(stream_error(err));
    return {};
  }

  bool active() const override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }

  bool close(std::chrono::milliseconds wait) override;

 private:
  std::shared_ptr<PaLayer> layer_;
  PaStream* stream_;
  std::shared_ptr<Gate> gate_;
};

class PaLayer final : public DeviceLayer, public std::enable_shared_from_this<PaLayer> {
 public:
  PaLayer() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (!lib.initialized) {
      snd_lib_error_set_handler(&quiet_alsa);
      // PortAudio's start opens a JACK client (of a server that never runs):
      // ordered against our own JACK clients' opens and closes.
      run_jack_open([&] { lib.error = Pa_Initialize(); });
      lib.initialized = lib.error == paNoError;
      if (!lib.initialized)
        platform::log_warn(kDevicesLogTarget, fmt::format("PortAudio did not start: {}", Pa_GetErrorText(lib.error)));
    }
    ready_ = lib.initialized;
    as_last_read_ = lib.users > 0;
    ++lib.users;
  }
  ~PaLayer() override {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (--lib.users == 0 && lib.initialized) {
      Pa_Terminate();
      lib.initialized = false;
    }
  }

  std::vector<SystemId> systems() override {
    std::vector<SystemId> out;
    if (!ready_) return out;
    for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
      if (info != nullptr && info->type != paJACK) out.push_back(i);
    }
    return out;
  }
  void announce_listing() override {
    if (as_last_read_)
      platform::log_info(kDevicesLogTarget,
                         "ALSA and OSS devices are listed as PortAudio read them when the running streams opened");
  }
  SystemId default_system() override { return ready_ ? std::max<PaHostApiIndex>(Pa_GetDefaultHostApi(), 0) : 0; }
  std::string system_name(SystemId system) override {
    const PaHostApiInfo* info = ready_ ? Pa_GetHostApiInfo(system) : nullptr;
    return info != nullptr && info->name != nullptr ? info->name : "";
  }
  tl::expected<std::vector<DeviceId>, std::string> devices(SystemId system, Direction direction) override {
    const PaHostApiInfo* api = ready_ ? Pa_GetHostApiInfo(system) : nullptr;
    if (api == nullptr) return tl::unexpected(std::string("no such audio system"));
    std::vector<DeviceId> out;
    for (int i = 0; i < api->deviceCount; ++i) {
      const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(system, i);
      if (d >= 0 && channels_of(d, direction) > 0) out.push_back(d);
    }
    return out;
  }
  std::optional<DeviceId> default_device(SystemId system, Direction direction) override {
    const PaHostApiInfo* api = ready_ ? Pa_GetHostApiInfo(system) : nullptr;
    if (api == nullptr) return std::nullopt;
    const PaDeviceIndex d = direction == Direction::Output ? api->defaultOutputDevice : api->defaultInputDevice;
    if (d == paNoDevice || d < 0) return std::nullopt;
    return d;
  }
  tl::expected<std::string, std::string> device_name(DeviceId device) override {
    const PaDeviceInfo* info = ready_ ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr || info->name == nullptr) return tl::unexpected(std::string("no such audio device"));
    return std::string(info->name);
  }
  bool has_direction(DeviceId device, Direction direction) override { return channels_of(device, direction) > 0; }

  tl::expected<std::vector<SupportedAudioConfig>, std::string> supported_configs(DeviceId device,
                                                                                  Direction direction) override {
    const PaDeviceInfo* info = ready_ ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) return tl::unexpected(std::string("no such audio device"));
    const int channels = channels_of(device, direction);
    if (channels <= 0) return std::vector<SupportedAudioConfig>{};
    std::vector<std::uint32_t> rates(STANDARD_SAMPLE_RATES.begin(), STANDARD_SAMPLE_RATES.end());
    const auto native = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    if (native > 0 && std::find(rates.begin(), rates.end(), native) == rates.end()) rates.push_back(native);
    std::sort(rates.begin(), rates.end());
    const PaTime latency = latency_of(info, direction);
    return probe_supported_configs(
        static_cast<std::uint16_t>(std::min(channels, 65535)), rates,
        [&](std::uint16_t count, SampleFormat format, std::uint32_t rate) {
          PaStreamParameters params{device, count, *pa_format(format), latency, nullptr};
          const PaError ok = direction == Direction::Output ? Pa_IsFormatSupported(nullptr, &params, rate)
                                                            : Pa_IsFormatSupported(&params, nullptr, rate);
          return ok == paFormatIsSupported;
        });
  }

  tl::expected<DefaultConfig, std::string> default_config(DeviceId device, Direction direction) override {
    const PaDeviceInfo* info = ready_ ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) return tl::unexpected(std::string("no such audio device"));
    const int channels = channels_of(device, direction);
    if (channels <= 0)
      return tl::unexpected(fmt::format("the device has no {} channels", direction == Direction::Output ? "output" : "input"));
    // PortAudio converts from 32-bit float on every host API; more than two
    // channels would only carry silence of a stereo mix.
    return DefaultConfig{SampleFormat::F32, static_cast<std::uint16_t>(std::min(channels, 2)),
                         static_cast<std::uint32_t>(std::lround(info->defaultSampleRate)), std::nullopt};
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
  // One stream in one direction: `render` plays, `capture` records; the
  // gate carries the callback.
  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_stream(DeviceId device, const StreamConfig& config,
                                                                      SampleFormat format, Direction direction,
                                                                      RenderFunction render, CaptureFunction capture,
                                                                      void* user) {
    const PaDeviceInfo* info = ready_ ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) return tl::unexpected(StreamError{StreamError::Kind::DeviceNotAvailable, "no such audio device"});
    const auto pa = pa_format(format);
    if (!pa) return tl::unexpected(StreamError{StreamError::Kind::Other, "unsupported sample format"});
    auto gate = std::make_shared<Gate>();
    gate->render = render;
    gate->capture = capture;
    gate->user = user;
    gate->frame_bytes = sample_bytes(format) * std::max<std::size_t>(config.channels, 1);
    PaStreamParameters params{device, config.channels, *pa, latency_of(info, direction), nullptr};
    const bool output = direction == Direction::Output;
    PaStream* stream = nullptr;
    const unsigned long frames = config.fixed_buffer ? *config.fixed_buffer : paFramesPerBufferUnspecified;
    const PaError err = Pa_OpenStream(&stream, output ? nullptr : &params, output ? &params : nullptr,
                                      config.sample_rate, frames, paClipOff | paDitherOff,
                                      output ? &pa_callback : &pa_capture_callback, gate.get());
    if (err != paNoError) return tl::unexpected(stream_error(err));
    return std::make_unique<PaOutputStream>(shared_from_this(), stream, std::move(gate));
  }
  int channels_of(DeviceId device, Direction direction) const {
    const PaDeviceInfo* info = ready_ ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) return 0;
    return direction == Direction::Output ? info->maxOutputChannels : info->maxInputChannels;
  }
  static PaTime latency_of(const PaDeviceInfo* info, Direction direction) {
    return direction == Direction::Output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
  }

  bool ready_ = false;
  // Another layer held the library already: its device list is the one it
  // read then.
  bool as_last_read_ = false;
};

bool PaOutputStream::close(std::chrono::milliseconds wait) {
  if (stream_ == nullptr) return true;
  // The thread keeps the layer (and so the library) and the gate alive for
  // as long as the close takes.
  PaStream* stream = std::exchange(stream_, nullptr);
  return close_behind_gate(
      gate_->gate, wait, "ostrel-stream-close", [layer = layer_, stream, gate = gate_] { Pa_CloseStream(stream); },
      kLogTarget, "the audio stream");
}

}  // namespace

std::shared_ptr<DeviceLayer> portaudio_layer() { return std::make_shared<PaLayer>(); }

}  // namespace ostrel::playback
