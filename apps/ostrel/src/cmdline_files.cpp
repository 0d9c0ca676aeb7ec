#include "cmdline_files.hpp"

#include <algorithm>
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
  if (l.ends_with(".mid") || l.ends_with(".midi") || l.ends_with(".smf")) return FileClass::Midi;
  // Movies bring a picture as well as sound: the movie import takes both.
  if (l.ends_with(".mov") || l.ends_with(".mp4") || l.ends_with(".m4v")) return FileClass::Movie;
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
    case FileClass::Midi:
      outcome = app.run_command("file.import_midi", Json{{"path", path}}, false);
      break;
    case FileClass::Movie:
      outcome = app.run_command("file.import_video",
                                Json{{"path", path}, {"at", app.engine().session().edit.selection.start}}, false);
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
    if (id == "session.open") return {"Ostrel Session", {"ostp"}};
    if (id == "file.import_midi") return {"MIDI", {"mid", "midi", "smf"}};
    return {"Audio",
            {"wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "oga", "m4a", "m4b", "aac", "mp4",
             "caf", "mkv", "webm"}};
  }
  if (id == "file.bounce_mix") return {"Audio", {"wav", "aif", "aiff", "flac"}};
  return {"Ostrel Session", {"ostp"}};
}

ui_shell::FileDialogs native_file_dialogs() {
  // No native dialog component is linked yet: every dialog answers as a
  // cancelled one, and the callers' own text fields remain the way in.
  ui_shell::FileDialogs d;
  d.open_file = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  d.save_file = [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  d.choose_folder = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return d;
}

}  // namespace ostrel::app
