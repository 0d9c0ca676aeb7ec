// Opening the output: the configured system and device, the best supported
// stream configuration, the attempts in order, and the silent clock when no
// stream can be had. Also the stream's render function and the clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"
#include "playback_impl.hpp"

namespace ostrel::playback {
namespace {

// The configuration start_engine settles on. buffer_limits carries the device's smallest and
// largest buffer, when it reports them, so that fixed_buffer can test the configured size later.
struct Choice {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_limits;
};

// A lower rank is preferred. Anything that is neither F32 nor I32 ranks 2, so is_stream_format has
// to filter the formats before they are ranked.
int format_rank(SampleFormat f) { return f == SampleFormat::F32 ? 0 : f == SampleFormat::I32 ? 1 : 2; }

// The first candidate rate that a range serves wins; among its ranges f32
// before i32 before i16, then more channels, then the earlier one.
std::optional<Choice> choose_range(const std::vector<SupportedAudioConfig>& ranges,
                                   const std::vector<std::uint32_t>& rates, std::uint32_t max_channels) {
  // Rate order outweighs quality: with rates 96000 then 48000, an i16 range that serves 96000
  // beats an f32 range that stops at 48000.
  for (std::uint32_t rate : rates) {
    const SupportedAudioConfig* best = nullptr;
    for (const auto& r : ranges) {
      if (!is_stream_format(r.format) || rate < r.min_rate || rate > r.max_rate) continue;
      // Mono ranges and ranges wider than the session's outputs are passed over here. If nothing
      // else remains, start_engine turns to the device's default configuration, which is not held
      // to these bounds.
      if (r.channels < 2 || r.channels > max_channels) continue;
      // Both comparisons are strict, so a range that ties with the current best does not replace
      // it and the earlier one stays.
      if (best == nullptr || format_rank(r.format) < format_rank(best->format) ||
          (r.format == best->format && r.channels > best->channels))
        best = &r;
    }
    if (best != nullptr) return Choice{rate, best->channels, best->format, best->buffer_range};
  }
  return std::nullopt;
}

// Returns the wanted size unchanged or nothing; it never clamps. With limits 64 to 1024, a wanted
// 2048 gives nullopt and the device picks its own size. Without reported limits, 16 to 8192 is
// accepted.
std::optional<std::uint32_t> fixed_buffer(std::optional<std::uint32_t> wanted,
                                          const std::optional<std::pair<std::uint32_t, std::uint32_t>>& limits) {
  if (!wanted) return std::nullopt;
  const std::uint32_t n = *wanted;
  if (limits) return limits->first <= n && n <= limits->second ? wanted : std::nullopt;
  return n >= 16 && n <= 8192 ? wanted : std::nullopt;
}

// Both n and offset count interleaved samples, not frames, so render_output can pass its running
// sample position directly.
void convert(const float* from, std::size_t n, SampleFormat format, void* buffer, std::size_t offset) {
  switch (format) {
    case SampleFormat::I32: {
      auto* out = static_cast<std::int32_t*>(buffer) + offset;
      for (std::size_t i = 0; i < n; ++i) {
        // The scale is 2^31, which a float holds exactly, while the largest int32 is not
        // representable as a float. A sample of 1.0 becomes 2147483648.0, one past the integer
        // range, so the limits are tested before the cast, which would otherwise be undefined.
        const float x = from[i] * 2147483648.0f;
        out[i] = x >= 2147483648.0f   ? std::numeric_limits<std::int32_t>::max()
                 : x <= -2147483648.0f ? std::numeric_limits<std::int32_t>::min()
                                       : static_cast<std::int32_t>(x);
      }
      break;
    }
    case SampleFormat::I16: {
      auto* out = static_cast<std::int16_t*>(buffer) + offset;
      // Full scale is asymmetric: 1.0 scales to 32768 and is held at 32767, while -1.0 reaches
      // -32768. The clamp must precede the cast, which truncates toward zero.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::clamp(from[i] * 32768.0f, -32768.0f, 32767.0f));
      break;
    }
    default:
      std::memcpy(static_cast<float*>(buffer) + offset, from, n * sizeof(float));
      break;
  }
}

// Stands in for a device callback: it renders stereo at the context's rate into a scratch buffer
// that nobody plays, so the transport still advances. It runs until stop is set, and the clock
// must outlive it; Impl's destructor joins the thread before freeing the clock.
void run_silent_clock(SilentClock* clock) {
  platform::set_current_thread_name("ostrel-clock");
  auto t0 = std::chrono::steady_clock::now();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Tested after the sleep, so a stop request is noticed within about one 10 ms tick and nothing
    // more is rendered after that.
    if (clock->stop.load()) break;
    const auto t1 = std::chrono::steady_clock::now();
    const auto elapsed = t1 > t0 ? t1 - t0 : std::chrono::steady_clock::duration::zero();
    // The time really elapsed is used, not the nominal 10 ms, because a sleep can overrun. The
    // scratch buffer must hold the 4096 samples that clock_tick_samples can return.
    const std::size_t samples = clock_tick_samples(elapsed, clock->context->device_rate());
    render_guarded(*clock->device_status, *clock->status, std::span<float>(clock->scratch.data(), samples),
                   *clock->context, 2);
    clock->device_status->frames.fetch_add(samples / 2, std::memory_order_relaxed);
    t0 = t1;
  }
}

// The plugin sync is a method of the finished handle, so it can run only once the Impl has been
// handed over.
std::unique_ptr<Playback> finish(std::unique_ptr<Playback::Impl> impl, SharedSession session) {
  auto handle = std::make_unique<Playback>(std::move(impl));
  handle->sync_plugin_instances(std::move(session));
  return handle;
}

// Takes two sessions because they can differ: `session` sets the registry rate and the plugin
// instances, `context_session` is what the clock renders. They are the same except when
// start_engine has run out of stream attempts and passes an empty session to render.
std::unique_ptr<Playback> silent_fallback(std::shared_ptr<PlaybackStatus> status, SharedSession session,
                                          SharedSession context_session, std::shared_ptr<mix::RenderPool> pool) {
  const auto registry_rate = static_cast<float>(session->sample_rate);
  auto handle = start_silent_clock(std::move(status), std::move(context_session), std::move(pool), registry_rate);
  handle->sync_plugin_instances(std::move(session));
  return handle;
}

}  // namespace

// Counts interleaved stereo samples: 10 ms at 48000 Hz is 480 frames, so 960 samples. A long gap
// is capped, not caught up: 50 ms would be 4800 samples but yields 4096.
std::size_t clock_tick_samples(std::chrono::nanoseconds elapsed, double rate) {
  const double frames = std::chrono::duration<double>(elapsed).count() * rate;
  // Written as a negated comparison so that a NaN rate also gives 0 and never reaches the integer
  // cast.
  if (!(frames > 0.0)) return 0;
  const double samples = std::floor(frames) * 2.0;
  return samples >= 4096.0 ? 4096 : static_cast<std::size_t>(samples);
}

// An explicit worker count wins over the default, including an explicit zero. A null pool means
// rendering without workers, and Playback::render_workers then reports an empty result.
std::shared_ptr<mix::RenderPool> make_render_pool(const PlaybackOptions& options) {
  const std::size_t workers = options.render_workers ? *options.render_workers : mix::default_render_workers();
  if (workers == 0) return nullptr;
  return std::make_shared<mix::RenderPool>(workers);
}

// The stream's render function; `user` is the OutputCallbackState that start_engine passed to
// open_output. The device may ask for any number of frames, so the block is rendered in pieces
// that fit the scratch buffer and each piece is converted into place. With a chunk of 1024
// samples, 1500 stereo frames go out as 1024, 1024 and 952 samples.
void render_output(void* user, void* buffer, std::size_t frames) {
  logging::set_current_thread_realtime(true);
  auto& state = *static_cast<OutputCallbackState*>(user);
  const std::size_t total = frames * std::max<std::size_t>(state.channels, 1);
  for (std::size_t done = 0; done < total;) {
    // The chunk is a whole number of frames (kChunkFrames times the channels), so no piece splits
    // a frame. It must not be zero, or this loop would not advance.
    const std::size_t n = std::min(state.chunk, total - done);
    render_guarded(*state.device_status, *state.status, std::span<float>(state.scratch.data(), n), *state.context,
                   state.channels);
    convert(state.scratch.data(), n, state.format, buffer, done);
    done += n;
  }
  state.device_status->frames.fetch_add(frames, std::memory_order_relaxed);
}

std::unique_ptr<Playback> start_silent_clock(std::shared_ptr<PlaybackStatus> status, SharedSession context_session,
                                             std::shared_ptr<mix::RenderPool> pool, float registry_rate) {
  auto impl = std::make_unique<Playback::Impl>(status, pool, *context_session, registry_rate);
  // Read now because context_session is moved into the render context below.
  const std::uint32_t rate = context_session->sample_rate;
  auto clock = std::make_unique<SilentClock>();
  clock->context = std::make_unique<RenderContext>(impl->pipes, status, std::move(context_session), rate, pool);
  clock->device_status = impl->device_status;
  clock->status = status;
  // The render pool leaves room for this thread where the system's limit
  // allows only a few, and the threads that ended before it (a worker the
  // pool gave up, the loaders of an opened session) were waited for until
  // the system stopped counting them: a refusal here is final.
  try {
    // The thread gets a raw pointer. Moving the unique_ptr into impl afterwards leaves the
    // SilentClock at the same address, so the pointer stays valid. The context, statuses and
    // scratch must all be in place before this line.
    clock->thread = std::thread(&run_silent_clock, clock.get());
  } catch (const std::system_error& e) {
    // Playing stalls and the output alert says so.
    clock->refused = true;
    platform::log_warn(kLogTarget, fmt::format("clock thread failed: {}", e.what()));
  }
  impl->clock = std::move(clock);
  impl->device_name = "No audio device (silent)";
  impl->sample_rate = rate;
  impl->channels = 0;
  impl->silent = true;
  return std::make_unique<Playback>(std::move(impl));
}

// Goes straight to the silent clock without looking for a device; one session serves both roles.
std::unique_ptr<Playback> start_silent_clock(SharedSession session, const PlaybackOptions& options) {
  auto status = std::make_shared<PlaybackStatus>();
  return silent_fallback(std::move(status), session, session, make_render_pool(options));
}

// Starts neither a stream nor a clock thread: audio is rendered only when the caller invokes
// Playback::drive. The context runs at device_rate while the registry keeps the session's rate, so
// the two can differ.
std::unique_ptr<Playback> start_undriven(SharedSession session, double device_rate, const PlaybackOptions& options) {
  auto status = std::make_shared<PlaybackStatus>();
  auto pool = make_render_pool(options);
  auto impl = std::make_unique<Playback::Impl>(status, pool, *session, static_cast<float>(session->sample_rate));
  impl->undriven = std::make_unique<RenderContext>(impl->pipes, status, session, device_rate, pool);
  impl->device_name = "Test output";
  impl->sample_rate = static_cast<std::uint32_t>(device_rate);
  impl->channels = 2;
  return finish(std::move(impl), std::move(session));
}

std::unique_ptr<Playback> start_engine(SharedSession session, const AudioConfig& config, const PlaybackOptions& options) {
  return start_engine(system_layer(), std::move(session), config, options);
}

// Every path returns a handle: a running stream, or a silent clock when no device, configuration
// or attempt works. The status record and render pool are made once and shared by all attempts and
// the fallback.
std::unique_ptr<Playback> start_engine(std::shared_ptr<DeviceLayer> layer, SharedSession session,
                                       const AudioConfig& config, const PlaybackOptions& options) {
  auto status = std::make_shared<PlaybackStatus>();
  auto pool = make_render_pool(options);
  const std::uint32_t max_channels = output_channel_count(*session);
  const std::uint32_t session_rate = session->sample_rate;

  auto no_output = [&](const std::string& why) {
    platform::log_warn(kLogTarget, fmt::format("no audio output: {}; using a silent clock", why));
    return silent_fallback(status, session, session, pool);
  };

  const SystemId system = select_audio_system(*layer, config.system);
  const auto device = select_audio_device(*layer, system, config.output, Direction::Output);
  if (!device) return no_output("no output device");
  const std::string name = audio_device_name(*layer, *device).value_or("Audio device");

  // The configured rate is tried before the session's own. If both are equal the second pass
  // merely repeats the first.
  std::vector<std::uint32_t> rates;
  if (config.sample_rate) rates.push_back(*config.sample_rate);
  rates.push_back(session_rate);

  const bool endpoint = layer->has_direction(*device, Direction::Output);
  std::optional<Choice> choice;
  if (endpoint) {
    if (auto ranges = layer->supported_configs(*device, Direction::Output))
      choice = choose_range(*ranges, rates, max_channels);
  }
  // Reached when the device lists no usable range or the query fails. The default configuration
  // may have a rate that is neither configured nor the session's, which is why the render context
  // is later built with the attempt's rate.
  if (!choice) {
    if (!endpoint) return no_output("Device does not support output");
    auto fallback = layer->default_config(*device, Direction::Output);
    if (!fallback) return no_output(fallback.error());
    // convert copies any format it has no case for as floats, so a format the stream cannot use
    // has to be turned away here.
    if (!is_stream_format(fallback->format))
      return no_output(fmt::format("unsupported device sample format {}", sample_format_name(fallback->format)));
    choice = Choice{fallback->sample_rate, fallback->channels, fallback->format, fallback->buffer_range};
  }

  const auto fixed = fixed_buffer(config.buffer_size, choice->buffer_limits);
  // A buffer size that passed the limits can still be refused by the device, so the same
  // configuration follows with the device's own size. A rejected size leaves just that second
  // attempt.
  std::vector<StreamConfig> attempts;
  if (fixed) attempts.push_back(StreamConfig{choice->channels, choice->rate, fixed});
  attempts.push_back(StreamConfig{choice->channels, choice->rate, std::nullopt});

  for (const auto& attempt : attempts) {
    // Each attempt gets a fresh Impl and callback state, so nothing from a failed attempt carries
    // over except the shared status and pool.
    auto impl = std::make_unique<Playback::Impl>(status, pool, *session, static_cast<float>(session_rate));
    auto callback = std::make_unique<OutputCallbackState>();
    const std::size_t ch = std::max<std::size_t>(attempt.channels, 1);
    callback->context = std::make_unique<RenderContext>(impl->pipes, status, session, attempt.sample_rate, pool);
    callback->scratch.assign(kChunkFrames * ch, 0.0f);
    callback->device_status = impl->device_status;
    callback->status = status;
    callback->chunk = kChunkFrames * ch;
    callback->channels = attempt.channels;
    callback->format = choice->format;

    // The stream receives a raw pointer to the callback state, which must therefore outlive it.
    // Ownership stays in the local unique_ptr until the stream has started.
    auto stream = layer->open_output(*device, attempt, choice->format, &render_output, callback.get());
    if (!stream) {
      platform::log_warn(kLogTarget,
                         fmt::format("cannot open audio stream ({}): {}", debug_form(attempt), stream.error().text));
      continue;
    }
    if (auto started = (*stream)->start(); !started) {
      platform::log_warn(kLogTarget, fmt::format("audio stream failed to start: {}", started.error().text));
      // If close cannot confirm within 2 seconds that the callback has ended, the state is
      // deliberately leaked: a late call would otherwise use freed memory.
      if (!(*stream)->close(std::chrono::milliseconds(2000))) (void)callback.release();
      continue;
    }
    platform::log_info(kLogTarget, fmt::format("audio device: {} @ {} Hz, {} ch, {}, buffer {}", name,
                                               attempt.sample_rate, attempt.channels,
                                               stream_format_name(choice->format),
                                               fixed && attempt.fixed_buffer ? std::to_string(*fixed) : "default"));
    // Stream and callback move into the Impl together, and from here its destructor is responsible
    // for closing the one before freeing the other.
    impl->layer = layer;
    impl->stream = std::move(*stream);
    impl->callback = std::move(callback);
    impl->device_name = name;
    impl->buffer_size = attempt.fixed_buffer;
    impl->sample_rate = attempt.sample_rate;
    impl->channels = attempt.channels;
    impl->silent = false;
    return finish(std::move(impl), std::move(session));
  }

  platform::log_warn(kLogTarget, "no usable audio stream; using a silent clock");
  // The empty session's clock keeps a session rate between 8000 and 768000 Hz and replaces others:
  // 44100 stays, 0 becomes 48000.
  const std::uint32_t rate = session_rate >= 8000 && session_rate <= 768000 ? session_rate : 48000;
  auto empty = std::make_shared<const model::Session>(model::new_session("Untitled", rate));
  return silent_fallback(status, session, std::move(empty), pool);
}

}  // namespace ostrel::playback
