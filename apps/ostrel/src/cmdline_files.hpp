#pragma once
// Files named on the command line or dropped on the window, and the type
// filters of the file dialogs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ui_shell {
class UiApp;
struct FileDialogs;
}

namespace ostrel::app {

enum class FileClass { Session, Bundle, Midi, Audio };
FileClass classify_file(std::string_view path);

// Opens one file: a session through session.open (after the unsaved-changes
// question), a session bundle from its bytes through ui.open_pending_session
// (after the same question), MIDI through file.import_midi, anything else
// (a movie too: its sound) queued for the audio import. A failure is
// logged once, as "{path}: {error}", and shown in the status line.
void open_command_line_files(ui_shell::UiApp& app, const std::string& path);

struct FileFilter {
  std::string_view name;
  std::vector<std::string_view> extensions;
  bool operator==(const FileFilter&) const = default;
};
enum class DialogKind { Open, Save };
FileFilter session_file_filters(DialogKind kind, std::string_view command_id);

// The native dialogs given to the GUI.
ui_shell::FileDialogs native_file_dialogs();

}  // namespace ostrel::app
