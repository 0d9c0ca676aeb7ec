// The setup group: the Setup menu's settings stores (audio engine, disk,
// peripherals, click, MIDI, transcription, timecode and sync offsets), the
// I/O setup of busses and output paths, the Options toggles that keep one
// flag each, destructive-punch preparation and the import of tracks from
// another session file. A settings command applies what it is given and
// answers the settings as they stand, so calling it bare reads them.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "groups.hpp"
#include "import_session_data.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/text.hpp"
#include "spec_row.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using model::EditState;

// Returns the bare error, so callers wrap it in tl::unexpected themselves.
CommandError bad(std::string_view id, std::string message) {
  return CommandError::bad_params(std::string(id), std::move(message));
}

// The pointer refers into `params` and is good only as long as that object lives. A key that is
// present with a null value gives a pointer to that null, not nullptr, so it still counts as
// given.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A value of another type reads as absent: the string "true" or the number 1 changes nothing and
// raises no error.
std::optional<bool> bool_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// Absent, non-numeric and non-finite values all read as nothing, so callers can clamp and multiply
// the result without testing for NaN.
std::optional<double> finite_number(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// A flag is on by being in the set and off by being absent; no "false" is stored, so a flag that
// was never set and one switched off look the same.
void set_flag(EditState& edit, std::string_view key, bool on) {
  if (on) {
    edit.flags.insert(std::string(key));
  } else {
    edit.remove_flag(key);
  }
}

// A stored value option when it is there and finite.
std::optional<double> stored_value(const EditState& edit, const std::string& key) {
  auto it = edit.values.find(key);
  if (it == edit.values.end() || !std::isfinite(it->second)) return std::nullopt;
  return it->second;
}

// ---- Options toggles -------------------------------------------------------

struct Toggle {
  std::string_view id;
  std::string_view label;
  // The flag the option is stored under. It need not equal the command id, and in two rows of the
  // table it does not, so neither can be derived from the other.
  std::string_view key;
};

// The position of a row matters only at compile time, where it selects the handler made for it. A
// new option needs just a new row, as the registration below takes its count from the table.
constexpr Toggle kToggles[] = {
    {"options.destructive_punch", "Overwrite Punch", "options.destructive_punch"},
    {"options.transport_online", "Transport Online", "options.transport_online"},
    {"options.dynamic_transport", "Dynamic Transport", "options.dynamic_transport"},
    {"options.marker_target_follows_selection", "Marker Target Follows First Selected Track",
     "options.marker_target_follows_first_selected_track"},
    {"options.midi_thru", "MIDI Thru", "options.midi_thru"},
    {"options.auto_spot_clips", "Auto-Spot Clips", "options.auto_spot_clips"},
    {"options.keyboard_lock", "Edit/Tool Mode Keyboard Lock", "options.edit_tool_mode_keyboard_lock"},
    {"options.calibration_mode", "Calibration Mode", "options.calibration_mode"},
    {"options.midi_live_mode", "MIDI Live Mode", "options.midi_live_mode"},
    {"options.low_latency_monitoring", "Low Latency Monitoring", "options.low_latency_monitoring"},
};

// One function is made for each table index, because a command row takes a plain function pointer
// that cannot carry the key with it.
template <std::size_t I>
CommandResult toggle_handler(Engine& engine, const Json& params) {
  return toggle_flag_option(engine, params, kToggles[I].key);
}

// The comma fold adds one row for each index, in table order.
template <std::size_t... I>
void add_toggles(std::vector<CommandSpec>& out, std::index_sequence<I...>) {
  (out.push_back(spec_row(kToggles[I].id, kToggles[I].label, {"Options"}, std::nullopt,
                          "{value?: bool} (toggles when omitted)", kJournaled, &toggle_handler<I>)),
   ...);
}

// ---- Destructive punch preparation ----------------------------------------

constexpr std::string_view kPrepareId = "options.prepare_overwrite_punch_tracks";

CommandResult prepare_overwrite_punch_tracks(Engine& engine, const Json& params) {
  std::vector<std::uint64_t> candidates;
  // Tracks named in the params win over the record-armed ones. A key given as null also takes this
  // branch, since only its presence is tested.
  if (member(params, "tracks") || member(params, "track")) {
    auto resolved = resolve_tracks_or_selection(engine, kPrepareId, params);
    if (!resolved) return tl::unexpected(resolved.error());
    candidates = std::move(*resolved);
  } else {
    candidates = record_armed_track_ids(engine.session().tracks);
  }
  std::vector<std::uint64_t> targets;
  for (std::uint64_t id : candidates) {
    const model::Track* t = engine.session().track_by_id(id);
    // Tracks of other kinds drop out silently; the command is refused only when no audio track is
    // left.
    if (t && t->kind == model::TrackKind::Audio) targets.push_back(id);
  }
  if (targets.empty()) return tl::unexpected(bad(kPrepareId, "record-enable (or pass) the audio tracks to prepare"));
  std::int64_t content_end = engine.session().content_end();
  // The end of the session's content caps each range below, so with nothing in the session there
  // would be no range to consolidate.
  if (content_end <= 0) return tl::unexpected(bad(kPrepareId, "there is no audio to prepare"));

  std::uint64_t prepared = 0;
  for (std::uint64_t id : targets) {
    const model::Session& s = engine.session();
    // The track is looked up by id in each round, because consolidating the one before has changed
    // the session and a pointer kept from earlier might no longer hold.
    const model::Track* t = s.track_by_id(id);
    std::int64_t track_end = 0;
    if (t) {
      for (const auto& c : active_clips(*t)) track_end = std::max(track_end, c.end());
    }
    // One second past the last active clip, saturating so that a clip near the end of the integer
    // range cannot overflow the sum.
    std::int64_t past = platform::sat_add(track_end, static_cast<std::int64_t>(s.sample_rate));
    // The extra second stops at the end of the session's content. At 48000 Hz a track ending at
    // 96000 reaches for 144000, but with content ending at 120000 its range ends at 120000.
    std::int64_t end = std::min(past, content_end);
    std::int64_t start = std::min<std::int64_t>(past, 0);
    auto made = consolidate_clips(engine, kPrepareId, id, start, end);
    if (!made) return tl::unexpected(made.error());
    prepared += *made;
  }
  // Set only after every target went through; an error in the loop returns before this and leaves
  // the flag as it was.
  engine.session_mut().edit.flags.insert("options.dpe_prepared");
  Json o = Json::object();
  o["prepared"] = prepared;
  return o;
}

// ---- Audio engine, disk, peripherals, click, transcription ----------------

Json audio_engine_settings(Engine& engine, const Json& params) {
  model::Session& s = engine.session_mut();
  EditState& edit = s.edit;
  if (const Json* v = member(params, "buffer_size")) {
    if (auto n = json_u64(*v)) {
      // Limits the request to 16..8192, and the loop then doubles from 16 until it is large
      // enough. So 0 gives 16, 300 gives 512, 1024 stays and 10000 gives 8192. The upper limit is
      // also what keeps the doubling from running on for a huge number.
      std::uint64_t m = std::min<std::uint64_t>(*n >= 17 ? *n : 16, 8192);
      std::uint64_t size = 16;
      while (size < m) size *= 2;
      edit.values["engine.buffer_size"] = static_cast<double>(size);
    }
  }
  // The same object limits the text and later writes to the answer, so `tell` has to come after
  // the last `keep`.
  TextCuts cuts;
  if (auto device = param_str(params, "device")) set_flag_value(edit, "engine.device", cuts.keep("device", *device, kTextOptionChars));
  auto device = get_flag_value(edit, "engine.device");
  Json o = Json::object();
  o["device"] = device ? Json(*device) : Json(nullptr);
  // The fallback appears only in the answer and is not written back, so a session that never chose
  // a size stays without a stored one.
  o["buffer_size"] = stored_value(edit, "engine.buffer_size").value_or(1024.0);
  o["sample_rate"] = s.sample_rate;
  o["bit_depth"] = bit_depth_to_json(s.bit_depth);
  o["delay_compensation"] = edit.delay_compensation;
  cuts.tell(o);
  return o;
}

// Shares its settings with the playback engine command: a device or buffer size set through one is
// read back through the other.
CommandResult hardware(Engine& engine, const Json& params) { return audio_engine_settings(engine, params); }

CommandResult playback_engine(Engine& engine, const Json& params) {
  // Applied before the shared part runs, because that part reads the flag into its answer.
  if (auto on = bool_param(params, "delay_compensation")) engine.session_mut().edit.delay_compensation = *on;
  return audio_engine_settings(engine, params);
}

CommandResult disk_allocation(Engine& engine, const Json& params) {
  // An empty optional inside a successful result means that no track was named, and the path then
  // goes to the session-wide folder. A track that cannot be resolved is an error, not a fall back
  // to the root.
  auto track = resolve_track_arg(engine, "setup.disk_allocation", params, "track");
  if (!track) return tl::unexpected(track.error());
  const auto path = param_str(params, "path");
  // A folder is never cut short: one the system could not name is refused.
  if (path && path->size() >= 4096) return tl::unexpected(CommandError::bad_params("setup.disk_allocation", "`path` is too long"));
  // Recordings would be written there later: the folder is checked now,
  // with the authority of the request that names it.
  if (auto kept = path ? stored_flag_text(*path) : std::nullopt) {
    const auto& file = engine.session_path();
    // The folder of the session file goes along with the path; a session without a file has none
    // to give.
    const auto folder = file && file->has_parent_path() ? std::optional(file->parent_path()) : std::nullopt;
    // Read as every command reads a path (a kept text is never empty); an
    // empty one clears the folder instead, so it is not refused.
    auto named = path_from_param_text(*kept);
    if (!named) return tl::unexpected(named.error());
    // Write access is what is asked for. A refusal leaves here before the session is touched, so
    // the folder set earlier stays in force.
    if (auto c = check_stored_path(*named, folder, AccessKind::Write); !c)
      return tl::unexpected(CommandError::failed(c.error()));
  }
  model::Session& s = engine.session_mut();
  if (path) {
    // With track 7 the key is `disk.track.7`; without a track it is `disk.root`.
    std::string key = *track ? fmt::format("disk.track.{}", **track) : std::string("disk.root");
    set_flag_value(s.edit, key, *path);
  }
  std::string root = get_flag_value(s.edit, "disk.root").value_or("Audio Files");
  Json tracks = Json::array();
  for (const auto& t : s.tracks) {
    if (t.kind != model::TrackKind::Audio) continue;
    Json e = Json::object();
    e["track"] = t.id;
    e["name"] = t.name;
    // A track without a folder of its own shows the root. With the root at "Takes" and an entry
    // for track 7 alone, every other audio track answers "Takes" and follows the root when it
    // changes.
    e["path"] = get_flag_value(s.edit, fmt::format("disk.track.{}", t.id)).value_or(root);
    tracks.push_back(std::move(e));
  }
  Json o = Json::object();
  o["root"] = root;
  o["tracks"] = std::move(tracks);
  return o;
}

// A setting name: ASCII letters, digits, "-", "." and "_", at most 64.
std::string peripheral_name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    // Other characters are left out, not replaced: "Fader Port 8" becomes "FaderPort8". Names that
    // differ only in such characters therefore share one setting.
    if (keep) out += c;
    if (out.size() == 64) break;
  }
  return out;
}

CommandResult peripherals(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  if (const Json* settings = member(params, "settings"); settings && settings->is_object()) {
    std::size_t seen = 0;
    // At most 256 entries are looked at. Skipped entries count too, which bounds the work however
    // long the object is.
    for (auto it = settings->begin(); it != settings->end() && seen < 256; ++it, ++seen) {
      std::string name = peripheral_name(it.key());
      // A name with no permitted character would leave only the bare prefix as its key, so it is
      // passed over.
      if (name.empty()) continue;
      std::string key = "peripherals." + name;
      // The JSON type picks the store: booleans become flags, finite numbers go to the values, and
      // strings are kept as flag texts. Null, arrays and objects change nothing.
      if (it->is_boolean()) {
        set_flag(edit, key, it->get<bool>());
      } else if (it->is_number()) {
        double v = it->get<double>();
        if (std::isfinite(v)) edit.values[key] = v;
      } else if (it->is_string()) {
        set_flag_value(edit, key, it->get_ref<const std::string&>());
      }
    }
  }
  Json o = Json::object();
  // The shared prefix is what separates these settings from the other values of the session, so
  // every key written above has to carry it.
  o["values"] = values_json(edit, "peripherals.");
  o["flags"] = string_slice_to_json(peripheral_flags(edit));
  return o;
}

CommandResult click_countoff(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  // The last two arguments are the range for each setting. They match the ranges in the command's
  // usage text, so the two have to be changed together.
  set_value_param(edit, params, "volume_db", "click.volume_db", -60.0, 12.0);
  set_value_param(edit, params, "accent_note", "click.accent_note", 0.0, 127.0);
  set_value_param(edit, params, "normal_note", "click.normal_note", 0.0, 127.0);
  set_value_param(edit, params, "accent_velocity", "click.accent_velocity", 1.0, 127.0);
  set_value_param(edit, params, "normal_velocity", "click.normal_velocity", 1.0, 127.0);
  if (auto on = bool_param(params, "countoff")) edit.countoff = *on;
  if (const Json* v = member(params, "countoff_bars")) {
    // Clamped while still 64 bits wide, so the narrowing cast cannot wrap: 0 gives 1 and 40 gives
    // 16.
    if (auto n = json_u64(*v)) edit.countoff_bars = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 16));
  }
  if (auto on = bool_param(params, "only_during_record")) set_flag(edit, "click.only_during_record", *on);

  // The fallback covers a missing key only; a value that is present goes through number_or_null
  // instead. These defaults are not written into the session.
  auto number = [&](const char* key, double fallback) {
    auto it = edit.values.find(key);
    return it == edit.values.end() ? Json(fallback) : number_or_null(it->second);
  };
  Json o = Json::object();
  o["volume_db"] = number("click.volume_db", -6.0);
  o["accent_note"] = number("click.accent_note", 84.0);
  o["normal_note"] = number("click.normal_note", 72.0);
  o["accent_velocity"] = number("click.accent_velocity", 127.0);
  o["normal_velocity"] = number("click.normal_velocity", 100.0);
  o["countoff"] = edit.countoff;
  o["countoff_bars"] = edit.countoff_bars;
  o["only_during_record"] = edit.has_flag("click.only_during_record");
  return o;
}

CommandResult transcription_settings(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  if (auto on = bool_param(params, "enabled")) set_flag(edit, "transcription.enabled", *on);
  TextCuts cuts;
  if (auto language = param_str(params, "language"))
    set_flag_value(edit, "transcription.language", cuts.keep("language", *language, kTextOptionChars));
  Json o = Json::object();
  o["enabled"] = edit.has_flag("transcription.enabled");
  // "en" stands in when no language is stored, so the answer names one even for an untouched
  // session.
  o["language"] = get_flag_value(edit, "transcription.language").value_or("en");
  cuts.tell(o);
  return o;
}

// ---- MIDI setup -------------------------------------------------------------

CommandResult midi_input_filter(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  if (const Json* filter = member(params, "filter")) {
    for (auto kind : midi_filter_kinds_from_json(*filter)) set_flag(edit, fmt::format("midi.filter.{}", kind), true);
  }
  // Runs after `filter`, so a kind listed in both ends up allowed.
  if (const Json* allow = member(params, "allow")) {
    for (auto kind : midi_filter_kinds_from_json(*allow)) set_flag(edit, fmt::format("midi.filter.{}", kind), false);
  }
  Json o = Json::object();
  o["filtered"] = str_slice_to_json(filtered_midi_kinds(edit));
  return o;
}

// Covers 0x00 to 0x1F and 0x7F to 0x9F. The test for c >= 0 matters because U8_NEXT gives a
// negative value for a malformed sequence, which must not pass for a control character.
bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// A device name as stored: no "=" or control characters, at most 64
// characters, trimmed.
std::string device_key_name(std::string_view raw) {
  std::string kept;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(raw.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  std::size_t chars = 0;
  // The limit counts kept code points, not bytes, so a name in a multi-byte script gets as many
  // characters as an ASCII one and is never cut inside a character.
  while (i < n && chars < 64) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // Skipped before the count goes up, so dropped characters do not use up the limit.
    if (c == '=' || is_control(c)) continue;
    // U8_NEXT has moved `i` past the character, so the bytes from `begin` to `i` are copied
    // exactly as they came.
    kept.append(raw.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    ++chars;
  }
  // Trimming comes last because dropping a character can expose a space at the edge: "= Keys"
  // first becomes " Keys" and then "Keys".
  return std::string(timebase::trim_unicode_whitespace(kept));
}

// A missing list leaves the devices alone. Flags of devices that are not listed stay as they are,
// so each call is a change to the set and not a replacement of it.
void switch_devices(EditState& edit, const Json* list, bool on) {
  if (!list) return;
  for (auto name : json_str_items(*list, 64)) {
    if (timebase::trim_unicode_whitespace(name).empty()) continue;
    // The cleaned name forms the key both when enabling and when disabling, so the same spelling
    // finds the same flag again.
    set_flag(edit, "midi.input." + device_key_name(name), on);
  }
}

CommandResult midi_input_devices(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  switch_devices(edit, member(params, "enable"), true);
  // Runs second, so a device named in both lists ends up disabled.
  switch_devices(edit, member(params, "disable"), false);
  Json o = Json::object();
  o["enabled"] = string_slice_to_json(midi_input_device_names(edit));
  return o;
}

CommandResult midi_studio(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  // A given array replaces the whole stored list. Anything that is not an array is ignored, and
  // the stored list is then only read.
  if (const Json* devices = member(params, "devices"); devices && devices->is_array()) {
    std::string joined;
    bool first = true;
    for (auto name : json_str_items(*devices, 64)) {
      // The names share one stored text with "|" between them: "Keys" and "Pads" are kept as
      // "Keys|Pads", and the loop below takes them apart again.
      if (!first) joined += '|';
      joined += name;
      first = false;
    }
    set_flag_value(edit, "midi.studio.devices", joined);
  }
  Json list = Json::array();
  if (auto stored = get_flag_value(edit, "midi.studio.devices")) {
    std::string_view rest = *stored;
    while (true) {
      std::size_t bar = rest.find('|');
      // For the last name `bar` is npos, and substr then takes all that remains; the test after it
      // ends the loop before npos + 1 could be used.
      list.push_back(std::string(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  Json o = Json::object();
  o["devices"] = std::move(list);
  return o;
}

CommandResult midi_beat_clock(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  if (auto on = bool_param(params, "enabled")) set_flag(edit, "midi.beat_clock", *on);
  // The offset is in samples and may be negative.
  set_value_param(edit, params, "offset", "midi.beat_clock.offset", -10000000.0, 10000000.0);
  TextCuts cuts;
  if (auto dest = param_str(params, "destination"))
    set_flag_value(edit, "midi.beat_clock.destination", cuts.keep("destination", *dest, kTextOptionChars));
  // Read back from the store, so the answer shows the text as kept and not as sent. Without a
  // destination it is null.
  auto dest = get_flag_value(edit, "midi.beat_clock.destination");
  Json o = Json::object();
  o["enabled"] = edit.has_flag("midi.beat_clock");
  o["offset"] = stored_value(edit, "midi.beat_clock.offset").value_or(0.0);
  o["destination"] = dest ? Json(*dest) : Json(nullptr);
  cuts.tell(o);
  return o;
}

// ---- I/O setup ----------------------------------------------------------------

constexpr std::string_view kIoId = "setup.io";

// Every successful action answers with this full state, so a caller can redraw both lists without
// asking again.
Json io_setup_json(const model::Session& s) {
  Json o = Json::object();
  o["busses"] = buses_to_json(s.busses);
  o["outputs"] = output_paths_to_json(s.outputs);
  return o;
}

// Text made up of white space alone counts as missing, so the "required" checks below refuse it
// like an absent name.
std::optional<std::string> trimmed_text(const Json& params, std::string_view key) {
  auto text = param_str(params, key);
  if (!text) return std::nullopt;
  std::string_view t = timebase::trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Compares through same_name, the engine's own rule for equal names, and works on any list whose
// entries have a `name`.
bool any_named(const auto& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return same_name(e.name, name); });
}

// Takes a deleted bus out of every track's routes and sends.
void disconnect_bus(model::Session& s, std::uint64_t bus) {
  // Routes to a bus carry its id, so comparing with a route built from that id still works after
  // the bus has left the list.
  const model::Route gone = model::Route::to_bus(bus);
  for (auto& t : s.tracks) {
    if (t.mixer.input == gone) t.mixer.input = model::Route::none();
    if (t.mixer.output == gone) t.mixer.output = model::Route::none();
    for (auto& send : t.mixer.sends) {
      // Only the slot is emptied; the list of sends keeps its length, so the other sends keep
      // their positions.
      if (send && send->target == gone) send.reset();
    }
  }
}

// The pointer refers into the vector and goes stale once a bus is added or removed.
model::Bus* bus_with_id(std::vector<model::Bus>& busses, std::uint64_t id) {
  auto it = std::find_if(busses.begin(), busses.end(), [&](const model::Bus& b) { return b.id == id; });
  return it == busses.end() ? nullptr : &*it;
}

CommandResult io(Engine& engine, const Json& params) {
  auto action = param_str(params, "action");
  // Listing returns before any other parameter is read, so it needs no name and does not ask for
  // the mutable session.
  if (!action || *action == "list") return io_setup_json(engine.session());
  auto name = trimmed_text(params, "name");
  // Needed by every action but `list`, even when `id` picks the bus, since the error for a bus
  // that is not found quotes it.
  if (!name) return tl::unexpected(bad(kIoId, "`name` required"));
  auto new_name = trimmed_text(params, "new_name");
  // Names made here keep the name limit; `name` also finds existing entries
  // by their whole name, so it is cut only where it names a new one.
  if (new_name) new_name = limited_name(*new_name);
  if (*action == "create_bus" || *action == "create_output") name = limited_name(*name);
  // Stereo applies when no format is given. An unknown format is refused whatever the action,
  // although only the create actions use it.
  model::ChannelFormat format(model::ChannelFormat::Layout::Stereo);
  if (auto text = param_str(params, "format")) {
    auto parsed = model::ChannelFormat::parse(*text);
    if (!parsed) return tl::unexpected(bad(kIoId, fmt::format("unknown format `{}`", platform::quoted_text(*text))));
    format = *parsed;
  }
  // An `id` names the bus itself: a loaded file may hold two busses of one
  // name, and the row being edited must be the one renamed or deleted.
  std::optional<std::uint64_t> by_id;
  if (params.is_object() && params.contains("id")) {
    by_id = json_u64(params["id"]);
    // A malformed id is refused instead of falling back to the name, which might lead to a
    // different bus.
    if (!by_id) return tl::unexpected(bad(kIoId, "`id` must be a bus id"));
  }
  // The shared parameters have been checked by now. The branches below make their own checks first
  // and change the session last.
  model::Session& s = engine.session_mut();
  if (*action == "create_bus") {
    if (any_named(s.busses, *name)) return tl::unexpected(bad(kIoId, fmt::format("a bus named `{}` exists", platform::quoted_text(*name))));
    // Reserved names are those by which routes are called, so a bus bearing one could not be told
    // from that route. Renaming applies the same test.
    if (model::Session::is_reserved_bus_name(*name))
      return tl::unexpected(bad(kIoId, fmt::format("\"{}\" names a route and cannot name a bus", platform::quoted_text(*name))));
    auto made = s.ensure_bus(*name, format);
    if (!made) return tl::unexpected(CommandError::failed(made.error().message()));
  } else if (*action == "rename_bus") {
    if (!new_name) return tl::unexpected(bad(kIoId, "`new_name` required"));
    if (model::Session::is_reserved_bus_name(*new_name))
      return tl::unexpected(bad(kIoId, fmt::format("\"{}\" names a route and cannot name a bus", platform::quoted_text(*new_name))));
    if (any_named(s.busses, *new_name)) {
      return tl::unexpected(bad(kIoId, fmt::format("a bus named `{}` exists", platform::quoted_text(*new_name))));
    }
    model::Bus* bus = by_id ? bus_with_id(s.busses, *by_id) : find_bus_by_name(s.busses, *name);
    if (!bus) return tl::unexpected(no_bus_error(kIoId, *name));
    // Only the name changes. Track routes hold the bus id, so they stay connected without being
    // rewritten.
    bus->name = *new_name;
  } else if (*action == "delete_bus") {
    const model::Bus* bus = by_id ? bus_with_id(s.busses, *by_id) : s.bus_by_name(*name);
    if (!bus) return tl::unexpected(no_bus_error(kIoId, *name));
    // The id is copied out first, because removing the bus invalidates the pointer while the
    // disconnect still needs to know which bus is gone.
    std::uint64_t id = bus->id;
    remove_bus_by_id(s.busses, id);
    disconnect_bus(s, id);
  } else if (*action == "create_output") {
    if (any_named(s.outputs, *name)) {
      return tl::unexpected(bad(kIoId, fmt::format("an output named `{}` exists", platform::quoted_text(*name))));
    }
    // Clamped as a 64-bit number before it is narrowed to 16 bits: -5 gives 0 and 5000 gives 1023,
    // where a bare cast of a large number would wrap to some other channel.
    std::int64_t channel = std::clamp<std::int64_t>(param_i64_or(params, "first_channel", 0), 0, 1023);
    auto first = static_cast<std::uint16_t>(channel);
    s.outputs.push_back(model::OutputPath{*name, first, format});
  } else if (*action == "rename_output") {
    if (!new_name) return tl::unexpected(bad(kIoId, "`new_name` required"));
    model::OutputPath* out = find_output_by_name(s.outputs, *name);
    if (!out) return tl::unexpected(no_output_error(kIoId, *name));
    // Hardware routes hold the output's name and not an id, unlike bus routes. The old name is
    // kept so that the tracks routed to it can be found and moved to the new one in the same step.
    std::string old = std::move(out->name);
    out->name = *new_name;
    for (auto& t : s.tracks) {
      if (t.mixer.output == model::Route::to_hardware(old)) t.mixer.output = model::Route::to_hardware(*new_name);
    }
  } else if (*action == "delete_output") {
    // The removal reports nothing itself, so an unchanged size is the sign that no output had that
    // name.
    std::size_t before = s.outputs.size();
    remove_outputs_named(s.outputs, *name);
    if (s.outputs.size() == before) return tl::unexpected(no_output_error(kIoId, *name));
  } else {
    return tl::unexpected(bad(kIoId, fmt::format("unknown action `{}`", platform::quoted_text(*action))));
  }
  return io_setup_json(s);
}

// ---- Timecode position and sync offsets ------------------------------------

double samples_per_frame(const model::Session& s) {
  // The rate is kept as a fraction so that the fractional rates stay exact: at 30000/1001 frames
  // per second and 48000 Hz a frame lasts 48000 * 1001 / 30000 = 1601.6 samples. At 25 it is 1920.
  double num = timebase::frame_rate_numerator(s.frame_rate);
  double den = timebase::frame_rate_denominator(s.frame_rate);
  return static_cast<double>(s.sample_rate) * den / num;
}

// Works backwards from the wanted reading: the session start is moved so that the insertion point
// shows the given timecode, and no clip is moved.
CommandResult current_timecode(Engine& engine, const Json& params) {
  constexpr std::string_view id = "setup.current_timecode";
  auto text = param_str(params, "timecode");
  if (!text) return tl::unexpected(bad(id, "`timecode` required (HH:MM:SS:FF)"));
  auto tc = timebase::parse_timecode(*text);
  if (!tc) return tl::unexpected(bad(id, tc.error().message()));
  model::Session& s = engine.session_mut();
  // A selection that starts before zero counts as zero.
  std::int64_t at = std::max<std::int64_t>(s.edit.selection.start, 0);
  // At 25 frames per second and 48000 Hz, 01:00:00:00 is 172800000 samples. With the insertion
  // point at 48000 the session start becomes 172752000, one second earlier. A timecode smaller
  // than the position gives a negative start.
  std::int64_t start = platform::sat_sub(tc->to_samples(s.frame_rate, s.sample_rate), at);
  s.timecode_start = start;
  Json o = Json::object();
  o["timecode_start"] = start;
  o["at"] = at;
  return o;
}

// Like the timecode command, but it counts in frames and keeps the result as a value of its own,
// leaving the timecode start alone.
CommandResult current_feet_frames(Engine& engine, const Json& params) {
  constexpr std::string_view id = "setup.current_feet_frames";
  auto text = param_str(params, "feet_frames");
  if (!text) return tl::unexpected(bad(id, "`feet_frames` required (F+FF)"));
  std::size_t plus = text->find('+');
  if (plus == std::string_view::npos) return tl::unexpected(bad(id, "use F+FF, e.g. 12+08"));
  auto feet = timebase::parse_i64_strict(timebase::trim_unicode_whitespace(text->substr(0, plus)));
  if (!feet) return tl::unexpected(bad(id, "bad feet"));
  auto frames = timebase::parse_i64_strict(timebase::trim_unicode_whitespace(text->substr(plus + 1)));
  if (!frames) return tl::unexpected(bad(id, "bad frames"));
  // A foot is 16 frames here, so the frames part ends at 15. The limit on feet keeps the product
  // at 160000000 or less, far from overflow and exact when stored as a double.
  if (*feet < 0 || *feet > 10000000 || *frames < 0 || *frames > 15) {
    return tl::unexpected(bad(id, "feet must be 0.. and frames 0..15"));
  }
  model::Session& s = engine.session_mut();
  std::int64_t at = std::max<std::int64_t>(s.edit.selection.start, 0);
  // "12+08" is 12 * 16 + 8 = 200 frames. With the insertion point one second in, at 25 frames per
  // second, 25 frames are taken off and the start is 175. The result may be negative.
  std::int64_t start = *feet * 16 + *frames - timebase::samples_to_frames(s.frame_rate, at, s.sample_rate);
  s.edit.values["feet_frames.start"] = static_cast<double>(start);
  Json o = Json::object();
  o["feet_frames_start"] = start;
  return o;
}

}  // namespace
}  // namespace ostrel::engine::cmd

namespace ostrel::engine {

// Lives outside the command namespace so that other code in the engine can read an offset in
// frames. The offset is stored in samples, so the answer follows the current frame rate, and a
// missing one reads as 0. The lower bound on the divisor keeps a sample rate of zero from causing
// a division by zero.
double sync_offset_frames(const model::Session& s, const std::string& key) {
  return cmd::stored_value(s.edit, key).value_or(0.0) / std::max(cmd::samples_per_frame(s), 0.000000001);
}

}  // namespace ostrel::engine

namespace ostrel::engine::cmd {
namespace {

// Shared by the two offset commands, which differ only in the key. Without a usable number it
// changes nothing and reads the offset back.
Json sync_offset_setting(Engine& engine, const Json& params, const std::string& key) {
  model::Session& s = engine.session_mut();
  double spf = samples_per_frame(s);
  std::optional<double> offset;
  // Frames win when both are given; `samples` is looked at only when `frames` is missing or not a
  // finite number.
  if (auto frames = finite_number(params, "frames")) {
    offset = std::clamp(*frames, -10000.0, 10000.0) * spf;
  } else if (auto samples = finite_number(params, "samples")) {
    // The limit for samples is one hour either way, 172800000 at 48000 Hz. The frames branch has
    // its own limit of 10000 frames, applied before the conversion.
    double hour = static_cast<double>(s.sample_rate) * 3600.0;
    offset = std::clamp(*samples, -hour, hour);
  }
  // Whole samples are stored: 10 frames at 1601.6 samples each become 16016.
  if (offset) s.edit.values[key] = static_cast<double>(saturating_round(*offset));
  Json o = Json::object();
  o["samples"] = stored_value(s.edit, key).value_or(0.0);
  // Computed from the rounded store, so it can differ slightly from the request: 0.3 frames at
  // 1601.6 samples is kept as 480 samples and reads back as about 0.2997.
  o["frames"] = sync_offset_frames(s, key);
  return o;
}

CommandResult external_timecode_offset(Engine& engine, const Json& params) {
  return sync_offset_setting(engine, params, "sync.external_offset");
}
CommandResult video_sync_offset(Engine& engine, const Json& params) {
  return sync_offset_setting(engine, params, "video.sync_offset");
}

// ---- Keyboard shortcuts ----------------------------------------------------

CommandResult keyboard_shortcuts(Engine&, const Json& params) {
  std::optional<std::string> filter;
  if (auto text = param_str(params, "filter")) {
    filter = std::string(*text);
    // Only ASCII capitals are folded. The bytes of other UTF-8 characters lie outside A to Z and
    // pass through unchanged, so the text stays valid.
    for (char& c : *filter) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  }
  Json o = Json::object();
  // Reads the full command registry, not just the commands of this group. Without a filter an
  // empty optional is passed on, which differs from an empty text.
  o["shortcuts"] = shortcut_entries(registry(), filter);
  return o;
}

}  // namespace

// Builds the rows that tie each command id to its menu place, usage text, flags and handler. The
// usage texts repeat ranges and defaults that the handlers enforce on their own, so a change to
// one has to be made in the other too.
std::vector<CommandSpec> setup_more_commands() {
  // Plain settings use this flag set. The commands that change clips, routing, imported tracks or
  // the session's timecode start use the undoable one below, and the shortcut list is a query
  // since it only reads.
  const RowFlags J = kJournaled;
  const RowFlags JU = kJournaledUndoable;
  const auto none = std::nullopt;
  const std::vector<std::string_view> setup{"Setup"};
  const std::vector<std::string_view> midi{"Setup", "MIDI"};
  std::vector<CommandSpec> out;
  // The index sequence is sized from the table, so each toggle gets its row and its own handler
  // without a second list to maintain.
  add_toggles(out, std::make_index_sequence<std::size(kToggles)>{});
  out.push_back(spec_row(kPrepareId, "Prepare Overwrite Punch Tracks", {"Options"}, none,
                         "{tracks?} \u2014 consolidates each record-armed (or given) audio track into one continuous "
                         "clip for destructive punch",
                         JU, &prepare_overwrite_punch_tracks));
  out.push_back(spec_row("setup.hardware", "Hardware...", setup, none,
                         "{device?, buffer_size?: 16..8192} \u2014 audio interface settings (sample rate is the "
                         "session's)",
                         J, &hardware));
  out.push_back(spec_row("setup.playback_engine", "Playback Engine...", setup, none,
                         "{device?, buffer_size?: 16..8192, delay_compensation?: bool}", J, &playback_engine));
  out.push_back(spec_row("setup.disk_allocation", "Disk Allocation...", setup, none,
                         "{path?, track?} \u2014 the record folder for the session, or for one track", J,
                         &disk_allocation));
  out.push_back(spec_row("setup.peripherals", "Peripherals...", setup, none,
                         "{settings?: {name: number|bool|string}} \u2014 control surface / sync device settings", J,
                         &peripherals));
  out.push_back(spec_row("setup.io", "I/O...", setup, none,
                         "{action?: list|create_bus|rename_bus|delete_bus|create_output|rename_output|delete_output, "
                         "name?, new_name?, format?: stereo, first_channel?: 0}",
                         JU, &io));
  out.push_back(spec_row("setup.current_timecode", "Current Timecode Position...", setup, none,
                         "{timecode: 'HH:MM:SS:FF'} \u2014 sets the session start so the insertion point reads this "
                         "timecode",
                         JU, &current_timecode));
  out.push_back(spec_row("setup.current_feet_frames", "Current Feet+Frames Position...", setup, none,
                         "{feet_frames: 'F+FF'} \u2014 the feet+frames reading at the insertion point", J,
                         &current_feet_frames));
  out.push_back(spec_row("setup.external_timecode_offset", "External Timecode Offset...", setup, none,
                         "{frames?: \u00b1, samples?: \u00b1} \u2014 offset applied to incoming timecode", J,
                         &external_timecode_offset));
  out.push_back(spec_row("setup.video_sync_offset", "Video Sync Offset...", setup, none,
                         "{frames?: \u00b1, samples?: \u00b1} \u2014 offset between audio and video playback", J,
                         &video_sync_offset));
  out.push_back(spec_row("setup.click_countoff", "Click/Countoff...", setup, none,
                         "{volume_db?: -60..12, accent_note?: 0..127, normal_note?: 0..127, accent_velocity?, "
                         "normal_velocity?, countoff?: bool, countoff_bars?: 1..16, only_during_record?: bool}",
                         J, &click_countoff));
  out.push_back(spec_row("setup.keyboard_shortcuts", "Keyboard Shortcuts...", setup, none,
                         "{filter?} \u2014 every command shortcut", kQuery, &keyboard_shortcuts));
  out.push_back(spec_row("setup.midi_studio", "MIDI Studio...", midi, none,
                         "{devices?: [names]} \u2014 the MIDI devices in the studio", J, &midi_studio));
  out.push_back(spec_row("setup.midi_beat_clock", "MIDI Beat Clock...", midi, none,
                         "{enabled?: bool, offset?: samples, destination?: name}", J, &midi_beat_clock));
  out.push_back(spec_row("setup.midi_input_filter", "MIDI Input Filter...", midi, none,
                         "{filter?: [notes|pitch_bend|mono_aftertouch|poly_aftertouch|program|cc|sysex|realtime], "
                         "allow?: [...]} \u2014 filtered kinds are not recorded",
                         J, &midi_input_filter));
  out.push_back(spec_row("setup.midi_input_devices", "MIDI Input Devices...", midi, none,
                         "{enable?: [names], disable?: [names]}", J, &midi_input_devices));
  out.push_back(spec_row("setup.transcription_settings", "Transcription Settings...", setup, none,
                         "{enabled?: bool, language?: 'en'}", J, &transcription_settings));
  // The one row here with a keyboard shortcut and the only one under the File menu; its handler is
  // declared in import_session_data.hpp.
  out.push_back(spec_row("file.import_session_data", "Session Data...", {"File", "Import"}, "Alt+Shift+I",
                         "{path, tracks?: [names]} \u2014 imports tracks (clips, playlists, mixer, automation, audio) "
                         "from another session",
                         JU, &import_session_data));
  return out;
}

}  // namespace ostrel::engine::cmd
