#pragma once
// JSON forms of the engine's results: enums as their variant names, records
// as objects (keys come out sorted), 32-bit floats widened, non-finite
// numbers as null, integers exact.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/model/automation.hpp"
#include "ostrel/model/bus.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/edit_state.hpp"
#include "ostrel/model/memory_location.hpp"
#include "ostrel/model/midi_sequence.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/model/route.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;
struct TransportStatus;

// Numbers: null when not finite.
Json number_or_null(double v);
Json number_or_null(float v);

// A path as text; fails when it is not valid UTF-8.
tl::expected<Json, std::string> path_to_json(const std::filesystem::path& p);

// Automation values and the nearest-position rule.
Json automation_mode_to_json(model::AutomationMode mode);
Json automation_point_to_json(const model::AutomationPoint& point);
// The closer of positions[candidates...] to `target`; ties keep `best`.
std::pair<std::uint64_t, std::int64_t> nearest_position(std::int64_t target, std::span<const std::int64_t> positions,
                                                        std::span<const std::size_t> candidates,
                                                        std::pair<std::uint64_t, std::int64_t> best);

// Enums.
std::string_view plugin_category_name(dsp::PluginCategory c);
std::string_view param_unit_name(dsp::ParamUnit u);
Json track_height_to_json(const model::TrackHeight& h);
Json marker_kind_to_json(model::MarkerKind k);
Json bit_depth_to_json(model::BitDepthSetting d);
Json edit_mode_to_json(model::EditMode m);
Json tool_to_json(model::Tool t);
Json time_format_to_json(timebase::TimeFormat f);
Json note_value_to_json(timebase::NoteValue v);
Json grid_value_to_json(const timebase::GridValue& g);

// Records.
Json param_info_to_json(const dsp::ParamInfo& p);
Json tempo_event_to_json(const timebase::TempoEvent& e);
Json meter_event_to_json(const timebase::MeterEvent& e);
Json zoom_preset_to_json(const std::array<double, 5>& presets);
Json zoom_state_to_json(const model::ZoomState& z);
Json zoom_toggle_to_json(const model::ZoomToggle& z);
Json edit_state_to_json(const model::EditState& e);
Json track_height_entry_to_json(const std::pair<std::uint64_t, model::TrackHeight>& entry);
Json gain_point_to_json(const model::GainPoint& p);
Json transport_state_to_json(const TransportStatus& t);
Json range_to_value(const model::Range& r);
Json surround_pan_to_value(const model::SurroundPan& p);
Json route_to_value(const model::Route& r);
Json channel_format_to_value(const model::ChannelFormat& f);
Json bus_to_value(const model::Bus& b);
Json output_path_to_value(const model::OutputPath& o);
Json insert_to_value(const model::Insert& i);
Json send_slot_to_value(const model::SendSlot& s);
Json mixer_to_value(const model::Mixer& m);
// A route back from its value: "None", "Main", {"Bus": id}, {"Hardware":
// name}, with the session file's reader texts.
json::Result<model::Route> route_from_value_engine(const Json& value);
// A fresh insert of a plug-in: active, not bypassed, no parameters, the
// preset "<default settings>", no state and no sample.
model::Insert new_insert(std::string_view plugin);
Json note_to_value(const model::Note& n);

// Arrays, in source order.
Json json_array_from_values(std::span<const Json> values);
Json u64_slice_to_json(std::span<const std::uint64_t> values);
Json u32_slice_to_json(std::span<const std::uint32_t> values);
Json i64_slice_to_json(std::span<const std::int64_t> values);
Json f32_slice_to_json(std::span<const float> values);
Json string_slice_to_json(std::span<const std::string> values);
Json str_slice_to_json(std::span<const std::string_view> values);
Json string_set_to_json(const std::set<std::string>& values);
Json f64_map_to_json(const std::map<std::string, double>& values);
Json f32_map_to_json(const std::map<std::string, float>& values);
Json insert_slots_to_json(std::span<const std::optional<model::Insert>> slots);
Json send_slots_to_json(std::span<const std::optional<model::SendSlot>> slots);
Json automation_points_to_json(std::span<const model::AutomationPoint> points);
Json notes_to_json(std::span<const model::Note> notes);
Json gain_points_to_json(std::span<const model::GainPoint> points);
Json track_heights_to_json(std::span<const std::pair<std::uint64_t, model::TrackHeight>> heights);
Json param_infos_to_json(std::span<const dsp::ParamInfo> params);
Json tempo_events_to_json(std::span<const timebase::TempoEvent> events);
Json meter_events_to_json(std::span<const timebase::MeterEvent> events);
Json buses_to_json(std::span<const model::Bus> buses);
Json output_paths_to_json(std::span<const model::OutputPath> outputs);

// The per-menu rows of the parity report: one {implemented, menu, total}
// per menu, in ascending byte order of the menu names.
void parity_menu_rows(const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& counts,
                      std::vector<Json>& rows);

}  // namespace ostrel::engine
