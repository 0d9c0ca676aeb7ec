// Systems and devices chosen and described by name, output start-up's and
// the recording input's choice of configuration, attempts and fallbacks,
// over a device layer whose answers each case sets.
#include <cmath>
#include <functional>

#include "ostrel/logging/logger.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace devices_test {
namespace {

using namespace test;

// What FakeLayer answers about one device. The tests fill it by position, so the order of the
// fields matters. By default it is an output without listed ranges, which leaves `fallback` to
// decide the configuration.
struct FakeDevice {
  std::string name;
  bool output = true;
  bool input = false;
  tl::expected<std::vector<SupportedAudioConfig>, std::string> configs = std::vector<SupportedAudioConfig>{};
  tl::expected<DefaultConfig, std::string> fallback = DefaultConfig{SampleFormat::F32, 2, 48000, std::nullopt};
  // Makes asking for the name fail, even though `name` is set.
  bool nameless = false;
};

// `devices` and both defaults hold indices into FakeLayer::devices_, which serve as the device
// ids.
struct FakeSystem {
  std::string name;
  std::vector<DeviceId> devices;
  std::optional<DeviceId> default_output;
  std::optional<DeviceId> default_input;
  bool enumeration_fails = false;
};

// An output stream without a device behind it. Its start result is fixed when it is made, and the
// test plays the device's part through call().
class FakeStream final : public OutputStream {
 public:
  FakeStream(RenderFunction render, void* user, tl::expected<void, StreamError> start_result)
      : render_(render), user_(user), start_result_(std::move(start_result)) {}
  tl::expected<void, StreamError> start() override { return start_result_; }
  bool active() const override { return true; }
  bool close(std::chrono::milliseconds) override { return true; }
  std::uint64_t xruns() const override { return late; }
  // A device calls from a thread of its own: the real-time mark the render
  // function sets must not stay on the test's thread.
  void call(void* buffer, std::size_t frames) {
    const bool was = logging::current_thread_is_realtime();
    render_(user_, buffer, frames);
    logging::set_current_thread_realtime(was);
  }

 private:
  RenderFunction render_;
  void* user_;
  tl::expected<void, StreamError> start_result_;

 public:
  // The running total a device would report, set directly by the test.
  std::uint64_t late = 0;
};

// The capture counterpart of FakeStream. Clearing `active_` without a close looks like a device
// that went away by itself.
class FakeInputStream final : public OutputStream {
 public:
  FakeInputStream(CaptureFunction capture, void* user, tl::expected<void, StreamError> start_result)
      : capture_(capture), user_(user), start_result_(std::move(start_result)) {}
  tl::expected<void, StreamError> start() override { return start_result_; }
  bool active() const override { return active_; }
  bool close(std::chrono::milliseconds) override { return true; }
  void call(const void* buffer, std::size_t frames) {
    const bool was = logging::current_thread_is_realtime();
    capture_(user_, buffer, frames);
    logging::set_current_thread_realtime(was);
  }
  bool active_ = true;

 private:
  CaptureFunction capture_;
  void* user_;
  tl::expected<void, StreamError> start_result_;
};

// Ids are plain indices into `systems_` and `devices_`, and `at` throws on one that does not
// exist. Each attempt to open a stream is recorded, and the two predicates decide from its
// configuration whether it fails.
class FakeLayer final : public DeviceLayer {
 public:
  std::vector<SystemId> systems() override {
    std::vector<SystemId> out;
    for (std::size_t i = 0; i < systems_.size(); ++i) out.push_back(static_cast<SystemId>(i));
    return out;
  }
  SystemId default_system() override { return default_system_; }
  std::string system_name(SystemId s) override { return systems_.at(s).name; }
  tl::expected<std::vector<DeviceId>, std::string> devices(SystemId s, Direction direction) override {
    if (systems_.at(s).enumeration_fails) return tl::unexpected(std::string("cannot enumerate"));
    std::vector<DeviceId> out;
    // A device is listed only for the directions it has, so one system can hold outputs and inputs
    // together.
    for (DeviceId d : systems_.at(s).devices)
      if (has_direction(d, direction)) out.push_back(d);
    return out;
  }
  std::optional<DeviceId> default_device(SystemId s, Direction direction) override {
    return direction == Direction::Output ? systems_.at(s).default_output : systems_.at(s).default_input;
  }
  tl::expected<std::string, std::string> device_name(DeviceId d) override {
    if (devices_.at(d).nameless) return tl::unexpected(std::string("no name"));
    return devices_.at(d).name;
  }
  bool has_direction(DeviceId d, Direction direction) override {
    return direction == Direction::Output ? devices_.at(d).output : devices_.at(d).input;
  }
  // The direction is ignored: a device with both sides gives the same ranges for each.
  tl::expected<std::vector<SupportedAudioConfig>, std::string> supported_configs(DeviceId d, Direction) override {
    return devices_.at(d).configs;
  }
  tl::expected<DefaultConfig, std::string> default_config(DeviceId d, Direction) override {
    return devices_.at(d).fallback;
  }
  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_output(DeviceId, const StreamConfig& config,
                                                                       SampleFormat format, RenderFunction render,
                                                                       void* user) override {
    // Recorded before the failure test, so that `opened` also shows the attempts that failed.
    opened.emplace_back(config, format);
    if (open_fails(config)) return tl::unexpected(StreamError{StreamError::Kind::Other, "boom"});
    auto stream = std::make_unique<FakeStream>(
        render, user,
        start_fails(config) ? tl::expected<void, StreamError>(tl::unexpected(StreamError{StreamError::Kind::Other, "no start"}))
                            : tl::expected<void, StreamError>());
    // The stream belongs to the caller; this pointer is good only while the engine handle keeps
    // the stream.
    last = stream.get();
    return stream;
  }

  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_input(DeviceId, const StreamConfig& config,
                                                                      SampleFormat format, CaptureFunction capture,
                                                                      void* user) override {
    opened.emplace_back(config, format);
    if (open_fails(config)) return tl::unexpected(StreamError{StreamError::Kind::Other, "boom"});
    auto stream = std::make_unique<FakeInputStream>(
        capture, user,
        start_fails(config) ? tl::expected<void, StreamError>(tl::unexpected(StreamError{StreamError::Kind::Other, "no start"}))
                            : tl::expected<void, StreamError>());
    // As with `last`, this only observes: the opened input owns the stream.
    last_input = stream.get();
    return stream;
  }

  std::vector<FakeSystem> systems_;
  std::vector<FakeDevice> devices_;
  SystemId default_system_ = 0;
  FakeInputStream* last_input = nullptr;
  std::vector<std::pair<StreamConfig, SampleFormat>> opened;
  std::function<bool(const StreamConfig&)> open_fails = [](const StreamConfig&) { return false; };
  std::function<bool(const StreamConfig&)> start_fails = [](const StreamConfig&) { return false; };
  FakeStream* last = nullptr;
};

// Takes the format first, unlike the struct. Leaving out `buffers` stands for a device that does
// not tell its buffer sizes.
SupportedAudioConfig range(SampleFormat f, std::uint16_t ch, std::uint32_t lo, std::uint32_t hi,
                           std::optional<std::pair<std::uint32_t, std::uint32_t>> buffers = std::nullopt) {
  return SupportedAudioConfig{ch, lo, hi, buffers, f};
}

// One system "ALSA" (default) and one "JACK".
std::shared_ptr<FakeLayer> two_systems() {
  auto layer = std::make_shared<FakeLayer>();
  // Ids 0 and 1 are outputs, 2 is an input, and 3 has both sides and belongs to the second system.
  layer->devices_ = {{"Speakers"}, {"Speakers 2"}, {"Mic", false, true}, {"system", true, true}};
  layer->systems_ = {{"ALSA", {0, 1, 2}, 0, 2}, {"JACK", {3}, 3, 3}};
  return layer;
}

// The whole name has to match apart from case. A shortened "JAC" and an "ALSA " with a trailing
// space both give the default system and one warning.
TEST(Devices, SystemsByNameIgnoringAsciiCase) {
  auto layer = two_systems();
  struct Row {
    std::optional<std::string> name;
    SystemId want;
    bool warned;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, 0, false},
                                         {"alsa", 0, false},
                                         {"jack", 1, false},
                                         // its former name, as older settings hold it
                                         {"jack audio CONNECTION kit", 1, false},
                                         {"JAC", 0, true},
                                         {"ALSA ", 0, true}}) {
    SCOPED_TRACE(row.name.value_or("(none)"));
    // Empties the recorder, so that the lines read below come from this row alone.
    log_recorder().take();
    EXPECT_EQ(select_audio_system(*layer, row.name), row.want);
    const auto lines = messages(log_recorder().take(), kDevicesLogTarget);
    if (row.warned) {
      EXPECT_EQ(lines, std::vector<std::string>{fmt::format("audio system `{}` is not available; using the default",
                                                            *row.name)});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// PortAudio lists afresh only when it starts: a listing beside a layer that
// holds it (running streams) says in the log that it shows the old list.
TEST(Devices, AListingBesideRunningStreamsSaysItShowsWhatPortAudioRead) {
  const std::string note = "ALSA and OSS devices are listed as PortAudio read them when the running streams opened";
  log_recorder().take();
  (void)list_audio_devices(*portaudio_layer());
  const auto alone = messages(log_recorder().take(), kDevicesLogTarget);
  EXPECT_EQ(std::count(alone.begin(), alone.end(), note), 0);
  // Held across the second listing in place of running streams. The first listing's layer was a
  // temporary and is gone by now, which is why that listing carried no note.
  const auto running = portaudio_layer();
  (void)list_audio_devices(*portaudio_layer());
  const auto beside = messages(log_recorder().take(), kDevicesLogTarget);
  EXPECT_EQ(std::count(beside.begin(), beside.end(), note), 1);
}

// Device names match exactly, case included, and within the asked direction only: "Mic" wanted as
// an output falls back to device 0 with a warning. Of two devices with one name the first listed
// wins, so "Speakers" is 0 and not 4.
TEST(Devices, DevicesByExactNameWithTheDefaultAsFallback) {
  auto layer = two_systems();
  layer->devices_.push_back({"Speakers"});  // a second device of the same name
  layer->systems_[0].devices.push_back(4);
  struct Row {
    std::optional<std::string> name;
    Direction direction;
    std::optional<DeviceId> want;
    bool warned;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, Direction::Output, 0, false},
                                         {"Speakers 2", Direction::Output, 1, false},
                                         {"Speakers", Direction::Output, 0, false},
                                         {"Speak", Direction::Output, 0, true},
                                         {"speakers 2", Direction::Output, 0, true},
                                         {"Mic", Direction::Input, 2, false},
                                         {"Mic", Direction::Output, 0, true}}) {
    SCOPED_TRACE(row.name.value_or("(none)"));
    log_recorder().take();
    EXPECT_EQ(select_audio_device(*layer, 0, row.name, row.direction), row.want);
    EXPECT_EQ(messages(log_recorder().take(), kDevicesLogTarget).size(), row.warned ? 1u : 0u);
  }
  // Without a list no name can be found, so even the existing "Speakers 2" ends on the default,
  // with the usual warning.
  layer->systems_[0].enumeration_fails = true;
  log_recorder().take();
  EXPECT_EQ(select_audio_device(*layer, 0, std::string("Speakers 2"), Direction::Output), 0);
  EXPECT_EQ(messages(log_recorder().take(), kDevicesLogTarget),
            std::vector<std::string>{"audio device `Speakers 2` is not available; using the default"});
  // With neither a name nor a default there is nothing to choose, and the result is empty.
  layer->systems_[0].default_output.reset();
  EXPECT_EQ(select_audio_device(*layer, 0, std::nullopt, Direction::Output), std::nullopt);
}

// Checks how the ranges of a device merge into one description and which devices drop out of a
// listing.
TEST(Devices, DescriptionsOfSystemsAndDevices) {
  auto layer = std::make_shared<FakeLayer>();
  layer->devices_ = {
      {"Wide", true, false, std::vector{range(SampleFormat::F32, 2, 44100, 48000, std::pair{64u, 2048u}),
                                        range(SampleFormat::I16, 8, 96000, 96000, std::pair{128u, 4096u}),
                                        range(SampleFormat::I24, 32, 8000, 192000, std::pair{16u, 16384u})}},
      {"Odd formats", true, false, std::vector{range(SampleFormat::I24, 8, 44100, 192000),
                                               range(SampleFormat::F64, 4, 44100, 48000)}},
      {"No buffers", true, false, std::vector{range(SampleFormat::I32, 2, 48000, 48000)}},
      {"Nameless", true, false, std::vector{range(SampleFormat::F32, 2, 48000, 48000)}, {}, true},
      {"Broken", true, false, tl::unexpected(std::string("cannot list"))},
      {"Wide", true, true, std::vector{range(SampleFormat::F32, 1, 48000, 48000)}},
  };
  layer->systems_ = {{"Sys", {0, 1, 2, 3, 4, 5}, 0, 5}, {"Empty", {}, std::nullopt, std::nullopt}};
  const auto systems = list_audio_devices(*layer);
  ASSERT_EQ(systems.size(), 2u);
  EXPECT_EQ(systems[0].name, "Sys");
  EXPECT_TRUE(systems[0].is_default);
  EXPECT_FALSE(systems[1].is_default);
  EXPECT_TRUE(systems[1].outputs.empty());

  const auto& outs = systems[0].outputs;
  ASSERT_EQ(outs.size(), 4u) << "the nameless and the broken device are left out";
  // The I24 range is left out altogether: its 32 channels, its rates of 8000 and 192000 and its
  // buffers of 16 to 16384 do not show. The other two merge into 8 channels, three rates, and
  // buffers from the smaller minimum, 64, to the larger maximum, 4096.
  EXPECT_EQ(outs[0], (AudioDeviceInfo{"Wide", true, 8, {44100, 48000, 96000}, 64, 4096}));
  EXPECT_EQ(outs[0].buffer_sizes(), (std::vector<std::uint32_t>{64, 128, 256, 512, 1024, 2048, 4096}));
  // Neither I24 nor F64 counts, so the device stays in the list but with 0 channels and no rates.
  EXPECT_EQ(outs[1], (AudioDeviceInfo{"Odd formats", false, 0, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(outs[2], (AudioDeviceInfo{"No buffers", false, 2, {48000}, std::nullopt, std::nullopt}));
  // With no known buffer range, every size choice is offered.
  EXPECT_EQ(outs[2].buffer_sizes().size(), BUFFER_SIZE_CHOICES.size());
  EXPECT_TRUE(outs[3].is_default) << "both devices named like the default carry the flag";
  ASSERT_EQ(systems[0].inputs.size(), 1u);
  // Device 5 is the only one with an input side and is also the default input. Its single range
  // gives 1 channel and one rate.
  EXPECT_EQ(systems[0].inputs[0], (AudioDeviceInfo{"Wide", true, 1, {48000}, std::nullopt, std::nullopt}));
  // The other direction of a device has no configurations.
  EXPECT_EQ(describe_audio_device(*layer, 0, std::nullopt, Direction::Input),
            (AudioDeviceInfo{"Wide", false, 0, {}, std::nullopt, std::nullopt}));
}

// A session whose first output path has `format`.
SharedSession session_with(model::ChannelFormat format, std::uint32_t rate = 48000) {
  // The rate matters to the tests as the second choice, after the configured rate.
  model::Session s = model::new_session("Start", rate);
  s.outputs.front().format = format;
  return share(std::move(s));
}

// One case of output start-up. `attempts` lists the configurations expected to be opened, in
// order, and `format` is the sample format they all share. `fallback` is the device's default
// configuration, used when no range fits.
struct StartRow {
  const char* what;
  std::vector<SupportedAudioConfig> ranges;
  AudioConfig config;
  model::ChannelFormat output = Layout::Stereo;
  DefaultConfig fallback = DefaultConfig{SampleFormat::F32, 2, 48000, std::nullopt};
  std::vector<StreamConfig> attempts;
  SampleFormat format = SampleFormat::F32;
};

TEST(OutputStart, ConfigurationChoiceAndAttempts) {
  using F = SampleFormat;
  // The buffer size often tells which range was taken. In "the earlier of equals" both ranges are
  // I16 with 2 channels, but 64 frames fit only 16 to 64, so the attempt with a fixed 64 proves
  // that the first range won. Without a buffer range, 8192 frames are still asked for and 10000
  // are not.
  const std::vector<StartRow> rows = {
      {"the configured rate first", {range(F::F32, 2, 44100, 48000)}, {.sample_rate = 44100}, Layout::Stereo, {},
       {{2, 44100, std::nullopt}}},
      {"the session's rate when the configured one is not served", {range(F::F32, 2, 48000, 48000)},
       {.sample_rate = 44100}, Layout::Stereo, {}, {{2, 48000, std::nullopt}}},
      {"mono ranges only: the default configuration", {range(F::F32, 1, 8000, 192000)}, {}, Layout::Stereo,
       {F::I16, 1, 44100, std::nullopt}, {{1, 44100, std::nullopt}}, F::I16},
      {"2 and 8 channels for a stereo mix", {range(F::F32, 8, 48000, 48000), range(F::F32, 2, 48000, 48000)}, {},
       Layout::Stereo, {}, {{2, 48000, std::nullopt}}},
      {"8 channels only", {range(F::F32, 8, 48000, 48000)}, {}, Layout::Stereo, {F::F32, 8, 48000, std::nullopt},
       {{8, 48000, std::nullopt}}},
      {"f32 before i16 with more channels", {range(F::I16, 6, 48000, 48000), range(F::F32, 2, 48000, 48000)}, {},
       Layout::Surround51, {}, {{2, 48000, std::nullopt}}},
      {"more channels of one format", {range(F::I32, 2, 48000, 48000), range(F::I32, 6, 48000, 48000)}, {},
       Layout::Surround51, {}, {{6, 48000, std::nullopt}}, F::I32},
      {"the earlier of equals", {range(F::I16, 2, 48000, 48000, std::pair{16u, 64u}),
                                 range(F::I16, 2, 48000, 48000, std::pair{128u, 1024u})},
       {.buffer_size = 64}, Layout::Stereo, {}, {{2, 48000, 64}, {2, 48000, std::nullopt}}, F::I16},
      {"a buffer outside the range", {range(F::F32, 2, 48000, 48000, std::pair{128u, 1024u})}, {.buffer_size = 64},
       Layout::Stereo, {}, {{2, 48000, std::nullopt}}},
      {"a buffer inside the range", {range(F::F32, 2, 48000, 48000, std::pair{128u, 1024u})}, {.buffer_size = 256},
       Layout::Stereo, {}, {{2, 48000, 256}, {2, 48000, std::nullopt}}},
      {"10000 frames without a range", {range(F::F32, 2, 48000, 48000)}, {.buffer_size = 10000}, Layout::Stereo, {},
       {{2, 48000, std::nullopt}}},
      {"8192 frames without a range", {range(F::F32, 2, 48000, 48000)}, {.buffer_size = 8192}, Layout::Stereo, {},
       {{2, 48000, 8192}, {2, 48000, std::nullopt}}},
      {"formats no stream runs in are skipped", {range(F::I24, 2, 48000, 48000), range(F::F64, 2, 48000, 48000)}, {},
       Layout::Stereo, {F::I32, 2, 96000, std::pair{32u, 64u}}, {{2, 96000, std::nullopt}}, F::I32},
  };
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.what);
    auto layer = std::make_shared<FakeLayer>();
    layer->devices_ = {{"Speakers", true, false, row.ranges, row.fallback}};
    layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
    // With each open refused, start-up goes through its whole list of attempts, which is what the
    // rows compare.
    layer->open_fails = [](const StreamConfig&) { return true; };
    auto handle = start_engine(layer, session_with(row.output), row.config, PlaybackOptions{0});
    std::vector<StreamConfig> attempts;
    for (const auto& [config, format] : layer->opened) {
      attempts.push_back(config);
      EXPECT_EQ(format, row.format);
    }
    // Order and number both count: a usable fixed buffer comes first, then the same configuration
    // with the device's own buffer size.
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_TRUE(handle->silent());
  }
}

// Each setup breaks one thing in an otherwise working layer. The handle has to exist all the same,
// silent, and the log has to give the exact reason.
TEST(OutputStart, FailuresEndOnTheSilentClock) {
  struct Row {
    const char* what;
    std::function<void(FakeLayer&)> setup;
    std::vector<std::string> warnings;
    bool empty_session;
  };
  // The first four rows fail before a stream is tried and write one warning. The last two fail
  // twice, once with the fixed buffer of 256 and once with the default, and then write the closing
  // line, so they expect three.
  const std::vector<Row> rows = {
      {"no device", [](FakeLayer& l) { l.systems_[0].default_output.reset(); },
       {"no audio output: no output device; using a silent clock"}, false},
      {"not an output", [](FakeLayer& l) { l.devices_[0].output = false; },
       {"no audio output: Device does not support output; using a silent clock"}, false},
      {"no default configuration",
       [](FakeLayer& l) {
         // Both answers fail, and only the error of the default configuration reaches the warning.
         l.devices_[0].configs = tl::unexpected(std::string("cannot list"));
         l.devices_[0].fallback = tl::unexpected(std::string("the device is busy"));
       },
       {"no audio output: the device is busy; using a silent clock"}, false},
      {"a default configuration in 24 bits",
       [](FakeLayer& l) {
         // The list has to be emptied, or its F32 range would be chosen and the 24-bit default
         // never looked at.
         l.devices_[0].configs = std::vector<SupportedAudioConfig>{};
         l.devices_[0].fallback = DefaultConfig{SampleFormat::I24, 2, 48000, std::nullopt};
       },
       {"no audio output: unsupported device sample format I24; using a silent clock"}, false},
      {"every attempt fails to open", [](FakeLayer& l) { l.open_fails = [](const StreamConfig&) { return true; }; },
       {"cannot open audio stream (StreamConfig { channels: 2, sample_rate: 48000, buffer_size: Fixed(256) }): boom",
        "cannot open audio stream (StreamConfig { channels: 2, sample_rate: 48000, buffer_size: Default }): boom",
        "no usable audio stream; using a silent clock"},
       true},
      {"every attempt fails to start", [](FakeLayer& l) { l.start_fails = [](const StreamConfig&) { return true; }; },
       {"audio stream failed to start: no start", "audio stream failed to start: no start",
        "no usable audio stream; using a silent clock"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto layer = std::make_shared<FakeLayer>();
    layer->devices_ = {{"Speakers", true, false, std::vector{range(SampleFormat::F32, 2, 48000, 48000)}}};
    layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
    row.setup(*layer);
    log_recorder().take();
    auto session = session_with(Layout::Stereo);
    // The fixed buffer is what makes start-up try twice in the last two rows.
    auto handle = start_engine(layer, session, AudioConfig{.buffer_size = 256}, PlaybackOptions{0});
    EXPECT_EQ(messages(log_recorder().take(), kLogTarget), row.warnings);
    EXPECT_TRUE(handle->silent());
    EXPECT_EQ(handle->device_name(), "No audio device (silent)");
    // The silent clock reports no channels and no buffer size, whatever was asked for.
    EXPECT_EQ(handle->channels(), 0);
    EXPECT_EQ(handle->buffer_size(), std::nullopt);
    // The session plays all the same, and the clock's own session is the
    // empty "Untitled" one only when every attempt failed.
    ASSERT_NE(handle->impl().clock, nullptr);
    EXPECT_EQ(handle->impl().clock->context->session().name == "Untitled", row.empty_session);
  }
}

// Late blocks go to the log at most once a second, each line counting
// those since the line before: a lasting overload writes one line a second,
// not one a frame.
TEST(OutputStart, LateBlocksAreLoggedAtMostOnceASecond) {
  auto layer = std::make_shared<FakeLayer>();
  layer->devices_ = {{"Speakers", true, false, std::vector{range(SampleFormat::F32, 2, 48000, 48000)}}};
  layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
  auto handle = start_engine(layer, session_with(Layout::Stereo), AudioConfig{}, PlaybackOptions{0});
  ASSERT_FALSE(handle->silent());
  ASSERT_NE(layer->last, nullptr);
  using std::chrono::milliseconds;
  // Times are passed to poll_stream as offsets from here, so the test covers 2.5 seconds without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    milliseconds at;
    std::uint64_t late;
    std::vector<std::string> lines;
  };
  // The line at 16 ms starts the second, so the totals 5 and 7 are kept back. At 1016 ms, exactly
  // 1000 ms later, 9 - 3 = 6 are reported. At 2500 ms the time is up but nothing new is late, so
  // no line is written, and 2516 ms reports 10 - 9 = 1.
  const std::vector<Step> steps = {
      {milliseconds(0), 0, {}},
      {milliseconds(16), 3, {"the audio device reported 3 late block(s), 3 since the stream opened"}},
      {milliseconds(32), 5, {}},
      {milliseconds(900), 7, {}},
      {milliseconds(1016), 9, {"the audio device reported 6 late block(s), 9 since the stream opened"}},
      {milliseconds(2500), 9, {}},
      {milliseconds(2516), 10, {"the audio device reported 1 late block(s), 10 since the stream opened"}},
  };
  log_recorder().take();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    layer->last->late = step.late;
    handle->impl().poll_stream(t0 + step.at);
    EXPECT_EQ(messages(log_recorder().take(), kLogTarget), step.lines);
  }
  // The total is current whether or not a line was written for it.
  EXPECT_EQ(handle->late_blocks(), 10u);
}

// Renders one session twice, through a handle without a device as the reference and through a fake
// stream in each format, and compares every sample after conversion.
TEST(OutputStart, TheStreamRendersInItsFormat) {
  const auto session = share(ramp_session(48000, 40000));
  auto reference = start_undriven(session, 48000, PlaybackOptions{0});
  reference->play(100);
  const std::size_t frames = 20000;  // more than one 8192-frame chunk
  const auto want = drive(*reference, frames);
  for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16}) {
    SCOPED_TRACE(sample_format_name(format));
    auto layer = std::make_shared<FakeLayer>();
    layer->devices_ = {{"Speakers", true, false, std::vector{range(format, 2, 48000, 48000)}}};
    layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
    log_recorder().take();
    auto handle = start_engine(layer, session, AudioConfig{}, PlaybackOptions{0});
    // The exact start-up line also shows that the device opened without a warning.
    EXPECT_EQ(messages(log_recorder().take(), kLogTarget),
              std::vector<std::string>{fmt::format("audio device: Speakers @ 48000 Hz, 2 ch, {}, buffer default",
                                                   stream_format_name(format))});
    EXPECT_FALSE(handle->silent());
    EXPECT_EQ(handle->device_name(), "Speakers");
    EXPECT_EQ(handle->channels(), 2);
    handle->play(100);
    // Four bytes a sample fit the widest of the formats; I16 fills only the first half.
    std::vector<std::uint8_t> buffer(frames * 2 * 4);
    layer->last->call(buffer.data(), frames);
    EXPECT_EQ(handle->position(), reference->position()) << "the same blocks, whatever the chunks";
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float v = want[i];
      if (format == SampleFormat::F32) {
        // F32 needs no conversion, so the samples have to be exactly equal.
        ASSERT_EQ(reinterpret_cast<const float*>(buffer.data())[i], v) << i;
      } else if (format == SampleFormat::I32) {
        // Worked out in double, because a float cannot hold 2147483647. A sample of 0.5 gives
        // 1073741824, while 1.0 would give 2147483648, one more than the type holds, and so ends
        // at the maximum.
        const double x = static_cast<double>(v) * 2147483648.0;
        const auto w = x >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(std::trunc(x));
        ASSERT_EQ(reinterpret_cast<const std::int32_t*>(buffer.data())[i], w) << i;
      } else {
        // Scaled by 32768, limited, then cut towards zero: 0.5 gives 16384, -1.0 gives -32768 and
        // 1.0 stops at 32767.
        const auto w = static_cast<std::int16_t>(std::trunc(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
        ASSERT_EQ(reinterpret_cast<const std::int16_t*>(buffer.data())[i], w) << i;
      }
    }
  }
}

// A device of 128 output channels at 44100 and 48000 Hz (an ALSA plug-in
// device) whose default is 44100: its probed ranges are reported at every
// channel count it takes, so a stereo mix finds the configured rate, in
// either direction, instead of falling back on the device's default.
TEST(OutputStart, ManyChannelDevicesHonourTheConfiguredRate) {
  using F = SampleFormat;
  std::size_t probes = 0;
  // Makes a probe answer for a device that takes `fewest` to 128 channels, in F32 or I16, at 44100
  // or 48000 Hz. It counts each question asked.
  auto device = [&probes](std::uint16_t fewest) {
    return [&probes, fewest](std::uint16_t channels, F format, std::uint32_t rate) {
      ++probes;
      return channels >= fewest && channels <= 128 && (format == F::F32 || format == F::I16) &&
             (rate == 44100 || rate == 48000);
    };
  };
  const auto listed = probe_supported_configs(128, STANDARD_SAMPLE_RATES, device(1));
  // One range for each format and channel count, with both rates joined into it: 2 × 128.
  ASSERT_EQ(listed.size(), 2u * 128u);
  EXPECT_EQ(listed.front(), range(F::F32, 128, 44100, 48000));
  // Counts run downwards from 128, so index 126 is 128 - 126 = 2 channels.
  EXPECT_EQ(listed[126], range(F::F32, 2, 44100, 48000));
  EXPECT_EQ(listed.back(), range(F::I16, 1, 44100, 48000));
  // The first listing was counted too, so the count starts again for the one measured below.
  probes = 0;
  const auto from_four = probe_supported_configs(128, STANDARD_SAMPLE_RATES, device(4));
  // From 128 down to 4 channels makes 125 counts for each format.
  ASSERT_EQ(from_four.size(), 2u * 125u);
  EXPECT_EQ(from_four.back(), range(F::I16, 4, 44100, 48000));
  // Asking about every count would take at least 125 × 2 formats × 2 rates = 500 probes.
  EXPECT_LT(probes, 100u) << "the fewest channels are searched for, not every count asked";

  struct Row {
    std::uint32_t session_rate;
    std::optional<std::uint32_t> configured;
    std::uint32_t opened;
  };
  // A configured rate the device serves wins over both the session's rate and the device's
  // default. 96000 is not served, so the last row opens at the session's 44100.
  for (const Row& row : {Row{44100, 48000, 48000}, Row{48000, 48000, 48000}, Row{48000, 44100, 44100},
                         Row{48000, std::nullopt, 48000}, Row{44100, 96000, 44100}}) {
    SCOPED_TRACE(::testing::Message() << row.session_rate << " " << row.configured.value_or(0));
    auto layer = std::make_shared<FakeLayer>();
    // The default has 128 channels, so opening with 2 below proves that the default was not used.
    layer->devices_ = {{"hw:128", true, false, listed, DefaultConfig{F::F32, 128, 44100, std::nullopt}}};
    layer->systems_ = {{"ALSA", {0}, 0, std::nullopt}};
    auto handle = start_engine(layer, session_with(Layout::Stereo, row.session_rate),
                               AudioConfig{.sample_rate = row.configured}, PlaybackOptions{0});
    ASSERT_FALSE(handle->silent());
    // No buffer size was configured and the open succeeds, so there is a single attempt.
    ASSERT_EQ(layer->opened.size(), 1u);
    EXPECT_EQ(layer->opened[0].first, (StreamConfig{2, row.opened, std::nullopt}));
    EXPECT_EQ(layer->opened[0].second, F::F32);
    EXPECT_EQ(handle->sample_rate(), row.opened);
    EXPECT_EQ(handle->channels(), 2);
  }
}

TEST(OutputStart, TheDeviceNameFallsBack) {
  auto layer = std::make_shared<FakeLayer>();
  // The device has a name but refuses to tell it. The empty default configuration plays no part,
  // since the range already serves 48000 Hz in stereo.
  layer->devices_ = {{"x", true, false, std::vector{range(SampleFormat::F32, 2, 48000, 48000)}, {}, true}};
  layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
  auto handle = start_engine(layer, session_with(Layout::Stereo), AudioConfig{}, PlaybackOptions{0});
  EXPECT_EQ(handle->device_name(), "Audio device");
}

TEST(OutputStart, StreamSamplesAtTheirLimits) {
  // Full scale and beyond: the render clamps, the conversion saturates.
  model::Session s = model::new_session("Loud", 48000);
  // The volume of +12 dB multiplies by about 4, which takes both full-scale sides far past the
  // limits.
  add_audio(s, 1, {std::vector<float>(4000, 1.0f), std::vector<float>(4000, -1.0f)}, 10).mixer.volume_db = 12.0f;
  for (const SampleFormat format : {SampleFormat::I32, SampleFormat::I16}) {
    auto layer = std::make_shared<FakeLayer>();
    layer->devices_ = {{"Speakers", true, false, std::vector{range(format, 2, 48000, 48000)}}};
    layer->systems_ = {{"Sys", {0}, 0, std::nullopt}};
    auto handle = start_engine(layer, share(s), AudioConfig{}, PlaybackOptions{0});
    handle->play(0);
    std::vector<std::uint8_t> buffer(256 * 2 * 4);
    layer->last->call(buffer.data(), 256);
    if (format == SampleFormat::I32) {
      const auto* v = reinterpret_cast<const std::int32_t*>(buffer.data());
      // Samples are interleaved, so indices 10 and 11 are the left and right of frame 5. The
      // positive limit is one below 2^31, while the negative one is reached exactly.
      EXPECT_EQ(v[10], 2147483647);
      EXPECT_EQ(v[11], -2147483648);
    } else {
      const auto* v = reinterpret_cast<const std::int16_t*>(buffer.data());
      EXPECT_EQ(v[10], 32767);
      EXPECT_EQ(v[11], -32768);
    }
  }
}

// ---- the recording input

std::shared_ptr<FakeLayer> one_input(FakeDevice device) {
  // Makes the only device an input and nothing else, whatever flags the caller gave, and makes it
  // the default input of a system without an output.
  auto layer = std::make_shared<FakeLayer>();
  device.output = false;
  device.input = true;
  layer->devices_ = {std::move(device)};
  layer->systems_ = {{"Sys", {0}, std::nullopt, 0}};
  return layer;
}

// Unlike the output, the input has no session rate to turn to. With no configured rate, or one
// that no range serves, it takes the device's default configuration as it is, 44100 Hz included.
TEST(InputStart, ConfigurationChoice) {
  using F = SampleFormat;
  struct Row {
    std::string what;
    std::vector<SupportedAudioConfig> ranges;
    AudioConfig config;
    DefaultConfig fallback;
    std::vector<StreamConfig> attempts;  // the first one fails when there are two
    F format = F::F32;
  };
  const DefaultConfig def{F::F32, 2, 44100, std::nullopt};
  // As for the output, the 64-frame buffer shows that the earlier of two equal ranges was chosen.
  // Without a range 8192 frames are still asked for, while 8193 and 15 go straight to the device's
  // own size.
  const std::vector<Row> rows = {
      {"f32 with 2 channels before i16 with 8", {range(F::I16, 8, 8000, 96000), range(F::F32, 2, 48000, 48000)},
       {.sample_rate = 48000}, def, {{2, 48000, std::nullopt}}},
      {"more channels of one format", {range(F::F32, 2, 48000, 48000), range(F::F32, 4, 48000, 48000)},
       {.sample_rate = 48000}, def, {{4, 48000, std::nullopt}}},
      {"the earlier of equals", {range(F::I32, 2, 48000, 48000, std::pair{16u, 64u}),
                                 range(F::I32, 2, 48000, 48000, std::pair{128u, 1024u})},
       {.sample_rate = 48000, .buffer_size = 64}, def, {{2, 48000, 64}, {2, 48000, std::nullopt}}, F::I32},
      {"a rate no range serves: the default, whatever its rate", {range(F::F32, 2, 48000, 48000)},
       {.sample_rate = 96000}, def, {{2, 44100, std::nullopt}}},
      {"no rate: the default", {range(F::F32, 8, 48000, 48000)}, {}, {F::I16, 1, 22050, std::nullopt},
       {{1, 22050, std::nullopt}}, F::I16},
      {"8192 frames without a range", {}, {.buffer_size = 8192}, def, {{2, 44100, 8192}, {2, 44100, std::nullopt}}},
      {"8193 frames without a range", {}, {.buffer_size = 8193}, def, {{2, 44100, std::nullopt}}},
      {"15 frames without a range", {}, {.buffer_size = 15}, def, {{2, 44100, std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto layer = one_input({"Mic", false, true, row.ranges, row.fallback});
    // Only rows that expect two attempts fail, and only on the fixed buffer, so the second attempt
    // opens and the input exists in every row.
    layer->open_fails = [n = row.attempts.size()](const StreamConfig& c) { return n == 2 && c.fixed_buffer; };
    log_recorder().take();
    auto input = open_input(layer, row.config);
    ASSERT_TRUE(input.has_value()) << input.error();
    std::vector<StreamConfig> attempts;
    for (const auto& [config, format] : layer->opened) {
      attempts.push_back(config);
      EXPECT_EQ(format, row.format);
    }
    EXPECT_EQ(attempts, row.attempts);
    // The input has to report the configuration that opened in the end, which is the last attempt.
    EXPECT_EQ(input->channels(), row.attempts.back().channels);
    EXPECT_EQ(input->rate(), row.attempts.back().sample_rate);
    EXPECT_EQ(input->device_name(), "Mic");
    const auto lines = messages(log_recorder().take(), kRecordLogTarget);
    if (row.attempts.size() == 2) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], fmt::format("cannot open the input with buffer Fixed({}): boom; using the device default",
                                      *row.attempts[0].fixed_buffer));
    } else {
      // Other lines may be in the log; only a complaint about the buffer would be wrong here.
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with("cannot open")) << l;
    }
  }
}

// Opening an input has no silent substitute: each failure comes back to the caller as an error
// with the exact text of its cause.
TEST(InputStart, Failures) {
  using F = SampleFormat;
  struct Row {
    std::string what;
    std::function<void(FakeLayer&)> setup;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no input device", [](FakeLayer& l) { l.systems_[0].default_input.reset(); }, "no audio input device"},
      {"no input side", [](FakeLayer& l) { l.devices_[0].input = false; }, "Device does not support input"},
      {"no default configuration", [](FakeLayer& l) { l.devices_[0].fallback = tl::unexpected(std::string("busy")); },
       "busy"},
      {"a format no stream runs in",
       [](FakeLayer& l) { l.devices_[0].fallback = DefaultConfig{F::I24, 2, 48000, std::nullopt}; },
       "unsupported input sample format I24"},
      {"the stream cannot be built", [](FakeLayer& l) { l.open_fails = [](const StreamConfig&) { return true; }; },
       "boom"},
      {"the stream cannot start", [](FakeLayer& l) { l.start_fails = [](const StreamConfig&) { return true; }; },
       "no start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // No ranges are listed, so the default configuration decides, and the rows can break it
    // directly.
    auto layer = one_input({"Mic"});
    row.setup(*layer);
    auto input = open_input(layer, AudioConfig{});
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), row.error);
  }
}

// The stream's callback feeds the ring and the monitoring queue; a stream
// that stops by itself has lost its device.
TEST(InputStart, TheStreamFeedsTheInputAndItsLossIsAnAlert) {
  auto layer = one_input({"Mic", false, true, {}, DefaultConfig{SampleFormat::I16, 1, 48000, std::nullopt}, true});
  auto input = open_input(layer, AudioConfig{});
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->device_name(), "Input") << "a device without a name";
  ostrel::test::TempDir dir;
  // Recording has to be on before the block arrives, so that the same callback feeds both the take
  // and the monitoring queue.
  ASSERT_TRUE(start_recording(*input, {{{0}, 1, dir / "t.wav"}}));
  const std::vector<std::int16_t> block = {16384, -16384, 8192, 0};
  layer->last_input->call(block.data(), block.size());
  std::vector<std::vector<float>> monitored(1, std::vector<float>(3));
  input->queue()->read_into(monitored, 3, 48000);
  // I16 samples are divided by 32768: 16384 gives 0.5 and 8192 gives 0.25. Reading at the input's
  // own rate returns them without resampling, and only three of the four frames are asked for.
  EXPECT_EQ(monitored[0], (std::vector<float>{0.5f, -0.5f, 0.25f}));
  // One take was asked for, so stopping has to hand back exactly one.
  EXPECT_EQ(stop_recording(*input).takes.size(), 1u);

  log_recorder().take();
  // The stream ends although nobody closed it, which is how a lost device shows itself.
  layer->last_input->active_ = false;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(poll_status(*input), (InputStatus{InputStatusKind::Alert, "“Input” was disconnected"}));
  // Two polls both report the alert, but the log gets a single line.
  EXPECT_EQ(messages(log_recorder().take(), kRecordLogTarget),
            std::vector<std::string>{"input stream error: the input stream stopped"});
}

}  // namespace
}  // namespace devices_test
}  // namespace ostrel::playback
