#pragma once
// The handlers of the mix command group (strip, inserts, sends and busses,
// automation) and what they share.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

inline tl::unexpected<CommandError> refuse(std::string_view id, std::string text) {
  return tl::unexpected(CommandError::bad_params(std::string(id), std::move(text)));
}

// The number under `key`, when it is a JSON number.
inline std::optional<double> number_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The boolean under `key`, when it is a JSON boolean.
inline std::optional<bool> bool_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Inserts.
CommandResult mix_insert(Engine& e, const Json& p);
CommandResult mix_insert_remove(Engine& e, const Json& p);
CommandResult mix_insert_bypass(Engine& e, const Json& p);
CommandResult mix_insert_param(Engine& e, const Json& p);
CommandResult mix_insert_params(Engine& e, const Json& p);
CommandResult mix_insert_move(Engine& e, const Json& p);

// Sends and busses.
CommandResult mix_send(Engine& e, const Json& p);
CommandResult mix_send_remove(Engine& e, const Json& p);
CommandResult mix_send_level(Engine& e, const Json& p);
CommandResult mix_new_bus(Engine& e, const Json& p);

// Automation.
CommandResult automation_set_point(Engine& e, const Json& p);
CommandResult automation_write_range(Engine& e, const Json& p);
CommandResult automation_clear(Engine& e, const Json& p);
CommandResult automation_thin(Engine& e, const Json& p);
CommandResult automation_thin_all(Engine& e, const Json& p);
CommandResult automation_write_to_current(Engine& e, const Json& p);
CommandResult automation_write_to_all(Engine& e, const Json& p);
CommandResult automation_volume_to_clip_gain(Engine& e, const Json& p);
CommandResult automation_clip_gain_to_volume(Engine& e, const Json& p);
CommandResult automation_copy_to_send(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
