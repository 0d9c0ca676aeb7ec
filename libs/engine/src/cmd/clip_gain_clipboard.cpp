// Clip gain curves copied to the clipboard.
#include <algorithm>

#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::cmd {

namespace {

using platform::sat_add;
using platform::sat_sub;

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
  for (std::uint64_t t : *tracks) {
    std::vector<model::GainPoint> curve;
    const model::Track* track = s.track_by_id(t);
    for (const auto& c : track ? active_clips(*track) : std::span<const model::Clip>{}) {
      std::int64_t a = std::max(c.start, s0), b = std::min(c.end(), u);
      if (a >= b) continue;
      curve.push_back({sat_sub(a, s0), c.gain_curve_at(sat_sub(a, c.start))});
      for (const auto& pt : c.gain_env) {
        std::int64_t at = sat_add(c.start, pt.at);
        if (a < at && at < sat_sub(b, 1)) curve.push_back({sat_sub(at, s0), c.gain_curve_at(pt.at)});
      }
      curve.push_back({sat_sub(sat_sub(b, 1), s0), c.gain_curve_at(sat_sub(sat_sub(b, 1), c.start))});
    }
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
  e.clipboard_mut() = std::move(board);
  Json out = Json::object();
  out["points"] = points;
  out["length"] = sat_sub(u, s0);
  return out;
}

}  // namespace ostrel::engine::cmd
