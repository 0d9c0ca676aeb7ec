/*
 * Picks out parts of the session and of JSON input as new lists: tracks, clips, markers,
 * automation, notes, tempo events, flags and command descriptions. The functions leave their
 * inputs unchanged and share a few helpers: walk_folders answers questions about nesting,
 * clips_where copies matching clips, and find_active looks up clips on active playlists. Results
 * made of model values are copies that can be edited freely. Results made of track pointers point
 * into the caller's tracks and must not outlive them.
 */
#include "ostrel/engine/gather.hpp"
#include "ostrel/platform/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {

namespace {

using platform::sat_add;
using platform::sat_sub;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// Equals 2^40. It bounds the fill end and the clip length in repeat_fill_clips.
constexpr std::int64_t kLimit = 1099511627776;

const model::Track* by_id(std::span<const model::Track> tracks, std::uint64_t id) {
  for (const auto& t : tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Calls `visit` with each ancestor of `track`, nearest first, for at most 64
// steps; stops early when `visit` returns true.
template <class Visit>
bool walk_folders(std::span<const model::Track> tracks, const model::Track& track, Visit visit) {
  const model::Track* cur = &track;
  // The step limit also ends the walk when folder links form a loop, which would otherwise never
  // finish.
  for (int depth = 0; depth < kMaxFolderDepth && cur->folder; ++depth) {
    cur = by_id(tracks, *cur->folder);
    // A folder id that names no track ends the walk as if the top had been reached.
    if (!cur) return false;
    if (visit(*cur)) return true;
  }
  return false;
}

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Either lock is enough to keep a clip out of unlocked_clips_with_ids.
bool locked(const model::Clip& c) { return c.edit_locked || c.time_locked; }

template <class Pred>
std::vector<model::Clip> clips_where(std::span<const model::Clip> clips, Pred pred) {
  std::vector<model::Clip> out;
  for (const auto& c : clips) {
    if (pred(c)) out.push_back(c);
  }
  return out;
}

// The clip with `id` on the first active playlist that holds it.
std::optional<std::pair<std::uint64_t, const model::Clip*>> find_active(const model::Session& s, std::uint64_t id) {
  for (const auto& t : s.tracks) {
    for (const auto& c : active_clips(t)) {
      if (c.id == id) return std::pair{t.id, &c};
    }
  }
  return std::nullopt;
}

// The lane's value at p: held before the first and after the last point,
// linear between points except for mute lanes, which hold.
float lane_value(const model::AutomationLane& lane, std::int64_t p) {
  const auto& pts = lane.points;
  if (pts.empty()) return 0.0f;
  // Needs the points sorted by time. This finds the first point after p, so a p that lies exactly
  // on a point takes that point's value.
  auto it = std::upper_bound(pts.begin(), pts.end(), p, [](std::int64_t x, const auto& pt) { return x < pt.at; });
  if (it == pts.begin()) return pts.front().value;
  const auto& a = *(it - 1);
  if (it == pts.end() || lane.param.is_stepped()) return a.value;
  const auto& b = *it;
  // Here a.at <= p < b.at, so the divisor is above zero. With value 0 at 0 and value 1 at 100, p =
  // 25 gives 0.25.
  double t = static_cast<double>(p - a.at) / static_cast<double>(b.at - a.at);
  return static_cast<float>(a.value + (b.value - a.value) * t);
}

}  // namespace

// The walk starts at the parent, so a track does not count as nested in itself unless its folder
// links form a loop.
bool is_nested_in(std::span<const model::Track> tracks, const model::Track& track, std::uint64_t ancestor) {
  return walk_folders(tracks, track, [&](const model::Track& a) { return a.id == ancestor; });
}

// Keeps the topmost of the given tracks, in the order given. If folder 1 holds folder 2 and that
// holds track 3, the ids 1 and 3 give just 1, so work done on a folder with its members does not
// reach track 3 twice. An id that names no track is kept.
std::vector<std::uint64_t> tracks_not_within(std::span<const std::uint64_t> ids, const model::Session& session) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t x : ids) {
    const model::Track* t = by_id(session.tracks, x);
    bool nested = t && walk_folders(session.tracks, *t, [&](const model::Track& a) {
                    // Leaving out x itself matters when folder links loop back to the track, which
                    // would otherwise be dropped as its own member.
                    return a.id != x && contains(ids, a.id);
                  });
    if (!nested) out.push_back(x);
  }
  return out;
}

// Returns the named tracks and everything nested in them, in track order. Only the track `except`
// itself is left out; its members still qualify through any folder above them that is in ids, or
// through `except` if it is listed.
std::vector<model::Track> tracks_with_members_except(std::span<const model::Track> tracks,
                                                     std::span<const std::uint64_t> ids, std::uint64_t except) {
  std::vector<model::Track> out;
  for (const auto& t : tracks) {
    if (t.id == except) continue;
    if (contains(ids, t.id) ||
        walk_folders(tracks, t, [&](const model::Track& a) { return contains(ids, a.id); })) {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<model::Track> track_with_members(std::span<const model::Track> tracks, std::uint64_t id) {
  std::vector<model::Track> out;
  for (const auto& t : tracks) {
    if (t.id == id || is_nested_in(tracks, t, id)) out.push_back(t);
  }
  return out;
}

std::vector<const model::Track*> tracks_for_clip_move(std::span<const model::Track> tracks, bool shown_only) {
  std::vector<const model::Track*> out;
  for (const auto& t : tracks) {
    if (shown_only) {
      if (t.hidden) continue;
      // A closed folder at any level above hides the track. A hidden folder that is open does not,
      // since only the track's own hidden flag is tested.
      if (walk_folders(tracks, t, [](const model::Track& a) { return !a.folder_open; })) continue;
    }
    out.push_back(&t);
  }
  return out;
}

// Looks at the hidden flag alone, so tracks inside closed folders are included, unlike in
// tracks_for_clip_move.
std::vector<std::uint64_t> visible_track_ids(std::span<const model::Track> tracks) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    if (!t.hidden) out.push_back(t.id);
  }
  return out;
}

std::vector<std::uint64_t> track_ids_in_set(std::span<const model::Track> tracks, const std::set<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    if (ids.count(t.id)) out.push_back(t.id);
  }
  return out;
}

std::vector<model::Track> tracks_except_master(std::span<const model::Track> tracks) {
  std::vector<model::Track> out;
  for (const auto& t : tracks) {
    if (t.kind != model::TrackKind::Master) out.push_back(t);
  }
  return out;
}

std::vector<const model::Track*> midi_tracks_to_export(std::span<const model::Track> tracks,
                                                       std::optional<std::span<const std::uint64_t>> ids) {
  std::vector<const model::Track*> out;
  for (const auto& t : tracks) {
    bool midi = t.kind == model::TrackKind::Midi || t.kind == model::TrackKind::Instrument;
    // No id list means every MIDI and instrument track, while an empty list means none.
    if (midi && (!ids || contains(*ids, t.id))) out.push_back(&t);
  }
  return out;
}

// Walks the session and not the selection, so the result follows track order, and repeated or
// outdated ids in the selection have no effect.
std::vector<const model::Track*> selected_tracks_in_order(const model::Session& session) {
  std::vector<const model::Track*> out;
  for (const auto& t : session.tracks) {
    if (contains(session.edit.selected_tracks, t.id)) out.push_back(&t);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, model::TrackHeight>> selected_track_heights(
    std::span<const model::Track> tracks, std::span<const std::uint64_t> selected) {
  std::vector<std::pair<std::uint64_t, model::TrackHeight>> out;
  for (const auto& t : tracks) {
    if (!t.hidden && contains(selected, t.id)) out.emplace_back(t.id, t.height);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> stem_tracks(std::span<const model::Track> tracks) {
  using K = model::TrackKind;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& t : tracks) {
    // Of the track kinds, only audio, MIDI and instrument tracks give stems, and the inactive or
    // muted ones among them are left out.
    bool kind = t.kind == K::Audio || t.kind == K::Midi || t.kind == K::Instrument;
    if (kind && !t.inactive && !t.mixer.mute) out.emplace_back(t.id, t.name);
  }
  return out;
}

// The result follows the order of ids and repeats an index for a repeated id. Unknown ids are
// skipped, so the result can be shorter than ids and must not be matched to it by position.
std::vector<std::size_t> track_indexes_of(std::span<const model::Track> tracks, std::span<const std::uint64_t> ids) {
  std::vector<std::size_t> out;
  for (std::uint64_t id : ids) {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].id == id) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

std::vector<std::size_t> insert_slots_where(
    std::span<const std::optional<model::Insert>> slots,
    const std::function<bool(std::size_t, std::optional<dsp::PluginCategory>)>& test) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    // Stays empty for a plugin that is not in the built-in table, so the test must cope with a
    // missing category. Empty slots never reach the test, but the index passed on is still the
    // slot's real one.
    std::optional<dsp::PluginCategory> category;
    for (const auto& d : dsp::BUILTIN_PLUGINS) {
      if (d.id == slots[i]->plugin) {
        category = d.category;
        break;
      }
    }
    if (test(i, category)) out.push_back(i);
  }
  return out;
}

// Selects the clips for one repeat of a lane placed at `offset` and cuts those that would pass
// `fill_end`. The copies keep their lane positions; offset is used only for the comparisons, so
// shifting them is left to the caller.
std::vector<model::Clip> repeat_fill_clips(std::span<const model::Clip> lane, std::int64_t offset,
                                           std::int64_t fill_end) {
  std::vector<model::Clip> out;
  for (const auto& src : lane) {
    // A clip that would start at or after the fill end is dropped whole.
    if (!(sat_add(offset, src.start) < fill_end)) continue;
    model::Clip c = src;
    if (sat_add(offset, c.end()) > fill_end) {
      // Moves the fill end into the lane's own time. With offset 1000 and fill end 1500, d is 500,
      // and a clip at 200 of length 400 is cut to 300.
      std::int64_t d = std::clamp(sat_sub(fill_end, offset), -kLimit, kLimit);
      std::int64_t st = c.start;
      std::int64_t len;
      // Adding 1 to this start would saturate back to the same value and give a length of 0, so
      // the shortest length is set directly.
      if (st == kI64Max) {
        len = 1;
      } else {
        // Taking the larger of d and start + 1 keeps the length at 1 or more.
        len = std::min(sat_sub(std::max(d, sat_add(st, 1)), st), kLimit);
      }
      c.length = len;
      // Fades must fit the shorter clip, so each one is limited to the new length.
      c.fade_in.len = std::clamp<std::int64_t>(c.fade_in.len, 0, len);
      c.fade_out.len = std::clamp<std::int64_t>(c.fade_out.len, 0, len);
      // A sync point that falls outside the shortened clip goes back to the clip's start and not
      // to its new end.
      if (!(c.sync_point >= 0 && c.sync_point < len)) c.sync_point = 0;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Ranges are half-open: a clip from 100 to 200 does not overlap 200 to 300. An empty range still
// matches a clip it lies strictly inside, as 150 to 150 does here.
std::vector<model::Clip> clips_overlapping(std::span<const model::Clip> clips, std::int64_t a, std::int64_t b) {
  return clips_where(clips, [&](const model::Clip& c) { return c.start < b && c.end() > a; });
}

std::vector<model::Clip> unlocked_clips_with_ids(std::span<const model::Clip> clips,
                                                 std::span<const std::uint64_t> ids) {
  return clips_where(clips, [&](const model::Clip& c) { return contains(ids, c.id) && !locked(c); });
}

std::vector<model::Clip> clips_except_id(std::span<const model::Clip> clips, std::uint64_t id) {
  return clips_where(clips, [&](const model::Clip& c) { return c.id != id; });
}

std::vector<model::Clip> midi_clips(std::span<const model::Clip> clips) {
  return clips_where(clips, [](const model::Clip& c) { return std::holds_alternative<model::MidiContent>(c.content); });
}

std::vector<model::Clip> clips_with_clip_gain(std::span<const model::Clip> clips) {
  return clips_where(clips, [](const model::Clip& c) {
    // A clip qualifies by a non-zero gain or by having envelope points, so one at 0 dB with an
    // envelope is included.
    return std::holds_alternative<model::AudioContent>(c.content) && (!(c.gain_db == 0.0f) || !c.gain_env.empty());
  });
}

// Covers all playlists, including inactive ones, and lists a source once for each clip that uses
// it, so callers that need distinct ids must remove repeats.
std::vector<std::uint64_t> audio_source_ids_of_tracks(std::span<const model::Track> tracks) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    for (const auto& p : t.playlists) {
      for (const auto& c : p.clips) {
        if (auto* a = std::get_if<model::AudioContent>(&c.content)) out.push_back(a->source);
      }
    }
  }
  return out;
}

// Follows the order of ids. Those not found on an active playlist are left out, so match results
// by the id in each pair and not by position.
std::vector<std::pair<std::uint64_t, std::int64_t>> clip_starts_by_id(const model::Session& session,
                                                                      std::span<const std::uint64_t> ids) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  for (std::uint64_t id : ids) {
    if (auto f = find_active(session, id)) out.emplace_back(id, f->second->start);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> midi_clips_with_tracks(const model::Session& session,
                                                                            std::span<const std::uint64_t> ids) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t id : ids) {
    auto f = find_active(session, id);
    // Each pair holds the track id first and the clip id second; both are plain integers, so
    // swapping them would go unnoticed by the compiler.
    if (f && std::holds_alternative<model::MidiContent>(f->second->content)) out.emplace_back(f->first, id);
  }
  return out;
}

// Entry i is the furthest end among the first i + 1 spans, and never less than floor. Spans 0-10,
// 2-5 and 6-20 with floor 0 give 10, 10, 20.
std::vector<std::int64_t> running_max_span_ends(std::span<const ClipSpan> spans, std::int64_t floor) {
  std::vector<std::int64_t> out;
  out.reserve(spans.size());
  std::int64_t m = floor;
  for (const auto& s : spans) {
    m = std::max(m, s.end);
    out.push_back(m);
  }
  return out;
}

std::vector<std::int64_t> running_max_span_ends_after(std::optional<std::int64_t> leading,
                                                      std::span<const ClipSpan> spans, std::int64_t initial) {
  std::vector<std::int64_t> out;
  // The leading value is only put in front and does not take part in the maximum. It makes the
  // result one longer than spans and shifts each span's entry by one.
  if (leading) out.push_back(*leading);
  std::int64_t m = initial;
  for (const auto& s : spans) {
    m = std::max(m, s.end);
    out.push_back(m);
  }
  return out;
}

// Keeps the span edges that lie inside no earlier-starting span. Spans must be sorted by start,
// and maxima[i] must be the furthest end of the first i + 1 spans, as running_max_span_ends gives.
// Spans 0-10, 5-8 and 10-20 give 0, 10, 10, 20: edges 5 and 8 are covered by the first span, and a
// shared edge appears twice.
std::vector<std::int64_t> uncovered_span_edges(std::span<const ClipSpan> spans, std::span<const std::int64_t> maxima) {
  std::vector<std::int64_t> out;
  auto keep = [&](std::int64_t p) {
    // Number of spans starting below p.
    auto n = static_cast<std::size_t>(
        std::lower_bound(spans.begin(), spans.end(), p, [](const ClipSpan& s, std::int64_t x) { return s.start < x; }) -
        spans.begin());
    // Only spans that start before p can cover it, and maxima[n - 1] is how far they reach. The
    // two tests in front keep that index inside maxima.
    return n == 0 || n > maxima.size() || p >= maxima[n - 1];
  };
  for (const auto& s : spans) {
    if (keep(s.start)) out.push_back(s.start);
    if (keep(s.end)) out.push_back(s.end);
  }
  return out;
}

std::vector<model::MemoryLocation> clipboard_markers_in_range(std::span<const model::MemoryLocation> markers,
                                                              std::int64_t start, std::int64_t end) {
  std::vector<model::MemoryLocation> out;
  for (const auto& m : markers) {
    if (m.kind != model::MarkerKind::Marker || m.start < start || m.start >= end) continue;
    model::MemoryLocation c = m;
    // Times become relative to the range start, ready for pasting elsewhere: a marker at 150 in
    // the range 100 to 200 is stored at 50.
    c.start = sat_sub(c.start, start);
    c.end = sat_sub(c.end, start);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::uint32_t> marker_numbers_in_lanes(std::span<const model::MemoryLocation> markers, std::uint8_t top,
                                                   std::uint8_t bottom, std::int64_t start, std::int64_t end) {
  std::vector<std::uint32_t> out;
  for (const auto& m : markers) {
    bool lane = m.ruler >= top && m.ruler <= bottom;
    // The equality test matters when start equals end: the half-open range is then empty, yet a
    // marker exactly at that position should still be found.
    bool at = (m.start >= start && m.start < end) || m.start == start;
    if (lane && at) out.push_back(m.number);
  }
  return out;
}

std::vector<model::AutomationPoint> gain_points_outside_window(std::span<const model::GainPoint> points,
                                                               const model::Clip& clip, std::int64_t rs,
                                                               std::int64_t re, std::int64_t ae) {
  std::vector<model::AutomationPoint> out;
  // Subtracting 1 from the lowest int64 would overflow, so that value is kept as it is.
  std::int64_t before = rs == kI64Min ? kI64Min : rs - 1;
  bool window_ends_early = ae < clip.end();
  for (const auto& p : points) {
    // With rs 100, a point at 98 is kept and one at 99 is dropped, as is a point exactly at re.
    // Points after re are kept only if ae comes before the end of the clip.
    if (p.at < before || (window_ends_early && p.at > re)) out.push_back({p.at, p.value});
  }
  return out;
}

// Cuts each matching lane to the window from s up to e and moves it to begin at 0. For s 100 and e
// 200, a point at 150 lands on 50, and edge points are set at 0 and 99. Lanes without points are
// left out.
std::vector<model::AutomationLane> automation_window_lanes(std::span<const model::AutomationLane> lanes, LaneKind kind,
                                                           std::int64_t s, std::int64_t e) {
  using Tag = model::AutoParam::Tag;
  std::vector<model::AutomationLane> out;
  for (const auto& lane : lanes) {
    if (lane.points.empty()) continue;
    if (kind == LaneKind::Pan && lane.param.tag != Tag::Pan) continue;
    if (kind == LaneKind::Plugin && lane.param.tag != Tag::Plugin) continue;
    model::AutomationLane cut{lane.param, {}, lane.enabled};
    // The edge values come from lane_value, so the cut starts at the level the lane had at s even
    // when no point lies there.
    cut.set_point(0, lane_value(lane, s));
    for (const auto& p : lane.points) {
      // A point exactly at s is skipped because the edge point at 0 already carries its value.
      if (s < p.at && p.at < e) cut.set_point(p.at - s, p.value);
    }
    // The window excludes e, so its last position is e - 1, and the value is read there too.
    cut.set_point(sat_sub(sat_sub(e, s), 1), lane_value(lane, sat_sub(e, 1)));
    out.push_back(std::move(cut));
  }
  return out;
}

std::vector<model::Note> notes_at_indices(std::span<const model::Note> notes, std::span<const std::uint64_t> indices) {
  // A mask keeps long index lists from costing notes x indices.
  std::vector<bool> chosen(notes.size(), false);
  for (std::uint64_t i : indices) {
    // Indices past the end are ignored. Because the mask only marks notes, repeated indices give
    // one note and the result follows note order.
    if (i < notes.size()) chosen[static_cast<std::size_t>(i)] = true;
  }
  std::vector<model::Note> out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (chosen[i]) out.push_back(notes[i]);
  }
  return out;
}

std::vector<std::pair<std::int64_t, double>> collect_tempo_stretch_events(std::span<const timebase::TempoEvent> events,
                                                                          std::int64_t a, std::int64_t b) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& e : events) {
    // Both bounds are excluded, so a tempo event exactly at a or b is not part of the result.
    if (a < e.tick && e.tick < b) out.emplace_back(e.tick, e.bpm);
  }
  return out;
}

std::vector<std::int64_t> tempo_ticks_between(std::span<const timebase::TempoEvent> events, std::int64_t a,
                                              std::int64_t b) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) {
    if (a < e.tick && e.tick < b) out.push_back(e.tick);
  }
  return out;
}

std::vector<double> collect_beat_intervals(std::span<const std::int64_t> positions) {
  std::vector<double> out;
  // Starting at 1 makes an empty or single-entry list give no intervals.
  for (std::size_t i = 1; i < positions.size(); ++i) {
    std::int64_t d = sat_sub(positions[i], positions[i - 1]);
    // Repeated or backward positions give no interval, so 0, 480, 480, 960 yields 480 twice and
    // the results are all above zero.
    if (d > 0) out.push_back(static_cast<double>(d));
  }
  return out;
}

std::vector<std::uint8_t> collect_step_input_notes(const Json& pitches) {
  std::vector<std::uint8_t> out;
  if (!pitches.is_array()) return out;
  for (const auto& p : pitches) {
    // Counts accepted notes and not array items, so skipped entries do not use up the sixteen
    // places.
    if (out.size() >= 16) break;
    std::int64_t v;
    if (p.is_number_unsigned()) {
      std::uint64_t u = p.get<std::uint64_t>();
      // A number too large for int64 is skipped, while one that fits is clamped below: 200 becomes
      // 127 and -5 becomes 0.
      if (u > static_cast<std::uint64_t>(kI64Max)) continue;
      v = static_cast<std::int64_t>(u);
    } else if (p.is_number_integer()) {
      v = p.get<std::int64_t>();
    } else {
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127)));
  }
  return out;
}

std::vector<std::string> flags_with_prefix(const model::EditState& edit, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& f : edit.flags) {
    if (std::string_view(f).starts_with(prefix)) out.push_back(f);
  }
  return out;
}

std::vector<std::string> peripheral_flags(const model::EditState& edit) { return flags_with_prefix(edit, "peripherals."); }

std::vector<std::string> midi_input_device_names(const model::EditState& edit) {
  std::vector<std::string> out;
  // 11 is the length of the prefix "midi.input."; both must change together. The final dot keeps
  // flags such as "midi.input_quantize" out.
  for (const auto& f : flags_with_prefix(edit, "midi.input.")) out.push_back(f.substr(11));
  return out;
}

// Returns the entry from kMidiKinds and not the argument, so the result does not depend on the
// lifetime of the text passed in.
std::optional<std::string_view> midi_filter_kind_name(std::string_view text) {
  for (auto kind : kMidiKinds) {
    if (text == kind) return kind;
  }
  return std::nullopt;
}

bool midi_filter_enabled(const model::EditState& edit, std::string_view kind) {
  return edit.flags.count("midi.filter." + std::string(kind)) != 0;
}

std::vector<std::string_view> filtered_midi_kinds(const model::EditState& edit) {
  std::vector<std::string_view> out;
  for (auto kind : kMidiKinds) {
    if (midi_filter_enabled(edit, kind)) out.push_back(kind);
  }
  return out;
}

std::vector<std::pair<std::string, double>> clip_fx_values(const std::map<std::string, double>& values,
                                                           std::string_view prefix) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [k, v] : values) {
    // The prefix is cut off, and entries come out in the map's key order.
    if (std::string_view(k).starts_with(prefix)) out.emplace_back(k.substr(prefix.size()), v);
  }
  return out;
}

std::vector<std::string_view> json_str_items(const Json& array, std::size_t limit) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    // The limit counts the strings taken, so items of other types do not use it up. The views
    // borrow from the array.
    if (out.size() >= limit) break;
    if (el.is_string()) out.emplace_back(el.get_ref<const std::string&>());
  }
  return out;
}

// Names that are not in kMidiKinds are dropped without an error; the order and repeats of the rest
// are kept.
std::vector<std::string_view> midi_filter_kinds_from_json(const Json& array) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    if (!el.is_string()) continue;
    if (auto kind = midi_filter_kind_name(el.get_ref<const std::string&>())) out.push_back(*kind);
  }
  return out;
}

std::vector<std::pair<std::string, double>> clip_fx_params_from_json(const Json& object) {
  std::vector<std::pair<std::string, double>> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->is_number()) continue;
    double v = it->get<double>();
    if (!std::isfinite(v)) continue;
    // The first 64 characters of the key.
    const std::string& key = it.key();
    int32_t i = 0, chars = 0, n = static_cast<int32_t>(key.size());
    // U8_NEXT moves i past one whole character at a time, so the cut cannot split a multi-byte
    // character. Malformed bytes advance i as well, so the loop still ends. Keys that agree in
    // their first 64 characters give separate entries with the same name.
    while (i < n && chars < 64) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(key.data()), i, n, c);
      (void)c;
      ++chars;
    }
    out.emplace_back(key.substr(0, static_cast<std::size_t>(i)), v);
  }
  return out;
}

std::vector<std::pair<std::string, float>> numeric_params_from_json(const Json& object) {
  std::vector<std::pair<std::string, float>> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->is_number()) continue;
    double v = it->get<double>();
    if (std::isfinite(v)) out.emplace_back(it.key(), static_cast<float>(v));
  }
  return out;
}

// Expects the filter in lower case already: "cut" finds the label "Cut" because the label is
// lowered before the search. The id is compared as it stands, and no filter matches every command.
bool contains_ignore_ascii_case(const std::optional<std::string>& filter, const CommandSpec& spec) {
  if (!filter) return true;
  std::string label(spec.label);
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return spec.id.find(*filter) != std::string_view::npos || label.find(*filter) != std::string::npos;
}

std::vector<CommandInfo> matching_command_infos(std::span<const CommandSpec> specs, const Engine& engine,
                                                const std::optional<std::string>& filter) {
  std::vector<CommandInfo> out;
  for (const auto& s : specs) {
    if (!contains_ignore_ascii_case(filter, s)) continue;
    // The info is built only for commands that passed the filter, since it also needs the engine.
    out.push_back(CommandInfo::make(s, engine));
  }
  return out;
}

Json shortcut_entries(std::span<const CommandSpec> specs, const std::optional<std::string>& filter) {
  Json out = Json::array();
  for (const auto& s : specs) {
    if (!s.shortcut) continue;
    if (!contains_ignore_ascii_case(filter, s)) continue;
    std::string menu;
    for (std::size_t i = 0; i < s.menu.size(); ++i) {
      // The separator goes before every part but the first, so Edit and Cut become "Edit > Cut",
      // and a command with no menu gets an empty string.
      if (i) menu += " > ";
      menu += s.menu[i];
    }
    Json e = Json::object();
    e["id"] = std::string(s.id);
    e["label"] = std::string(s.label);
    e["menu"] = menu;
    e["shortcut"] = std::string(*s.shortcut);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ostrel::engine
