/*
 * Sorts clips by start, then by id; the stable sort leaves full ties in their existing order.
 */
#include "ostrel/model/playlist.hpp"

#include <algorithm>

namespace ostrel::model {

void sort_clips(std::vector<Clip>& clips) {
  if (clips.size() < 2) return;
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  });
}

void Playlist::sort_clips() { model::sort_clips(clips); }

}  // namespace ostrel::model
