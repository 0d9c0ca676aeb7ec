/*
 * Copies, splits, clears and pastes clips on a track's active playlist, with positions in samples
 * and ranges that include their start but not their end. A paste runs from paste_clips through
 * place_clip, clear_range and split_clips_at down to split_clip, so room is cut before a clip goes
 * in. Clips taken from a range come back with starts relative to it, and paste_clips adds its
 * offset to such starts. MIDI events are counted in ticks from their clip's start, so moving a
 * left edge also means shifting them, by a distance that ticks_at works out from the tempo map.
 */
#include "ostrel/engine/clip_edits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrel/engine/args.hpp"

namespace ostrel::engine {

namespace {

// 2 to the 40th; bounds both the cut position and the resulting length in cut_right.
constexpr std::int64_t kLimit = 1099511627776;

model::Playlist* active_playlist(model::Session& s, std::uint64_t track) {
  model::Track* t = s.track_by_id(track);
  // The stored index is checked against the list, so an unknown track and an index past the end
  // both give null. The pointer refers into the playlists vector and must not be kept across
  // changes to it.
  if (!t || t->active_playlist >= t->playlists.size()) return nullptr;
  return &t->playlists[t->active_playlist];
}

const model::Playlist* active_playlist(const model::Session& s, std::uint64_t track) {
  const model::Track* t = s.track_by_id(track);
  if (!t || t->active_playlist >= t->playlists.size()) return nullptr;
  return &t->playlists[t->active_playlist];
}

void reset(model::Fade& f) { f = model::Fade{}; }

// Right cut at hi: the shared rule of copies and left pieces.
void cut_right(model::Clip& c, std::int64_t hi) {
  // With start 100 and hi 150 the length becomes 50; a sync point at 60 falls outside and returns
  // to 0, and a fade-in of 80 shrinks to 50. A hi at or before the start still leaves one sample,
  // so no clip ends up empty.
  hi = std::clamp(hi, -kLimit, kLimit);
  std::int64_t len = std::max(hi, saturating_add(c.start, 1)) - c.start;
  c.length = std::clamp<std::int64_t>(len, 1, kLimit);
  if (c.sync_point < 0 || c.sync_point >= c.length) c.sync_point = 0;
  c.fade_in.len = std::clamp<std::int64_t>(c.fade_in.len, 0, c.length);
  // The old fade-out belonged to an end that has been cut away.
  reset(c.fade_out);
}

}  // namespace

// Walks the tempo events, summing each segment's length in samples, and converts the remainder at
// the tempo in force at x. At 48000 Hz, 120 bpm gives 25 samples per tick; with a change to 60 bpm
// at tick 960 the second segment starts at sample 24000, so x = 34000 gives 10000 / 50 + 960 =
// 1160. Events must be in tick order, since the walk stops at the first one past x.
std::int64_t ticks_at(const timebase::TempoMap& map, std::uint32_t sample_rate, std::int64_t x) {
  auto spt = [&](double bpm) { return static_cast<double>(sample_rate) * 60.0 / (bpm * 960.0); };
  const auto& ev = map.tempos;
  double xs = static_cast<double>(x);
  if (ev.empty()) return saturating_round(xs / spt(120.0));
  // Segment starts in samples; the first event counts from tick 0.
  std::size_t k = 0;
  double seg_start = 0.0, seg_tick = 0.0;
  double s = 0.0;
  for (std::size_t i = 1; i < ev.size(); ++i) {
    // The first event's own tick is ignored, so its tempo also covers whatever lies before it.
    double prev_tick = i == 1 ? 0.0 : static_cast<double>(ev[i - 1].tick);
    s += spt(ev[i - 1].bpm) * (static_cast<double>(ev[i].tick) - prev_tick);
    // A position exactly on a tempo change belongs to the new segment.
    if (s <= xs) {
      k = i;
      seg_start = s;
      seg_tick = static_cast<double>(ev[i].tick);
    } else {
      break;
    }
  }
  return saturating_round((xs - seg_start) / spt(ev[k].bpm) + seg_tick);
}

// For the range 100 to 200, a clip from 50 to 250 comes back with start 0 and length 100. The
// session is unchanged and the copies keep their ids, so a paste has to assign new ones.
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
      // trim_start moves the start, and ticks_to_seconds needs the old one to measure the shift.
      // Both must run before the range start is subtracted below, because tempo lookup needs
      // timeline positions.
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

// The cut must lie strictly inside the clip, so neither piece is empty. The left piece keeps the
// id and the right one takes new_id; both lose the fade at the new edge.
std::optional<std::pair<model::Clip, model::Clip>> split_clip(const model::Clip& clip, std::int64_t at,
                                                              std::uint64_t new_id, const timebase::TempoMap& map,
                                                              std::uint32_t rate) {
  if (!(clip.start < at && at < clip.end())) return std::nullopt;
  model::Clip left = clip;
  cut_right(left, at);
  model::Clip right = clip;
  right.id = new_id;
  right.trim_start(at);
  reset(right.fade_in);
  if (auto* midi = std::get_if<model::MidiContent>(&clip.content)) {
    // Ticks from the clip's start to the cut. At 48000 Hz and 120 bpm, a clip at 24000 cut at
    // 48000 gives 1920 - 960 = 960, so a note at tick 1000 moves to the right piece at tick 40.
    std::int64_t t = ticks_at(map, rate, at) - ticks_at(map, rate, clip.start);
    auto& ln = std::get<model::MidiContent>(left.content).sequence;
    auto& rn = std::get<model::MidiContent>(right.content).sequence;
    ln.notes.clear();
    ln.ctrls.clear();
    rn.notes.clear();
    rn.ctrls.clear();
    for (const auto& n : midi->sequence.notes) {
      // Only the note's start decides, so a note sounding across the cut stays whole in the left
      // piece.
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
  model::Playlist* p = active_playlist(session, track);
  if (!p) return 0;
  std::size_t count = 0;
  // Must stay the same test as in split_clip: it fixes how many ids are drawn and lets the loop
  // below use the result unchecked.
  for (const auto& c : p->clips) count += (c.start < at && at < c.end()) ? 1 : 0;
  if (count == 0) return 0;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    auto id = session.new_id();
    if (!id) return 0;  // the id space is exhausted: cut nothing rather than reuse ids
    ids.push_back(*id);
  }
  // Looked up again so that no pointer from before the new_id calls is relied on.
  p = active_playlist(session, track);
  std::vector<model::Clip> rebuilt;
  rebuilt.reserve(p->clips.size() + count);
  for (auto& c : p->clips) {
    if (c.start < at && at < c.end()) {
      auto pieces = split_clip(c, at, ids.back(), session.tempo, session.sample_rate);
      ids.pop_back();
      rebuilt.push_back(std::move(pieces->first));
      rebuilt.push_back(std::move(pieces->second));
    } else {
      rebuilt.push_back(std::move(c));
    }
  }
  p->clips = std::move(rebuilt);
  p->sort_clips();
  return count;
}

// Splitting at both edges first leaves pieces either inside or outside the range: 50 to 250
// cleared from 100 to 200 becomes 50 to 100, 100 to 200 and 200 to 250, and the middle one is
// returned with start 0.
std::vector<model::Clip> clear_range(model::Session& session, std::uint64_t track, std::int64_t start,
                                     std::int64_t end) {
  std::vector<model::Clip> out;
  if (start >= end) return out;
  split_clips_at(session, track, start);
  split_clips_at(session, track, end);
  model::Playlist* p = active_playlist(session, track);
  if (!p) return out;
  std::vector<model::Clip> kept;
  for (auto& c : p->clips) {
    if (c.start >= start && c.end() <= end) {
      c.start -= start;
      out.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  p->clips = std::move(kept);
  return out;
}

// The space is cleared before the clip is added, otherwise the new clip would be removed along
// with the old ones. The id is used as given.
void place_clip(model::Session& session, std::uint64_t track, model::Clip clip) {
  clear_range(session, track, clip.start, clip.end());
  model::Playlist* p = active_playlist(session, track);
  if (!p) return;
  p->clips.push_back(std::move(clip));
  p->sort_clips();
}

tl::expected<std::vector<std::uint64_t>, std::string> paste_clips(model::Session& session, std::uint64_t track,
                                                                  std::int64_t offset,
                                                                  std::span<const model::Clip> clips,
                                                                  std::int64_t length, bool make_room) {
  if (make_room) {
    // Making room pushes later clips along (shuffle editing), which the
    // editing commands provide.
    (void)length;
    return tl::unexpected(std::string("making room is not built yet"));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& src : clips) {
    auto id = session.new_id();
    if (!id) return tl::unexpected(id.error().message());
    model::Clip c = src;
    c.id = *id;
    c.start = saturating_add(c.start, offset);
    ids.push_back(*id);
    // Clips are placed one by one, so where two of them overlap the later one replaces that
    // stretch of the earlier.
    place_clip(session, track, std::move(c));
  }
  return ids;
}

// Keeps MIDI events at their place in time after the clip's start has moved; clip.start must
// already hold the new value. With a shift of 960 ticks, a note at 500 is dropped and one at 1000
// becomes 40. A start moved earlier gives a negative shift, which moves events later.
void ticks_to_seconds(model::Clip& clip, std::int64_t old_start, const timebase::TempoMap& map,
                      std::uint32_t sample_rate) {
  auto* midi = std::get_if<model::MidiContent>(&clip.content);
  if (!midi) return;
  std::int64_t v = ticks_at(map, sample_rate, clip.start) - ticks_at(map, sample_rate, old_start);
  if (v == 0) return;
  auto& seq = midi->sequence;
  // Erasing comes before subtracting, since the test compares ticks still counted from the old
  // start.
  std::erase_if(seq.notes, [&](const model::Note& n) { return n.start < v; });
  std::erase_if(seq.ctrls, [&](const model::CtrlEvent& e) { return e.tick < v; });
  for (auto& n : seq.notes) n.start -= v;
  for (auto& e : seq.ctrls) e.tick -= v;
}

}  // namespace ostrel::engine
