#pragma once
// What one autosave folder holds and how it is held: `lock` (exclusively
// locked by the process that uses the folder), `origin`, `session.ostp`,
// `Audio Files` and, while recording, `recording.json`.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

inline constexpr std::string_view kAutosaveLockName = "lock";
inline constexpr std::string_view kAutosaveOriginName = "origin";
inline constexpr std::string_view kAutosaveSessionName = "session.ostp";
inline constexpr std::string_view kAutosaveRecordingName = "recording.json";
inline constexpr std::string_view kAutosaveMediaFolder = "Audio Files";

// An open, exclusively locked `lock` file; closing it releases the lock, as
// the death of the process does.
class AutosaveLock {
 public:
  // Opens an existing `lock` in `folder` (never following a link) and locks
  // it without waiting. Errors are the system's texts; a lock held elsewhere
  // gives the would-block text.
  static tl::expected<AutosaveLock, std::string> acquire(const std::filesystem::path& folder);
  // The same, creating (or truncating) `lock` first.
  static tl::expected<AutosaveLock, std::string> create(const std::filesystem::path& folder);

  AutosaveLock(AutosaveLock&& other) noexcept;
  AutosaveLock& operator=(AutosaveLock&& other) noexcept;
  AutosaveLock(const AutosaveLock&) = delete;
  AutosaveLock& operator=(const AutosaveLock&) = delete;
  ~AutosaveLock();

  // Whether `folder/lock` is still the file this handle holds (a folder
  // deleted or replaced behind the holder's back is not).
  bool still_at(const std::filesystem::path& folder) const;
  // Deletes the folder with everything in it while the lock is held, `lock`
  // last, then releases it. Failures are ignored.
  void remove_folder(const std::filesystem::path& folder) &&;

 private:
  explicit AutosaveLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "{name} {millis}-{pid}" with the name made file-safe.
std::string autosave_folder_name(std::string_view session_name, std::uint64_t wall_millis, std::uint32_t pid);

// The name a new folder has while it is made and locked, before it is
// renamed to `folder_name`: hidden from the listing by its leading dot,
// unpredictable, and carrying this process's id,
// ".{folder_name}.{pid}.{12 hex digits}".
std::string autosave_staging_name(std::string_view folder_name);
// The process that made a folder of such a name, also of the form earlier
// versions wrote (".{folder_name}.{12 hex digits}", whose folder name
// carries the id); none for any other name.
std::optional<pid_t> autosave_staging_maker(std::string_view entry);

// Writes `bytes` to the sibling of `path` named with the extension `tmp`
// (".tmp" appended when it has none), flushes it, renames it onto `path` and
// flushes the folder. Failure: "{path}: {system error}", the sibling removed.
tl::expected<void, CommandError> write_autosave_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes);

// The temporary sibling `write_autosave_file` uses for `path`.
std::filesystem::path autosave_temp_sibling(const std::filesystem::path& path);

// The text the system gives for an operation that would block (a lock held
// elsewhere).
std::string would_block_text();

}  // namespace ostrel::engine
