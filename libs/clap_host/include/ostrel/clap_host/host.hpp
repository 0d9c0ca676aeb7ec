#pragma once
// The functions the host hands to CLAP plug-ins: the host record, the host
// extensions, the state streams and the event lists of a process call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/clap_host/ffi.hpp"
#include "ostrel/clap_host/lib.hpp"

namespace ostrel::clap_host {

// A state save stops growing at 64 MiB.
inline constexpr std::size_t kMaxStateBytes = 67108864;

// Fills the host description record of one instance.
void fill_host_record(ffi::clap_host& host, ClapHostState* state);
// get_extension of the host record: the host extension with exactly that id.
const void* host_get_extension(const ffi::clap_host* host, const char* id);

struct ReadCursor {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::size_t position = 0;
};
// Streams over a cursor or a byte list; valid while those live.
ffi::clap_istream input_stream(ReadCursor& cursor);
ffi::clap_ostream output_stream(std::vector<std::uint8_t>& bytes);

// Event lists over the instance's slots and its reported parameter changes.
ffi::clap_input_events input_events(ClapInstance& instance);
ffi::clap_output_events output_events(ClapInstance& instance);

// Writes one message a plug-in logged, at the level its severity maps to,
// under ostrel_clap_host::ffi as "clap plugin: {}". Formats into a fixed
// buffer, so it is safe on the audio thread (the logger's real-time slot
// takes it there).
void log_plugin_message(ffi::clap_log_severity severity, const char* message) noexcept;

// Runs the plug-in's due timers and ready file descriptors (main thread,
// from the editor pump). `now_ms` is a monotonic clock in milliseconds.
void run_host_loop(ClapEditorShared& editor, std::int64_t now_ms);
std::int64_t monotonic_ms();

}  // namespace ostrel::clap_host
