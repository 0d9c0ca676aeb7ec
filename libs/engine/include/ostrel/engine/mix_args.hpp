#pragma once
// What the mix, surround and track commands share about a mixer strip: the
// slot and automation-parameter arguments, the tracks a grouped change
// reaches, and the strip value an automation parameter stands for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/automation.hpp"
#include "ostrel/model/group.hpp"
#include "ostrel/model/track.hpp"

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;

// The slot under `key`: a JSON integer 0..9, or a text that, trimmed and
// lower-cased, is a letter a..j or a decimal below 10 with an optional "+".
std::optional<std::size_t> slot_index_arg(const Json& params, std::string_view key);

// The first target track and `slot`; "`slot` must be 0..9 or a..j" when the
// slot is missing or no slot.
tl::expected<std::pair<std::uint64_t, std::size_t>, CommandError> parse_slot_arg(const Engine& engine,
                                                                                 const Json& params,
                                                                                 std::string_view command);

// `param` read by `AutoParam::parse`; Volume when absent or not a text;
// "unknown automation param `{}`" for a text that names none.
tl::expected<model::AutoParam, CommandError> parse_automation_param(const Json& params, std::string_view command);

// The track, then the members of every active mix group that holds it and
// links `attribute`, each once, in group and member order.
std::vector<std::uint64_t> group_linked_tracks(std::span<const model::Group> groups, std::uint64_t track,
                                               std::string_view attribute);

// The strip setting an automation parameter stands for: the fader, a pan
// value, mute as 0/1, a send's level (-144 for no send), pan or mute, or a
// plug-in parameter (0 when missing).
float track_current_value(const model::Track& track, const model::AutoParam& param);

}  // namespace ostrel::engine
