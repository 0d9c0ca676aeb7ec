/*
 * Converts model, timebase and dsp values to the JSON forms used by the engine. Small converters
 * handle one value each, larger ones such as mixer_to_value and edit_state_to_json are assembled
 * from them, and the slice functions apply an element converter through array_of. Variants without
 * data become plain strings, while variants with data become an object whose single key names the
 * variant. NaN and infinity become null wherever number_or_null is used. The converters keep no
 * state, so they can be called in any order.
 */
#include "ostrel/engine/json_forms.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/json/record.hpp"
#include "ostrel/model/record_readers.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// Shared loop behind the slice functions: converts the items in order and gives one element per
// item. Starting from Json::array() matters for empty input, which must give [] and not the null
// of a default Json.
template <class T, class F>
Json array_of(std::span<const T> items, F&& each) {
  Json a = Json::array();
  // Json itself has no reserve, so the underlying array is reached by reference to allocate once
  // for the known size.
  a.get_ref<Json::array_t&>().reserve(items.size());
  for (const auto& item : items) a.push_back(each(item));
  return a;
}

Json str(std::string_view s) { return Json(std::string(s)); }

// Builds the form for a variant that carries data, such as {"Bus": 3} for a route to bus 3.
Json one_key(std::string_view key, Json value) {
  Json o = Json::object();
  o[std::string(key)] = std::move(value);
  return o;
}

// Indexed by the numeric value of model::AutomationMode in automation_mode_to_json, so the order
// must follow the enum.
constexpr std::string_view kAutomationModes[] = {"Off", "Read", "Touch", "Latch", "TouchLatch", "Write", "Trim"};

}  // namespace

// JSON has no way to write NaN or infinity, so a level of minus infinity dB, for example, becomes
// null. Readers must therefore accept null for these fields.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// Widening to double is exact but exposes the float's rounding: 0.1f is written as about
// 0.10000000149, not 0.1.
Json number_or_null(float v) { return number_or_null(static_cast<double>(v)); }

// A path can hold bytes that are not valid UTF-8, and the JSON library throws when such a string
// is serialized with its default settings. Checking here turns that into an error value the caller
// can report.
tl::expected<Json, std::string> path_to_json(const std::filesystem::path& p) {
  if (platform::utf8_error(p.native())) return tl::unexpected(std::string("path contains invalid UTF-8 characters"));
  return Json(p.native());
}

// The mode must be one of the seven in the table, values 0 to 6, because it is used directly as an
// index.
Json automation_mode_to_json(model::AutomationMode mode) {
  return str(kAutomationModes[static_cast<std::size_t>(mode)]);
}

Json automation_point_to_json(const model::AutomationPoint& point) {
  Json o = Json::object();
  o["at"] = point.at;
  o["value"] = number_or_null(point.value);
  return o;
}

// Finds the candidate position closest to target, starting from the best distance and position
// known so far. Passing the result back in as best lets several lists be searched in turn. With
// target 100, best {5, 95} and candidate positions 90 and 103, the distances are 10 and 3, so the
// result is {3, 103}.
std::pair<std::uint64_t, std::int64_t> nearest_position(std::int64_t target, std::span<const std::int64_t> positions,
                                                        std::span<const std::size_t> candidates,
                                                        std::pair<std::uint64_t, std::int64_t> best) {
  for (std::size_t index : candidates) {
    // Candidates are indexes into positions; one past the end is ignored, not treated as an error.
    if (index >= positions.size()) continue;
    std::int64_t pos = positions[index];
    // The distance of two int64 values always fits in uint64.
    std::uint64_t d = target >= pos ? static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(pos)
                                    : static_cast<std::uint64_t>(pos) - static_cast<std::uint64_t>(target);
    // The strict comparison keeps the earlier find on a tie, so a candidate has to be closer than
    // best to replace it. If no candidate is, best is returned unchanged.
    if (d < best.first) best = {d, pos};
  }
  return best;
}

std::string_view plugin_category_name(dsp::PluginCategory c) { return dsp::category_text(c); }

std::string_view param_unit_name(dsp::ParamUnit u) { return dsp::unit_name(u); }

// Named heights are plain strings. A height with a payload becomes an object with the name as key
// and the pixel value as content, so readers must handle both shapes.
Json track_height_to_json(const model::TrackHeight& h) {
  auto name = model::track_height_name(h.kind);
  if (h.has_payload()) return one_key(name, Json(h.pixels_value));
  return str(name);
}

Json marker_kind_to_json(model::MarkerKind k) { return str(model::marker_kind_name(k)); }
Json bit_depth_to_json(model::BitDepthSetting d) { return str(model::bit_depth_name(d)); }
Json edit_mode_to_json(model::EditMode m) { return str(model::edit_mode_name(m)); }
Json tool_to_json(model::Tool t) { return str(model::tool_name(t)); }
Json time_format_to_json(timebase::TimeFormat f) { return str(timebase::time_format_name(f)); }
Json note_value_to_json(timebase::NoteValue v) { return str(timebase::note_value_name(v)); }

// The single key tells the reader which unit applies. This matters for Frames and Samples, which
// both take their number from count: a count of 10 gives {"Frames": 10} or {"Samples": 10}.
Json grid_value_to_json(const timebase::GridValue& g) {
  using Tag = timebase::GridValue::Tag;
  switch (g.tag) {
    case Tag::Note: {
      Json fields = Json::object();
      fields["value"] = note_value_to_json(g.note);
      fields["dotted"] = g.dotted;
      fields["triplet"] = g.triplet;
      return one_key("Note", std::move(fields));
    }
    case Tag::Seconds: return one_key("Seconds", number_or_null(g.seconds));
    case Tag::Frames: return one_key("Frames", Json(g.count));
    case Tag::Samples: return one_key("Samples", Json(g.count));
  }
  // Reached only for a tag outside the enumerators handled above.
  return Json(nullptr);
}

// Describes a plugin parameter with its range, default, unit and choices. A parameter without
// choices gets an empty array, so the key is present either way.
Json param_info_to_json(const dsp::ParamInfo& p) {
  Json o = Json::object();
  o["id"] = str(p.id);
  o["name"] = str(p.name);
  o["min"] = number_or_null(p.min);
  o["max"] = number_or_null(p.max);
  o["default"] = number_or_null(p.default_value);
  o["unit"] = str(param_unit_name(p.unit));
  // Any taper other than Log is written as "Linear", so a further taper kind would need its own
  // case here.
  o["taper"] = p.taper == dsp::ParamTaper::Log ? "Log" : "Linear";
  o["choices"] = array_of(p.choices, [](std::string_view c) { return str(c); });
  return o;
}

Json tempo_event_to_json(const timebase::TempoEvent& e) {
  Json o = Json::object();
  o["tick"] = e.tick;
  o["bpm"] = number_or_null(e.bpm);
  return o;
}

Json meter_event_to_json(const timebase::MeterEvent& e) {
  Json o = Json::object();
  o["tick"] = e.tick;
  o["numerator"] = e.numerator;
  o["denominator"] = e.denominator;
  return o;
}

Json zoom_preset_to_json(const std::array<double, 5>& presets) {
  // The span is spelled out because the template cannot deduce its element type from a std::array.
  return array_of(std::span<const double>(presets), [](double v) { return number_or_null(v); });
}

Json zoom_state_to_json(const model::ZoomState& z) {
  Json o = Json::object();
  o["samples_per_px"] = number_or_null(z.samples_per_px);
  o["scroll"] = z.scroll;
  o["waveform_zoom"] = number_or_null(z.waveform_zoom);
  o["presets"] = zoom_preset_to_json(z.presets);
  return o;
}

// Written as a two-element array, [track id, height]. The id stays a number this way, whereas as
// an object key it would have to be a string.
Json track_height_entry_to_json(const std::pair<std::uint64_t, model::TrackHeight>& entry) {
  return Json::array({Json(entry.first), track_height_to_json(entry.second)});
}

// Holds the zoom values together with a list of track heights, each in the pair form of
// track_height_entry_to_json.
Json zoom_toggle_to_json(const model::ZoomToggle& z) {
  Json o = Json::object();
  o["samples_per_px"] = number_or_null(z.samples_per_px);
  o["scroll"] = z.scroll;
  o["heights"] = track_heights_to_json(z.heights);
  return o;
}

Json range_to_value(const model::Range& r) {
  Json o = Json::object();
  o["start"] = r.start;
  o["end"] = r.end;
  return o;
}

// Writes the complete editing state with a fixed set of keys. The optional sub_counter and
// zoom_toggle become null when unset instead of being left out, so a reader can tell "not set"
// from an unknown key.
Json edit_state_to_json(const model::EditState& e) {
  Json o = Json::object();
  o["tool"] = tool_to_json(e.tool);
  o["edit_mode"] = edit_mode_to_json(e.edit_mode);
  o["selection"] = range_to_value(e.selection);
  o["selected_tracks"] = u64_slice_to_json(e.selected_tracks);
  o["selected_clips"] = u64_slice_to_json(e.selected_clips);
  o["selected_sources"] = u64_slice_to_json(e.selected_sources);
  o["playhead"] = e.playhead;
  // Uses the structured form with the unit as key, not the display label that inspect_session
  // gives for the same value.
  o["grid"] = grid_value_to_json(e.grid);
  o["nudge"] = grid_value_to_json(e.nudge);
  o["grid_lines"] = e.grid_lines;
  o["main_counter"] = time_format_to_json(e.main_counter);
  o["sub_counter"] = e.sub_counter ? time_format_to_json(*e.sub_counter) : Json(nullptr);
  o["zoom"] = zoom_state_to_json(e.zoom);
  o["zoom_toggle"] = e.zoom_toggle ? zoom_toggle_to_json(*e.zoom_toggle) : Json(nullptr);
  o["rulers"] = string_slice_to_json(e.rulers);
  o["link_timeline_edit"] = e.link_timeline_edit;
  o["link_track_edit"] = e.link_track_edit;
  o["insertion_follows_playback"] = e.insertion_follows_playback;
  o["loop_playback"] = e.loop_playback;
  o["pre_post_roll"] = e.pre_post_roll;
  o["pre_roll"] = e.pre_roll;
  o["post_roll"] = e.post_roll;
  o["tab_to_transient"] = e.tab_to_transient;
  o["automation_follows_edit"] = e.automation_follows_edit;
  o["markers_follow_edit"] = e.markers_follow_edit;
  o["layered_editing"] = e.layered_editing;
  o["mirrored_midi"] = e.mirrored_midi;
  o["click"] = e.click;
  o["countoff"] = e.countoff;
  o["countoff_bars"] = e.countoff_bars;
  o["midi_merge"] = e.midi_merge;
  o["record_mode"] = e.record_mode;
  o["loop_record"] = e.loop_record;
  o["live_punch"] = e.live_punch;
  o["scrolling"] = e.scrolling;
  o["solo_mode"] = e.solo_mode;
  o["pre_fader_metering"] = e.pre_fader_metering;
  o["delay_compensation"] = e.delay_compensation;
  o["keyboard_focus"] = e.keyboard_focus;
  o["timeline_selection"] = range_to_value(e.timeline_selection);
  o["flags"] = string_set_to_json(e.flags);
  o["values"] = f64_map_to_json(e.values);
  return o;
}

// Written as the pair [at, value], while automation points are objects with "at" and "value" keys;
// the two forms are not interchangeable.
Json gain_point_to_json(const model::GainPoint& p) { return Json::array({Json(p.at), number_or_null(p.value)}); }

Json transport_state_to_json(const TransportStatus& t) {
  Json o = Json::object();
  o["playing"] = t.playing;
  o["recording"] = t.recording;
  o["position"] = t.position;
  return o;
}

Json surround_pan_to_value(const model::SurroundPan& p) {
  Json o = Json::object();
  o["x"] = number_or_null(p.x);
  o["y"] = number_or_null(p.y);
  o["z"] = number_or_null(p.z);
  o["divergence"] = number_or_null(p.divergence);
  o["center"] = number_or_null(p.center);
  o["lfe_db"] = number_or_null(p.lfe_db);
  return o;
}

// None and Main are plain strings, while Bus and Hardware carry their number, as in {"Bus": 3}. A
// kind outside the enumerators falls through to "None".
Json route_to_value(const model::Route& r) {
  using Kind = model::Route::Kind;
  switch (r.kind) {
    case Kind::None: return "None";
    case Kind::Main: return "Main";
    case Kind::Bus: return one_key("Bus", Json(r.bus));
    case Kind::Hardware: return one_key("Hardware", Json(r.hardware));
  }
  return "None";
}

// Ambisonic formats are identified by their order, so order 3 gives {"Ambisonics": 3}; other
// formats are identified by the layout name alone.
Json channel_format_to_value(const model::ChannelFormat& f) {
  if (f.is_ambisonics()) return one_key("Ambisonics", Json(f.order));
  return str(model::ChannelFormat::layout_name(f.layout));
}

Json bus_to_value(const model::Bus& b) {
  Json o = Json::object();
  o["id"] = b.id;
  o["name"] = b.name;
  o["format"] = channel_format_to_value(b.format);
  return o;
}

Json output_path_to_value(const model::OutputPath& p) {
  Json o = Json::object();
  o["name"] = p.name;
  o["first_channel"] = p.first_channel;
  o["format"] = channel_format_to_value(p.format);
  return o;
}

// Gives the whole insert, unlike insert_slot_json, which is a summary for queries and adds the
// slot number.
Json insert_to_value(const model::Insert& i) {
  Json o = Json::object();
  o["plugin"] = i.plugin;
  o["params"] = f32_map_to_json(i.params);
  o["bypass"] = i.bypass;
  o["active"] = i.active;
  o["preset"] = i.preset;
  // State and sample are left out when unset, in contrast to the optional fields elsewhere in
  // these converters, which are written as null. Readers have to test whether these two keys
  // exist.
  if (i.state) o["state"] = *i.state;
  if (i.sample) o["sample"] = *i.sample;
  return o;
}

// Carries no slot number, because send_slots_to_json preserves the slot by its position in the
// array.
Json send_slot_to_value(const model::SendSlot& s) {
  Json o = Json::object();
  o["target"] = route_to_value(s.target);
  o["level_db"] = number_or_null(s.level_db);
  o["pan"] = number_or_null(s.pan);
  o["mute"] = s.mute;
  o["pre_fader"] = s.pre_fader;
  o["follow_main_pan"] = s.follow_main_pan;
  o["surround"] = s.surround ? surround_pan_to_value(*s.surround) : Json(nullptr);
  return o;
}

// Gathers the full channel strip from the smaller converters. An unset vca or surround is null,
// and empty insert and send slots stay in their arrays as null.
Json mixer_to_value(const model::Mixer& m) {
  Json o = Json::object();
  o["volume_db"] = number_or_null(m.volume_db);
  o["pan"] = f32_slice_to_json(m.pan);
  o["mute"] = m.mute;
  o["solo"] = m.solo;
  o["solo_safe"] = m.solo_safe;
  o["record_arm"] = m.record_arm;
  o["input_monitor"] = m.input_monitor;
  o["phase_invert"] = m.phase_invert;
  o["input"] = route_to_value(m.input);
  o["output"] = route_to_value(m.output);
  o["inserts"] = insert_slots_to_json(m.inserts);
  o["sends"] = send_slots_to_json(m.sends);
  o["automation_mode"] = automation_mode_to_json(m.automation_mode);
  o["trim_db"] = number_or_null(m.trim_db);
  o["vca"] = m.vca ? Json(*m.vca) : Json(nullptr);
  o["surround"] = m.surround ? surround_pan_to_value(*m.surround) : Json(nullptr);
  return o;
}

// Goes the other way, from JSON to a route; parsing and error reporting are left to the model's
// reader.
json::Result<model::Route> route_from_value_engine(const Json& value) { return model::route_from_value(value); }

// Creates an insert that is active from the start. Fields not assigned here, such as params, keep
// the defaults of model::Insert, and the preset is a display text, not the name of a stored
// preset.
model::Insert new_insert(std::string_view plugin) {
  model::Insert insert;
  insert.plugin = std::string(plugin);
  insert.preset = "<default settings>";
  insert.active = true;
  return insert;
}

Json note_to_value(const model::Note& n) {
  Json o = Json::object();
  o["channel"] = n.channel;
  o["length"] = n.length;
  o["pitch"] = n.pitch;
  o["release_velocity"] = n.release_velocity;
  o["start"] = n.start;
  o["velocity"] = n.velocity;
  return o;
}

// Copies the values into a new array, so the result does not depend on the span after the call.
Json json_array_from_values(std::span<const Json> values) {
  return array_of(values, [](const Json& v) { return v; });
}
Json u64_slice_to_json(std::span<const std::uint64_t> v) {
  return array_of(v, [](std::uint64_t x) { return Json(x); });
}
Json u32_slice_to_json(std::span<const std::uint32_t> v) {
  return array_of(v, [](std::uint32_t x) { return Json(x); });
}
Json i64_slice_to_json(std::span<const std::int64_t> v) {
  return array_of(v, [](std::int64_t x) { return Json(x); });
}
// A non-finite entry becomes null but keeps its place, so channel positions in a pan list do not
// shift: 0.5 followed by NaN gives [0.5, null].
Json f32_slice_to_json(std::span<const float> v) {
  return array_of(v, [](float x) { return number_or_null(x); });
}
Json string_slice_to_json(std::span<const std::string> v) {
  return array_of(v, [](const std::string& s) { return Json(s); });
}
Json str_slice_to_json(std::span<const std::string_view> v) {
  return array_of(v, [](std::string_view s) { return str(s); });
}
// A std::set is walked in sorted order, so equal sets give the same array regardless of the order
// of insertion.
Json string_set_to_json(const std::set<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
// A non-finite value keeps its key and is written as null, so the set of names in the map is
// preserved.
Json f64_map_to_json(const std::map<std::string, double>& v) {
  Json o = Json::object();
  for (const auto& [k, x] : v) o[k] = number_or_null(x);
  return o;
}
Json f32_map_to_json(const std::map<std::string, float>& v) {
  Json o = Json::object();
  for (const auto& [k, x] : v) o[k] = number_or_null(x);
  return o;
}
// An empty slot becomes null instead of being skipped, so the array index is the slot number.
// Slots holding A, nothing and B give three elements with null in the middle; dropping the null
// would move B from slot 2 to slot 1.
Json insert_slots_to_json(std::span<const std::optional<model::Insert>> slots) {
  return array_of(slots, [](const std::optional<model::Insert>& s) { return s ? insert_to_value(*s) : Json(nullptr); });
}
// Keeps empty slots as null for the same reason as the inserts: the position is the only record of
// the slot number.
Json send_slots_to_json(std::span<const std::optional<model::SendSlot>> slots) {
  return array_of(slots,
                  [](const std::optional<model::SendSlot>& s) { return s ? send_slot_to_value(*s) : Json(nullptr); });
}
Json automation_points_to_json(std::span<const model::AutomationPoint> p) {
  return array_of(p, automation_point_to_json);
}
Json notes_to_json(std::span<const model::Note> n) { return array_of(n, note_to_value); }
Json gain_points_to_json(std::span<const model::GainPoint> p) { return array_of(p, gain_point_to_json); }
Json track_heights_to_json(std::span<const std::pair<std::uint64_t, model::TrackHeight>> h) {
  return array_of(h, track_height_entry_to_json);
}
Json param_infos_to_json(std::span<const dsp::ParamInfo> p) { return array_of(p, param_info_to_json); }
Json tempo_events_to_json(std::span<const timebase::TempoEvent> e) { return array_of(e, tempo_event_to_json); }
Json meter_events_to_json(std::span<const timebase::MeterEvent> e) { return array_of(e, meter_event_to_json); }
Json buses_to_json(std::span<const model::Bus> b) { return array_of(b, bus_to_value); }
Json output_paths_to_json(std::span<const model::OutputPath> o) { return array_of(o, output_path_to_value); }

// Appends one row per menu and leaves rows already in the vector untouched, so the caller can
// collect several tables in one list. The first count of each pair is written as "implemented" and
// the second as "total": "Edit" with {3, 5} gives implemented 3 and total 5. Rows follow the map's
// key order, sorted by menu name.
void parity_menu_rows(const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& counts,
                      std::vector<Json>& rows) {
  for (const auto& [menu, c] : counts) {
    Json o = Json::object();
    o["implemented"] = c.first;
    o["menu"] = menu;
    o["total"] = c.second;
    rows.push_back(std::move(o));
  }
}

}  // namespace ostrel::engine
