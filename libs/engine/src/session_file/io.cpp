#include "ostrel/engine/io.hpp"

#include <dirent.h>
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

// Copies what `in` holds into `out` and flushes it; the errno on failure.
int copy_between(int in, int out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
  // On the disk before it is given a backup's name: a crash right after
  // must not leave a backup that reads back shorter than it was.
  return ::fsync(out) != 0 ? errno : 0;
}

}  // namespace

tl::expected<void, CommandError> write_file_atomically(const platform::Folder& folder, const fs::path& temp,
                                                       const fs::path& target, std::span<const uint8_t> bytes) {
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (auto c = check_write_access(temp); !c) return tl::unexpected(CommandError::failed(c.error()));
  // The new file is renamed over whatever the name holds: a link there is
  // replaced, never written through.
  auto written = replace_file_in(folder, target, bytes, nullptr, LinkAtTarget::Replace);
  if (!written) return tl::unexpected(written.error());
  return {};
}

tl::expected<void, CommandError> write_file_atomically(const fs::path& temp, const fs::path& target,
                                                       std::span<const uint8_t> bytes) {
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (auto c = check_write_access(temp); !c) return tl::unexpected(CommandError::failed(c.error()));
  auto folder = platform::Folder::open(target.parent_path());
  if (!folder) {
    return tl::unexpected(CommandError::failed(
        fmt::format("{}: {}", display_path(target), platform::os_error_text(folder.error()))));
  }
  return write_file_atomically(*folder, temp, target, bytes);
}

tl::expected<void, CommandError> commit_temp_file(const platform::Folder& folder, std::string_view temp_name,
                                                  const fs::path& target, WriteResult written) {
  const std::string name = target.filename().native();
  int err = 0;
  if (written) {
    // What the target became while the temporary file was written.
    if (auto old = folder.entry(name); old && !S_ISREG(old->st_mode) && !S_ISLNK(old->st_mode)) {
      folder.remove_file(temp_name);
      return tl::unexpected(
          CommandError::failed(fmt::format("{}: not a regular file", display_path(target))));
    }
  }
  if (!written) {
    err = written.error();
  } else if (err = folder.rename(temp_name, name); err == 0) {
    folder.sync();
    return {};
  }
  folder.remove_file(temp_name);
  return tl::unexpected(
      CommandError::failed(fmt::format("{}: {}", display_path(target), platform::os_error_text(err))));
}

tl::expected<void, CommandError> commit_temp_file(const fs::path& temp, const fs::path& target,
                                                  WriteResult written) {
  auto folder = platform::Folder::open(temp.parent_path());
  if (!folder) {
    return tl::unexpected(CommandError::failed(
        fmt::format("{}: {}", display_path(target), platform::os_error_text(folder.error()))));
  }
  return commit_temp_file(*folder, temp.filename().native(), target, written);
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
  int err = copy_between(in, out);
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
  auto folder = platform::Folder::open(target.parent_path());
  if (!folder) return warn_no_backup(target, platform::os_error_text(folder.error()));
  backup_before_overwrite(*folder, target);
}

void backup_before_overwrite(const platform::Folder& folder, const fs::path& target) {
  std::string stem = target.stem().native();
  std::string ext = target.extension().native();
  if (ext.size() <= 1 || !valid_utf8(stem) || !valid_utf8(ext)) return;
  ext.erase(0, 1);
  fs::path dir = target.parent_path();
  fs::path backups = dir / "Backups";
  if (auto c = check_write_access_owned(backups); !c) return warn_no_backup(target, c.error());

  std::string prefix = fmt::format("{} backup ", stem);
  std::string suffix = fmt::format(".{}", ext);
  // "Backups" is opened (or made) once, in the folder of the session file,
  // and listed, written and pruned through that one handle. A folder made
  // here is never reached through a link; a "Backups" that was there before
  // (a link the user keeps there included) is followed once, as the session
  // file's own folder is, and everything after goes into the folder reached.
  // Where a policy confines writing, the folder reached must lie inside it.
  auto made = open_child_folder_checked(folder, backups, nullptr);
  if (!made) return warn_no_backup(target, made.error().text());
  const platform::Folder& into = *made;
  // Copies that a kill cut short in an earlier save.
  platform::remove_stale_temp_files(into, backups);
  std::vector<uint32_t> numbers;
  for (const std::string& name : into.names()) {
    if (auto n = dir_entry_has_affixes(name, prefix, suffix)) numbers.push_back(*n);
  }
  uint32_t highest = 0;
  for (uint32_t n : numbers) highest = n > highest ? n : highest;
  if (!numbers.empty() && highest == 0xFFFFFFFFu) {
    return warn_no_backup(target, "backup numbers are exhausted");
  }
  uint32_t next = numbers.empty() ? 1 : highest + 1;
  const std::string backup_name = fmt::format("{}{}{}", prefix, next, suffix);
  fs::path backup = backups / backup_name;
  if (auto c = check_write_access_owned(backup); !c) return warn_no_backup(target, c.error());
  auto source = folder.open_file(target.filename().native(), O_RDONLY);
  if (!source) return warn_no_backup(target, platform::os_error_text(source.error()));
  // The copy is written under a temporary name and takes the backup's name
  // only once it is whole and on the disk: a kill midway leaves a temporary
  // file (removed at the next save or open), never a torn backup.
  std::string temp;
  int out = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && out < 0 && err == EEXIST; ++attempt) {
    temp = platform::temp_name_for(backup_name);
    if (auto c = check_write_access_owned(backups / temp); !c) {
      ::close(*source);
      return warn_no_backup(target, c.error());
    }
    auto created = into.create_file(temp, 0644);
    if (created) {
      out = *created;
    } else {
      err = created.error();
    }
  }
  if (out < 0) {
    ::close(*source);
    return warn_no_backup(target, platform::os_error_text(err));
  }
  err = copy_between(*source, out);
  ::close(*source);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0) err = into.rename_no_replace(temp, backup_name);
  if (err != 0) {
    into.remove_file(temp);
    return warn_no_backup(target, platform::os_error_text(err));
  }
  into.sync();
  for (uint32_t m : numbers) {
    uint64_t limit = static_cast<uint64_t>(m) + 10;
    if (limit > 0xFFFFFFFFull) limit = 0xFFFFFFFFull;
    if (limit <= next) into.remove_file(fmt::format("{}{}{}", prefix, m, suffix));
  }
}

}  // namespace ostrel::engine
