// Placing a whole audio file of the Clip List on the timeline.
#include <algorithm>

#include "clip_handlers.hpp"
#include "edit_common.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/ripple.hpp"

namespace ostrel::engine::cmd {

// Puts one whole file of the Clip List on a track as a new audio clip. The arguments are read and
// checked first. Only then is the session opened for change, a track taken or added, room made in
// Shuffle mode and the clip placed. The ids of the new clip and its track go back to the caller.
CommandResult clip_place_source(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.place_source";
  std::optional<std::uint64_t> source_id;
  if (p.is_object()) {
    if (auto it = p.find("source"); it != p.end()) source_id = json_u64(*it);
  }
  if (!source_id) return bad(id, "`source` id required");
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  auto given = resolve_track_arg(e, id, p, "track");
  if (!given) return tl::unexpected(given.error());
  const model::Source* src = e.session().source_by_id(*source_id);
  if (!src) return bad(id, "no such audio file");
  // Name, length and channel count are taken out of `src` here, so nothing reads through that
  // pointer once the session is being changed.
  const std::string name = src->name;
  // A length beyond the playlist rule (or past the signed range) would break
  // every later edit of the clip.
  const auto length =
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(src->frames, 1, static_cast<std::uint64_t>(kPositionLimit)));
  const std::uint16_t channels = src->channels;
  const std::int64_t wanted = at->value_or(e.session().edit.selection.start);

  model::Session& s = e.session_mut();
  std::uint64_t track = 0;
  if (*given) {
    track = **given;
    if (s.track_by_id(track)->kind != model::TrackKind::Audio) return bad(id, "audio files go on audio tracks");
  } else {
    // With no track given a new one is added, named after the file and at most two channels wide:
    // a mono file asks for one channel, a six-channel file for two.
    auto added = s.add_track(model::TrackKind::Audio,
                             model::ChannelFormat::from_channel_count(std::min<std::uint16_t>(channels, 2)), name);
    if (!added) return tl::unexpected(CommandError::failed(added.error().message()));
    track = *added;
  }

  std::int64_t position = std::max<std::int64_t>(wanted, 0);
  if (shuffle(s)) {
    // In Shuffle the wanted position only picks the nearest clip edge. Room for the full length
    // has to be opened there before the clip is placed.
    position = nearest_clip_edge(s, track, position, {});
    if (auto room = make_room_at(s, track, position, length); !room) return bad(id, room.error());
  }
  auto clip_id = s.new_id();
  if (!clip_id) return tl::unexpected(CommandError::failed(clip_id.error().message()));
  model::Clip clip;
  clip.id = *clip_id;
  clip.name = name;
  clip.start = position;
  clip.length = length;
  clip.content = model::AudioContent{*source_id, 0};
  place_clip(s, track, std::move(clip));

  Json out = Json::object();
  out["clip"] = *clip_id;
  out["track"] = track;
  return out;
}

}  // namespace ostrel::engine::cmd
