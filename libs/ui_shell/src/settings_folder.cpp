// Choosing the settings folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/paths.hpp"
#include "ostrel/ui_shell/settings_file.hpp"

namespace ostrel::ui_shell {

namespace fs = std::filesystem;

namespace {

// Keeps unset apart from empty, which settings_dir relies on for OSTREL_CONFIG_DIR.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Creates the candidate and proves it writable with a probe file; the error
// text of the first failing step otherwise.
std::optional<std::string> probe_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error_text(ec);
  // The process id keeps the probes of two running instances apart.
  fs::path probe = dir / fmt::format(".write-test-{}", ::getpid());
  // O_NOFOLLOW makes the open fail on a symbolic link of that name instead of writing through it.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::last_os_error_text();
  ::close(fd);
  // A folder where the probe cannot be removed again counts as not writable.
  if (::unlink(probe.c_str()) != 0) return platform::last_os_error_text();
  return std::nullopt;
}

std::optional<fs::path> profile_dir() {
  // An XDG value must be absolute to count.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "Ostrel";
  // An empty HOME counts as unset, since it would give a path relative to the working folder.
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "Ostrel";
  return std::nullopt;
}

// The process-wide result. dir is written only inside the call_once, so it can be read without a
// lock afterwards; notes are also emptied later and need the mutex.
struct Cell {
  std::once_flag once;
  std::optional<fs::path> dir;
  std::mutex notes_mutex;
  LogNotes notes;
};

Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

// The environment override wins, then portable mode, then the user profile. The override is taken
// as it stands, neither created nor probed, and an empty one means no settings folder at all.
std::optional<fs::path> settings_dir(const std::optional<fs::path>& executable_dir, LogNotes* notes) {
  if (auto over = env("OSTREL_CONFIG_DIR")) {
    if (over->empty()) return std::nullopt;
    return fs::path(*over);
  }
  if (executable_dir) {
    std::error_code ec;
    // With the error code overload, a missing or unreadable marker is simply false and leads on to
    // the profile.
    if (fs::is_regular_file(*executable_dir / "portable.txt", ec)) {
      fs::path candidate = *executable_dir / "OstrelData";
      auto failure = probe_writable(candidate);
      if (!failure) return candidate;
      if (notes) {
        notes->push_back({"ostrel::config",
                          fmt::format("portable mode: {} can't be written ({}); using the user "
                                      "profile instead",
                                      candidate.string(), *failure)});
      }
    }
  }
  return profile_dir();
}

// Decides the folder at the first call; changing the environment afterwards has no effect on the
// cached answer.
void init_settings_dir() {
  Cell& c = cell();
  std::call_once(c.once, [&] {
    std::optional<fs::path> exe_dir;
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
      exe_dir = exe->parent_path();
    LogNotes notes;
    c.dir = settings_dir(exe_dir, &notes);
    std::lock_guard lock(c.notes_mutex);
    c.notes = std::move(notes);
  });
}

std::optional<fs::path> settings_dir_cached() {
  init_settings_dir();
  return cell().dir;
}

std::optional<fs::path> settings_file_path() {
  auto dir = settings_dir_cached();
  if (!dir) return std::nullopt;
  return *dir / "ui.json";
}

// Hands the notes out once: a second call gets an empty list.
LogNotes take_settings_dir_notes() {
  init_settings_dir();
  Cell& c = cell();
  std::lock_guard lock(c.notes_mutex);
  return std::exchange(c.notes, {});
}

}  // namespace ostrel::ui_shell
