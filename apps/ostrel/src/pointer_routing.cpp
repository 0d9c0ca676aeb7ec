#include "pointer_routing.hpp"

#include <algorithm>

namespace ostrel::app {

using ui_shell::InputEvent;
using ui_shell::PointerButton;

namespace {

constexpr std::array<PointerButton, 3> kButtons{PointerButton::Primary, PointerButton::Secondary, PointerButton::Middle};

std::size_t index_of(PointerButton b) {
  return b == PointerButton::Primary ? 0 : b == PointerButton::Secondary ? 1 : 2;
}

bool any(const std::array<bool, 3>& buttons) { return std::find(buttons.begin(), buttons.end(), true) != buttons.end(); }

}  // namespace

PointerRouting::Held* PointerRouting::find(WindowId window) {
  for (Held& h : windows_)
    if (h.window == window) return &h;
  return nullptr;
}

PointerRouting::Held& PointerRouting::state(WindowId window) {
  if (Held* h = find(window)) return *h;
  windows_.push_back(Held{window});
  return windows_.back();
}

PointerRouting::Held* PointerRouting::holder(WindowId window) {
  if (Held* h = find(window); h != nullptr && any(h->buttons)) return h;
  for (Held& h : windows_)
    if (any(h.buttons)) return &h;
  return nullptr;
}

void PointerRouting::add(WindowId window) {
  if (!knows(window)) known_.push_back(window);
}

bool PointerRouting::knows(WindowId window) const {
  return std::find(known_.begin(), known_.end(), window) != known_.end();
}

void PointerRouting::entered(WindowId window) {
  if (knows(window)) look_for_release_ = true;
}

void PointerRouting::caught_up() {
  if (!look_for_release_) return;
  if (std::none_of(windows_.begin(), windows_.end(), [](const Held& h) { return any(h.buttons); })) {
    look_for_release_ = false;
    return;
  }
  if (!live_) return;
  // A button event still on its way tells itself.
  const std::optional<std::uint32_t> down = live_();
  if (!down) return;
  look_for_release_ = false;
  buttons_are(*down);
}

bool PointerRouting::holds(WindowId window) const {
  for (const Held& h : windows_)
    if (h.window == window) return any(h.buttons);
  return false;
}

void PointerRouting::reported(WindowId window, InputEvent e) {
  if (!knows(window)) return;
  switch (e.kind) {
    case InputEvent::Kind::Key: modifiers_ = e.modifiers; break;
    case InputEvent::Kind::Wheel: e.modifiers = modifiers_; break;
    case InputEvent::Kind::Focus: look_for_release_ = true; break;
    case InputEvent::Kind::PointerMoved: {
      // A drag takes the pointer's moves wherever they were reported.
      if (Held* h = holder(window); h != nullptr && h->window != window) {
        h->pointer = translate_(window, h->window, {e.x, e.y});
        h->gone = true;
        deliver_(h->window, InputEvent::pointer_moved(h->pointer[0], h->pointer[1]));
        return;
      }
      Held& h = state(window);
      h.pointer = {e.x, e.y};
      h.gone = false;  // back inside, or followed outside by the drag
      break;
    }
    case InputEvent::Kind::PointerGone:
      look_for_release_ = true;
      // A drag follows the pointer outside its window; the pointer is gone
      // from the window once the drag ends.
      if (holds(window)) {
        state(window).gone = true;
        return;
      }
      break;
    case InputEvent::Kind::PointerButton: {
      e.modifiers = modifiers_;
      const std::size_t b = index_of(e.button);
      if (e.pressed) {
        // Another button pressed during a drag belongs to that drag.
        const Held* h = holder(window);
        const WindowId to = h != nullptr ? h->window : window;
        const std::array<float, 2> at = to == window ? std::array<float, 2>{e.x, e.y} : translate_(window, to, {e.x, e.y});
        Held& held = state(to);
        held.buttons[b] = true;
        held.pointer = at;
        e.x = at[0];
        e.y = at[1];
        deliver_(to, std::move(e));
        return;
      }
      // Wherever the release was reported, it ends the gestures of every
      // window holding the button; a release nobody holds goes where it
      // was reported.
      bool held = false;
      for (Held& h : windows_) {
        if (!h.buttons[b]) continue;
        held = true;
        release(h, e.button, h.window == window ? std::array<float, 2>{e.x, e.y} : translate_(window, h.window, {e.x, e.y}),
                e.modifiers);
      }
      if (held) return;
      break;
    }
    default: break;
  }
  deliver_(window, std::move(e));
}

void PointerRouting::buttons_are(std::uint32_t down) {
  for (Held& h : windows_)
    for (std::size_t b = 0; b < kButtons.size(); ++b)
      if (h.buttons[b] && (down & (1u << b)) == 0) release(h, kButtons[b], std::nullopt, modifiers_);
}

void PointerRouting::forget(WindowId window) {
  std::erase(known_, window);
  std::erase_if(windows_, [&](const Held& h) { return h.window == window; });
}

void PointerRouting::release(Held& h, PointerButton button, std::optional<std::array<float, 2>> at,
                             ui_shell::Modifiers modifiers) {
  h.buttons[index_of(button)] = false;
  // A release never reported ends the gesture where the window last saw
  // the pointer.
  if (at) h.pointer = *at;
  const bool gone = h.gone && !any(h.buttons);
  if (gone) h.gone = false;
  deliver_(h.window, InputEvent::pointer_button(h.pointer[0], h.pointer[1], button, false, modifiers));
  if (gone) {
    InputEvent g;
    g.kind = InputEvent::Kind::PointerGone;
    deliver_(h.window, std::move(g));
  }
}

}  // namespace ostrel::app
