// Clip gain: setting, nudging, rendering and bypassing a clip's level.
#include <algorithm>
#include <cmath>

#include "clip_handlers.hpp"
#include "edit_common.hpp"
#include "ostrel/engine/offline_edits.hpp"

namespace ostrel::engine::cmd {

namespace {

// Sets, nudges, renders and clears clip levels. A nudge resolves its targets and then calls
// clip_gain with a parameter object of its own, so the limits defined here are applied in one
// place. Rendering hands each clip to render_clip_gain, while the other handlers write to the
// session's clips directly.
constexpr float kMinGainDb = -144.0f;
constexpr float kMaxGainDb = 36.0f;

CommandResult nudge_clip_gain(Engine& e, const Json& p, double step) {
  // Resolved here first so that an error names the nudge command and not clip.gain.
  auto clips = resolve_clips_arg(e, step > 0 ? "clip.gain_nudge_up" : "clip.gain_nudge_down", p);
  if (!clips) return tl::unexpected(clips.error());
  Json params = Json::object();
  params["clips"] = std::move(*clips);
  params["delta_db"] = step;
  return clip_gain(e, params);
}

}  // namespace

CommandResult clip_gain(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.gain", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  const auto level = param_number(p, "db");
  const auto change = param_number(p, "delta_db");
  if (!level && !change) return bad("clip.gain", "`db` or `delta_db` required");
  model::Session& s = e.session_mut();
  for (std::uint64_t id : ids) {
    model::Clip* c = s.find_clip(id);
    if (!c) continue;
    // db wins over delta_db. The sum is clamped before it is stored: a clip at 35.5 dB nudged up
    // by 1 gets 36.
    const double wanted = level ? *level : static_cast<double>(c->gain_db) + *change;
    // NaN would pass through the min and max below and be stored, so such a clip keeps its level.
    if (!std::isfinite(wanted)) continue;
    c->gain_db = static_cast<float>(std::min(std::max(wanted, double{kMinGainDb}), double{kMaxGainDb}));
  }
  Json out = Json::object();
  out["clips"] = ids.size();
  return out;
}

CommandResult clip_gain_nudge_up(Engine& e, const Json& p) { return nudge_clip_gain(e, p, 1.0); }
CommandResult clip_gain_nudge_down(Engine& e, const Json& p) { return nudge_clip_gain(e, p, -1.0); }

CommandResult clip_gain_render(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.gain_render", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  std::uint64_t rendered = 0;
  // One run is shared by all clips of the call.
  ClipRenderRun run(e, UseRendersAhead::in_force());
  for (std::uint64_t id : ids) {
    // The clip's effects stay live on it, so the render leaves them out:
    // baked in as well they would play twice.
    auto r = render_clip_gain(e, "clip.gain_render", id, run, /*with_effects=*/false);
    if (!r) return tl::unexpected(r.error());
    // A false result without an error is not counted.
    if (*r) ++rendered;
  }
  Json out = Json::object();
  out["rendered"] = rendered;
  return out;
}

CommandResult clip_gain_bypass(Engine& e, const Json& p) {
  auto ids_arg = resolve_clips_arg(e, "clip.gain_bypass", p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  for (std::uint64_t id : ids) {
    if (model::Clip* c = s.find_clip(id)) {
      // The envelope has to go as well, or its curve would still shape the level. Neither is kept,
      // so a second call brings nothing back.
      c->gain_db = 0.0f;
      c->gain_env.clear();
    }
  }
  return Json::object();
}

}  // namespace ostrel::engine::cmd
