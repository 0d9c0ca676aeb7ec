#pragma once
// Fixed orders and filters of GUI lists: the clips handed to the Spot
// dialog, the command palette's results, the clip list's audio-file filter
// and the clips that go with removed audio files. Sorts are stable. (The
// workspace browser's order lives with its entries in tool_rules.hpp.)
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrel::model {
struct Session;
struct Source;
}

namespace ostrel::ui_shell {

// The clips on the reference track's active playlist first, the others
// after them, each group in request order; an id found nowhere counts as
// not on the reference track.
std::vector<std::uint64_t> order_clips_for_spot(const model::Session& session, std::span<const std::uint64_t> clips,
                                                std::uint64_t reference_track);

struct PaletteScore {
  std::int64_t score = 0;
  std::string_view label;
};
// The positions of the results in palette order: higher score first, then
// label ascending by bytes; equal keys keep their order.
std::vector<std::size_t> order_palette_results(std::span<const PaletteScore> results);

// The clip list's audio-file row shows when its label "{name} ({n}ch"),
// lower-cased, contains the filter lower-cased once by the caller.
bool audio_file_matches(std::string_view lowered_filter, const model::Source& source);

struct SourceUse {
  std::uint64_t source = 0;
  std::string name;
  std::size_t clips = 0;
};
// For each chosen file in order, the clips over every playlist of every
// track that play it and are not removed anyway; files without such clips
// are left out.
std::vector<SourceUse> clips_using_sources(const model::Session& session, std::span<const std::uint64_t> sources,
                                           const std::unordered_set<std::uint64_t>& removed_clips);

}  // namespace ostrel::ui_shell
