/*
 * Turns the C callbacks of a CLAP plug-in into virtual calls on a C++ object and notes in a probe
 * what the host did. The host calls a function pointer in the plug-in record; the pointer's lambda
 * counts the call, finds the object through plugin_data and, where there is a hook, calls it.
 * Settings travel the other way: a test writes them into the same probe, and the process callback
 * reads them to log, to report a parameter change or to replace the status. A plug-in source
 * derives from the class, then expands the entry macro once to export its factory and probe.
 */
#pragma once
// A small base for the test plug-ins: the clap_plugin record with
// trampolines to virtual functions, the probe and the entry record.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace ostrel::clap_test {

// One per library (internal linkage): each copy of a plug-in has its own.
static Probe g_probe;

// Derived classes override the hooks they need; the defaults succeed and do nothing else, apart
// from init(), which also counts. The host sees only plugin_, so the object must stay at one
// address for as long as the host holds that record.
class TestPlugin {
 public:
  TestPlugin(const clap_host* host, const clap_plugin_descriptor* desc) : host_(host) {
    // Kept as a pointer, so the descriptor has to outlive the instance; the entry macro passes
    // elements of a static table.
    plugin_.desc = desc;
    // Stored as a TestPlugin pointer, the exact type self() casts back to. A void pointer made
    // from another type of the hierarchy would not be sure to convert back correctly.
    plugin_.plugin_data = this;
    plugin_.init = [](const clap_plugin* p) { return self(p)->init(); };
    // The letter is noted first, then the object goes, and the record p points to goes with it.
    // After an orderly teardown the probe's order text reads "SDX": stop, deactivate, destroy.
    plugin_.destroy = [](const clap_plugin* p) {
      g_probe.destroy++;
      g_probe.note('X');
      delete self(p);
    };
    // Counted and recorded before the hook runs, so an activation that the plug-in refuses shows
    // up in the probe too. The minimum block size goes to the probe alone.
    plugin_.activate = [](const clap_plugin* p, double rate, std::uint32_t min, std::uint32_t max) {
      g_probe.activate++;
      g_probe.activated_rate = rate;
      g_probe.activated_min = min;
      g_probe.activated_max = max;
      return self(p)->activate(rate, max);
    };
    plugin_.deactivate = [](const clap_plugin* p) {
      g_probe.deactivate++;
      g_probe.note('D');
    };
    plugin_.start_processing = [](const clap_plugin* p) {
      g_probe.start_processing++;
      return self(p)->start();
    };
    plugin_.stop_processing = [](const clap_plugin* p) {
      g_probe.stop_processing++;
      g_probe.note('S');
    };
    plugin_.reset = [](const clap_plugin* p) {
      g_probe.reset++;
      self(p)->reset();
    };
    // The order matters: the input is recorded before the plug-in handles it, the log message goes
    // out from within the call, and the requested parameter change is pushed last, after whatever
    // process() itself put into the output events.
    plugin_.process = [](const clap_plugin* p, const clap_process* process) {
      g_probe.process++;
      self(p)->record(*process);
      if (g_probe.process_log) {
        // Looked up during the call, and a host without the log extension gives null, in which
        // case the message is dropped.
        auto* log = static_cast<const clap_host_log*>(self(p)->host_ext(CLAP_EXT_LOG));
        if (log) log->log(self(p)->host_, g_probe.process_log_severity, g_probe.process_log);
      }
      const clap_process_status s = self(p)->process(*process);
      self(p)->report(process->out_events);
      // A status set by the test wins over the plug-in's own. CLAP_PROCESS_CONTINUE stands for "no
      // override", so a test cannot use it to hide another status returned by process().
      return g_probe.process_status != CLAP_PROCESS_CONTINUE ? g_probe.process_status : s;
    };
    plugin_.get_extension = [](const clap_plugin* p, const char* id) { return self(p)->extension(id); };
    plugin_.on_main_thread = [](const clap_plugin*) { g_probe.on_main_thread++; };
    // Lets a test call the host from outside the plug-in. With several instances from one library,
    // the probe keeps the host of the last one made.
    g_probe.host = host;
  }
  // Has to be virtual, because the destroy callback deletes derived objects through a TestPlugin
  // pointer.
  virtual ~TestPlugin() = default;

  // Points into this object, so the result is valid until the destroy callback has run.
  const clap_plugin* clap() const { return &plugin_; }
  static TestPlugin* self(const clap_plugin* p) { return static_cast<TestPlugin*>(p->plugin_data); }
  const void* host_ext(const char* id) const { return host_->get_extension(host_, id); }

  // Counted here and not in the callback, so an override that does not call this one leaves the
  // probe's init count unchanged.
  virtual bool init() {
    g_probe.init++;
    return true;
  }
  virtual bool activate(double rate, std::uint32_t max) { return true; }
  virtual bool start() { return true; }
  virtual void reset() {}
  virtual clap_process_status process(const clap_process& process) { return CLAP_PROCESS_CONTINUE; }
  // Returns the extension's function table, or null if the plug-in lacks it. The id is a
  // string_view, so overrides can compare it to the CLAP names with == and get a comparison of
  // texts.
  virtual const void* extension(std::string_view id) { return nullptr; }

  // Records the call and its events.
  void record(const clap_process& p) {
    // Taken before the count goes up, so events carry the index of their own call. Once 64 calls
    // are stored the index stays at 64, which matches no stored call, while events are still
    // recorded.
    const int c = g_probe.call_count;
    if (c < Probe::kMaxCalls) {
      ProbeCall& call = g_probe.calls[c];
      call.frames = p.frames_count;
      call.steady_time = p.steady_time;
      call.input_ports = p.audio_inputs_count;
      call.output_ports = p.audio_outputs_count;
      call.events = p.in_events->size(p.in_events);
      call.has_transport = p.transport != nullptr;
      // Copied by value, so the test can read it after the block without relying on the host's own
      // structure.
      if (p.transport) call.transport = *p.transport;
      g_probe.call_count++;
    }
    record_events(p.in_events, static_cast<std::uint32_t>(c));
  }
  // Needs neither an object nor a process call, so a plug-in's flush can record its events too,
  // under an index it chooses.
  static void record_events(const clap_input_events* in, std::uint32_t call) {
    const std::uint32_t n = in->size(in);
    // Stops when the table's 256 places are taken; further events are dropped.
    for (std::uint32_t i = 0; i < n && g_probe.event_count < Probe::kMaxEvents; ++i) {
      const clap_event_header* h = in->get(in, i);
      ProbeEvent& e = g_probe.events[g_probe.event_count++];
      e.call = call;
      e.type = h->type;
      e.time = h->time;
      e.size = h->size;
      if (h->type == CLAP_EVENT_NOTE_ON || h->type == CLAP_EVENT_NOTE_OFF) {
        // Note-on and note-off share this structure. Inside this branch n hides the event count,
        // while the loop condition still uses the outer one.
        const auto* n = reinterpret_cast<const clap_event_note*>(h);
        e.key = n->key;
        e.value = n->velocity;
      } else if (h->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* v = reinterpret_cast<const clap_event_param_value*>(h);
        e.param_id = v->param_id;
        e.value = v->value;
      } else if (h->type == CLAP_EVENT_MIDI) {
        std::memcpy(e.midi, reinterpret_cast<const clap_event_midi*>(h)->data, 3);
      }
    }
  }
  // Sends the change the test asked for.
  static void report(const clap_output_events* out) {
    // With no output list the request stays pending for a later call.
    if (g_probe.report_param == CLAP_INVALID_ID || !out) return;
    clap_event_param_value v{};
    // Time 0 puts the change on the first frame of the block.
    v.header = {sizeof(v), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    v.param_id = g_probe.report_param;
    // In CLAP, -1 is the wildcard for note, port, channel and key, so the change is for the
    // parameter as a whole, not for one voice.
    v.note_id = -1;
    v.port_index = v.channel = v.key = -1;
    v.value = g_probe.report_value;
    out->try_push(out, &v.header);
    // Makes the request good for one report; without this each later block would send the change
    // again.
    g_probe.report_param = CLAP_INVALID_ID;
  }

 protected:
  const clap_host* host_;
  // Value-initialised, so members the constructor does not set start as null.
  clap_plugin plugin_{};
};

// One audio port description.
inline bool fill_port(clap_audio_port_info* info, std::uint32_t id, std::uint32_t channels, bool main) {
  // Zeroing first also ends the name: strncpy below copies at most size - 1 characters, so the
  // last byte stays 0.
  std::memset(info, 0, sizeof(*info));
  info->id = id;
  std::strncpy(info->name, main ? "main" : "aux", sizeof(info->name) - 1);
  info->flags = main ? CLAP_AUDIO_PORT_IS_MAIN : 0;
  info->channel_count = channels;
  info->port_type = nullptr;
  info->in_place_pair = CLAP_INVALID_ID;
  // Constant true lets a port callback end in "index matches && fill_port(...)".
  return true;
}

// Copies range and default as given, even a minimum above the maximum, since some tests need such
// parameters. Longer names and modules are cut to fit, still ending in the zero left by memset.
inline void fill_param(clap_param_info* info, clap_id id, const char* name, double min, double max, double def,
                       std::uint32_t flags = CLAP_PARAM_IS_AUTOMATABLE, const char* module = "") {
  std::memset(info, 0, sizeof(*info));
  info->id = id;
  info->flags = flags;
  std::strncpy(info->name, name, sizeof(info->name) - 1);
  std::strncpy(info->module, module, sizeof(info->module) - 1);
  info->min_value = min;
  info->max_value = max;
  info->default_value = def;
}

}  // namespace ostrel::clap_test

// g_probe is static, so each source file that includes this header has its own copy. The macro
// must expand in the file whose plug-in code does the recording, or the test would read a
// different probe.
#define OSTREL_TEST_PROBE_EXPORT \
  extern "C" __attribute__((visibility("default"))) ostrel::clap_test::Probe* ostrel_test_probe() { return &ostrel::clap_test::g_probe; }

// A factory over a table of descriptors and a create function.
#define OSTREL_TEST_ENTRY(DESCRIPTORS, CREATE)                                                                     \
  namespace {                                                                                                      \
  const clap_plugin_factory kFactory{                                                                              \
      [](const clap_plugin_factory*) { return static_cast<std::uint32_t>(std::size(DESCRIPTORS)); },               \
      [](const clap_plugin_factory*, std::uint32_t i) -> const clap_plugin_descriptor* {                           \
        return i < std::size(DESCRIPTORS) ? &DESCRIPTORS[i] : nullptr;                                             \
      },                                                                                                           \
      [](const clap_plugin_factory*, const clap_host* host, const char* id) -> const clap_plugin* {               \
        for (const auto& d : DESCRIPTORS)                                                                          \
          if (std::strcmp(d.id, id) == 0) return CREATE(host, &d);                                                 \
        return nullptr;                                                                                            \
      }};                                                                                                          \
  }                                                                                                                \
  OSTREL_TEST_PROBE_EXPORT                                                                                         \
  extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{                          \
      CLAP_VERSION_1_2_2,                                                                                          \
      [](const char*) {                                                                                            \
        ostrel::clap_test::g_probe.entry_init++;                                                                   \
        return true;                                                                                               \
      },                                                                                                           \
      [] { ostrel::clap_test::g_probe.entry_deinit++; },                                                           \
      [](const char* id) -> const void* {                                                                          \
        return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;                                 \
      }};
