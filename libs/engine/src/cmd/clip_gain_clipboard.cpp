// Clip gain curves and clip effect settings copied to the clipboard and
// pasted onto other clips.
#include <algorithm>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "edit_more_handlers.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

// The clip's curve with the copied curve over [x, e) (clip-relative), the
// old curve held just outside: `curve` is relative to the paste position,
// which lies `shift` samples after the clip's start.
std::vector<model::GainPoint> pasted_curve(const model::Clip& c, std::span<const model::GainPoint> curve,
                                           std::int64_t shift, std::int64_t x, std::int64_t e) {
  // Samples the curve as it was before the paste, so c must still hold its old envelope while this
  // function runs.
  auto gain = [&](std::int64_t at) { return c.gain_curve_at(at); };
  std::vector<model::GainPoint> absolute = clip_gain_at_points(c.gain_env, c);
  // Points at both clip edges give the old curve a value there even when the envelope has none.
  absolute.push_back({0, gain(0)});
  absolute.push_back({c.length, gain(c.length)});
  std::vector<model::GainPoint> out;
  envelope_points_outside(std::move(absolute), {x, e}, out);
  // These two anchors pin the old curve beside the pasted part; without them it would ramp from a
  // distant old point into the new one. In a clip of 1000 samples with x 200 and e 500, they lie
  // at 199 and 500 and pasted points may fill 200 to 499. An edge that meets the clip's own edge
  // needs no anchor.
  if (x > 0) out.push_back({x - 1, gain(x - 1)});
  if (e < c.length) out.push_back({e, gain(e)});
  for (const auto& q : curve) {
    // The shift is negative when the clip starts after the paste position. Pasting at 1000 onto a
    // clip that starts at 1200 gives -200: a copied point at 250 lands at 50, one at 100 lands at
    // -100 and is dropped.
    const std::int64_t at = sat_add(q.at, shift);
    if (x <= at && at < e) out.push_back({at, q.value});
  }
  return out;
}

Json effects_result(std::size_t clips, std::size_t copied, std::size_t removed) {
  Json out = Json::object();
  out["clips"] = clips;
  out["copied"] = copied;
  out["removed"] = removed;
  return out;
}

// Removes the clip's effect settings, leaving its bypass switch; returns how many.
std::size_t erase_settings(model::EditState& edit, std::uint64_t clip) {
  const std::string prefix = clip_effects_prefix(clip);
  std::size_t n = 0;
  // The map is ordered by key, so all keys with the prefix lie together from lower_bound on.
  // erase() returns the next entry, which is why the loop header has no increment.
  for (auto it = edit.values.lower_bound(prefix); it != edit.values.end() && it->first.starts_with(prefix);) {
    it = edit.values.erase(it);
    ++n;
  }
  return n;
}

}  // namespace

CommandResult edit_copy_clip_gain(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.copy_clip_gain";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  auto [s0, u] = *range;
  if (s0 >= u) return bad(id, "the selection is empty");

  const model::Session& s = e.session();
  std::vector<std::vector<model::GainPoint>> curves;
  std::size_t points = 0;
  // Each resolved track adds one curve, even an empty one, so that pasting can match curves to
  // tracks by index.
  for (std::uint64_t t : *tracks) {
    std::vector<model::GainPoint> curve;
    const model::Track* track = s.track_by_id(t);
    for (const auto& c : track ? active_clips(*track) : std::span<const model::Clip>{}) {
      std::int64_t a = std::max(c.start, s0), b = std::min(c.end(), u);
      if (a >= b) continue;
      // Each overlapping clip adds a point at the first and the last sample of its overlap. A clip
      // over 100 to 500 in a selection of 200 to 400 gives points at 0 and 199, counted from the
      // selection's start, and its envelope points strictly between them.
      curve.push_back({sat_sub(a, s0), c.gain_curve_at(sat_sub(a, c.start))});
      for (const auto& pt : c.gain_env) {
        std::int64_t at = sat_add(c.start, pt.at);
        if (a < at && at < sat_sub(b, 1)) curve.push_back({sat_sub(at, s0), c.gain_curve_at(pt.at)});
      }
      curve.push_back({sat_sub(sat_sub(b, 1), s0), c.gain_curve_at(sat_sub(sat_sub(b, 1), c.start))});
    }
    // Two points can share a position, as when the overlap is a single sample. The stable sort
    // keeps the order in which they were added and unique keeps the first of them.
    if (curve.size() > 1) {
      std::stable_sort(curve.begin(), curve.end(),
                       [](const model::GainPoint& x, const model::GainPoint& y) { return x.at < y.at; });
      curve.erase(std::unique(curve.begin(), curve.end(),
                              [](const model::GainPoint& x, const model::GainPoint& y) { return x.at == y.at; }),
                  curve.end());
    }
    points += curve.size();
    curves.push_back(std::move(curve));
  }

  Clipboard board;
  board.clip_gain = std::move(curves);
  board.length = sat_sub(u, s0);
  // Replaces the whole clipboard, so anything copied earlier is gone.
  e.clipboard_mut() = std::move(board);
  Json out = Json::object();
  out["points"] = points;
  out["length"] = sat_sub(u, s0);
  return out;
}

CommandResult edit_paste_clip_gain(Engine& e, const Json& p) {
  constexpr std::string_view id = "edit.paste_clip_gain";
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto at = parse_position_arg(e, id, p, "at");
  if (!at) return tl::unexpected(at.error());
  // Without a position the paste starts at the edit selection.
  const std::int64_t rs = at->value_or(e.session().edit.selection.start);
  const Clipboard board = e.clipboard();
  const std::int64_t re = sat_add(rs, std::max<std::int64_t>(board.length, 1));

  model::Session& s = e.session_mut();
  // Curves repeat over the target tracks: two curves on three tracks are used as 0, 1, 0. With no
  // curves, m is still 1, which avoids a modulo by zero, and the test in the loop then skips every
  // track.
  const std::size_t n = board.clip_gain.size(), m = std::max<std::size_t>(n, 1);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    if (i % m >= n) continue;
    model::Track* track = s.track_by_id((*tracks)[i]);
    model::Playlist* list = track ? track->active() : nullptr;
    if (!list) continue;
    for (auto& c : list->clips) {
      // Ranges are half-open, so a clip that only touches the paste range is left alone.
      if (!(c.start < re && c.end() > rs)) continue;
      const std::int64_t x = std::max(c.start, rs) - c.start;
      const std::int64_t end = std::min(re, c.end()) - c.start;
      if (x >= end) continue;
      set_clip_gain_envelope(c, pasted_curve(c, board.clip_gain[i % m], sat_sub(rs, c.start), x, end));
      ++changed;
    }
  }
  Json out = Json::object();
  out["clips"] = changed;
  return out;
}

// Two switches make this one function copy, clear or do both. The settings are read before
// anything is erased, and the clipboard is written last, so a failed copy leaves session and
// clipboard unchanged.
CommandResult clip_effects_clipboard(Engine& e, const Json& p, bool copy, bool remove, std::string_view id) {
  // The keys of a deleted clip can still be cleared.
  auto ids_arg = resolve_clips_arg(e, id, p, UnknownClipIds::Keep);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  if (ids.empty()) return bad(id, "select a clip");
  std::optional<Clipboard> board;
  if (copy) {
    // Only the first id is copied from, while removal covers all of them.
    auto settings = clip_fx_values(e.session().edit.values, clip_effects_prefix(ids.front()));
    if (settings.empty()) return bad(id, "the clip has no clip effects");
    board.emplace();
    board->clip_effects = std::move(settings);
  }
  std::size_t removed = 0;
  if (remove) {
    model::Session& s = e.session_mut();
    for (std::uint64_t clip : ids) {
      removed += erase_settings(s.edit, clip);
      // The bypass switch is a flag and not a value, so erase_settings doesn't reach it.
      s.edit.remove_flag(clip_effects_bypass_key(clip));
    }
  }
  if (board) e.clipboard_mut() = std::move(*board);
  // Reports the clipboard's present size, so a call that only clears still counts settings copied
  // earlier.
  return effects_result(ids.size(), e.clipboard().clip_effects.size(), removed);
}

CommandResult edit_paste_clip_effects(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "edit.paste_clip_effects", p, UnknownClipIds::Keep);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  if (ids.empty()) return bad("edit.paste_clip_effects", "select a clip");
  const auto settings = e.clipboard().clip_effects;
  model::Session& s = e.session_mut();
  // Keys of an id that names no clip are written like any other, but only
  // for ids already given out: an id not given out yet would hand the
  // settings to a clip made later.
  std::size_t written = 0;
  for (std::uint64_t clip : ids) {
    // With next_id at 50, id 20 of a deleted clip is written and an unknown id 70 is skipped.
    if (clip >= s.next_id && !s.find_clip(clip)) continue;
    // Erasing first makes the paste a replacement: settings that the clipboard lacks don't
    // survive.
    erase_settings(s.edit, clip);
    const std::string prefix = clip_effects_prefix(clip);
    for (const auto& [name, value] : settings) s.edit.values[prefix + name] = value;
    ++written;
  }
  Json out = Json::object();
  out["clips"] = written;
  return out;
}

Availability require_copied_clip_gain(const Engine& e) {
  // Tests the list of curves, so a copy from a track without clips still counts as copied.
  if (!e.clipboard().clip_gain.empty()) return {};
  return tl::unexpected(std::string("no clip gain has been copied"));
}

Availability require_copied_clip_effects(const Engine& e) {
  if (!e.clipboard().clip_effects.empty()) return {};
  return tl::unexpected(std::string("no clip effects have been copied"));
}

}  // namespace ostrel::engine::cmd
