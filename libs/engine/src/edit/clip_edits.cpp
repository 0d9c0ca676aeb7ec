/*
 * Copies, cuts, clears and pastes clips on a track's active playlist. The edits build on each
 * other: pasting places clips one by one, placing clears the range beneath, and clearing first
 * splits the clips at both edges. Ranges are half-open, in samples, while MIDI events are held in
 * ticks from the start of their clip, so moving a clip's left edge means rebasing them through the
 * tempo map. Edits leave the playlist sorted by start and then id, and a clip's effect settings,
 * keyed by its id, are copied separately.
 */
#include "ostrel/engine/clip_edits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/ripple.hpp"

namespace ostrel::engine {

namespace {

using detail::active_playlist;
using detail::kLimit;

void reset(model::Fade& f) { f = model::Fade{}; }

// Right cut at hi: the shared rule of copies and left pieces.
void cut_right(model::Clip& c, std::int64_t hi) {
  hi = std::clamp(hi, -kLimit, kLimit);
  // A cut at or before the start still leaves one sample: start 100 and hi 50 give max(50, 101) -
  // 100 = 1.
  std::int64_t len = std::max(hi, saturating_add(c.start, 1)) - c.start;
  c.length = std::clamp<std::int64_t>(len, 1, kLimit);
  // A sync point beyond the new end has no meaning, so it returns to the start; the fade-out is
  // reset because the end it shaped is gone.
  if (c.sync_point < 0 || c.sync_point >= c.length) c.sync_point = 0;
  c.fade_in.len = std::clamp<std::int64_t>(c.fade_in.len, 0, c.length);
  reset(c.fade_out);
}

}  // namespace

std::int64_t ticks_at(const timebase::TempoMap& map, std::uint32_t sample_rate, std::int64_t x) {
  // One conversion for every command: the time base's.
  return timebase::sample_to_tick(map, x, sample_rate);
}

// Returns trimmed copies with starts relative to the range: a clip at 100..300 copied from
// 200..400 comes back at 0 with length 100. The ids stay those of the originals, and paste_clips
// relies on that to find the effects to carry over.
std::vector<model::Clip> copy_range(const model::Session& session, std::uint64_t track, std::int64_t start,
                                    std::int64_t end) {
  std::vector<model::Clip> out;
  const model::Playlist* p = active_playlist(session, track);
  if (!p) return out;
  for (const auto& clip : p->clips) {
    std::int64_t lo = std::max(clip.start, start);
    std::int64_t hi = std::min(end, clip.end());
    if (lo >= hi) continue;
    model::Clip c = clip;
    if (c.start < start) {
      // The old start is needed after trimming, to work out how many ticks were removed. The shift
      // to a relative start comes last because the tempo map needs absolute positions.
      std::int64_t old = c.start;
      c.trim_start(lo);
      ticks_to_seconds(c, old, session.tempo, session.sample_rate);
      reset(c.fade_in);
    }
    if (hi < c.end()) cut_right(c, hi);
    c.start -= start;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::pair<model::Clip, model::Clip>> split_clip(const model::Clip& clip, std::int64_t at,
                                                              std::uint64_t new_id, const timebase::TempoMap& map,
                                                              std::uint32_t rate) {
  // A cut on either edge is refused, so neither piece can be empty.
  if (!(clip.start < at && at < clip.end())) return std::nullopt;
  model::Clip left = clip;
  cut_right(left, at);
  model::Clip right = clip;
  right.id = new_id;
  right.trim_start(at);
  reset(right.fade_in);
  if (auto* midi = std::get_if<model::MidiContent>(&clip.content)) {
    // The cut in ticks from the clip's start. Converting both positions and subtracting stays
    // right when the tempo changes along the way.
    std::int64_t t = ticks_at(map, rate, at) - ticks_at(map, rate, clip.start);
    auto& ln = std::get<model::MidiContent>(left.content).sequence;
    auto& rn = std::get<model::MidiContent>(right.content).sequence;
    ln.notes.clear();
    ln.ctrls.clear();
    rn.notes.clear();
    rn.ctrls.clear();
    for (const auto& n : midi->sequence.notes) {
      // A note belongs to the side where it starts and keeps its full length, even across the cut.
      // With t = 960, a note at 960 moves to the right piece and starts at 0.
      if (n.start < t) {
        ln.notes.push_back(n);
      } else {
        rn.notes.push_back(n);
        rn.notes.back().start -= t;
      }
    }
    for (const auto& e : midi->sequence.ctrls) {
      if (e.tick < t) {
        ln.ctrls.push_back(e);
      } else {
        rn.ctrls.push_back(e);
        rn.ctrls.back().tick -= t;
      }
    }
  }
  return std::pair{std::move(left), std::move(right)};
}

std::size_t split_clips_at(model::Session& session, std::uint64_t track, std::int64_t at) {
  return split_clips_at_positions(session, track, std::span(&at, 1));
}

// Returns the number of cuts made, which equals the number of new clips. The result matches
// cutting at each position in ascending order, but the playlist is rebuilt once.
std::size_t split_clips_at_positions(model::Session& session, std::uint64_t track,
                                     std::span<const std::int64_t> positions) {
  model::Playlist* p = active_playlist(session, track);
  if (!p || positions.empty()) return 0;
  std::vector<std::int64_t> cuts(positions.begin(), positions.end());
  std::sort(cuts.begin(), cuts.end());
  // A repeated position would otherwise be counted twice and draw an id for a cut that cannot
  // happen.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // The cuts strictly inside each clip: [first[i], last[i]) of `cuts`.
  std::vector<model::Clip>& clips = p->clips;
  auto inside = [&](const model::Clip& c) {
    auto it = std::upper_bound(cuts.begin(), cuts.end(), c.start);
    return it != cuts.end() && *it < c.end();
  };
  if (std::none_of(clips.begin(), clips.end(), inside)) return 0;
  std::vector<std::size_t> first(clips.size()), last(clips.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // For a clip 100..400 and cuts 100, 200, 300, 400, first is 1 and last is 3, so the cuts at
    // the edges are left out and two ids are needed.
    first[i] = static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), clips[i].start) - cuts.begin());
    last[i] = static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), clips[i].end()) - cuts.begin());
    if (last[i] > first[i]) total += last[i] - first[i];
  }
  if (total == 0) return 0;

  // Every id is drawn before anything is cut; an exhausted counter cuts
  // nothing rather than reuse ids.
  const std::uint64_t kept_next = session.next_id;
  std::vector<std::uint64_t> ids;
  ids.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    auto id = session.new_id();
    if (!id) {
      session.next_id = kept_next;
      return 0;
    }
    ids.push_back(*id);
  }
  p = active_playlist(session, track);

  // Clips whose right remainder is still being cut, by index into `clips`.
  struct Live {
    std::size_t index;
    model::Clip rest;
  };
  std::vector<model::Clip> out;
  out.reserve(clips.size() + total);
  std::vector<std::vector<std::size_t>> starting(cuts.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (last[i] > first[i]) {
      starting[first[i]].push_back(i);
    } else {
      out.push_back(std::move(clips[i]));
    }
  }
  std::vector<Live> live;
  std::size_t drawn = 0;
  for (std::size_t j = 0; j < cuts.size(); ++j) {
    // A copy, because the original's id is still read from clips while its remainder is being cut.
    for (std::size_t i : starting[j]) live.push_back(Live{i, clips[i]});
    if (live.empty()) continue;
    // The order the playlist would have at this cut: by (start, id).
    std::stable_sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
      return a.rest.start != b.rest.start ? a.rest.start < b.rest.start : a.rest.id < b.rest.id;
    });
    // Each cut draws its own run of ids; the first clip cut takes the largest.
    std::size_t run = live.size();
    for (std::size_t k = 0; k < run; ++k) {
      // With two live clips and drawn at 0, the first takes ids[1] and the second ids[0].
      std::uint64_t new_id = ids[drawn + run - 1 - k];
      std::uint64_t original = clips[live[k].index].id;
      // first and last admit only cuts strictly inside the clip, so a result is present here.
      auto pieces = split_clip(live[k].rest, cuts[j], new_id, session.tempo, session.sample_rate);
      out.push_back(std::move(pieces->first));
      live[k].rest = std::move(pieces->second);
      copy_clip_effects(session.edit, original, new_id);
    }
    drawn += run;
    std::vector<Live> still;
    for (auto& l : live) {
      // True while the next cut also falls inside this clip; otherwise the remainder is its final
      // piece.
      if (last[l.index] > j + 1) {
        still.push_back(std::move(l));
      } else {
        out.push_back(std::move(l.rest));
      }
    }
    live = std::move(still);
  }
  // clips refers to this same vector, so it can be replaced only now that nothing reads it.
  p->clips = std::move(out);
  p->sort_clips();
  return total;
}

// Returns the clips taken out, or none for an empty or reversed range. Splitting at both edges
// first means no clip should straddle a border when the range is taken.
std::vector<model::Clip> clear_range(model::Session& session, std::uint64_t track, std::int64_t start,
                                     std::int64_t end, bool ripple) {
  std::vector<model::Clip> out;
  if (start >= end) return out;
  const std::int64_t edges[] = {start, end};
  split_clips_at_positions(session, track, edges);
  model::Playlist* p = active_playlist(session, track);
  if (!p) return out;
  take_clips_within_range(p->clips, {start, end}, out);
  if (ripple) {
    RippleResult r = ripple_clips_after(session, track, end, -detail::sat_sub(end, start));
    // Automation follows the shift the clips really made, not the one asked for.
    shift_automation_after(session, track, end, r.applied, r.limit);
  }
  return out;
}

// Clears the clip's range first, so the new clip replaces what lay there instead of overlapping
// it.
void place_clip(model::Session& session, std::uint64_t track, model::Clip clip) {
  clear_range(session, track, clip.start, clip.end());
  model::Playlist* p = active_playlist(session, track);
  if (!p) return;
  // Inserting after the clips of equal (start, id) is what appending and a
  // stable sort give, without sorting the whole playlist for every clip of
  // a long paste.
  auto before = [](const model::Clip& a, const model::Clip& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  };
  // The binary search below needs this order.
  if (!std::is_sorted(p->clips.begin(), p->clips.end(), before)) p->sort_clips();
  auto at = std::upper_bound(p->clips.begin(), p->clips.end(), clip, before);
  p->clips.insert(at, std::move(clip));
}

tl::expected<std::vector<std::uint64_t>, std::string> paste_clips(model::Session& session, std::uint64_t track,
                                                                  std::int64_t offset,
                                                                  std::span<const model::Clip> clips,
                                                                  std::int64_t length, bool make_room,
                                                                  bool carry_effects) {
  if (make_room) {
    std::int64_t extent = 0;
    for (const auto& c : clips) extent = std::max(extent, c.end());
    // Room is made for the longer of the given length and the furthest clip end: length 100 with a
    // clip ending at 150 opens 150.
    if (auto room = make_room_at(session, track, offset, std::max(length, extent)); !room) {
      return tl::unexpected(room.error());
    }
  }
  std::vector<std::uint64_t> ids;
  // Clips go in one at a time, so where sources overlap the later one wins.
  for (const auto& src : clips) {
    auto id = session.new_id();
    if (!id) return tl::unexpected(id.error().message());
    model::Clip c = src;
    c.id = *id;
    c.start = saturating_add(c.start, offset);
    ids.push_back(*id);
    if (carry_effects) copy_clip_effects(session.edit, src.id, *id);
    place_clip(session, track, std::move(c));
  }
  return ids;
}

void copy_clip_effects(model::EditState& edit, std::uint64_t from, std::uint64_t to) {
  // Without this test the erase below would wipe the very settings to be copied.
  if (from == to) return;
  // The closing dot keeps clip 1 from matching the keys of clip 12.
  const std::string src = fmt::format("clip_fx.{}.", from);
  const std::string dst = fmt::format("clip_fx.{}.", to);
  // Old settings of the target go first, so none survive that the source does not have.
  for (auto it = edit.values.lower_bound(dst); it != edit.values.end() && it->first.starts_with(dst);) {
    it = edit.values.erase(it);
  }
  // Collected first, so the map is not changed while it is being walked.
  std::vector<std::pair<std::string, double>> copied;
  for (auto it = edit.values.lower_bound(src); it != edit.values.end() && it->first.starts_with(src); ++it) {
    copied.emplace_back(dst + it->first.substr(src.size()), it->second);
  }
  for (auto& [k, v] : copied) edit.values[std::move(k)] = v;
  const std::string bypass_to = fmt::format("clip_fx.bypass.{}", to);
  if (edit.has_flag(fmt::format("clip_fx.bypass.{}", from))) {
    edit.flags.insert(bypass_to);
  } else {
    edit.remove_flag(bypass_to);
  }
}

// Rebases MIDI events after the left edge has moved; clip.start must already hold the new
// position. If it moved by 960 ticks, events at 480, 960 and 1500 become none, 0 and 540. Notes
// that began before the new start are dropped even if they would still sound.
void ticks_to_seconds(model::Clip& clip, std::int64_t old_start, const timebase::TempoMap& map,
                      std::uint32_t sample_rate) {
  auto* midi = std::get_if<model::MidiContent>(&clip.content);
  if (!midi) return;
  std::int64_t v = ticks_at(map, sample_rate, clip.start) - ticks_at(map, sample_rate, old_start);
  if (v == 0) return;
  auto& seq = midi->sequence;
  std::erase_if(seq.notes, [&](const model::Note& n) { return n.start < v; });
  std::erase_if(seq.ctrls, [&](const model::CtrlEvent& e) { return e.tick < v; });
  for (auto& n : seq.notes) n.start -= v;
  for (auto& e : seq.ctrls) e.tick -= v;
}

}  // namespace ostrel::engine
