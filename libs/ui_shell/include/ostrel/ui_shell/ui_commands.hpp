#pragma once
// The GUI's own commands (windows, views, UI settings), answered before the
// engine sees a command id.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::ui_shell {

class UiApp;

struct UiCommandSpec {
  std::string_view id;
  std::string_view label;
  std::string_view menu;                     // "" when the command has no menu item
  std::optional<std::string_view> shortcut;
};

extern const std::array<UiCommandSpec, 67> UI_COMMANDS;

struct UiCommandOutcome {
  enum class Kind { Value, Error, NotUiCommand };
  Kind kind = Kind::NotUiCommand;
  std::shared_ptr<nlohmann::json> value;
  std::string error;
};

UiCommandOutcome handle_ui_command(UiApp& app, std::string_view id, const nlohmann::json& params);
// Sets the flag from {"value": bool}, else inverts it; returns {"value": flag}.
nlohmann::json toggle_flag_param(const nlohmann::json& params, bool& flag);

}  // namespace ostrel::ui_shell
