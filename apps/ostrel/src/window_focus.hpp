#pragma once
// The keyboard focus across the program's native windows, addressed by the
// window system's window ids, and the one place that asks the window
// manager to bring one of them forward. Only a person's own input moves the
// focus: while another program has it, a window a request asks for asks for
// attention instead. A modal dialog is drawn in the main window and holds
// the input of all of them: the main window comes forward with it (again
// whenever another window of the program takes the focus meanwhile, every
// half second while it keeps it), and when it closes the window it was asked
// from has the keys again, unless another program has them by then; a
// demand for attention it made is then taken back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ostrel::app {

class WindowFocus {
 public:
  using WindowId = std::uint32_t;
  using Clock = std::chrono::steady_clock;
  // To the front with the keys; a demand for the person's attention; that
  // demand taken back, since nothing is left to attend to.
  enum class Ask { Activate, Attention, Settle };
  // What the owner reads of the desktop and asks of it.
  struct Desktop {
    // The program's window with the keyboard focus; none while another
    // program, or nobody, has it.
    std::function<std::optional<WindowId>()> focused;
    std::function<bool(WindowId)> minimized;
    // Whether another program has the keys (with no window manager, the
    // keys are another's while none of the program's windows has them).
    std::function<bool()> another_program_active;
    // One request of the desktop for a window.
    std::function<void(WindowId, Ask)> ask;
    // The time now; the steady clock's when not given.
    std::function<Clock::time_point()> now;
  };

  WindowFocus(WindowId main, Desktop desktop) : main_(main), desktop_(std::move(desktop)) { windows_.push_back(main); }

  void add(WindowId window);
  void forget(WindowId window);
  // A person pressed a key or a button in one of the windows in this frame.
  void person_pressed() { pressed_frames_ = 0; }
  void frame_ended() {
    if (pressed_frames_) ++*pressed_frames_;
  }

  // Whether a window brought forward or opened now may take the keys: the
  // program holds them, a press of the person's asked, or no other program
  // has them.
  bool may_take_focus() const;
  // Brings `window` forward with the keys; nothing when it has them, is
  // not minimized, or is not one of the program's windows.
  void bring_forward(WindowId window);
  // Once a frame: whether a modal dialog of the main window holds the input.
  // How soon a frame must come to ask for the main window again; none when
  // nothing is to be asked.
  std::optional<Clock::duration> modal(bool shown);

 private:
  bool knows(WindowId window) const;
  Clock::time_point now() const { return desktop_.now ? desktop_.now() : Clock::now(); }
  void ask(WindowId window, Ask what);

  WindowId main_;
  Desktop desktop_;
  std::vector<WindowId> windows_;
  std::vector<WindowId> demanding_;    // windows whose demand for attention stands
  std::optional<int> pressed_frames_;  // frames ended since a person's press
  bool modal_seen_ = false;            // a modal was shown at the last call
  bool other_seen_ = false;            // another window of the program had the keys then
  WindowId asked_from_ = 0;            // the window with the keys when the modal opened
  std::optional<WindowId> focused_before_;  // the window with the keys at the last call
  Clock::time_point last_asked_{};     // when the main window was last asked for under the modal
  static constexpr Clock::duration kAskAgain = std::chrono::milliseconds(500);
};

}  // namespace ostrel::app
