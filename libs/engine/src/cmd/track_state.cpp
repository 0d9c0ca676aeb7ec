// Per-track state of the track group: the boolean flags, heights, colour,
// view, channel width and playlists.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/names.hpp"
#include "track_handlers.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using trk::find;
using trk::refuse;
using Height = model::TrackHeight;

// Every flag command reads the first of these keys that is present.
constexpr std::array<std::string_view, 4> kFlagKeys{"inactive", "hidden", "value", "ticks"};

// Each flag command passes the Track member it controls, so they all share this one body. A
// boolean in the parameters sets the flag outright. Without one the call toggles the targets as a
// group, so they all end with the same value even if they started out mixed.
CommandResult set_track_flag(Engine& e, const Json& p, std::string_view id, bool model::Track::*flag) {
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<bool> wanted;
  for (auto key : kFlagKeys) {
    if (const Json* v = find(p, key)) {
      if (v->is_boolean()) wanted = v->get<bool>();
      // The search ends at the first key found even when its value is not a boolean, so {"hidden":
      // 1, "value": true} leaves `wanted` empty and toggles.
      break;
    }
  }
  model::Session& s = e.session_mut();
  bool value = true;
  if (wanted) {
    value = *wanted;
  } else {
    // The group counts as set only if every target has the flag. With flags on and off, `all_set`
    // is false and both become on; a second call finds both on and turns both off. A target that
    // is not found counts as not set.
    bool all_set = true;
    for (std::uint64_t t : *targets) {
      const model::Track* track = s.track_by_id(t);
      all_set = all_set && track && track->*flag;
    }
    value = !all_set;
  }
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->*flag = value;
  }
  return Json{{"value", value}, {"tracks", *targets}};
}

struct Preset {
  Height::Kind kind;
  float points;
};
// The rows must stay in ascending order of points, because next_preset takes the first taller row
// and the last shorter one. The smallest and largest values are also the 16 and 440 limits written
// out in height_points and track_height, so a change to either end has to be made there too.
constexpr std::array<Preset, 7> kPresets{{{Height::Kind::Micro, 16},
                                          {Height::Kind::Mini, 24},
                                          {Height::Kind::Small, 46},
                                          {Height::Kind::Medium, 88},
                                          {Height::Kind::Large, 132},
                                          {Height::Kind::Jumbo, 220},
                                          {Height::Kind::Extreme, 440}}};

// A height as points for comparing: a preset's own, Custom limited to
// 16..440, Fit at least 16.
float height_points(const Height& h) {
  // A preset kind is matched first, so `pixels_value` counts only for heights that are not in the
  // table.
  for (const auto& preset : kPresets) {
    if (preset.kind == h.kind) return preset.points;
  }
  if (h.kind == Height::Kind::Custom) return std::clamp<float>(h.pixels_value, 16.0f, 440.0f);
  return std::max<float>(h.pixels_value, 16.0f);
}

// Finds the nearest preset strictly above or below the current height, so a height between two
// presets moves to its neighbour: Custom 100 goes up to Large (132) or down to Medium (88). The
// result is empty at the ends, as for Micro going down or Extreme going up.
std::optional<Height::Kind> next_preset(const Height& h, bool taller) {
  const float now = height_points(h);
  std::optional<Height::Kind> chosen;
  if (taller) {
    for (const auto& preset : kPresets) {
      if (preset.points > now) return preset.kind;
    }
  } else {
    for (const auto& preset : kPresets) {
      // No early exit here: each smaller row overwrites the last, and with ascending rows the one
      // left is the closest below.
      if (preset.points < now) chosen = preset.kind;
    }
  }
  return chosen;
}

CommandResult step_track_height(Engine& e, const Json& p, bool taller) {
  auto targets = resolve_tracks_arg(e, taller ? "track.height_up" : "track.height_down", p);
  if (!targets) return tl::unexpected(targets.error());
  // The new heights are worked out on the read-only session first, and the mutable session is
  // requested only if at least one track will change.
  std::vector<std::pair<std::uint64_t, Height::Kind>> changes;
  for (std::uint64_t t : *targets) {
    const model::Track* track = e.session().track_by_id(t);
    if (!track) continue;
    auto next = next_preset(track->height, taller);
    if (next && *next != track->height.kind) changes.emplace_back(t, *next);
  }
  if (!changes.empty()) {
    model::Session& s = e.session_mut();
    for (const auto& [t, kind] : changes) {
      if (model::Track* track = s.track_by_id(t)) track->height = Height(kind);
    }
  }
  // Tracks already at the last preset in that direction are left out of the count, so the result
  // can be lower than the number of targets, or 0.
  return Json{{"changed", changes.size()}};
}

// The clips of the track's active playlist with fresh ids; each copy keeps
// the clip effects of its original.
tl::expected<std::vector<model::Clip>, CommandError> copied_active_clips(model::Session& s, std::uint64_t track) {
  std::vector<model::Clip> clips;
  if (const model::Track* t = s.track_by_id(track)) {
    auto source = active_clips(*t);
    // The clips are copied by value, so the new ids given below do not touch the clips in the
    // track's own playlist. A track that is not found gives an empty list, not an error.
    clips.assign(source.begin(), source.end());
  }
  for (auto& c : clips) {
    auto id = trk::new_id(s);
    if (!id) return tl::unexpected(id.error());
    // The effects are copied while `c.id` still holds the original's id. Assigning the new id
    // first would lose the key under which the original's effects are looked up.
    copy_clip_effects(s.edit, c.id, *id);
    c.id = *id;
  }
  return clips;
}

// Adds a playlist to each target and makes it active. With `copy` it starts with copies of the
// active playlist's clips, otherwise it starts empty.
CommandResult new_playlist(Engine& e, const Json& p, bool copy) {
  auto targets = resolve_tracks_arg(e, "track.playlist_new", p);
  if (!targets) return tl::unexpected(targets.error());
  TextCuts cuts;
  std::optional<std::string> name;
  if (auto given = param_str(p, "name")) name = cuts.keep("name", *given);
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (!s.track_by_id(t)) continue;
    std::vector<model::Clip> clips;
    if (copy) {
      // The copy has to be taken before the new playlist is added and made active below, since it
      // reads whichever playlist is active at that moment.
      auto copied = copied_active_clips(s, t);
      if (!copied) return tl::unexpected(copied.error());
      clips = std::move(*copied);
    }
    model::Track& track = *s.track_by_id(t);
    model::Playlist playlist;
    // A given name is used for every target. Otherwise the name is built from the track's name and
    // its playlist count plus one, with at least two digits: a track "Gtr" with one playlist gets
    // "Gtr.02".
    playlist.name = name ? *name : fmt::format("{}.{:02}", track.name, track.playlists.size() + 1);
    playlist.clips = std::move(clips);
    track.playlists.push_back(std::move(playlist));
    track.active_playlist = track.playlists.size() - 1;
  }
  Json out{{"tracks", *targets}};
  cuts.tell(out);
  return out;
}

}  // namespace

CommandResult track_make_inactive(Engine& e, const Json& p) {
  return set_track_flag(e, p, "track.make_inactive", &model::Track::inactive);
}
CommandResult track_hide(Engine& e, const Json& p) { return set_track_flag(e, p, "track.hide", &model::Track::hidden); }
CommandResult track_pin(Engine& e, const Json& p) { return set_track_flag(e, p, "track.pin", &model::Track::pinned); }
CommandResult track_freeze(Engine& e, const Json& p) {
  return set_track_flag(e, p, "track.freeze", &model::Track::frozen);
}
CommandResult track_timebase(Engine& e, const Json& p) {
  return set_track_flag(e, p, "track.timebase", &model::Track::ticks_timebase);
}

CommandResult track_height_up(Engine& e, const Json& p) { return step_track_height(e, p, true); }
CommandResult track_height_down(Engine& e, const Json& p) { return step_track_height(e, p, false); }

// Accepts a number of points or a text form. The height is settled before the mutable session is
// requested, so an unknown height is refused with no track changed.
CommandResult track_height(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.height";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<Height> height;
  if (const Json* v = find(p, "height"); v && v->is_number()) {
    float f = static_cast<float>(v->get<double>());
    // NaN is replaced first because clamp would let it through, and converting NaN to an integer
    // is undefined. After the clamp the value is within 16..440, so it fits in 16 bits; infinity
    // becomes 440.
    float points = std::round(std::isnan(f) ? 16.0f : std::clamp(f, 16.0f, 440.0f));
    height = Height::custom(static_cast<std::uint16_t>(points));
    for (const auto& preset : kPresets) {
      // A number that rounds to a preset's points is stored as that preset: 87.6 becomes 88 and so
      // Medium, while 100.4 becomes Custom 100. The exact float comparison works because `points`
      // is already rounded and the table holds whole numbers.
      if (preset.points == points) height = Height(preset.kind);
    }
  } else if (auto text = param_str(p, "height")) {
    height = Height::parse(*text);
  }
  if (!height) return refuse(id, "unknown height");
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->height = *height;
  }
  return Json{{"height", track_height_to_json(*height)}};
}

CommandResult track_color(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.color";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<model::Rgb> color;
  const Json* v = find(p, "color");
  if (auto n = v ? json_u64(*v) : std::nullopt) {
    // The index wraps round the palette, so one equal to the palette size gives the first colour
    // again and no number is out of range.
    color = model::TRACK_PALETTE[*n % model::TRACK_PALETTE.size()];
  } else if (v && v->is_array() && v->size() == 3) {
    // The components start at 0, and an element that json_u64 cannot read stays 0 without making
    // the whole colour fail. Larger values are limited, so [300, 20, 0] is stored as [255, 20, 0].
    std::array<std::uint8_t, 3> c{};
    for (std::size_t i = 0; i < 3; ++i) {
      const Json& el = (*v)[i];
      if (auto n = json_u64(el)) c[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 255));
    }
    color = model::Rgb{c[0], c[1], c[2]};
  }
  if (!color) return refuse(id, "`color` must be [r,g,b] or a palette index");
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->color = *color;
  }
  return Json{{"color", {color->r, color->g, color->b}}};
}

CommandResult track_view(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.view";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  auto view = param_str(p, "view");
  if (!view) return refuse(id, "`view` required");
  constexpr std::array<std::string_view, 6> kViews{"waveform", "blocks", "regions", "notes", "clip_gain", "playlists"};
  // A view is either one of the fixed names or the name of an automation parameter, so
  // AutoParam::parse is tried only when the list has no match. What is stored is the text as
  // given.
  if (std::find(kViews.begin(), kViews.end(), *view) == kViews.end() && !model::AutoParam::parse(*view)) {
    return refuse(id, fmt::format("unknown view `{}`", platform::quoted_text(*view)));
  }
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->view = std::string(*view);
  }
  return Json{{"view", *view}};
}

CommandResult track_change_width(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.change_width";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<model::ChannelFormat> format;
  if (auto text = param_str(p, "format")) format = model::ChannelFormat::parse(*text);
  if (!format) return refuse(id, "`format` required");
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) {
      track->format = *format;
      // The pan settings depend on the channel format, so they are replaced by the defaults for
      // the new one and earlier pan positions are lost. The rest of the mixer is left as it was.
      track->mixer.pan = model::Mixer::default_for_format(*format).pan;
    }
  }
  return Json{{"format", channel_format_to_value(*format)}};
}

CommandResult track_playlist_new(Engine& e, const Json& p) { return new_playlist(e, p, false); }
CommandResult track_playlist_duplicate(Engine& e, const Json& p) { return new_playlist(e, p, true); }

CommandResult track_playlist_select(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.playlist_select";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<std::uint64_t> index;
  if (const Json* v = find(p, "index")) index = json_u64(*v);
  // `index` takes precedence: the name is not even read when a usable index is given.
  const auto name = index ? std::nullopt : param_str(p, "name");
  if (!index && !name) return refuse(id, "no such playlist");
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (!track) continue;
    if (index) {
      // The bound is checked against each track's own list, because the targets may hold different
      // numbers of playlists.
      if (*index >= track->playlists.size()) return refuse(id, "no such playlist");
      track->active_playlist = *index;
      continue;
    }
    auto& lists = track->playlists;
    // Names need not be unique, since new_playlist does not check them; the first match in list
    // order is chosen.
    auto found = std::find_if(lists.begin(), lists.end(), [&](const model::Playlist& pl) { return pl.name == *name; });
    if (found == lists.end()) return refuse(id, "no such playlist");
    track->active_playlist = static_cast<std::uint64_t>(found - lists.begin());
  }
  return Json::object();
}

// Leaves each target with its active playlist alone and reports how many others were removed in
// total. A track with four playlists adds 3 to `deleted`.
CommandResult track_playlist_delete_unused(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.playlist_delete_unused", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::uint64_t deleted = 0;
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    // This also skips a track with no playlists, where 0 >= 0 holds, so the subtraction below
    // cannot wrap and the active index is valid when used.
    if (!track || track->active_playlist >= track->playlists.size()) continue;
    deleted += track->playlists.size() - 1;
    // The active playlist is moved out before the clear, which would destroy it along with the
    // others. It then becomes the sole entry, so the active index has to be 0.
    model::Playlist kept = std::move(track->playlists[track->active_playlist]);
    track->playlists.clear();
    track->playlists.push_back(std::move(kept));
    track->active_playlist = 0;
  }
  return Json{{"deleted", deleted}};
}

// Copies the clips of a time range from another playlist of the track into the active one. The
// index, the range and the target playlist are all checked before the session is modified.
CommandResult track_playlist_promote(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.playlist_promote";
  auto track = trk::required_track(e, id, p);
  if (!track) return tl::unexpected(track.error());
  const Json* v = find(p, "playlist");
  const auto given = v ? json_u64(*v) : std::nullopt;
  if (!given) return refuse(id, "`playlist` index required");
  const std::uint64_t index = *given;
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  auto [start, end] = *range;
  if (start >= end) return refuse(id, "give `start` and `end`");
  const model::Track* t = e.session().track_by_id(*track);
  if (index >= t->playlists.size()) return refuse(id, "no such playlist");
  if (index == t->active_playlist) return refuse(id, "that playlist is already active");

  model::Session& s = e.session_mut();
  const std::uint64_t active = s.track_by_id(*track)->active_playlist;
  // copy_range takes a track and not a playlist, so the wanted playlist is made active just for
  // the copy. No return may be put between this line and the restore below, or the track would be
  // left on the wrong playlist.
  s.track_by_id(*track)->active_playlist = index;
  std::vector<model::Clip> copies = copy_range(s, *track, start, end);
  s.track_by_id(*track)->active_playlist = active;
  // By now the original playlist is active again, which makes it the destination. The paste begins
  // at `start` and is given the full length of the range, not just the part the clips cover.
  auto ids = paste_clips(s, *track, start, copies, end - start, false);
  if (!ids) return tl::unexpected(CommandError::failed(ids.error()));
  return Json{{"clips", *ids}};
}

}  // namespace ostrel::engine::cmd
