#pragma once
// Clip-group files (.osgrp): chosen clips in lanes, one per source track,
// written with the WAV files of the audio they play into "<group> Audio"
// beside the file, and placed back into a session as new sources and clips.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;

// The group file's path: `path` with ".osgrp" added when its last component
// has no extension of its own (a leading dot does not count).
std::filesystem::path clip_group_file_path(std::string_view path);

// Writes the clips (searched on the active playlists, in track order; ids
// found nowhere are skipped) and the audio of their sources. Returns the
// number of clips written; "no clips to export" when none was found. Files
// the open session uses are never replaced.
tl::expected<std::uint64_t, CommandError> export_clip_groups(const Engine& engine, std::string_view path,
                                                             std::span<const std::uint64_t> clip_ids);

// Reads a group file and its audio, then adds the audio as new sources and
// the clips (rescaled to the session rate, shifted by `at`, sharing one new
// group id) to the tracks from `target` on, or to new "Clip Group" tracks.
// Nothing changes in the session unless everything was read. Returns the new
// clip ids in lane order.
tl::expected<std::vector<std::uint64_t>, CommandError> import_clip_groups(Engine& engine, std::string_view path,
                                                                          std::optional<std::uint64_t> target,
                                                                          std::int64_t at);

}  // namespace ostrel::engine
