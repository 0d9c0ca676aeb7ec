// Fades, nudge, mute, move and consolidate.
#include <algorithm>
#include <cmath>
#include <limits>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/clip_fades.hpp"
#include "ostrel/engine/clip_moves.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_mul;
using platform::sat_sub;

// Also false when p is not an object, so handlers can probe any JSON value. Indexing a const Json
// needs the key to exist, which is why the handlers call this before they write p["..."].
bool has(const Json& p, std::string_view key) { return p.is_object() && p.contains(key); }

// The single-clip form of edit_fades_create. Every check runs against the read-only session first,
// so a refused request never reaches session_mut.
CommandResult fade_clip(Engine& e, const Json& p, model::FadeShape shape) {
  constexpr std::string_view id = "edit.fades_create";
  float curvature = 0.0f;
  if (has(p, "curvature")) {
    const Json& c = p["curvature"];
    // A value that is not a number becomes NaN, so the one range test below refuses wrong types
    // and out-of-range numbers alike.
    double v = c.is_number() ? c.get<double>() : std::nan("");
    if (!(std::isfinite(v) && v >= -1.0 && v <= 1.0)) {
      return bad(id, "curvature must be a finite number from -1 to 1");
    }
    curvature = static_cast<float>(v);
  }
  // These keys belong to the range form. Mixing the two forms is refused, since the clip and side
  // alone decide where this fade goes.
  for (const char* key : {"track", "tracks", "clips", "start", "end"}) {
    if (has(p, key)) return bad(id, "clip fades cannot also specify tracks or an edit range");
  }
  std::optional<std::uint64_t> clip;
  if (has(p, "clip")) clip = json_u64(p["clip"]);
  if (!clip) return bad(id, "clip must be an id");
  auto side = param_str(p, "side");
  if (!side || (*side != "in" && *side != "out")) return bad(id, "side must be in or out");
  const bool fade_in = *side == "in";
  std::int64_t length = 0;
  // Unsigned values are capped before the cast because 2^63 would otherwise turn negative and be
  // refused as too short. A missing length, or one such as 480.0 that is not a JSON integer, stays
  // 0 and is refused below.
  if (has(p, "length") && p["length"].is_number_integer()) {
    length = p["length"].is_number_unsigned()
                 ? static_cast<std::int64_t>(std::min<std::uint64_t>(p["length"].get<std::uint64_t>(), INT64_MAX))
                 : p["length"].get<std::int64_t>();
  }
  if (length <= 0) return bad(id, "length must be a positive sample count");
  const model::Clip* found = e.session().find_clip(*clip);
  if (!found) return bad(id, "clip not found");
  if (found->length < 1) return bad(id, "clip has no length");
  // The caller has already settled the shape, so this only stops a "shape" of another JSON type
  // from being passed over in silence.
  if (has(p, "shape") && !p["shape"].is_string()) return bad(id, "shape must be a fade shape name");
  model::Clip* c = e.session_mut().find_clip(*clip);
  model::Fade& f = fade_in ? c->fade_in : c->fade_out;
  // The whole fade is replaced, so nothing of the earlier one survives. The length is cut to the
  // clip: 48000 asked of a 10000-sample clip gives 10000.
  f = model::Fade{std::min(length, c->length), shape, curvature};
  Json out = Json::object();
  out["fades"] = 1;
  return out;
}

// Fades each target track's clip from its start up to the insertion point, or from there to its
// end. The insertion point is the selection start. Tracks with no clip there are skipped, and a
// total of 0 is still a success, unlike in edit_fades_create.
CommandResult fade_to_insertion(Engine& e, const Json& p, bool to_start) {
  auto tracks = resolve_tracks_arg(e, "edit.fade_to", p);
  if (!tracks) return tl::unexpected(tracks.error());
  model::Session& s = e.session_mut();
  const std::int64_t pos = s.edit.selection.start;
  std::size_t fades = 0;
  for (std::uint64_t t : *tracks) {
    const model::Track* track = s.track_by_id(t);
    if (!track) continue;
    std::optional<std::pair<std::int64_t, std::int64_t>> found;
    for (const auto& c : active_clips(*track)) {
      // The end is exclusive: a clip from 1000 to 2000 holds 1000 and 1999 but not 2000. Where two
      // clips touch, the boundary therefore belongs to the later one.
      if (c.start <= pos && pos < c.end()) {
        found = std::pair{c.start, c.end()};
        break;
      }
    }
    if (!found) continue;
    fades += to_start ? create_fades(s, t, found->first, pos, model::FadeShape::EqualPower)
                      : create_fades(s, t, pos, found->second, model::FadeShape::EqualPower);
  }
  Json out = Json::object();
  out["fades"] = fades;
  return out;
}

}  // namespace

CommandResult edit_fades_create(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.fades_create";
  model::FadeShape shape = model::FadeShape::EqualPower;
  if (auto name = param_str(p, "shape")) {
    auto parsed = model::parse_fade_shape(*name);
    if (!parsed) return bad(id, "unknown fade shape");
    shape = *parsed;
  }
  // Either key alone selects the single-clip form, so that fade_clip can name the one that is
  // missing instead of the request falling through to the range form.
  if (has(p, "clip") || has(p, "side")) return fade_clip(e, p, shape);
  if (has(p, "curvature")) return bad(id, "curvature requires a clip and side");
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  model::Session& s = e.session_mut();
  std::size_t fades = 0;
  for (std::uint64_t t : target->tracks) fades += create_fades(s, t, target->start, target->end, shape);
  // The total over all tracks is tested, so one track that gains a fade is enough for success.
  if (fades == 0) return bad(id, "the selection must cover a clip start, end or the boundary between two clips");
  Json out = Json::object();
  out["fades"] = fades;
  return out;
}

CommandResult edit_fades_delete(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.fades_delete";
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  model::Session& s = e.session_mut();
  std::size_t deleted = 0;
  for (std::uint64_t t : target->tracks) deleted += delete_fades(s, t, target->start, target->end);
  Json out = Json::object();
  out["deleted"] = deleted;
  return out;
}

CommandResult edit_fade_to_start(Engine& e, const Json& p) { return fade_to_insertion(e, p, true); }
CommandResult edit_fade_to_end(Engine& e, const Json& p) { return fade_to_insertion(e, p, false); }

CommandResult edit_nudge(Engine& e, const Json& p) {
  std::int64_t direction = param_i64_or(p, "direction", 1);
  // Only the sign of direction counts and zero means forward; the distance comes from count.
  // Direction -5 with count 3 and a 480-sample step gives a delta of -1440.
  std::int64_t sign = direction < 0 ? -1 : 1;
  std::int64_t count = std::clamp<std::int64_t>(param_i64_or(p, "count", 1), 1, 1000);
  const model::Session& before = e.session();
  timebase::GridValue value = before.edit.nudge;
  // This resizes a local copy, so the session's own nudge value stays as it was.
  if (param_bool_or(p, "next", false)) value = value.resize(true);
  // The step is measured once, at the selection start, and then multiplied. A count of 3 therefore
  // moves three times that first step, even where the tempo changes along the way.
  std::int64_t step =
      value.step_samples(before.edit.selection.start, before.sample_rate, before.tempo, before.frame_rate);
  std::int64_t delta = sat_mul(sat_mul(count, sign), step);
  auto clips_arg = resolve_clips_arg(e, "edit.nudge", p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  std::size_t moved = 0;
  // With no clips the command still moves the selection. With clips, a refused shift returns
  // before the selection is touched, so the two don't drift apart.
  if (!clips.empty()) {
    auto r = shift_clips_by(s, clips, delta, {});
    if (!r) return bad("edit.nudge", r.error());
    moved = *r;
  }
  model::Range& sel = s.edit.selection;
  sel.start = sat_add(sel.start, delta);
  sel.end = sat_add(sel.end, delta);
  // Stops the selection at zero and keeps its length: -300 to 700 becomes 0 to 1000. The end must
  // be worked out first, while start still holds the negative value.
  if (sel.start < 0) {
    sel.end = sat_sub(sel.end, sel.start);
    sel.start = 0;
  }
  Json out = Json::object();
  out["moved"] = moved;
  out["by"] = delta;
  return out;
}

CommandResult edit_mute_clips(Engine& e, const Json& p) {
  auto clips_arg = resolve_clips_arg(e, "edit.mute_clips", p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  model::Session& s = e.session_mut();
  // One unmuted clip is enough to mute them all; only when none is unmuted does the command
  // unmute. A mixed selection thus ends up muted, and an empty list reports false. Ids that find
  // no clip are ignored here but still counted in "clips".
  bool state = std::any_of(clips.begin(), clips.end(), [&](std::uint64_t id) {
    const model::Clip* c = s.find_clip(id);
    return c && !c->muted;
  });
  for (std::uint64_t id : clips) {
    if (model::Clip* c = s.find_clip(id)) c->muted = state;
  }
  Json out = Json::object();
  out["muted"] = state;
  out["clips"] = clips.size();
  return out;
}

CommandResult edit_move_clips(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.move_clips";
  auto clips_arg = resolve_clips_arg(e, id, p);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  std::vector<std::uint64_t> clips = std::move(*clips_arg);
  if (clips.empty()) return bad(id, "no clips");
  const model::Session& before = e.session();
  TrackMap map;
  if (has(p, "track")) {
    auto target = resolve_track_arg(e, id, p, "track");
    if (!target) return tl::unexpected(target.error());
    // The move between tracks is measured from the track of the first listed clip that can be
    // found. If none is found, checked stays empty and the request is refused like an impossible
    // landing.
    std::optional<std::uint64_t> source;
    for (std::uint64_t c : clips) {
      if (auto found = before.clip_by_id(c)) {
        source = found->track_id;
        break;
      }
    }
    std::optional<TrackMap> checked;
    if (source) checked = check_clip_move_tracks(before, clips, *source, **target);
    if (!checked) return bad(id, "the clips can't land there: past the last track, or on a track that can't hold them");
    map = std::move(*checked);
  }
  // The earliest unlocked clip is the one `to` places.
  std::optional<model::Clip> anchor;
  const EarliestClip earliest =
      earliest_clip_start(clips, before, EarliestClip{std::numeric_limits<std::int64_t>::max(), nullptr});
  // Copied by value, so the anchor doesn't hang on a pointer into the session. It stays empty when
  // no clip qualifies, and `to` then has no effect on the delta.
  if (earliest.clip) anchor = *earliest.clip;
  auto by = parse_position_arg(e, id, p, "by");
  if (!by) return tl::unexpected(by.error());
  auto to = parse_position_arg(e, id, p, "to");
  if (!to) return tl::unexpected(to.error());
  std::int64_t delta = 0;
  // `by` wins when both are given. With `to` at 5000 and the anchor at 2000, every clip shifts by
  // 3000 and the spacing between them is kept. With neither, the delta is 0 and a "track" argument
  // can still move the clips.
  if (*by) {
    delta = **by;
  } else if (*to && anchor) {
    delta = sat_sub(**to, anchor->start);
  }
  const model::EditMode mode = before.edit.edit_mode;
  bool grid = mode == model::EditMode::Grid || mode == model::EditMode::GridRelative;
  // Grid adjustment needs a `to` argument, so a lone `by` is applied exactly as given even in the
  // grid modes.
  if (grid && anchor && has(p, "to")) {
    delta = grid_move_delta(before, *anchor, delta, mode == model::EditMode::GridRelative);
  }
  model::Session& s = e.session_mut();
  auto moved = mode == model::EditMode::Shuffle ? move_clips_across_tracks(s, clips, delta, map)
                                                : shift_clips_by(s, clips, delta, map);
  if (!moved) return bad(id, moved.error());
  // Set only after the move has succeeded, so a refused move leaves the selected clips as they
  // were.
  s.edit.selected_clips = clips;
  Json out = Json::object();
  out["moved"] = *moved;
  out["by"] = delta;
  return out;
}

CommandResult edit_consolidate(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.consolidate";
  auto target = tracks_then_range(e, p, id);
  if (!target) return tl::unexpected(target.error());
  const auto start = target->start, end = target->end;
  // Also refuses a reversed range, before either pass below runs.
  if (start >= end) return bad(id, "selection is empty");
  std::uint64_t done = 0;
  // Two passes share one count. The first adds at most one per track, and a false result is no
  // error; the second adds the number consolidate_clips returns, and its first error ends the
  // command.
  for (std::uint64_t t : target->tracks) {
    if (consolidate_range(e.session_mut(), t, start, end)) ++done;
  }
  for (std::uint64_t t : target->tracks) {
    auto n = consolidate_clips(e, id, t, start, end);
    if (!n) return tl::unexpected(n.error());
    done += *n;
  }
  Json out = Json::object();
  out["consolidated"] = done;
  return out;
}

}  // namespace ostrel::engine::cmd
