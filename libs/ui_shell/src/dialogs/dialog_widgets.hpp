#pragma once
// What the dispatcher hands the dialog bodies, and the small widgets every
// body uses. Needs a current GUI toolkit frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

class GuiContext;
class UiApp;

struct DialogBodyContext {
  ModalDialog& dialog;  // the working copy; bodies edit it in place
  bool enter_pressed = false;
  std::optional<std::pair<std::string, nlohmann::json>> command;
  UiApp& app;
  bool keep_open = true;
  std::optional<std::pair<std::string, nlohmann::json>> save_then;
  bool cancel = false;  // "Cancel" clicked
  bool opening = false;  // the dialog's first frame on screen: its first text field takes the keys
  int down_presses = 0;  // this frame's Down and Up arrows, for dialogs with a list
  int up_presses = 0;
};

// The body of the open dialog.
void dialogs_ui(DialogBodyContext& ctx);

// The least width of a dialog's text field without a width of its own.
inline constexpr float kDialogFieldWidth = 240.0f;
// A one-line field over a text; `width` 0 takes the room left on its line
// (in a grid, its column), at least kDialogFieldWidth: a column fitted to
// its content would otherwise narrow the field frame by frame. With
// `take_keys` it takes the keyboard focus (unless it holds it) and selects
// its whole text once it has it, so typing replaces the text: each dialog's
// first text field does so when the dialog opens.
bool text_field(const char* id, std::string& text, float width = 0.0f, bool take_keys = false);
// The rename dialogs' field: takes the keyboard focus with its whole text
// selected whenever it does not hold it and no other control is in use.
void dialog_text_field(std::string& text);
// Separator, "Cancel", then the confirm button (accent-filled, greyed when
// disabled). True on a confirm click, or on Enter while enabled.
bool dialog_button_row(DialogBodyContext& ctx, std::string_view confirm, bool enter, bool enabled);
// The row without its separator, continuing the current line.
bool dialog_buttons(DialogBodyContext& ctx, std::string_view confirm, bool enter, bool enabled);
// A plain button that also reports itself to `ui.inspect`'s widget list.
bool described_button(const char* label, bool enabled = true);
// Reports the toolkit's last item to the widget list.
void describe_last_item(WidgetKind kind, std::string_view label, bool enabled = true,
                        std::optional<bool> selected = std::nullopt);
// Closes the popup opened under `name` at this place of the ID stack when
// it is still open but no longer drawn (its job or dialog is gone).
void close_popup_if_open(const char* name);
// The backdrop of this frame's modal window in `colour` (packed as the
// toolkit packs colours) instead of the theme's dim colour.
void modal_backdrop_this_frame(std::uint32_t colour);
// The modal window of a job that runs in slices (a bounce, a clip render),
// open under `id` in the middle of the display: `title` in bold, a bar at
// `fraction` (reported to the widget list under `bar_label` when given),
// then the row `row` draws, whose Cancel button sets its flag. True when the
// job is to be cancelled, by that button or by Escape; the window is closed
// then.
bool job_progress_window(const char* id, const GuiContext& ctx, const std::string& title, double fraction,
                         const std::function<void(bool& cancel)>& row,
                         std::optional<std::string_view> bar_label = std::nullopt);
// The theme's accent colour.
std::uint32_t accent_colour();

}  // namespace ostrel::ui_shell
