// The Edit toolbar: edit modes, zoom, tools and options, counters, grid
// and nudge, transport, count-off, meter, tempo, click and the output meter.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../edit/edit_internal.hpp"
#include "../edit/edit_paint.hpp"
#include "../described_items.hpp"
#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/time_format.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;
using edit_paint::text_at;
using edit_paint::Align;

namespace {

// Sends a command and drops its result, so a command that fails changes nothing in the toolbar's
// own flow. Without `params` the command gets an empty object, not null.
void run(UiApp& app, std::string_view id, Json params = Json::object()) { (void)app.run_command(id, std::move(params)); }

// Works on the toolkit's last item, so it has to follow the widget before another one is
// submitted. Painting into the draw list in between does no harm, since that adds no item.
void describe_last(std::string_view text, bool on) {
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return toolbar_button_description(text, on, true, hi.x - lo.x, hi.y - lo.y); });
}

// The hover texts that name shortcuts, as this platform shows them; built
// once, not in every frame.
struct ShortcutHovers {
  std::string cmd = shown_shortcut_text("Cmd");
  std::string zoom_out = fmt::format("Zoom out ({})", shown_shortcut_text("Cmd+["));
  std::string wave_zoom = fmt::format("Waveform zoom in ({})", shown_shortcut_text("Cmd+Alt+]"));
  std::string zoom_in = fmt::format("Zoom in ({})", shown_shortcut_text("Cmd+]"));
  std::string preset = fmt::format("Zoom preset (click to recall, {}-click to store)", shown_shortcut_text("Cmd"));
  std::string loop = fmt::format("Loop Playback ({})", shown_shortcut_text("Cmd+Shift+L"));
  std::string record = fmt::format("Record (F12 or {})", shown_shortcut_text("Cmd+Space"));
};
// The object lives until the program ends, so references and c_str() pointers taken from it stay
// valid for as long as a button needs them. Its texts keep the form they had at the first call.
const ShortcutHovers& shortcut_hovers() {
  static const ShortcutHovers hovers;
  return hovers;
}

// The gap before the row and after each region.
constexpr float kRowGap = 8.0f;

// The row's regions left to right: size and look (0 none, 1 panel, 2
// display). The edit modes are as wide as two of their widest label.
struct ToolbarRegion {
  float w, h;
  int look;
};
// The order here is the order in which edit_toolbar_ui unpacks the regions. The first width
// follows from edit_modes: a widest label of 50 gives 144, less 6 on each side leaves 132, so a
// cell is 66 and a button, 1 in from each cell edge, is 64. That leaves 7 beside the label on
// either side.
std::array<ToolbarRegion, 8> toolbar_regions() {
  std::array<float, 2> label{0, 0};
  for (std::string_view mode : {"SHUFFLE", "SPOT", "SLIP", "GRID", "REL GRID"}) label = bold_label_width(mode, label);
  return {{{2 * label[0] + 44, 52, 1},
           {128, 52, 1},
           {306, 52, 1},
           {318, 64, 2},
           {170, 64, 2},
           {176, 64, 1},
           {150, 64, 2},
           {26, 64, 0}}};
}

// A framed region of the toolbar row; `inner` is its area inset 5.
EditRect region(ImDrawList* dl, float w, float h, int look, float panel_h) {
  const bool light = light_theme();
  ImVec2 p = ImGui::GetCursorScreenPos();
  // Height is measured from the window, not the cursor, so regions of different heights share one
  // centre line: a 52-high panel starts 6 points lower than a 64-high display.
  p.y = ImGui::GetWindowPos().y + (panel_h - h) / 2;
  const EditRect r{p.x, p.y, p.x + w, p.y + h};
  if (look == 1) {
    dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), light ? col(208, 210, 214) : col(24, 24, 25), 4);
    dl->AddRect(ImVec2(r.left + 0.5f, r.top + 0.5f), ImVec2(r.right - 0.5f, r.bottom - 0.5f),
                light ? col(118, 121, 127) : col(8, 8, 8), 4);
  } else if (look == 2) {
    dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), light ? col(224, 226, 228) : col(4, 4, 4), 4);
    dl->AddRect(ImVec2(r.left + 0.5f, r.top + 0.5f), ImVec2(r.right - 0.5f, r.bottom - 0.5f),
                light ? col(118, 121, 127) : col(50, 50, 50), 4);
  }
  // Puts the cursor where the next call reads its left edge, and leaves its height alone. The 8
  // has to match kRowGap, which edit_toolbar_row_width counts once after each region.
  ImGui::SetCursorScreenPos(ImVec2(r.right + 8, ImGui::GetCursorScreenPos().y));
  return r;
}

// A themed button showing the named icon; `label` names it in `ui.inspect`.
bool icon_button(const char* id, const char* icon, std::string_view label, float w, float h, bool selected,
                 std::string_view hover) {
  // themed_button is handed no ID, so the scope supplies one. Two buttons may share an icon, as
  // the two link options do, but their `id` must differ.
  gui::IdScope scope(id);
  return mix::themed_button(w, h, icon, selected, hover, label);
}

// A named icon in `r` in an opaque toolkit colour.
void icon_in(ImDrawList* dl, const mix::Rect& r, std::string_view name, ImU32 colour) {
  // Uses the toolkit's own shifts, so the channels come out right for either byte order it is
  // built with: IM_COL32(18, 108, 40, 255) gives 18, 108 and 40. Alpha is dropped, which is why
  // the colour must be opaque.
  const auto ch = [&](int shift) { return static_cast<std::uint8_t>((colour >> shift) & 0xFFu); };
  mix::paint_icon(dl, r, name, mix::rgb(ch(IM_COL32_R_SHIFT), ch(IM_COL32_G_SHIFT), ch(IM_COL32_B_SHIFT)));
}
// The same in a square of `side` centred at (cx, cy).
void icon_at(ImDrawList* dl, float cx, float cy, float side, std::string_view name, ImU32 colour) {
  icon_in(dl, mix::Rect{cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2}, name, colour);
}

// A toggle of the toolbar's own (grid lines, count-off): bevelled in the
// green of the mode buttons when on and a dark or pale green when off, its
// label in the bold family. Reports a click.
bool toolbar_toggle(const char* id, float w, float h, std::string_view label, float size, bool on,
                    std::string_view hover) {
  const bool light = light_theme();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The button is submitted before anything is painted, because the bevel needs its pressed state
  // in this same frame and describe_last needs its rectangle. `on` is not changed here: the caller
  // runs a command on a click and passes the new state in a later frame.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(w, h));
  const mix::Color fill = on ? (light ? mix::rgb(75, 158, 88) : mix::rgb(92, 196, 108))
                             : (light ? mix::rgb(192, 212, 198) : mix::rgb(30, 50, 32));
  const ImU32 text = on ? (light ? col(255, 255, 255) : col(10, 30, 12)) : (light ? col(38, 106, 52) : col(98, 196, 112));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  mix::paint_bevel_rect(dl, mix::Rect{at.x, at.y, at.x + w, at.y + h}, ImGui::IsItemActive(), fill);
  text_at(dl, FontFamily::Bold, size, at.x + w / 2, at.y + h / 2, text, label, Align::Center);
  if (!hover.empty() && ImGui::IsItemHovered()) gui::hover_text(hover);
  describe_last(label, on);
  return clicked;
}

// Lays out, paints and handles the four mode buttons one after the other. `edit` is only read; a
// click leaves as a command, so the buttons show its effect once a later frame passes in a new
// state.
void edit_modes(UiApp& app, const model::EditState& edit, const EditRect& r) {
  const bool light = light_theme();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const EditRect inner{r.left + 6, r.top + 6, r.right - 6, r.bottom - 6};
  const float cw = inner.width() / 2, ch = inner.height() / 2;
  struct Mode {
    const char* label;
    int c, row;
    model::EditMode mode;
    const char* hint;
  };
  static constexpr Mode kModes[] = {{"SHUFFLE", 0, 0, model::EditMode::Shuffle, "F1"},
                                    {"SPOT", 1, 0, model::EditMode::Spot, "F3"},
                                    {"SLIP", 0, 1, model::EditMode::Slip, "F2"},
                                    {"GRID", 1, 1, model::EditMode::Grid, "F4"}};
  const ImU32 lit_fill = light ? col(75, 158, 88) : col(92, 196, 108);
  const std::string& cmd = shortcut_hovers().cmd;
  for (const Mode& m : kModes) {
    // One point is taken off every side of a cell, so neighbouring buttons stand 2 apart. In the
    // 52-high region the inset leaves 40, a row is 20 and a button 18 high.
    const EditRect b{inner.left + m.c * cw + 1, inner.top + m.row * ch + 1, inner.left + (m.c + 1) * cw - 1,
                     inner.top + (m.row + 1) * ch - 1};
    const bool grid = m.mode == model::EditMode::Grid;
    // One button serves both grid modes, so it must be lit for either of them; the label below
    // tells which one is in force.
    const bool lit = edit.edit_mode == m.mode || (grid && edit.edit_mode == model::EditMode::GridRelative);
    ImGui::SetCursorScreenPos(ImVec2(b.left, b.top));
    // The ID comes from the fixed label, not from the one shown. Were it built from the shown
    // text, it would change when GRID turns to REL GRID, and the toolkit would lose a press that
    // was under way.
    gui::IdScope id(fmt::format("mode{}", m.label).c_str());
    const bool clicked = ImGui::InvisibleButton("##b", ImVec2(b.width(), b.height()));
    const bool hovered = ImGui::IsItemHovered();
    const std::string label = grid && edit.edit_mode == model::EditMode::GridRelative ? "REL GRID" : m.label;
    {
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return edit_mode_description(label, lit); });
    }
    mix::paint_bevel_rect(dl, mix::Rect{b.left, b.top, b.right, b.bottom}, ImGui::IsItemActive(),
                          lit ? (light ? mix::rgb(75, 158, 88) : mix::rgb(92, 196, 108))
                              : (light ? mix::rgb(202, 212, 204) : mix::rgb(20, 36, 22)));
    // Snap to Grid can be on while another mode is selected and this button is unlit, so it has a
    // sign of its own: an outline in the lit colour.
    if (grid && edit.has_flag("edit.snap_to_grid"))
      dl->AddRect(ImVec2(b.left, b.top), ImVec2(b.right, b.bottom), lit_fill, 1.0f, 0, 1.5f);
    const ImU32 label_col = lit ? (light ? col(255, 255, 255) : col(10, 30, 12)) : (light ? col(38, 106, 52) : col(98, 196, 112));
    // The padlock takes the place of the painted word only. The description made above still
    // carries the label, so the button can be found by the same name whether locked or not.
    if (m.mode == model::EditMode::Shuffle && edit.has_flag("edit.shuffle_lock")) {
      icon_at(dl, (b.left + b.right) / 2, (b.top + b.bottom) / 2, 15, "lock", label_col);
    } else {
      text_at(dl, FontFamily::Bold, 10.5f, (b.left + b.right) / 2, (b.top + b.bottom) / 2, label_col, label,
              Align::Center);
    }
    if (hovered) {
      std::string tip;
      if (m.mode == model::EditMode::Shuffle)
        tip = edit.has_flag("edit.shuffle_lock") ? fmt::format("Shuffle is locked ({}-click to unlock)", cmd)
                                                  : fmt::format("Shuffle mode ({}); {}-click locks it out", m.hint, cmd);
      else if (grid)
        tip = fmt::format("Grid mode ({}; again for Relative); Shift-click: Snap to Grid in the other modes", m.hint);
      else
        tip = fmt::format("{} mode ({}); Shift-click adds Snap to Grid", m.mode == model::EditMode::Slip ? "Slip" : "Spot",
                          m.hint);
      // The text goes in as an argument, not as the format, so a percent sign in it is printed as
      // it stands.
      ImGui::SetTooltip("%s", tip.c_str());
    }
    if (!clicked) continue;
    const ImGuiIO& io = ImGui::GetIO();
    // Takes KeySuper under the toolkit's macOS behaviours and KeyCtrl elsewhere. zoom_cluster
    // makes the same choice for storing presets, so the two should change together.
    const bool command = io.ConfigMacOSXBehaviors ? io.KeySuper : io.KeyCtrl;
    const bool other_mode = edit.edit_mode == model::EditMode::Shuffle || edit.edit_mode == model::EditMode::Slip ||
                            edit.edit_mode == model::EditMode::Spot;
    // The order of these cases matters. A command-click on SHUFFLE sends the lock command and no
    // mode change. A Shift-click on GRID from Shuffle, Slip or Spot sends just the snap command.
    // With a grid mode already in force, Shift-click on GRID falls through to the mode change
    // below.
    if (command && m.mode == model::EditMode::Shuffle) {
      run(app, "edit.shuffle_lock");
    } else if (grid && io.KeyShift && other_mode) {
      run(app, "edit.snap_to_grid");
    } else {
      // For GRID the name depends on the current mode and on the relative grid flag, so the same
      // button can ask for either grid mode. The other buttons ask for their own mode whatever is
      // in force.
      std::string name = grid ? std::string(grid_button_mode(edit.edit_mode, edit.has_flag("edit.relative_grid")))
                              : std::string(model::edit_mode_name(m.mode));
      // std::tolower is undefined for negative values other than EOF, and a plain char may be
      // negative, hence the cast to unsigned char first.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The snap state is sent with every mode change, true with Shift and false without, so a
      // plain click states it as well and does not leave it out.
      run(app, "edit.mode", Json{{"mode", name}, {"snap_to_grid", io.KeyShift}});
    }
  }
}

// Two rows that fill the 128 by 52 region: the first is 28 + 30 + 28 + 28 wide with three gaps of
// 2, so 120. In height, 5 + 22 + 3 + 18 comes to 48. Wider buttons need a wider entry in
// toolbar_regions.
void zoom_cluster(UiApp& app, const EditRect& r) {
  const bool command = ImGui::GetIO().ConfigMacOSXBehaviors ? ImGui::GetIO().KeySuper : ImGui::GetIO().KeyCtrl;
  ImGui::SetCursorScreenPos(ImVec2(r.left + 5, r.top + 5));
  gui::StyleVarScope spacing(ImGuiStyleVar_ItemSpacing, ImVec2(2, 3));
  const ShortcutHovers& hover = shortcut_hovers();
  if (icon_button("zoom_out", "minus", "-", 28, 22, false, hover.zoom_out)) run(app, "view.zoom_out");
  ImGui::SameLine();
  if (icon_button("wave_zoom", "wave", "~", 30, 22, false, hover.wave_zoom))
    run(app, "view.waveform_zoom", Json{{"factor", 2.0}});
  ImGui::SameLine();
  if (icon_button("zoom_in", "plus", "+", 28, 22, false, hover.zoom_in)) run(app, "view.zoom_in");
  ImGui::SameLine();
  if (icon_button("zoom_fit", "zoom", "[ ]", 28, 22, false, "Fill window with session (Alt+A)"))
    app.run_input_command("view.zoom_fit", Json::object());
  // Row 2 starts under row 1 at the region's inset, not at the window's
  // left edge where a plain new line would put it.
  ImGui::SetCursorScreenPos(ImVec2(r.left + 5, ImGui::GetItemRectMax().y + 3));
  for (int n = 1; n <= 5; ++n) {
    if (n > 1) ImGui::SameLine();
    const std::string label = std::to_string(n);
    gui::IdScope id(n);
    // A preset is an action, not a state, so its button is drawn unlit. One command does both
    // jobs: a plain click on 3 sends preset 3 with `store` false, a command-click the same preset
    // with `store` true.
    if (mix::toggle_button(22, 18, label, false, mix::rgb(160, 160, 160),
                           hover.preset))
      run(app, "view.zoom_preset", Json{{"preset", n}, {"store", command}});
    describe_last(label, false);
  }
}

void tool_cluster(UiApp& app, const model::EditState& edit, const EditRect& r) {
  const bool light = light_theme();
  ImGui::SetCursorScreenPos(ImVec2(r.left + 5, r.top + 5));
  gui::StyleVarScope spacing(ImGuiStyleVar_ItemSpacing, ImVec2(2, 3));
  const float x = r.left + 5, y = r.top;
  if (icon_button("zoom_toggle", "zoom_toggle", "E", 36, 26, edit.zoom_toggle.has_value(), "Zoom Toggle (E)"))
    run_zoom_toggle(app);
  struct ToolButton {
    model::Tool tool;
    const char* label;
    const char* hover;
    const char* name;
  };
  static constexpr ToolButton kTools[] = {
      {model::Tool::Zoom, "Zoom", "Zoomer (F5)", "zoom"},          {model::Tool::Trim, "Trim", "Trim (F6)", "trim"},
      {model::Tool::Selector, "Sel", "Selector (F7)", "selector"}, {model::Tool::Grabber, "Grab", "Grabber (F8)", "grabber"},
      {model::Tool::Scrubber, "Scrub", "Scrubber (F9)", "scrubber"}, {model::Tool::Pencil, "Pen", "Pencil (F10)", "pencil"},
  };
  for (const auto& t : kTools) {
    ImGui::SameLine();
    // With the Smart tool on, no button's own tool equals the current one, so the three tools it
    // combines are lit together. Zoomer, Scrubber and Pencil stay unlit.
    const bool smart_part = edit.tool == model::Tool::Smart &&
                            (t.tool == model::Tool::Trim || t.tool == model::Tool::Selector || t.tool == model::Tool::Grabber);
    if (icon_button(t.name, t.name, t.label, 36, 26, edit.tool == t.tool || smart_part, t.hover))
      run(app, "edit.tool", Json{{"tool", t.name}});
  }
  // Taken while the last tool button is still the last item. The Smart tool's button below
  // replaces that item, and row 2 would then start too high.
  const ImVec2 row2 = ImVec2(x, ImGui::GetItemRectMax().y + 3);
  // The Smart tool bracket over Trim, Selector and Grabber.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool smart = edit.tool == model::Tool::Smart;
  // The bar's ends come from the button layout: 36 wide plus a gap of 2 makes a step of 38, so
  // Trim starts at 76 and Grabber ends at 188. The bar reaches 2 past both, from 74 to 190. A
  // change of button width, gap or order has to be carried over here.
  dl->AddRectFilled(ImVec2(x + 74, y + 1), ImVec2(x + 190, y + 5),
                    smart ? (light ? col(62, 116, 180) : col(64, 132, 196)) : (light ? col(172, 175, 181) : col(64, 64, 66)),
                    1.0f);
  ImGui::SetCursorScreenPos(ImVec2(x + 74, y - 1));
  // The area that takes the click is 8 high over a bar of 4, from 2 above the bar to 2 below it,
  // so it reaches into the top 2 points of the tool buttons, which start at y + 5.
  if (ImGui::InvisibleButton("smart", ImVec2(116, 8))) run(app, "edit.tool", Json{{"tool", "smart"}});
  describe_last("Smart Tool", smart);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Smart Tool (F6+F7 / F7+F8)");
  ImGui::SetCursorScreenPos(row2);
  struct Option {
    const char* id;
    const char* icon;
    const char* label;
    bool on;
    const char* hover;
    const char* command;
  };
  // Rebuilt in each frame, unlike the tool table, because `on` is read from the current edit
  // state. The commands get no parameters: the row never says which value it wants, just which
  // option was clicked.
  const Option options[] = {
      {"tab", "tab_transient", "Tab", edit.tab_to_transient, "Tab to Transient", "options.tab_to_transient"},
      {"link_tl", "link", "Lnk", edit.link_timeline_edit, "Link Timeline and Edit Selection",
       "options.link_timeline_edit"},
      {"link_tr", "link", "LnT", edit.link_track_edit, "Link Track and Edit Selection", "options.link_track_edit"},
      {"mirror", "note", "MID", edit.mirrored_midi, "Mirrored MIDI Editing", "options.mirrored_midi"},
      {"auto", "wave", "Aut", edit.automation_follows_edit, "Automation Follows Edit",
       "options.automation_follows_edit"},
  };
  bool first = true;
  for (const auto& o : options) {
    if (!first) ImGui::SameLine();
    first = false;
    if (icon_button(o.id, o.icon, o.label, 36, 18, o.on, o.hover)) run(app, o.command);
  }
  ImGui::SameLine();
  gui::IdScope az("az");
  // Lit for the focus named "commands" alone; any other value of the string shows the button as
  // off. The description below repeats the same test, so the two must stay alike.
  if (mix::toggle_button(36, 18, "a-z", edit.keyboard_focus == "commands",
                         light ? mix::rgb(62, 116, 180) : mix::rgb(64, 132, 196),
                         "Commands Keyboard Focus (single-key editing)"))
    run(app, "options.keyboard_focus");
  describe_last("a-z", edit.keyboard_focus == "commands");
}

// Paints its texts straight into the draw list; the one part that takes clicks is the main
// counter. `pos` is the position edit_toolbar_ui chose, and both the main and the sub counter show
// it, each in its own format.
void counters(UiApp& app, const model::Session& s, std::int64_t pos, const EditRect& r) {
  const bool light = light_theme();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 green = light ? col(18, 108, 40) : col(104, 220, 120);
  const ImU32 label = light ? col(54, 57, 63) : col(200, 200, 200);
  const ImU32 dim = light ? col(68, 70, 76) : col(150, 150, 152);
  const model::EditState& e = s.edit;
  // Right-aligned, so the last digits hold still as the number grows to the left. The text ends at
  // 162, the triangle spans 166 to 176 and the clickable area ends at 180.
  text_at(dl, FontFamily::Monospace, 26, r.left + 162, r.top + 22, green, s.format_position(pos, e.main_counter),
          Align::Right);
  ImGui::SetCursorScreenPos(ImVec2(r.left, r.top));
  if (ImGui::InvisibleButton("main_counter", ImVec2(180, 44))) ImGui::OpenPopup("main_counter_menu");
  if (ImGui::IsItemHovered()) gui::hover_text("Main counter: click to choose its time format");
  describe_last("Main counter", false);
  icon_at(dl, r.left + 171, r.top + 22, 10, "triangle_down", dim);
  // Places the menu right under the 44-high counter. BeginPopup uses up this position even while
  // the menu is closed, so it does not pass on to the next window opened.
  ImGui::SetNextWindowPos(ImVec2(r.left, r.top + 44));
  if (ImGui::BeginPopup("main_counter_menu")) {
    main_counter_menu_ui(app, e.main_counter);
    ImGui::EndPopup();
  }
  // Saturating, so a selection with extreme ends gives the largest length that fits instead of
  // overflowing.
  const std::int64_t len = platform::sat_sub(e.selection.end, e.selection.start);
  // The length is formatted together with the selection's start, because under a tempo map the
  // same number of samples can be a different number of beats elsewhere in the session.
  const std::string values[] = {
      s.format_position(e.selection.start, e.main_counter), s.format_position(e.selection.end, e.main_counter),
      timebase::format_position_sub(e.selection.start, len, e.main_counter, s.sample_rate, s.tempo, s.frame_rate)};
  const char* labels[] = {"Start", "End", "Length"};
  // The rows sit at 10, 23 and 36 below the top. The dividing line, 21 above the bottom of the
  // 64-high region, is at 43 and so clears the last row.
  for (int i = 0; i < 3; ++i) {
    text_at(dl, FontFamily::Proportional, 11, r.left + 214, r.top + 10 + 13 * i, label, labels[i], Align::Right);
    text_at(dl, FontFamily::Monospace, 11, r.right - 8, r.top + 10 + 13 * i, green, values[i], Align::Right);
  }
  dl->AddLine(ImVec2(r.left + 6, r.bottom - 21), ImVec2(r.right - 6, r.bottom - 21),
              light ? col(188, 191, 196) : col(40, 40, 40));
  text_at(dl, FontFamily::Proportional, 11, r.left + 10, r.bottom - 11, label, "Sub");
  // A session with no sub counter chosen shows samples here, so the line is never left without a
  // value.
  text_at(dl, FontFamily::Monospace, 11, r.left + 150, r.bottom - 11, green,
          s.format_position(pos, e.sub_counter.value_or(timebase::TimeFormat::Samples)), Align::Right);
  const auto* pb = app.playback();
  // Playback may be null, so that is tested before silent() is asked. The saved state is read from
  // the engine itself, not from the snapshot the other texts come from.
  const std::string status = fmt::format("{} · {}", app.engine().is_dirty() ? "modified" : "saved",
                                         !pb ? "no audio engine" : (pb->silent() ? "silent clock" : "audio on"));
  text_at(dl, FontFamily::Proportional, 10, r.right - 8, r.bottom - 11, dim, status, Align::Right);
}

// Shared by the grid and nudge values: `command` tells the menu which of the two it sets. Both
// fields are drawn in the same ID scope, so each needs its own `id` and `popup`; with one popup
// name for both, a click on either would open the same menu.
void value_field(UiApp& app, const char* id, const char* popup, std::string_view command, const std::string& text,
                 std::string_view hover, const EditRect& f) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool light = light_theme();
  text_at(dl, FontFamily::Monospace, 11, f.right - 14, (f.top + f.bottom) / 2, light ? col(18, 108, 40) : col(104, 220, 120),
          text, Align::Right);
  icon_at(dl, f.right - 6, (f.top + f.bottom) / 2, 10, "triangle_down", light ? col(68, 70, 76) : col(150, 150, 152));
  ImGui::SetCursorScreenPos(ImVec2(f.left, f.top));
  if (ImGui::InvisibleButton(id, ImVec2(f.width(), f.height()))) ImGui::OpenPopup(popup);
  if (ImGui::IsItemHovered()) gui::hover_text(hover);
  describe_last(text, false);
  ImGui::SetNextWindowPos(ImVec2(f.left, f.bottom));
  if (ImGui::BeginPopup(popup)) {
    grid_value_menu_ui(app, command);
    ImGui::EndPopup();
  }
}

// Each row is centred on one height: the Grid toggle spans 8 to 24 and its field 6 to 26, both
// around 16, and the Nudge label at 44 is the middle of 34 to 54.
void grid_and_nudge(UiApp& app, const model::EditState& e, const EditRect& r) {
  const bool light = light_theme();
  ImGui::SetCursorScreenPos(ImVec2(r.left + 6, r.top + 8));
  if (toolbar_toggle("grid_lines", 48, 16, "Grid", 11, e.grid_lines, "Show grid lines")) run(app, "view.grid_lines");
  value_field(app, "grid_value", "grid_menu", "view.grid", e.grid.label(), "Grid value: click to choose it",
              EditRect{r.left + 60, r.top + 6, r.right - 4, r.top + 26});
  text_at(ImGui::GetWindowDrawList(), FontFamily::Proportional, 11, r.left + 10, r.top + 44,
          light ? col(54, 57, 63) : col(200, 200, 200), "Nudge");
  value_field(app, "nudge_value", "nudge_menu", "view.nudge", e.nudge.label(), "Nudge value: click to choose it",
              EditRect{r.left + 60, r.top + 34, r.right - 4, r.top + 54});
}

// Loop comes from the session's edit state, while playing and recording are read from the engine's
// transport. The buttons change neither directly; each one runs a command.
void transport_cluster(UiApp& app, const model::EditState& e, const EditRect& r) {
  const bool light = light_theme();
  const auto& t = app.engine().transport();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(ImVec2(r.left + 5, r.top + 5));
  gui::StyleVarScope spacing(ImGuiStyleVar_ItemSpacing, ImVec2(3, 4));
  if (icon_button("loop", "loop", "Loop", 38, 28, e.loop_playback, shortcut_hovers().loop))
    run(app, "options.loop_playback");
  const mix::Color idle = light ? mix::rgb(214, 216, 220) : mix::rgb(58, 58, 60);
  const mix::Color hov = light ? mix::rgb(200, 203, 208) : mix::rgb(78, 78, 80);
  // The record hint, while it shows, takes the place of Record's hover
  // text: the two would share the toolkit's one tooltip.
  const bool record_hint = [&] {
    // Shows the hint for less than 4.0 after its time: one made at 10.0 still shows at 13.9 and is
    // gone at 14.0. Without a frame time there is nothing to compare with, so it stays hidden. As
    // soon as some track is armed for recording it goes too, whatever its age.
    if (!app.record_hint || !app.last_frame_time || !(*app.last_frame_time - app.record_hint->first < 4.0)) return false;
    const auto& tracks = app.engine().session().tracks;
    return std::none_of(tracks.begin(), tracks.end(), [](const auto& tr) { return tr.mixer.record_arm; });
  }();
  // `id` is also the name of the icon painted below, so renaming a button changes its picture. The
  // call starts with SameLine and therefore has to follow another button of the row, here Loop.
  // While a button is active its fill wins over the hover fill.
  auto big = [&](const char* id, const char* text, const char* hover, mix::Color active_fill, bool active, ImU32 glyph) {
    ImGui::SameLine();
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(38, 28));
    const bool h = ImGui::IsItemHovered();
    describe_last(text, active);
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    mix::paint_bevel_rect(dl, mix::Rect{lo.x, lo.y, hi.x, hi.y}, ImGui::IsItemActive(), active ? active_fill : (h ? hov : idle));
    // The icon fills the button inset by 5.
    icon_in(dl, mix::Rect{lo.x + 5, lo.y + 5, hi.x - 5, hi.y - 5}, id, glyph);
    if (h && hover != nullptr) ImGui::SetTooltip("%s", hover);
    return clicked;
  };
  const ImU32 accent = light ? col(62, 116, 180) : col(64, 132, 196);
  const ImU32 text_col = light ? col(24, 25, 28) : col(214, 214, 214);
  // Stop is never passed as active. A halted transport shows in the icon instead, which takes the
  // accent colour while nothing plays.
  if (big("stop", "Stop", "Stop (Space)", idle, false, t.playing ? text_col : accent)) run(app, "transport.stop");
  if (big("play", "Play", "Play (Space)", mix::rgb(40, 90, 50), t.playing,
          t.playing ? col(120, 255, 140) : (light ? col(18, 108, 40) : col(104, 220, 120))))
    run(app, "transport.play");
  if (big("record", "Record", record_hint ? nullptr : shortcut_hovers().record.c_str(), mix::rgb(110, 30, 30),
          t.recording, light ? col(190, 42, 38) : col(214, 52, 46)))
    run(app, "transport.record");
  // Read while Record is still the last item; the hint's text below becomes an item of its own.
  const ImVec2 rec_lo = ImGui::GetItemRectMin();
  if (record_hint) {
    // Under the button, moved left as far as the whole text needs to stay
    // on screen (the button sits near the window's right edge).
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float width = ImGui::CalcTextSize(app.record_hint->second.c_str()).x + ImGui::GetStyle().WindowPadding.x * 2.0f;
    // In a viewport from 0 to 1000, a hint 300 wide under a button at 900 starts at 700. One 1200
    // wide would come out at -200, and the outer max holds it at 0, so that its beginning can be
    // read.
    ImGui::SetNextWindowPos(ImVec2(std::max(vp->Pos.x, std::min(rec_lo.x, vp->Pos.x + vp->Size.x - width)), r.bottom));
    tooltip_without_delay();
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(app.record_hint->second.c_str());
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetID("record_hint"), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::Label, true, app.record_hint->second, std::nullopt}; });
    ImGui::EndTooltip();
  }
  // Below the first row's 28 points and the gap of 4. The four buttons are 38 wide like those
  // above, so they line up under Loop, Stop, Play and Record.
  ImGui::SetCursorScreenPos(ImVec2(r.left + 5, r.top + 5 + 28 + 4));
  if (icon_button("rtz", "rtz", "|<", 38, 22, false, "Return to Zero (Home)")) run(app, "transport.rtz");
  ImGui::SameLine();
  if (icon_button("rewind", "rewind", "<<", 38, 22, false, "Rewind")) run(app, "transport.rewind");
  ImGui::SameLine();
  if (icon_button("ffwd", "ffwd", ">>", 38, 22, false, "Fast Forward")) run(app, "transport.fast_forward");
  ImGui::SameLine();
  if (icon_button("end", "end", ">|", 38, 22, false, "Go to End (End)")) run(app, "transport.go_to_end");
}

void meter_tempo(UiApp& app, const model::Session& s, std::int64_t pos, const EditRect& r) {
  const bool light = light_theme();
  const model::EditState& e = s.edit;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 green = light ? col(18, 108, 40) : col(104, 220, 120);
  const ImU32 label = light ? col(54, 57, 63) : col(200, 200, 200);
  ImGui::SetCursorScreenPos(ImVec2(r.left + 6, r.top + 6));
  if (toolbar_toggle("countoff", 64, 15, "Count Off", 10, e.countoff, "Count bars in before recording starts"))
    run(app, "options.countoff");
  text_at(dl, FontFamily::Monospace, 11, r.right - 8, r.top + 13.5f, green, fmt::format("{} bars", e.countoff_bars),
          Align::Right);
  // Looked up once and used throughout, so the meter, the tempo and the event an edit is sent to
  // all belong to the same position.
  const TempoShown shown = tempo_shown_at(s, pos);
  text_at(dl, FontFamily::Proportional, 11, r.left + 70, r.top + 32, label, "Meter", Align::Right);
  text_at(dl, FontFamily::Proportional, 11, r.left + 70, r.top + 48, label, "Tempo", Align::Right);
  text_at(dl, FontFamily::Monospace, 11, r.right - 8, r.top + 32, green, fmt::format("{}/{}", shown.num, shown.den),
          Align::Right);
  // Tempo field: drags apply at once, merged into one step per drag; a
  // typed value is sent once, on Enter or when the field loses focus.
  double bpm = shown.bpm;
  const std::string text = fmt::format("{:.4f}", bpm);
  // The field draws its text in the face it is measured with: monospace 11.
  const SizedFont mono = sized_font(FontFamily::Monospace, 11.0f, text);
  if (mono.font) ImGui::PushFont(mono.font);
  // Measured with the field's own font already pushed. The extra 8 is the side padding of 4 twice:
  // the field ends 4 from the region's edge and its text 8 from it, in line with the values above.
  const float w = ImGui::CalcTextSize(text.c_str()).x + 8;
  ImGui::SetCursorScreenPos(ImVec2(r.right - 4 - w, r.top + 48 - 8));
  ImGui::SetNextItemWidth(w);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(green));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(light ? col(118, 121, 127) : col(50, 50, 50)));
  // Pads the field to 16 high around the pushed font: at 11 points that is 2.5 above and below.
  // Together with the start 8 above the row's centre this keeps it centred; a font over 16 gets no
  // padding instead of a negative one.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, std::max(0.0f, (16.0f - ImGui::GetFontSize()) / 2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  const double speed = ImGui::GetIO().KeyShift ? 0.01 : 0.1;
  // Edits the local copy `bpm`. The session's tempo changes only through `send`, so what is typed
  // and not yet sent leaves it alone.
  const bool changed = DragField(bpm).range(5, 1000).speed(speed).decimals(4).show("##tempo");
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  if (mono.font) ImGui::PopFont();
  // Taken before the Click button becomes the last item. The key derived from it below keeps this
  // field's pending number apart from anything stored under the plain ID.
  const ImGuiID field = ImGui::GetItemID();
  describe_last("Tempo", false);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Drag to change the tempo (Shift: fine steps), or click to type it");
  const ImGuiID pending_key = field ^ 0x7e3u;
  const bool typing = ImGui::TempInputIsActive(field);
  // Repeats the field's limits for a value that comes by way of the widget memory: 1200 is sent as
  // 1000. A value that is not finite is sent as null, since JSON has no number for it. The command
  // names the start of the tempo event in force, not the current position.
  auto send = [&](double value) {
    const Json v = std::isfinite(value) ? Json(std::clamp(value, 5.0, 1000.0)) : Json(nullptr);
    app.run_merged("event.tempo", Json{{"bpm", v}, {"at", shown.at}}, "toolbar_tempo");
  };
  // A half-typed number is only put aside: on the way to 140 the field passes through 14, which
  // must not reach the session. A drag has no such in-between meaning and is sent as it moves.
  if (changed && typing) app.widget_memory.insert<double>(pending_key, bpm);
  else if (changed) send(bpm);
  // Runs once, when a drag or a typed edit ends, and must come before another item is submitted.
  // The pending value is removed before it is sent, so the next edit cannot send it again. After a
  // drag there is none, and only the gesture is ended, which keeps the next drag from joining this
  // one.
  if (ImGui::IsItemDeactivated()) {
    if (auto pending = app.widget_memory.get<double>(pending_key)) {
      app.widget_memory.remove<double>(pending_key);
      send(*pending);
    }
    app.end_gesture();
  }
  icon_at(dl, r.left + 82, r.top + 48, 13, "note", green);
  // Click icon.
  const ImVec2 c(r.left + 6, r.top + 40);
  icon_in(dl, mix::Rect{c.x, c.y, c.x + 18, c.y + 18}, "click", e.click ? green : (light ? col(68, 70, 76) : col(150, 150, 152)));
  ImGui::SetCursorScreenPos(c);
  if (ImGui::InvisibleButton("click", ImVec2(18, 18))) run(app, "options.click");
  describe_last("Click", e.click);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Click");
}

}  // namespace

// Finds the tempo and the meter in force at `pos`, which counts as 0 when negative. Each search
// starts from the first event, so a position before it still gets an answer, and an empty list
// leaves the defaults of TempoShown in place.
TempoShown tempo_shown_at(const model::Session& s, std::int64_t pos) {
  TempoShown out;
  const auto& map = s.tempo;
  const std::int64_t tick = timebase::sample_to_tick(map, std::max<std::int64_t>(pos, 0), s.sample_rate);
  if (!map.tempos.empty()) {
    // The last event at or before the tick wins, which relies on the list being in tick order:
    // with events at 0, 960 and 1920, tick 1000 takes the one at 960.
    const timebase::TempoEvent* ev = &map.tempos.front();
    for (const auto& t : map.tempos)
      if (t.tick <= tick) ev = &t;
    out.bpm = ev->bpm;
    out.tick = ev->tick;
  }
  if (!map.meters.empty()) {
    const timebase::MeterEvent* m = &map.meters.front();
    for (const auto& t : map.meters)
      if (t.tick <= tick) m = &t;
    out.num = m->numerator;
    out.den = m->denominator;
  }
  // Converts the tick of the tempo event, not of the meter, so `at` is the sample where the shown
  // tempo begins. The tempo field sends its edits there.
  out.at = timebase::tick_to_sample(map, out.tick, s.sample_rate);
  return out;
}

// Adds up the row exactly as region() steps through it: a gap first, then each region and the gap
// after it. With a widest mode label of 50 that makes 1490.
float edit_toolbar_row_width() {
  float w = kRowGap;
  for (const ToolbarRegion& r : toolbar_regions()) w += r.w + kRowGap;
  return w;
}

// Holds one snapshot for the whole frame, so the session and edit state the clusters read stay the
// same while their clicks run commands. The results of those commands show from the next snapshot
// on.
void edit_toolbar_ui(UiApp& app) {
  const auto ref = app.engine().snapshot();
  const model::Session& s = *ref;
  const model::EditState& e = s.edit;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto& t = app.engine().transport();
  // While stopped, the counters and the tempo follow the start of the edit selection, not the
  // place where playback ended.
  const std::int64_t pos = t.playing ? t.position : e.selection.start;
  const float panel_h = kEditToolbarHeight;
  // 8 points of space first; the row moves with the toolbar's scroll area.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + kRowGap, ImGui::GetWindowPos().y));
  const std::array<ToolbarRegion, 8> row = toolbar_regions();
  std::array<EditRect, 8> at{};
  // Every region is framed before a cluster is drawn, because region() reads the cursor for its
  // left edge and the clusters move it about.
  for (std::size_t i = 0; i < row.size(); ++i) at[i] = region(dl, row[i].w, row[i].h, row[i].look, panel_h);
  const auto& [modes, zoom, tools, counter, grid, transport, meter, out] = at;
  // The end of the row, past the last gap; it has to be kept now, before the clusters move the
  // cursor.
  const ImVec2 end = ImGui::GetCursorScreenPos();
  edit_modes(app, e, modes);
  zoom_cluster(app, zoom);
  tool_cluster(app, e, tools);
  counters(app, s, pos, counter);
  grid_and_nudge(app, e, grid);
  transport_cluster(app, e, transport);
  meter_tempo(app, s, pos, meter);
  // Output meter: the main output's two channels.
  const MeterState& m = app.master_meter;
  // Two bars of 10 in the 26-wide region, with 2 between and beside them. Both get the same
  // clipped flag, so clipping shows on the pair and does not tell which channel it was.
  mix::level_meter(dl, mix::Rect{out.left + 2, out.top, out.left + 12, out.bottom}, m.peak_l, m.hold_l, m.clipped);
  mix::level_meter(dl, mix::Rect{out.left + 14, out.top, out.left + 24, out.bottom}, m.peak_r, m.hold_r, m.clipped);
  // Lets the toolbar's scroll area know the row's width.
  ImGui::SetCursorScreenPos(ImVec2(end.x, ImGui::GetWindowPos().y));
  // The one-point item at the row's end makes the toolkit count the full width as content; the
  // clusters leave the cursor elsewhere.
  ImGui::Dummy(ImVec2(1, 1));
}

}  // namespace ostrel::ui_shell
