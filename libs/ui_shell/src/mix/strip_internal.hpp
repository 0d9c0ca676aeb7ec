#pragma once
// Pieces the strip's source files share.
#include <cstdint>
#include <span>
#include <string>

#include "ostrel/model/route.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
struct Track;
}
namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

namespace strip_colors {
inline constexpr ThemedColor panel{rgb(0x24, 0x24, 0x26), rgb(0xd2, 0xd4, 0xd8)};
inline constexpr ThemedColor value_box{rgb(0x04, 0x04, 0x04), rgb(0xe0, 0xe2, 0xe4)};
inline constexpr ThemedColor outline{rgb(0x0e, 0x0e, 0x0e), rgb(0x64, 0x67, 0x6d)};
inline constexpr ThemedColor highlight{white_alpha(20), white_alpha(150)};
inline constexpr ThemedColor io_text{rgb(0xd6, 0xd6, 0xd6), rgb(0x18, 0x19, 0x1c)};
inline constexpr ThemedColor dim_text{rgb(0x96, 0x96, 0x98), rgb(0x44, 0x46, 0x4c)};
inline constexpr ThemedColor auto_read{rgb(0x60, 0xc8, 0x6e), rgb(0x34, 0x8e, 0x44)};
inline constexpr ThemedColor auto_write{rgb(0xdc, 0x46, 0x3c), rgb(0xbe, 0x32, 0x2d)};
inline constexpr ThemedColor eq_curve{rgb(0x68, 0xdc, 0x78), rgb(0x12, 0x6c, 0x28)};
}  // namespace strip_colors

// The insert and instrument slots: empty (plain and hovered) with its dot,
// occupied, and the label of a known plug-in.
namespace slot_colors {
inline constexpr ThemedColor kEmpty{rgb(39, 39, 39), rgb(198, 200, 205)};
inline constexpr ThemedColor kEmptyHovered{rgb(52, 52, 52), rgb(201, 203, 208)};
inline constexpr ThemedColor kDot{rgb(159, 159, 159), rgb(92, 95, 102)};
inline constexpr ThemedColor kUsedTop{rgb(92, 92, 92), rgb(244, 245, 247)};
inline constexpr ThemedColor kUsedBottom{rgb(75, 75, 75), rgb(214, 216, 220)};
inline constexpr ThemedColor kLabel{rgb(214, 214, 214), rgb(24, 25, 28)};
}  // namespace slot_colors

// A panel: rounded fill, outline, shadow and highlight lines.
void strip_panel(ImDrawList* dl, const Rect& r, Color fill);
// The same panel left out inside `holes` (top to bottom, each narrower than
// the panel), where what is drawn next paints every pixel. Off the whole
// pixel grid the panel is filled whole.
void strip_panel(ImDrawList* dl, const Rect& r, Color fill, std::span<const Rect> holes);

// The optional sections from the content top (Part of the strip above the
// group button).
void draw_strip_sections(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                         const StripLayout& layout, bool narrow);
// The surround panner of a strip in `area`, sending its edits.
void surround_panner_section(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                             const Rect& area);
// Clicks on the name plate (the last item): select, rename, context menu.
void name_plate_actions(UiApp& app, const model::Track& track);

// One send row and one insert row of a slot section.
void strip_send_slot_ui(UiApp& app, const model::Session& session, const model::Track& track, std::size_t slot,
                        const Rect& rect);
void insert_slot_ui(UiApp& app, const model::Session& session, const model::Track& track, std::size_t slot,
                    const Rect& rect);
// The EQ curve box of the first EQ insert, or a flat line.
void strip_eq_section(ImDrawList* dl, const model::Track& track, float x0, float xr, float y);
// The slot popups: a primary click on the slot opens `popup` (an id of the
// current window), or closes it when it was open as the click began.
// `activated` is the slot's press and `clicked` its click this frame.
void toggle_popup(std::uint32_t popup, bool activated, bool clicked);
// Gives a plug-in picker (a self-sizing popup or menu) its least width,
// `kPickerMinWidth`; its result list is at least as wide.
inline constexpr float kPickerMinWidth = 240.0f;
void picker_width();
// A button of a popup (small: the toolkit's small button) that `ui.inspect`
// lists.
bool listed_popup_button(const char* label, bool small = false);
// Lists a slot's painted text with `ui.inspect` (kind label).
void describe_slot_text(const Rect& rect, const std::string& text);
// The body of a track's input (true) or output popup.
void io_routing_popup(UiApp& app, std::uint64_t track, bool input);

}  // namespace ostrel::ui_shell::mix
