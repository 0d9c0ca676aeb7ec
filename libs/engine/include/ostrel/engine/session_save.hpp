#pragma once
// Saving a session file that travels with its folder: audio held only in
// memory (or outside the session's folder) is written as float WAV files into
// "Audio Files" beside the session file and referred to by relative paths.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

class Engine;

// A media file that changed on the disk after its audio was read (cut
// short, rewritten, replaced): the save wrote the audio held in memory again
// under a new name and left the changed file as it found it.
struct RewrittenMedia {
  std::string was;  // the source's stored path before the save
  std::string now;  // the file written instead ("Audio Files/...")
};

struct SaveOutcome {
  model::Session session;          // the rewritten copy
  std::uint64_t audio_written = 0;  // new files in "Audio Files"; reused ones not counted
  std::filesystem::path path;      // where the session file went (absolute)
  std::vector<RewrittenMedia> rewritten;
};

// Saves a copy of `session` to `path` and hands the rewritten copy back; the
// caller's session is not touched. The target (with ".ostp" added where
// `ensure_session_extension` adds it) is checked before anything is written;
// on failure the old session file is unchanged and what the save created
// (audio files, new folders) is removed again.
tl::expected<SaveOutcome, CommandError> save_session_file(const model::Session& session,
                                                          const std::filesystem::path& path);

// `path` unchanged when it names an existing regular file or its name has an
// extension; otherwise with ".ostp" added.
std::filesystem::path ensure_session_extension(const std::filesystem::path& path);

// Whether the save command `command_id` aimed at `path` would replace a file
// other than the session's own.
bool dispatch_save_command(const Engine& engine, std::string_view command_id, const std::filesystem::path& path);

}  // namespace ostrel::engine
