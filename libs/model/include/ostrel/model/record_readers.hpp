// Readers of the session's records out of a parsed JSON value.
//
// Every record reads from an object keyed by field name (keys matched
// exactly, visited in ascending byte order, unknown keys skipped, missing
// keys defaulted or refused in declared order) or from an array of its
// field values in declared order (only a tail of defaulted fields may be
// left out). Enums read from a string (variants without data) or from an
// object with exactly one member named after the variant. The first error
// ends the read; its text names neither the key nor the record, callers put
// their own prefix before it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::model {

using JsonValue = nlohmann::json;
template <class T>
using ReadResult = json::Result<T>;

// Enums.
ReadResult<BitDepthSetting> bit_depth_from_value(const JsonValue& v);
ReadResult<timebase::FrameRate> frame_rate_from_value(const JsonValue& v);
ReadResult<FileFormat> file_format_from_value(const JsonValue& v);
ReadResult<TrackKind> track_kind_from_value(const JsonValue& v);
// Current form, or the legacy bare `Fit` (read as Medium); otherwise
// "data did not match any variant of untagged enum TrackHeightRepr".
ReadResult<TrackHeight> track_height_from_value(const JsonValue& v);
ReadResult<ChannelFormat> channel_format_from_value(const JsonValue& v);
ReadResult<Route> route_from_value(const JsonValue& v);
ReadResult<AutomationMode> automation_mode_from_value(const JsonValue& v);
ReadResult<AutoParam> auto_param_from_value(const JsonValue& v);
ReadResult<ClipContent> clip_content_from_value(const JsonValue& v);
ReadResult<FadeShape> fade_shape_from_value(const JsonValue& v);
ReadResult<MarkerKind> marker_kind_from_value(const JsonValue& v);
ReadResult<CtrlKind> ctrl_kind_from_value(const JsonValue& v);
ReadResult<Tool> tool_from_value(const JsonValue& v);
ReadResult<EditMode> edit_mode_from_value(const JsonValue& v);
ReadResult<timebase::TimeFormat> time_format_from_value(const JsonValue& v);
ReadResult<timebase::GridValue> grid_value_from_value(const JsonValue& v);
ReadResult<timebase::NoteValue> note_value_from_value(const JsonValue& v);

// Small values.
// Three u8 (red, green, blue): "an array of length 3".
ReadResult<Rgb> color_from_value(const JsonValue& v);
// Null gives none.
ReadResult<std::optional<Rgb>> option_color_from_value(const JsonValue& v);

// Timeline records.
ReadResult<Range> range_from_value(const JsonValue& v);
ReadResult<AutomationPoint> automation_point_from_value(const JsonValue& v);
ReadResult<AutomationLane> automation_lane_from_value(const JsonValue& v);
ReadResult<Fade> fade_from_value(const JsonValue& v);
ReadResult<Clip> clip_from_value(const JsonValue& v);

// Mixer records. `Insert` keeps only parameters that are finite as 32-bit
// floats (null and overflowing values are dropped without an error).
ReadResult<SurroundPan> surround_pan_from_value(const JsonValue& v);
ReadResult<Bus> bus_from_value(const JsonValue& v);
ReadResult<OutputPath> output_path_from_value(const JsonValue& v);
ReadResult<Insert> insert_from_value(const JsonValue& v);
ReadResult<SendSlot> send_slot_from_value(const JsonValue& v);
ReadResult<Mixer> mixer_from_value(const JsonValue& v);
// An insert's parameters as read, in name order: those with a value that
// stays finite as a 32-bit float, as that float.
std::vector<std::pair<std::string, float>> finite_param_entries(
    const std::map<std::string, std::optional<double>>& params);

// Track records.
ReadResult<Playlist> playlist_from_value(const JsonValue& v);
ReadResult<Track> track_from_value(const JsonValue& v);

// Source, marker, group and zoom records.
ReadResult<Source> source_from_value(const JsonValue& v);
ReadResult<VideoSource> video_source_from_value(const JsonValue& v);
ReadResult<MemoryLocation> memory_location_from_value(const JsonValue& v);
ReadResult<Group> group_from_value(const JsonValue& v);
ReadResult<ZoomState> zoom_state_from_value(const JsonValue& v);
ReadResult<ZoomToggle> zoom_toggle_from_value(const JsonValue& v);

// Edit state, tempo and MIDI records.
ReadResult<EditState> edit_state_from_value(const JsonValue& v);
ReadResult<timebase::TempoEvent> tempo_event_from_value(const JsonValue& v);
ReadResult<timebase::MeterEvent> meter_event_from_value(const JsonValue& v);
ReadResult<timebase::TempoMap> tempo_map_from_value(const JsonValue& v);
ReadResult<Note> note_from_value(const JsonValue& v);
ReadResult<CtrlEvent> ctrl_event_from_value(const JsonValue& v);
ReadResult<Sequence> sequence_from_value(const JsonValue& v);

// The option store's containers and id lists.
// Five numbers: "an array of length 5".
ReadResult<std::array<double, 5>> zoom_presets_from_array(const JsonValue& v);
// Strings in ascending byte order, repeats kept once.
ReadResult<std::set<std::string>> string_set_from_array(const JsonValue& v);
// Every value a number (null refused), keys in ascending byte order.
ReadResult<std::map<std::string, double>> number_map_from_object(const JsonValue& v);
ReadResult<std::vector<std::string>> string_list_from_array(const JsonValue& v);
ReadResult<std::vector<std::uint64_t>> u64_list_from_value_array(const JsonValue& v);
// Pairs of a sample position and a key name.
ReadResult<std::vector<KeySignature>> read_key_signatures(const JsonValue& v);
// Keys are ids in decimal ("12"); values are sequences. Ordered by id.
ReadResult<std::map<std::uint64_t, Sequence>> read_midi_originals(const JsonValue& v);

// The whole session record (object or array form). Its caller checks
// `format_version` first; nothing is normalised or checked across records.
ReadResult<Session> session_from_value(const JsonValue& v);

}  // namespace ostrel::model
