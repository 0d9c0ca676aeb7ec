/*
 * Decides which of several overlapping clips lies in front, by a layer number kept for each clip
 * in the edit state. The order is worked out from those numbers on each call, and the search for
 * the clip at a position walks it from the front. Restacking writes new numbers for the named
 * clips only and leaves the others alone.
 */
#include "ostrel/engine/clip_layers.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

namespace ostrel::engine {

std::string clip_layer_key(std::uint64_t clip_id) { return fmt::format("clip.layer.{}", clip_id); }

double clip_layer(const model::EditState& edit, std::uint64_t clip_id) {
  auto it = edit.values.find(clip_layer_key(clip_id));
  // A missing number means layer 0. So does a NaN, which would break the ordering the sort below
  // needs.
  return it != edit.values.end() && std::isfinite(it->second) ? it->second : 0.0;
}

std::vector<std::size_t> clips_back_to_front(const model::EditState& edit, std::span<const model::Clip> clips) {
  std::vector<double> layer(clips.size());
  std::vector<std::size_t> order(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    layer[i] = clip_layer(edit, clips[i].id);
    order[i] = i;
  }
  // On equal layers the clip later in the list lies in front.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return layer[a] < layer[b]; });
  return order;
}

std::optional<std::size_t> front_clip_at(const model::EditState& edit, std::span<const model::Clip> clips,
                                         std::int64_t position) {
  auto order = clips_back_to_front(edit, clips);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const model::Clip& c = clips[*it];
    if (c.start <= position && position < c.end()) return *it;
  }
  return std::nullopt;
}

void restack_clips(model::Session& session, std::span<const std::uint64_t> clip_ids, bool front) {
  const std::unordered_set<std::uint64_t> named(clip_ids.begin(), clip_ids.end());
  for (const auto& track : session.tracks) {
    const model::Playlist* p = track.active();
    if (!p) continue;
    std::vector<std::uint64_t> moving;
    std::optional<double> low, high;
    // Going from back to front keeps the moving clips in their order among themselves.
    for (std::size_t i : clips_back_to_front(session.edit, p->clips)) {
      const model::Clip& c = p->clips[i];
      if (named.count(c.id)) {
        moving.push_back(c.id);
        continue;
      }
      const double l = clip_layer(session.edit, c.id);
      low = low ? std::min(*low, l) : l;
      high = high ? std::max(*high, l) : l;
    }
    // Alone on their track the clips have nothing to pass.
    if (moving.empty() || !low) continue;
    // With the others on layers 0 to 2 and two clips moving, the front gives 3 and 4, the back -2
    // and -1.
    const double n = static_cast<double>(moving.size());
    const double base = front ? *high + 1.0 : *low - n;
    for (std::size_t k = 0; k < moving.size(); ++k) {
      session.edit.values[clip_layer_key(moving[k])] = base + static_cast<double>(k);
    }
  }
}

}  // namespace ostrel::engine
