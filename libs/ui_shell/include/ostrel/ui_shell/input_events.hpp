#pragma once
// The GUI's own input event list: the platform layer turns window-system
// events into these, control requests queue synthetic ones, and the frame
// feeds them into the GUI toolkit (a press and a release of the same button
// or key in one list reach the widgets in two frames).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ui_shell {

enum class Key : std::uint16_t {
  None = 0,
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste,
  Colon, Comma, Backslash, Slash, Pipe, Questionmark, Exclamationmark,
  OpenBracket, CloseBracket, OpenCurlyBracket, CloseCurlyBracket, Backtick,
  Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
  BrowserBack,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight,
  IntlBackslash,
  Count
};

// The key a ui.key name stands for: the name table first (case-sensitive),
// then a few lower-cased aliases; none when neither knows it.
std::optional<Key> resolve_key_name(std::string_view name);
std::string_view key_debug_name(Key key);

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;
  bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle };
enum class WheelUnit : std::uint8_t { Point, Line };
enum class WheelPhase : std::uint8_t { None, Start, Move, End };

// The program's native windows: the main one, and the Mix window while it
// has a window of its own. Input and screenshots name the one they are for.
enum class InputWindow : std::uint8_t { Main, Mix };

// The id of the separate Mix window's native window.
inline constexpr std::string_view kMixViewportId = "ostrel.mix";

// A picture of a window, RGBA, top row first.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct InputEvent {
  enum class Kind : std::uint8_t {
    Key, Text, PointerMoved, MouseMotion, PointerButton, PointerGone, Wheel, Zoom, Screenshot, Focus, Other
  };
  Kind kind = Kind::Other;
  Key key = Key::None;
  bool pressed = false;
  bool repeat = false;
  Modifiers modifiers;
  float x = 0, y = 0;  // pointer position, or wheel delta, in points
  PointerButton button = PointerButton::Primary;
  WheelUnit unit = WheelUnit::Point;
  WheelPhase phase = WheelPhase::None;
  float zoom = 1.0f;
  std::string text;
  std::uint64_t user_value = 0;                  // screenshot request number
  std::shared_ptr<const Picture> picture;        // screenshot picture

  static InputEvent pointer_moved(float x, float y);
  static InputEvent pointer_button(float x, float y, PointerButton b, bool pressed, Modifiers m);
  static InputEvent key_event(Key k, bool pressed, Modifiers m);
  static InputEvent text_event(std::string text);
  static InputEvent wheel(float dx, float dy, WheelUnit unit, WheelPhase phase, Modifiers m);
  static InputEvent zoom_event(float factor);

  bool is_pointer_kind() const {
    return kind == Kind::PointerMoved || kind == Kind::MouseMotion || kind == Kind::PointerButton ||
           kind == Kind::PointerGone;
  }
};

// A native window of its own that a frame draws into with a toolkit context
// of its own: what it is called and how large it opens.
struct ViewportBuilder {
  std::string id;  // the same id reuses the same window frame after frame
  std::string title;
  std::array<float, 2> inner_size{0, 0};      // points, when it opens
  std::array<float, 2> min_inner_size{0, 0};  // points
};

class ViewportContext;

// What the shell needs of the GUI toolkit on the UI thread.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Another frame of the main window at once / after a delay.
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Asks for a picture of the main window; it arrives as a Screenshot event
  // with this user value in a later frame's input.
  virtual void request_screenshot(std::uint64_t user_value) = 0;
  // This frame's input, after the raw-input hook.
  virtual const std::vector<InputEvent>& frame_events() const = 0;
  // The drawing area's size in points; none while unknown.
  virtual std::optional<std::array<float, 2>> screen_size() const = 0;
  // The toolkit's clock in seconds (the process's steady clock unless the
  // toolkit keeps its own).
  virtual double time_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Whether a pointer button is held, and whether a widget drag runs.
  virtual bool pointer_down() const { return false; }
  virtual bool drag_in_progress() const { return false; }
  // The text field holding the keyboard focus (a slider's typed value too),
  // as the toolkit's widget id; 0 when none.
  virtual std::uint32_t focused_text_field() const { return 0; }
  // The time one frame takes at the display's pace.
  virtual std::chrono::milliseconds frame_interval() const { return std::chrono::milliseconds(0); }
  // Rebuilds the font atlas at `scale` times the base size before the next
  // frame (the interface scale).
  virtual void rebuild_fonts(float scale) { (void)scale; }
  // Opens a web address in the desktop's browser (links of the About
  // window); contexts without a desktop ignore it.
  virtual void open_url(const std::string& url) { (void)url; }

  // Shows the native window `builder.id` in this frame and runs `body` with
  // that window's own toolkit context current, drawn from the same frame
  // (and the same draw pass) as the caller's. A window that a frame does not
  // show closes after it. False when no further native window can be opened
  // here: then nothing ran.
  virtual bool show_viewport(const ViewportBuilder& builder, const std::function<void(ViewportContext&)>& body) {
    (void)builder;
    (void)body;
    return false;
  }
  // Whether `show_viewport` can open a window (false once one failed to).
  virtual bool viewports_supported() const { return false; }
  // The drawing-area size in points of the open native window `id`; none
  // while it is not open.
  virtual std::optional<std::array<float, 2>> viewport_size(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // Asks for a picture of the open native window `id`: it arrives, like the
  // main window's, as a Screenshot event of the main window's input. False
  // when that window is not open.
  virtual bool request_viewport_screenshot(std::string_view id, std::uint64_t user_value) {
    (void)id;
    (void)user_value;
    return false;
  }
};

// The context a native window of its own hands the body it draws.
class ViewportContext : public GuiContext {
 public:
  // The user (or the window manager) asked to close the window this frame.
  virtual bool close_requested() const = 0;
  // Brings the window to the front with the keyboard focus.
  virtual void focus_window() = 0;
};

}  // namespace ostrel::ui_shell
