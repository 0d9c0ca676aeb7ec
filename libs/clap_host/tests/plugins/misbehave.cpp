// Test plug-ins that fail in one way each, or have unusual audio ports.
#include <iterator>
#include <string_view>
#include <vector>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

namespace {

// One class, Odd, plays all the variants, and the part of the id after "ostrel.test." picks the
// behaviour. The constructor sets up the port lists and may remove function pointers; init,
// activate, start and process then look up the variant again. Where ports are unusual, process
// applies a recognisable change, so the output shows which port and channel the host used.
const char* const kFeatures[] = {"audio-effect", nullptr};
#define OSTREL_DESC(id) {CLAP_VERSION_1_2_2, id, id, "Ostrel tests", "", "", "", "1.0.0", "", kFeatures}
const clap_plugin_descriptor kDescriptors[] = {
    OSTREL_DESC("ostrel.test.init-fails"),     OSTREL_DESC("ostrel.test.no-activate"),
    OSTREL_DESC("ostrel.test.activate-fails"), OSTREL_DESC("ostrel.test.start-fails"),
    OSTREL_DESC("ostrel.test.no-process"),     OSTREL_DESC("ostrel.test.17-outputs"),
    OSTREL_DESC("ostrel.test.65-channels"),    OSTREL_DESC("ostrel.test.non-main"),
    OSTREL_DESC("ostrel.test.main-choice"),    OSTREL_DESC("ostrel.test.first-with-channels"),
    OSTREL_DESC("ostrel.test.no-ports"),       OSTREL_DESC("ostrel.test.quad-in"),
    OSTREL_DESC("ostrel.test.mono"),           OSTREL_DESC("ostrel.test.stereo-avg"),
    OSTREL_DESC("ostrel.test.null-create"),
};

struct Port {
  std::uint32_t channels;
  bool main;
};

class Odd final : public TestPlugin {
 public:
  // id_ is set before the body runs, and variant() depends on that.
  Odd(const clap_host* host, const clap_plugin_descriptor* d) : TestPlugin(host, d), id_(d->id) {
    const std::string_view v = variant();
    // These two checks stand outside the chain below, so both variants also get its default stereo
    // input and output.
    if (v == "no-activate") plugin_.activate = nullptr;
    if (v == "no-process") plugin_.process = nullptr;
    // inputs_ stays empty here, and likewise outputs_ for "65-channels".
    if (v == "17-outputs") outputs_.assign(17, Port{2, false});
    else if (v == "65-channels") inputs_ = {{2, true}, {65, false}};
    else if (v == "non-main") inputs_ = {{1, false}}, outputs_ = {{2, false}};
    else if (v == "main-choice") inputs_ = {{2, true}}, outputs_ = {{0, true}, {1, false}, {2, true}};
    else if (v == "first-with-channels") inputs_ = {{2, true}}, outputs_ = {{0, true}, {1, false}};
    else if (v == "quad-in") inputs_ = {{4, true}}, outputs_ = {{2, true}};
    else if (v == "mono") inputs_ = {{1, true}}, outputs_ = {{1, true}};
    else inputs_ = {{2, true}}, outputs_ = {{2, true}};
  }

  // Cuts off the 12-character prefix: "ostrel.test.mono" gives "mono". An id shorter than the
  // prefix would make substr throw. The view points into id_, so it must not outlive the object.
  std::string_view variant() const { return std::string_view(id_).substr(std::string_view("ostrel.test.").size()); }

  bool init() override {
    g_probe.init++;
    return variant() != "init-fails";
  }
  bool activate(double, std::uint32_t) override { return variant() != "activate-fails"; }
  // Refuses only while the probe's start count is 1; with any other count the same plug-in starts.
  bool start() override { return !(variant() == "start-fails" && g_probe.start_processing == 1); }

  clap_process_status process(const clap_process& p) override {
    const std::string_view v = variant();
    const std::uint32_t n = p.frames_count;
    auto in = [&](std::uint32_t port, std::uint32_t ch) { return p.audio_inputs[port].data32[ch]; };
    auto out = [&](std::uint32_t port, std::uint32_t ch) { return p.audio_outputs[port].data32[ch]; };
    for (std::uint32_t i = 0; i < n; ++i) {
      if (v == "non-main") {
        // A mono input feeds both outputs at double level: 0.5 comes out as 1.0 on each side.
        out(0, 0)[i] = out(0, 1)[i] = in(0, 0)[i] * 2.0f;
      } else if (v == "main-choice") {
        // Port 0 has no channels, so it is left alone. Port 1 is silenced and only the stereo main
        // port 2 carries signal, at three times the input.
        out(1, 0)[i] = 0.0f;
        out(2, 0)[i] = in(0, 0)[i] * 3.0f;
        out(2, 1)[i] = in(0, 1)[i] * 3.0f;
      } else if (v == "first-with-channels") {
        out(1, 0)[i] = in(0, 0)[i] * 5.0f;
      } else if (v == "quad-in") {
        // The outputs take the third and fourth input channels, so a host that fills only the
        // first two is noticed.
        out(0, 0)[i] = in(0, 2)[i];
        out(0, 1)[i] = in(0, 3)[i];
      } else if (v == "mono") {
        out(0, 0)[i] = in(0, 0)[i] * 2.0f;
      } else if (v == "stereo-avg") {
        // The sides differ on purpose: 0.5 on both inputs gives 0.5 and 1.5, whose average of 1.0
        // matches neither side alone.
        out(0, 0)[i] = in(0, 0)[i];
        out(0, 1)[i] = in(0, 1)[i] * 3.0f;
      } else if (p.audio_outputs_count > 0 && p.audio_inputs_count > 0) {
        // The remaining variants invert the signal. The check above skips blocks without an input
        // or output port, as with "17-outputs". The loop counts output channels, so the first
        // input needs at least as many.
        for (std::uint32_t c = 0; c < p.audio_outputs[0].channel_count; ++c) out(0, c)[i] = -in(0, c)[i];
      }
    }
    return CLAP_PROCESS_CONTINUE;
  }

  const void* extension(std::string_view id) override {
    // For "no-ports" the extension is withheld, although the constructor still filled the port
    // lists.
    if (id == CLAP_EXT_AUDIO_PORTS && variant() != "no-ports") return &kPorts;
    return nullptr;
  }

  static Odd* of(const clap_plugin* p) { return static_cast<Odd*>(self(p)); }
  static const clap_plugin_audio_ports kPorts;

  std::string id_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
};

const clap_plugin_audio_ports Odd::kPorts{
    [](const clap_plugin* p, bool is_input) -> std::uint32_t {
      return static_cast<std::uint32_t>((is_input ? of(p)->inputs_ : of(p)->outputs_).size());
    },
    [](const clap_plugin* p, std::uint32_t i, bool is_input, clap_audio_port_info* info) {
      const auto& ports = is_input ? of(p)->inputs_ : of(p)->outputs_;
      // The range check comes first, so ports[i] is never read past the end. The index doubles as
      // the port id.
      return i < ports.size() && fill_port(info, i, ports[i].channels, ports[i].main);
    }};

const clap_plugin* create(const clap_host* host, const clap_plugin_descriptor* d) {
  // This id is listed like the others, but creating it yields null and no object is allocated.
  if (std::string_view(d->id) == "ostrel.test.null-create") return nullptr;
  return (new Odd(host, d))->clap();
}

}  // namespace

OSTREL_TEST_ENTRY(kDescriptors, create)
