#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace ostrel::platform {

class CreatedFiles;

// Which file system object a name or a descriptor reached.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An opened folder. A command that writes several files opens the folder
// once and names every file it makes, renames or removes relative to this
// handle, so a folder swapped for a link meanwhile is never followed: the
// files go on landing in (and leaving from) the folder that was opened.
// Copies share the one descriptor. Errors are errno values.
class Folder {
 public:
  Folder() = default;

  // The folder at `path` (links on the way followed, as the caller wrote it).
  static tl::expected<Folder, int> open(const std::filesystem::path& path);
  // The folder at `path`, made with every missing folder above it. Each folder
  // is made in the one opened before it and opened without following a link;
  // the folders made are noted in `made` (when given) so that a failed command
  // can take them away again.
  static tl::expected<Folder, int> open_or_make(const std::filesystem::path& path, CreatedFiles* made);

  explicit operator bool() const { return fd_ != nullptr; }
  int fd() const;
  FileIdentity identity() const;

  // A sub-folder by name, never through a link.
  tl::expected<Folder, int> open_child(std::string_view name) const;
  // The same, made first when it is missing (noted in `made`). A folder made
  // here is opened without following a link; one that was there already is
  // opened as the path leads (a link the user keeps there is followed once).
  tl::expected<Folder, int> open_or_make_child(std::string_view name, CreatedFiles* made) const;

  // A new regular file, created exclusively (a name already taken, a link
  // included, fails with EEXIST): the descriptor, open for writing
  // (`access` O_WRONLY or O_RDWR).
  tl::expected<int, int> create_file(std::string_view name, mode_t mode = 0666, int access = 0x1) const;
  // An existing entry opened with `flags`, never through a link at its end.
  tl::expected<int, int> open_file(std::string_view name, int flags) const;
  // What the name holds now, without following a link; none when missing.
  std::optional<struct stat> entry(std::string_view name) const;
  // The names of the folder's entries ("." and ".." left out), read through
  // this handle; empty when it cannot be listed.
  std::vector<std::string> names() const;

  // 0 or the errno.
  int remove_file(std::string_view name) const;
  int rename(std::string_view from, std::string_view to) const;
  // A rename that never replaces: EEXIST when `to` is taken. Where the file
  // system has neither the no-replace rename nor hard links (many network
  // and FUSE mounts), `rename_over_placeholder` does it.
  int rename_no_replace(std::string_view from, std::string_view to) const;
  // The same with a plain rename: `to` is first taken by an empty entry made
  // exclusively (EEXIST when it is taken already) — a folder when `from` is
  // one, else a file — which the rename then replaces, so nothing another
  // program makes at `to` meanwhile is ever replaced. A failed rename takes
  // the placeholder away again while it is still the one made.
  int rename_over_placeholder(std::string_view from, std::string_view to) const;
  // Flushes the folder's entries to the disk; failures are ignored.
  void sync() const;

 private:
  explicit Folder(int fd);
  std::shared_ptr<const int> fd_;
};

// One entry the program made, noted with the folder it was made in and what
// the name held just after: whatever is done with it later goes through that
// folder, and only while the name still holds what was made.
class MadeEntry {
 public:
  // What `name` in `in` holds now (not followed through a link); none when
  // it cannot be looked at.
  static std::optional<MadeEntry> note(const Folder& in, std::string name, bool is_folder = false);
  // A new regular file made exclusively (as `Folder::create_file`) and noted
  // from its descriptor, so nothing is made that goes unnoted: the open
  // descriptor and the entry, or the errno.
  struct Created;
  static tl::expected<Created, int> create(const Folder& in, std::string name, mode_t mode = 0666, int access = 0x1);

  // A new empty folder made exclusively (EEXIST when the name is taken) and
  // noted: the entry, or the errno.
  static tl::expected<MadeEntry, int> make_folder(const Folder& in, std::string name, mode_t mode = 0777);

  const Folder& folder() const { return in_; }
  const std::string& name() const { return name_; }
  // Whether the name still holds what was made.
  bool unchanged() const;
  // Removes it when the name still holds what was made; 0, the errno, or
  // ESTALE when the name holds something else by now.
  int remove() const;
  // Opens it with `flags` (never through a link), when it is still what was
  // made: the descriptor, the errno, or ESTALE.
  tl::expected<int, int> open(int flags) const;

 private:
  MadeEntry(Folder in, std::string name, FileIdentity id, bool is_folder)
      : in_(std::move(in)), name_(std::move(name)), id_(id), is_folder_(is_folder) {}
  Folder in_;
  std::string name_;
  FileIdentity id_;
  bool is_folder_ = false;
};

struct MadeEntry::Created {
  int fd = -1;
  MadeEntry entry;
};

// What one command made on the disk, each entry noted with the folder it was
// made in and what it was. Unless the command keeps them they are removed
// again, newest first, through those folders: a name that by now holds
// something else (another file, a link) stays, and so does what cannot be
// removed (a folder that is not empty).
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles();

  // Each gives the entry noted, or none when the name could not be looked at
  // (then nothing is noted, so nothing is ever removed for it).
  std::optional<MadeEntry> file(const Folder& in, std::string name);
  std::optional<MadeEntry> folder(const Folder& in, std::string name);
  // A new file made exclusively and noted at once (`MadeEntry::create`):
  // its descriptor and entry, or the errno.
  tl::expected<MadeEntry::Created, int> create_file(const Folder& in, std::string name, mode_t mode = 0666,
                                                    int access = 0x1);
  // The command succeeded: everything stays.
  void keep();
  // Removes now what was noted (and forgets it).
  void remove();
  bool empty() const { return entries_.empty(); }

 private:
  std::optional<MadeEntry> note(const Folder& in, std::string name, bool is_folder);
  std::vector<MadeEntry> entries_;
  bool kept_ = false;
};

}  // namespace ostrel::platform
