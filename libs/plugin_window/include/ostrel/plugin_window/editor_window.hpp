#pragma once
// Top-level X11 windows that hold the embedded editors of hosted plug-ins
// (CLAP and VST3). Every operation belongs to the thread named "main", where
// the GUI runs; called elsewhere, creation fails and the rest do nothing.
//
// The windows live on a display connection of their own, opened on the first
// creation and kept for the run. X11 has no system loop that feeds them, so
// their events (the window manager's close request) are read by
// pump_editor_windows, which the visibility test also runs.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::plugin_window {

// An X11 window id (an XID, what `clap_window.x11` and "X11EmbedWindowID"
// carry); 0 names no window.
using WindowId = std::uint64_t;

// What tells the editor windows of one host apart: the class part of their
// WM_CLASS, and the error of a creation off the main thread.
struct EditorWindowKind {
  std::string_view wm_class;
  std::string_view off_main_thread;
};

inline constexpr EditorWindowKind kClapEditorWindow{"OstrelClapEditor",
                                                    "plugin editors must be opened on the main thread"};
inline constexpr EditorWindowKind kVst3EditorWindow{"OstrelVst3Editor", "not on the main thread"};

// The instance part of WM_CLASS of every editor window.
inline constexpr std::string_view kWmInstanceName = "ostrel";

inline constexpr std::string_view kCannotRegister = "cannot register the editor window class";
inline constexpr std::string_view kCannotCreate = "cannot create the editor window";

// True on the thread that the start-up routine named "main".
bool on_main_thread();

// A requested size in pixels as a signed 32-bit number: truncated toward
// zero, saturating at the limits, NaN giving 0.
std::int32_t window_extent(double pixels);

// A new hidden top-level window with a client area of that size (X11 takes
// sizes of 1 to 32767, so smaller and larger requests are clamped), titled,
// not resizable by the user, transient for the active window when the window
// manager names one of this program's windows (never for another program's). The display connection is opened by the first call; when
// that fails, this and every later call fail with kCannotRegister, without
// trying again.
tl::expected<WindowId, std::string> create_editor_window(const EditorWindowKind& kind, std::string_view title,
                                                         double width, double height);
// The CLAP host's window (kClapEditorWindow).
tl::expected<WindowId, std::string> create_editor_window(std::string_view title, double width, double height);

// The VST3 host's window (kVst3EditorWindow), and showing it: maps and
// raises a window that still exists, else nothing.
tl::expected<WindowId, std::string> create_vst3_editor_window(std::string_view title, double width, double height);
void show_vst3_editor_window(WindowId window);

// True on the main thread while the window exists.
bool editor_window_alive(WindowId window);
// True on the main thread while the window exists and is shown: mapped; or
// minimised (the window manager's WM_STATE says iconic); or asked to be
// shown and not yet taken on by a window manager, however long that takes.
// Hiding it ends that at once. Reads the pending window events first, so a
// close request is seen at once.
bool editor_window_visible(WindowId window);
// Sets the client size (converted as above); nothing off the main thread or
// for a window that no longer exists.
void resize_editor_window(WindowId window, double width, double height);
// Maps the window and raises it above its siblings. While another program's
// window is active it neither raises nor takes the focus: it asks for
// attention (a user time of 0 and the demands-attention state).
void show_editor_window(WindowId window);
// Unmaps (withdraws) the window; it stays alive.
void hide_editor_window(WindowId window);
// Destroys the window and every window inside it (an embedded editor's own).
void destroy_editor_window(WindowId window);

// Reads the editor windows' pending events: a close request from the window
// manager (WM_DELETE_WINDOW) only hides its window. Run from the frame loop.
void pump_editor_windows();

// The file descriptor of the editor windows' display connection, or -1 when
// none is open (a run loop may wait on it).
int editor_display_fd();

}  // namespace ostrel::plugin_window
