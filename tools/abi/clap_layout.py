#!/usr/bin/python3
"""Layout of the CLAP 1.2.2 records on this machine, from a transcription of
their field lists into ctypes that is independent of our C++ declarations.
Prints "record size align" and "record.field offset" lines in the order of
the C++ layout table (libs/clap_host/include/ostrel/clap_host/abi_layout.hpp);
a test compares the two."""
import ctypes as C

P = C.c_void_p  # every function pointer and opaque pointer
U8, U16, U32, U64 = C.c_uint8, C.c_uint16, C.c_uint32, C.c_uint64
I16, I32, I64 = C.c_int16, C.c_int32, C.c_int64
F64, BOOL = C.c_double, C.c_bool
NAME = C.c_char * 256
PATH = C.c_char * 1024


def record(name, fields, base=C.Structure, anonymous=()):
    attrs = {"_fields_": fields}
    if anonymous:
        attrs["_anonymous_"] = anonymous
    return type(name, (base,), attrs)


version = record("clap_version", [("major", U32), ("minor", U32), ("revision", U32)])
header = record("clap_event_header",
                [("size", U32), ("time", U32), ("space_id", U16), ("type", U16), ("flags", U32)])
window_handle = record("clap_window_handle", [("x11", C.c_ulong), ("win32", P), ("cocoa", P), ("ptr", P)],
                       base=C.Union)

RECORDS = [
    record("clap_version", version._fields_),
    record("clap_plugin_entry", [("clap_version", version), ("init", P), ("deinit", P), ("get_factory", P)]),
    record("clap_plugin_descriptor",
           [("clap_version", version)] + [(f, P) for f in (
               "id", "name", "vendor", "url", "manual_url", "support_url", "version", "description", "features")]),
    record("clap_plugin_factory", [(f, P) for f in ("get_plugin_count", "get_plugin_descriptor", "create_plugin")]),
    record("clap_host", [("clap_version", version)] + [(f, P) for f in (
        "host_data", "name", "vendor", "url", "version", "get_extension", "request_restart", "request_process",
        "request_callback")]),
    record("clap_plugin", [(f, P) for f in (
        "desc", "plugin_data", "init", "destroy", "activate", "deactivate", "start_processing", "stop_processing",
        "reset", "process", "get_extension", "on_main_thread")]),
    record("clap_event_header", header._fields_),
    record("clap_event_note", [("header", header), ("note_id", I32), ("port_index", I16), ("channel", I16),
                               ("key", I16), ("velocity", F64)]),
    record("clap_event_param_value", [("header", header), ("param_id", U32), ("cookie", P), ("note_id", I32),
                                      ("port_index", I16), ("channel", I16), ("key", I16), ("value", F64)]),
    record("clap_event_midi", [("header", header), ("port_index", U16), ("data", U8 * 3)]),
    record("clap_event_transport", [("header", header), ("flags", U32), ("song_pos_beats", I64),
                                    ("song_pos_seconds", I64), ("tempo", F64), ("tempo_inc", F64),
                                    ("loop_start_beats", I64), ("loop_end_beats", I64),
                                    ("loop_start_seconds", I64), ("loop_end_seconds", I64), ("bar_start", I64),
                                    ("bar_number", I32), ("tsig_num", U16), ("tsig_denom", U16)]),
    record("clap_input_events", [("ctx", P), ("size", P), ("get", P)]),
    record("clap_output_events", [("ctx", P), ("try_push", P)]),
    record("clap_audio_buffer", [("data32", P), ("data64", P), ("channel_count", U32), ("latency", U32),
                                 ("constant_mask", U64)]),
    record("clap_process", [("steady_time", I64), ("frames_count", U32), ("transport", P), ("audio_inputs", P),
                            ("audio_outputs", P), ("audio_inputs_count", U32), ("audio_outputs_count", U32),
                            ("in_events", P), ("out_events", P)]),
    record("clap_istream", [("ctx", P), ("read", P)]),
    record("clap_ostream", [("ctx", P), ("write", P)]),
    record("clap_audio_port_info", [("id", U32), ("name", NAME), ("flags", U32), ("channel_count", U32),
                                    ("port_type", P), ("in_place_pair", U32)]),
    record("clap_plugin_audio_ports", [("count", P), ("get", P)]),
    record("clap_note_port_info", [("id", U32), ("supported_dialects", U32), ("preferred_dialect", U32),
                                   ("name", NAME)]),
    record("clap_plugin_note_ports", [("count", P), ("get", P)]),
    record("clap_plugin_latency", [("get", P)]),
    record("clap_host_latency", [("changed", P)]),
    record("clap_param_info", [("id", U32), ("flags", U32), ("cookie", P), ("name", NAME), ("module", PATH),
                               ("min_value", F64), ("max_value", F64), ("default_value", F64)]),
    record("clap_plugin_params", [(f, P) for f in (
        "count", "get_info", "get_value", "value_to_text", "text_to_value", "flush")]),
    record("clap_host_params", [("rescan", P), ("clear", P), ("request_flush", P)]),
    record("clap_plugin_state", [("save", P), ("load", P)]),
    record("clap_host_state", [("mark_dirty", P)]),
    record("clap_host_log", [("log", P)]),
    record("clap_window", [("api", P), ("handle", window_handle)], anonymous=("handle",)),
    record("clap_gui_resize_hints", [("can_resize_horizontally", BOOL), ("can_resize_vertically", BOOL),
                                     ("preserve_aspect_ratio", BOOL), ("aspect_ratio_width", U32),
                                     ("aspect_ratio_height", U32)]),
    record("clap_plugin_gui", [(f, P) for f in (
        "is_api_supported", "get_preferred_api", "create", "destroy", "set_scale", "get_size", "can_resize",
        "get_resize_hints", "adjust_size", "set_size", "set_parent", "set_transient", "suggest_title", "show",
        "hide")]),
    record("clap_host_gui", [(f, P) for f in (
        "resize_hints_changed", "request_resize", "request_show", "request_hide", "closed")]),
    record("clap_plugin_timer_support", [("on_timer", P)]),
    record("clap_host_timer_support", [("register_timer", P), ("unregister_timer", P)]),
    record("clap_plugin_posix_fd_support", [("on_fd", P)]),
    record("clap_host_posix_fd_support", [("register_fd", P), ("modify_fd", P), ("unregister_fd", P)]),
]


def main():
    for rec in RECORDS:
        print(f"{rec.__name__} {C.sizeof(rec)} {C.alignment(rec)}")
        for name, _ in rec._fields_:
            if name in getattr(rec, "_anonymous_", ()):
                # The C declaration names the union's first member.
                print(f"{rec.__name__}.x11 {getattr(rec, name).offset}")
                continue
            print(f"{rec.__name__}.{name} {getattr(rec, name).offset}")


if __name__ == "__main__":
    main()
