#pragma once
// Descriptions of the controls the shell draws itself (slots, selectors,
// list rows, dock tabs, toolbar buttons): kind, label, state and rectangle.
// There is no platform accessibility layer here; the descriptions fill a
// list that only a frame asked for by `ui.inspect` {"widgets": true} builds,
// so an ordinary frame formats no label and allocates nothing for them.
//
// Widget code describes a control right after its interaction is known:
//
//   describe_widget(id, rect, [&] { return insert_slot_description(slot); });
//
// The producer runs only while a list is being built.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::ui_shell {

// The toolkit's widget kinds; the shell's own controls use button, check
// box, radio button, selectable label, combo box and slider.
enum class WidgetKind : std::uint8_t {
  Label, Link, TextEdit, Button, CheckBox, RadioButton, RadioGroup, SelectableLabel, ComboBox, Slider,
  DragValue, ColorButton, Image, CollapsingHeader, Panel, ProgressIndicator, Window, ResizeHandle, ScrollBar, Other,
};

// "button", "check_box", "selectable_label" ...
std::string_view widget_kind_name(WidgetKind kind);

// Screen rectangle in points.
struct WidgetRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const WidgetRect&, const WidgetRect&) = default;
};

struct WidgetDescription {
  WidgetKind kind = WidgetKind::Other;
  bool enabled = true;
  std::string label;
  std::optional<bool> selected;  // ticked, selected or on; empty where the control has no such state
  // For controls that hold a number (resize handles): the value, the range
  // it may take, the step of one increment or decrement, and "horizontal"
  // or "vertical" for the direction it moves in; empty elsewhere.
  std::optional<double> value{};
  std::optional<std::pair<double, double>> range{};
  std::optional<double> step{};
  std::string orientation{};
  friend bool operator==(const WidgetDescription&, const WidgetDescription&) = default;
};

// One described control of the frame.
struct DescribedWidget {
  std::uint64_t id = 0;  // the toolkit's widget id
  WidgetRect rect;       // in the points of its window
  WidgetDescription description;
  InputWindow window = InputWindow::Main;  // the native window it is drawn in
};

// The list of one frame. Install it with `WidgetDescriptionScope` around the
// drawing of the frame that must report its widgets.
//
// Only what is on the screen is listed: a control is dropped when nothing
// of it shows inside its window's clipping (the scrolled area it sits in)
// and the native window, or, once the frame's windows are all drawn, when a
// window drawn above its own covers its centre (`drop_covered`). Its
// rectangle is the one it is laid out in, cut to the native window.
class WidgetDescriptionList {
 public:
  // Describes a control of the toolkit window being drawn.
  void add(std::uint64_t id, const WidgetRect& rect, WidgetDescription description);
  // Describes a control of `window` (an `ImGuiWindow`) that was drawn
  // clipped by `clip` while another window is the current one: a title
  // bar's button, a submenu's entry once the submenu is open.
  void add_in_window(const void* window, const WidgetRect& clip, std::uint64_t id, const WidgetRect& rect,
                     WidgetDescription description);
  // Drops the controls of the current native window (and toolkit context)
  // that a window drawn above theirs covers, or whose window was hidden
  // after they were drawn (a tooltip held back by its delay). Call once
  // that context's windows are all drawn.
  void drop_covered();
  const std::vector<DescribedWidget>& widgets() const { return widgets_; }
  std::vector<DescribedWidget> take() {
    layers_.clear();
    return std::move(widgets_);
  }
  // The native window the controls described from now on are drawn in.
  void set_window(InputWindow window) { window_ = window; }

 private:
  void push(const void* window, const WidgetRect& clip, std::uint64_t id, const WidgetRect& rect,
            WidgetDescription description);

  std::vector<DescribedWidget> widgets_;
  // Per control, the toolkit window whose layer draws it (null: unknown).
  std::vector<const void*> layers_;
  InputWindow window_ = InputWindow::Main;
};

// The part of `rect` inside `clip`; empty (nullopt) when none of it is
// there. A rectangle of no area is kept where it touches the clip.
std::optional<WidgetRect> visible_part(const WidgetRect& rect, const WidgetRect& clip);

// The list being built in this frame on this (the UI) thread, or null.
WidgetDescriptionList* active_widget_descriptions();

class WidgetDescriptionScope {
 public:
  explicit WidgetDescriptionScope(WidgetDescriptionList& list);
  ~WidgetDescriptionScope();
  WidgetDescriptionScope(const WidgetDescriptionScope&) = delete;
  WidgetDescriptionScope& operator=(const WidgetDescriptionScope&) = delete;

 private:
  WidgetDescriptionList* previous_;
};

// Describes one control; `make` returns a `WidgetDescription` and runs only
// while a list is being built.
template <class Make>
void describe_widget(std::uint64_t id, const WidgetRect& rect, Make&& make) {
  if (WidgetDescriptionList* list = active_widget_descriptions()) list->add(id, rect, make());
}

// What each kind of custom control reports. Slot indices count from 0 and
// give the letters A to J.
WidgetDescription insert_slot_description(std::size_t slot);
WidgetDescription send_slot_description(std::size_t slot);
WidgetDescription send_level_description(std::size_t slot);
WidgetDescription send_fader_description();
WidgetDescription instrument_slot_description();
WidgetDescription input_selector_description();
WidgetDescription output_selector_description();
WidgetDescription all_groups_row_description();
WidgetDescription group_row_description(std::string_view name, bool ticked);
WidgetDescription track_row_description(std::string_view name, bool selected);
WidgetDescription edit_mode_description(std::string_view mode_text, bool current);
// Disabled when a side of the rectangle is over 1,000,000 points or not a number.
WidgetDescription dock_tab_description(std::string_view title, bool active, bool area_enabled, const WidgetRect& rect);
WidgetDescription dock_collapse_description(std::string_view title, bool collapsed, bool enabled);
// Disabled when the width or height is not a positive number of at most 4096 points.
WidgetDescription toolbar_button_description(std::string_view text, bool on, bool area_enabled, float width,
                                             float height);
WidgetDescription track_header_toggle_description(std::string_view text, bool on, bool enabled);

}  // namespace ostrel::ui_shell
