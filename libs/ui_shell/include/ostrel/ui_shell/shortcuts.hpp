#pragma once
// Keyboard shortcuts: the shortcut texts of the command tables (parsed and
// shown), the key rules that decide keys whose meaning depends on more than
// the key (edit modes, tools, transport, nudge and grid, zoom, ratings, the
// single-key "commands" focus), and the frame pass that turns a frame's key
// presses into commands. Texts are written with macOS names; elsewhere "Cmd"
// is shown and matched as Ctrl, and texts that need a separate Control key
// are neither shown nor matched.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

struct ImGuiIO;

namespace ostrel::ui_shell {

class UiApp;

// ---- shortcut texts ----

// Modifier flags (mac_cmd always false) and the key of a valid text.
struct ParsedShortcut {
  Modifiers modifiers;
  Key key = Key::None;
  bool operator==(const ParsedShortcut&) const = default;
};

// "Cmd+Shift+S", "Alt+'", "Ctrl+Shift+Down": parts joined by "+", trimmed,
// empty ones skipped; the modifiers "Cmd", "Alt", "Ctrl", "Shift" in any
// order and exactly one key. None for anything else (the descriptive texts
// such as "F5-F10" or "Shift+=/-").
std::optional<ParsedShortcut> parse_shortcut(std::string_view text);

// The text as shown: unchanged on macOS; elsewhere "Cmd" becomes "Ctrl", and
// a text with its own "Ctrl" part is not shown (empty) unless it is one of
// the Ctrl+arrow texts the key rules handle on every platform.
std::string command_shortcut_text(std::string_view text, bool mac);

// Whether the program runs on an Apple platform.
#ifdef __APPLE__
inline constexpr bool kApplePlatform = true;
#else
inline constexpr bool kApplePlatform = false;
#endif

// `command_shortcut_text` for the platform the program runs on: what every
// shortcut the program shows reads (menus, the command palette, hover texts,
// the Keyboard Shortcuts window). "Cmd" alone gives the command modifier's
// name, as in "Ctrl-click".
std::string shown_shortcut_text(std::string_view text);

// The pieces of a text split at "+" (untrimmed), "Cmd" replaced by "Ctrl".
std::vector<std::string_view> shortcut_key_names(std::string_view text);

// ---- key presses ----

struct KeyPress {
  Key key = Key::None;
  Modifiers modifiers;
  bool operator==(const KeyPress&) const = default;
};

// Whether an auto-repeated key-down is a press: never for the shortcuts, in
// every frame that receives one for the widgets that read keys themselves.
enum class KeyRepeats : std::uint8_t { Skip, Count };

// The key presses of a frame in event order: key-down events, auto-repeats
// only with `KeyRepeats::Count`. Off macOS a press with ctrl also holds the
// command modifier, as the toolkit reports real presses.
std::vector<KeyPress> frame_key_presses(std::span<const InputEvent> events, bool mac,
                                        KeyRepeats repeats = KeyRepeats::Skip);

// What the key rules read and act through. The session and the main window
// are read anew for every press, since an earlier press of the same frame
// may have changed them.
class ShortcutHost {
 public:
  virtual ~ShortcutHost() = default;
  virtual const model::Session& session() const = 0;
  // The main window shows the Edit window (not the Mix window).
  virtual bool edit_window() const = 0;
  // Whether a key is held; none while no GUI context is known.
  virtual std::optional<bool> key_held(Key key) const = 0;
  // The per-widget memory; null while no GUI context is known.
  virtual WidgetMemory* memory() = 0;
  // Runs a command (failures are the command entry's to report).
  virtual void run(std::string_view id, nlohmann::json params) = 0;
  // True when a dialog or the unsaved-changes check took the command over.
  virtual bool intercept(std::string_view id) = 0;
  // Runs the zoom toggle with the size of the Edit window's timeline area.
  virtual void zoom_toggle() = 0;
};

// The memory id of the grid mode that an F4 press found.
WidgetMemory::Id edit_mode_key_memory_id();

// One press through the key rules, the commands step, the zoom step and the
// declared shortcuts; at most one action.
void handle_key_press(ShortcutHost& host, const KeyPress& press, bool mac);

// The edit-mode keys F1 to F4, with F4 held as the snap-to-grid partner.
void edit_mode_key(ShortcutHost& host, Key key);
// Moves the track selection to the neighbouring shown track (step -1 or +1).
void select_adjacent_track(ShortcutHost& host, int step);
// Locates to the previous or next clip boundary of the selected tracks.
void locate_adjacent_clip_boundary(ShortcutHost& host, bool backwards);

// The frame pass, run by `UiApp::ui` before the menu bar: nothing while a
// text field has the keyboard focus or a modal dialog is open; afterwards
// the toolkit's pending focus move is cancelled so Tab and the arrows stay
// keys. A widget showing the keyboard focus takes Enter and Space.
// `shown` is the window whose keys these are (Edit or Mix: the keys that
// differ between them); without it, the main window's view.
void handle_shortcuts(UiApp& app, GuiContext& ctx, MainWindow shown);
void handle_shortcuts(UiApp& app, GuiContext& ctx);

// ---- the toolkit's keyboard focus ----

// The toolkit's key table over our key codes, with its own keyboard
// handling on: Escape closes the open popup, Enter and Space activate the
// widget showing the keyboard focus. The window calls it once.
void setup_toolkit_keyboard(ImGuiIO& io);

// The text field holding the keyboard focus (a slider's typed value too),
// as the toolkit's widget id; 0 when none.
std::uint32_t focused_text_field();

}  // namespace ostrel::ui_shell
