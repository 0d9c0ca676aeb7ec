#pragma once
// Id lists in command parameters, read as ordered sets.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/json/error.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// Every element must be a u64 ("invalid type"/"invalid value" of the first
// that is not); repeats are kept once.
json::Result<std::set<std::uint64_t>> ids_from_json_array(std::span<const Json> elements);

// The parameter `key` of `command` as an id set; none when absent. Anything
// but an array of ids fails with "`{key}` must be an array of ids".
tl::expected<std::optional<std::set<std::uint64_t>>, CommandError> id_set_param(const Json& params,
                                                                               std::string_view command,
                                                                               std::string_view key);

}  // namespace ostrel::engine
