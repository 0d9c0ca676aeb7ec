/*
 * Converts the UI state to and from JSON and applies requests that change it. One member walk,
 * visit_members, feeds the text writer, the generic value writer, the reader and the key lookups,
 * so they agree on key names. ui_set and add_configuration build a candidate, check it and move it
 * into the live state as the last change, so a refusal leaves that state untouched. The storable
 * check writes the candidate as settings text and reads it back, so what is accepted can be loaded
 * again. Configurations are whole states kept as JSON inside the state, and recalling one passes
 * through the same reader.
 */
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/ui_shell/ui_state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/edit_columns.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/json/record.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"

namespace ostrel::ui_shell {

// ---- StoredValue -------------------------------------------------------------

StoredValue::StoredValue() : value_(std::make_unique<nlohmann::json>()) {}
StoredValue::StoredValue(nlohmann::json value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// Copies the JSON itself, not the pointer, so a change to one object does not show in the other.
// The dereference relies on value_ being non-null, which the move operations below keep true.
StoredValue::StoredValue(const StoredValue& other)
    : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// The source receives a fresh JSON null instead of an empty pointer, so a moved-from object can
// still be copied, compared or read.
StoredValue::StoredValue(StoredValue&& other) noexcept
    : value_(std::exchange(other.value_, std::make_unique<nlohmann::json>())) {}
StoredValue& StoredValue::operator=(const StoredValue& other) {
  if (this != &other) value_ = std::make_unique<nlohmann::json>(*other.value_);
  return *this;
}
// A swap keeps both pointers non-null and makes self-assignment harmless. The source ends up
// holding this object's former value, which lives on until the source is destroyed or assigned
// again.
StoredValue& StoredValue::operator=(StoredValue&& other) noexcept {
  std::swap(value_, other.value_);
  return *this;
}
StoredValue::~StoredValue() = default;
// Compares JSON contents, so two separately allocated values with the same content are equal.
bool StoredValue::operator==(const StoredValue& other) const { return *value_ == *other.value_; }

namespace {

using Value = nlohmann::json;
using PluginWindows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Configurations = std::vector<std::pair<std::string, StoredValue>>;

// Both name tables are indexed by the enumerator's numeric value, so their order has to follow the
// enums. Reordering one side alone would change the meaning of saved files without any compile
// error.
constexpr std::array<std::string_view, 2> kWindowNames{"Edit", "Mix"};
constexpr std::array<std::string_view, 3> kThemeNames{"system", "light", "dark"};

// The members in declaration order: the key order of ui.json and the element
// order of the array form.
template <class S, class F>
void visit_members(S& s, F&& f) {
  // A member left out of this list is neither saved, loaded nor reported. A member of a new type
  // also needs a put, an as_value and a field overload, because the callers pick these by the
  // member's static type. S may be const, which lets the writers and the reader share the walk.
  f("recent_sessions", s.recent_sessions);
  f("docking", s.docking);
  f("mix_docking", s.mix_docking);
  f("window", s.window);
  f("show_tracks_list", s.show_tracks_list);
  f("show_clip_list", s.show_clip_list);
  f("show_transport", s.show_transport);
  f("show_memory_locations", s.show_memory_locations);
  f("show_big_counter", s.show_big_counter);
  f("show_undo_history", s.show_undo_history);
  f("show_session_info", s.show_session_info);
  f("show_audio_health", s.show_audio_health);
  f("show_about", s.show_about);
  f("show_midi_editor", s.show_midi_editor);
  f("show_panorama", s.show_panorama);
  f("narrow_mix", s.narrow_mix);
  f("mix_views", s.mix_views);
  f("edit_views", s.edit_views);
  f("track_tint", s.track_tint);
  f("plugin_windows", s.plugin_windows);
  f("offline_fx", s.offline_fx);
  f("status", s.status);
  f("show_automation", s.show_automation);
  f("show_color_palette", s.show_color_palette);
  f("show_disk_usage", s.show_disk_usage);
  f("show_system_usage", s.show_system_usage);
  f("show_task_manager", s.show_task_manager);
  f("show_metadata", s.show_metadata);
  f("show_event_list", s.show_event_list);
  f("show_midi_keyboard", s.show_midi_keyboard);
  f("show_workspace", s.show_workspace);
  f("show_configurations", s.show_configurations);
  f("show_playback_engine", s.show_playback_engine);
  f("audio", s.audio);
  f("mix_separate", s.mix_separate);
  f("show_io_setup", s.show_io_setup);
  f("show_shortcuts", s.show_shortcuts);
  f("show_clip_effects", s.show_clip_effects);
  f("show_beat_mapper", s.show_beat_mapper);
  f("show_tempo_ops", s.show_tempo_ops);
  f("show_time_ops", s.show_time_ops);
  f("show_midi_ops", s.show_midi_ops);
  f("show_rtp", s.show_rtp);
  f("show_score", s.show_score);
  f("show_search", s.show_search);
  f("show_video", s.show_video);
  f("show_video_panorama", s.show_video_panorama);
  f("video_burn_in", s.video_burn_in);
  f("workspace_dir", s.workspace_dir);
  f("configurations", s.configurations);
  f("theme", s.theme);
  f("window_size", s.window_size);
  f("window_maximized", s.window_maximized);
  f("ui_scale", s.ui_scale);
}

// ---- text form ----

void put(json::TextWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}
void put(json::TextWriter& w, const Workspace& ws) { write_json(w, ws); }
// The index is not range-checked, so the enum must hold one of the named values.
void put(json::TextWriter& w, MainWindow m) { w.string(kWindowNames[static_cast<std::size_t>(m)]); }
void put(json::TextWriter& w, ThemeMode t) { w.string(theme_name(t)); }
void put(json::TextWriter& w, bool b) { w.boolean(b); }
void put(json::TextWriter& w, float f) { w.f32(f); }
void put(json::TextWriter& w, const std::string& s) { w.string(s); }
// An unset text is written as null rather than left out, so the key is present in the output
// either way.
void put(json::TextWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}
void put(json::TextWriter& w, const AudioConfig& c) { write_json(w, c); }
// Each window becomes a two-element array of track and slot: one window on track 7, slot 2 is
// written as [[7, 2]]. read_plugin_windows expects the same shape.
void put(json::TextWriter& w, const PluginWindows& list) {
  w.begin_array();
  for (auto [track, slot] : list) {
    w.begin_array();
    w.u64(track);
    w.u64(slot);
    w.end_array();
  }
  w.end_array();
}
// The stored state is embedded as JSON inside the pair, not as quoted text, so reading it back
// needs no second parse.
void put(json::TextWriter& w, const Configurations& list) {
  w.begin_array();
  for (const auto& [name, value] : list) {
    w.begin_array();
    w.string(name);
    w.value(value.get());
    w.end_array();
  }
  w.end_array();
}
void put(json::TextWriter& w, const std::array<float, 2>& size) {
  w.begin_array();
  w.f32(size[0]);
  w.f32(size[1]);
  w.end_array();
}

// ---- generic value form ----

Value f32_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(nullptr); }

Value as_value(const std::vector<std::string>& list) { return Value(list); }
Value as_value(const Workspace& ws) { return to_json_value(ws); }
Value as_value(MainWindow m) { return std::string(kWindowNames[static_cast<std::size_t>(m)]); }
Value as_value(ThemeMode t) { return std::string(theme_name(t)); }
Value as_value(bool b) { return b; }
// JSON has no NaN or infinity, so f32_value turns those into null and widens finite values to
// double.
Value as_value(float f) { return f32_value(f); }
Value as_value(const std::string& s) { return s; }
Value as_value(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value as_value(const AudioConfig& c) { return to_json_value(c); }
// Value::array fixes the kind outright. A bare brace list would leave the library to choose
// between an array and an object.
Value as_value(const PluginWindows& list) {
  Value a = Value::array();
  for (auto [track, slot] : list) a.push_back(Value::array({track, slot}));
  return a;
}
Value as_value(const Configurations& list) {
  Value a = Value::array();
  for (const auto& [name, value] : list) a.push_back(Value::array({name, value.get()}));
  return a;
}
Value as_value(const std::array<float, 2>& size) {
  return Value::array({f32_value(size[0]), f32_value(size[1])});
}

// ---- readers ----

// A 32-bit float that the record can hold: any number in the finite range.
json::Result<float> read_finite_f32(const Value& v) {
  auto f = json::read_f32(v);
  if (!f) return f;
  // Finiteness is tested on the float that came out of the read, so a value that is infinite in 32
  // bits is refused here. Sizes and the UI scale rely on this before they are compared or written
  // again.
  if (!std::isfinite(*f)) return json::fail(json::invalid_value_of(v, "f32"));
  return f;
}

json::Result<MainWindow> read_window(const Value& v) {
  return json::read_unit_enum<MainWindow>(v, kWindowNames);
}
json::Result<ThemeMode> read_theme(const Value& v) {
  return json::read_unit_enum<ThemeMode>(v, kThemeNames);
}

// Pairs collect in a local list that is handed over once the walk reports no error, so a caller
// gets the whole list or an error and no partial result.
json::Result<PluginWindows> read_plugin_windows(const Value& v) {
  PluginWindows out;
  auto s = json::for_each_element(v, "a sequence", [&](const Value& e) -> json::Status {
    // A fresh pair for each element; it joins the list after both halves were read, so a bad slot
    // does not leave a track with a slot of 0.
    std::pair<std::uint64_t, std::uint64_t> pair{};
    auto r = json::read_fixed(e, 2, "a tuple of size 2", [&](std::size_t i, const Value& x) {
      return i == 0 ? json::read_with(x, pair.first, &json::read_u64)
                    : json::read_with(x, pair.second, &json::read_usize);
    });
    if (!r) return r;
    out.push_back(pair);
    return {};
  });
  if (!s) return json::fail(std::move(s.error()));
  return out;
}

// The second half of each pair is kept as raw JSON without testing that it is a UI state. One
// damaged configuration therefore does not stop the surrounding state from loading; it shows up
// when recall_configuration tries to read it.
json::Result<Configurations> read_configurations(const Value& v) {
  Configurations out;
  auto s = json::for_each_element(v, "a sequence", [&](const Value& e) -> json::Status {
    std::string name;
    StoredValue value;
    auto r = json::read_fixed(e, 2, "a tuple of size 2", [&](std::size_t i, const Value& x) {
      if (i == 0) return json::read_with(x, name, &json::read_string);
      value = StoredValue(x);
      return json::Status{};
    });
    if (!r) return r;
    out.emplace_back(std::move(name), std::move(value));
    return {};
  });
  if (!s) return json::fail(std::move(s.error()));
  return out;
}

// Writing to size[i] depends on read_fixed being asked for exactly two elements, which keeps i at
// 0 or 1.
json::Result<std::array<float, 2>> read_window_size(const Value& v) {
  std::array<float, 2> size{};
  auto s = json::read_fixed(v, 2, "an array of length 2", [&](std::size_t i, const Value& x) {
    return json::read_with(x, size[i], &read_finite_f32);
  });
  if (!s) return json::fail(std::move(s.error()));
  return size;
}

// These overloads tie a key to the member that receives its value and to the reader for that type.
// Types with rules of their own, such as floats that must be finite, name a reader; the others use
// the default of json::defaulted.
json::Field field(std::string_view k, std::vector<std::string>& t) { return json::defaulted(k, t); }
json::Field field(std::string_view k, Workspace& t) { return json::defaulted(k, t, &workspace_from_value); }
json::Field field(std::string_view k, MainWindow& t) { return json::defaulted(k, t, &read_window); }
json::Field field(std::string_view k, ThemeMode& t) { return json::defaulted(k, t, &read_theme); }
json::Field field(std::string_view k, bool& t) { return json::defaulted(k, t); }
json::Field field(std::string_view k, float& t) { return json::defaulted(k, t, &read_finite_f32); }
json::Field field(std::string_view k, std::string& t) { return json::defaulted(k, t); }
json::Field field(std::string_view k, std::optional<std::string>& t) { return json::defaulted(k, t); }
json::Field field(std::string_view k, AudioConfig& t) {
  return json::defaulted(k, t, &audio_config_from_value);
}
json::Field field(std::string_view k, PluginWindows& t) {
  return json::defaulted(k, t, &read_plugin_windows);
}
json::Field field(std::string_view k, Configurations& t) {
  return json::defaulted(k, t, &read_configurations);
}
json::Field field(std::string_view k, std::array<float, 2>& t) {
  return json::defaulted(k, t, &read_window_size);
}

// Works byte by byte, and the casts to unsigned char matter: isspace and tolower are undefined for
// negative char values, which bytes of non-ASCII text can be. For example, "  Dark " becomes
// "dark", and text made of spaces becomes empty.
std::string trimmed_lower(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program. The mode
// must be one of the three named values.
std::string_view theme_name(ThemeMode mode) { return kThemeNames[static_cast<std::size_t>(mode)]; }

// Appends to `out` and keeps what it already holds, so a caller wanting the state alone has to
// pass an empty string.
void UiState::write_json(std::string& out) const {
  json::TextWriter w({json::Layout::Pretty, json::ExponentSign::Bare});
  w.begin_object();
  visit_members(*this, [&](std::string_view key, const auto& member) {
    w.key(key);
    put(w, member);
  });
  w.end_object();
  out += w.text();
}

// nlohmann::json sorts object keys by default, so the declaration order is lost here. Use
// write_json where the order of the text matters.
nlohmann::json UiState::to_json_value() const {
  Value o = Value::object();
  visit_members(*this, [&](std::string_view key, const auto& member) {
    o[std::string(key)] = as_value(member);
  });
  return o;
}

// The walk first builds a list of fields bound to the members of the local state, then read_record
// fills them from the value. The state must therefore stay in place until the read is over. On an
// error it is dropped, so no half-read state gets out.
json::Result<UiState> ui_state_from_value(const nlohmann::json& v) {
  // Missing keys keep the defaults; send_popup is never read.
  UiState state;
  std::vector<json::Field> fields;
  fields.reserve(kUiStateKeyCount);
  visit_members(state, [&](std::string_view key, auto& member) { fields.push_back(field(key, member)); });
  auto s = json::read_record(v, "UiState", std::span<const json::Field>(fields));
  if (!s) return json::fail(std::move(s.error()));
  return state;
}

// Tracks, memory and history are set for either window, while clips and midi are added for the
// Edit window alone. The first panel that refuses ends the loop, and the panels before it in the
// list keep their new setting.
tl::expected<void, std::string> apply_panel_visibility(Workspace& workspace, const UiState& state,
                                                       MainWindow window) {
  std::vector<std::pair<Panel, bool>> rows = {{Panel::tracks, state.show_tracks_list},
                                              {Panel::memory, state.show_memory_locations},
                                              {Panel::history, state.show_undo_history}};
  if (window == MainWindow::Edit) {
    rows.emplace_back(Panel::clips, state.show_clip_list);
    rows.emplace_back(Panel::midi, state.show_midi_editor);
  }
  for (auto [panel, open] : rows)
    if (auto r = workspace.set_panel_open(panel, open); !r) return r;
  return {};
}

// ---- storable states ----------------------------------------------------------

std::string settings_text(const UiState& state) {
  UiState copy = state;
  // Open plugin windows and the status line are not carried over to the next start. Their keys are
  // still written, with an empty list and an empty text, and the caller's state is untouched
  // because this works on a copy.
  copy.plugin_windows.clear();
  copy.status.clear();
  std::string text;
  text.reserve(128);
  copy.write_json(text);
  return text;
}

// Succeeds when the text parses and the reader accepts the result. It does not compare the values
// with the state that produced the text.
tl::expected<void, std::string> check_reads_back(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected(parsed.error().display());
  if (auto state = ui_state_from_value(*parsed); !state) return tl::unexpected(state.error().display());
  return {};
}

tl::expected<void, std::string> check_storable(const UiState& state) {
  std::string text = settings_text(state);
  // The limit counts bytes, and a text of exactly that size still passes. Testing it first spares
  // an oversized text the cost of being parsed.
  if (text.size() > kSettingsSizeLimit)
    return tl::unexpected(std::string("the settings would exceed the 4 MiB limit"));
  if (auto r = check_reads_back(text); !r)
    return tl::unexpected(fmt::format("the settings would not read back: {}", r.error()));
  return {};
}

namespace {

// The Workspace browser's folder that a stored configuration brings back
// when recalled; none for one that cannot be recalled or names no folder
// (the browser's fallback is no folder the configuration asks for).
std::optional<std::string> configuration_folder(const StoredValue& value) {
  auto read = ui_state_from_value(value.get());
  if (!read || read->workspace_dir.empty()) return std::nullopt;
  return std::move(read->workspace_dir);
}

}  // namespace

// The result follows declaration order. With show_transport on and a plugin window at track 7,
// slot 2, it is "show_transport" then "plugin_windows:7:2".
std::vector<std::string> open_window_keys(const UiState& state) {
  std::vector<std::string> keys;
  visit_members(state, [&](std::string_view name, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, bool>) {
      // The prefix separates window flags from other booleans: narrow_mix and window_maximized are
      // settings and yield no key. mix_separate lacks the prefix, so it is named explicitly.
      if (value && (name.starts_with("show_") || name == "mix_separate")) keys.emplace_back(name);
    } else if constexpr (std::is_same_v<T, PluginWindows>) {
      for (const auto& [track, slot] : value) keys.push_back(fmt::format("{}:{}:{}", name, track, slot));
    }
  });
  return keys;
}

// A member pointer carries no name, so it is applied to a probe object and the address is compared
// with each visited bool. The probe's values are irrelevant, and being static it is built once.
// The result views a literal, and is empty if the flag is not among the visited members.
std::string_view window_key(bool UiState::*flag) {
  static const UiState probe;
  std::string_view key;
  visit_members(probe, [&](std::string_view name, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
      if (&value == &(probe.*flag)) key = name;
    }
  });
  return key;
}

// Asks for read access just for paths the state did not already hold, and does nothing when no
// policy is in force. It covers the workspace folder, the folders inside stored configurations and
// the recent sessions.
tl::expected<void, std::string> check_path_fields(const UiState& before, const UiState& next) {
  if (!engine::policy_in_force()) return {};
  // Folders of existing configurations count as known too. If the state shows folder A and one of
  // its configurations names B, a switch to B passes without a new check, while a switch to C is
  // checked.
  std::vector<std::string> known_folders{before.workspace_dir};
  for (const auto& entry : before.configurations)
    if (auto folder = configuration_folder(entry.second)) known_folders.push_back(std::move(*folder));
  auto check_folder = [&](const std::string& dir) -> tl::expected<void, std::string> {
    if (std::find(known_folders.begin(), known_folders.end(), dir) != known_folders.end()) return {};
    // The check applies to the folder that would really be shown, so an empty name that was not
    // known before is tested as whatever workspace_folder_shown gives for it.
    return engine::check_read_access(workspace_folder_shown(dir));
  };
  if (auto r = check_folder(next.workspace_dir); !r) return r;
  for (const auto& entry : next.configurations)
    if (auto folder = configuration_folder(entry.second))
      if (auto r = check_folder(*folder); !r) return r;
  for (const auto& path : next.recent_sessions) {
    // Entries carried over from the old list are skipped, so an older path that is no longer
    // readable does not block an unrelated change.
    if (std::find(before.recent_sessions.begin(), before.recent_sessions.end(), path) != before.recent_sessions.end())
      continue;
    if (auto r = engine::check_read_access(platform::path_from_stored_text(path)); !r) return r;
  }
  return {};
}

namespace {

// The texts a request set are cut to engine::kTextChars characters; the keys
// whose texts were cut, in declaration order.
std::vector<std::string> cut_texts(UiState& next, const Value& params) {
  std::vector<std::string> cut;
  visit_members(next, [&](std::string_view key, auto& member) {
    // Texts the request did not name stay as they are, even long ones, so the answer reports cuts
    // to the caller's own input and nothing else.
    if (!params.contains(key)) return;
    bool any = false;
    auto keep = [&](std::string& text) {
      std::string kept = engine::first_chars_of(text, engine::kTextChars);
      // Byte sizes can be compared because first_chars_of keeps a leading part of the text: an
      // equal size means nothing was removed.
      if (kept.size() == text.size()) return;
      text = std::move(kept);
      any = true;
    };
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string>) {
      keep(member);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (member) keep(*member);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      for (auto& text : member) keep(text);
    } else if constexpr (std::is_same_v<T, Configurations>) {
      // Just the configuration's name is shortened. Its stored state is left whole, since cutting
      // texts inside it would change what a recall restores.
      for (auto& entry : member) keep(entry.first);
    } else if constexpr (std::is_same_v<T, AudioConfig>) {
      for (auto* name : {&member.system, &member.output, &member.input})
        if (*name) keep(**name);
    }
    // A key is listed once, however many texts under it were shortened.
    if (any) cut.emplace_back(key);
  });
  return cut;
}

// The view ids `edit_views` may hold: the Edit window's optional columns and
// the track colour of the default list.
bool is_edit_view(std::string_view name) {
  if (name == "color") return true;
  return std::any_of(engine::kEditColumns.begin(), engine::kEditColumns.end(), [&](std::string_view key) {
    // The column keys carry a prefix that edit_views leaves out. substr throws if it starts past
    // the end of a string, so each entry of kEditColumns has to be at least as long as the prefix.
    return key.substr(engine::kEditColumnPrefix.size()) == name;
  });
}

// Values a request may set only from their sets: a view id, an offline
// process, a folder that exists. Checked for the keys the request names and
// changes (a value kept from before is not refused for being kept).
tl::expected<void, std::string> check_chosen_values(const UiState& before, const UiState& next, const Value& params) {
  if (params.contains("edit_views"))
    for (const auto& name : next.edit_views)
      if (!is_edit_view(name))
        return tl::unexpected(
            fmt::format("bad ui state: `edit_views` has no view `{}`", platform::quoted_text(name)));
  // A null value means no process and is accepted. Any other new value must match the processor of
  // a menu row exactly.
  if (params.contains("offline_fx") && next.offline_fx && next.offline_fx != before.offline_fx &&
      std::none_of(OFFLINE_FX_MENU.begin(), OFFLINE_FX_MENU.end(),
                   [&](const OfflineFxMenuRow& row) { return row.processor == *next.offline_fx; }))
    return tl::unexpected(
        fmt::format("bad ui state: `offline_fx` has no process `{}`", platform::quoted_text(*next.offline_fx)));
  if (params.contains("workspace_dir") && !next.workspace_dir.empty() && next.workspace_dir != before.workspace_dir) {
    // With the error code, is_directory returns false instead of throwing, so a folder that cannot
    // be examined is refused in the same way as a missing one. An empty name skips the test.
    std::error_code ec;
    if (!std::filesystem::is_directory(workspace_folder_shown(next.workspace_dir), ec))
      return tl::unexpected(fmt::format("bad ui state: `workspace_dir` is not a folder: `{}`",
                                        platform::quoted_text(next.workspace_dir)));
  }
  return {};
}

}  // namespace

// Merges a request over the current state, validates the whole and then stores it. The access
// check, the choice check and the callback all need the old state beside the new one, so `state`
// must not change before they are done.
tl::expected<nlohmann::json, std::string> ui_set(UiState& state, const nlohmann::json& params,
                                                 const BeforeStateStored& before_store) {
  // Parameters that are not an object make this a plain query. An empty object is not a query in
  // that sense: it runs through all the checks and the callback with unchanged values.
  if (!params.is_object()) return Value{{"ui", state.to_json_value()}};
  Value merged = state.to_json_value();
  // Keys are replaced at the top level alone. A request that names docking or audio supplies that
  // whole value, and parts it leaves out do not come from the current state.
  for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
  auto next = ui_state_from_value(merged);
  if (!next) return tl::unexpected(fmt::format("bad ui state: {}", next.error().display()));
  // Texts are shortened before the checks, so the size limit and the path checks judge what would
  // really be stored.
  const std::vector<std::string> cut = cut_texts(*next, params);
  // A saved size opens the next window; one beyond what the program opens
  // would only come back as a giant window.
  if (params.contains("window_size") &&
      (next->window_size[0] > kMaxWindowSide || next->window_size[1] > kMaxWindowSide))
    return tl::unexpected(fmt::format("bad ui state: `window_size` must be at most {0} x {0}",
                                      static_cast<int>(kMaxWindowSide)));
  // Nor is a window of no size (or less) one that could ever be stored.
  if (params.contains("window_size") && (next->window_size[0] <= 0.0f || next->window_size[1] <= 0.0f))
    return tl::unexpected(std::string("bad ui state: `window_size` must be larger than 0 x 0"));
  // Both layouts are validated on each request, even when it names neither of them, because the
  // result is stored as a whole.
  if (auto r = validate_workspace(next->docking); !r) return tl::unexpected(r.error());
  if (auto r = validate_workspace_for(next->mix_docking); !r) return tl::unexpected(r.error());
  if (auto r = check_storable(*next); !r)
    return tl::unexpected(fmt::format("bad ui state: {}", r.error()));
  if (auto r = check_path_fields(state, *next); !r) return tl::unexpected(r.error());
  // After the access check: whether a folder exists is not told where it may not be read.
  if (auto r = check_chosen_values(state, *next, params); !r) return tl::unexpected(r.error());
  // The callback sees the accepted state while `state` still holds the old one, so it can compare
  // the two. Nothing after this point refuses the request.
  if (before_store) before_store(*next);
  state = std::move(*next);
  Value answer{{"ui", state.to_json_value()}};
  // The key is present only when something was shortened, so its absence tells the caller that the
  // texts were kept in full.
  if (!cut.empty()) answer["cut"] = cut;
  return answer;
}

tl::expected<nlohmann::json, std::string> view_mix_section(UiState& state, const nlohmann::json& params) {
  // The const operator[] of nlohmann::json is undefined for a missing key, so contains has to come
  // first.
  const Value* section = params.is_object() && params.contains("section") ? &params["section"] : nullptr;
  if (!section || !section->is_string() || section->get_ref<const std::string&>().empty())
    return tl::unexpected(std::string("`section` required"));
  const auto& name = section->get_ref<const std::string&>();
  auto& views = state.mix_views;
  // "minimal" and "all" replace the list, and any other name toggles. With ["io"] shown, "io"
  // gives an empty list and "color" gives ["io", "color"], since additions go to the end.
  if (name == "minimal") {
    views.clear();
  } else if (name == "all") {
    views = {"inserts_ae", "inserts_fj", "sends_ae", "sends_fj", "io", "comments", "color"};
  } else if (std::find(views.begin(), views.end(), name) != views.end()) {
    engine::remove_string(views, name);
  } else {
    views.push_back(name);
  }
  return Value{{"mix_views", views}};
}

tl::expected<nlohmann::json, std::string> ui_theme(UiState& state, const nlohmann::json& params) {
  // Without a text under `mode` nothing changes and the answer reports the theme in use, so the
  // same call serves as a query.
  if (params.is_object() && params.contains("mode") && params["mode"].is_string()) {
    const auto& given = params["mode"].get_ref<const std::string&>();
    std::string mode = trimmed_lower(given);
    auto it = std::find(kThemeNames.begin(), kThemeNames.end(), mode);
    if (it == kThemeNames.end())
      return tl::unexpected(fmt::format("unknown theme `{}` (system, light or dark)", platform::quoted_text(given)));
    // The position in kThemeNames is the enum value: "dark" is found at index 2 and becomes the
    // enumerator with value 2.
    state.theme = static_cast<ThemeMode>(it - kThemeNames.begin());
  }
  return Value{{"mode", std::string(theme_name(state.theme))}};
}

tl::expected<void, std::string> add_configuration(UiState& state) {
  UiState entry = state;
  // A saved entry must not contain the list it joins; otherwise each save would embed all earlier
  // ones and the settings would grow with every nesting.
  entry.configurations.clear();
  UiState next = state;
  // The number comes from the current count, so with two configurations stored the new one is
  // "Configuration 3". It is a label and not a unique id.
  next.configurations.emplace_back(fmt::format("Configuration {}", state.configurations.size() + 1),
                                   StoredValue(entry.to_json_value()));
  // The candidate is tested with the new entry in it, so a configuration that would push the
  // settings over the size limit is refused and the live list stays as it was.
  if (auto r = check_storable(next); !r)
    return tl::unexpected(fmt::format("Window configuration could not be saved: {}", r.error()));
  state = std::move(next);
  return {};
}

// An index past the end and a stored value that cannot be read give the same outcome and change
// nothing. A layout that fails validation changes the status text alone. When applied, most values
// come from the stored state and a few are carried over from the live one.
RecallOutcome recall_configuration(UiState& state, std::size_t index, const BeforeStateStored& before_store) {
  if (index >= state.configurations.size()) return RecallOutcome::Unreadable;
  auto read = ui_state_from_value(state.configurations[index].second.get());
  if (!read) return RecallOutcome::Unreadable;
  auto check = validate_workspace(read->docking);
  if (check) check = validate_workspace_for(read->mix_docking);
  if (!check) {
    state.status = fmt::format("Window configuration could not be restored: {}", check.error());
    return RecallOutcome::Refused;
  }
  // The stored entry was saved with an empty list, so without this step a recall would erase all
  // configurations. The move waits until the last check has passed, because it empties the live
  // list.
  read->configurations = std::move(state.configurations);
  read->theme = state.theme;
  // The stored device choice may not be the one running, and the recent
  // list moved on since: both stay as they are now.
  read->audio = state.audio;
  read->recent_sessions = state.recent_sessions;
  // The configurations window stays open after a recall, whatever the stored state said.
  read->show_configurations = true;
  // By now the configurations have been moved out of `state`, so a callback that needs them must
  // read its argument.
  if (before_store) before_store(*read);
  state = std::move(*read);
  return RecallOutcome::Applied;
}

}  // namespace ostrel::ui_shell
