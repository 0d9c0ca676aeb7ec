#include "ostrel/platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "ostrel/platform/folder.hpp"
#include "ostrel/platform/os_error.hpp"

namespace ostrel::platform {

namespace {

std::string random_suffix(std::size_t digits) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t bits = digits >= 16 ? rng() : rng() & ((std::uint64_t{1} << (4 * digits)) - 1);
  return fmt::format("{:0{}x}", bits, digits);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<TempNameParts> split_temp_name(std::string_view entry, const TempNameForm& form) {
  if (entry.size() < form.lead.size() + form.random_digits + form.suffix.size() + 2 ||
      !entry.starts_with(form.lead) || !entry.ends_with(form.suffix))
    return std::nullopt;
  std::string_view rest = entry.substr(form.lead.size(), entry.size() - form.lead.size() - form.suffix.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view random = rest.substr(dot + 1);
  if (random.size() != form.random_digits || !all_of(random, is_hex)) return std::nullopt;
  rest = rest.substr(0, dot);
  // With a process id in front of the random digits...
  if (const std::size_t pdot = rest.rfind('.'); pdot != std::string_view::npos && pdot > 0) {
    std::string_view digits = rest.substr(pdot + 1);
    if (digits.size() <= 9 && all_of(digits, is_digit)) {
      pid_t pid = 0;
      for (char c : digits) pid = pid * 10 + (c - '0');
      if (pid > 0) return TempNameParts{rest.substr(0, pdot), pid};
    }
  }
  // ...or without, as earlier versions wrote them.
  if (rest.empty() || !form.earlier_names_without_pid) return std::nullopt;
  return TempNameParts{rest, std::nullopt};
}

namespace {

// Whether this process has the file (device, inode) open: a bounce or save
// it is writing right now holds its temporary file open until the end.
bool held_open_here(dev_t dev, ino_t ino) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return true;  // unknown: keep the file
  bool held = false;
  while (dirent* e = ::readdir(fds)) {
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstatat(::dirfd(fds), e->d_name, &st, 0) != 0) continue;
    if (st.st_dev == dev && st.st_ino == ino) {
      held = true;
      break;
    }
  }
  ::closedir(fds);
  return held;
}

// When the process whose /proc stat line continues with `fields` (from its
// state on) started, in seconds since the epoch; none when unknown.
std::optional<std::time_t> process_start_time(std::string_view fields) {
  // The start time is the 20th field from the state on, in clock ticks
  // since the system started.
  std::size_t at = 0;
  for (int field = 1; field < 20; ++field) {
    at = fields.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  unsigned long long ticks = 0;
  std::size_t digits = 0;
  for (; at < fields.size() && fields[at] >= '0' && fields[at] <= '9'; ++at, ++digits) ticks = ticks * 10 + (fields[at] - '0');
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (digits == 0 || per_second <= 0) return std::nullopt;
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<std::time_t> boot;
  while (!boot && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long b = 0;
    if (std::sscanf(line, "btime %llu", &b) == 1) boot = static_cast<std::time_t>(b);
  }
  std::fclose(f);
  if (!boot) return std::nullopt;
  return *boot + static_cast<std::time_t>(ticks / static_cast<unsigned long long>(per_second));
}

}  // namespace

bool writer_may_be_alive(pid_t pid, const struct stat& file) {
  // This very process: a file it is writing is open here; one it is not is
  // a dead writer's, whose id this process got again.
  if (pid == ::getpid()) return held_open_here(file.st_dev, file.st_ino);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A killed process that nobody has reaped yet still answers: it is a
  // zombie ("Z") in its status line and writes nothing any more.
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return true;
  char buf[512];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view stat(buf, n);
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') return false;
  // Process ids are given out again (after 32,768 on many systems, soon
  // under load): a process that started after the file was last written to
  // is not its writer.
  if (const auto started = process_start_time(stat.substr(close + 2)))
    return *started <= file.st_mtime + 1;
  return true;
}

std::string temp_name_for(std::string_view target_name, const TempNameForm& form) {
  return fmt::format("{}{}.{}.{}{}", form.lead, target_name, ::getpid(), random_suffix(form.random_digits),
                     form.suffix);
}

std::optional<pid_t> temp_name_writer(std::string_view entry, std::string_view target_name,
                                      const TempNameForm& form) {
  auto parts = split_temp_name(entry, form);
  if (!parts || !parts->pid) return std::nullopt;
  if (!target_name.empty() && parts->name != target_name) return std::nullopt;
  return parts->pid;
}

StaleTemps remove_stale_temp_files(const std::filesystem::path& folder, std::string_view target_name,
                                   const TempNameForm& form) {
  auto opened = Folder::open(folder);
  if (!opened) return {};
  return remove_stale_temp_files(*opened, folder, target_name, form);
}

StaleTemps remove_stale_temp_files(const Folder& folder, const std::filesystem::path& shown,
                                   std::string_view target_name, const TempNameForm& form) {
  StaleTemps out;
  const int dfd = folder.fd();
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : folder.names()) {
    auto parts = split_temp_name(name, form);
    if (!parts || (!target_name.empty() && parts->name != target_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // In a shared folder another user's file is never a leftover of ours.
    if (st.st_uid != ::geteuid()) continue;
    if (parts->pid) {
      if (writer_may_be_alive(*parts->pid, st)) continue;
    } else {
      const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
      if (now - modified < std::chrono::minutes(1)) continue;
    }
    if (::unlinkat(dfd, name.c_str(), 0) == 0) {
      out.removed.push_back(shown / name);
    } else if (errno != ENOENT) {
      out.errors.push_back(fmt::format("{}: {}", (shown / name).string(), last_os_error_text()));
    }
  }
  return out;
}

namespace {

// `temp_name` empty: fresh unpredictable names (`temp_name_for`), tried again
// while one is taken.
tl::expected<void, std::string> replace_through(const std::filesystem::path& target, std::string_view contents,
                                                std::string_view temp_name) {
  // The temporary file is made, renamed and removed through the folder
  // opened here, never by resolving its path again.
  auto folder = Folder::open(target.parent_path());
  if (!folder) return tl::unexpected(os_error_text(folder.error()));
  const std::string name = target.filename().native();
  // A replaced file keeps its permission bits: settings the user made private
  // stay private. The temporary starts no wider than that.
  std::optional<mode_t> kept_mode;
  if (auto old = folder->entry(name); old && S_ISREG(old->st_mode)) kept_mode = old->st_mode & 07777;
  const mode_t create_mode = kept_mode ? (*kept_mode & 0666) : 0666;
  // Unpredictable name, created exclusively, never through a link.
  std::string tmp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name.empty() ? temp_name_for(name) : std::string(temp_name);
    auto created = folder->create_file(tmp, create_mode);
    fd = created ? *created : -1;
    err = created ? 0 : created.error();
    if (fd < 0 && (err != EEXIST || !temp_name.empty())) break;
  }
  if (fd < 0) return tl::unexpected(os_error_text(err));

  auto fail = [&](int code) -> tl::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    folder->remove_file(tmp);
    return tl::unexpected(os_error_text(code));
  };
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return fail(errno);
  if (!write_all(fd, contents)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (const int e = folder->rename(tmp, name); e != 0) return fail(e);
  folder->sync();
  return {};
}

}  // namespace

tl::expected<void, std::string> atomic_replace(const std::filesystem::path& target,
                                               std::string_view contents) {
  return replace_through(target, contents, {});
}

tl::expected<void, std::string> atomic_replace(const std::filesystem::path& target,
                                               std::string_view contents, std::string_view temp_name) {
  if (temp_name.empty() || temp_name.find('/') != std::string_view::npos || temp_name == "." || temp_name == "..")
    return tl::unexpected(os_error_text(EINVAL));
  return replace_through(target, contents, temp_name);
}

}  // namespace ostrel::platform
