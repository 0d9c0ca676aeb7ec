// The edit selection copied or moved into another playlist of each track:
// the designated target playlist, a new one or a duplicate of the main one.
#include <fmt/format.h>

#include "edit_common.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

// Copies or moves the selected range of each track into its target playlist, a new one or a
// duplicate of the main one. Arguments are checked first; then each track that can hold clips gets
// its destination index, and the range is copied from the main playlist and placed with the
// destination made active for a while. The main playlist is active again before a move clears the
// range. Clips placed or duplicated get new ids and their own effect settings.
bool holds_clips(model::TrackKind k) {
  using K = model::TrackKind;
  return k == K::Audio || k == K::Midi || k == K::Instrument || k == K::Video;
}

// Numbers the playlist one past the current count, padded to two digits: a track "Gtr" with one
// playlist gives "Gtr.02".
std::string playlist_name(const model::Track& t) { return fmt::format("{}.{:02}", t.name, t.playlists.size() + 1); }

// A copy of the clip under a new id that plays its clip effects too.
tl::expected<model::Clip, CommandError> renewed(model::Session& s, model::Clip c) {
  auto id = s.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  // Must run before the id is overwritten, as it needs both the old id and the new one.
  copy_clip_effects(s.edit, c.id, *id);
  c.id = *id;
  return c;
}

}  // namespace

CommandResult selection_to_playlist(Engine& e, const Json& p, PlaylistTarget target, bool move, std::string_view id) {
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (start >= end) return bad(id, "the selection is empty");

  model::Session& s = e.session_mut();
  Json list = Json::array();
  for (std::uint64_t track_id : *tracks) {
    model::Track* t = s.track_by_id(track_id);
    if (!t || !holds_clips(t->kind)) continue;
    const std::uint64_t main = t->active_playlist;
    std::size_t o = 0;
    switch (target) {
      case PlaylistTarget::Target: {
        auto index = target_playlist_index(s, track_id);
        if (!index) return bad(id, "designate a target playlist first (Track \u203a Designate as Target Playlist)");
        if (*index == main) return bad(id, "the target playlist is the main playlist");
        o = *index;
        break;
      }
      case PlaylistTarget::New:
      case PlaylistTarget::Duplicate: {
        model::Playlist fresh;
        fresh.name = playlist_name(*t);
        // A track without an active playlist gets an empty one here.
        if (target == PlaylistTarget::Duplicate && t->active()) {
          const std::vector<model::Clip> originals = t->active()->clips;
          for (const auto& c : originals) {
            auto copy = renewed(s, c);
            if (!copy) return tl::unexpected(copy.error());
            fresh.clips.push_back(std::move(*copy));
          }
          t = s.track_by_id(track_id);
        }
        t->playlists.push_back(std::move(fresh));
        o = t->playlists.size() - 1;
        break;
      }
    }
    const auto copies = copy_range(s, track_id, start, end);
    // place_clip is given a track and no playlist, so the destination is made active while the
    // copies go in.
    s.track_by_id(track_id)->active_playlist = o;
    for (const auto& c : copies) {
      auto copy = renewed(s, c);
      if (!copy) return tl::unexpected(copy.error());
      // Copied starts count from the range start: with start 1000, a copy at 200 lands at 1200.
      copy->start = platform::sat_add(start, copy->start);
      place_clip(s, track_id, std::move(*copy));
    }
    s.track_by_id(track_id)->active_playlist = main;
    // Comes after the main playlist is active again, so the clearing hits the source and not the
    // fresh copies.
    if (move) clear_range(s, track_id, start, end, shuffle(s));
    Json entry = Json::object();
    entry["track"] = track_id;
    entry["playlist"] = o;
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["tracks"] = std::move(list);
  return out;
}

}  // namespace ostrel::engine::cmd
