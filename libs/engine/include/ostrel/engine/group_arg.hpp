#pragma once
// The mix or edit group that a command's `group` parameter names.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// `group` as the id of an existing group, or a text equal to a group's name
// or letter (the first group in list order that matches either way);
// anything else is "unknown `group`" of `command`.
tl::expected<std::uint64_t, CommandError> resolve_group_arg(const model::Session& session, const Json& params,
                                                            std::string_view command);

}  // namespace ostrel::engine
