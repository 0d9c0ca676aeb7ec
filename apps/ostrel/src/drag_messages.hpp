#pragma once
// The X11 drag-and-drop messages SDL passes on as window-system events: SDL
// takes files dropped on the window, but keeps where a drag over it is to
// itself. Kept apart from the rest of the program, whose names Xlib's
// macros would clash with.
#include <optional>

union SDL_Event;
struct SDL_Window;

namespace ostrel::app {

struct DragMessage {
  enum class Kind { Enter, Position, Leave, Drop };
  Kind kind = Kind::Enter;
  bool files = false;       // Enter: the source may offer files
  int root_x = 0, root_y = 0;  // Position: the pointer on the screen
  unsigned long target = 0;    // the window system's id of the window it is for
};

// The drag message an SDL window-system event carries; none for anything else.
std::optional<DragMessage> drag_message_of(const SDL_Event& event);

// The window system's id of an SDL window (what `DragMessage::target`
// names); 0 when unknown.
unsigned long native_window_id(SDL_Window* window);

}  // namespace ostrel::app
