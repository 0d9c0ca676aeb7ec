#pragma once
// Small reads of the session that several command groups and the GUI share:
// recording targets, group members, clip moves, trim bounds, media room,
// clip edges, free file numbers and a few JSON rows. None of them changes
// the session or fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// One recording target: the device inputs to record, in channel order, the
// armed track and the file the take goes to.
struct TakeTarget {
  std::vector<std::uint32_t> inputs;
  std::uint64_t track = 0;
  std::filesystem::path path;
  friend bool operator==(const TakeTarget&, const TakeTarget&) = default;
};

// Take files tried per track before the first number is reused.
inline constexpr std::uint64_t kTakeNumberTries = 1000;

// The device input a hardware input route starts at: "In 3-4" gives 2;
// anything unreadable gives 0.
std::uint32_t first_input_channel(const model::Route& input);

// One target per record-armed, active audio track, in session order.
// `folder` is the session's folder; take numbers are tried from
// `first_take` on until a file that does not exist yet is found.
std::vector<TakeTarget> plan_record_takes(std::span<const model::Track> tracks, std::uint32_t input_channels,
                                               const std::filesystem::path& folder, std::uint64_t first_take);

// {track, name, offset} for every MIDI and instrument track.
Json collect_track_offsets(std::span<const model::Track> tracks, const std::map<std::string, double>& values);

// All members of every active edit group that holds one of `ids`, group by
// group (a track may come more than once).
std::vector<std::uint64_t> group_members_next(std::span<const model::Group> groups, std::span<const std::uint64_t> ids);

// The clip-effect settings ("clip_fx.{id}." keys) of the clips, clip by clip.
std::vector<std::pair<std::string, double>> clip_fx_entries_next(std::span<const model::Clip> clips,
                                                                 const std::map<std::string, double>& values);

// (source track, destination track) for every track holding one of `clips`
// when the move goes `offset` rows down the shown track list `shown`; none
// when some track cannot move there.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> selected_clips_by_track_next(
    std::span<const model::Track> tracks, const std::unordered_set<std::uint64_t>& clips,
    std::span<const std::uint64_t> shown, std::int64_t offset);

struct EarliestClip {
  std::int64_t position = 0;
  const model::Clip* clip = nullptr;
};
// The unlocked clip among `ids` that starts first; `initial` when none.
EarliestClip earliest_clip_start(std::span<const std::uint64_t> ids, const model::Session& session,
                                 EarliestClip initial);

// The latest end of the clips that start before `reference`, and the
// earliest start of those that start after it, `excluded` left out.
std::int64_t latest_end_before(std::span<const model::Clip> clips, const model::Clip& reference, std::uint64_t excluded,
                               std::int64_t initial);
std::int64_t earliest_start_after(std::span<const model::Clip> clips, const model::Clip& reference,
                                  std::uint64_t excluded, std::int64_t initial);

// Samples of media left after the end of each clip (may be negative).
std::vector<std::pair<std::uint64_t, std::int64_t>> media_room_after_clips(std::span<const model::Clip> clips,
                                                                           const model::Session& session);

// The edges of `spans` (start, then end, span by span) that no covering span
// holds; the covering spans are given by their ascending starts and their
// ends.
std::vector<std::int64_t> next_range_boundary(std::span<const std::pair<std::int64_t, std::int64_t>> spans,
                                              std::span<const std::int64_t> cover_starts,
                                              std::span<const std::int64_t> cover_ends);

// The numbers already used by audio files named `exact` (1) or
// `prefix` + n + ".wav" (n >= 2, written plainly).
std::set<std::uint64_t> used_file_numbers(std::span<const model::Source> sources, std::string_view exact,
                                          std::string_view prefix);

// For every source: whether `counts` holds more than one use of its path.
std::vector<bool> shared_source_paths(std::span<const model::Source> sources,
                                      const std::map<std::string, std::uint64_t, std::less<>>& counts);

// Why a movie could not be opened, or none when it is usable.
std::optional<std::string> video_offline_reason(const model::VideoSource& video);

// The movies of the session as `video.list` answers them.
Json video_entry_to_json(const model::Session& session);

}  // namespace ostrel::engine
