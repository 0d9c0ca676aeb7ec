#pragma once
// The searchable pickers of the Mix window: the search field that heads
// them with its keyboard selection, route names, new bus names, and the
// track I/O and send bus pickers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/model/route.hpp"

namespace ostrel::model {
struct Session;
}
namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

struct SearchFieldOutput {
  std::string query;  // trimmed, lower-cased
  std::uint32_t id = 0;
  std::size_t selected = 0;  // as stored before this frame's keys
  bool up = false, down = false, enter = false;
};
// A text field whose text lives while it is drawn on consecutive frames;
// a field not drawn in the previous frame starts empty and takes the keys.
SearchFieldOutput search_field_ui(std::uint32_t id, std::string_view hint);
// Stores the highlighted row of a search field.
void set_search_selection(std::uint32_t id, std::size_t selected);

// The keyboard rule of the pickers: Down wins over Up, the index stays
// within the rows; `choose` is Enter with a query and at least one row.
struct PickerKeys {
  std::size_t index = 0;
  bool choose = false;
};
PickerKeys picker_keys(std::size_t selected, bool up, bool down, bool enter, bool query_empty, std::size_t count);

// "no output", the main output's name, the bus name ("bus?" when gone) or
// the hardware name.
std::string route_label(const model::Session& session, const model::Route& route);
// The first "Bus {n}" from the bus count + 1 that names no bus (any letter
// case) and no track.
std::string new_bus_name(const model::Session& session);

// The bus list of a send slot's popups; `target` is the send's current one.
void send_bus_picker(UiApp& app, std::uint64_t track, std::size_t slot, const std::optional<model::Route>& target);

}  // namespace ostrel::ui_shell::mix
