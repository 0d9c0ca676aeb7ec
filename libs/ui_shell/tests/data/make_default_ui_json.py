#!/usr/bin/python3
"""Writes default_ui.json: the settings file of the default UI state, spelled
out value by value from the documented defaults, printed with Python's own
JSON writer (two-space indent, keys in the given order, no final newline)."""
import json
import pathlib


def tabs(panel):
    return {"Tabs": {"panels": [panel], "active": 0}}


def split(axis, size_kind, size, first, second):
    return {"Split": {"axis": axis, "size": {size_kind: size}, "first": first, "second": second}}


FLOATING = [
    {"panels": ["memory"], "active": 0, "rect": [160.0, 120.0, 480.0, 280.0]},
    {"panels": ["history"], "active": 0, "rect": [680.0, 120.0, 260.0, 300.0]},
]

EDIT = {
    "layout": {
        "root": split("Vertical", "FixedSecond", 346.0,
                      split("Horizontal", "FixedFirst", 168.0, tabs("tracks"),
                            split("Horizontal", "FixedSecond", 230.0, tabs("canvas"), tabs("clips"))),
                      tabs("midi")),
        "floating": FLOATING,
    },
    "hidden": [],
}

MIX = {
    "layout": {
        "root": split("Horizontal", "FixedFirst", 168.0, tabs("tracks"), tabs("canvas")),
        "floating": FLOATING,
    },
    "hidden": [
        ["clips", {"floating": None, "anchor": "canvas", "placement": {"Split": "Right"},
                   "size": {"FixedSecond": 230.0}, "stack": None, "sibling": ["canvas"]}],
        ["midi", {"floating": None, "anchor": "tracks", "placement": {"Split": "Bottom"},
                  "size": {"FixedSecond": 346.0}, "stack": None, "sibling": ["tracks", "canvas"]}],
    ],
}

STATE = {
    "recent_sessions": [],
    "docking": EDIT,
    "mix_docking": MIX,
    "window": "Edit",
    "show_tracks_list": True,
    "show_clip_list": True,
}
for key in ["show_transport", "show_memory_locations", "show_big_counter", "show_undo_history",
            "show_session_info", "show_audio_health", "show_about", "show_midi_editor",
            "show_panorama", "narrow_mix"]:
    STATE[key] = False
STATE["mix_views"] = ["inserts_ae", "sends_ae", "io", "color"]
STATE["edit_views"] = ["color"]
STATE["track_tint"] = 0.5
STATE["plugin_windows"] = []
STATE["offline_fx"] = None
STATE["status"] = ""
for key in ["show_automation", "show_color_palette", "show_disk_usage", "show_system_usage",
            "show_task_manager", "show_metadata", "show_event_list", "show_midi_keyboard",
            "show_workspace", "show_configurations", "show_playback_engine"]:
    STATE[key] = False
STATE["audio"] = {"system": None, "output": None, "input": None, "sample_rate": None,
                  "buffer_size": None}
for key in ["mix_separate", "show_io_setup", "show_shortcuts", "show_clip_effects",
            "show_beat_mapper", "show_tempo_ops", "show_time_ops", "show_midi_ops", "show_rtp",
            "show_score", "show_search", "show_video", "show_video_panorama", "video_burn_in"]:
    STATE[key] = False
STATE["workspace_dir"] = ""
STATE["configurations"] = []
STATE["theme"] = "dark"
STATE["window_size"] = [1600.0, 1000.0]
STATE["window_maximized"] = False
STATE["ui_scale"] = 1.0

assert len(STATE) == 54
out = pathlib.Path(__file__).with_name("default_ui.json")
out.write_text(json.dumps(STATE, indent=2, ensure_ascii=False))
