// Repairs applied to every session read from a file, so that the rest of
// the program can rely on the model's ranges and orderings.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ostrel/model/limits.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/text.hpp"
#include "saturating.hpp"

namespace ostrel::model {

namespace {

using detail::clamp_i64;

std::int64_t clamp_position(std::int64_t v) { return clamp_i64(v, -kPositionLimit, kPositionLimit); }

template <class T>
void raise_to_ids(const std::vector<T>& items, std::uint64_t& max_id, bool& any) {
  for (const T& item : items) {
    max_id = std::max(max_id, item.id);
    any = true;
  }
}

// The counter must end above every id in the file, including the ids of
// clips that are about to be dropped.
void raise_next_id(Session& s) {
  std::uint64_t max_id = 0;
  bool any = false;
  raise_to_ids(s.tracks, max_id, any);
  for (const Track& t : s.tracks)
    for (const Playlist& p : t.playlists) raise_to_ids(p.clips, max_id, any);
  raise_to_ids(s.sources, max_id, any);
  raise_to_ids(s.videos, max_id, any);
  raise_to_ids(s.busses, max_id, any);
  raise_to_ids(s.markers, max_id, any);
  raise_to_ids(s.groups, max_id, any);
  std::uint64_t candidate = 1;
  if (any) candidate = max_id == std::numeric_limits<std::uint64_t>::max() ? max_id : max_id + 1;
  s.next_id = std::max(s.next_id, candidate);
}

void normalize_lane(AutomationLane& lane) {
  std::erase_if(lane.points, [](const AutomationPoint& p) { return !std::isfinite(p.value); });
  for (AutomationPoint& p : lane.points) p.at = clamp_position(p.at);
  std::stable_sort(lane.points.begin(), lane.points.end(),
                   [](const AutomationPoint& a, const AutomationPoint& b) { return a.at < b.at; });
}

void normalize_track(Track& t) {
  t.mixer.sanitize();
  truncate_chars(t.name, kNameLimit);
  truncate_chars(t.comments, kCommentLimit);
  if (t.playlists.empty()) t.playlists.push_back(Playlist{t.name, {}});
  if (t.active_playlist >= t.playlists.size()) t.active_playlist = 0;
  for (Playlist& p : t.playlists) {
    truncate_chars(p.name, kNameLimit);
    std::erase_if(p.clips, [](const Clip& c) { return c.length <= 0; });
    for (Clip& c : p.clips) {
      c.sanitize();
      // A gain beyond the 32-bit range reads as infinite; like an automation
      // point of that kind the envelope point is dropped, so the session
      // can be saved again.
      std::erase_if(c.gain_env, [](const GainPoint& g) { return !std::isfinite(g.value); });
    }
    sort_clips(p.clips);
  }
  for (AutomationLane& lane : t.automation) normalize_lane(lane);
}

}  // namespace

void Session::normalize() {
  raise_next_id(*this);
  truncate_chars(name, kNameLimit);
  truncate_chars(comments, kCommentLimit);

  for (Track& t : tracks) normalize_track(t);

  for (MemoryLocation& m : markers) {
    m.start = clamp_position(m.start);
    m.end = clamp_position(m.end);
    truncate_chars(m.name, kNameLimit);
    truncate_chars(m.comments, kCommentLimit);
  }
  for (auto& [at, key] : key_signatures) {
    at = clamp_position(at);
    truncate_chars(key, kNameLimit);
  }
  for (auto& [id, sequence] : midi_originals) clamp_sequence_ranges(sequence);

  edit.selection = {clamp_position(edit.selection.start), clamp_position(edit.selection.end)};
  edit.timeline_selection = {clamp_position(edit.timeline_selection.start),
                             clamp_position(edit.timeline_selection.end)};
  edit.playhead = clamp_position(edit.playhead);
  edit.pre_roll = clamp_position(edit.pre_roll);
  edit.post_roll = clamp_position(edit.post_roll);
  edit.zoom.scroll = clamp_position(edit.zoom.scroll);
  timecode_start = clamp_position(timecode_start);

  for (VideoSource& v : videos) {
    if (!(std::isfinite(v.frame_rate) && v.frame_rate >= 0.0)) v.frame_rate = 0.0;
    if (!(std::isfinite(v.duration) && v.duration >= 0.0)) v.duration = 0.0;
    truncate_chars(v.name, kNameLimit);
  }
  for (Bus& b : busses) truncate_chars(b.name, kNameLimit);
  for (OutputPath& o : outputs) truncate_chars(o.name, kNameLimit);
  for (Group& g : groups) truncate_chars(g.name, kNameLimit);
  for (Source& s : sources) truncate_chars(s.name, kNameLimit);

  if (!midi_originals.empty()) {
    std::unordered_set<std::uint64_t> clip_ids;
    for (const Track& t : tracks)
      for (const Playlist& p : t.playlists)
        for (const Clip& c : p.clips) clip_ids.insert(c.id);
    std::erase_if(midi_originals, [&](const auto& entry) { return !clip_ids.contains(entry.first); });
  }

  if (!(std::isfinite(edit.zoom.samples_per_px) && edit.zoom.samples_per_px > 0.0)) edit.zoom.samples_per_px = 1024.0;
  // The one other 32-bit float that could arrive infinite (a literal beyond
  // the float range); otherwise the session could not be saved again.
  if (!std::isfinite(edit.zoom.waveform_zoom)) edit.zoom.waveform_zoom = 1.0f;
  if (sample_rate < 8000 || sample_rate > 768000) sample_rate = 48000;
  tempo.normalize();
}

}  // namespace ostrel::model
