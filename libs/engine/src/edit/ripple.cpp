/*
 * Opens time on a track by moving its later clips and automation, and works out how the remaining
 * clips would close up once some are taken away. Locked clips keep their place in both jobs.
 * make_room_at changes the session in a fixed order: it splits at the position, ripples the clips,
 * then shifts automation by the amount and up to the limit that the ripple reports.
 * sweep_clip_spans works on copied spans and leaves the session alone; clip_edges and
 * nearest_clip_edge build on its result.
 */
#include "ostrel/engine/ripple.hpp"

#include <algorithm>
#include <limits>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/json_forms.hpp"

namespace ostrel::engine {

namespace {

using detail::sort_points_keep_first;

using detail::active_playlist;
using detail::is_locked;
using detail::kI64Max;
using detail::kI64Min;
using detail::sat_add;
using detail::sat_sub;

}  // namespace

std::vector<ClipSpan> clip_spans(std::span<const model::Clip> clips) {
  std::vector<ClipSpan> out;
  out.reserve(clips.size());
  for (const auto& c : clips) out.push_back(ClipSpan{c.id, c.start, c.end(), is_locked(c)});
  return out;
}

// Moves the clips that start from the position up to the first locked clip there, and returns the
// shift really applied with that locked clip's start as the limit. Without a playlist the shift is
// 0. An empty playlist reports a positive delta in full, so make_room_at still moves automation,
// but turns a negative one into 0.
RippleResult ripple_clips_after(model::Session& session, std::uint64_t track, std::int64_t position,
                                std::int64_t delta) {
  model::Playlist* p = active_playlist(session, track);
  if (!p) return RippleResult{0, kI64Max};
  if (p->clips.empty()) return RippleResult{std::max<std::int64_t>(delta, 0), kI64Max};
  std::int64_t limit = kI64Max;
  for (const auto& c : p->clips) {
    if (is_locked(c) && c.start >= position) limit = std::min(limit, c.start);
  }
  std::optional<std::int64_t> first;
  for (const auto& c : p->clips) {
    if (c.start >= position && c.start < limit) first = first ? std::min(*first, c.start) : c.start;
  }
  std::int64_t earliest = first ? std::max<std::int64_t>(*first, 0) : 0;
  // A shift to the left ends where the earliest moving clip reaches 0: with that clip at 300, a
  // delta of -500 is applied as -300. With no clip to move, a negative delta becomes 0.
  std::int64_t applied = std::max(delta, -earliest);
  for (auto& c : p->clips) {
    if (c.start >= position && c.start < limit) c.start = sat_add(c.start, applied);
  }
  // A shift to the right can carry clips past those at or beyond the limit, which stayed put.
  p->sort_clips();
  return RippleResult{applied, limit};
}

void shift_automation_after(model::Session& session, std::uint64_t track, std::int64_t position, std::int64_t delta,
                            std::int64_t limit) {
  if (delta == 0 || !session.edit.automation_follows_edit) return;
  model::Track* t = session.track_by_id(track);
  if (!t) return;
  for (auto& lane : t->automation) {
    if (delta < 0) {
      // The closed stretch is emptied before later points move into it: at position 1000 with
      // delta -200, points from 800 to 999 go and the point at 1000 lands on 800. Erasing after
      // the shift would remove the moved points too.
      std::int64_t from = sat_add(position, delta);
      std::erase_if(lane.points, [&](const model::AutomationPoint& pt) { return pt.at >= from && pt.at < position; });
    }
    for (auto& pt : lane.points) {
      if (pt.at >= position && pt.at < limit) pt.at = sat_add(pt.at, delta);
    }
    sort_points_keep_first(lane.points);
  }
}

// Measures the free time between the material after the position and the nearest locked clip
// ending after it. With a clip at 80 to 300 and a locked one at 500, position 100 has room for
// 200. A locked clip that starts before the position gives a negative result, so make_room_at
// refuses every positive length there.
std::int64_t room_before_locked_clip(const model::Session& session, std::uint64_t track, std::int64_t position) {
  const model::Playlist* p = active_playlist(session, track);
  if (!p || p->clips.empty()) return kI64Max;
  const auto& clips = p->clips;
  std::size_t k = 0;
  while (k < clips.size() && !(is_locked(clips[k]) && clips[k].end() > position)) ++k;
  if (k == clips.size()) return kI64Max;
  std::int64_t locked_start = clips[k].start;
  for (std::size_t i = k + 1; i < clips.size(); ++i) {
    if (is_locked(clips[i]) && clips[i].end() > position) locked_start = std::min(locked_start, clips[i].start);
  }
  std::int64_t used_end = position;
  for (const auto& c : clips) {
    if (c.start < locked_start && c.end() > position) used_end = std::max(used_end, c.end());
  }
  return sat_sub(locked_start, used_end);
}

// Both refusals come before the first change, so neither alters the session. A length of zero or
// less succeeds and does nothing.
tl::expected<void, std::string> make_room_at(model::Session& session, std::uint64_t track, std::int64_t position,
                                             std::int64_t length) {
  if (length <= 0) return {};
  if (const model::Playlist* p = active_playlist(session, track); p && !p->clips.empty()) {
    auto spanning = std::count_if(p->clips.begin(), p->clips.end(),
                                  [&](const model::Clip& c) { return c.start <= position && position < c.end(); });
    if (spanning > 1) return tl::unexpected(std::string("can't make room inside a crossfade"));
  }
  if (room_before_locked_clip(session, track, position) < length) {
    return tl::unexpected(std::string("not enough room before a locked clip"));
  }
  // The ripple moves only clips that start at or after the position, so a clip lying across it
  // must be cut first or its later part would stay behind.
  split_clips_at(session, track, position);
  RippleResult r = ripple_clips_after(session, track, position, length);
  shift_automation_after(session, track, position, r.applied, r.limit);
  return {};
}

// Goes right to left to find the gap each taken clip leaves and the shift that closes it, then
// left to right to add those shifts up for the staying clips. The gaps are returned in
// right-to-left order.
std::pair<std::vector<ShuffleGap>, std::vector<ClipSpan>> sweep_clip_spans(
    std::span<const ClipSpan> input, const std::unordered_set<std::uint64_t>& taken) {
  std::vector<ClipSpan> spans(input.begin(), input.end());
  std::stable_sort(spans.begin(), spans.end(), [](const ClipSpan& a, const ClipSpan& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  });
  const std::size_t n = spans.size();
  // prefix[k]: the largest end among spans 0 .. k-1.
  const std::vector<std::int64_t> prefix = running_max_span_ends_after(kI64Min, spans, kI64Min);

  std::vector<ShuffleGap> gaps;
  std::vector<std::int64_t> shift_of(n, 0);
  std::vector<bool> is_taken(n, false);
  std::int64_t right = 0;
  bool seen = false;
  bool right_unlocked = false;
  std::int64_t locked_right = kI64Max;
  for (std::size_t k = n; k-- > 0;) {
    const ClipSpan& s = spans[k];
    // Locked is tested before taken, so a locked clip stays even when its id is among the taken
    // ones.
    if (s.locked) {
      right = s.start;
      seen = true;
      right_unlocked = false;
      locked_right = s.start;
    } else if (!taken.count(s.id)) {
      right = s.start;
      seen = true;
      right_unlocked = true;
    } else {
      ShuffleGap g;
      g.id = s.id;
      g.start = s.start;
      // Time shared with an earlier clip is left out, so overlaps count once. With taken clips at
      // 0 to 150 and 100 to 200 before an unlocked clip at 200, the gaps are 50 and 150 long and
      // the clip lands at 0.
      g.gap_start = std::max(s.start, prefix[k]);
      std::int64_t gap_end = seen ? std::min(s.end, right) : s.end;
      g.gap_length = std::max<std::int64_t>(0, sat_sub(gap_end, g.gap_start));
      // The gap closes only if the nearest staying clip to the right is unlocked, and never by
      // more than would bring that clip to 0.
      g.shift = right_unlocked ? -std::min(std::max<std::int64_t>(right, 0), g.gap_length) : 0;
      g.locked_right = locked_right;
      right = sat_add(right, g.shift);
      shift_of[k] = g.shift;
      is_taken[k] = true;
      gaps.push_back(g);
    }
  }

  std::vector<ClipSpan> staying;
  std::int64_t acc = 0;
  for (std::size_t k = 0; k < n; ++k) {
    ClipSpan s = spans[k];
    if (s.locked) {
      // Shifts gathered to the left of a locked clip must not reach the clips beyond it.
      acc = 0;
      staying.push_back(s);
    } else if (is_taken[k]) {
      acc = sat_add(acc, shift_of[k]);
    } else {
      s.start = sat_add(s.start, acc);
      s.end = sat_add(s.end, acc);
      staying.push_back(s);
    }
  }
  return {std::move(gaps), std::move(staying)};
}

std::vector<std::int64_t> clip_edges(const model::Session& session, std::uint64_t track,
                                     const std::unordered_set<std::uint64_t>& taken) {
  const model::Playlist* p = active_playlist(session, track);
  if (!p) return {};
  auto spans = clip_spans(p->clips);
  auto remaining = sweep_clip_spans(spans, taken).second;
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const ClipSpan& a, const ClipSpan& b) { return a.start < b.start; });
  auto maxima = running_max_span_ends(remaining, kI64Min);
  auto edges = uncovered_span_edges(remaining, maxima);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

std::int64_t nearest_clip_edge(const model::Session& session, std::uint64_t track, std::int64_t position,
                               const std::unordered_set<std::uint64_t>& taken) {
  auto edges = clip_edges(session, track, taken);
  if (edges.empty()) return 0;
  // Finds the first edge not before the position. As there is at least one edge, at least one
  // candidate follows, which makes candidates[0] valid below.
  auto k = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), position) - edges.begin());
  // The last edge before the position goes first, so that it wins a tie; the
  // best starts as that candidate.
  std::size_t candidates[2];
  std::size_t n = 0;
  if (k > 0) candidates[n++] = k - 1;
  if (k < edges.size()) candidates[n++] = k;
  return nearest_position(position, edges, std::span<const std::size_t>(candidates, n),
                          {std::numeric_limits<std::uint64_t>::max(), edges[candidates[0]]})
      .second;
}

}  // namespace ostrel::engine
