#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/platform/folder.hpp"

namespace ostrel::engine {

// One folder a policy grants access to. `compared` is the folder as
// `normalize_automation_path` resolves it; `shown` is the text used for it in
// messages.
struct AccessRoot {
  std::filesystem::path compared;
  std::string shown;
};

// Confines reading and writing of files named by command parameters to
// configured folders. Immutable once built; shared between threads.
struct FileAccessPolicy {
  std::vector<AccessRoot> read_roots;
  std::vector<AccessRoot> write_roots;
};

using PolicyRef = std::shared_ptr<const FileAccessPolicy>;

enum class AccessKind { Read, Write };

// The calling thread's override of the process-wide policy.
struct ThreadPolicy {
  enum class State { Unset, NoPolicy, Policy };
  State state = State::Unset;
  PolicyRef policy;

  static ThreadPolicy unset() { return {}; }
  static ThreadPolicy no_policy() { return {State::NoPolicy, nullptr}; }
  static ThreadPolicy with(PolicyRef p) { return {State::Policy, std::move(p)}; }
};

using CheckResult = tl::expected<void, std::string>;

// How every refusal of the file policy (other than authority that is absent
// altogether) begins.
inline constexpr std::string_view kPathRejected = "automation path rejected: ";

// Installs the process-wide policy; only the first call takes effect.
// Returns false when a policy was already installed.
bool install_file_access_policy(PolicyRef policy);
void set_thread_file_access_policy(ThreadPolicy state);

// Sets the calling thread's policy for the life of the guard and restores
// the previous state afterwards. Commands that arrive from other programs run
// under one of these.
class ScopedThreadPolicy {
 public:
  explicit ScopedThreadPolicy(ThreadPolicy state);
  ~ScopedThreadPolicy();
  ScopedThreadPolicy(const ScopedThreadPolicy&) = delete;
  ScopedThreadPolicy& operator=(const ScopedThreadPolicy&) = delete;

 private:
  ThreadPolicy previous_;
};

// The policy in force on this thread, or null when every check passes.
PolicyRef policy_in_force();

CheckResult check_read_access(const std::filesystem::path& path);
CheckResult check_write_access(const std::filesystem::path& path);
CheckResult check_write_access_owned(const std::filesystem::path& path);
CheckResult check_automation_path(const FileAccessPolicy& policy, const std::filesystem::path& path,
                                  AccessKind kind);

// A path a command keeps for later reading or writing (a record folder),
// checked when it is stored with the authority of the request storing it. A
// relative path lies in `session_folder`; while the session has no folder
// it lies in whichever folder the session is saved to, which a request
// without authority there cannot choose, so only a path that climbs out of
// it ("..") is refused.
CheckResult check_stored_path(const std::filesystem::path& stored,
                              const std::optional<std::filesystem::path>& session_folder, AccessKind kind);

// Resolves `path` the way the kernel will: absolute, every link followed.
// Missing trailing names (a new file, new folders) are appended to the
// nearest existing ancestor's resolved form.
tl::expected<std::filesystem::path, std::string> normalize_automation_path(const std::filesystem::path& path);

// True when the resolved `path` is `root` or lies inside it (byte-exact
// component comparison: Linux file names are case-sensitive).
bool path_is_under_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Writes that rename a finished file over their target would turn a FIFO,
// a socket or a device there into a regular file: a target that exists and
// is neither a regular file nor a link fails with "{path}: not a regular
// file" before anything is written.
tl::expected<void, CommandError> refuse_special_write_target(const std::filesystem::path& target);

// A root for a configured folder: resolved for comparison, shown as given.
tl::expected<AccessRoot, std::string> make_access_root(const std::filesystem::path& folder);

// The policy for commands that arrive from other programs: reading confined
// to `read_folders` (the session folder and the media folders the user
// opened), writing to `write_folders` (the session folder and the exports
// folder). Folders that cannot be resolved are left out and reported; a
// folder given twice (however it is spelled) is one root.
struct RemotePolicy {
  PolicyRef policy;
  std::vector<std::string> skipped;  // one message per folder left out
};
RemotePolicy remote_request_policy(const std::vector<std::filesystem::path>& read_folders,
                                   const std::vector<std::filesystem::path>& write_folders);

// Checked file operations: the policy check, then the operation. Failures are
// CommandError::Failed with the check's text or "{path}: {system error}".
tl::expected<std::vector<uint8_t>, CommandError> read_file_checked(const std::filesystem::path& path);
tl::expected<std::string, CommandError> read_text_file_checked(const std::filesystem::path& path);
// The same two, refusing a file larger than `max_bytes` with
// "{path}: {too_large}" before reading it.
tl::expected<std::vector<uint8_t>, CommandError> read_file_checked(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes, std::string_view too_large);
tl::expected<std::string, CommandError> read_text_file_checked(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes, std::string_view too_large);
tl::expected<std::string, CommandError> read_to_string_checked(const std::filesystem::path& path);
tl::expected<void, CommandError> write_file_checked(const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes);
// The same with the content streamed by `write` on the open, emptied file;
// a non-zero errno it returns fails the write as a system error would.
tl::expected<void, CommandError> write_file_checked(const std::filesystem::path& path,
                                                    const std::function<int(int fd)>& write);
tl::expected<void, CommandError> write_text_file_checked(const std::filesystem::path& path, std::string_view text);
tl::expected<void, CommandError> create_dir_all_checked(const std::filesystem::path& path);

// The folder at `path` opened for a command that writes several files into
// it, checked for writing as `create_dir_all_checked` checks; missing
// folders are made, each noted in `made` (when given) for the command's
// clean-up. Everything the command then makes, renames or removes is named
// relative to the handle (platform::Folder), never by the path again.
tl::expected<platform::Folder, CommandError> open_folder_checked(const std::filesystem::path& path,
                                                               platform::CreatedFiles* made);

// The folder `path` names inside the opened `parent` (its last component),
// made when missing (noted in `made`), opened without following a link and
// checked for writing as `open_folder_checked` checks.
tl::expected<platform::Folder, CommandError> open_child_folder_checked(const platform::Folder& parent,
                                                                     const std::filesystem::path& path,
                                                                     platform::CreatedFiles* made);

// How `replace_file_in` left the target: made new, or a file replaced.
enum class Written { Created, Replaced };
// Whether a link at the target's name is refused ("{path}: Too many levels
// of symbolic links") or replaced by the new file (never written through).
enum class LinkAtTarget { Refuse, Replace };
// Writes the file named by `shown`'s last component into `folder` so that the
// previous file stays whole until the new one is: the content (the bytes, or
// what `write` streams when given) goes to an exclusively created temporary
// file beside it, is flushed, and is renamed over the target; a replaced file
// keeps its mode, a new one gets the umask's. On failure the temporary file
// is removed through the folder and the previous file is as it was. Messages
// are "{shown}: {system error}" and the policy's re-check of where the
// temporary file landed.
tl::expected<Written, CommandError> replace_file_in(const platform::Folder& folder,
                                                    const std::filesystem::path& shown,
                                                    std::span<const uint8_t> bytes,
                                                    const std::function<int(int fd)>* write, LinkAtTarget link);
bool path_is_file_checked(const std::filesystem::path& path);

// Opens a regular file for reading (never a FIFO or device); the caller owns
// the descriptor.
tl::expected<int, CommandError> open_regular_file_checked(const std::filesystem::path& path);

// Writes `bytes` into a file that must not exist yet and flushes it to the
// disk; a file that cannot be completed is removed again.
enum class NewFile { Created, Exists };
tl::expected<NewFile, CommandError> write_new_file_synced_checked(const std::filesystem::path& path,
                                                                  std::span<const uint8_t> bytes);
// The same with the content streamed by `write` on the open file; a non-zero
// errno it returns fails the write as a system error would.
tl::expected<NewFile, CommandError> write_new_file_synced_checked(const std::filesystem::path& path,
                                                                  const std::function<int(int fd)>& write);
// The same in an opened folder (the file named by `path`'s last component,
// `path` checked and shown in messages); a file it completes is noted in
// `made` when given.
tl::expected<NewFile, CommandError> write_new_file_synced_checked(const platform::Folder& folder,
                                                                  const std::filesystem::path& path,
                                                                  std::span<const uint8_t> bytes,
                                                                  const std::function<int(int fd)>& write,
                                                                  platform::CreatedFiles* made);

// After opening `given` for writing by hand: the policy's check of the
// object the descriptor actually reached (a link swapped in between the
// check and the open cannot lead outside the write roots).
CheckResult recheck_opened_for_write(int fd, const std::filesystem::path& given);

// Flushes a folder's entries to the disk; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// A path as messages show it: the caller's spelling, invalid UTF-8 replaced,
// no longer than a refusal quotes a text (platform::quoted_text).
std::string display_path(const std::filesystem::path& path);

}  // namespace ostrel::engine
