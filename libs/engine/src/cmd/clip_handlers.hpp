#pragma once
// The handlers of the clip command group and the reading rules they share
// for their parameters.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine::cmd {

// `key` when it is a JSON number, as a 64-bit float.
inline std::optional<double> param_number(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// `key` when it is a JSON boolean.
inline std::optional<bool> param_flag(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Attributes: locks, stacking, rating, colour, names and groups.
CommandResult clip_edit_lock(Engine& e, const Json& p);
CommandResult clip_time_lock(Engine& e, const Json& p);
CommandResult clip_send_to_back(Engine& e, const Json& p);
CommandResult clip_bring_to_front(Engine& e, const Json& p);
CommandResult clip_rating(Engine& e, const Json& p);
CommandResult clip_color(Engine& e, const Json& p);
CommandResult clip_rename(Engine& e, const Json& p);
CommandResult clip_capture(Engine& e, const Json& p);
CommandResult clip_group(Engine& e, const Json& p);
CommandResult clip_ungroup(Engine& e, const Json& p);
CommandResult clip_ungroup_all(Engine& e, const Json& p);

// Clip gain.
CommandResult clip_gain(Engine& e, const Json& p);
CommandResult clip_gain_nudge_up(Engine& e, const Json& p);
CommandResult clip_gain_nudge_down(Engine& e, const Json& p);
CommandResult clip_gain_render(Engine& e, const Json& p);
CommandResult clip_gain_bypass(Engine& e, const Json& p);

// Sync points and quantizing.
CommandResult clip_identify_sync_point(Engine& e, const Json& p);
CommandResult clip_remove_sync_point(Engine& e, const Json& p);
CommandResult clip_quantize_to_grid(Engine& e, const Json& p);
Availability require_sync_point(const Engine& e);  // "no selected clip has a sync point"
// (clip id, the move that puts its anchor on the nearest grid line).
std::optional<std::pair<std::uint64_t, std::int64_t>> clip_grid_snap_offset(const model::Session& s,
                                                                           std::uint64_t clip_id);

// Elastic Time. What a rendered clip played before its first rendering is
// kept in the values "elastic.{id}.src", ".off" and ".len", beside the last
// ratio in ".ratio".
struct UnwarpedContent {
  std::uint64_t source = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
// The stored content of the clip, when its source still exists.
std::optional<UnwarpedContent> unwarped_content(const model::Session& s, std::uint64_t clip_id);
CommandResult clip_elastic_properties(Engine& e, const Json& p);
CommandResult clip_remove_warp(Engine& e, const Json& p);

// Placing an audio file of the Clip List.
CommandResult clip_place_source(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
