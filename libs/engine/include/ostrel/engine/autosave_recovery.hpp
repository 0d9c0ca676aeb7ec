#pragma once
// After a crash: the autosave folders that no running process holds, listed
// for the recovery prompt, and one of them brought back into the engine as
// an unsaved session with the takes of a recording that was cut off.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/autosave_folder.hpp"
#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;

// One recoverable folder.
struct AutosaveEntry {
  std::filesystem::path folder;
  // `name` of the autosaved session, else the folder's own name.
  std::string name;
  // The session file it came from; none for a session never saved.
  std::optional<std::filesystem::path> origin;
  // When `session.ostp` was last written.
  std::filesystem::file_time_type saved{};
  // Whether a recording was running.
  bool recording = false;
};

// The folders under `root` that no process holds, newest first. Folders
// without `session.ostp`, and those no newer than their saved session file
// when no recording ran, are deleted on the way (under their lock). Never
// fails: what cannot be read is skipped.
std::vector<AutosaveEntry> list_autosaves(const std::filesystem::path& root);

// A recovered folder: the notes (missing media, skipped takes) and the
// folder's lock, held until the caller decides what becomes of it.
struct AutosaveRecovery {
  std::vector<std::string> notes;
  AutosaveLock lock;
};

// Loads the folder's session into the engine as an unsaved session and
// repairs the headers of the takes of an interrupted recording. Fails when
// the folder is held by a running process ("{folder}: {would-block text}")
// or its session cannot be opened; the engine is then unchanged.
tl::expected<AutosaveRecovery, CommandError> recover_autosave(Engine& engine, const AutosaveEntry& entry);

}  // namespace ostrel::engine
