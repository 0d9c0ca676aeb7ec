#include "window_focus.hpp"

#include <algorithm>

namespace ostrel::app {

void WindowFocus::add(WindowId window) {
  if (!knows(window)) windows_.push_back(window);
}

void WindowFocus::forget(WindowId window) {
  if (window == main_) return;
  std::erase(windows_, window);
  std::erase(demanding_, window);
}

bool WindowFocus::knows(WindowId window) const {
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

bool WindowFocus::may_take_focus() const {
  // The program holds the focus, or a press of the person's asked for this.
  const bool persons = desktop_.focused().has_value() || (pressed_frames_ && *pressed_frames_ <= 1);
  return persons || !desktop_.another_program_active();
}

void WindowFocus::ask(WindowId window, Ask what) {
  const bool demanding = std::find(demanding_.begin(), demanding_.end(), window) != demanding_.end();
  if (what == Ask::Settle && !demanding) return;
  if (what == Ask::Attention && !demanding) demanding_.push_back(window);
  // A window brought forward with the keys has the person's attention.
  if (what != Ask::Attention) std::erase(demanding_, window);
  desktop_.ask(window, what);
}

void WindowFocus::bring_forward(WindowId window) {
  if (!knows(window)) return;
  if (desktop_.focused() == window && !desktop_.minimized(window)) return;
  ask(window, may_take_focus() ? Ask::Activate : Ask::Attention);
}

std::optional<WindowFocus::Clock::duration> WindowFocus::modal(bool shown) {
  const std::optional<WindowId> focused = desktop_.focused();
  const bool other = focused && *focused != main_;
  // A window the person has come to no longer asks for attention (the
  // window manager takes its demand back).
  if (focused) std::erase(demanding_, *focused);
  // Asked from another window only when that window already had the keys
  // in the frame before: one that took them as it opened (the Mix window
  // restored at start-up, under the start-up prompt) asked for nothing.
  const bool held_before = focused && focused_before_ == focused;
  if (shown && !modal_seen_) asked_from_ = other && held_before ? *focused : main_;
  focused_before_ = focused;
  const Clock::time_point t = now();
  // A window manager may pass over a request that crosses a focus change it
  // is still making: while another window keeps the keys, ask again every
  // half second.
  const bool ask_again = shown && other && other_seen_ && t - last_asked_ >= kAskAgain;
  if (shown && (!modal_seen_ || (other && (!other_seen_ || ask_again)))) {
    bring_forward(main_);
    last_asked_ = t;
  } else if (!shown && modal_seen_) {
    // The dialog that asked for attention is gone.
    ask(main_, Ask::Settle);
    // The keys go back where it was asked, while the program holds them;
    // with another program's they stay there, and nothing asks for them.
    if (asked_from_ != main_ && may_take_focus()) bring_forward(asked_from_);
  }
  modal_seen_ = shown;
  other_seen_ = other;
  if (!(shown && other)) return std::nullopt;
  return std::max(Clock::duration::zero(), last_asked_ + kAskAgain - t);
}

}  // namespace ostrel::app
