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
  if (shown && (!modal_seen_ || (other && !other_seen_))) bring_forward(main_);
  else if (!shown && modal_seen_ && asked_from_ != main_) bring_forward(asked_from_);
  modal_seen_ = shown;
  other_seen_ = other;
}

}  // namespace ostrel::app
