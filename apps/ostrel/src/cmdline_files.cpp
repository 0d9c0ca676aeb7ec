#include "cmdline_files.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::app {

using Json = nlohmann::json;

FileClass classify_file(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view l(lower);
  if (l.ends_with(".ostp")) return FileClass::Session;
  if (ui_shell::is_session_bundle_name(l)) return FileClass::Bundle;
  if (l.ends_with(".mid") || l.ends_with(".midi") || l.ends_with(".smf")) return FileClass::Midi;
  return FileClass::Audio;
}

void open_command_line_files(ui_shell::UiApp& app, const std::string& path) {
  // A folder the user named a file in may be read by commands from other
  // programs too (the session's own folder is allowed anyway).
  if (auto folder = std::filesystem::absolute(path).parent_path(); !folder.empty() &&
      std::find(app.media_folders.begin(), app.media_folders.end(), folder) == app.media_folders.end())
    app.media_folders.push_back(folder);
  tl::expected<Json, std::string> outcome = Json::object();
  switch (classify_file(path)) {
    case FileClass::Session: {
      Json params = {{"path", path}};
      if (app.confirm_unsaved_changes("session.open", params)) return;
      outcome = app.run_command("session.open", std::move(params), false);
      break;
    }
    case FileClass::Bundle:
      if (auto opened = app.open_bundle_file(path); !opened) outcome = tl::unexpected(opened.error());
      break;
    case FileClass::Midi:
      outcome = app.run_command("file.import_midi", Json{{"path", path}}, false);
      break;
    case FileClass::Audio: {
      Json params = {{"path", path}, {"at", app.engine().session().edit.selection.start}};
      if (auto r = app.queue_audio_import(std::move(params)); !r) {
        outcome = tl::unexpected(r.error());
        app.ui_state.status = fmt::format("{}: {}", path, r.error());  // no import job reports it
      }
      break;
    }
  }
  if (!outcome) platform::log_warn("ostrel", fmt::format("{}: {}", path, outcome.error()));
}

FileFilter session_file_filters(DialogKind kind, std::string_view id) {
  if (kind == DialogKind::Open) {
    if (id == "session.open") return {"Ostrel Session", {"ostp", "ostpz"}};
    if (id == "file.import_midi") return {"MIDI", {"mid", "midi", "smf"}};
    return {"Audio",
            {"wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "oga", "m4a", "m4b", "aac", "mp4",
             "caf", "mkv", "webm"}};
  }
  if (id == "file.bounce_mix") return {"Audio", {"wav", "aif", "aiff", "flac"}};
  return {"Ostrel Session", {"ostp"}};
}

namespace {

// The first `zenity` on PATH, or none.
std::optional<std::string> find_zenity() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/zenity";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs the dialog program with these arguments (no shell, so a path is never
// read as a command) and returns the chosen path, none when cancelled.
std::optional<std::string> run_dialog(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string filter_arg(const FileFilter& f) {
  std::string arg = fmt::format("--file-filter={} |", f.name);
  for (auto ext : f.extensions) arg += fmt::format(" *.{}", ext);
  return arg;
}

}  // namespace

ui_shell::FileDialogs native_file_dialogs() {
  // The desktop's file dialogs through zenity; without it the dialogs stay
  // absent and the "Browse…" buttons hide (the text fields remain).
  ui_shell::FileDialogs d;
  const auto zenity = find_zenity();
  if (!zenity) return d;
  const std::string program = *zenity;
  d.pick_open_file = [program](std::string_view id,
                               std::span<const std::string_view> extensions) -> std::optional<std::string> {
    FileFilter filter = session_file_filters(DialogKind::Open, id);
    if (!extensions.empty()) filter.extensions.assign(extensions.begin(), extensions.end());
    return run_dialog(program, {"--file-selection", "--title=Open", filter_arg(filter)});
  };
  d.pick_save_file = [program](std::string_view id, std::string_view suggested) -> std::optional<std::string> {
    return run_dialog(program, {"--file-selection", "--save", "--title=Save", "--filename=" + std::string(suggested),
                                filter_arg(session_file_filters(DialogKind::Save, id))});
  };
  d.pick_folder = [program](std::string_view start) -> std::optional<std::string> {
    std::vector<std::string> args{"--file-selection", "--directory", "--title=Choose Folder"};
    // Without a start folder the desktop chooses where the dialog opens; a
    // name given alone would start at the root. The trailing slash opens the
    // folder itself instead of selecting it in its parent.
    if (!start.empty()) args.push_back("--filename=" + std::string(start) + (start.back() == '/' ? "" : "/"));
    return run_dialog(program, std::move(args));
  };
  return d;
}

}  // namespace ostrel::app
