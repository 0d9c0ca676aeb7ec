#pragma once
// What a test plug-in records about the calls it gets, and the settings a
// test gives it; one per library, reached through the exported
// ostrel_test_probe() (the test looks it up in the loaded library).
#include <cstdint>
#include <cstring>

#include "ostrel/clap_host/ffi.hpp"

namespace ostrel::clap_test {

using namespace ostrel::clap_host::ffi;
// Found before the namespace of the same name.
using clap_host = ostrel::clap_host::ffi::clap_host;

struct ProbeCall {
  std::uint32_t frames = 0;
  std::int64_t steady_time = 0;
  std::uint32_t input_ports = 0;
  std::uint32_t output_ports = 0;
  std::uint32_t events = 0;
  bool has_transport = false;
  clap_event_transport transport{};
};

struct ProbeEvent {
  std::uint32_t call = 0;  // index of the process call (or flush) that got it
  std::uint16_t type = 0;
  std::uint32_t time = 0;
  std::uint32_t size = 0;
  std::int16_t key = 0;
  double value = 0.0;  // note velocity or parameter value
  std::uint32_t param_id = 0;
  std::uint8_t midi[3] = {0, 0, 0};
};

struct Probe {
  // --- set by tests
  std::uint32_t note_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  bool note_ports = true;
  std::uint32_t gui_width = 300;
  std::uint32_t gui_height = 200;
  bool gui_get_size = true;
  clap_process_status process_status = CLAP_PROCESS_CONTINUE;
  // The next process (or flush) reports this parameter change.
  std::uint32_t report_param = CLAP_INVALID_ID;
  double report_value = 0.0;
  // Sizes of the successive writes of the next save (0 ends the list).
  std::uint64_t save_writes[4] = {0, 0, 0, 0};
  // Logs this text with this severity in every process call (null: none).
  const char* process_log = nullptr;
  clap_log_severity process_log_severity = CLAP_LOG_WARNING;
  std::uint32_t timer_period_ms = 0;  // registers a timer when the editor is created
  int watch_fd = -1;                  // registers this descriptor for reading when the editor is created

  // --- recorded
  int entry_init = 0;
  int entry_deinit = 0;
  int init = 0;
  int destroy = 0;
  int activate = 0;
  int deactivate = 0;
  int start_processing = 0;
  int stop_processing = 0;
  int reset = 0;
  int process = 0;
  int on_main_thread = 0;
  int flush = 0;
  int timer_fired = 0;
  int fd_ready = 0;
  int gui_create = 0;
  int gui_destroy = 0;
  int gui_show = 0;
  int gui_hide = 0;
  int set_size = 0;
  bool last_create_floating = false;
  std::uint32_t set_size_width = 0;
  std::uint32_t set_size_height = 0;
  double activated_rate = 0.0;
  std::uint32_t activated_min = 0;
  std::uint32_t activated_max = 0;
  const clap_host* host = nullptr;
  unsigned long parent_window = 0;
  unsigned long child_window = 0;
  char order[64] = {};  // one letter per teardown step, in order
  static constexpr int kMaxCalls = 64;
  ProbeCall calls[kMaxCalls];
  int call_count = 0;
  static constexpr int kMaxEvents = 256;
  ProbeEvent events[kMaxEvents];
  int event_count = 0;

  void note(char c) {
    const std::size_t n = std::strlen(order);
    if (n + 1 < sizeof(order)) order[n] = c;
  }
  void clear_records() {
    Probe fresh;
    // Settings stay; the records start again.
    fresh.note_dialects = note_dialects;
    fresh.note_ports = note_ports;
    fresh.gui_width = gui_width;
    fresh.gui_height = gui_height;
    fresh.gui_get_size = gui_get_size;
    fresh.process_status = process_status;
    fresh.timer_period_ms = timer_period_ms;
    fresh.watch_fd = watch_fd;
    fresh.entry_init = entry_init;
    *this = fresh;
  }
};

}  // namespace ostrel::clap_test

extern "C" using OstrelTestProbeFn = ostrel::clap_test::Probe* (*)();
