#pragma once
// The searchable pickers of the Mix window: the search field that heads
// them with its keyboard selection, route names, new bus names, and the
// track I/O and send bus pickers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/route.hpp"

namespace ostrel::model {
struct Session;
struct Track;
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
// What a search field's text asks for: Unicode white space (no-break and
// ideographic spaces too) trimmed from both ends, then lower-cased.
std::string search_query(std::string_view text);
// Stores the highlighted row of a search field.
void set_search_selection(std::uint32_t id, std::size_t selected);

// The keyboard rule of the pickers: Down wins over Up, the index stays
// within the rows; `choose` is Enter with a query and at least one row.
struct PickerKeys {
  std::size_t index = 0;
  bool choose = false;
};
PickerKeys picker_keys(std::size_t selected, bool up, bool down, bool enter, bool query_empty, std::size_t count);

// Height of a picker's scrolling row list: as tall as its rows, up to
// `max_height`, from where it scrolls (never below 64 points then). A short
// list leaves no empty space under its rows; no rows, no list.
float picker_list_height(std::size_t rows, float row_pitch, float max_height);

// ---- the row lists of the pickers ----
// One selectable row at least one interaction height tall, its text white
// while selected; true when clicked (a keyboard click counts).
bool picker_row_ui(bool selected, std::string_view text);

// The rows the scrolling list asks for this frame and the highlight the
// picker's search field keeps.
struct PickerRowsInput {
  std::size_t first = 0, last = 0;  // rows first .. last - 1
  bool highlight_active = false;    // the query is not empty
  bool highlight_moved = false;     // Up or Down this frame
  std::size_t highlighted = 0;
  float row_pitch = 0;   // interaction height + vertical item spacing
  float row_height = 0;  // interaction height
};
struct RowClick {
  bool clicked = false;
  std::size_t row = 0;
};
// Whether row `i` shows selected: the keyboard highlight while a query is
// typed, and in the bus picker also the send's current bus while none is.
bool picker_row_selected(const PickerRowsInput& in, std::size_t i, bool is_current);
// The text of a hosted plug-in row: "{name} — {vendor} ({format})", or
// "{name} ({format})" without a vendor.
std::string plugin_row_text(std::string_view name, std::string_view vendor, std::string_view format);

// The bodies of the three lists: routing (bus names), plug-in (labels of
// built-ins then hosted entries) and bus rows (`current` is the send's bus
// name). Each draws rows first .. last - 1, keeps the highlight in view and
// writes the clicked row.
void routing_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& names, RowClick& result);
void plugin_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& labels, RowClick& result);
void bus_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& names,
                 const std::optional<std::string>& current, RowClick& result);

// A scrolling list of `texts` under a search field that lays out only the
// visible rows with the body of `kind`; the row chosen by a click or by
// Enter (with a query), or none.
enum class PickerRowKind : std::uint8_t { Routing, Plugin, Bus };
std::optional<std::size_t> picker_list_ui(const SearchFieldOutput& search, const std::vector<std::string>& texts,
                                          float max_height, float min_width, PickerRowKind kind,
                                          const std::optional<std::string>& current);

// "no output", the main output's name, the bus name ("bus?" when gone) or
// the hardware name.
std::string route_label(const model::Session& session, const model::Route& route);
// What a track's input button reads: with no input, "In 1" for a track that
// records (audio, MIDI, instrument, video; it plays the first input) and
// "no input" for the others; else `route_label` of the input.
std::string input_route_label(const model::Session& session, const model::Track& track);
// The first "Bus {n}" from the bus count + 1 that names no bus (any letter
// case) and no track.
std::string new_bus_name(const model::Session& session);

// The bus list of a send slot's popups; `target` is the send's current one.
void send_bus_picker(UiApp& app, std::uint64_t track, std::size_t slot, const std::optional<model::Route>& target);

// Called just before a picker's popup begins: a popup sized to its contents
// keeps the place it opened at, so one that grew past the screen's right
// edge in the last frame is placed back on the screen.
void keep_popup_on_screen(std::uint32_t popup);

}  // namespace ostrel::ui_shell::mix
