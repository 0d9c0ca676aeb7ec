/*
 * Holds one table of record sizes, alignments and field offsets, and turns it into compile-time
 * checks on the declarations it includes. The table is a macro taking two other macros, R for a
 * record and F for a field, so each use decides what a row becomes. Here both become
 * static_asserts, which add no code or data to the program. A mismatch stops the build of any
 * source that includes this header. A change to a declaration therefore has to be matched by its
 * rows, and the row order matters too, because the layout dump is promised in table order.
 */
#pragma once
// The expected layout of every record of ffi.hpp on 64-bit Linux: size and
// alignment per record, offset per field. The static_asserts below hold our
// declarations to it; tools/abi/clap_layout.py computes the same table from
// an independent ctypes transcription, and a test compares the two.
#include <cstddef>
#include <string>

#include "ostrel/clap_host/ffi.hpp"

// R(record, size, align) opens a record, F(record, field, offset) lists its fields.
#define OSTREL_CLAP_LAYOUT(R, F)                                                     \
  R(clap_version, 12, 4)                                                             \
  F(clap_version, major, 0) F(clap_version, minor, 4) F(clap_version, revision, 8)   \
  R(clap_plugin_entry, 40, 8)                                                        \
  F(clap_plugin_entry, clap_version, 0) F(clap_plugin_entry, init, 16)               \
  F(clap_plugin_entry, deinit, 24) F(clap_plugin_entry, get_factory, 32)             \
  R(clap_plugin_descriptor, 88, 8)                                                   \
  F(clap_plugin_descriptor, clap_version, 0) F(clap_plugin_descriptor, id, 16)       \
  F(clap_plugin_descriptor, name, 24) F(clap_plugin_descriptor, vendor, 32)          \
  F(clap_plugin_descriptor, url, 40) F(clap_plugin_descriptor, manual_url, 48)       \
  F(clap_plugin_descriptor, support_url, 56) F(clap_plugin_descriptor, version, 64)  \
  F(clap_plugin_descriptor, description, 72) F(clap_plugin_descriptor, features, 80) \
  R(clap_plugin_factory, 24, 8)                                                      \
  F(clap_plugin_factory, get_plugin_count, 0)                                        \
  F(clap_plugin_factory, get_plugin_descriptor, 8)                                   \
  F(clap_plugin_factory, create_plugin, 16)                                          \
  R(clap_host, 88, 8)                                                                \
  F(clap_host, clap_version, 0) F(clap_host, host_data, 16) F(clap_host, name, 24)   \
  F(clap_host, vendor, 32) F(clap_host, url, 40) F(clap_host, version, 48)           \
  F(clap_host, get_extension, 56) F(clap_host, request_restart, 64)                  \
  F(clap_host, request_process, 72) F(clap_host, request_callback, 80)               \
  R(clap_plugin, 96, 8)                                                              \
  F(clap_plugin, desc, 0) F(clap_plugin, plugin_data, 8) F(clap_plugin, init, 16)    \
  F(clap_plugin, destroy, 24) F(clap_plugin, activate, 32)                           \
  F(clap_plugin, deactivate, 40) F(clap_plugin, start_processing, 48)                \
  F(clap_plugin, stop_processing, 56) F(clap_plugin, reset, 64)                      \
  F(clap_plugin, process, 72) F(clap_plugin, get_extension, 80)                      \
  F(clap_plugin, on_main_thread, 88)                                                 \
  R(clap_event_header, 16, 4)                                                        \
  F(clap_event_header, size, 0) F(clap_event_header, time, 4)                        \
  F(clap_event_header, space_id, 8) F(clap_event_header, type, 10)                   \
  F(clap_event_header, flags, 12)                                                    \
  R(clap_event_note, 40, 8)                                                          \
  F(clap_event_note, header, 0) F(clap_event_note, note_id, 16)                      \
  F(clap_event_note, port_index, 20) F(clap_event_note, channel, 22)                 \
  F(clap_event_note, key, 24) F(clap_event_note, velocity, 32)                       \
  R(clap_event_param_value, 56, 8)                                                   \
  F(clap_event_param_value, header, 0) F(clap_event_param_value, param_id, 16)       \
  F(clap_event_param_value, cookie, 24) F(clap_event_param_value, note_id, 32)       \
  F(clap_event_param_value, port_index, 36) F(clap_event_param_value, channel, 38)   \
  F(clap_event_param_value, key, 40) F(clap_event_param_value, value, 48)            \
  R(clap_event_midi, 24, 4)                                                          \
  F(clap_event_midi, header, 0) F(clap_event_midi, port_index, 16)                   \
  F(clap_event_midi, data, 18)                                                       \
  R(clap_event_transport, 104, 8)                                                    \
  F(clap_event_transport, header, 0) F(clap_event_transport, flags, 16)              \
  F(clap_event_transport, song_pos_beats, 24)                                        \
  F(clap_event_transport, song_pos_seconds, 32) F(clap_event_transport, tempo, 40)   \
  F(clap_event_transport, tempo_inc, 48)                                             \
  F(clap_event_transport, loop_start_beats, 56)                                      \
  F(clap_event_transport, loop_end_beats, 64)                                        \
  F(clap_event_transport, loop_start_seconds, 72)                                    \
  F(clap_event_transport, loop_end_seconds, 80)                                      \
  F(clap_event_transport, bar_start, 88) F(clap_event_transport, bar_number, 96)     \
  F(clap_event_transport, tsig_num, 100) F(clap_event_transport, tsig_denom, 102)    \
  R(clap_input_events, 24, 8)                                                        \
  F(clap_input_events, ctx, 0) F(clap_input_events, size, 8)                         \
  F(clap_input_events, get, 16)                                                      \
  R(clap_output_events, 16, 8)                                                       \
  F(clap_output_events, ctx, 0) F(clap_output_events, try_push, 8)                   \
  R(clap_audio_buffer, 32, 8)                                                        \
  F(clap_audio_buffer, data32, 0) F(clap_audio_buffer, data64, 8)                    \
  F(clap_audio_buffer, channel_count, 16) F(clap_audio_buffer, latency, 20)          \
  F(clap_audio_buffer, constant_mask, 24)                                            \
  R(clap_process, 64, 8)                                                             \
  F(clap_process, steady_time, 0) F(clap_process, frames_count, 8)                   \
  F(clap_process, transport, 16) F(clap_process, audio_inputs, 24)                   \
  F(clap_process, audio_outputs, 32) F(clap_process, audio_inputs_count, 40)         \
  F(clap_process, audio_outputs_count, 44) F(clap_process, in_events, 48)            \
  F(clap_process, out_events, 56)                                                    \
  R(clap_istream, 16, 8)                                                             \
  F(clap_istream, ctx, 0) F(clap_istream, read, 8)                                   \
  R(clap_ostream, 16, 8)                                                             \
  F(clap_ostream, ctx, 0) F(clap_ostream, write, 8)                                  \
  R(clap_audio_port_info, 288, 8)                                                    \
  F(clap_audio_port_info, id, 0) F(clap_audio_port_info, name, 4)                    \
  F(clap_audio_port_info, flags, 260) F(clap_audio_port_info, channel_count, 264)    \
  F(clap_audio_port_info, port_type, 272) F(clap_audio_port_info, in_place_pair, 280) \
  R(clap_plugin_audio_ports, 16, 8)                                                  \
  F(clap_plugin_audio_ports, count, 0) F(clap_plugin_audio_ports, get, 8)            \
  R(clap_note_port_info, 268, 4)                                                     \
  F(clap_note_port_info, id, 0) F(clap_note_port_info, supported_dialects, 4)        \
  F(clap_note_port_info, preferred_dialect, 8) F(clap_note_port_info, name, 12)      \
  R(clap_plugin_note_ports, 16, 8)                                                   \
  F(clap_plugin_note_ports, count, 0) F(clap_plugin_note_ports, get, 8)              \
  R(clap_plugin_latency, 8, 8)                                                       \
  F(clap_plugin_latency, get, 0)                                                     \
  R(clap_host_latency, 8, 8)                                                         \
  F(clap_host_latency, changed, 0)                                                   \
  R(clap_param_info, 1320, 8)                                                        \
  F(clap_param_info, id, 0) F(clap_param_info, flags, 4) F(clap_param_info, cookie, 8) \
  F(clap_param_info, name, 16) F(clap_param_info, module, 272)                       \
  F(clap_param_info, min_value, 1296) F(clap_param_info, max_value, 1304)            \
  F(clap_param_info, default_value, 1312)                                            \
  R(clap_plugin_params, 48, 8)                                                       \
  F(clap_plugin_params, count, 0) F(clap_plugin_params, get_info, 8)                 \
  F(clap_plugin_params, get_value, 16) F(clap_plugin_params, value_to_text, 24)      \
  F(clap_plugin_params, text_to_value, 32) F(clap_plugin_params, flush, 40)          \
  R(clap_host_params, 24, 8)                                                         \
  F(clap_host_params, rescan, 0) F(clap_host_params, clear, 8)                       \
  F(clap_host_params, request_flush, 16)                                             \
  R(clap_plugin_state, 16, 8)                                                        \
  F(clap_plugin_state, save, 0) F(clap_plugin_state, load, 8)                        \
  R(clap_host_state, 8, 8)                                                           \
  F(clap_host_state, mark_dirty, 0)                                                  \
  R(clap_host_log, 8, 8)                                                             \
  F(clap_host_log, log, 0)                                                           \
  R(clap_window, 16, 8)                                                              \
  F(clap_window, api, 0) F(clap_window, x11, 8)                                      \
  R(clap_gui_resize_hints, 12, 4)                                                    \
  F(clap_gui_resize_hints, can_resize_horizontally, 0)                               \
  F(clap_gui_resize_hints, can_resize_vertically, 1)                                 \
  F(clap_gui_resize_hints, preserve_aspect_ratio, 2)                                 \
  F(clap_gui_resize_hints, aspect_ratio_width, 4)                                    \
  F(clap_gui_resize_hints, aspect_ratio_height, 8)                                   \
  R(clap_plugin_gui, 120, 8)                                                         \
  F(clap_plugin_gui, is_api_supported, 0) F(clap_plugin_gui, get_preferred_api, 8)   \
  F(clap_plugin_gui, create, 16) F(clap_plugin_gui, destroy, 24)                     \
  F(clap_plugin_gui, set_scale, 32) F(clap_plugin_gui, get_size, 40)                 \
  F(clap_plugin_gui, can_resize, 48) F(clap_plugin_gui, get_resize_hints, 56)        \
  F(clap_plugin_gui, adjust_size, 64) F(clap_plugin_gui, set_size, 72)               \
  F(clap_plugin_gui, set_parent, 80) F(clap_plugin_gui, set_transient, 88)           \
  F(clap_plugin_gui, suggest_title, 96) F(clap_plugin_gui, show, 104)                \
  F(clap_plugin_gui, hide, 112)                                                      \
  R(clap_host_gui, 40, 8)                                                            \
  F(clap_host_gui, resize_hints_changed, 0) F(clap_host_gui, request_resize, 8)      \
  F(clap_host_gui, request_show, 16) F(clap_host_gui, request_hide, 24)              \
  F(clap_host_gui, closed, 32)                                                       \
  R(clap_plugin_timer_support, 8, 8)                                                 \
  F(clap_plugin_timer_support, on_timer, 0)                                          \
  R(clap_host_timer_support, 16, 8)                                                  \
  F(clap_host_timer_support, register_timer, 0)                                      \
  F(clap_host_timer_support, unregister_timer, 8)                                    \
  R(clap_plugin_posix_fd_support, 8, 8)                                              \
  F(clap_plugin_posix_fd_support, on_fd, 0)                                          \
  R(clap_host_posix_fd_support, 24, 8)                                               \
  F(clap_host_posix_fd_support, register_fd, 0)                                      \
  F(clap_host_posix_fd_support, modify_fd, 8)                                        \
  F(clap_host_posix_fd_support, unregister_fd, 16)

namespace ostrel::clap_host::ffi {

// Size and alignment are checked apart because either can change alone. The size also covers
// padding at the end, which no field offset shows: clap_event_midi has its data at 18 but a size
// of 24, rounded up to its alignment of 4. The semicolons belong to the macro because the rows of
// the table stand side by side with no separator. The record name is turned into text and joined
// to the message, so a failure reads "clap_host size".
#define OSTREL_CLAP_CHECK_RECORD(rec, sz, al) \
  static_assert(sizeof(rec) == (sz), #rec " size");  \
  static_assert(alignof(rec) == (al), #rec " alignment");
// Finds changes that leave the size alone. Swapping activate and deactivate in clap_plugin would
// keep it at 96 bytes, but their offsets 32 and 40 would no longer match. Gaps are checked the
// same way: clap_plugin_entry.init is expected at 16 although the 12-byte version before it ends
// at 12, because a pointer needs 8-byte alignment. Only the position is compared, so a field that
// changes type but keeps its width and alignment passes. The message names the field, as in
// "clap_host.name".
#define OSTREL_CLAP_CHECK_FIELD(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field);
// Expands the whole table into asserts, inside the namespace so that the bare record names
// resolve. The two check macros are dropped straight afterwards, while the table macro stays
// defined for other uses with a different R and F. A target with 4-byte pointers fails here, since
// clap_plugin, twelve pointers, would take 48 bytes and not 96. To add a record, give it one R row
// and an F row per field: a field left out of the table goes unchecked unless it moves a listed
// one or changes the record's size or alignment.
OSTREL_CLAP_LAYOUT(OSTREL_CLAP_CHECK_RECORD, OSTREL_CLAP_CHECK_FIELD)
#undef OSTREL_CLAP_CHECK_RECORD
#undef OSTREL_CLAP_CHECK_FIELD

// The layout of our declarations as compiled, one line per record
// ("clap_host 88 8") and per field ("clap_host.name 24"), in table order.
std::string dump_layout();

}  // namespace ostrel::clap_host::ffi
