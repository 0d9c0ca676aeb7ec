#include "ostrel/platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ostrel::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A name the handle functions accept: one component, never "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The calls below report a missing feature of the file system, not a
// refusal of this rename.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EPERM || err == EOPNOTSUPP; }

std::optional<FileIdentity> identity_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Folder::Folder(int fd)
    : fd_(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
      }) {}

int Folder::fd() const { return fd_ ? *fd_ : -1; }

FileIdentity Folder::identity() const {
  struct stat st {};
  if (!fd_ || ::fstat(*fd_, &st) != 0) return {};
  return FileIdentity{st.st_dev, st.st_ino};
}

tl::expected<Folder, int> Folder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), kFolderFlags);
  if (fd < 0) return tl::unexpected(errno);
  return Folder(fd);
}

tl::expected<Folder, int> Folder::open_or_make(const std::filesystem::path& path, CreatedFiles* made) {
  if (path.empty()) return tl::unexpected(ENOENT);
  if (auto whole = open(path))
    return whole;
  else if (whole.error() != ENOENT)
    return whole;
  // From the nearest folder that exists, down through the missing ones.
  std::vector<std::string> missing;
  std::filesystem::path at = path;
  tl::expected<Folder, int> base = tl::unexpected(ENOENT);
  for (;;) {
    const std::string last = at.filename().native();
    if (last.empty() || last == "." || last == "..") {
      // "a/b/" or "a/..": only what the system resolves itself.
      if (last.empty() && at.has_parent_path() && at.parent_path() != at) {
        at = at.parent_path();
        continue;
      }
      return tl::unexpected(ENOENT);
    }
    missing.push_back(last);
    at = at.parent_path();
    if (at.empty()) {
      base = open(".");
      break;
    }
    base = open(at);
    if (base || base.error() != ENOENT) break;
    if (at.parent_path() == at) break;
  }
  if (!base) return base;
  Folder folder = std::move(*base);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto next = folder.open_or_make_child(*it, made);
    if (!next) return next;
    folder = std::move(*next);
  }
  return folder;
}

tl::expected<Folder, int> Folder::open_child(std::string_view name) const {
  if (!plain_name(name)) return tl::unexpected(EINVAL);
  const int fd = ::openat(this->fd(), std::string(name).c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(errno);
  return Folder(fd);
}

tl::expected<Folder, int> Folder::open_or_make_child(std::string_view name, CreatedFiles* made) const {
  if (!plain_name(name)) return tl::unexpected(EINVAL);
  const std::string n(name);
  if (::mkdirat(fd(), n.c_str(), 0777) == 0) {
    if (made != nullptr) made->folder(*this, n);
    // Made just now: whatever took its name since is not followed.
    return open_child(name);
  }
  if (errno != EEXIST) return tl::unexpected(errno);
  // There before the command: a link the user keeps there is followed once,
  // as the folders above it are, and the command then works through the
  // folder it reached.
  const int child = ::openat(fd(), n.c_str(), kFolderFlags);
  if (child < 0) return tl::unexpected(errno);
  return Folder(child);
}

tl::expected<int, int> Folder::create_file(std::string_view name, mode_t mode, int access) const {
  static_assert(O_WRONLY == 0x1);
  if (!plain_name(name)) return tl::unexpected(EINVAL);
  const int fd = ::openat(this->fd(), std::string(name).c_str(),
                          (access & O_ACCMODE) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return tl::unexpected(errno);
  return fd;
}

tl::expected<int, int> Folder::open_file(std::string_view name, int flags) const {
  if (!plain_name(name)) return tl::unexpected(EINVAL);
  const int fd = ::openat(this->fd(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(errno);
  return fd;
}

std::optional<struct stat> Folder::entry(std::string_view name) const {
  if (!plain_name(name)) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  if (!fd_) return out;
  const int dup = ::fcntl(*fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return out;
  }
  // The copy shares the handle's position: from the start, whatever an
  // earlier listing left.
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

int Folder::remove_file(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  return ::unlinkat(fd(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

int Folder::rename(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return EINVAL;
  return ::renameat(fd(), std::string(from).c_str(), fd(), std::string(to).c_str()) == 0 ? 0 : errno;
}

int Folder::rename_no_replace(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return EINVAL;
  const std::string f(from), t(to);
  if (::renameat2(fd(), f.c_str(), fd(), t.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  // A file system without the no-replace rename: a hard link never replaces.
  if (::linkat(fd(), f.c_str(), fd(), t.c_str(), 0) == 0) {
    ::unlinkat(fd(), f.c_str(), 0);
    return 0;
  }
  if (!unsupported(errno)) return errno;
  return rename_over_placeholder(from, to);
}

int Folder::rename_over_placeholder(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return EINVAL;
  const std::string f(from), t(to);
  struct stat moved {};
  if (::fstatat(fd(), f.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // The name is taken first by an empty entry of our own, made exclusively:
  // another program creating anything there from now on fails, and the
  // rename replaces only the placeholder. A folder can replace only an empty
  // folder, anything else only a non-folder.
  std::optional<MadeEntry> placeholder;
  if (S_ISDIR(moved.st_mode)) {
    auto made = MadeEntry::make_folder(*this, t, 0700);
    if (!made) return made.error();
    placeholder = std::move(*made);
  } else {
    auto made = MadeEntry::create(*this, t, 0600);
    if (!made) return made.error();
    ::close(made->fd);
    placeholder = std::move(made->entry);
  }
  if (::renameat(fd(), f.c_str(), fd(), t.c_str()) == 0) return 0;
  const int err = errno;
  (void)placeholder->remove();
  return err;
}

void Folder::sync() const {
  if (fd_) ::fsync(*fd_);
}

CreatedFiles::~CreatedFiles() {
  if (!kept_) remove();
}

std::optional<MadeEntry> MadeEntry::note(const Folder& in, std::string name, bool is_folder) {
  if (!in || !plain_name(name)) return std::nullopt;
  auto id = identity_at(in.fd(), name.c_str());
  if (!id) return std::nullopt;
  return MadeEntry(in, std::move(name), *id, is_folder);
}

tl::expected<MadeEntry::Created, int> MadeEntry::create(const Folder& in, std::string name, mode_t mode,
                                                       int access) {
  auto fd = in.create_file(name, mode, access);
  if (!fd) return tl::unexpected(fd.error());
  // Noted from the descriptor itself: what the name holds cannot differ
  // from what was made, and nothing stands between making and noting.
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    // Made exclusively a moment ago through this folder: the name is ours.
    ::unlinkat(in.fd(), name.c_str(), 0);
    return tl::unexpected(err);
  }
  return Created{*fd, MadeEntry(in, std::move(name), FileIdentity{st.st_dev, st.st_ino}, false)};
}

tl::expected<MadeEntry, int> MadeEntry::make_folder(const Folder& in, std::string name, mode_t mode) {
  if (!in || !plain_name(name)) return tl::unexpected(EINVAL);
  if (::mkdirat(in.fd(), name.c_str(), mode) != 0) return tl::unexpected(errno);
  // Made a moment ago through this folder; opened without following a link
  // so that what is noted is the folder itself.
  const int dir = ::openat(in.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW);
  struct stat st {};
  const bool looked = dir >= 0 && ::fstat(dir, &st) == 0;
  const int err = looked ? 0 : errno;
  if (dir >= 0) ::close(dir);
  if (!looked) {
    // Only an empty folder goes, so nothing put there since is lost.
    ::unlinkat(in.fd(), name.c_str(), AT_REMOVEDIR);
    return tl::unexpected(err);
  }
  return MadeEntry(in, std::move(name), FileIdentity{st.st_dev, st.st_ino}, true);
}

bool MadeEntry::unchanged() const { return identity_at(in_.fd(), name_.c_str()) == id_; }

int MadeEntry::remove() const {
  if (!unchanged()) return ESTALE;  // no longer ours
  return ::unlinkat(in_.fd(), name_.c_str(), is_folder_ ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

tl::expected<int, int> MadeEntry::open(int flags) const {
  auto fd = in_.open_file(name_, flags);
  if (!fd) return fd;
  struct stat st {};
  const bool looked = ::fstat(*fd, &st) == 0;
  const int err = looked ? ESTALE : errno;
  if (!looked || FileIdentity{st.st_dev, st.st_ino} != id_) {
    ::close(*fd);
    return tl::unexpected(err);  // ESTALE: the name holds something else by now
  }
  return fd;
}

std::optional<MadeEntry> CreatedFiles::note(const Folder& in, std::string name, bool is_folder) {
  // What the name holds right now is what this command made; a name that
  // cannot be looked at is not noted, so it is never removed.
  auto entry = MadeEntry::note(in, std::move(name), is_folder);
  if (entry) entries_.push_back(*entry);
  return entry;
}

std::optional<MadeEntry> CreatedFiles::file(const Folder& in, std::string name) {
  return note(in, std::move(name), false);
}

tl::expected<MadeEntry::Created, int> CreatedFiles::create_file(const Folder& in, std::string name, mode_t mode,
                                                               int access) {
  auto created = MadeEntry::create(in, std::move(name), mode, access);
  if (created) entries_.push_back(created->entry);
  return created;
}
std::optional<MadeEntry> CreatedFiles::folder(const Folder& in, std::string name) {
  return note(in, std::move(name), true);
}

void CreatedFiles::keep() {
  kept_ = true;
  entries_.clear();
}

void CreatedFiles::remove() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) (void)it->remove();
  entries_.clear();
}

}  // namespace ostrel::platform
