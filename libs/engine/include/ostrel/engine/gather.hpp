#pragma once
// Gathering functions of the command handlers: the working lists a handler
// reads from the session before it changes anything. All are pure.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/listing.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Folder chains are followed for at most this many ancestors.
inline constexpr int kMaxFolderDepth = 64;

// Track tree.
bool is_nested_in(std::span<const model::Track> tracks, const model::Track& track, std::uint64_t ancestor);
std::vector<std::uint64_t> tracks_not_within(std::span<const std::uint64_t> ids, const model::Session& session);
std::vector<model::Track> tracks_with_members_except(std::span<const model::Track> tracks,
                                                     std::span<const std::uint64_t> ids, std::uint64_t except);
std::vector<model::Track> track_with_members(std::span<const model::Track> tracks, std::uint64_t id);
std::vector<const model::Track*> tracks_for_clip_move(std::span<const model::Track> tracks, bool shown_only);

// Track lists.
std::vector<std::uint64_t> visible_track_ids(std::span<const model::Track> tracks);
std::vector<std::uint64_t> track_ids_in_set(std::span<const model::Track> tracks, const std::set<std::uint64_t>& ids);
std::vector<model::Track> tracks_except_master(std::span<const model::Track> tracks);
std::vector<const model::Track*> midi_tracks_to_export(std::span<const model::Track> tracks,
                                                       std::optional<std::span<const std::uint64_t>> ids);
std::vector<const model::Track*> selected_tracks_in_order(const model::Session& session);
std::vector<std::pair<std::uint64_t, model::TrackHeight>> selected_track_heights(
    std::span<const model::Track> tracks, std::span<const std::uint64_t> selected);
std::vector<std::pair<std::uint64_t, std::string>> stem_tracks(std::span<const model::Track> tracks);
std::vector<std::size_t> track_indexes_of(std::span<const model::Track> tracks, std::span<const std::uint64_t> ids);
// `test` gets the slot index and the built-in plug-in's category, or none
// for any other plug-in.
std::vector<std::size_t> insert_slots_where(
    std::span<const std::optional<model::Insert>> slots,
    const std::function<bool(std::size_t, std::optional<dsp::PluginCategory>)>& test);

// Clips.
std::vector<model::Clip> repeat_fill_clips(std::span<const model::Clip> lane, std::int64_t offset,
                                           std::int64_t fill_end);
std::vector<model::Clip> clips_overlapping(std::span<const model::Clip> clips, std::int64_t a, std::int64_t b);
std::vector<model::Clip> unlocked_clips_with_ids(std::span<const model::Clip> clips, std::span<const std::uint64_t> ids);
std::vector<model::Clip> clips_except_id(std::span<const model::Clip> clips, std::uint64_t id);
std::vector<model::Clip> midi_clips(std::span<const model::Clip> clips);
std::vector<model::Clip> clips_with_clip_gain(std::span<const model::Clip> clips);
std::vector<std::uint64_t> audio_source_ids_of_tracks(std::span<const model::Track> tracks);
std::vector<std::pair<std::uint64_t, std::int64_t>> clip_starts_by_id(const model::Session& session,
                                                                      std::span<const std::uint64_t> ids);
std::vector<std::pair<std::uint64_t, std::uint64_t>> midi_clips_with_tracks(const model::Session& session,
                                                                            std::span<const std::uint64_t> ids);
// The moves (clip, destination track, move data) that land on `track`.
template <class Move>
std::vector<const Move*> moves_for_track(std::span<const Move> moves, std::uint64_t track) {
  std::vector<const Move*> out;
  for (const auto& m : moves) {
    if (std::get<1>(m) == track) out.push_back(&m);
  }
  return out;
}

// Clip spans, sorted by start.
struct ClipSpan {
  std::uint64_t id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool locked = false;
};
std::vector<std::int64_t> running_max_span_ends(std::span<const ClipSpan> spans, std::int64_t floor);
std::vector<std::int64_t> running_max_span_ends_after(std::optional<std::int64_t> leading,
                                                      std::span<const ClipSpan> spans, std::int64_t initial);
std::vector<std::int64_t> uncovered_span_edges(std::span<const ClipSpan> spans, std::span<const std::int64_t> maxima);

// Markers.
std::vector<model::MemoryLocation> clipboard_markers_in_range(std::span<const model::MemoryLocation> markers,
                                                              std::int64_t start, std::int64_t end);
std::vector<std::uint32_t> marker_numbers_in_lanes(std::span<const model::MemoryLocation> markers, std::uint8_t top,
                                                   std::uint8_t bottom, std::int64_t start, std::int64_t end);

// Automation.
std::vector<model::AutomationPoint> gain_points_outside_window(std::span<const model::GainPoint> points,
                                                               const model::Clip& clip, std::int64_t rs,
                                                               std::int64_t re, std::int64_t ae);
enum class LaneKind { All, Pan, Plugin };
// The lanes of `kind` with points, each cut to [s, e) relative to s.
std::vector<model::AutomationLane> automation_window_lanes(std::span<const model::AutomationLane> lanes, LaneKind kind,
                                                           std::int64_t s, std::int64_t e);

// MIDI notes and tempo.
std::vector<model::Note> notes_at_indices(std::span<const model::Note> notes, std::span<const std::uint64_t> indices);
std::vector<std::pair<std::int64_t, double>> collect_tempo_stretch_events(std::span<const timebase::TempoEvent> events,
                                                                          std::int64_t a, std::int64_t b);
std::vector<std::int64_t> tempo_ticks_between(std::span<const timebase::TempoEvent> events, std::int64_t a,
                                              std::int64_t b);
std::vector<double> collect_beat_intervals(std::span<const std::int64_t> positions);
std::vector<std::uint8_t> collect_step_input_notes(const Json& pitches);

// Session option flags and values.
std::vector<std::string> flags_with_prefix(const model::EditState& edit, std::string_view prefix);
std::vector<std::string> peripheral_flags(const model::EditState& edit);
std::vector<std::string> midi_input_device_names(const model::EditState& edit);
inline constexpr std::string_view kMidiKinds[] = {"notes", "pitch_bend", "mono_aftertouch", "poly_aftertouch",
                                                  "program", "cc",         "sysex",           "realtime"};
// The kind's own name when `text` is exactly one of kMidiKinds.
std::optional<std::string_view> midi_filter_kind_name(std::string_view text);
// Whether input of that kind is kept out of recordings ("midi.filter.{kind}").
bool midi_filter_enabled(const model::EditState& edit, std::string_view kind);
std::vector<std::string_view> filtered_midi_kinds(const model::EditState& edit);
std::vector<std::pair<std::string, double>> clip_fx_values(const std::map<std::string, double>& values,
                                                           std::string_view prefix);

// JSON parameter readers.
std::vector<std::string_view> json_str_items(const Json& array, std::size_t limit);
std::vector<std::string_view> midi_filter_kinds_from_json(const Json& array);
std::vector<std::pair<std::string, double>> clip_fx_params_from_json(const Json& object);
std::vector<std::pair<std::string, float>> numeric_params_from_json(const Json& object);

// Command listing. A command passes a filter (already ASCII-lowered) found
// in its id as it is or in its label ASCII-lowered; no filter passes all.
bool contains_ignore_ascii_case(const std::optional<std::string>& filter, const CommandSpec& spec);
std::vector<CommandInfo> matching_command_infos(std::span<const CommandSpec> specs, const Engine& engine,
                                                const std::optional<std::string>& filter);
// The {id, label, menu, shortcut} entries of the commands that have a shortcut.
Json shortcut_entries(std::span<const CommandSpec> specs, const std::optional<std::string>& filter);

}  // namespace ostrel::engine
