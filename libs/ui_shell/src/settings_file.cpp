// Reading and writing ui.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/ui_shell/settings_file.hpp"

namespace ostrel::ui_shell {

namespace fs = std::filesystem;

namespace {

// The failures of a read: a file we could not read at all, or one whose
// content does not read back as settings.
struct ReadFailure {
  std::string text;
  bool content = false;
  std::string cause;  // for a file not read at all: the system's reason alone
};

tl::unexpected<ReadFailure> io_failure(std::string cause) {
  return tl::unexpected(ReadFailure{fmt::format("Settings could not be read: {}", cause), false, cause});
}
tl::unexpected<ReadFailure> content_failure(std::string text) {
  return tl::unexpected(ReadFailure{std::move(text), true});
}

tl::expected<std::optional<UiState>, ReadFailure> read_file(const fs::path& file, bool lenient) {
  // Non-blocking open: a pipe in place of the file must not hang the program.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UiState>{};
    return io_failure(platform::last_os_error_text());
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return io_failure(platform::os_error_text(code));
  }
  // Stop one byte past the limit: an oversized file is never read whole.
  std::string text;
  text.resize(kSettingsSizeLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return io_failure(platform::os_error_text(code));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kSettingsSizeLimit) return content_failure("Settings file exceeds the 4 MiB limit");
  text.resize(got);

  auto parsed = json::parse(text);
  if (!parsed)
    return content_failure(fmt::format("Settings could not be restored: {}", parsed.error().display()));
  nlohmann::json& value = *parsed;
  if (lenient && value.is_object()) {
    // A broken dock layout falls back to its default; the rest survives.
    for (const char* key : {"docking", "mix_docking"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      auto ws = workspace_from_value(*it);
      bool ok = ws && (std::string_view(key) == "docking" ? validate_workspace(*ws)
                                                          : validate_workspace_for(*ws))
                          .has_value();
      if (!ok) value.erase(it);
    }
  }
  auto state = ui_state_from_value(value);
  if (!state)
    return content_failure(fmt::format("Settings could not be restored: {}", state.error().display()));
  if (auto r = validate_workspace(state->docking); !r) return content_failure(r.error());
  if (auto r = validate_workspace_for(state->mix_docking); !r) return content_failure(r.error());
  return std::optional<UiState>(std::move(*state));
}

// `ui.json.20261214T081500Z.unreadable`, with a counter when taken.
tl::expected<fs::path, std::string> set_aside(const fs::path& file) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside;
  std::error_code ec;
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? fmt::format("{}.{}.unreadable", file.filename().string(), stamp)
                              : fmt::format("{}.{}-{}.unreadable", file.filename().string(), stamp, n);
    aside = file.parent_path() / name;
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
    if (n > 1000) return tl::unexpected(std::string("no free name to keep the old file"));
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) return tl::unexpected(platform::last_os_error_text());
  return aside;
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

tl::expected<std::optional<UiState>, std::string> read_settings(const fs::path& file, bool lenient) {
  auto r = read_file(file, lenient);
  if (!r) return tl::unexpected(std::move(r.error().text));
  return std::move(*r);
}

tl::expected<void, std::string> write_settings(const fs::path& file, const UiState& state,
                                               LogNotes* notes) {
  // The old file is read only to know what the write replaces: a failure to
  // read it is this save's failure.
  auto existing = read_file(file, false);
  if (!existing && !existing.error().content)
    return tl::unexpected(fmt::format("Settings could not be saved: {}", existing.error().cause));
  if (auto r = validate_workspace(state.docking); !r) return r;
  if (auto r = validate_workspace_for(state.mix_docking); !r) return r;

  std::string text = settings_text(state);
  if (text.size() > kSettingsSizeLimit)
    return tl::unexpected(std::string("Settings exceed the 4 MiB limit"));
  // Never write what the next start could not read.
  if (auto r = check_reads_back(text); !r)
    return tl::unexpected(fmt::format("Settings could not be saved: {}", r.error()));

  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec)
      return tl::unexpected(fmt::format("Settings could not be saved: {}", platform::os_error_text(ec.value())));
  }
  if (!existing) {
    // The old file would otherwise block every save until mended by hand.
    auto aside = set_aside(file);
    if (!aside) return tl::unexpected(fmt::format("Settings could not be saved: {}", aside.error()));
    if (notes) {
      // A file the start read with its broken panel layout left out is not
      // unreadable: say what the start did with it.
      // The start read leniently: name the fault that made it drop the file,
      // not one in a panel layout it had already set aside.
      auto as_started = read_file(*aside, true);
      if (as_started)
        notes->push_back({"ostrel", fmt::format("The settings file's panel layout could not be restored and was reset "
                                                "to the default; the earlier settings file was kept as {}",
                                                aside->string())});
      else
        notes->push_back({"ostrel", fmt::format("{}; the unreadable settings file was kept as {}",
                                                as_started.error().text, aside->string())});
    }
  }
  auto temp = settings_temp_name(file);
  if (!temp) return tl::unexpected(fmt::format("Settings could not be saved: {}", temp.error()));
  if (auto r = platform::atomic_replace(file, text, *temp); !r)
    return tl::unexpected(fmt::format("Settings could not be saved: {}", r.error()));
  return {};
}

tl::expected<std::string, std::string> settings_temp_name(const fs::path& file,
                                                         std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return tl::unexpected(std::string("second time provided was later than self"));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // "ui.json" -> "ui.json.<pid>.<nanos>.tmp": the extension replaced by
  // "json.<pid>.<nanos>.tmp".
  return fs::path(file.filename()).replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), nanos)).string();
}

std::optional<fs::path> saved_settings_file() {
  if (env_set("OSTREL_NO_PREFS")) return std::nullopt;
  return settings_file_path();
}

SettingsSave save_settings_if_enabled(const UiState& state) {
  SettingsSave out;
  auto file = saved_settings_file();
  if (!file) return out;
  return save_settings_to(*file, state);
}

SettingsSave save_settings_to(const fs::path& file, const UiState& state) {
  SettingsSave out;
  const auto r = write_settings(file, state, &out.notes);
  // The only note a save writes tells of the file it kept aside.
  if (!out.notes.empty()) out.warning = out.notes.back().message;
  if (!r) {
    out.notes.push_back({"ostrel", r.error()});
    out.error = r.error();
  }
  return out;
}

StaleSettingsTemps remove_stale_settings_temps() {
  if (env_set("OSTREL_NO_PREFS")) return {};
  auto file = settings_file_path();
  if (!file) return {};
  return remove_stale_settings_temps(*file);
}

StaleSettingsTemps remove_stale_settings_temps(const fs::path& file) {
  // The names saves write now ("ui.json.<pid>.<nanoseconds>.tmp", nineteen
  // digits until the year 2286) and those of earlier versions
  // (".ui.json.<pid>.<16 hex digits>.tmp").
  static constexpr platform::TempNameForm kTimedTemp{"", 19, ".tmp", false};
  StaleSettingsTemps out;
  for (const auto& form : {kTimedTemp, platform::kSaveTemp}) {
    auto swept = platform::remove_stale_temp_files(file.parent_path(), file.filename().string(), form);
    out.removed += swept.removed.size();
    for (auto& e : swept.errors)
      out.notes.push_back({"ostrel", fmt::format("a temporary settings file could not be removed: {}", e)});
  }
  return out;
}

StartupSettings load_settings_at_startup() {
  StartupSettings out;
  if (env_set("OSTREL_NO_PREFS")) return out;
  auto file = settings_file_path();
  if (!file) return out;
  auto r = read_settings(*file, true);
  if (!r) {
    out.notes.push_back({"ostrel", r.error()});
  } else if (*r) {
    out.state = std::move(**r);
  }
  return out;
}

}  // namespace ostrel::ui_shell
