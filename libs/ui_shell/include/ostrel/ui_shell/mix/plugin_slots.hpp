#pragma once
// What the insert and instrument slots show for a plug-in id, and the
// instrument slot with its picker, which the Mix strip, the Edit window's
// instrument column, the Edit track header and the menu bar share.
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Track;
}
namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

// The label of an occupied slot: the short name of the descriptor that
// `engine::find_plugin` gives for the id (built-ins, then CLAP, then VST3),
// or, when none knows it, the id itself marked unknown (drawn in the
// unrecognised colour; an instrument slot then looks empty).
struct SlotLabel {
  std::string text;
  bool known = false;
  friend bool operator==(const SlotLabel&, const SlotLabel&) = default;
};
SlotLabel plugin_slot_label(std::string_view plugin_id);

// An instrument track's instrument slot in `rect`: the instrument's short
// name, or an empty slot. A hosted instrument opens its parameter window on
// a click and the picker on a right-click; otherwise a click toggles the
// picker under the slot. Audio files dropped on it go to the track's sampler.
void instrument_slot_button(UiApp& app, ImDrawList* painter, const model::Track& track, const Rect& rect);

// The instrument picker's content for one frame, inside a popup or menu:
// "Search instruments…" with the result list while a query is typed;
// otherwise the current instrument (bold name, "Edit Parameters…" or the
// plug-in editor button) and the "Built-in", "CLAP" and "VST3" choices. A
// choice runs `mix.instrument` and closes the popup.
void instrument_slot_ui(UiApp& app, std::uint64_t track);

}  // namespace ostrel::ui_shell::mix
