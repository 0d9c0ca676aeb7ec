#pragma once
// Small pieces that live with the Mix window but are drawn by other
// windows: the main window's top bar, the send menus' route label, the
// command palette's shortcut label, the bounce progress row, the clip list's
// rows and the Video window's header line. Each draws into the toolkit's
// current window once per frame and keeps no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/model/route.hpp"
#include "ostrel/ui_shell/clip_list.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::engine {
class BounceJob;
}
namespace ostrel::ui_shell {
class UiApp;
class VideoView;
struct VideoAt;
enum class MainWindow : std::uint8_t;
}

namespace ostrel::ui_shell::mix {

// "{name}{ *}  —  {view}": the view is "Edit" while the Mix window has its
// own window or the main window shows the Edit window, else "Mix".
std::string top_bar_title(std::string_view session_name, bool dirty, bool mix_separate, MainWindow window);
// The main window's top bar: the application menu "Varnel", one menu per
// top-level node of the menu tree, then the title in `title_colour`.
void top_bar_ui(UiApp& app, Color title_colour);

// `route_label` of `route` in the value green.
void route_label_ui(UiApp& app, const model::Route& route);
// A command's shortcut in its display form for this system, size 10.
void shortcut_label_ui(std::string_view shortcut, Color colour);
// The width `shortcut_label_ui` takes for `shortcut`, for placing it.
float shortcut_label_width(std::string_view shortcut);
// "Cancel" (sets `cancel`, never clears it) and the job's progress "{}%".
void bounce_progress_row_ui(bool& cancel, const engine::BounceJob& job);
// The percentage text of a progress fraction: "0%" .. "100%".
std::string progress_percent_text(double fraction);

// The clip list's rows `first` .. `last` (exclusive) of `rows`, row i at
// the cursor's position when called plus i times (`row_height` + the item
// spacing). A click selects the row's source or clip through `edit.select`;
// source rows drag their id as an "ostrel-source" payload; every row has its
// context menu. `session` must stay alive for the whole call (a row's
// command may replace the engine's snapshot).
void clip_list_rows_ui(UiApp& app, const model::Session& session, std::span<const ClipListRef> rows,
                       std::size_t first, std::size_t last, float row_height, Color selection_fill,
                       Color text_colour);

// The Video window's header line: the "Timecode burn-in" switch bound to
// `burn_in`, then `video_info_text` of the shown video in small grey text.
void video_info_line_ui(bool& burn_in, const std::optional<VideoAt>& shown, const VideoView& view);

}  // namespace ostrel::ui_shell::mix
