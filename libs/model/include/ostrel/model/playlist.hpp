// A named list of clips, kept in clip order: by start, then by id.
#pragma once

#include <string>
#include <vector>

#include "ostrel/model/clip.hpp"

namespace ostrel::model {

struct Playlist {
  std::string name{};
  std::vector<Clip> clips{};

  void sort_clips();

  friend bool operator==(const Playlist&, const Playlist&) = default;
};

// Stable sort by start, then id.
void sort_clips(std::vector<Clip>& clips);

}  // namespace ostrel::model
