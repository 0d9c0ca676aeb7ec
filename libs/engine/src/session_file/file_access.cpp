#include "ostrel/engine/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

thread_local ThreadPolicy t_policy;

// Set once; never freed, so readers need no lock.
std::atomic<const PolicyRef*> g_policy{nullptr};

std::string os_error(int code) { return platform::os_error_text(code); }

const char* kind_word(AccessKind k) { return k == AccessKind::Read ? "read" : "write"; }

// The resolved form of an open descriptor, read back from the kernel.
tl::expected<fs::path, int> fd_path(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return tl::unexpected(errno);
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

CheckResult check_resolved_under_roots(const FileAccessPolicy& policy, const fs::path& resolved,
                                       const fs::path& given, AccessKind kind) {
  const auto& roots = kind == AccessKind::Read ? policy.read_roots : policy.write_roots;
  for (const auto& r : roots) {
    if (path_is_under_root(resolved, r.compared)) return {};
  }
  // Written as a place inside a root, the path leads out of it through a
  // link: the message names where it leads, or the refusal would read as if
  // the root itself were refused.
  std::error_code ec;
  const fs::path written = fs::absolute(given, ec).lexically_normal();
  for (const auto& r : roots) {
    if (!ec && path_is_under_root(written, r.compared)) {
      return tl::unexpected(fmt::format("automation path rejected: {} leads outside the {} root {}: {}",
                                        display_path(given), kind_word(kind), r.shown, display_path(resolved)));
    }
  }
  if (roots.size() == 1) {
    return tl::unexpected(fmt::format("automation path rejected: outside the {} root {}: {}", kind_word(kind),
                                      roots.front().shown, display_path(given)));
  }
  std::string shown;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i) shown += ", ";
    shown += roots[i].shown;
  }
  return tl::unexpected(fmt::format("automation path rejected: outside the {} roots {}: {}", kind_word(kind), shown,
                                    display_path(given)));
}

// After opening: the object actually opened must lie under a root too, so a
// link swapped in between the check and the open cannot lead elsewhere.
CheckResult recheck_opened(int fd, const fs::path& given, AccessKind kind) {
  PolicyRef policy = policy_in_force();
  if (!policy) return {};
  auto resolved = fd_path(fd);
  if (!resolved) {
    return tl::unexpected(fmt::format("automation path rejected: cannot resolve {}: {}", display_path(given),
                                      os_error(resolved.error())));
  }
  return check_resolved_under_roots(*policy, *resolved, given, kind);
}

CommandError failed_path(const fs::path& p, int code) {
  return CommandError::failed(fmt::format("{}: {}", display_path(p), os_error(code)));
}

CommandError not_regular(const fs::path& p) {
  return CommandError::failed(fmt::format("{}: not a regular file", display_path(p)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// With `limit`, a file larger than that fails with "{path}: {too_large}"
// before its bytes are read, and so does one that grows past it meanwhile.
struct SizeLimit {
  std::uint64_t bytes = 0;
  std::string_view too_large;
};

tl::expected<std::vector<uint8_t>, CommandError> read_all(const fs::path& path,
                                                          std::optional<SizeLimit> limit = std::nullopt) {
  if (auto c = check_read_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  Fd f;
  // Non-blocking so that a FIFO cannot stall the caller before it is refused.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return tl::unexpected(failed_path(path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return tl::unexpected(failed_path(path, errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular(path));
  if (auto c = recheck_opened(f.fd, path, AccessKind::Read); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  auto too_large = [&] {
    return CommandError::failed(fmt::format("{}: {}", display_path(path), limit->too_large));
  };
  if (limit && static_cast<std::uint64_t>(st.st_size) > limit->bytes) return tl::unexpected(too_large());
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(failed_path(path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (limit && out.size() > limit->bytes) return tl::unexpected(too_large());
  }
  return out;
}

bool write_fully(int fd, std::span<const uint8_t> data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The system ends a path at its first NUL: the file opened would not be the
// one the parameters name. Refused whatever the policy.
CheckResult refuse_nul(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') == std::string::npos) return {};
  std::string shown = display_path(path);
  for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
    shown.replace(at, 1, "\\0");
  return tl::unexpected(fmt::format("automation path rejected: the path contains a NUL character: {}", shown));
}

}  // namespace

std::string display_path(const fs::path& path) { return platform::quoted_text(platform::lossy_utf8(path.native())); }

bool install_file_access_policy(PolicyRef policy) {
  auto* holder = new PolicyRef(std::move(policy));
  const PolicyRef* expected = nullptr;
  if (g_policy.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) return true;
  delete holder;
  return false;
}

void set_thread_file_access_policy(ThreadPolicy state) { t_policy = std::move(state); }

ScopedThreadPolicy::ScopedThreadPolicy(ThreadPolicy state) : previous_(t_policy) { t_policy = std::move(state); }
ScopedThreadPolicy::~ScopedThreadPolicy() { t_policy = std::move(previous_); }

PolicyRef policy_in_force() {
  switch (t_policy.state) {
    case ThreadPolicy::State::Policy: return t_policy.policy;
    case ThreadPolicy::State::NoPolicy: return nullptr;
    case ThreadPolicy::State::Unset: break;
  }
  const PolicyRef* global = g_policy.load(std::memory_order_acquire);
  return global ? *global : nullptr;
}

CheckResult check_read_access(const fs::path& path) {
  if (auto nul = refuse_nul(path); !nul) return nul;
  PolicyRef p = policy_in_force();
  return p ? check_automation_path(*p, path, AccessKind::Read) : CheckResult{};
}

CheckResult check_write_access(const fs::path& path) {
  if (auto nul = refuse_nul(path); !nul) return nul;
  PolicyRef p = policy_in_force();
  return p ? check_automation_path(*p, path, AccessKind::Write) : CheckResult{};
}

CheckResult check_write_access_owned(const fs::path& path) { return check_write_access(path); }

CheckResult check_stored_path(const fs::path& stored, const std::optional<fs::path>& session_folder,
                              AccessKind kind) {
  if (auto nul = refuse_nul(stored); !nul) return nul;
  PolicyRef p = policy_in_force();
  if (!p) return {};
  if (stored.is_absolute()) return check_automation_path(*p, stored, kind);
  if (session_folder && !session_folder->empty()) return check_automation_path(*p, *session_folder / stored, kind);
  const auto& roots = kind == AccessKind::Read ? p->read_roots : p->write_roots;
  if (roots.empty()) return check_automation_path(*p, stored, kind);  // no authority of this kind at all
  const fs::path normal = stored.lexically_normal();
  if (normal.empty() || *normal.begin() != "..") return {};
  return tl::unexpected(
      fmt::format("automation path rejected: {} leads out of the session's folder", display_path(stored)));
}

CheckResult check_automation_path(const FileAccessPolicy& policy, const fs::path& path, AccessKind kind) {
  const auto& roots = kind == AccessKind::Read ? policy.read_roots : policy.write_roots;
  if (roots.empty()) {
    return tl::unexpected(fmt::format("automation filesystem access is not granted: {} authority is absent: {}",
                                      kind_word(kind), display_path(path)));
  }
  auto resolved = normalize_automation_path(path);
  if (!resolved) return tl::unexpected(resolved.error());
  return check_resolved_under_roots(policy, *resolved, path, kind);
}

tl::expected<fs::path, std::string> normalize_automation_path(const fs::path& path) {
  if (path.empty()) return tl::unexpected(std::string("automation path rejected: path is empty"));
  // Device names are not special on this system: devices, FIFOs and sockets
  // are refused when opened, as not regular files.
  std::error_code ec;
  fs::path candidate = path.is_absolute() ? path : fs::current_path(ec) / path;
  if (ec) {
    return tl::unexpected(
        fmt::format("automation path rejected: cannot resolve {}: {}", display_path(path), os_error(ec.value())));
  }
  // Work on components so trailing separators and "." are seen as written.
  std::vector<std::string> parts;
  for (const auto& c : candidate.relative_path()) {
    if (!c.empty()) parts.push_back(c.native());
  }
  std::vector<std::string> pending;  // missing names, last one first
  for (;;) {
    std::string text = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) text += '/';
      text += parts[i];
    }
    char* real = ::realpath(text.c_str(), nullptr);
    if (real != nullptr) {
      fs::path out(real);
      std::free(real);
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) out /= *it;
      return out;
    }
    int resolve_err = errno;
    struct stat st {};
    if (::lstat(text.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return tl::unexpected(fmt::format("automation path rejected: a link that leads nowhere: {}", display_path(path)));
      }
      return tl::unexpected(fmt::format("automation path rejected: cannot resolve {}: {}", display_path(path),
                                        os_error(resolve_err)));
    }
    int meta_err = errno;
    if (meta_err != ENOENT) {
      return tl::unexpected(
          fmt::format("automation path rejected: cannot resolve {}: {}", display_path(path), os_error(meta_err)));
    }
    if (parts.empty() || parts.back() == ".") {
      return tl::unexpected(
          fmt::format("automation path rejected: cannot resolve {}: {}", display_path(path), os_error(ENOENT)));
    }
    if (parts.back() == "..") {
      return tl::unexpected(fmt::format(
          "automation path rejected: parent traversal below a folder that doesn't exist: {}", display_path(path)));
    }
    pending.push_back(parts.back());
    parts.pop_back();
  }
}

bool path_is_under_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end()) return false;
    if (p->native() != r->native()) return false;
    ++p;
  }
  return true;
}

tl::expected<AccessRoot, std::string> make_access_root(const fs::path& folder) {
  auto resolved = normalize_automation_path(folder);
  if (!resolved) return tl::unexpected(resolved.error());
  return AccessRoot{*resolved, display_path(folder)};
}

RemotePolicy remote_request_policy(const std::vector<fs::path>& read_folders,
                                   const std::vector<fs::path>& write_folders) {
  auto policy = std::make_shared<FileAccessPolicy>();
  RemotePolicy out;
  auto add = [&](const std::vector<fs::path>& folders, std::vector<AccessRoot>& roots) {
    for (const auto& f : folders) {
      auto r = make_access_root(f);
      if (r) {
        // One folder reached twice (the session's, also given on the command
        // line) is one root: refusals list each root once.
        const bool known = std::any_of(roots.begin(), roots.end(),
                                       [&](const AccessRoot& root) { return root.compared == r->compared; });
        if (!known) roots.push_back(std::move(*r));
      } else {
        out.skipped.push_back(r.error());
      }
    }
  };
  add(read_folders, policy->read_roots);
  add(write_folders, policy->write_roots);
  out.policy = std::move(policy);
  return out;
}

tl::expected<std::vector<uint8_t>, CommandError> read_file_checked(const fs::path& path) { return read_all(path); }

tl::expected<std::vector<uint8_t>, CommandError> read_file_checked(const fs::path& path, std::uint64_t max_bytes,
                                                                   std::string_view too_large) {
  return read_all(path, SizeLimit{max_bytes, too_large});
}

namespace {

tl::expected<std::string, CommandError> read_text(const fs::path& path, std::optional<SizeLimit> limit) {
  auto bytes = read_all(path, limit);
  if (!bytes) return tl::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (auto bad = platform::utf8_error(text)) {
    return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(path), *bad)));
  }
  return text;
}

}  // namespace

tl::expected<std::string, CommandError> read_text_file_checked(const fs::path& path) {
  return read_text(path, std::nullopt);
}

tl::expected<std::string, CommandError> read_text_file_checked(const fs::path& path, std::uint64_t max_bytes,
                                                               std::string_view too_large) {
  return read_text(path, SizeLimit{max_bytes, too_large});
}

tl::expected<std::string, CommandError> read_to_string_checked(const fs::path& path) {
  return read_text_file_checked(path);
}

tl::expected<Written, CommandError> replace_file_in(const platform::Folder& folder, const fs::path& shown,
                                                    std::span<const uint8_t> bytes,
                                                    const std::function<int(int fd)>* write, LinkAtTarget link) {
  const std::string name = shown.filename().native();
  // What the name holds now: a file keeps its mode; a link is never written
  // through; a FIFO, a device or a folder is not a file to replace.
  const std::optional<struct stat> old = folder.entry(name);
  if (old && S_ISLNK(old->st_mode) && link == LinkAtTarget::Refuse) {
    return tl::unexpected(failed_path(shown, ELOOP));
  }
  // (A folder is named as such where a link is refused, as opening it would.)
  if (old && S_ISDIR(old->st_mode) && link == LinkAtTarget::Refuse) return tl::unexpected(failed_path(shown, EISDIR));
  if (old && !S_ISREG(old->st_mode) && !S_ISLNK(old->st_mode)) return tl::unexpected(not_regular(shown));
  const bool kept_mode = old && S_ISREG(old->st_mode);
  // Temporary files of this target that a writer which has ended left (a
  // crash, a kill) go first, through the folder opened here.
  (void)platform::remove_stale_temp_files(folder, shown.parent_path(), name);
  // An unpredictable name, created exclusively, never through a link; the
  // writer's process id in it lets a later start remove what a crash left.
  platform::CreatedFiles made;
  std::string temp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    temp = platform::temp_name_for(name);
    auto created = made.create_file(folder, temp, kept_mode ? (old->st_mode & 0666) : 0666);
    if (created) {
      f.fd = created->fd;
    } else if (created.error() != EEXIST) {
      return tl::unexpected(failed_path(shown, created.error()));
    }
  }
  if (f.fd < 0) return tl::unexpected(failed_path(shown, EEXIST));
  // Where the temporary file landed: under a root, or nothing is written.
  if (auto c = recheck_opened(f.fd, shown, AccessKind::Write); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  if (kept_mode && ::fchmod(f.fd, old->st_mode & 07777) != 0) return tl::unexpected(failed_path(shown, errno));
  int err = 0;
  if (write != nullptr) {
    err = (*write)(f.fd);
  } else {
    write_fully(f.fd, bytes, err);
  }
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(failed_path(shown, err));
  // A name that was free is taken without replacing what may have appeared
  // there meanwhile; that, too, is replaced as a file that was there.
  Written how = old ? Written::Replaced : Written::Created;
  err = old ? folder.rename(temp, name) : folder.rename_no_replace(temp, name);
  if (err == EEXIST && !old) {
    how = Written::Replaced;
    err = folder.rename(temp, name);
  }
  if (err != 0) return tl::unexpected(failed_path(shown, err));
  made.keep();
  folder.sync();
  return how;
}

namespace {

// The checked write of a file that may exist: the bytes, or what `write`
// streams when it is given, through a temporary file in the same folder.
tl::expected<void, CommandError> write_checked(const fs::path& path, std::span<const uint8_t> bytes,
                                               const std::function<int(int fd)>* write) {
  if (auto c = check_write_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return tl::unexpected(failed_path(path, EISDIR));
  auto folder = platform::Folder::open(path.parent_path());
  if (!folder) return tl::unexpected(failed_path(path, folder.error()));
  auto written = replace_file_in(*folder, path, bytes, write, LinkAtTarget::Refuse);
  if (!written) return tl::unexpected(written.error());
  return {};
}

}  // namespace

tl::expected<void, CommandError> write_file_checked(const fs::path& path, std::span<const uint8_t> bytes) {
  return write_checked(path, bytes, nullptr);
}

tl::expected<void, CommandError> write_file_checked(const fs::path& path, const std::function<int(int fd)>& write) {
  return write_checked(path, {}, &write);
}

tl::expected<void, CommandError> write_text_file_checked(const fs::path& path, std::string_view text) {
  return write_file_checked(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

tl::expected<platform::Folder, CommandError> open_folder_checked(const fs::path& path,
                                                               platform::CreatedFiles* made) {
  if (auto c = check_write_access(path.empty() ? fs::path(".") : path); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  if (path.empty()) return tl::unexpected(failed_path(path, ENOENT));
  auto folder = platform::Folder::open_or_make(path, made);
  if (!folder) return tl::unexpected(failed_path(path, folder.error()));
  // A link planted inside the tree must not have led the folders elsewhere.
  if (auto c = recheck_opened(folder->fd(), path, AccessKind::Write); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  return std::move(*folder);
}

tl::expected<platform::Folder, CommandError> open_child_folder_checked(const platform::Folder& parent,
                                                                     const fs::path& path,
                                                                     platform::CreatedFiles* made) {
  if (auto c = check_write_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  auto folder = parent.open_or_make_child(path.filename().native(), made);
  if (!folder) return tl::unexpected(failed_path(path, folder.error()));
  if (auto c = recheck_opened(folder->fd(), path, AccessKind::Write); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  return std::move(*folder);
}

tl::expected<void, CommandError> create_dir_all_checked(const fs::path& path) {
  auto folder = open_folder_checked(path, nullptr);
  if (!folder) return tl::unexpected(folder.error());
  return {};
}

tl::expected<void, CommandError> refuse_special_write_target(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return {};  // not there (yet): nothing to refuse
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  return tl::unexpected(not_regular(target));
}

bool path_is_file_checked(const fs::path& path) {
  if (!check_read_access(path)) return false;
  // A link is not the file it names: it could be swapped for another.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

tl::expected<int, CommandError> open_regular_file_checked(const fs::path& path) {
  if (auto c = check_read_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return tl::unexpected(failed_path(path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return tl::unexpected(failed_path(path, errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular(path));
  if (auto c = recheck_opened(f.fd, path, AccessKind::Read); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

tl::expected<NewFile, CommandError> write_new_file_synced_checked(const platform::Folder& folder,
                                                                  const fs::path& path,
                                                                  std::span<const uint8_t> bytes,
                                                                  const std::function<int(int fd)>& write,
                                                                  platform::CreatedFiles* made) {
  if (auto c = check_write_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return tl::unexpected(failed_path(path, EINVAL));
  // A name already taken (a link included) is answered before anything is written.
  if (folder.entry(name)) return NewFile::Exists;
  // Written under a fresh temporary name and renamed to the name once whole,
  // so a kill midway leaves no partial file under the name, only a
  // temporary one that a later writer sweeps once this process is gone.
  // Removed again through the folder when it cannot be completed.
  platform::CreatedFiles own;
  std::string temp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    temp = platform::temp_name_for(name);
    auto created = own.create_file(folder, temp);
    if (created) {
      f.fd = created->fd;
    } else if (created.error() != EEXIST) {
      return tl::unexpected(failed_path(path, created.error()));
    }
  }
  if (f.fd < 0) return tl::unexpected(failed_path(path, EEXIST));
  // Where the file landed, in case a folder on the way was swapped.
  if (auto c = recheck_opened(f.fd, path, AccessKind::Write); !c) {
    return tl::unexpected(CommandError::failed(c.error()));
  }
  int err = 0;
  if (write) {
    err = write(f.fd);
  } else {
    write_fully(f.fd, bytes, err);
  }
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(failed_path(path, err));
  // Taken meanwhile: the temporary file goes, the name keeps what it holds.
  if (const int renamed = folder.rename_no_replace(temp, name); renamed == EEXIST) {
    return NewFile::Exists;
  } else if (renamed != 0) {
    return tl::unexpected(failed_path(path, renamed));
  }
  own.keep();
  if (made != nullptr) made->file(folder, name);
  return NewFile::Created;
}

namespace {

tl::expected<NewFile, CommandError> new_file_synced_checked(const fs::path& path, std::span<const uint8_t> bytes,
                                                            const std::function<int(int fd)>& write) {
  if (auto c = check_write_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  auto folder = platform::Folder::open(path.parent_path());
  if (!folder) return tl::unexpected(failed_path(path, folder.error()));
  return write_new_file_synced_checked(*folder, path, bytes, write, nullptr);
}

}  // namespace

tl::expected<NewFile, CommandError> write_new_file_synced_checked(const fs::path& path,
                                                                  std::span<const uint8_t> bytes) {
  return new_file_synced_checked(path, bytes, {});
}

tl::expected<NewFile, CommandError> write_new_file_synced_checked(const fs::path& path,
                                                                  const std::function<int(int fd)>& write) {
  return new_file_synced_checked(path, {}, write);
}

CheckResult recheck_opened_for_write(int fd, const fs::path& given) {
  return recheck_opened(fd, given, AccessKind::Write);
}

void sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace ostrel::engine
