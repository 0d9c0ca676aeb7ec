/*
 * Keeps effect settings for single clips as numbers in the session's edit state, and drops them
 * once the clip's audio has been rendered. Settings sit in edit.values under a prefix that holds
 * the clip id, and the bypass flag sits in edit.flags under a key of its own. Apart from that, a
 * clip's gain points are put in order here and stored either as one gain or as an envelope.
 */
#include "ostrel/engine/clip_effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/offline_edits.hpp"

namespace ostrel::engine {

namespace {

bool clip_exists(const model::Session& s, std::uint64_t id) {
  for (const auto& t : s.tracks)
    for (const auto& p : t.playlists)
      for (const auto& c : p.clips)
        if (c.id == id) return true;
  return false;
}

}  // namespace

// The closing dot ends the id, so the prefix of clip 1 does not match the keys of clip 12.
std::string clip_effects_prefix(std::uint64_t clip_id) { return fmt::format("clip_fx.{}.", clip_id); }

std::string clip_effects_bypass_key(std::uint64_t clip_id) { return fmt::format("clip_fx.bypass.{}", clip_id); }

std::uint64_t set_clip_effects(model::Session& session, std::span<const std::uint64_t> clip_ids,
                               std::span<const std::pair<std::string, double>> settings) {
  std::uint64_t written = 0;
  for (std::uint64_t id : clip_ids) {
    if (!clip_exists(session, id)) continue;
    const std::string prefix = clip_effects_prefix(id);
    for (const auto& [name, value] : settings) session.edit.values[prefix + name] = value;
    ++written;
  }
  return written;
}

void clear_clip_effects(model::EditState& edit, std::uint64_t clip_id) {
  const std::string prefix = clip_effects_prefix(clip_id);
  // Keys with the same prefix lie next to each other in the ordered map, so the erasing can stop
  // at the first key without it.
  auto it = edit.values.lower_bound(prefix);
  while (it != edit.values.end() && std::string_view(it->first).starts_with(prefix)) it = edit.values.erase(it);
  edit.flags.erase(clip_effects_bypass_key(clip_id));
}

tl::expected<bool, CommandError> render_clip_effects(Engine& engine, std::string_view command, std::uint64_t clip_id,
                                                     ClipRenderRun& run) {
  auto rendered = render_clip_gain(engine, command, clip_id, run);
  if (!rendered) return tl::unexpected(rendered.error());
  model::Session& s = engine.session_mut();
  // Reached only after a successful render; a failed one returns above with the settings still in
  // place.
  clear_clip_effects(s.edit, clip_id);
  const auto place = run.find(clip_id);
  if (model::Clip* c = place ? run.clip_at(s, *place) : nullptr) {
    c->fade_in.len = std::min(c->fade_in.len, c->length);
    c->fade_out.len = std::min(c->fade_out.len, c->length);
  }
  return *rendered;
}

void set_clip_gain_envelope(model::Clip& clip, std::vector<model::GainPoint> points) {
  std::erase_if(points,
                [&](const model::GainPoint& p) { return p.at < 0 || p.at > clip.length || !std::isfinite(p.value); });
  // The stable sort leaves points at the same time in the order given, so the unique step keeps
  // the first of them.
  std::stable_sort(points.begin(), points.end(),
                   [](const model::GainPoint& a, const model::GainPoint& b) { return a.at < b.at; });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const model::GainPoint& a, const model::GainPoint& b) { return a.at == b.at; }),
               points.end());
  for (auto& p : points) p.value = std::clamp(p.value, -144.0f, 36.0f);

  // An empty list also counts as flat, which is why the branches below test for empty before they
  // read front(). Values are compared after the clamp, so 40 and 50 both become 36 and are flat.
  const bool flat = std::all_of(points.begin(), points.end(),
                                [&](const model::GainPoint& p) { return p.value == points.front().value; });
  if (points.empty()) {
    clip.gain_db = 0.0f;
    clip.gain_env.clear();
  } else if (flat) {
    clip.gain_db = points.front().value;
    clip.gain_env.clear();
  } else {
    clip.gain_db = 0.0f;
    clip.gain_env = std::move(points);
  }
}

}  // namespace ostrel::engine
