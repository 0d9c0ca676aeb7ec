#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::platform {

class Folder;

// Replaces `target` with `contents` so that a reader sees either the old file
// or the whole new one, never a mix: the text goes to an exclusively created
// temporary file beside the target (`temp_name_for`), is flushed to disk,
// renamed over the target, and the folder is flushed. A replaced regular file
// keeps its permission bits; a new one gets the umask's. On failure the target
// is untouched and the error is the user's message ("... (os error N)").
tl::expected<void, std::string> atomic_replace(const std::filesystem::path& target,
                                               std::string_view contents);
// The same through a temporary file of the given name in the target's
// folder, for files whose temporary name others expect. Fails, touching
// nothing, when a file of that name exists.
tl::expected<void, std::string> atomic_replace(const std::filesystem::path& target,
                                               std::string_view contents, std::string_view temp_name);

// The shapes of the temporary files written beside a target: a save's
// ".<target>.<pid>.<16 hex digits>.tmp" and a bounce's
// "<target>.<pid>.<12 hex digits>.part".
struct TempNameForm {
  std::string_view lead;      // before the target's name
  std::size_t random_digits;  // lower-case hex digits after the process id
  std::string_view suffix;
  // Whether names without the process id, as earlier versions wrote them,
  // are ours too. Not for bounces: "<name>.<12 hex digits>.part" lying in
  // the home folder may as well be another program's download.
  bool earlier_names_without_pid;
};
inline constexpr TempNameForm kSaveTemp{".", 16, ".tmp", true};
inline constexpr TempNameForm kBouncePart{"", 12, ".part", false};

// A fresh temporary name for a file that will replace `target_name` in the
// same folder. The writer's process id in the name lets a later start tell
// a crash's leftovers from a file another running instance is writing.
std::string temp_name_for(std::string_view target_name, const TempNameForm& form = kSaveTemp);

// The writer's process id when `entry` is a temporary name that
// `temp_name_for(target_name, form)` can produce; an empty `target_name`
// accepts the temporary of any target.
std::optional<pid_t> temp_name_writer(std::string_view entry, std::string_view target_name = {},
                                      const TempNameForm& form = kSaveTemp);

// What a temporary name of `form` is made of: the target's name and the
// writer's process id (none in a name of an earlier version, where the form
// allows those). None for a name of another shape.
struct TempNameParts {
  std::string_view name;
  std::optional<pid_t> pid;
};
std::optional<TempNameParts> split_temp_name(std::string_view entry, const TempNameForm& form);

// Whether process `pid` may still be writing the entry whose status is
// `entry`: this process while it holds the entry open; another while it
// runs and started no later than the entry last changed (an id given out
// again names another process).
bool writer_may_be_alive(pid_t pid, const struct stat& entry);

struct StaleTemps {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> errors;  // "<path>: <os error>" for each one that stayed
};

// Removes from `folder` the temporary files of `target_name` (of any target
// when empty) whose writing process is gone, as a crash or a kill leaves
// them. Only names of exactly that shape are touched; files of live writers
// (this process's own while it holds them open), files another user owns,
// links (never followed) and anything not a regular file stay.
// Where the form allows them, names of earlier versions, which carry no
// process id (the same shape without "<pid>."), go once they are a minute
// old: a writer touches its file far more often. A folder that cannot be
// listed yields nothing.
StaleTemps remove_stale_temp_files(const std::filesystem::path& folder, std::string_view target_name = {},
                                   const TempNameForm& form = kSaveTemp);
// The same through a folder already opened; `shown` is its path in the
// report.
StaleTemps remove_stale_temp_files(const Folder& folder, const std::filesystem::path& shown,
                                   std::string_view target_name = {}, const TempNameForm& form = kSaveTemp);

}  // namespace ostrel::platform
