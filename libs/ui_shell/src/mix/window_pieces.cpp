/*
 * Draws the menu bar with its title, small text labels, the bounce progress row, the clip list and
 * the video info line. The pieces take their text from the session or their arguments at each call
 * and keep no state of their own. Most of them also report what they drew, with its rectangle,
 * through `describe_widget`. Input leaves by the menus, by a command run on the app, by a drag
 * payload or by a flag the caller passed in.
 */
#include "ostrel/ui_shell/mix/window_pieces.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../menus/menu_widgets.hpp"
#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit/video_bodies.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"
#include "text_fit.hpp"

namespace ostrel::ui_shell::mix {

// While the Mix view has a window of its own the main window is named Edit, whatever `window`
// says. A changed session "Song" reads "Song *  —  Mix" with `window` at Mix, and "Song *  —
// Edit" once the Mix is separate.
std::string top_bar_title(std::string_view session_name, bool dirty, bool mix_separate, MainWindow window) {
  const bool edit = mix_separate || window == MainWindow::Edit;
  return fmt::format("{}{}  \u2014  {}", session_name, dirty ? " *" : "", edit ? "Edit" : "Mix");
}

void top_bar_ui(UiApp& app, Color title_colour) {
  const ImVec4 dim = ImGui::ColorConvertU32ToFloat4(to_im(title_colour));
  if (gui::MenuScope m{"Varnel"}) app_menu_ui(app);
  const auto bindings = menu_command_bindings();
  const auto tree = build_menu_tree();
  for (const auto& top : tree) {
    // The path keeps the ids of two menus with the same label apart.
    gui::IdScope id(top.path.c_str());
    // The title's place, as the menu bar lays it out: half an item spacing in, as wide as its text.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float x = at.x + std::floor(ImGui::GetStyle().ItemSpacing.x * 0.5f);
    const WidgetRect title{x, at.y, x + ImGui::CalcTextSize(top.label.c_str()).x, at.y + ImGui::GetTextLineHeight()};
    // Described before the menu is opened, since an open menu becomes the current window, with its
    // own id stack and cursor.
    describe_widget(ImGui::GetID(top.label.c_str()), title,
                    [&] { return WidgetDescription{WidgetKind::Button, true, top.label, std::nullopt}; });
    if (gui::MenuScope m{top.label.c_str()}) top_menu_ui(top, app, bindings, dim);
  }
  const std::string title = top_bar_title(app.engine().session().name, app.engine().is_dirty(),
                                          app.ui_state.mix_separate, app.ui_state.window);
  // The title goes through "%s" because a session name may hold percent signs, which would be read
  // as formatting.
  ImGui::TextColored(dim, "%s", title.c_str());
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{WidgetKind::Label, true, title, std::nullopt}; });
}

void route_label_ui(UiApp& app, const model::Route& route) {
  const std::string text = route_label(app.engine().session(), route);
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::value_green.get())), "%s", text.c_str());
}

// Measures the same converted text in the same font and size as `shortcut_label_ui` draws, so the
// two have to change together.
float shortcut_label_width(std::string_view shortcut) {
  return text_size(FontFamily::Proportional, 10.0f, shown_shortcut_text(shortcut)).x;
}

void shortcut_label_ui(std::string_view shortcut, Color colour) {
  const std::string text = shown_shortcut_text(shortcut);
  const ImVec2 size = text_size(FontFamily::Proportional, 10.0f, text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Drawing on the draw list takes up no room in the layout, so the dummy item reserves it. The
  // position is read before, as the dummy moves the cursor on.
  ImGui::Dummy(size);
  draw_text(ImGui::GetWindowDrawList(), FontFamily::Proportional, 10.0f, at, colour, text);
}

std::string progress_percent_text(double fraction) {
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return fmt::format("{:.0f}%", std::round(f * 100.0));
}

// `cancel` is only ever set here, so resetting it is up to the caller.
void bounce_progress_row_ui(bool& cancel, const engine::BounceJob& job) {
  if (ImGui::Button("Cancel")) cancel = true;
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [] { return WidgetDescription{WidgetKind::Button, true, "Cancel", std::nullopt}; });
  ImGui::SameLine();
  const std::string text = progress_percent_text(bounce_progress_fraction(job));
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::text.get())), "%s", text.c_str());
}

// Draws the rows from `first` up to but not including `last`, so a long list can be drawn just
// where it is visible. The cursor must stand where row 0 belongs, even when `first` is larger,
// because each row is placed by its index: with a row height of 18 and a spacing of 4, row 10
// starts 220 points below it.
void clip_list_rows_ui(UiApp& app, const model::Session& session, std::span<const ClipListRef> rows,
                       std::size_t first, std::size_t last, float row_height, Color selection_fill,
                       Color text_colour) {
  const float pitch = row_height + ImGui::GetStyle().ItemSpacing.y;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  last = std::min(last, rows.size());
  for (std::size_t i = first; i < last; ++i) {
    const auto row = clip_list_row(session, rows[i]);
    // A row without data leaves its place empty; the rows after it do not move up.
    if (!row) continue;
    gui::IdScope scope(static_cast<int>(i));
    const ImVec2 p(origin.x, origin.y + pitch * static_cast<float>(i));
    const ImVec2 q(p.x + w, p.y + row_height);
    ImGui::SetCursorScreenPos(p);
    // The hover test, the popup and the drag source below all refer to the last item, so this
    // button has to stay the last one before them.
    const bool clicked = ImGui::InvisibleButton("row", ImVec2(w, row_height));
    const bool hovered = ImGui::IsItemHovered();
    describe_widget(ImGui::GetItemID(), WidgetRect{p.x, p.y, q.x, q.y},
                    [&] { return track_row_description(row->label, row->selected); });
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (row->selected) dl->AddRectFilled(p, q, to_im(selection_fill));
    const Color swatch = rgb(row->color.r, row->color.g, row->color.b);
    dl->AddRectFilled(ImVec2(p.x + 6, p.y + 4), ImVec2(p.x + 15, p.y + 13), to_im(swatch), 1.0f);
    const bool source = row->kind == ClipListRef::Kind::Source;
    const FontFamily family = source ? FontFamily::Bold : FontFamily::Proportional;
    // A name wider than the row ends in "…", whole on hover.
    const FittedText name = fit_text(family, 11.0f, row->label, std::max(w - 26.0f, 1.0f));
    // The name starts 22 points in and was fitted to 26 less than the row, which leaves 4 at the
    // right: in a 200-point row it has 174 points and ends by 196.
    draw_text_aligned(dl, family, 11.0f, ImVec2(p.x + 22, p.y + row_height / 2), 0.0f, 0.5f, text_colour, name.shown);
    // No hover text while the row is pressed or dragged.
    hover_whole_text(name, row->label, hovered && !ImGui::IsItemActive());
    if (clicked) {
      // The selection goes through the command with a list of one id, under "sources" or "clips"
      // by the kind of row.
      const nlohmann::json params{{source ? "sources" : "clips", nlohmann::json::array({row->id})}};
      (void)app.run_command("edit.select", params);
    }
    if (ImGui::BeginPopupContextItem("clip_row_menu")) {
      clip_list_row_menu(app, source, row->id);
      ImGui::EndPopup();
    }
    // Clips stop here: only sources can be dragged.
    if (!source) continue;
    // The toolkit has no grab hands: the pointing hand offers the drag, the
    // move cursor shows it running.
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
      const std::uint64_t id = row->id;
      // The toolkit copies the payload's bytes, so a local is enough. A drop target has to read
      // them as a 64-bit id.
      ImGui::SetDragDropPayload("ostrel-source", &id, sizeof id);
      ImGui::TextUnformatted(row->label.c_str());
      ImGui::EndDragDropSource();
    } else if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
  }
}

void video_info_line_ui(bool& burn_in, const std::optional<VideoAt>& shown, const VideoView& view) {
  const char* label = "Timecode burn-in";
  drag_toggle_checkbox(label, burn_in);
  {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Read after the checkbox has run, so the description holds the state as just toggled.
    describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::CheckBox, true, label, burn_in}; });
  }
  ImGui::SameLine();
  const std::string info = video_info_text(shown, view);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  // A long file name or failure is cut to the row with an ellipsis and shown
  // whole on hover.
  const FittedText fitted = fit_text(FontFamily::Proportional, 10.5f, info, ImGui::GetContentRegionAvail().x);
  const ImVec2 size = text_size(FontFamily::Proportional, 10.5f, fitted.shown);
  // At least one point wide and a full frame high, so the line keeps its height even when there is
  // no text. It is also the item the hover test below asks about.
  ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), h));
  if (info.empty()) return;
  draw_text_aligned(ImGui::GetWindowDrawList(), FontFamily::Proportional, 10.5f, ImVec2(p.x, p.y + h / 2), 0.0f,
                    0.5f, rgb(150, 150, 150), fitted.shown);
  hover_whole_text(fitted, info, ImGui::IsItemHovered());
  // A dummy item has no id, so one is made from a fixed name. The description carries the whole
  // text, while its rectangle covers just the part shown.
  describe_widget(ImGui::GetID("video_info"), WidgetRect{p.x, p.y, p.x + size.x, p.y + h},
                  [&] { return WidgetDescription{WidgetKind::Label, true, info, std::nullopt}; });
}

}  // namespace ostrel::ui_shell::mix
