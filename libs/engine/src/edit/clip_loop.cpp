/*
 * Repeats clips by pasting copies of each one directly after it. The number of repeats comes from
 * a count or from a length to fill, and the length wins when both are given. The clip and its
 * copies are tied together by one loop id, which is taken over from the clip if it already has
 * one.
 */
#include "edit/clip_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {

namespace {

std::int64_t read_count(const Json& params) {
  if (!params.is_object()) return 4;
  auto it = params.find("count");
  if (it == params.end()) return 4;
  if (it->is_number_unsigned()) {
    std::uint64_t u = it->get<std::uint64_t>();
    // A larger value would turn negative in the cast and then be clamped to 1 rather than 512.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float() && std::isfinite(it->get<double>())) return saturating_round(it->get<double>());
  return 4;
}

}  // namespace

CommandResult clip_loop(Engine& engine, const Json& params) {
  auto targets_arg = resolve_clips_arg(engine, "clip.loop", params);
  if (!targets_arg) return tl::unexpected(targets_arg.error());
  std::vector<std::uint64_t> targets = std::move(*targets_arg);
  std::int64_t count = read_count(params);
  auto length = parse_position_arg(engine, "clip.loop", params, "length");
  if (!length) return tl::unexpected(length.error());

  model::Session& s = engine.session_mut();
  std::int64_t n = std::clamp<std::int64_t>(count, 1, 512);
  std::uint64_t loops = 0;
  for (std::uint64_t id : targets) {
    auto found = s.clip_by_id(id);
    if (!found) continue;
    std::uint64_t track = found->track_id;
    // Copied, because pasting changes the playlist that `found` points into.
    model::Clip clip = *found->clip;
    std::int64_t clip_len = std::max<std::int64_t>(clip.length, 1);
    // Instances include the clip itself, so a count of 4 places 3 copies. A length of 1000 over a
    // clip of 300 gives 3 instances and 2 copies, and the remaining 100 stay unfilled.
    std::int64_t instances = *length ? std::max<std::int64_t>(1, **length / clip_len) : n;
    std::int64_t copies = std::min<std::int64_t>(instances - 1, 1000);
    // A clip that gets no copies gets no loop id either.
    if (copies <= 0) continue;
    if (!clip.loop_id) {
      auto loop = s.new_id();
      if (!loop) return tl::unexpected(CommandError::failed(loop.error().message()));
      clip.loop_id = *loop;
      s.clip_by_id(id)->clip->loop_id = *loop;
    }
    for (std::int64_t k = 1; k <= copies; ++k) {
      model::Clip copy = clip;
      // The paste position is passed separately, so the copy's own start must be 0.
      copy.start = 0;
      std::int64_t at = saturating_add(clip.start, k * clip.length);
      auto pasted = paste_clips(s, track, at, std::span(&copy, 1), clip.length, false);
      if (!pasted) return tl::unexpected(CommandError::failed(pasted.error()));
    }
    loops += static_cast<std::uint64_t>(copies);
  }
  Json out = Json::object();
  out["loops"] = loops;
  return out;
}

}  // namespace ostrel::engine
