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
//
// Events are read as they were made, not as things stand when they are
// worked through: a button or wheel event takes the modifiers of the key
// events before it, and the live button state is asked only once every
// event queued before it is through (a release queued behind a leave ends
// the drag where it was made). Events of a window the routing does not
// know (one that has just closed) are dropped.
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

  // The pointer's buttons as the window system holds them now (bit 0 the
  // primary, 1 the secondary, 2 the middle button); none while a button
  // event of the window system is still on its way to the program.
  using LiveButtons = std::function<std::optional<std::uint32_t>()>;

  PointerRouting(Deliver deliver, Translate translate, LiveButtons live = {})
      : deliver_(std::move(deliver)), translate_(std::move(translate)), live_(std::move(live)) {}

  // A window whose events are routed from now on; one that closed is
  // forgotten and holds nothing any more.
  void add(WindowId window);
  void forget(WindowId window);
  bool knows(WindowId window) const;

  // An event that the window system reported for `window`, in the order
  // it made them, positions in that window's points: the pointer's (moved,
  // button, gone), the wheel, keys, text and the window's keyboard focus.
  void reported(WindowId window, ui_shell::InputEvent e);
  // The pointer entered `window` (a leave and a change of the keyboard
  // focus are reported events): a release the window system never
  // reported (another program took the pointer) is looked for once the
  // events queued before it are through.
  void entered(WindowId window);
  // Every event queued so far was reported.
  void caught_up();
  // The pointer's buttons as the window system holds them now: a button it
  // shows up while a window still holds it is released in that window.
  void buttons_are(std::uint32_t down);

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
  LiveButtons live_;
  std::vector<WindowId> known_;
  std::vector<Held> windows_;
  // The modifiers as the last key event left them.
  ui_shell::Modifiers modifiers_;
  // The pointer came or went, or the focus moved, since the live state was
  // last compared.
  bool look_for_release_ = false;
};

}  // namespace ostrel::app
