/*
 * Plain C records through which a host and a separately built plug-in call each other, so member
 * order and widths are a contract, not a matter of style. A host starts at clap_plugin_entry, asks
 * it for a factory, and hands its own clap_host to create_plugin to get a clap_plugin. Both sides
 * then find optional function tables by string id through get_extension: the plug-in implements
 * the clap_plugin_ tables, the host the clap_host_ ones. Audio and events travel in clap_process,
 * saved state through the two stream records. Nothing here enforces a call order, so callers have
 * to keep it.
 */
#pragma once
// Our own declarations of the CLAP 1.2.2 binary interface: the records, the
// order of their function pointers, the ids and the constants a host and
// our test plug-ins use. Layouts are pinned by abi_layout.hpp.
#include <cstddef>
#include <cstdint>

namespace ostrel::clap_host::ffi {

extern "C" {

using clap_id = std::uint32_t;
// Marks "no id", so 4294967295 cannot serve as a real one. ParamChangeSlot starts with it, and
// parse_clap_param_ids returns it for texts that are not numbers.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
// Both sizes include the terminating zero, so a name holds at most 255 bytes of text. Changing
// either one shifts the members behind the arrays and breaks the binary layout.
inline constexpr std::size_t CLAP_NAME_SIZE = 256;
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};
inline constexpr clap_version CLAP_VERSION_1_2_2{1, 2, 2};

// Declared early because the records below point to one another. Code in the enclosing namespace
// has to write ffi::clap_host, since there the bare name finds the namespace ostrel::clap_host.
struct clap_host;
struct clap_plugin;
struct clap_process;

// init has to succeed before get_factory is used, and deinit balances it. Factory and plug-in
// pointers lead into the loaded module, which is why instances share ownership of their
// ClapLibrary.
struct clap_plugin_entry {
  clap_version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// The strings belong to the plug-in. features has no count: it is an array of C strings ended by a
// null pointer, so a reader walks it until that null.
struct clap_plugin_descriptor {
  clap_version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;
};

// Indexes run from 0 to the count minus one, but creation goes by id text. create_plugin gives
// null on failure, and a plug-in it does return still needs its own init call.
struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, std::uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// The plug-in keeps the pointer it got at creation, so this record must stay at one address until
// destroy. ClapInstance holds it through a unique_ptr, so moving the instance leaves the record in
// place.
struct clap_host {
  clap_version clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  // The three requests may arrive on any thread and only ask; the host acts later. ClapHostState
  // has one atomic flag for each, and a callback request is answered by on_main_thread.
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

using clap_process_status = std::int32_t;
// Zero is the failure value. The others tell the host how long to go on calling process:
// regardless, while the output is not quiet, for the tail, or not until new events or input
// arrive.
inline constexpr clap_process_status CLAP_PROCESS_ERROR = 0;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE = 1;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr clap_process_status CLAP_PROCESS_TAIL = 3;
inline constexpr clap_process_status CLAP_PROCESS_SLEEP = 4;

// Calls nest: init, activate, start_processing, process, then stop_processing, deactivate and
// destroy in reverse. A failed init still has to be followed by destroy. ClapInstance tracks how
// far an instance got in its created, active and processing flags.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
  // The result is untyped: the caller casts it to the record that belongs to the id, so a wrong
  // pairing goes unnoticed by the compiler. Null means the extension is not supported.
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// --- events

inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

// First member of the event records, so a header pointer is also a pointer to the whole event once
// space_id and type are checked. size covers the whole record, not just these 16 bytes; time is a
// frame offset within the block.
struct clap_event_header {
  std::uint32_t size;
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

inline constexpr std::uint32_t CLAP_EVENT_IS_LIVE = 1u << 0;
inline constexpr std::uint32_t CLAP_EVENT_DONT_RECORD = 1u << 1;

// These numbers have meaning only together with CLAP_CORE_EVENT_SPACE_ID; another space may reuse
// them for its own events.
inline constexpr std::uint16_t CLAP_EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_OFF = 1;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_CHOKE = 2;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_END = 3;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_EXPRESSION = 4;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_VALUE = 5;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_MOD = 6;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_GESTURE_BEGIN = 7;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_GESTURE_END = 8;
inline constexpr std::uint16_t CLAP_EVENT_TRANSPORT = 9;
inline constexpr std::uint16_t CLAP_EVENT_MIDI = 10;
inline constexpr std::uint16_t CLAP_EVENT_MIDI_SYSEX = 11;
inline constexpr std::uint16_t CLAP_EVENT_MIDI2 = 12;

// A value of -1 in note_id, port_index, channel or key is a wildcard that matches any. Padding
// before velocity makes the record 40 bytes, and header.size has to say so.
struct clap_event_note {
  clap_event_header header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// cookie hands back the pointer from clap_param_info so that the plug-in can skip its lookup; null
// is allowed. value is in the parameter's own range, not scaled to 0 to 1.
struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

struct clap_event_midi {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint8_t data[3];
};

using clap_beattime = std::int64_t;
using clap_sectime = std::int64_t;
// Positions are fixed-point with 31 fraction bits: 1.5 beats is 1.5 * 2147483648 = 3221225472.
// Multiply by the factor to store a position and divide by it to read one.
inline constexpr std::int64_t CLAP_BEATTIME_FACTOR = std::int64_t{1} << 31;
inline constexpr std::int64_t CLAP_SECTIME_FACTOR = std::int64_t{1} << 31;

// The HAS_ bits say which transport fields hold real values; a reader must test the bit before it
// uses tempo, positions or time signature.
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TEMPO = 1u << 0;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_PLAYING = 1u << 4;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_RECORDING = 1u << 5;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7;

struct clap_event_transport {
  clap_event_header header;
  std::uint32_t flags;
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

// Events have to be in ascending time order. The list owns what get returns, so the pointer must
// not be freed or kept past the process call.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// --- processing

struct clap_audio_buffer {
  // One of the two pointer arrays carries the samples, one pointer per channel. In constant_mask
  // bit n marks channel n as holding one value throughout the block: 0b10 marks the second
  // channel.
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  std::uint64_t constant_mask;
};

// A null transport means the host runs free, and a steady_time of -1 that no running clock is
// available. Event times have to stay below frames_count.
struct clap_process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// --- streams

struct clap_istream {
  // Returns the bytes read, which may be fewer than asked for, 0 at the end and -1 on error, so a
  // reader has to loop.
  void* ctx;
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
  void* ctx;
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

// --- extension and factory ids

inline constexpr const char* CLAP_PLUGIN_FACTORY_ID = "clap.plugin-factory";
inline constexpr const char* CLAP_EXT_LOG = "clap.log";
inline constexpr const char* CLAP_EXT_GUI = "clap.gui";
inline constexpr const char* CLAP_EXT_STATE = "clap.state";
inline constexpr const char* CLAP_EXT_PARAMS = "clap.params";
inline constexpr const char* CLAP_EXT_LATENCY = "clap.latency";
inline constexpr const char* CLAP_EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr const char* CLAP_EXT_NOTE_PORTS = "clap.note-ports";
inline constexpr const char* CLAP_EXT_TIMER_SUPPORT = "clap.timer-support";
inline constexpr const char* CLAP_EXT_POSIX_FD_SUPPORT = "clap.posix-fd-support";
inline constexpr const char* CLAP_EXT_THREAD_CHECK = "clap.thread-check";

inline constexpr const char* CLAP_WINDOW_API_WIN32 = "win32";
inline constexpr const char* CLAP_WINDOW_API_COCOA = "cocoa";
inline constexpr const char* CLAP_WINDOW_API_X11 = "x11";
inline constexpr const char* CLAP_WINDOW_API_WAYLAND = "wayland";

// --- audio ports

inline constexpr std::uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1u << 0;
inline constexpr std::uint32_t CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1;
inline constexpr std::uint32_t CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2;
inline constexpr std::uint32_t CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3;

// in_place_pair names the port of the other direction that may share its buffer, or is
// CLAP_INVALID_ID for none.
struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  clap_id in_place_pair;
};

struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// --- note ports

inline constexpr std::uint32_t CLAP_NOTE_DIALECT_CLAP = 1u << 0;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI = 1u << 1;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI2 = 1u << 3;

// supported_dialects is a mask of CLAP_NOTE_DIALECT_ bits, preferred_dialect a single one. Unlike
// in the audio port record, name comes last.
struct clap_note_port_info {
  clap_id id;
  std::uint32_t supported_dialects;
  std::uint32_t preferred_dialect;
  char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_note_port_info* info);
};

// --- latency

struct clap_plugin_latency {
  std::uint32_t (*get)(const clap_plugin* plugin);
};

// Latency may change only while the plug-in is being activated; an active one asks for a restart
// first.
struct clap_host_latency {
  void (*changed)(const clap_host* host);
};

// --- parameters

inline constexpr std::uint32_t CLAP_PARAM_IS_STEPPED = 1u << 0;
inline constexpr std::uint32_t CLAP_PARAM_IS_PERIODIC = 1u << 1;
inline constexpr std::uint32_t CLAP_PARAM_IS_HIDDEN = 1u << 2;
inline constexpr std::uint32_t CLAP_PARAM_IS_READONLY = 1u << 3;
inline constexpr std::uint32_t CLAP_PARAM_IS_BYPASS = 1u << 4;
inline constexpr std::uint32_t CLAP_PARAM_IS_AUTOMATABLE = 1u << 5;
// The jump from bit 5 to bit 10 is part of the interface; the bits must not be renumbered to close
// it.
inline constexpr std::uint32_t CLAP_PARAM_IS_MODULATABLE = 1u << 10;
inline constexpr std::uint32_t CLAP_PARAM_REQUIRES_PROCESS = 1u << 15;
inline constexpr std::uint32_t CLAP_PARAM_IS_ENUM = 1u << 16;

struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

// get_info goes by index, the other lookups by the stable id found there. flush exchanges
// parameter events without audio and must not overlap with process.
struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

inline constexpr std::uint32_t CLAP_PARAM_RESCAN_VALUES = 1u << 0;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_TEXT = 1u << 1;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_INFO = 1u << 2;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_ALL = 1u << 3;

struct clap_host_params {
  void (*rescan)(const clap_host* host, std::uint32_t flags);
  void (*clear)(const clap_host* host, clap_id param_id, std::uint32_t flags);
  void (*request_flush)(const clap_host* host);
};

// --- state

struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

// --- log

using clap_log_severity = std::int32_t;
inline constexpr clap_log_severity CLAP_LOG_DEBUG = 0;
inline constexpr clap_log_severity CLAP_LOG_INFO = 1;
inline constexpr clap_log_severity CLAP_LOG_WARNING = 2;
inline constexpr clap_log_severity CLAP_LOG_ERROR = 3;
inline constexpr clap_log_severity CLAP_LOG_FATAL = 4;
// The two misbehaving levels lie above fatal in number but not in gravity, so map severities by
// value rather than by a threshold.
inline constexpr clap_log_severity CLAP_LOG_HOST_MISBEHAVING = 5;
inline constexpr clap_log_severity CLAP_LOG_PLUGIN_MISBEHAVING = 6;

struct clap_host_log {
  void (*log)(const clap_host* host, clap_log_severity severity, const char* msg);
};

// --- editor

struct clap_window {
  // Decides which union member is valid. Compare its text, not the pointer, since the plug-in has
  // its own copy of the string.
  const char* api;
  union {
    unsigned long x11;
    void* win32;
    void* cocoa;
    void* ptr;
  };
};

struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// create comes before the sizing, parent and show calls, and destroy ends them. Embedded editors
// use set_parent; floating ones use set_transient and suggest_title.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  // With was_destroyed true the plug-in has lost its window, and the host still has to call the
  // gui's destroy to acknowledge it.
  void (*closed)(const clap_host* host, bool was_destroyed);
};

// --- timers and file descriptors (X11 has no system loop that would drive them)

struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

struct clap_host_timer_support {
  // The host picks the id and writes it through timer_id; on_timer later receives that same id.
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

using clap_posix_fd_flags = std::uint32_t;
inline constexpr clap_posix_fd_flags CLAP_POSIX_FD_READ = 1u << 0;
inline constexpr clap_posix_fd_flags CLAP_POSIX_FD_WRITE = 1u << 1;
inline constexpr clap_posix_fd_flags CLAP_POSIX_FD_ERROR = 1u << 2;

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, clap_posix_fd_flags flags);
};

struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, clap_posix_fd_flags flags);
  // The new flags replace the registered ones, so pass the full mask: read and write together are
  // 1 | 2 = 3.
  bool (*modify_fd)(const clap_host* host, int fd, clap_posix_fd_flags flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

}  // extern "C"

}  // namespace ostrel::clap_host::ffi
