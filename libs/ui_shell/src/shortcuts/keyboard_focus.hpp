#pragma once
// The toolkit's keyboard focus around the shortcut pass: its own keyboard
// handling runs at the start of every frame (Escape closes the open popup,
// Space activates the focused widget); these settle what it did before any
// widget of the frame is drawn. UI thread only, inside a frame.

namespace ostrel::ui_shell {

// Escape, Alt and Ctrl+Tab as the toolkit took them this frame: Escape
// closes the open popup also while a field or list of the popup holds the
// keys, and shows no keyboard focus that was hidden; Alt alone and Ctrl+Tab
// move no focus to the menu bar or another window.
void settle_toolkit_keys();

// Whether a widget shows the keyboard focus (reached from the keyboard, not
// by a click): it takes Enter and Space for itself.
bool keyboard_focus_shown();

// Enter activates the widget showing the keyboard focus as Space does (a
// value field starts typing, as with the toolkit's own Enter).
void activate_focus_with_enter();

// Whether an open popup that is no modal dialog (a menu, a list, a picker)
// holds the keys: no shortcut runs behind it, and the arrows walk its items.
bool popup_holds_keys();

// The pending focus move set to none: the arrows, Page Up/Down, Home and End
// move no focus and scroll nothing; Tab neither, unless `keep_tabbing` (a
// text field or a dialog holds the keys and Tab goes to their next field).
// A move inside an open popup (a menu's arrows) is kept.
void cancel_focus_move(bool keep_tabbing);

}  // namespace ostrel::ui_shell
