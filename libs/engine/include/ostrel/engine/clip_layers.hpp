#pragma once
// Which of a track's overlapping clips is in front. Playlists stay sorted by
// (start, id), so the stacking is kept apart from the list: each restacked
// clip carries the value option "clip.layer.{id}" (larger in front); clips
// of equal layer (0 without the option) stack in playlist order, later in
// front. Drawing and hit tests read the order from here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// "clip.layer.{id}".
std::string clip_layer_key(std::uint64_t clip_id);

// The clip's layer: its stored value, 0 when it has none or it is not finite.
double clip_layer(const model::EditState& edit, std::uint64_t clip_id);

// Indices into `clips` from the back to the front.
std::vector<std::size_t> clips_back_to_front(const model::EditState& edit, std::span<const model::Clip> clips);

// The index of the front-most clip covering `position`, if any.
std::optional<std::size_t> front_clip_at(const model::EditState& edit, std::span<const model::Clip> clips,
                                         std::int64_t position);

// On every track whose active playlist holds some of the named clips (but
// not only them), puts those clips behind (or in front of) all the others,
// keeping their own order. The playlists themselves are not reordered.
void restack_clips(model::Session& session, std::span<const std::uint64_t> clip_ids, bool front);

}  // namespace ostrel::engine
