#pragma once
// Shuffle editing on one track's active playlist: later clips follow an
// edit (closing a gap or opening room) up to the first edit- or time-locked
// clip, automation follows them when the session says so, and the sweep
// works out how the remaining clips close up when some are taken out.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/gather.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// One clip taken out by `sweep_clip_spans`.
struct ShuffleGap {
  std::uint64_t id = 0;
  std::int64_t start = 0;
  std::int64_t gap_start = 0;   // its start, or the end of what covers it from the left
  std::int64_t gap_length = 0;  // never negative
  std::int64_t shift = 0;       // 0 or negative: how far the clips to its right move
  std::int64_t locked_right = std::numeric_limits<std::int64_t>::max();  // next locked clip's start
};

struct RippleResult {
  std::int64_t applied = 0;
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
};

// The working spans of a playlist's clips, in playlist order.
std::vector<ClipSpan> clip_spans(std::span<const model::Clip> clips);

// Moves the clips starting in [position, first locked clip at or after it)
// by delta, never moving the earliest of them before 0.
RippleResult ripple_clips_after(model::Session& session, std::uint64_t track, std::int64_t position,
                                std::int64_t delta);
// With `automation_follows_edit`: moves the track's automation in
// [position, limit) by delta, first deleting [position + delta, position)
// for a negative delta.
void shift_automation_after(model::Session& session, std::uint64_t track, std::int64_t position,
                            std::int64_t delta, std::int64_t limit);
// Free samples between `position` and the first locked clip ending after it.
std::int64_t room_before_locked_clip(const model::Session& session, std::uint64_t track, std::int64_t position);
// Opens [position, position + length) by cutting there and moving the later
// clips right; refuses inside a crossfade or in front of a locked clip.
tl::expected<void, std::string> make_room_at(model::Session& session, std::uint64_t track, std::int64_t position,
                                             std::int64_t length);
// The gaps of the taken spans (right to left) and the staying spans with
// their closed-up positions (left to right).
std::pair<std::vector<ShuffleGap>, std::vector<ClipSpan>> sweep_clip_spans(
    std::span<const ClipSpan> spans, const std::unordered_set<std::uint64_t>& taken);
// Sorted distinct edges of the clips that stay once `taken` are out and the
// rest closed up.
std::vector<std::int64_t> clip_edges(const model::Session& session, std::uint64_t track,
                                     const std::unordered_set<std::uint64_t>& taken);
// The edge nearest to `position` (the earlier on a tie); 0 without edges.
std::int64_t nearest_clip_edge(const model::Session& session, std::uint64_t track, std::int64_t position,
                               const std::unordered_set<std::uint64_t>& taken);

}  // namespace ostrel::engine
