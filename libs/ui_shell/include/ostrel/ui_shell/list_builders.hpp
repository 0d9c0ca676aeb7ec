#pragma once
// Lists the GUI's windows share, taken from the session snapshot: track id
// lists, clips and selections, plug-in, bus and preset lists, and the text
// search they use. All are pure functions on the UI thread; results keep the
// session's order (tracks, then the clips of each active playlist) unless a
// function says it sorts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::ui_shell {

// ---- Text search ----

// Full Unicode lower-casing (invalid UTF-8 bytes become U+FFFD).
std::string lowercase_text(std::string_view text);
// True when `candidate`, lower-cased, contains `lowered_query`, which the
// caller lower-cased once; an empty query matches everything.
bool contains_ignore_case(std::string_view lowered_query, std::string_view candidate);

// ---- Track id lists ----

// Folder chains are followed for at most this many levels.
inline constexpr int kFolderWalkLimit = 64;

std::vector<std::uint64_t> all_track_ids(std::span<const model::Track> tracks);
// Not hidden and not a video track: the Mix window's strips.
std::vector<std::uint64_t> shown_track_ids_without_video(std::span<const model::Track> tracks);
std::vector<std::uint64_t> mix_window_track_ids(std::span<const model::Track> tracks);
std::vector<std::uint64_t> mix_tracks(const model::Session& session);
// The Edit window's row rule: the track is not hidden and no folder above it
// is closed (a folder id naming no track, or a chain past 64 levels, counts
// as open).
bool folder_visible(std::span<const model::Track> tracks, const model::Track& track);
std::vector<std::uint64_t> folder_visible_track_ids(std::span<const model::Track> tracks);

// ---- Plug-in browser ----

struct PluginBrowserRow {
  std::string id;
  std::string name;
  std::string vendor;
  std::string_view format;  // "CLAP", "VST3" ...
  friend bool operator==(const PluginBrowserRow&, const PluginBrowserRow&) = default;
};

// Keeps the rows whose name, or else vendor, contains the lower-cased query.
void filter_plugin_rows(std::vector<PluginBrowserRow>& rows, std::string_view lowered_query);
// By (lower-cased name, format label); equal keys keep their order.
void sort_browser_rows(std::vector<PluginBrowserRow>& rows);

// An installed plug-in as the plug-in menus list it.
struct PluginCatalogueEntry {
  std::string id;
  std::string name;
  std::string vendor;
  friend bool operator==(const PluginCatalogueEntry&, const PluginCatalogueEntry&) = default;
};
// By (lower-cased vendor, lower-cased name); equal keys keep their order.
void sort_catalogue_by_vendor(std::vector<PluginCatalogueEntry>& entries);
// The vendors of entries sorted by vendor, each once.
std::vector<std::string> distinct_vendors(std::span<const PluginCatalogueEntry> sorted_entries);

// Built-in plug-ins of one kind (instrument or effect) whose name matches,
// sorted by lower-cased name.
std::vector<const dsp::PluginDescriptor*> builtin_plugins_matching(bool instrument, std::string_view lowered_search);
void sort_by_lowercase_name(std::vector<const dsp::PluginDescriptor*>& descriptors);

// ---- Busses and names ----

std::vector<std::string> bus_name_copies(std::span<const model::Bus> busses);
std::vector<std::string_view> names_matching(std::span<const std::string> names, std::string_view lowered_search);
std::vector<const model::Bus*> busses_matching(std::span<const model::Bus> busses, std::string_view lowered_search);

// ---- Presets ----

// The parameters of a preset's `params` object that the plug-in has, with
// finite number values, ordered by id; anything else is dropped.
std::map<std::string, double> preset_params_for_plugin(const nlohmann::json& params,
                                                       std::span<const dsp::ParamInfo> descriptions);
// The preset name of one entry of a preset folder: the file name without its
// last extension (".hidden" stays whole); none when that is not valid UTF-8.
// Every entry counts, whatever its extension.
std::optional<std::string> preset_name(const std::filesystem::path& entry);
// The names of a folder's entries in listing order; an unreadable folder
// gives none.
std::vector<std::string> preset_names_in_folder(const std::filesystem::path& folder);

// ---- Sampler markers ----

struct SamplerMarker {
  std::string_view name;  // "start", "loop_start", "loop_end"
  float value = 0.0f;     // percent
  std::uint32_t color = 0;
  char label = 'S';
};
// "start" always, then the loop markers when `loop` is on; `value_of` reads
// the sampler parameter of a marker's name.
std::vector<SamplerMarker> sampler_markers(bool loop, std::uint32_t start_color, std::uint32_t loop_color,
                                           const std::function<float(std::string_view)>& value_of);

// ---- Tracks, clips and selections ----

// The ids a range click adds: the display run from the lower to the higher of
// `anchor` and `target` (positions, inclusive, clamped to the list) without
// the ids already selected.
std::vector<std::uint64_t> collect_selected_ids(std::span<const std::uint64_t> display, std::size_t anchor,
                                                std::size_t target, std::span<const std::uint64_t> selection);
// The position of the selected display entry nearest to `target` (the
// earlier one on a tie); none when nothing of the display is selected.
std::optional<std::size_t> nearest_selected_position(std::span<const std::uint64_t> display, std::size_t target,
                                                     std::span<const std::uint64_t> selection);

// The tracks a gesture acts on, in session order: the explicit ids; with
// `extend`, also the selected tracks (`use_selection`) or every visible one.
std::vector<std::uint64_t> target_track_ids(std::span<const std::uint64_t> explicit_ids, bool extend,
                                            bool use_selection, const model::Session& session);
std::vector<const model::Track*> unhidden_tracks(std::span<const model::Track> tracks);

// Selected clips that are neither edit- nor time-locked.
std::vector<const model::Clip*> movable_selected_clips_on_track(const model::Track& track,
                                                                const std::unordered_set<std::uint64_t>& selected);
struct ClipSpanRow {
  std::uint64_t track = 0;
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ClipSpanRow&, const ClipSpanRow&) = default;
};
std::vector<ClipSpanRow> movable_selected_clip_spans(std::span<const model::Track> tracks,
                                                     const std::unordered_set<std::uint64_t>& selected);
// Start, then saturating end, of every clip of the selected tracks' active
// playlists; unsorted.
std::vector<std::int64_t> clip_boundaries_of_tracks(const model::Session& session);

// MIDI editor rubber band: notes whose 9-unit-tall box touches the rectangle.
struct NoteRectQuery {
  float left = 0, top = 0, right = 0, bottom = 0;
  float origin_x = 0;
  double pixels_per_tick = 1;
  float origin_y = 0, scroll_y = 0;
};
std::vector<std::size_t> notes_in_rect(const NoteRectQuery& query, std::span<const model::Note> notes);

// The names of the clips whose ids are in `ids`, in session order, from
// every playlist of each track (what removing those clips takes away).
std::vector<std::string_view> clip_names_by_ids(const model::Session& session,
                                                const std::unordered_set<std::uint64_t>& ids);
std::vector<const model::Source*> sources_by_ids(const model::Session& session, std::span<const std::uint64_t> ids);
// Folder tracks other than those the menu acts on: (id, name).
std::vector<std::pair<std::uint64_t, std::string>> folder_targets(std::span<const model::Track> tracks,
                                                                  std::span<const std::uint64_t> acting);

struct TrackChecklistRow {
  std::string name;
  std::uint64_t id = 0;
  bool checked = false;
  friend bool operator==(const TrackChecklistRow&, const TrackChecklistRow&) = default;
};
// Every track; checked when its id is in `checked_ids` (the selection for a
// new group, the members for an edited one).
std::vector<TrackChecklistRow> track_checklist_rows(std::span<const model::Track> tracks,
                                                    std::span<const std::uint64_t> checked_ids);
std::vector<std::uint64_t> checked_ids(std::span<const TrackChecklistRow> rows);

struct GroupRow {
  std::string name;
  std::uint64_t id = 0;
  char32_t letter = U'A';
  bool active = false;
  model::Rgb color;
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
};
std::vector<GroupRow> group_rows(std::span<const model::Group> groups);

std::vector<std::uint64_t> ids_with_extra(std::span<const std::uint64_t> selected, std::uint64_t extra);
// The ids of rows a..b (inclusive, either order, clamped to the list).
std::vector<std::uint64_t> row_ids_in_range(std::span<const std::uint64_t> row_ids, std::size_t a, std::size_t b);

struct ObjectTrackRow {
  std::string name;
  float x = 0, y = 1, z = 0;
  friend bool operator==(const ObjectTrackRow&, const ObjectTrackRow&) = default;
};
// Not a master track, and the session's edit flags hold "object.<id>".
bool is_object_track(const model::Track& track, const model::Session& session);
// The tracks that pass is_object_track, in session order, with their
// surround pan (front centre without one).
std::vector<ObjectTrackRow> object_track_rows(const model::Session& session);

struct EditViewColumn {
  std::string_view key;
  std::string_view label;
  std::string_view header;
  float width = 0;
};
std::vector<EditViewColumn> collect_edit_view_columns(const model::EditState& edit);

}  // namespace ostrel::ui_shell
