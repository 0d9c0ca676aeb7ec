#pragma once
// Recorded takes: the record of a recording in progress (kept by the
// autosave folder as `recording.json`) and the step that turns finished take
// files into sources and clips.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/model/edit_state.hpp"
#include "ostrel/model/recording.hpp"

namespace ostrel::engine {

class Engine;

using model::Recording;
using model::Take;

// Decodes each take (`channels` is not used), brings it to the session rate
// and places it on its track from `start`: cut into passes of `pass`
// samples when loop recording (every pass after the first on a new
// playlist), trimmed to `punch`. Unreadable takes, takes for a track that no
// longer exists and passes beyond 1000 are reported as engine notices. One
// undo step "Record" covers every clip made; returns their ids.
std::vector<std::uint64_t> finish_recorded_takes(Engine& engine, std::int64_t start, std::span<const Take> takes,
                                                 std::optional<std::int64_t> pass,
                                                 std::optional<model::Range> punch);

// The absolute forms of the given folders (which need not exist); a folder
// that is absent or cannot be made absolute is left out.
std::vector<std::filesystem::path> take_absolute_path(const std::optional<std::filesystem::path>& first,
                                                      const std::optional<std::filesystem::path>& second);

}  // namespace ostrel::engine
