// Test plug-in: an instrument whose stereo output holds the velocity of the
// sounding note from the exact sample its note-on arrives at (0 when none),
// taking CLAP notes or MIDI as the probe's dialects say.
#include <iterator>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

namespace {

// The output level is a single value, level_, that note events change and process copies into each
// frame. process walks the event list alongside the frames, so a change lands on its exact sample.
// Only one note is tracked: a new note-on replaces the last. The probe decides whether a note port
// is offered and which dialects it claims.
const char* const kFeatures[] = {"instrument", "synthesizer", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {CLAP_VERSION_1_2_2, "ostrel.test.synth", "Test Synth", "Ostrel tests", "", "", "", "1.0.0",
     "velocity as a level", kFeatures},
};

class Synth final : public TestPlugin {
 public:
  using TestPlugin::TestPlugin;

  void reset() override { level_ = 0.0f; }

  clap_process_status process(const clap_process& p) override {
    const clap_input_events* in = p.in_events;
    const std::uint32_t n = in->size(in);
    // next only moves forward, which relies on CLAP's rule that events are sorted by time. Events
    // timed past the last frame are applied after the loop, so they shape the next block.
    std::uint32_t next = 0;
    // Events due at or before frame i are applied before it is written: with a note-on at time 10,
    // frames 0 to 9 keep the old level and frame 10 has the new one.
    for (std::uint32_t i = 0; i < p.frames_count; ++i) {
      while (next < n && in->get(in, next)->time <= i) apply(in->get(in, next++));
      // Only the first output port is written, and none if the host passes no outputs.
      for (std::uint32_t c = 0; c < p.audio_outputs_count && c < 1; ++c)
        for (std::uint32_t ch = 0; ch < p.audio_outputs[c].channel_count; ++ch) p.audio_outputs[c].data32[ch][i] = level_;
    }
    while (next < n) apply(in->get(in, next++));
    return CLAP_PROCESS_CONTINUE;
  }

  void apply(const clap_event_header* h) {
    if (h->type == CLAP_EVENT_NOTE_ON) {
      const auto* e = reinterpret_cast<const clap_event_note*>(h);
      level_ = static_cast<float>(e->velocity);
      key_ = e->key;
    } else if (h->type == CLAP_EVENT_NOTE_OFF) {
      // A note-off counts only for the sounding key: after 60 and then 64, releasing 60 leaves 64
      // sounding.
      if (reinterpret_cast<const clap_event_note*>(h)->key == key_) level_ = 0.0f;
    } else if (h->type == CLAP_EVENT_MIDI) {
      const auto* m = reinterpret_cast<const clap_event_midi*>(h);
      // The mask drops the channel, so 0x93 is a note-on just like 0x90.
      if ((m->data[0] & 0xF0) == 0x90 && m->data[2] > 0) {
        // Scales MIDI velocity to the 0 to 1 range of CLAP notes: 127 gives 1.0 and 64 about
        // 0.504.
        level_ = m->data[2] / 127.0f;
        key_ = m->data[1];
      } else if ((m->data[0] & 0xF0) == 0x80 && m->data[1] == key_) {
        level_ = 0.0f;
      }
    }
  }

  const void* extension(std::string_view id) override {
    if (id == CLAP_EXT_AUDIO_PORTS) return &kPorts;
    if (id == CLAP_EXT_NOTE_PORTS) return g_probe.note_ports ? &kNotePorts : nullptr;
    return nullptr;
  }

  static const clap_plugin_audio_ports kPorts;
  static const clap_plugin_note_ports kNotePorts;

 private:
  float level_ = 0.0f;
  int key_ = -1;
};

const clap_plugin_audio_ports Synth::kPorts{
    [](const clap_plugin*, bool is_input) -> std::uint32_t { return is_input ? 0 : 1; },
    [](const clap_plugin*, std::uint32_t i, bool is_input, clap_audio_port_info* info) {
      return !is_input && i == 0 && fill_port(info, 0, 2, true);
    }};
const clap_plugin_note_ports Synth::kNotePorts{
    [](const clap_plugin*, bool is_input) -> std::uint32_t { return is_input ? 1 : 0; },
    [](const clap_plugin*, std::uint32_t i, bool is_input, clap_note_port_info* info) {
      if (!is_input || i != 0) return false;
      std::memset(info, 0, sizeof(*info));
      info->id = 0;
      info->supported_dialects = g_probe.note_dialects;
      info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
      // The memset above already zeroed the name, so copying at most one byte less than its size
      // keeps it terminated.
      std::strncpy(info->name, "notes", sizeof(info->name) - 1);
      return true;
    }};

const clap_plugin* create(const clap_host* host, const clap_plugin_descriptor* d) { return (new Synth(host, d))->clap(); }

}  // namespace

OSTREL_TEST_ENTRY(kDescriptors, create)
