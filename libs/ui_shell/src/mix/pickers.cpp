/*
 * Draws searchable picker popups for the mixer: a text field, the filtered list under it, and the
 * commands that a choice runs. `search_field_ui` comes first and reports the query, the stored
 * selection and this frame's keys. The caller filters its names with that query and hands both to
 * `picker_list_ui`, which bounds the selection, stores it for the next frame, draws the visible
 * rows and returns an index into the filtered list. Search text and selection live in one map
 * keyed by field id, and start over when a field was not drawn in the frame before. The other
 * helpers word the labels and find free bus names.
 */
#include "ostrel/ui_shell/mix/pickers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/timebase/text.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "../text_field.hpp"
#include "../described_items.hpp"
#include "strip_internal.hpp"
#include "paint_util.hpp"
#include "text_fit.hpp"

namespace ostrel::ui_shell::mix {

namespace {

// What a picker popup leaves free at each side of the screen.
constexpr float kPopupScreenMargin = 16.0f;

// What a field must remember between frames, since the popup is rebuilt from nothing in each one.
struct SearchFieldState {
  std::string text;
  // Index into the filtered list, not the full one, so it goes back to 0 when the text changes.
  std::size_t selected = 0;
  // Frame count at the last draw. `search_field_ui` overwrites the -1 before it returns, so a
  // stored state holds a real count afterwards.
  int frame = -1;
};

// Per field while its popup is shown (UI thread only).
std::unordered_map<std::uint32_t, SearchFieldState>& search_states() {
  static std::unordered_map<std::uint32_t, SearchFieldState> states;
  return states;
}

}  // namespace

// Text of blanks alone becomes an empty query, which in `picker_list_ui` turns off both the
// highlight and choosing with Enter. For example, "  Drum " becomes "drum".
std::string search_query(std::string_view text) {
  return lowercase_text(timebase::trim_unicode_whitespace(text));
}

// Keeps the text in the shared map and returns a snapshot for this frame. The caller passes that
// snapshot to `picker_list_ui`, which writes the bounded selection back under the same id.
SearchFieldOutput search_field_ui(std::uint32_t id, std::string_view hint) {
  const int n = ImGui::GetFrameCount();
  auto& states = search_states();
  auto it = states.find(id);
  bool fresh = false;
  // Continued only from the previous frame of the same frame count: a state
  // stored under a later count was drawn by the other window's context (the
  // separate Mix window counts its own frames), not just before this one.
  if (it == states.end() || it->second.frame + 1 < n || it->second.frame > n) {
    // Replaces the whole state, so a reopened popup starts with empty text and the first row
    // selected.
    it = states.insert_or_assign(id, SearchFieldState{}).first;
    fresh = true;
  }
  SearchFieldState& st = it->second;
  ImGui::PushID(static_cast<int>(id));
  // Focus goes to the next widget submitted, so this has to come before the text field. Asking on
  // the first frame alone lets the user move the focus elsewhere afterwards.
  if (fresh) ImGui::SetKeyboardFocusHere(0);
  const std::string hint_text(hint);
  // As wide as the popup, and never narrower than its hint: a popup that
  // fits its rows would otherwise cut it.
  const float hint_w = ImGui::CalcTextSize(hint_text.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, hint_w));
  const bool changed = gui::input_text_with_hint("##field", hint_text.c_str(), st.text);
  gui::describe_text_field(st.text, hint);
  // Read straight after the field, because these calls refer to the last submitted item.
  const bool focused = ImGui::IsItemActive() || ImGui::IsItemFocused();
  ImGui::PopID();
  SearchFieldOutput out;
  out.id = id;
  out.selected = st.selected;
  // New text means a new filtered list, in which the old index would point at an unrelated row.
  // The copy in `out` was taken above, so it is reset as well.
  if (changed) {
    st.selected = 0;
    out.selected = 0;
  }
  // Keys count while the field has the focus, so arrows or Enter meant for another widget do not
  // move or choose a row here.
  if (focused) {
    out.up = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow));
    out.down = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow));
    out.enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  }
  // Marks the field as drawn in this frame; without it the next frame would treat the field as
  // fresh and clear the text.
  st.frame = n;
  out.query = search_query(st.text);
  return out;
}

// An id without a state is ignored, so no entry is created for a field that was not drawn.
void set_search_selection(std::uint32_t id, std::size_t selected) {
  auto it = search_states().find(id);
  if (it != search_states().end()) it->second.selected = selected;
}

// Moves the selection by one row and then bounds it to the list. With 3 rows, a stored 4 becomes
// 2, and Down on row 2 stays at 2. Enter chooses a row if there is a query and at least one match.
PickerKeys picker_keys(std::size_t selected, bool up, bool down, bool enter, bool query_empty, std::size_t count) {
  std::size_t i = selected;
  // Down wins when both arrows are pressed. Up is tested against 0 first because the index is
  // unsigned and would wrap.
  if (down) i = selected + 1;
  else if (up) i = selected > 0 ? selected - 1 : 0;
  // The list may have shrunk since the index was stored. An empty list gives 0, which is no valid
  // row, so `choose` also checks the count.
  i = std::min(i, count > 0 ? count - 1 : 0);
  return PickerKeys{i, enter && !query_empty && count > 0};
}

// Shrinks to the rows when they fit, otherwise scrolls at the limit, but at no less than 64. With
// a pitch of 24 and a limit of 420, 10 rows take 240 and 30 rows take 420. No rows give 0, which
// `picker_list_ui` handles apart.
float picker_list_height(std::size_t rows, float row_pitch, float max_height) {
  const float content = row_pitch * static_cast<float>(rows);
  return content <= max_height ? content : std::max(max_height, 64.0f);
}

// A bus is looked up by id, so a renamed bus shows its new name and an id that finds nothing shows
// "bus?". The main route takes the name of the first output, or "Out 1-2" if the session has none.
std::string route_label(const model::Session& s, const model::Route& r) {
  switch (r.kind) {
    case model::Route::Kind::None: return "no output";
    case model::Route::Kind::Main: return s.outputs.empty() ? std::string("Out 1-2") : s.outputs.front().name;
    case model::Route::Kind::Bus: {
      const model::Bus* b = s.bus_by_id(r.bus);
      return b ? b->name : std::string("bus?");
    }
    case model::Route::Kind::Hardware: return r.hardware;
  }
  return {};
}

// An explicit input is worded by `route_label`. Without one, audio, MIDI, instrument and video
// tracks read "In 1" and other kinds read "no input".
std::string input_route_label(const model::Session& session, const model::Track& track) {
  if (track.mixer.input.kind != model::Route::Kind::None) return route_label(session, track.mixer.input);
  const bool records = track.kind == model::TrackKind::Audio || track.kind == model::TrackKind::Midi ||
                       track.kind == model::TrackKind::Instrument || track.kind == model::TrackKind::Video;
  return records ? "In 1" : "no input";
}

// Counts up from one more than the number of busses until neither a bus nor a track has the name.
// With "Bus 1" and "Bus 3" it tries "Bus 3", finds it taken and returns "Bus 4"; gaps lower down
// are not filled.
std::string new_bus_name(const model::Session& s) {
  for (std::size_t n = s.busses.size() + 1;; ++n) {
    std::string candidate = fmt::format("Bus {}", n);
    const bool taken = std::any_of(s.busses.begin(), s.busses.end(),
                                   [&](const model::Bus& b) { return model::equals_ascii_ci(b.name, candidate); }) ||
                       s.track_by_name(candidate) != nullptr;
    if (!taken) return candidate;
  }
}

namespace {

// Width of the widest text at the current font size, at most `most`, and 0 for an empty list. It
// visits the whole list, not just the visible rows, so the popup does not change width while
// scrolling.
float picker_rows_width(const std::vector<std::string>& texts, float most) {
  const SizedFont font = text_font(FontFamily::Proportional, ImGui::GetFontSize(), {});
  float widest = 0.0f;
  // Measuring stops at `most`, so a very long name costs no more than one
  // that just fills the screen.
  for (const std::string& t : texts)
    widest = std::max(widest, font.font->CalcTextSizeA(font.size, most, 0.0f, t.data(), t.data() + t.size()).x);
  return std::min(widest, most);
}

}  // namespace

// Must run just before the popup begins, since the new position applies to the next window. It
// works from the last frame's position and size: with a work area from 0 to 1280, a popup at 1100
// that is 300 wide ends at 1400, past 1264, and moves to 964.
void keep_popup_on_screen(std::uint32_t popup) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (const ImGuiPopupData& open : g.OpenPopupStack) {
    if (open.PopupId != popup) continue;
    const ImGuiWindow* w = open.Window;
    // Only a popup shown in the last frame: one opening now takes its place
    // from its caller.
    if (w == nullptr || !w->WasActive) return;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float left = vp->WorkPos.x + kPopupScreenMargin;
    const float right = vp->WorkPos.x + vp->WorkSize.x - kPopupScreenMargin;
    // A popup too wide for the space is set at the left margin and may still run over on the
    // right. One already at or left of that margin is not moved.
    if (w->Pos.x + w->Size.x > right && w->Pos.x > left)
      ImGui::SetNextWindowPos(ImVec2(std::max(left, right - w->Size.x), w->Pos.y));
    return;
  }
}

// The selectable has a hidden label and the text is painted over it, so it can be shortened. The
// id "##row" is the same for every row, so the caller must push an id of its own around each call.
bool picker_row_ui(bool selected, std::string_view text) {
  const std::string label(text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetFrameHeight();
  const bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(0, height));
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  // A text wider than the row ends in "…" at a whole character; hovering
  // the row shows it whole.
  const float size = ImGui::GetFontSize();
  const FittedText fitted = fit_text(FontFamily::Proportional, size, text, width);
  const std::string& shown = fitted.shown;
  const SizedFont font = text_font(FontFamily::Proportional, size, shown);
  const float line = font.font->CalcTextSizeA(font.size, 1e9f, 0.0f, shown.data(), shown.data() + shown.size()).y;
  const ImU32 colour = selected ? IM_COL32(255, 255, 255, 255) : ImGui::GetColorU32(ImGuiCol_Text);
  // Centres the line in the row: a height of 24 and a line of 16 put the text 4 below the top.
  // Rounding keeps it on whole pixels.
  ImGui::GetWindowDrawList()->AddText(font.font, font.size, ImVec2(at.x, std::round(at.y + (height - line) / 2.0f)),
                                      colour, shown.data(), shown.data() + shown.size());
  hover_whole_text(fitted, label, ImGui::IsItemHovered());
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    return WidgetDescription{WidgetKind::SelectableLabel, true, label, selected};
  });
  return clicked;
}

// While a query is typed, the keyboard highlight replaces the mark on the current row, so the two
// do not compete for attention.
bool picker_row_selected(const PickerRowsInput& in, std::size_t i, bool is_current) {
  return (in.highlight_active && i == in.highlighted) || (is_current && !in.highlight_active);
}

// Gives "Name — Vendor (CLAP)", or "Name (CLAP)" if the vendor is empty, which avoids a dangling
// dash.
std::string plugin_row_text(std::string_view name, std::string_view vendor, std::string_view format) {
  if (vendor.empty()) return fmt::format("{} ({})", name, format);
  return fmt::format("{} — {} ({})", name, vendor, format);
}

namespace {

// The common body: the highlight kept in view (its rect is reckoned from the
// first drawn row, so rows the list did not lay out can be reached), then
// the rows.
template <class Text, class Current>
void rows_body(const PickerRowsInput& in, std::size_t count, Text&& text, Current&& current, RowClick& result) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // Scrolls on an arrow key alone; doing it in each frame would pull the list back while the user
  // scrolls with the wheel.
  if (in.highlight_active && in.highlight_moved) {
    // Both indices are turned into floats before subtracting, because the highlighted row can lie
    // above the first drawn one. With first 5, highlighted 12 and a pitch of 24 the row starts 168
    // below `top`.
    const float y = top.y + (static_cast<float>(in.highlighted) - static_cast<float>(in.first)) * in.row_pitch;
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(top.x, y, top.x + 1, y + in.row_height));
  }
  for (std::size_t i = in.first; i < std::min(in.last, count); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // `result` is written on a click and otherwise left alone, so one `RowClick` can be passed
    // through several ranges of the same list.
    if (picker_row_ui(picker_row_selected(in, i, current(i)), text(i))) result = RowClick{true, i};
    ImGui::PopID();
  }
}

}  // namespace

void routing_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& names, RowClick& result) {
  rows_body(in, names.size(), [&](std::size_t i) -> std::string_view { return names[i]; },
            [](std::size_t) { return false; }, result);
}

void plugin_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& labels, RowClick& result) {
  rows_body(in, labels.size(), [&](std::size_t i) -> std::string_view { return labels[i]; },
            [](std::size_t) { return false; }, result);
}

// Marks the current row by comparing names, so nothing is marked when `current` is empty or was
// filtered out.
void bus_rows_ui(const PickerRowsInput& in, const std::vector<std::string>& names,
                 const std::optional<std::string>& current, RowClick& result) {
  rows_body(in, names.size(), [&](std::size_t i) -> std::string_view { return names[i]; },
            [&](std::size_t i) { return current && *current == names[i]; }, result);
}

std::optional<std::size_t> picker_list_ui(const SearchFieldOutput& search, const std::vector<std::string>& names,
                                          float max_height, float min_width, PickerRowKind kind,
                                          const std::optional<std::string>& current) {
  const PickerKeys keys =
      picker_keys(search.selected, search.up, search.down, search.enter, search.query.empty(), names.size());
  // Stored before drawing, so the next frame's arrows start from the bounded index.
  set_search_selection(search.id, keys.index);
  std::optional<std::size_t> chosen;
  if (keys.choose) chosen = keys.index;
  const float row_h = ImGui::GetFrameHeight();
  const float pitch = row_h + ImGui::GetStyle().ItemSpacing.y;
  const float h = picker_list_height(names.size(), pitch, max_height);
  // The popup takes the width of the widest row, up to the screen's width
  // less a margin; rows still wider are shortened (`picker_row_ui`).
  const ImGuiStyle& style = ImGui::GetStyle();
  // The scrollbar takes its width from the rows, so it is added when the content is taller than
  // the list.
  const float scrollbar = pitch * static_cast<float>(names.size()) > h ? style.ScrollbarSize : 0.0f;
  const float most = std::max(ImGui::GetMainViewport()->WorkSize.x - 2.0f * kPopupScreenMargin -
                                  2.0f * style.WindowPadding.x - scrollbar - style.ItemSpacing.x,
                              min_width);
  const float rows_w = picker_rows_width(names, most) + style.ItemSpacing.x + scrollbar;
  const float width = std::min(std::max({ImGui::GetContentRegionAvail().x, min_width, rows_w}),
                               most + style.ItemSpacing.x + scrollbar);
  // An empty list takes no height (a child of height 0 would fill the
  // popup) but keeps the popup's width while the query changes.
  if (h <= 0.0f) {
    ImGui::Dummy(ImVec2(width, 0.0f));
    return chosen;
  }
  ImGui::PushID(static_cast<int>(search.id));
  // `EndChild` below is needed whatever this returns, so it stands outside the block.
  if (ImGui::BeginChild("rows", ImVec2(width, h))) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(names.size()), pitch);
    RowClick click;
    while (clipper.Step()) {
      PickerRowsInput in;
      in.first = static_cast<std::size_t>(clipper.DisplayStart);
      in.last = static_cast<std::size_t>(clipper.DisplayEnd);
      in.highlight_active = !search.query.empty();
      in.highlight_moved = search.up || search.down;
      in.highlighted = keys.index;
      in.row_pitch = pitch;
      in.row_height = row_h;
      switch (kind) {
        case PickerRowKind::Routing: routing_rows_ui(in, names, click); break;
        case PickerRowKind::Plugin: plugin_rows_ui(in, names, click); break;
        case PickerRowKind::Bus: bus_rows_ui(in, names, current, click); break;
      }
    }
    // Applied after the keyboard choice, so a click wins if both fall in one frame.
    if (click.clicked) chosen = click.row;
  }
  ImGui::EndChild();
  ImGui::PopID();
  return chosen;
}

// Each entry ends in the `choose` lambda, which sends its value to the track's input or output
// command and closes the popup. Fixed entries come first, then the searchable busses, then a new
// bus.
void io_routing_popup(UiApp& app, std::uint64_t track, bool input) {
  const model::Session& session = app.engine().session();
  const char* key = input ? "input" : "output";
  const char* command = input ? "track.input" : "track.output";
  auto choose = [&](const std::string& value) {
    run_command_and_close(app, command, nlohmann::json{{"track", track}, {key, value}});
  };
  if (listed_popup_button(input ? "no input" : "no output")) choose("none");
  if (input) {
    for (int i = 1; i <= 8; ++i) {
      const std::string label = fmt::format("In {}", i);
      if (listed_popup_button(label.c_str())) choose(label);
    }
  } else {
    const std::string main = route_label(session, model::Route::main());
    if (listed_popup_button(main.c_str())) choose("main");
  }
  ImGui::Separator();
  ImGui::TextUnformatted("Bus");
  const SearchFieldOutput search =
      search_field_ui(ImHashStr(fmt::format("route-bus-search:{}:{}", track, input).c_str()), "Search buses…");
  const std::vector<std::string> bus_names = bus_name_copies(session.busses);
  std::vector<std::string> names;
  for (std::string_view n : names_matching(bus_names, search.query)) names.emplace_back(n);
  if (const auto chosen = picker_list_ui(search, names, 420.0f, 64.0f, PickerRowKind::Routing, std::nullopt))
    choose(names[*chosen]);
  // Passes a free name to the same routing command as the other entries, with no separate command
  // to make the bus.
  if (listed_popup_button("new bus...")) choose(new_bus_name(session));
}

// Lists busses for one send slot of a track and marks the one it feeds now. A target that is no
// bus, or whose id is not found, leaves all rows unmarked.
void send_bus_picker(UiApp& app, std::uint64_t track, std::size_t slot, const std::optional<model::Route>& target) {
  const model::Session& session = app.engine().session();
  const SearchFieldOutput search =
      search_field_ui(ImHashStr(fmt::format("send-bus-search:{}:{}", track, slot).c_str()), "Search buses…");
  std::vector<std::string> names;
  for (const model::Bus* b : busses_matching(session.busses, search.query)) names.push_back(b->name);
  std::optional<std::string> current;
  if (target && target->kind == model::Route::Kind::Bus) {
    if (const model::Bus* b = session.bus_by_id(target->bus)) current = b->name;
  }
  if (const auto chosen = picker_list_ui(search, names, 260.0f, 64.0f, PickerRowKind::Bus, current)) {
    run_command_and_close(app, "mix.send", nlohmann::json{{"track", track}, {"slot", slot}, {"bus", names[*chosen]}});
  }
  ImGui::Separator();
  if (listed_popup_button("new bus...")) {
    const std::string name = new_bus_name(session);
    // The second command depends on the first, so it runs in the callback and only if the bus was
    // made. Track, slot and name are captured by copy, because the callback may run after this
    // function has returned.
    app.run_command("mix.new_bus", nlohmann::json{{"name", name}}, [=](UiApp& a, const CommandOutcome& made) {
      if (made) (void)a.run_command("mix.send", nlohmann::json{{"track", track}, {"slot", slot}, {"bus", name}});
    });
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace ostrel::ui_shell::mix
