// Readers of the session record, the edit state, the tempo map and the MIDI
// records, with the enums they hold.
#include <array>

#include "ostrel/json/reader.hpp"
#include "ostrel/model/record_readers.hpp"
#include "record_read_helpers.hpp"
#include "session_names.hpp"

namespace ostrel::model {

using namespace detail;
using json::defaulted;
using json::optional_field;
using json::required;

// The name is looked up in names::kBitDepth, and the other plain enum readers here work the same
// way with their own tables. An enum and its table have to be changed together.
ReadResult<BitDepthSetting> bit_depth_from_value(const JsonValue& v) {
  return json::read_unit_enum<BitDepthSetting>(v, names::kBitDepth);
}

ReadResult<timebase::FrameRate> frame_rate_from_value(const JsonValue& v) {
  return json::read_unit_enum<timebase::FrameRate>(v, names::kFrameRate);
}

ReadResult<Tool> tool_from_value(const JsonValue& v) { return json::read_unit_enum<Tool>(v, names::kTool); }

ReadResult<EditMode> edit_mode_from_value(const JsonValue& v) {
  return json::read_unit_enum<EditMode>(v, names::kEditMode);
}

ReadResult<timebase::TimeFormat> time_format_from_value(const JsonValue& v) {
  return json::read_unit_enum<timebase::TimeFormat>(v, names::kTimeFormat);
}

ReadResult<timebase::NoteValue> note_value_from_value(const JsonValue& v) {
  return json::read_unit_enum<timebase::NoteValue>(v, names::kNoteValue);
}

// The tag decides the payload form: an object for Note, a floating-point number for Seconds and a
// signed 64-bit integer for Frames and Samples. Only the members belonging to the tag are filled,
// and the rest keep what GridValue starts with.
ReadResult<timebase::GridValue> grid_value_from_value(const JsonValue& v) {
  using timebase::GridValue;
  auto variant = json::read_variant(v, names::kGridValue);
  if (!variant) return fail(std::move(variant.error()));
  GridValue grid;
  // The tag is stored first because the switch runs on it and the returned grid needs it to tell
  // which member holds the value. The cast again depends on names::kGridValue following the order
  // of the enumerators.
  grid.tag = static_cast<GridValue::Tag>(variant->index);
  switch (grid.tag) {
    case GridValue::Tag::Note: {
      // The fields write directly into grid, so nothing needs copying after success. All three
      // keys are required, so a plain note must still state that it is neither dotted nor triplet.
      auto s = json::struct_payload(*variant, {required("value", grid.note, &note_value_from_value),
                                               required("dotted", grid.dotted), required("triplet", grid.triplet)});
      if (!s) return fail(std::move(s.error()));
      break;
    }
    case GridValue::Tag::Seconds: {
      auto seconds = newtype_of<double, &f64_of>(*variant);
      if (!seconds) return fail(std::move(seconds.error()));
      grid.seconds = *seconds;
      break;
    }
    // Both tags store into the same count member. A count of 10 means ten frames or ten samples
    // depending on the tag alone, so code that uses count must look at the tag first.
    case GridValue::Tag::Frames:
    case GridValue::Tag::Samples: {
      auto count = newtype_of<std::int64_t, &i64_of>(*variant);
      if (!count) return fail(std::move(count.error()));
      grid.count = *count;
      break;
    }
  }
  return grid;
}

ReadResult<CtrlKind> ctrl_kind_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kCtrlKind);
  if (!variant) return fail(std::move(variant.error()));
  // The payload starts at 0 and stays 0 for kinds without data, so two values of such a kind do
  // not differ by a leftover number.
  CtrlKind kind{static_cast<CtrlKind::Tag>(variant->index), 0};
  // has_payload answers from the tag just stored, so it must run after kind is built. A new kind
  // that carries data has to be known to has_payload, or its number would be sent to unit_payload
  // instead.
  if (kind.has_payload()) {
    auto payload = newtype_of<std::uint8_t, &u8_of>(*variant);
    if (!payload) return fail(std::move(payload.error()));
    kind.payload = *payload;
    return kind;
  }
  auto s = json::unit_payload(*variant);
  if (!s) return fail(std::move(s.error()));
  return kind;
}

ReadResult<timebase::TempoEvent> tempo_event_from_value(const JsonValue& v) {
  return read_struct(v, "TempoEvent", timebase::TempoEvent{}, [](timebase::TempoEvent& e) {
    return std::array<Field, 2>{required("tick", e.tick), required("bpm", e.bpm)};
  });
}

ReadResult<timebase::MeterEvent> meter_event_from_value(const JsonValue& v) {
  return read_struct(v, "MeterEvent", timebase::MeterEvent{}, [](timebase::MeterEvent& e) {
    return std::array<Field, 3>{required("tick", e.tick), required("numerator", e.numerator),
                                required("denominator", e.denominator)};
  });
}

ReadResult<timebase::TempoMap> tempo_map_from_value(const JsonValue& v) {
  using timebase::MeterEvent;
  using timebase::TempoEvent;
  // The two lists are read independently, tempo events and meter events each with their own
  // reader. Both keys are required, so a map without meter changes still has to contain the
  // "meters" key.
  return read_struct(v, "TempoMap", timebase::TempoMap{}, [](timebase::TempoMap& m) {
    return std::array<Field, 2>{required("tempos", m.tempos, &list_of<TempoEvent, &tempo_event_from_value>),
                                required("meters", m.meters, &list_of<MeterEvent, &meter_event_from_value>)};
  });
}

ReadResult<Note> note_from_value(const JsonValue& v) {
  // All six members are required. A note without a release velocity is an error and is not given a
  // substitute value.
  return read_struct(v, "Note", Note{}, [](Note& n) {
    return std::array<Field, 6>{required("pitch", n.pitch),   required("velocity", n.velocity),
                                required("release_velocity", n.release_velocity),
                                required("channel", n.channel), required("start", n.start),
                                required("length", n.length)};
  });
}

ReadResult<CtrlEvent> ctrl_event_from_value(const JsonValue& v) {
  return read_struct(v, "CtrlEvent", CtrlEvent{}, [](CtrlEvent& e) {
    return std::array<Field, 4>{required("tick", e.tick), required("channel", e.channel),
                                required("kind", e.kind, &ctrl_kind_from_value), required("value", e.value)};
  });
}

ReadResult<Sequence> sequence_from_value(const JsonValue& v) {
  // Used for the content of MIDI clips and for the entries of midi_originals, so a change to the
  // sequence form affects both places.
  return read_struct(v, "Sequence", Sequence{}, [](Sequence& s) {
    return std::array<Field, 2>{required("notes", s.notes, &list_of<Note, &note_from_value>),
                                required("ctrls", s.ctrls, &list_of<CtrlEvent, &ctrl_event_from_value>)};
  });
}

namespace {

// A record read from a file starts with empty option containers and without
// sub counter: only a new edit state carries the default view flags.
EditState edit_state_defaults() {
  // Starts from what the EditState constructor sets up and then overrides the members whose keys
  // may be absent. Members with required keys need no entry here, since a successful read replaces
  // them.
  EditState e;
  // Cleared because "selected_clips" and "selected_sources" are defaulted keys: without them the
  // result must be an empty selection, whatever a new edit state begins with.
  e.selected_clips.clear();
  e.selected_sources.clear();
  // Grid lines are the exception to starting empty or off: a record without the key shows them.
  e.grid_lines = true;
  // With both optionals reset, a missing "sub_counter" or "zoom_toggle" reads as no value and not
  // as the constructor's choice.
  e.sub_counter.reset();
  e.zoom_toggle.reset();
  e.flags.clear();
  e.values.clear();
  return e;
}

}  // namespace

ReadResult<EditState> edit_state_from_value(const JsonValue& v) {
  using U64List = std::vector<std::uint64_t>;
  // The starting value comes from edit_state_defaults, not from EditState{}. Anyone who turns a
  // required key below into a defaulted one should also decide its fallback there, or the
  // constructor's value will apply.
  return read_struct(v, "EditState", edit_state_defaults(), [](EditState& e) {
    // optional_field takes the reader of the bare value, as time_format_from_value does for
    // sub_counter. That differs from defaulted with optional_of, used for the surround pans, where
    // the reader itself returns the optional.
    return std::array<Field, 42>{
        required("tool", e.tool, &tool_from_value),
        required("edit_mode", e.edit_mode, &edit_mode_from_value),
        required("selection", e.selection, &range_from_value),
        required<U64List>("selected_tracks", e.selected_tracks, &u64_list_from_value_array),
        defaulted<U64List>("selected_clips", e.selected_clips, &u64_list_from_value_array),
        defaulted<U64List>("selected_sources", e.selected_sources, &u64_list_from_value_array),
        required("playhead", e.playhead),
        required("grid", e.grid, &grid_value_from_value),
        required("nudge", e.nudge, &grid_value_from_value),
        defaulted("grid_lines", e.grid_lines),
        required("main_counter", e.main_counter, &time_format_from_value),
        optional_field("sub_counter", e.sub_counter, &time_format_from_value),
        required("zoom", e.zoom, &zoom_state_from_value),
        optional_field("zoom_toggle", e.zoom_toggle, &zoom_toggle_from_value),
        required("rulers", e.rulers, &string_list_from_array),
        required("link_timeline_edit", e.link_timeline_edit),
        required("link_track_edit", e.link_track_edit),
        required("insertion_follows_playback", e.insertion_follows_playback),
        required("loop_playback", e.loop_playback),
        required("pre_post_roll", e.pre_post_roll),
        required("pre_roll", e.pre_roll),
        required("post_roll", e.post_roll),
        required("tab_to_transient", e.tab_to_transient),
        required("automation_follows_edit", e.automation_follows_edit),
        required("markers_follow_edit", e.markers_follow_edit),
        required("layered_editing", e.layered_editing),
        required("mirrored_midi", e.mirrored_midi),
        required("click", e.click),
        required("countoff", e.countoff),
        required("countoff_bars", e.countoff_bars),
        required("midi_merge", e.midi_merge),
        required("record_mode", e.record_mode),
        required("loop_record", e.loop_record),
        required("live_punch", e.live_punch),
        required("scrolling", e.scrolling),
        required("solo_mode", e.solo_mode),
        required("pre_fader_metering", e.pre_fader_metering),
        required("delay_compensation", e.delay_compensation),
        required("keyboard_focus", e.keyboard_focus),
        required("timeline_selection", e.timeline_selection, &range_from_value),
        defaulted("flags", e.flags, &string_set_from_array),
        defaulted("values", e.values, &number_map_from_object),
    };
  });
}

namespace {

// An adapter: list_of wants a function that returns a ReadResult, while read_into fills an object
// that already exists and returns only a status.
ReadResult<KeySignature> key_signature_from_value(const JsonValue& v) {
  KeySignature pair;
  auto s = json::read_into(v, pair);
  if (!s) return fail(std::move(s.error()));
  return pair;
}

}  // namespace

// Gives the list a plain function name, so session_from_value can pass it as the reader of
// "key_signatures" while the element reader stays private to this namespace.
ReadResult<std::vector<KeySignature>> read_key_signatures(const JsonValue& v) {
  return list_of<KeySignature, &key_signature_from_value>(v);
}

ReadResult<std::map<std::uint64_t, Sequence>> read_midi_originals(const JsonValue& v) {
  std::map<std::uint64_t, Sequence> originals;
  // JSON object keys are strings, so for_each_u64_member hands the id over as a number: the key
  // "42" arrives as 42.
  auto s = json::for_each_u64_member(v, "a map", [&](std::uint64_t id, const JsonValue& e) -> Status {
    auto sequence = sequence_from_value(e);
    // A sequence that fails to read makes the callback return its error. This comes back through
    // s, and the sequences gathered so far are discarded with the local map.
    if (!sequence) return fail(std::move(sequence.error()));
    // If an id came twice, the later sequence would replace the earlier one. The sequence is moved
    // because it holds two lists that may be long.
    originals.insert_or_assign(id, std::move(*sequence));
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return originals;
}

ReadResult<Session> session_from_value(const JsonValue& v) {
  Session session;
  // Empties the tempo map and the output list that a newly constructed Session may bring along, so
  // that reading begins without them. Both keys are required below, so a session that loads takes
  // them from its record.
  session.tempo = {};
  session.outputs.clear();
  // The top of the reader tree: tracks lead to playlists, clips and clip contents, while the edit
  // state leads to grids, ranges and zoom. Only key_signatures, videos, comments and
  // midi_originals may be absent, and these then keep what Session starts with.
  return read_struct(v, "Session", std::move(session), [](Session& s) {
    return std::array<Field, 19>{
        required("format_version", s.format_version),
        required("name", s.name),
        required("sample_rate", s.sample_rate),
        required("bit_depth", s.bit_depth, &bit_depth_from_value),
        required("frame_rate", s.frame_rate, &frame_rate_from_value),
        required("timecode_start", s.timecode_start),
        required("tempo", s.tempo, &tempo_map_from_value),
        defaulted("key_signatures", s.key_signatures, &read_key_signatures),
        required("tracks", s.tracks, &list_of<Track, &track_from_value>),
        required("sources", s.sources, &list_of<Source, &source_from_value>),
        defaulted("videos", s.videos, &list_of<VideoSource, &video_source_from_value>),
        required("busses", s.busses, &list_of<Bus, &bus_from_value>),
        required("outputs", s.outputs, &list_of<OutputPath, &output_path_from_value>),
        required("markers", s.markers, &list_of<MemoryLocation, &memory_location_from_value>),
        required("groups", s.groups, &list_of<Group, &group_from_value>),
        required("edit", s.edit, &edit_state_from_value),
        required("next_id", s.next_id),
        defaulted("comments", s.comments),
        defaulted("midi_originals", s.midi_originals, &read_midi_originals),
    };
  });
}

}  // namespace ostrel::model
