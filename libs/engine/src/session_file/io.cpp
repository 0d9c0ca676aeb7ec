#include "ostrel/engine/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kLogTarget = "ostrel_engine::io";

bool valid_utf8(std::string_view s) { return !platform::utf8_error(s).has_value(); }

void warn_no_backup(const fs::path& target, std::string_view why) {
  platform::log_warn(kLogTarget, fmt::format("no backup of {}: {}", display_path(target), why));
}

// Gives the finished temporary file its backup name unless a file of that
// name appeared meanwhile (another save of the same session): that backup
// stays as it is. The errno on failure.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without the no-replace rename: a hard link never replaces.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

tl::expected<void, CommandError> write_file_atomically(const fs::path& temp, const fs::path& target,
                                                       std::span<const uint8_t> bytes) {
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (auto c = check_write_access(temp); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (auto special = refuse_special_write_target(target); !special) return tl::unexpected(special.error());

  // A predictable temporary name would let another user plant a link there;
  // the writer's process id in it lets a later start remove what a crash
  // left behind (remove_stale_temp_files). New files get the umask's mode,
  // and a replacement the permissions the user gave the old file.
  struct stat old {};
  const bool keep_mode = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  bool created = false;
  audio_io::SyncedWrite how;
  how.create_new = true;
  how.mode = 0666;
  how.opened = [&](int fd) {
    created = true;
    return keep_mode && ::fchmod(fd, old.st_mode & 07777) != 0 ? errno : 0;
  };
  fs::path actual;
  tl::expected<void, std::error_code> written;
  for (int attempt = 0; attempt < 16; ++attempt) {
    actual = target.parent_path() / platform::temp_name_for(target.filename().string());
    written = audio_io::write_file_synced(actual, bytes, how);
    if (created || written.error().value() != EEXIST) break;  // only a taken name is tried again
  }
  if (!created) {
    return tl::unexpected(CommandError::failed(
        fmt::format("{}: {}", display_path(target), platform::os_error_text(written.error().value()))));
  }
  WriteResult result;
  if (!written) result = tl::unexpected(written.error().value());
  return commit_temp_file(actual, target, result);
}

tl::expected<void, CommandError> commit_temp_file(const fs::path& temp, const fs::path& target,
                                                  WriteResult written) {
  int err = 0;
  if (written) {
    // What the target became while the temporary file was written.
    if (auto special = refuse_special_write_target(target); !special) {
      ::unlink(temp.c_str());
      return tl::unexpected(special.error());
    }
  }
  if (!written) {
    err = written.error();
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
  } else {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }
  ::unlink(temp.c_str());
  return tl::unexpected(
      CommandError::failed(fmt::format("{}: {}", display_path(target), platform::os_error_text(err))));
}

tl::expected<void, int> copy_to_new_file(const fs::path& source, const fs::path& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tl::unexpected(errno);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return tl::unexpected(e);
  }
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  // On the disk before it is given a backup's name: a crash right after
  // must not leave a backup that reads back shorter than it was.
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(destination.c_str());
    return tl::unexpected(err);
  }
  return {};
}

std::optional<uint32_t> dir_entry_has_affixes(std::string_view name, std::string_view prefix,
                                              std::string_view suffix) {
  if (!valid_utf8(name)) return std::nullopt;
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!mid.empty() && mid.front() == '+') mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

void backup_before_overwrite(const fs::path& target) {
  std::string stem = target.stem().native();
  std::string ext = target.extension().native();
  if (ext.size() <= 1 || !valid_utf8(stem) || !valid_utf8(ext)) return;
  ext.erase(0, 1);
  fs::path dir = target.parent_path();
  fs::path backups = dir / "Backups";
  if (auto c = check_write_access_owned(backups); !c) return warn_no_backup(target, c.error());

  std::string prefix = fmt::format("{} backup ", stem);
  std::string suffix = fmt::format(".{}", ext);
  std::vector<uint32_t> numbers;
  std::error_code ec;
  // Copies that a kill cut short in an earlier save.
  platform::remove_stale_temp_files(backups);
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = dir_entry_has_affixes(it->path().filename().native(), prefix, suffix)) numbers.push_back(*n);
  }
  uint32_t highest = 0;
  for (uint32_t n : numbers) highest = n > highest ? n : highest;
  if (!numbers.empty() && highest == 0xFFFFFFFFu) {
    return warn_no_backup(target, "backup numbers are exhausted");
  }
  uint32_t next = numbers.empty() ? 1 : highest + 1;
  fs::path backup = backups / fmt::format("{}{}{}", prefix, next, suffix);
  if (auto c = check_write_access_owned(backup); !c) return warn_no_backup(target, c.error());
  fs::create_directories(backups, ec);
  if (ec) return warn_no_backup(target, platform::os_error_text(ec.value()));
  // The copy is written under a temporary name and takes the backup's name
  // only once it is whole and on the disk: a kill midway leaves a temporary
  // file (removed at the next save or open), never a torn backup.
  fs::path temp;
  tl::expected<void, int> copied = tl::unexpected(EEXIST);
  for (int attempt = 0; attempt < 16 && !copied && copied.error() == EEXIST; ++attempt) {
    temp = backups / platform::temp_name_for(backup.filename().native());
    if (auto c = check_write_access_owned(temp); !c) return warn_no_backup(target, c.error());
    copied = copy_to_new_file(target, temp);
  }
  if (!copied) return warn_no_backup(target, platform::os_error_text(copied.error()));
  if (int err = rename_no_replace(temp, backup); err != 0) {
    ::unlink(temp.c_str());
    return warn_no_backup(target, platform::os_error_text(err));
  }
  sync_folder(backups);
  for (uint32_t m : numbers) {
    uint64_t limit = static_cast<uint64_t>(m) + 10;
    if (limit > 0xFFFFFFFFull) limit = 0xFFFFFFFFull;
    if (limit <= next) ::unlink((backups / fmt::format("{}{}{}", prefix, m, suffix)).c_str());
  }
}

}  // namespace ostrel::engine
