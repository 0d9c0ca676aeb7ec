// List orders and filters.
#include "ostrel/ui_shell/list_orders.hpp"

#include <algorithm>
#include <numeric>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/clip_list.hpp"
#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

// Orders and filters session data for lists, returning new containers and leaving the inputs
// alone. Here, clips on the reference track's active playlist move to the front, with the given
// order kept inside both groups; if the track isn't found, the order stays as it was.
std::vector<std::uint64_t> order_clips_for_spot(const model::Session& session, std::span<const std::uint64_t> clips,
                                                std::uint64_t reference_track) {
  const model::Playlist* ref = nullptr;
  for (const auto& t : session.tracks)
    if (t.id == reference_track) {
      ref = t.active();
      break;
    }
  auto on_ref = [&](std::uint64_t id) {
    return ref != nullptr &&
           std::any_of(ref->clips.begin(), ref->clips.end(), [&](const model::Clip& c) { return c.id == id; });
  };
  std::vector<std::uint64_t> out(clips.begin(), clips.end());
  std::stable_partition(out.begin(), out.end(), on_ref);
  return out;
}

// Returns indices into the results. Scores 5, 9, 5 with labels "b", "a", "a" give 1, 2, 0; full
// ties keep their input order.
std::vector<std::size_t> order_palette_results(std::span<const PaletteScore> results) {
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (results[a].score != results[b].score) return results[a].score > results[b].score;
    return results[a].label < results[b].label;
  });
  return order;
}

bool audio_file_matches(std::string_view lowered_filter, const model::Source& source) {
  // An empty filter matches without building the label.
  return lowered_filter.empty() || contains_ignore_case(lowered_filter, source_list_label(source));
}

std::vector<SourceUse> clips_using_sources(const model::Session& session, std::span<const std::uint64_t> sources,
                                           const std::unordered_set<std::uint64_t>& removed_clips) {
  std::vector<SourceUse> out;
  for (std::uint64_t src : sources) {
    std::size_t n = 0;
    // Counts clips on every playlist, not just the active one.
    for (const auto& t : session.tracks)
      for (const auto& p : t.playlists)
        for (const auto& c : p.clips) {
          const auto* audio = std::get_if<model::AudioContent>(&c.content);
          if (audio != nullptr && audio->source == src && !removed_clips.contains(c.id)) ++n;
        }
    // Sources left without a clip are dropped from the result.
    if (n == 0) continue;
    // Stays empty when the session has no source with this id.
    std::string name;
    for (const auto& s : session.sources)
      if (s.id == src) {
        name = s.name;
        break;
      }
    out.push_back(SourceUse{src, std::move(name), n});
  }
  return out;
}

}  // namespace ostrel::ui_shell
