/*
 * Gives the mix tests a host with plug-ins they can steer: a recorder that logs what the engine
 * sends it and scales or generates samples, and a pure delay. A gtest environment installs the
 * host before the first test, and the host then picks the class and its flags from the requested
 * id. Tests set fields of a running instance to change its behaviour and read its logs afterwards.
 */
#include <charconv>

#include "mix_test_util.hpp"
#include "ostrel/mix/plugin_factory.hpp"

namespace ostrel::mix::test {
namespace {

constexpr dsp::ParamInfo kRecorderParams[] = {
    {"gain", "Gain", {}, 0.0f, 4.0f, 1.0f, dsp::ParamUnit::None, dsp::ParamTaper::Linear},
};
const dsp::PluginDescriptor kRecorder{"clap:test.recorder", "Recorder", "Rec", kRecorderParams,
                                      dsp::PluginCategory::Other, false, 0};
const dsp::PluginDescriptor kDelay{"clap:test.delay", "Delay", "Dly", {}, dsp::PluginCategory::Delay, false, 0};

class TestHost : public PluginHost {
 public:
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override {
    if (id == "clap:test.recorder" || id == "clap:test.reject") {
      auto r = std::make_unique<Recorder>(id);
      r->accept_state = id != "clap:test.reject";
      return r;
    }
    if (id == "clap:test.instrument") {
      auto r = std::make_unique<Recorder>(id);
      r->instrument = true;
      return r;
    }
    constexpr std::string_view kDelayPrefix = "clap:test.delay.";
    if (id.starts_with(kDelayPrefix)) {
      std::uint64_t n = 0;
      const auto digits = id.substr(kDelayPrefix.size());
      // An empty, non-numeric or too large count yields null, while clap:test.delay.7 yields a
      // delay built with 7.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return nullptr;
      return std::make_unique<DelayPlugin>(n);
    }
    return nullptr;
  }
};

TestHost g_host;

class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { install_test_host(); }
};
// Registered during static initialisation, so it is in place before the tests run; gtest takes
// ownership and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace

void install_test_host() { set_plugin_hosts(PluginHosts{&g_host, nullptr, nullptr}); }

Recorder::Recorder(std::string_view plugin_id) : id(plugin_id) {}

const dsp::PluginDescriptor& Recorder::descriptor() const { return kRecorder; }

void Recorder::prepare(float rate, std::uint32_t block, std::uint32_t channels) {
  prepares.emplace_back(rate, block, channels);
}

bool Recorder::set_param(std::string_view pid, float value) {
  params_set.emplace_back(std::string(pid), value);
  if (pid == "gain") gain = value;
  return pid == "gain";
}

std::optional<float> Recorder::param(std::string_view pid) const {
  if (pid == "gain") return gain;
  return std::nullopt;
}

void Recorder::process(dsp::ChannelBuffers channels, std::size_t frames) {
  processed += frames;
  for (std::size_t ch = 0; ch < channels.size(); ++ch) {
    auto c = channels[ch];
    const std::size_t n = std::min(frames, c.size());
    // Scaling by channel number tells channels apart: level 0.5 writes 0.5 to the first and 1.0 to
    // the second.
    const float written = level * static_cast<float>(ch + 1);
    for (std::size_t i = 0; i < n; ++i) c[i] = instrument ? written : c[i] * gain;
    if (poison && n > 0) c[0] = std::numeric_limits<float>::quiet_NaN();
  }
}

const dsp::PluginDescriptor& DelayPlugin::descriptor() const { return kDelay; }

void DelayPlugin::process(dsp::ChannelBuffers channels, std::size_t frames) {
  // One cell more than the delay, so the cell after the write position is the oldest: with
  // samples_ at 2 the ring has 3 cells, and a write to cell 0 is followed by a read of cell 1,
  // filled two frames earlier.
  const std::size_t length = samples_ + 1;
  std::size_t end = pos_;
  for (std::size_t c = 0; c < channels.size() && c < lines_.size(); ++c) {
    std::size_t p = pos_;
    auto& line = lines_[c];
    for (std::size_t i = 0; i < std::min(frames, channels[c].size()); ++i) {
      line[p] = channels[c][i];
      std::size_t r = p + 1 == length ? 0 : p + 1;
      channels[c][i] = line[r];
      p = r;
    }
    end = p;
  }
  // Stored after the loop because every channel has to start from the same position.
  pos_ = end;
}

}  // namespace ostrel::mix::test
