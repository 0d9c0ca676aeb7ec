#pragma once
// Small operations that command handlers share: picking, removing and taking
// clips, tracks, markers, notes, busses, lanes and JSON array elements, each
// with the one rule every command applies the same way.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;
struct DecodedImport;
using Range64 = std::pair<std::int64_t, std::int64_t>;

// A JSON number holding a non-negative integer.
std::optional<std::uint64_t> json_u64(const Json& v);

// Clip lists (normally one playlist's clips).
void remove_clip_by_id(std::vector<model::Clip>& clips, std::uint64_t id);
void remove_clips_matching(std::vector<model::Clip>& clips, std::span<const model::Clip> others);
void remove_clips_within_ranges(std::vector<model::Clip>& clips, std::span<const Range64> ranges);
void take_clips_within_range(std::vector<model::Clip>& clips, Range64 range, std::vector<model::Clip>& out);
void take_unlocked_clips_in_set(std::vector<model::Clip>& clips, std::uint64_t track_id,
                                const std::unordered_set<std::uint64_t>& ids,
                                std::vector<std::pair<std::uint64_t, model::Clip>>& out);
std::vector<Range64> unmuted_audio_spans(std::span<const model::Clip> clips, Range64 range);
std::vector<std::uint64_t> clips_under_selection(const model::Session& session);
std::vector<std::uint64_t> tracks_holding_movable_clips(std::span<const model::Track> tracks,
                                                        const std::unordered_set<std::uint64_t>& ids);
std::vector<std::weak_ptr<const audio_io::DecodedAudio>> loaded_audio_handles(std::span<const model::Clip> clips,
                                                                             const model::Session& session);

// The clips of a track's active playlist; empty when the index is out of range.
std::span<const model::Clip> active_clips(const model::Track& track);

// Track collectors, in session order.
std::vector<std::uint64_t> selected_track_ids_in_order(std::span<const model::Track> tracks,
                                                       std::span<const std::uint64_t> ids);
std::vector<std::uint64_t> collect_chord_source_tracks(std::span<const model::Track> tracks);
std::vector<std::uint64_t> record_armed_track_ids(std::span<const model::Track> tracks);
std::vector<std::uint64_t> vca_track_ids(std::span<const model::Track> tracks);
std::vector<std::uint64_t> vca_member_ids(std::span<const model::Track> tracks, std::uint64_t vca);

// JSON arrays: elements of another kind are skipped.
std::vector<std::uint64_t> json_u64_array(const Json& array);
std::vector<std::string> json_string_array(const Json& array);

// Other list edits.
void remove_string(std::vector<std::string>& list, std::string_view text);
void remove_outputs_named(std::vector<model::OutputPath>& outputs, std::string_view name);
void remove_bus_by_id(std::vector<model::Bus>& busses, std::uint64_t id);
void remove_markers_in_range(std::vector<model::MemoryLocation>& markers, Range64 range);
void remove_notes_at_indices(std::vector<model::Note>& notes, std::span<const std::uint64_t> indices);
void remove_cached_audio_for_path(std::vector<DecodedImport>& cache, const std::filesystem::path& path);
// Paths equal byte for byte, or component by component with "/" and "\"
// both separating, or leading to the same existing file.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// "<folder>/Audio Files/<track name>_<NN>.wav".
std::filesystem::path take_file_path(const std::filesystem::path& folder, const model::Track& track,
                                     std::uint64_t take);
std::vector<std::pair<std::uint64_t, std::uint64_t>> remap_group_sources(
    const std::map<std::uint64_t, std::size_t>& positions, std::span<const std::uint64_t> new_ids);

// Clip groups, file names and text lines.
std::uint64_t most_common_group(const std::map<std::uint64_t, std::uint64_t>& counts);
void map_file_name_chars(std::string_view text, std::string& out);
// The cleaned file-name stem of user text: letters, digits, space, "-", "."
// and "_"; trimmed, no leading dots, "untitled" when empty, 100 characters.
std::string sanitize_file_name(std::string_view text);
std::vector<std::string_view> nonempty_trimmed_lines(std::string_view text);

// Clearing clips and audio files (clip.clear).
std::vector<std::uint64_t> all_clip_ids(std::span<const model::Track> tracks);
tl::expected<std::vector<const model::Source*>, CommandError> lookup_named_sources(
    const std::set<std::uint64_t>& ids, std::span<const model::Source> sources);
std::vector<std::uint64_t> clip_ids_using_source(std::span<const model::Track> tracks, std::uint64_t source);
std::vector<std::uint64_t> clear_clip_id_list(const std::set<std::uint64_t>& clips,
                                              const std::set<std::uint64_t>& sources,
                                              std::span<const model::Track> tracks);
void remove_clips_in_id_set(std::vector<model::Clip>& clips, const std::set<std::uint64_t>& ids);
void remove_sources_in_id_set(std::vector<model::Source>& sources, const std::set<std::uint64_t>& ids);

// Automation lanes and points.
void remove_trim_lanes(std::vector<model::AutomationLane>& lanes);
void remove_volume_lanes(std::vector<model::AutomationLane>& lanes);
std::vector<model::AutomationPoint> automation_points_in_range(std::span<const model::AutomationPoint> points,
                                                               Range64 range);
std::vector<model::AutomationPoint> automation_points_in_range_rebased(std::span<const model::AutomationPoint> points,
                                                                       Range64 range, std::int64_t base);
struct LanePointMove {
  model::AutoParam param;
  std::int64_t at = 0;  // relative to the base position
  float value = 0.0f;
};
void collect_lane_points_for_move(std::span<const model::AutomationPoint> points, const model::AutoParam& param,
                                  Range64 range, std::int64_t base, std::vector<LanePointMove>& out);
template <class Point>
void envelope_points_outside(std::vector<Point>&& points, Range64 closed, std::vector<Point>& out) {
  for (auto& p : points) {
    if (p.at < closed.first || p.at > closed.second) out.push_back(std::move(p));
  }
  points.clear();
}
std::vector<model::AutoParam> automation_params_for_all(std::span<const model::AutomationLane> lanes, bool pan_only);

}  // namespace ostrel::engine
