#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/platform/folder.hpp"

namespace ostrel::engine {

// How writing a temporary file ended: nothing, or the system error number.
using WriteResult = tl::expected<void, int>;

// Writes `bytes` to `target` so that a crash leaves the old file or the new
// one, never a mix. The data goes to a new, exclusively created file whose
// name starts with `temp` and ends in a random suffix, is flushed, and is then
// renamed over the target.
tl::expected<void, CommandError> write_file_atomically(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target,
                                                       std::span<const uint8_t> bytes);

// The same into an opened folder: `target`'s last component names the file
// there, the temporary file is made, renamed and removed through the handle.
tl::expected<void, CommandError> write_file_atomically(const platform::Folder& folder,
                                                       const std::filesystem::path& temp,
                                                       const std::filesystem::path& target,
                                                       std::span<const uint8_t> bytes);

// Makes an already written and closed temporary file the target, or removes it
// when writing it failed. The error names the target. The temporary file lies
// in the target's folder.
tl::expected<void, CommandError> commit_temp_file(const std::filesystem::path& temp,
                                                  const std::filesystem::path& target, WriteResult written);
// The same in an opened folder, the temporary file given by its name there.
tl::expected<void, CommandError> commit_temp_file(const platform::Folder& folder, std::string_view temp_name,
                                                  const std::filesystem::path& target, WriteResult written);

// Copies the file about to be replaced into "Backups/<stem> backup <n>.<ext>"
// beside it and keeps the ten newest numbers. Never fails: problems are
// logged as warnings.
void backup_before_overwrite(const std::filesystem::path& target);
// The same for the file of that name in an opened folder: "Backups" is made,
// written and pruned through that folder, never through a link.
void backup_before_overwrite(const platform::Folder& folder, const std::filesystem::path& target);

// Copies `source` to a file that must not exist yet; returns the errno.
tl::expected<void, int> copy_to_new_file(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

// The backup number of a file named prefix + number + suffix.
std::optional<uint32_t> dir_entry_has_affixes(std::string_view file_name, std::string_view prefix,
                                              std::string_view suffix);

}  // namespace ostrel::engine
