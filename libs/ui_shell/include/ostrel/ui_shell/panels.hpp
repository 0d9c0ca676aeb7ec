#pragma once
// The dock panels (tracks and groups, clip list, memory locations, undo
// history) and the small rules behind them. The panel functions draw into
// the current toolkit region; the rules are plain functions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/clip_list.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

namespace ostrel::engine {
class Engine;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

void tracks_groups_panel_ui(UiApp& app);
// Where the tracks panel puts its parts, for a panel at (left, top) of the
// given size: the 10-point scroll bar strip along the right edge, the "+"
// button's top-left corner over the end of the TRACKS header, and the most
// height the track list takes.
struct TracksPanelGeometry {
  float strip_left = 0, strip_right = 0;
  float plus_left = 0, plus_top = 0;
  float tracks_height = 0;
};
TracksPanelGeometry tracks_panel_geometry(float left, float top, float width, float height);
void clip_list_panel_ui(UiApp& app);
// A single-line find field over the full width, hinted by a magnifier and
// `words`. The toolkit's characters stop at U+FFFF, so the magnifier
// (U+1F50D) is painted where its glyph would stand. True when `text`
// changed.
bool find_field_ui(const char* id, const char* words, std::string& text);
void memory_locations_panel_ui(UiApp& app);
void undo_history_panel_ui(UiApp& app);

// The panels' floating windows that the native window `in` holds
// (`UiApp::floating_window_host`), every frame: Transport, Big Counter, one
// window per open plug-in (entries whose track, slot or plug-in is gone drop
// out), the send window, About, Session Info.
void panel_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);
void big_counter_ui(UiApp& app);
void session_info_window_ui(const engine::Engine& engine);
// "{track} · {slot letter or instrument} · {plug-in}".
std::string plugin_window_title(const model::Track& track, std::uint64_t slot, std::string_view plugin);
// The counter's text size for a window body this tall: 60 %, within 20 … 120.
float big_counter_font_size(float height);

// ---- clip list ----
// The filtered list, built at most once per session revision and filter.
struct ClipListCache {
  std::uint64_t revision = 0;
  std::string filter;
  std::shared_ptr<const std::vector<ClipListRef>> items;
};
std::shared_ptr<const std::vector<ClipListRef>> cached_clip_list(WidgetMemory& memory, WidgetMemory::Id key,
                                                                 const model::Session& session,
                                                                 std::uint64_t revision, const std::string& filter);
// The rows [first, last) of `count` rows of pitch `pitch` that a scroll view
// from `top` to `bottom` shows.
std::pair<std::size_t, std::size_t> visible_row_range(std::size_t count, float pitch, float top, float bottom);

// ---- tracks ----
// The new index for a track row dragged from index `i` of `n` with the
// pointer `offset` points below the row's centre; none when it stays.
std::optional<std::size_t> track_drop_index(std::size_t i, std::size_t n, float offset, float pitch);
// The gap (0 … n) the insertion line marks.
std::size_t track_drop_gap(std::size_t i, std::size_t n, float offset, float pitch);

// ---- memory locations ----
struct MemoryLocationRow {
  std::uint32_t number = 0;
  std::string name;
  std::string location;
  std::string length;  // empty unless a selection
  std::string type;    // "marker", "selection", "none"
  bool operator==(const MemoryLocationRow&) const = default;
};
// The rows of `markers` (some of the session's locations), their positions
// in the session's main counter format. Built for the drawn rows only: a
// session may hold 100,000.
std::vector<MemoryLocationRow> memory_location_rows(const model::Session& session,
                                                    std::span<const model::MemoryLocation> markers);
// Unfinished renames, per location number; dropped when a session loads.
struct MemoryRenameTexts {
  std::uint64_t session_loads = 0;
  std::vector<std::pair<std::uint32_t, std::string>> texts;
  // The location whose name field was being edited last frame: its row is
  // drawn even when scrolled out of view, or the edit would end unseen.
  std::optional<std::uint32_t> editing;
  const std::string* find(std::uint32_t number) const;
  void set(std::uint32_t number, std::string text);
  void erase(std::uint32_t number);
};
// The rename text store of the panel, emptied when the engine has loaded a
// session since it was last used.
MemoryRenameTexts& memory_rename_texts(WidgetMemory& memory, std::uint64_t session_loads);
// What the name field does when it loses focus: the command's parameters when
// a rename must run. The stored text is dropped either way.
std::optional<std::string> finish_memory_rename(MemoryRenameTexts& texts, std::uint32_t number,
                                                std::string_view session_name);

// ---- undo history ----
// "{i}  {label}" for i = 1 … n, oldest first.
std::vector<std::string> undo_history_lines(const std::vector<std::string>& labels);

// ---- MIDI editing target ----
// The selected MIDI clip, else the clip of a selected MIDI or instrument
// track under the insertion point, else that track's first clip.
std::optional<std::uint64_t> midi_edit_target(const model::Session& session);

}  // namespace ostrel::ui_shell
