#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

// One entry of the command listing, owning its texts.
struct CommandInfo {
  std::string id;
  std::string label;
  std::vector<std::string> menu;
  std::string params;
  std::optional<std::string> shortcut;
  std::optional<std::string> disabled_reason;
  bool enabled = true;

  static CommandInfo make(const CommandSpec& spec, const Engine& engine);
};

Json command_info_to_json(const CommandInfo& info);
Json command_infos_to_json(std::span<const CommandInfo> infos);

// The listing as `engine.commands` returns it: every command in registry
// order whose id, or lower-cased label, contains the lower-cased `filter`
// (a non-text filter counts as none).
Json list_commands(const Engine& engine, const Json& params);

}  // namespace ostrel::engine
