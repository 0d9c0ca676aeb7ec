#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;
using CommandResult = tl::expected<Json, CommandError>;

// Success, or the reason a command cannot run now.
using Availability = tl::expected<void, std::string>;
using AvailableFn = Availability (*)(const Engine&);
using HandlerFn = CommandResult (*)(Engine&, const Json&);

// One registered command: constant texts, its availability check, its
// handler and how the dispatcher treats it.
struct CommandSpec {
  std::optional<std::string_view> shortcut;
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> menu;  // top-level menu first; empty when in no menu
  std::string_view params;
  AvailableFn available = nullptr;
  HandlerFn handler = nullptr;
  bool journaled = false;
  bool undoable = false;
  bool viewport = false;
};

// The process-wide list of every command, in its fixed order; built on first
// use (thread-safe) and never changed afterwards.
const std::vector<CommandSpec>& registry();
std::vector<CommandSpec> build_command_registry();

// The first command with exactly this id, or null.
const CommandSpec* find_command(std::string_view id);

// A check that always passes.
Availability always_available(const Engine&);

}  // namespace ostrel::engine
