#pragma once
// The keyboard focus across the program's native windows, addressed by the
// window system's window ids, and the one place that asks the window
// manager to bring one of them forward. Only a person's own input moves the
// focus: while another program has it, a window a request asks for asks for
// attention instead. A modal dialog is drawn in the main window and holds
// the input of all of them: the main window comes forward with it (again
// whenever another window of the program takes the focus meanwhile), and
// when it closes the window it was asked from has the keys again.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ostrel::app {

class WindowFocus {
 public:
  using WindowId = std::uint32_t;
  enum class Ask { Activate, Attention };
  // What the owner reads of the desktop and asks of it.
  struct Desktop {
    // The program's window with the keyboard focus; none while another
    // program, or nobody, has it.
    std::function<std::optional<WindowId>()> focused;
    std::function<bool(WindowId)> minimized;
    // Whether the window manager reports another program's window active.
    std::function<bool()> another_program_active;
    // To the front with the keys, or the window's demand for attention.
    std::function<void(WindowId, Ask)> ask;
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
  void modal(bool shown);

 private:
  bool knows(WindowId window) const;

  WindowId main_;
  Desktop desktop_;
  std::vector<WindowId> windows_;
  std::optional<int> pressed_frames_;  // frames ended since a person's press
  bool modal_seen_ = false;            // a modal was shown at the last call
  bool other_seen_ = false;            // another window of the program had the keys then
  WindowId asked_from_ = 0;            // the window with the keys when the modal opened
  int other_frames_ = 0;               // frames in a row another window had the keys under a modal
  static constexpr int kAskAgainFrames = 30;
};

}  // namespace ostrel::app
