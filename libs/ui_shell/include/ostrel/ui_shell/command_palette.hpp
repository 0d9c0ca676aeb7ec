#pragma once
// The command palette: a search over every engine and GUI command, run as a
// menu pick would run it. Open while `UiState::show_search` is set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/shell_pieces.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// The registry's commands, then the GUI's own, in table order.
std::vector<PaletteEntry> palette_entries();
// 1000 minus the offset of a substring match, else 500 minus the characters
// skipped by an in-order match; none when the query does not match.
std::optional<std::int32_t> palette_match_score(std::string_view query, const PaletteEntry& entry);
// The rows shown: matches by score (highest first), then label; at most 14.
std::vector<std::pair<PaletteEntry, std::int32_t>> palette_rows(std::string_view query,
                                                                const std::vector<PaletteEntry>& entries);
// The highlighted row after this frame's arrows, within the row count.
std::size_t palette_next_index(std::size_t index, std::size_t count, bool down, bool up);

void command_palette_ui(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);
// Closes the palette, whatever closes it (Escape, a choice, its toggle): it
// opens again with an empty query on the first row.
void close_command_palette(UiApp& app);

}  // namespace ostrel::ui_shell
