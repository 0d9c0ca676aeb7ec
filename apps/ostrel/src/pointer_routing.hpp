#pragma once
// Pointer events of the program's native windows, routed to the window a
// gesture belongs to. While a button is held the window system may report
// the pointer's moves and the release for another window (it grabs the
// pointer for the window with the keyboard focus, not the one pressed in),
// for none, or not at all (another program took the pointer), and reports
// the pointer leaving the window in the middle of a drag. A button pressed
// in a window belongs to that window until it is released: the moves and
// the release reach it wherever they were reported, a release that was
// never reported is found when the pointer comes or goes, and a drag that
// leaves its window follows the pointer until the release.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::app {

class PointerRouting {
 public:
  // A native window by the window system's id.
  using WindowId = std::uint32_t;
  // Hands an event to the raw input of a window.
  using Deliver = std::function<void(WindowId, ui_shell::InputEvent)>;
  // A position in the points of window `from` as a position in the points
  // of window `to`.
  using Translate = std::function<std::array<float, 2>(WindowId from, WindowId to, std::array<float, 2> at)>;

  PointerRouting(Deliver deliver, Translate translate)
      : deliver_(std::move(deliver)), translate_(std::move(translate)) {}

  // A pointer event (moved, button, gone) that the window system reported
  // for `window`, positions in that window's points.
  void reported(WindowId window, ui_shell::InputEvent e);
  // The pointer's buttons as the window system holds them now (bit 0 the
  // primary, 1 the secondary, 2 the middle button): a button it shows up
  // while a window still holds it is released in that window.
  void buttons_are(std::uint32_t down);
  // A window that closed holds nothing any more.
  void forget(WindowId window);

  // Whether `window` holds a pointer button since a press in it.
  bool holds(WindowId window) const;

 private:
  struct Held {
    WindowId window = 0;
    std::array<bool, 3> buttons{};
    std::array<float, 2> pointer{-1, -1};  // the last position it was given
    // The pointer left it during the drag, or was last reported for another
    // window: once the drag ends it is gone from this one.
    bool gone = false;
  };
  Held* find(WindowId window);
  Held& state(WindowId window);
  // The window holding a button, `window` itself first; none when none does.
  Held* holder(WindowId window);
  void release(Held& h, ui_shell::PointerButton button, std::optional<std::array<float, 2>> at,
               ui_shell::Modifiers modifiers);

  Deliver deliver_;
  Translate translate_;
  std::vector<Held> windows_;
};

}  // namespace ostrel::app
