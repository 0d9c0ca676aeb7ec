/*
 * Trims clips, joins them again and works out how far their source files reach on the timeline.
 * Single-clip trims are first planned on a copy; the plan is then either returned as a preview or
 * written back, with later clips and automation shifted when rippling. Positions are timeline
 * samples, while audio offsets are source samples that must be scaled by the stretch before the
 * two are combined. Code that moves a clip's start saves the old start first, because the tick
 * conversion after the trim needs it.
 */
#include "ostrel/engine/clip_trims.hpp"

#include <algorithm>
#include <cmath>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/engine/ripple.hpp"

namespace ostrel::engine {

namespace {

using detail::active_playlist;
using detail::effective_stretch;
using detail::kI64Max;
using detail::kI64Min;
using detail::kLimit;
using detail::sat_add;
using detail::sat_sub;

// Source samples as timeline samples, rounded down so that a clip trimmed to
// the result never asks for material before or after the file.
std::int64_t stretched_floor(std::int64_t samples, double stretch) {
  // The shortcut keeps unstretched values exact, since a double cannot hold every 64-bit integer.
  if (stretch == 1.0) return samples;
  // Floor rounds towards the lower value on both sides of zero: 1001 at 0.5 gives 500, and -3 at
  // 0.5 gives -2.
  double v = std::floor(static_cast<double>(samples) * stretch);
  if (std::isnan(v)) return 0;
  // The bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined. The upper literal is one more than the largest 64-bit value, hence >=.
  if (v >= 9223372036854775808.0) return kI64Max;
  if (v <= -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// The right cut that keeps fades (unlike a copy's).
void cut_end_keep_fades(model::Clip& c, std::int64_t hi) {
  hi = std::clamp(hi, -kLimit, kLimit);
  // At least one sample remains: with a start of 100 and hi of 50, the end becomes 101 and the
  // length 1.
  c.length = std::clamp<std::int64_t>(std::max(hi, sat_add(c.start, 1)) - c.start, 1, kLimit);
  // A sync point that the cut leaves outside the clip falls back to the clip's start.
  if (c.sync_point < 0 || c.sync_point >= c.length) c.sync_point = 0;
  c.fade_in.len = std::clamp<std::int64_t>(c.fade_in.len, 0, c.length);
  c.fade_out.len = std::clamp<std::int64_t>(c.fade_out.len, 0, c.length);
}

}  // namespace

// An audio offset of 1000 at stretch 2.0 gives 2000. Video offsets are used unscaled, and other
// content has none.
std::int64_t clip_offset_on_timeline(const model::Clip& clip) {
  if (const auto* a = std::get_if<model::AudioContent>(&clip.content)) {
    return stretched_floor(a->offset, effective_stretch(clip.stretch));
  }
  if (const auto* v = std::get_if<model::VideoContent>(&clip.content)) return v->offset;
  return 0;
}

// Gives the positions the whole file would cover if the clip were opened fully. An audio clip at
// 10000 with offset 2000, 8000 frames and stretch 2.0 gets 6000 to 22000. Other content, or a
// source the session does not know, gives nullopt.
std::optional<SourceSpan> clip_source_span(const model::Session& session, const model::Clip& clip) {
  if (const auto* a = std::get_if<model::AudioContent>(&clip.content)) {
    const model::Source* src = session.source_by_id(a->source);
    if (!src) return std::nullopt;
    double k = effective_stretch(clip.stretch);
    std::int64_t frames =
        src->frames > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(src->frames);
    std::int64_t begin = sat_sub(clip.start, stretched_floor(a->offset, k));
    // The part after the offset is scaled separately instead of adding the whole file's length to
    // begin, so rounding down holds on each side of the clip's start.
    std::int64_t end = sat_add(clip.start, stretched_floor(sat_sub(frames, a->offset), k));
    return SourceSpan{begin, end};
  }
  if (const auto* v = std::get_if<model::VideoContent>(&clip.content)) {
    const model::VideoSource* src = session.video_by_id(v->source);
    if (!src) return std::nullopt;
    // The NaN test comes first because clamp cannot order a NaN; such a duration counts as an
    // empty file.
    double seconds = std::isnan(src->duration) ? 0.0 : std::clamp(src->duration, 0.0, 10000000.0);
    std::int64_t begin = sat_sub(clip.start, v->offset);
    return SourceSpan{begin, sat_add(begin, saturating_round(static_cast<double>(session.sample_rate) * seconds))};
  }
  return std::nullopt;
}

std::optional<FileRoom> clip_file_room(const model::Session& session, std::uint64_t clip_id) {
  auto found = session.clip_by_id(clip_id);
  if (!found || !std::holds_alternative<model::AudioContent>(found->clip->content)) return std::nullopt;
  auto span = clip_source_span(session, *found->clip);
  if (!span) return std::nullopt;
  const model::Clip& clip = *found->clip;
  const auto& clips = active_playlist(session, found->track_id)->clips;
  FileRoom room{span->begin, span->end, latest_end_before(clips, clip, clip.id, kI64Min),
                earliest_start_after(clips, clip, clip.id, kI64Max)};
  // No clip ends at the lowest or starts at the highest position, so the
  // bounds stay at them only when no neighbour lies on that side.
  if (room.left_limit != kI64Min) room.left_limit = std::min(room.left_limit, clip.start);
  if (room.right_limit != kI64Max) room.right_limit = std::max(room.right_limit, clip.end());
  return room;
}

// Moves the start of each clip that strictly contains the position up to it. A clip that starts or
// ends exactly there is left alone and not counted.
std::size_t trim_clip_edge_to(model::Session& session, std::uint64_t track, std::int64_t position) {
  model::Playlist* p = active_playlist(session, track);
  if (!p) return 0;
  std::size_t count = 0;
  for (auto& c : p->clips) {
    if (!(c.start < position && position < c.end())) continue;
    std::int64_t old = c.start;
    c.trim_start(position);
    ticks_to_seconds(c, old, session.tempo, session.sample_rate);
    ++count;
  }
  p->sort_clips();
  return count;
}

// Cuts only clips that cross an edge of the range. For 100 to 200, a clip at 50 to 150 becomes 100
// to 150, while one at 250 to 300 stays whole rather than being removed.
std::size_t trim_clips_to_range(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end) {
  model::Playlist* p = active_playlist(session, track);
  if (!p) return 0;
  std::size_t count = 0;
  for (auto& c : p->clips) {
    std::int64_t lo = std::max(c.start, start);
    // Read before trim_start changes the clip, so both cuts are based on its original edges.
    std::int64_t hi = std::min(end, c.end());
    if (lo >= hi || (c.start >= start && c.end() <= end)) continue;
    std::int64_t old = c.start;
    c.trim_start(lo);
    ticks_to_seconds(c, old, session.tempo, session.sample_rate);
    cut_end_keep_fades(c, hi);
    ++count;
  }
  p->sort_clips();
  return count;
}

namespace {

// Where a trim of one clip lands, worked out without touching the session.
struct TrimPlan {
  std::uint64_t track = 0;
  // Holds only until the playlist is sorted or changed.
  std::size_t index = 0;
  model::Clip clip;
  std::int64_t old_start = 0;
  std::int64_t old_end = 0;
};

// Returns nullopt for an unknown or locked clip. When both edges are given, the start is applied
// first and the end is then limited against the already trimmed clip.
std::optional<TrimPlan> plan_clip_trim(const model::Session& session, std::uint64_t clip_id,
                                       std::optional<std::int64_t> new_start, std::optional<std::int64_t> new_end,
                                       bool ripple) {
  auto found = session.clip_by_id(clip_id);
  if (!found || found->clip->edit_locked) return std::nullopt;
  const std::uint64_t track = found->track_id;
  const model::Playlist& p = *active_playlist(session, track);
  // The subtraction needs found->clip to point into this same clips vector.
  const std::size_t index = static_cast<std::size_t>(found->clip - p.clips.data());
  model::Clip clip = *found->clip;
  const std::int64_t old_start = clip.start;
  const std::int64_t old_end = clip.end();

  std::int64_t floor = 0;
  std::optional<std::int64_t> ceiling;
  if (ripple) {
    // Growing either edge pushes later clips to the right, so both share the room before the next
    // locked clip. A clip at 1000 to 2000 with 300 of room gets floor 700 and ceiling 2300.
    std::int64_t room = std::max<std::int64_t>(0, room_before_locked_clip(session, track, old_end));
    floor = sat_sub(old_start, room);
    ceiling = sat_add(old_end, room);
  } else {
    std::optional<std::int64_t> before_end, after_start;
    for (std::size_t i = 0; i < p.clips.size(); ++i) {
      if (i == index) continue;
      const auto& c = p.clips[i];
      if (c.start < old_start) before_end = before_end ? std::max(*before_end, c.end()) : c.end();
      if (c.start > old_start) after_start = after_start ? std::min(*after_start, c.start) : c.start;
    }
    // A neighbour ending at 800 lets a clip at 1000 open back to 800. One that already overlaps
    // and ends at 1100 gives 1000, so the start can stay but not move earlier.
    floor = before_end ? std::max<std::int64_t>(0, std::min(old_start, *before_end)) : 0;
    if (after_start) ceiling = std::max(old_end, *after_start);
  }

  if (new_start) {
    // The file's beginning also limits the start, but taking the minimum with old_start keeps the
    // limit from pushing the clip later than it already was.
    if (auto span = clip_source_span(session, clip)) floor = std::max(floor, std::min(old_start, span->begin));
    clip.trim_start(std::max(*new_start, floor));
    ticks_to_seconds(clip, old_start, session.tempo, session.sample_rate);
    // In Shuffle the clip stays anchored and its end moves instead.
    if (ripple) clip.start = old_start;
  }
  if (new_end) {
    std::int64_t limit = ceiling.value_or(kI64Max);
    // The span is worked out again because the start trim may have changed the clip. A clip that
    // already runs past its file keeps its present end as the limit.
    if (auto span = clip_source_span(session, clip)) limit = std::min(limit, std::max(span->end, clip.end()));
    clip.set_end(std::min(limit, *new_end));
  }
  return TrimPlan{track, index, std::move(clip), old_start, old_end};
}

}  // namespace

// Shares the plan with trim_clip_edges, so a preview shows the same clip that the edit would
// write.
std::optional<model::Clip> trimmed_clip(const model::Session& session, std::uint64_t clip_id,
                                        std::optional<std::int64_t> new_start, std::optional<std::int64_t> new_end,
                                        bool ripple) {
  auto plan = plan_clip_trim(session, clip_id, new_start, new_end, ripple);
  if (!plan) return std::nullopt;
  return std::move(plan->clip);
}

std::optional<model::Clip> trim_clip_edges(model::Session& session, std::uint64_t clip_id,
                                           std::optional<std::int64_t> new_start, std::optional<std::int64_t> new_end,
                                           bool ripple) {
  auto plan = plan_clip_trim(session, clip_id, new_start, new_end, ripple);
  if (!plan) return std::nullopt;
  model::Playlist& p = *active_playlist(session, plan->track);
  // Copied, not moved, because the plan's clip is still needed for the ripple distance and the
  // return value.
  p.clips[plan->index] = plan->clip;
  p.sort_clips();
  if (ripple) {
    // Starting one sample after the old start leaves out the trimmed clip itself, which stays
    // anchored there. If its end went from 2000 to 1800, the distance is -200.
    RippleResult r = ripple_clips_after(session, plan->track, sat_add(plan->old_start, 1),
                                        sat_sub(plan->clip.end(), plan->old_end));
    // Automation follows the distance the ripple reports back, not the one requested, so it stays
    // aligned with the clips.
    shift_automation_after(session, plan->track, plan->old_end, r.applied, r.limit);
  }
  return std::move(plan->clip);
}

// Sorting first makes neighbours adjacent. Each clip is then either merged into the last one in
// out or appended, so three matching pieces become one clip and count as two joins.
std::size_t heal_clips(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end) {
  model::Playlist* p = active_playlist(session, track);
  if (!p) return 0;
  p->sort_clips();
  std::vector<model::Clip> out;
  out.reserve(p->clips.size());
  std::size_t joins = 0;
  for (auto& n : p->clips) {
    if (out.empty()) {
      out.push_back(std::move(n));
      continue;
    }
    model::Clip& prev = out.back();
    const auto* pa = std::get_if<model::AudioContent>(&prev.content);
    const auto* na = std::get_if<model::AudioContent>(&n.content);
    // Gaps between the two clips are accepted, but overlaps are not, and the pair must touch the
    // given range. Mute, stretch and gain have to match because the joined clip keeps only one
    // value of each.
    bool joins_prev = pa && na && pa->source == na->source && n.start >= prev.end() && n.start <= end &&
                      prev.end() >= start && n.muted == prev.muted && std::fabs(n.stretch - prev.stretch) <= 1e-9 &&
                      std::fabs(n.gain_db - prev.gain_db) <= 1e-6f;
    if (joins_prev) {
      std::int64_t d = sat_sub(n.start, prev.start);
      double k = prev.stretch;
      // Converts the distance between the starts to source samples. With stretch 2.0, starts at
      // 1000 and 3000 and a first offset of 500, the second offset must be 1500 for the material
      // to be continuous.
      if (std::isfinite(k) && k > 0.0 && std::fabs(k - 1.0) >= 1e-9) d = saturating_round(static_cast<double>(d) / k);
      joins_prev = sat_add(pa->offset, d) == na->offset;
    }
    if (!joins_prev) {
      out.push_back(std::move(n));
      continue;
    }
    const std::int64_t j = sat_sub(n.start, prev.start);
    if (!prev.gain_env.empty() || !n.gain_env.empty()) {
      // The values on both sides of the seam are read before the merge, since the joined curve may
      // run differently between the remaining points.
      float pv = prev.envelope_at(prev.length - 1);
      float cv = n.envelope_at(0);
      std::vector<model::GainPoint> env;
      for (const auto& pt : prev.gain_env) {
        if (pt.at < prev.length) env.push_back(pt);
      }
      for (const auto& pt : n.gain_env) {
        // Points move from the second clip's origin to the first's: with j at 2000, a point at 10
        // lands at 2010.
        if (pt.at >= 0) env.push_back({sat_add(pt.at, j), pt.value});
      }
      auto insert_before = [&](std::int64_t at, float value) {
        // Inserting before the first point at or past the position keeps the envelope sorted.
        auto it = std::find_if(env.begin(), env.end(), [&](const model::GainPoint& g) { return g.at >= at; });
        env.insert(it, model::GainPoint{at, value});
      };
      model::Clip probe;
      probe.gain_env = env;
      // A point is added only where the merged curve misses the old value by more than 1e-4, which
      // avoids needless points at a smooth seam.
      if (std::fabs(probe.envelope_at(j) - cv) > 1e-4f) insert_before(j, cv);
      // Refreshed so that the second check sees a point the first may have added.
      probe.gain_env = env;
      if (std::fabs(probe.envelope_at(prev.length - 1) - pv) > 1e-4f) insert_before(prev.length - 1, pv);
      prev.gain_env = std::move(env);
    }
    // Measured to the second clip's end, so any gap is covered too. The joined clip keeps the
    // first fade-in and takes the second fade-out; the fades at the seam disappear.
    prev.length = std::clamp<std::int64_t>(sat_sub(n.end(), prev.start), 1, kLimit);
    prev.fade_out = n.fade_out;
    ++joins;
  }
  p->clips = std::move(out);
  return joins;
}

}  // namespace ostrel::engine
