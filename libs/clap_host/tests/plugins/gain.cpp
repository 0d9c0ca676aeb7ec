// Test plug-in: a stereo gain in dB that delays its output by 64 samples and
// says so, with a bypass toggle, a state and a parameter flush.
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

namespace {

// Each input sample goes into a per-channel ring and comes out 64 frames later, scaled by the
// gain. kLatency is both the ring length and the latency reported to the host, so the two cannot
// drift apart. Parameter changes arrive through process or, when no audio runs, through flush, and
// both use apply_events. The state functions write and read the gain behind a four-byte mark.
constexpr std::uint32_t kLatency = 64;
constexpr clap_id kGainId = 1;
constexpr clap_id kBypassId = 2;
constexpr char kMagic[4] = {'O', 'G', 'N', '1'};

const char* const kFeatures[] = {"audio-effect", "utility", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {CLAP_VERSION_1_2_2, "ostrel.test.gain", "Test Gain", "Ostrel tests", "", "", "", "1.0.0",
     "gain with 64 samples of latency", kFeatures},
};

class Gain final : public TestPlugin {
 public:
  using TestPlugin::TestPlugin;

  bool activate(double, std::uint32_t) override {
    for (auto& ring : rings_) ring.fill(0.0f);
    pos_ = 0;
    return true;
  }
  // activate() ignores its arguments and only clears the rings and the position, so zeros will do.
  // Gain and bypass survive a reset.
  void reset() override { activate(0, 0); }

  // Event times are ignored: all changes take effect before the first frame, and the last one for
  // a parameter wins. A gain change at frame 100 already applies to frame 0 of its block.
  void apply_events(const clap_input_events* in) {
    const std::uint32_t n = in->size(in);
    for (std::uint32_t i = 0; i < n; ++i) {
      const clap_event_header* h = in->get(in, i);
      // Type numbers have their core meaning only inside the core event space, so the space must
      // match before the cast below.
      if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
      const auto* v = reinterpret_cast<const clap_event_param_value*>(h);
      if (v->param_id == kGainId) gain_db_ = v->value;
      if (v->param_id == kBypassId) bypass_ = v->value >= 0.5;
    }
  }

  clap_process_status process(const clap_process& p) override {
    apply_events(p.in_events);
    // Events are applied before this check, so parameter changes are kept even when the block is
    // refused.
    if (p.audio_inputs_count < 1 || p.audio_outputs_count < 1) return CLAP_PROCESS_ERROR;
    // Decibels become a factor: 20 dB gives 10, 0 dB gives 1, -60 dB gives 0.001. Bypass only sets
    // the factor to 1; the signal still passes through the rings, so the latency stays as
    // reported.
    const float g = bypass_ ? 1.0f : static_cast<float>(std::pow(10.0, gain_db_ / 20.0));
    const clap_audio_buffer& in = p.audio_inputs[0];
    const clap_audio_buffer& out = p.audio_outputs[0];
    for (std::uint32_t i = 0; i < p.frames_count; ++i) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        // The input is read before the output is written, so the block may be processed in place.
        const float x = in.data32[c][i];
        // The slot must be read before it is overwritten, as it holds the sample from 64 frames
        // ago. What frame 0 stores in slot 0 is played at frame 64, when pos_ is back at 0.
        out.data32[c][i] = rings_[c][pos_] * g;
        rings_[c][pos_] = x;
      }
      // The position moves once per frame, after both channels, because they share it.
      pos_ = (pos_ + 1) % kLatency;
    }
    return CLAP_PROCESS_CONTINUE;
  }

  const void* extension(std::string_view id) override {
    if (id == CLAP_EXT_AUDIO_PORTS) return &kPorts;
    if (id == CLAP_EXT_LATENCY) return &kLatencyExt;
    if (id == CLAP_EXT_PARAMS) return &kParams;
    if (id == CLAP_EXT_STATE) return &kState;
    return nullptr;
  }

  static Gain* of(const clap_plugin* p) { return static_cast<Gain*>(self(p)); }

  static const clap_plugin_audio_ports kPorts;
  static const clap_plugin_latency kLatencyExt;
  static const clap_plugin_params kParams;
  static const clap_plugin_state kState;

  double gain_db_ = 0.0;
  bool bypass_ = false;

 private:
  std::array<std::array<float, kLatency>, 2> rings_{};
  std::uint32_t pos_ = 0;
};

const clap_plugin_audio_ports Gain::kPorts{
    [](const clap_plugin*, bool) -> std::uint32_t { return 1; },
    [](const clap_plugin*, std::uint32_t i, bool, clap_audio_port_info* info) {
      return i == 0 && fill_port(info, 0, 2, true);
    }};
const clap_plugin_latency Gain::kLatencyExt{[](const clap_plugin*) { return kLatency; }};
// The two null entries are value_to_text and text_to_value, so the plug-in offers no text
// conversion.
const clap_plugin_params Gain::kParams{
    [](const clap_plugin*) -> std::uint32_t { return 2; },
    [](const clap_plugin*, std::uint32_t i, clap_param_info* info) {
      if (i == 0) fill_param(info, kGainId, "Gain", -60.0, 12.0, 0.0);
      else if (i == 1) fill_param(info, kBypassId, "Bypass", 0.0, 1.0, 0.0, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS);
      else return false;
      return true;
    },
    [](const clap_plugin* p, clap_id id, double* v) {
      if (id == kGainId) *v = of(p)->gain_db_;
      else if (id == kBypassId) *v = of(p)->bypass_ ? 1.0 : 0.0;
      else return false;
      return true;
    },
    nullptr,
    nullptr,
    [](const clap_plugin* p, const clap_input_events* in, const clap_output_events* out) {
      g_probe.flush++;
      TestPlugin::record_events(in, 1000);
      of(p)->apply_events(in);
      TestPlugin::report(out);
    }};
const clap_plugin_state Gain::kState{
    [](const clap_plugin* p, const clap_ostream* s) {
      // Four bytes of kMagic, then the eight bytes of the gain as a double in the machine's own
      // byte order.
      unsigned char bytes[12];
      std::memcpy(bytes, kMagic, 4);
      std::memcpy(bytes + 4, &of(p)->gain_db_, 8);
      return s->write(s, bytes, sizeof(bytes)) == static_cast<std::int64_t>(sizeof(bytes));
    },
    [](const clap_plugin* p, const clap_istream* s) {
      unsigned char bytes[12];
      if (s->read(s, bytes, sizeof(bytes)) != static_cast<std::int64_t>(sizeof(bytes))) return false;
      if (std::memcmp(bytes, kMagic, 4) != 0) return false;
      // The length and the mark are checked first, so a refused state leaves the current gain
      // untouched.
      std::memcpy(&of(p)->gain_db_, bytes + 4, 8);
      return true;
    }};

const clap_plugin* create(const clap_host* host, const clap_plugin_descriptor* d) { return (new Gain(host, d))->clap(); }

}  // namespace

OSTREL_TEST_ENTRY(kDescriptors, create)
