#pragma once
// The toolkit's own menu and popup entries, drawn so that each describes
// itself to `ui.inspect` with the text it shows and its enabled state: a
// control client finds them by what the user reads. UI thread, inside a
// toolkit frame.
#include <string_view>

namespace ostrel::ui_shell::gui {

// A plain menu entry; true when picked.
bool menu_item(const char* label, const char* shortcut = nullptr, bool enabled = true);
// A menu entry with a check mark while `checked`; reports that state.
bool check_menu_item(const char* label, bool checked, bool enabled = true);
// An entry of a popup or combo list, marked while `selected`; reports that
// state.
bool selectable_item(const char* label, bool selected);
// A check box inside a menu or popup; true when toggled.
bool menu_checkbox(const char* label, bool& value);
// Describes the toolkit item just drawn as a one-line text field showing
// `text`, or `hint` while the text is empty.
void describe_text_field(std::string_view text, std::string_view hint);

// A tooltip showing `text`, wrapped to the screen's work area, described as
// a label with that text while it is shown (a tooltip held back by its
// delay is not).
void hover_text(std::string_view text);
// `hover_text` while the item just drawn is hovered; nothing for an empty
// text.
void item_hover_text(std::string_view text);

// A submenu entry (selected while its submenu is open); `EndMenu` follows
// when it returns true.
bool begin_menu(const char* label, bool enabled = true);
class SubmenuScope {
 public:
  explicit SubmenuScope(const char* label, bool enabled = true) : open_(begin_menu(label, enabled)) {}
  ~SubmenuScope();
  SubmenuScope(const SubmenuScope&) = delete;
  SubmenuScope& operator=(const SubmenuScope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

// The close buttons of the windows drawn this frame, "Close {title}" each;
// called once the frame's windows are drawn.
void describe_window_close_buttons();
// Keeps the current window's name in step with `title`, the text its last
// Begin was given: the toolkit keeps the name a window was made with,
// while a window whose title changes under a fixed id ("…###id") shows the
// new one, and its close button is described after what it shows.
void keep_window_title(const char* title);

}  // namespace ostrel::ui_shell::gui
