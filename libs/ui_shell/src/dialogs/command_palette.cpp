// The command palette: type part of a name, move with the arrows, run with
// Enter or a click; the choice goes through the menu entry.
#include "ostrel/ui_shell/command_palette.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "../text_field.hpp"
#include "dialog_widgets.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/list_orders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr std::size_t kMaxRows = 14;
constexpr const char* kPaletteWindow = "Search###command_palette";
constexpr const char* kQueryField = "##palette_query";

// The text as code points (an invalid byte stands for itself).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = platform::utf8_sequence_length(s, i);
    if (n == 0) {
      out += static_cast<unsigned char>(s[i++]);
      continue;
    }
    char32_t c = static_cast<unsigned char>(s[i]);
    if (n > 1) {
      c &= 0x7F >> n;
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out += c;
    i += n;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool pressed(const GuiContext& ctx, Key key) {
  return std::any_of(ctx.frame_events().begin(), ctx.frame_events().end(),
                     [&](const InputEvent& e) { return e.kind == InputEvent::Kind::Key && e.key == key && e.pressed; });
}

}  // namespace

std::vector<PaletteEntry> palette_entries() {
  std::vector<PaletteEntry> out = palette_entries_from_registry();
  for (const auto& c : UI_COMMANDS)
    out.push_back(PaletteEntry{std::string(c.id), std::string(c.label), replace_all(std::string(c.menu), " > ", " \u203a "),
                               c.shortcut ? std::string(*c.shortcut) : std::string()});
  return out;
}

std::optional<std::int32_t> palette_match_score(std::string_view query, const PaletteEntry& entry) {
  if (query.empty()) return 0;
  // The full Unicode lower-case mapping (ß stays, final sigma is ς).
  const std::string hay = lowercase_text(entry.label + " " + entry.breadcrumb + " " + entry.id);
  const std::string q = lowercase_text(query);
  if (const auto at = hay.find(q); at != std::string::npos) {
    if (at >= (std::size_t{1} << 31)) return 1;
    return static_cast<std::int32_t>(1000 - static_cast<std::int64_t>(at));
  }
  const std::u32string h = code_points(hay), qs = code_points(q);
  std::size_t pos = 0;
  std::int64_t skipped = 0;
  for (char32_t c : qs) {
    while (pos < h.size() && h[pos] != c) {
      ++pos;
      ++skipped;
    }
    if (pos == h.size()) return std::nullopt;
    ++pos;
  }
  return static_cast<std::int32_t>(500 - skipped);
}

std::vector<std::pair<PaletteEntry, std::int32_t>> palette_rows(std::string_view query,
                                                                const std::vector<PaletteEntry>& entries) {
  std::vector<std::pair<PaletteEntry, std::int32_t>> out;
  for (const auto& e : entries)
    if (auto score = palette_match_score(query, e)) out.emplace_back(e, *score);
  if (out.size() > 1) {
    std::vector<PaletteScore> scores;
    scores.reserve(out.size());
    for (const auto& [entry, score] : out) scores.push_back(PaletteScore{score, entry.label});
    std::vector<std::pair<PaletteEntry, std::int32_t>> ordered;
    for (std::size_t i : order_palette_results(scores)) {
      if (ordered.size() == kMaxRows) break;
      ordered.push_back(out[i]);
    }
    return ordered;
  }
  return out;
}

std::size_t palette_next_index(std::size_t index, std::size_t count, bool down, bool up) {
  if (down) index = count == 0 ? 0 : std::min(index + 1, count - 1);
  if (up && index > 0) --index;
  return count == 0 ? 0 : std::min(index, count - 1);
}

void close_command_palette(UiApp& app) {
  app.ui_state.show_search = false;
  app.palette_query.clear();
  app.palette_index = 0;
  // Its field, still holding the keys when the palette opens again before a
  // frame is drawn, would keep the old text in the toolkit's own copy.
  if (ImGui::GetCurrentContext() == nullptr) return;
  if (ImGuiWindow* w = ImGui::FindWindowByName(kPaletteWindow); w && ImGui::GetActiveID() == w->GetID(kQueryField))
    ImGui::ClearActiveID();
}

void command_palette_ui(UiApp& app, GuiContext& ctx, InputWindow in) {
  // Closed some other way (`ui.set`): what it held goes all the same.
  if (!app.ui_state.show_search) {
    if (!app.palette_query.empty() || app.palette_index != 0) close_command_palette(app);
    return;
  }
  // Drawn, and given its keys, by the native window it was opened from.
  if (app.floating_window_host(window_key(&UiState::show_search)) != in) return;
  const bool escape = pressed(ctx, Key::Escape);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + 90.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(560, 380), ImGuiCond_Always);
  std::optional<std::string> chosen;
  if (ImGui::Begin(kPaletteWindow, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
    ImFont* mono = font_of(FontFamily::Monospace);
    if (mono) ImGui::PushFont(mono);
    // The field asks for the keys every frame (a request lands a frame
    // later), except while the pointer is pressed or a row of the palette
    // is in use: a request landing between press and release would take
    // the click from the row.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool row_in_use =
        g.ActiveId != 0 && g.ActiveIdWindow == ImGui::GetCurrentWindow() && g.ActiveId != ImGui::GetID(kQueryField);
    if (!row_in_use && !ImGui::IsAnyMouseDown()) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(-1);
    std::string& query = app.palette_query;
    gui::input_text_with_hint(kQueryField, "Search commands\u2026", query);
    if (mono) ImGui::PopFont();
    describe_last_item(WidgetKind::TextEdit, query);
    const auto rows = palette_rows(trimmed(query), palette_entries());
    app.palette_index =
        palette_next_index(app.palette_index, rows.size(), pressed(ctx, Key::ArrowDown), pressed(ctx, Key::ArrowUp));
    ImGui::Separator();
    const ImVec4 dim = light_theme() ? ImVec4(68 / 255.f, 70 / 255.f, 76 / 255.f, 1) : ImVec4(150 / 255.f, 150 / 255.f, 152 / 255.f, 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PaletteEntry& e = rows[i].first;
      ImGui::PushID(static_cast<int>(i));
      const bool selected = i == app.palette_index;
      if (ImGui::Selectable(e.label.c_str(), selected, 0, ImGui::CalcTextSize(e.label.c_str()))) chosen = e.id;
      describe_last_item(WidgetKind::SelectableLabel, e.label, true, selected);
      ImGui::SameLine();
      ImGui::TextColored(dim, "%s", e.breadcrumb.c_str());
      if (!e.shortcut.empty()) {
        // Right-aligned, measured in the font it is drawn in, so that its end
        // stays inside the window.
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - mix::shortcut_label_width(e.shortcut));
        const auto ch = [](float v) { return static_cast<std::uint8_t>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); };
        mix::shortcut_label_ui(e.shortcut, mix::rgb(ch(dim.x), ch(dim.y), ch(dim.z)));
      }
      ImGui::PopID();
    }
    if (!chosen && pressed(ctx, Key::Enter) && app.palette_index < rows.size()) chosen = rows[app.palette_index].first.id;
  }
  ImGui::End();
  if (!chosen && !escape) return;
  close_command_palette(app);
  if (chosen) {
    const auto entries = palette_entries();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const PaletteEntry& e) { return e.id == *chosen; });
    const std::string path = it == entries.end() ? std::string() : replace_all(it->breadcrumb, " \u203a ", " > ");
    invoke_menu_command(app, *chosen, path);
  }
}

}  // namespace ostrel::ui_shell
