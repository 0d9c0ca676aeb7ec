// The video group: picture decoding on or off, where a Video track's
// picture starts, and the movies of the session.
#include <algorithm>

#include <fmt/format.h>

#include "groups.hpp"
#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/platform/saturating.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

// The flag marks the exception: a session without it counts as online, so both commands that use
// it report its inverse.
constexpr std::string_view kOffline = "video.offline";

CommandResult video_online(Engine& e, const Json& p) {
  model::EditState& edit = e.session_mut().edit;
  const bool offline = edit.has_flag(kOffline);
  // The default is the offline state itself, which is the opposite of the current online state.
  // With the flag set, omitting `value` yields true and clears it; without the flag it yields
  // false and sets it.
  const bool online = bool_param(p, "value").value_or(offline);
  if (online) {
    edit.remove_flag(kOffline);
  } else {
    edit.flags.insert(std::string(kOffline));
  }
  return Json{{"value", online}};
}

// Scans every clip, so it does not depend on their order. The result is empty when no clip holds
// video content, which video_offset turns into a refusal.
std::optional<std::int64_t> earliest_video_clip_start(std::span<const model::Clip> clips) {
  std::optional<std::int64_t> out;
  for (const auto& c : clips) {
    if (std::holds_alternative<model::VideoContent>(c.content) && (!out || c.start < *out)) out = c.start;
  }
  return out;
}

CommandResult video_offset(Engine& e, const Json& p) {
  constexpr std::string_view id = "video.offset";
  auto at = parse_position_arg(e, id, p, "at");
  // The parsed argument has two layers: an error for a bad position and an empty optional for an
  // absent one. Both must be ruled out before `**at` is read further down.
  if (!at) return tl::unexpected(at.error());
  if (!*at) return refuse(id, "`at` required");
  auto named = resolve_track_arg(e, id, p, "track");
  if (!named) return tl::unexpected(named.error());
  std::optional<std::uint64_t> track_id = *named;
  // Without a named track, the first Video track in session order is used.
  if (!track_id) {
    for (const auto& t : e.session().tracks) {
      if (t.kind == model::TrackKind::Video) {
        track_id = t.id;
        break;
      }
    }
    if (!track_id) return refuse(id, "the session has no Video track");
  }

  model::Track* track = e.session_mut().track_by_id(*track_id);
  if (!track) return refuse(id, "no such track");
  // A track named by the caller can be of another kind, so this check is still needed after the
  // lookup.
  if (track->kind != model::TrackKind::Video) return refuse(id, fmt::format("`{}` is not a Video track", track->name));
  model::Playlist* playlist = track->active();
  if (!playlist) return refuse(id, "the track has no playlist");
  const auto earliest = earliest_video_clip_start(playlist->clips);
  if (!earliest) return refuse(id, "the Video track has no clips");

  const std::int64_t start = std::max<std::int64_t>(**at, 0);
  const std::int64_t moved = platform::sat_sub(start, *earliest);
  // One shift applies to the whole playlist, which keeps the gaps between clips. With the earliest
  // video clip at 48000 and `at` at 96000, the shift is 48000 and a clip at 72000 lands on 120000.
  // Only clips that hit a clamp bound lose their spacing.
  for (auto& c : playlist->clips)
    c.start = std::clamp(platform::sat_add(c.start, moved), std::int64_t{0}, kPositionLimit);
  playlist->sort_clips();
  return Json{{"track", track->id}, {"start", start}, {"moved_by", moved}};
}

CommandResult video_list(Engine& e, const Json&) {
  const model::Session& s = e.session();
  return Json{{"videos", video_entry_to_json(s)}, {"online", !s.edit.has_flag(kOffline)}};
}

}  // namespace

std::vector<CommandSpec> video_commands() {
  return {
      spec_row("video.online", "Video Track Online", {"Options"}, std::nullopt,
               "{value?: bool} (toggles when omitted) \u2014 when offline the Video window and the Video track stop "
               "decoding pictures",
               kJournaled, &video_online),
      spec_row("video.offset", "Set Video Start", {}, std::nullopt,
               "{track?: video track (default: the first), at: position} \u2014 moves the track's video clips so "
               "the picture starts at `at` (e.g. '01:00:00:00')",
               kJournaledUndoable, &video_offset),
      spec_row("video.list", "Movies", {}, std::nullopt,
               "{} \u2014 movies used by Video tracks (path, size, rate, codec, online file, why it is offline)",
               kQuery, &video_list),
  };
}

}  // namespace ostrel::engine::cmd
