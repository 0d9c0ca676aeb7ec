// Menu bodies made at run time: the track context menu's folder, height and
// colour submenus, the plug-in parameter views, and Open Recent.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

const std::array<std::string_view, 7> TRACK_HEIGHT_MENU{"micro", "mini", "small", "medium", "large", "jumbo", "extreme"};

namespace {

Json id_array(std::span<const std::uint64_t> ids) {
  Json out = Json::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

}  // namespace

std::string plugin_param_view(std::size_t slot, std::string_view param_id) {
  return fmt::format("plugin:{}:{}", static_cast<char>('a' + std::min<std::size_t>(slot, 25)), param_id);
}

std::string recent_session_label(std::string_view path) {
  // Only "/" separates folders: a backslash is an ordinary character of a
  // file name here.
  const auto cut = path.rfind('/');
  const std::string_view file = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const std::string_view dir = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
  const auto dot = file.rfind('.');
  // ".x" is all stem, and ".." is its own stem.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 || file == ".." ? file : file.substr(0, dot);
  const std::string_view main = platform::is_valid_utf8(stem) ? stem : path;
  const auto dcut = dir.rfind('/');
  const std::string_view folder = dcut == std::string_view::npos ? dir : dir.substr(dcut + 1);
  if (folder.empty() || !platform::is_valid_utf8(folder)) return std::string(main);
  return fmt::format("{}  —  {}", main, folder);
}

std::vector<bool> recent_paths_exist(std::span<const std::string> paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  // The path itself is asked: a link reads as absent even when its target
  // is a session file.
  for (const auto& p : paths) {
    struct stat st {};
    out.push_back(::lstat(platform::path_from_stored_text(p).c_str(), &st) == 0 && S_ISREG(st.st_mode));
  }
  return out;
}

const std::vector<bool>& recent_exists_flags(std::optional<RecentCheck>& cache, std::span<const std::string> paths,
                                             double now) {
  const bool same = cache && std::equal(cache->paths.begin(), cache->paths.end(), paths.begin(), paths.end());
  if (!same || !(now - cache->time <= 3.0)) {
    cache = RecentCheck{std::vector<std::string>(paths.begin(), paths.end()), now, recent_paths_exist(paths)};
  }
  return cache->exists;
}

void move_to_folder_menu_ui(std::span<const std::pair<std::uint64_t, std::string>> folders, UiApp& app,
                            std::span<const std::uint64_t> tracks) {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    gui::IdScope id(static_cast<int>(i));
    if (gui::menu_item(folders[i].second.c_str()))
      (void)app.run_command("track.move_to_folder", Json{{"tracks", id_array(tracks)}, {"folder", folders[i].first}});
  }
}

void track_height_menu_ui(std::span<const std::uint64_t> tracks, UiApp& app) {
  for (std::string_view height : TRACK_HEIGHT_MENU) {
    if (!gui::menu_item(std::string(height).c_str())) continue;
    const ImGuiIO& io = ImGui::GetIO();
    auto targets = target_track_ids(tracks, io.KeyAlt, io.KeyShift, app.engine().session());
    (void)app.run_command("track.height", Json{{"tracks", id_array(targets)}, {"height", height}});
  }
}

void track_color_menu_ui(UiApp& app, std::span<const std::uint64_t> tracks) {
  for (std::size_t i = 0; i < model::TRACK_PALETTE.size(); ++i) {
    const auto& c = model::TRACK_PALETTE[i];
    gui::IdScope id(static_cast<int>(i));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("swatch", ImVec2(120.0f, 14.0f));
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + 120.0f, at.y + 14.0f), IM_COL32(c.r, c.g, c.b, 255), 2.0f);
    if (clicked) {
      (void)app.run_command("track.color", Json{{"tracks", id_array(tracks)}, {"color", i}});
      ImGui::CloseCurrentPopup();
    }
  }
}

void plugin_param_view_menu_ui(const dsp::PluginDescriptor& descriptor, std::size_t slot, UiApp& app,
                               std::uint64_t track) {
  for (std::size_t i = 0; i < descriptor.params.size(); ++i) {
    const auto& p = descriptor.params[i];
    gui::IdScope id(static_cast<int>(i));
    if (gui::menu_item(std::string(p.name).c_str()))
      (void)app.run_command("track.view", Json{{"track", track}, {"view", plugin_param_view(slot, p.id)}});
  }
}

void open_recent_menu_ui(UiApp& app) {
  if (app.ui_state.recent_sessions.empty()) {
    (void)gui::menu_item("No Recent Sessions", nullptr, false);
    return;
  }
  // A copy: the flags and the list stay in step while commands run below.
  const std::vector<std::string> paths = app.ui_state.recent_sessions;
  const std::vector<bool> exists = recent_exists_flags(app.recent_check, paths, ImGui::GetTime());
  std::optional<std::string> chosen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool present = i < exists.size() && exists[i];
    // Stored paths are shown with U+FFFD in place of bytes that are not UTF-8.
    const std::string shown = platform::shown_stored_path(paths[i]);
    std::string label = recent_session_label(shown);
    note_user_text(shown);  // file names shown: the font atlas holds their characters
    if (!present) label = fmt::format("{}  (missing)", label);
    // Ids by position: two sessions of one name in folders of one name
    // share a label, and a click must open the one clicked.
    gui::IdScope id(static_cast<int>(i));
    if (gui::menu_item(label.c_str(), nullptr, present)) chosen = paths[i];
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      if (present) ImGui::SetTooltip("%s", shown.c_str());
      else ImGui::SetTooltip("%s\nnot found", shown.c_str());
    }
  }
  ImGui::Separator();
  if (gui::menu_item("Clear Recent")) {
    app.ui_state.recent_sessions.clear();
    app.settings_changed = true;
    ImGui::CloseCurrentPopup();
  }
  if (!chosen) return;
  ImGui::CloseCurrentPopup();
  const Json params{{"path", *chosen}};
  if (app.confirm_unsaved_changes("session.open", params)) return;
  app.run_command(
      "session.open", params,
      [path = platform::shown_stored_path(*chosen)](UiApp& a, const CommandOutcome& opened) {
        if (opened) return;
        platform::log_warn("ostrel_ui_shell::recent", fmt::format("{}: {}", path, opened.error()));
        a.ui_state.status = fmt::format("Could not open {}: {}", path, opened.error());
      },
      false);
}

}  // namespace ostrel::ui_shell
