#pragma once
// The handlers of the mix command group (strip, inserts, sends and busses,
// automation) and what they share.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/model/session.hpp"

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

// A strip's ten insert or send slots.
template <class T>
using SlotList = std::vector<std::optional<T>> model::Mixer::*;

inline constexpr std::string_view kSlotMessage = "`slot` must be 0..9 or a..j";

// What is in a track's slot, or null (also for a slot beyond the list).
template <class T>
T* filled_slot(model::Session& s, std::uint64_t track, std::size_t slot, SlotList<T> list) {
  model::Track* t = s.track_by_id(track);
  if (!t) return nullptr;
  auto& slots = t->mixer.*list;
  if (slot >= slots.size() || !slots[slot]) return nullptr;
  return &*slots[slot];
}

// The slot a new insert or send asks for under "slot", if any.
inline tl::expected<std::optional<std::size_t>, CommandError> requested_slot(std::string_view id, const Json& p) {
  if (auto it = p.find("slot"); it != p.end() && !it->is_null()) {
    auto slot = slot_index_arg(p, "slot");
    if (!slot) return refuse(id, std::string(kSlotMessage));
    return slot;
  }
  return std::optional<std::size_t>();
}

// The slot asked for, else the first free one; the list grows to its ten
// slots first. `what` names the slots in the refusal when all are in use.
template <class T>
tl::expected<std::size_t, CommandError> slot_to_fill(std::string_view id, std::vector<std::optional<T>>& slots,
                                                     std::optional<std::size_t> asked, std::string_view what) {
  if (slots.size() < model::kSlotCount) slots.resize(model::kSlotCount);
  if (asked) return *asked;
  auto free = std::find_if(slots.begin(), slots.end(), [](const auto& x) { return !x.has_value(); });
  if (free == slots.end()) return refuse(id, "all " + std::string(what) + " slots are in use");
  return static_cast<std::size_t>(free - slots.begin());
}

// Empties the slot named by "track" and "slot"; an empty slot stays empty.
template <class T>
CommandResult clear_slot(Engine& e, const Json& p, std::string_view id, SlotList<T> list) {
  auto target = parse_slot_arg(e, p, id);
  if (!target) return tl::unexpected(target.error());
  model::Track* track = e.session_mut().track_by_id(target->first);
  if (track && target->second < (track->mixer.*list).size()) (track->mixer.*list)[target->second].reset();
  return Json::object();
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
