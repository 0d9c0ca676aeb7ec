#pragma once
// Clip effects and clip gain: the effect settings and bypass switch a clip
// carries as options under its id ("clip_fx.{id}.{name}" values and the
// "clip_fx.bypass.{id}" flag, which the offline and live renders read), and
// the clip's gain envelope. The gain at a position without the fades is
// `model::Clip::gain_curve_at`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

class Engine;

// "clip_fx.{id}." and "clip_fx.bypass.{id}".
std::string clip_effects_prefix(std::uint64_t clip_id);
std::string clip_effects_bypass_key(std::uint64_t clip_id);

// Stores each (name, value) under "clip_fx.{id}.{name}" for every clip of
// `clip_ids` that exists on any playlist of any track; ids naming no clip
// store nothing, so a clip later given such an id plays no stale effects.
// Returns the number of clips written.
std::uint64_t set_clip_effects(model::Session& session, std::span<const std::uint64_t> clip_ids,
                               std::span<const std::pair<std::string, double>> settings);

// Removes every setting and the bypass flag of a clip.
void clear_clip_effects(model::EditState& edit, std::uint64_t clip_id);

// Renders the clip's gain, envelope and effect settings into new audio the
// clip then plays (fades stay on it, limited to its length), and clears its
// effect options whether or not it rendered. True when it rendered (an audio
// clip on an active playlist).
tl::expected<bool, CommandError> render_clip_effects(Engine& engine, std::string_view command, std::uint64_t clip_id,
                                                     ClipRenderRun& run);

// Stores a gain envelope on the clip: points outside 0..length or with a
// non-finite gain are dropped, the rest sorted by position (the first of a
// position kept) and clamped to -144..36 dB; a flat result (one point, or all
// gains equal) becomes the clip gain with no envelope, none leaves 0 dB.
void set_clip_gain_envelope(model::Clip& clip, std::vector<model::GainPoint> points);

}  // namespace ostrel::engine
