#pragma once
// Sessions, audio and small plug-ins for the mixer's tests.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix::test {

using Layout = model::ChannelFormat::Layout;

// A session at 48 kHz with the default stereo output and no tracks.
inline model::Session empty_session() { return model::default_session(); }

inline model::Track& add_track(model::Session& s, model::TrackKind kind, model::ChannelFormat format,
                               std::string name = {}) {
  const auto id = s.add_track(kind, format, name.empty() ? std::nullopt : std::optional<std::string_view>(name));
  EXPECT_TRUE(id.has_value());
  model::Track* t = s.track_by_id(*id);
  t->mixer.sanitize();
  return *t;
}

inline std::uint64_t add_bus(model::Session& s, const std::string& name, model::ChannelFormat format) {
  const auto id = s.ensure_bus(name, format);
  EXPECT_TRUE(id.has_value());
  return *id;
}

// Puts decoded audio for `source` into the session.
inline void put_audio(model::Session& s, std::uint64_t source, std::vector<std::vector<float>> channels) {
  s.source_audio[source] = model::make_source_audio(audio_io::DecodedAudio{std::move(channels), s.sample_rate});
}

inline model::Clip audio_clip(std::uint64_t id, std::uint64_t source, std::int64_t start, std::int64_t length,
                              std::int64_t offset = 0) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, offset};
  c.fade_in.len = 0;
  c.fade_out.len = 0;
  return c;
}

// Source samples 1, 2, 3 ... (exactly representable) or a constant.
inline std::vector<float> ramp(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}
inline std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// Output buffers of a block and the spans process() takes.
struct Outputs {
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> spans;

  explicit Outputs(std::size_t channels, std::size_t frames, float fill = 0.0f)
      : data(channels, std::vector<float>(frames, fill)) {
    for (auto& d : data) spans.emplace_back(d);
  }
  std::span<const std::span<float>> view() { return spans; }
};

// Renders `blocks` blocks of `frames` from `position` and returns the main
// outputs concatenated.
inline std::vector<std::vector<float>> render(MixEngine& engine, const model::Session& session, std::int64_t position,
                                              std::size_t frames, std::size_t blocks, std::size_t channels = 2) {
  std::vector<std::vector<float>> out(channels);
  for (std::size_t b = 0; b < blocks; ++b) {
    Outputs o(channels, frames);
    engine.process(session, position + static_cast<std::int64_t>(b * frames), frames, o.view());
    for (std::size_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), o.data[c].begin(), o.data[c].end());
  }
  return out;
}

// ---- plug-ins of the tests, reached through a test host under "clap:test."

// Records what the mixer calls; multiplies by its "gain" parameter.
class Recorder : public dsp::Plugin {
 public:
  struct Event {
    char kind;  // 'n' note on, 'f' note off, 'm' midi, 'a' all notes off
    std::uint64_t offset;
    std::uint32_t a;
    std::uint32_t b;
    friend bool operator==(const Event&, const Event&) = default;
  };

  explicit Recorder(std::string_view id);
  const dsp::PluginDescriptor& descriptor() const override;
  void prepare(float rate, std::uint32_t block, std::uint32_t channels) override;
  void reset() override { ++resets; }
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t latency() const override { return latency_samples; }
  float gain_reduction_db() const override { return reduction; }
  void set_transport(const dsp::TransportInfo& t) override { transport = t; }
  void note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) override {
    events.push_back({'n', offset, key, velocity});
  }
  void note_off(std::uint64_t offset, std::uint8_t key) override { events.push_back({'f', offset, key, 0}); }
  void midi_event(std::uint64_t offset, std::uint32_t message) override { events.push_back({'m', offset, message, 0}); }
  void all_notes_off() override { events.push_back({'a', 0, 0, 0}); }
  void set_sample(std::shared_ptr<const dsp::SampleData> s) override {
    sample = std::move(s);
    ++samples_set;
  }
  bool load_state(std::span<const std::uint8_t> state) override {
    loaded.assign(state.begin(), state.end());
    return accept_state;
  }

  std::string id;
  std::vector<std::tuple<float, std::uint32_t, std::uint32_t>> prepares;
  std::vector<std::pair<std::string, float>> params_set;
  std::vector<Event> events;
  std::vector<std::uint8_t> loaded;
  std::shared_ptr<const dsp::SampleData> sample;
  int samples_set = 0;
  bool accept_state = true;
  float gain = 1.0f;
  float reduction = 0.0f;
  std::uint64_t latency_samples = 0;
  // Writes NaN into the first sample of each block while set.
  bool poison = false;
  // An instrument: writes level x (channel + 1) (not adds) into each channel.
  bool instrument = false;
  float level = 0.0f;
  int resets = 0;
  std::uint64_t processed = 0;
  dsp::TransportInfo transport;
};

// Delays its input by a fixed number of samples and reports it as latency.
class DelayPlugin : public dsp::Plugin {
 public:
  explicit DelayPlugin(std::uint64_t samples) : samples_(samples) {}
  const dsp::PluginDescriptor& descriptor() const override;
  void prepare(float, std::uint32_t, std::uint32_t channels) override {
    lines_.assign(channels, std::vector<float>(samples_ + 1, 0.0f));
    pos_ = 0;
  }
  void reset() override {
    for (auto& l : lines_) std::fill(l.begin(), l.end(), 0.0f);
  }
  void process(dsp::ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t latency() const override { return samples_; }

 private:
  std::uint64_t samples_;
  std::vector<std::vector<float>> lines_;
  std::size_t pos_ = 0;
};

// Ids: "clap:test.recorder", "clap:test.instrument", "clap:test.delay.<n>",
// "clap:test.reject" (refuses stored state). Installed for the whole binary.
void install_test_host();

}  // namespace ostrel::mix::test
