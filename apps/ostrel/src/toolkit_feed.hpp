#pragma once
// The GUI's input events fed into a toolkit context. The toolkit reads one
// state of each button, key and modifier a frame, types a frame's
// characters before it reads the frame's keys and acts on one editing key a
// frame, so a burst of input that arrived between two frames is spread over
// as many frames as it needs: events are fed in their order until one would
// need a frame of its own, and the rest wait.
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

struct ImGuiIO;

namespace ostrel::app {

// Feeds `events` into `io` in order; returns the events fed (this frame's,
// for the widgets) and appends those that wait for the next frame to
// `waiting`. An event waits when it would change again a button or key this
// frame changed, press a second key, change the modifiers a press of this
// frame was read with, move the pointer, press a key or type a character
// after a button changed (the click may open a dialog whose field takes
// them), or type a character after an editing key (Backspace, an arrow, a
// key with Ctrl or Alt) of this frame. A release made away from where the
// pointer is moves the pointer there in this frame and waits for the next.
// A key pressed (other than a modifier) or a character typed ends the
// buttons' click sequences: the next press counts as a first click.
std::vector<ui_shell::InputEvent> feed_toolkit(ImGuiIO& io, std::vector<ui_shell::InputEvent> events,
                                               std::vector<ui_shell::InputEvent>& waiting);

}  // namespace ostrel::app
