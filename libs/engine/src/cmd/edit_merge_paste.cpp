// Pastes that add to what is there: copied MIDI merged into the MIDI clips
// under the paste position, copied markers added where they are missing.
#include <algorithm>
#include <limits>

#include "edit_common.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// Callers must have returned on an error in `at` first, since it is dereferenced without a test.
// With no position given the selection start is used, and a negative result such as -200 becomes
// 0.
std::int64_t paste_position(const Engine& e, const tl::expected<std::optional<std::int64_t>, CommandError>& at) {
  return std::max<std::int64_t>(at->value_or(e.session().edit.selection.start), 0);
}

// The first MIDI clip of the playlist that holds position t.
model::Clip* midi_clip_at(model::Playlist& list, std::int64_t t) {
  for (auto& c : list.clips) {
    // The end is exclusive, so a position exactly on a clip's end doesn't match it. The result
    // points into list.clips, so look it up again after clips are added.
    if (std::holds_alternative<model::MidiContent>(c.content) && c.start <= t && t < c.end()) return &c;
  }
  return nullptr;
}

// Appends the copied notes and events `offset` ticks later, keeps the
// sequence ordered and lengthens the clip up to `end`, never past the
// next clip and never shortening it.
void merge_into(model::Playlist& list, model::Clip& target, const model::Sequence& copied, std::int64_t offset,
                std::int64_t end) {
  auto& seq = std::get<model::MidiContent>(target.content).sequence;
  // Notes and events are taken by value, so shifting them leaves the copied sequence unchanged for
  // the next track that receives it.
  for (auto n : copied.notes) {
    n.start = sat_add(n.start, offset);
    seq.notes.push_back(n);
  }
  for (auto ev : copied.ctrls) {
    ev.tick = sat_add(ev.tick, offset);
    seq.ctrls.push_back(ev);
  }
  // The additions sit at the back whatever their time, so the order has to be restored before
  // anything relies on it.
  midi::sort_sequence(seq);
  if (target.end() >= end) return;
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const auto& c : list.clips) {
    // Takes the smallest later start, so the result doesn't depend on the order of the list. A
    // target from 0 to 1000 asked to reach 3000, with another clip at 2000, grows to 2000.
    if (&c != &target && c.start > target.start) next = std::min(next, c.start);
  }
  const std::int64_t stop = std::min(end, next);
  if (stop > target.end()) target.set_end(stop);
}

}  // namespace

CommandResult edit_paste_merge_midi(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste_merge_midi";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  const std::int64_t pos = paste_position(e, at);
  const Clipboard board = e.clipboard();
  // Checked for all the tracks before session_mut is called, so a lane that doesn't fit is refused
  // before any clip is merged or placed.
  if (auto ok = check_lanes(e.session(), board, *tracks, id); !ok) return tl::unexpected(ok.error());

  model::Session& s = e.session_mut();
  const timebase::TempoMap tempo = s.tempo;
  // Lanes repeat over the tracks: two lanes on five tracks go 0, 1, 0, 1, 0. Keeping m at 1 or
  // more avoids a modulo by zero, and with no lanes the test in the loop skips every track.
  const std::size_t n = board.clips.size(), m = std::max<std::size_t>(n, 1);
  std::size_t merged = 0, placed = 0;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    if (i % m >= n) continue;
    const std::uint64_t track = (*tracks)[i];
    for (const auto& copied : board.clips[i % m]) {
      const std::int64_t t = sat_add(copied.start, pos);
      const auto* notes = std::get_if<model::MidiContent>(&copied.content);
      // Track, playlist and target are looked up afresh for each copied clip, because a clip
      // placed on an earlier turn may have changed the playlist.
      model::Track* tr = s.track_by_id(track);
      model::Playlist* list = tr ? tr->active() : nullptr;
      model::Clip* target = notes && list ? midi_clip_at(*list, t) : nullptr;
      if (target) {
        // Subtracts two absolute tick positions instead of converting the distance in samples, so
        // tempo changes before or inside the clip are respected. A paste at tick 2880 into a clip
        // that starts at tick 960 gives an offset of 1920.
        const std::int64_t offset =
            sat_sub(ticks_at(tempo, s.sample_rate, t), ticks_at(tempo, s.sample_rate, target->start));
        merge_into(*list, *target, notes->sequence, offset, sat_add(t, copied.length));
        ++merged;
        continue;
      }
      auto new_id = s.new_id();
      if (!new_id) return tl::unexpected(CommandError::failed(new_id.error().message()));
      model::Clip clip = copied;
      clip.id = *new_id;
      clip.start = t;
      // Effects are found by the copied clip's id, which means something only in the session it
      // was copied from.
      if (!board.from_other_session) copy_clip_effects(s.edit, copied.id, *new_id);
      place_clip(s, track, std::move(clip));
      ++placed;
    }
  }
  Json out = Json::object();
  out["merged"] = merged;
  out["placed"] = placed;
  return out;
}

CommandResult edit_paste_merge_markers(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste_merge_markers";
  const std::vector<model::MemoryLocation> copied = e.clipboard().markers;
  if (copied.empty()) return bad(id, "no markers on the clipboard (copy a range that contains markers)");
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  const std::int64_t pos = paste_position(e, at);

  model::Session& s = e.session_mut();
  std::size_t added = 0;
  for (const auto& m : copied) {
    // Marker starts on the clipboard are relative to the paste position: 1000 pasted at 48000
    // lands at 49000.
    const std::int64_t start = sat_add(pos, m.start);
    // A marker counts as present when start, name and ruler all match; a different colour, comment
    // or end doesn't make it new. If all are present, the command succeeds with 0 added.
    const bool present = std::any_of(s.markers.begin(), s.markers.end(), [&](const model::MemoryLocation& x) {
      return x.start == start && x.name == m.name && x.ruler == m.ruler;
    });
    if (present) continue;
    auto marker = s.add_memory_location(m.name, m.kind, start, sat_add(start, sat_sub(m.end, m.start)));
    if (!marker) return tl::unexpected(CommandError::failed(marker.error().message()));
    // add_memory_location takes only the name, kind and range, so the remaining fields are filled
    // in by finding the new marker through its id. The ruler matters most, as the test above
    // compares it.
    for (auto& x : s.markers) {
      if (x.id != *marker) continue;
      x.comments = m.comments;
      x.color = m.color;
      x.ruler = m.ruler;
    }
    ++added;
  }
  Json out = Json::object();
  out["added"] = added;
  return out;
}

Availability require_copied_markers(const Engine& e) {
  if (!e.clipboard().markers.empty()) return {};
  return tl::unexpected(std::string("no markers on the clipboard"));
}

}  // namespace ostrel::engine::cmd
