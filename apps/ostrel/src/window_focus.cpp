#include "window_focus.hpp"

#include <algorithm>

namespace ostrel::app {

void WindowFocus::add(WindowId window) {
  if (!knows(window)) windows_.push_back(window);
}

void WindowFocus::forget(WindowId window) {
  if (window != main_) std::erase(windows_, window);
}

bool WindowFocus::knows(WindowId window) const {
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

bool WindowFocus::may_take_focus() const {
  // The program holds the focus, or a press of the person's asked for this.
  const bool persons = desktop_.focused().has_value() || (pressed_frames_ && *pressed_frames_ <= 1);
  return persons || !desktop_.another_program_active();
}

void WindowFocus::bring_forward(WindowId window) {
  if (!knows(window)) return;
  if (desktop_.focused() == window && !desktop_.minimized(window)) return;
  desktop_.ask(window, may_take_focus() ? Ask::Activate : Ask::Attention);
}

void WindowFocus::modal(bool shown) {
  const std::optional<WindowId> focused = desktop_.focused();
  const bool other = focused && *focused != main_;
  if (shown && !modal_seen_) asked_from_ = other ? *focused : main_;
  // A window manager may pass over a request that crosses a focus change it
  // is still making: while another window keeps the keys, ask again now and
  // then.
  other_frames_ = shown && other ? other_frames_ + 1 : 0;
  const bool ask_again = other_frames_ > 0 && other_frames_ % kAskAgainFrames == 0;
  if (shown && (!modal_seen_ || (other && (!other_seen_ || ask_again)))) bring_forward(main_);
  else if (!shown && modal_seen_ && asked_from_ != main_) bring_forward(asked_from_);
  modal_seen_ = shown;
  other_seen_ = other;
}

}  // namespace ostrel::app
