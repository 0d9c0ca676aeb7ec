#pragma once
// The grid or nudge value named by command parameters: a note value as text
// ("1/8t", "1/4.", "1 bar"), {seconds}, {frames} or {samples}, or a number
// of rungs up or down the value's ladder.
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/timebase/grid.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// `step` (an integer, at most 16 rungs from `current`) wins over `value`;
// without either, top-level `seconds`, `frames` or `samples` are read as
// inside `value`. None when the parameters name no value.
std::optional<timebase::GridValue> parse_grid_value(const Json& params, const timebase::GridValue& current);

}  // namespace ostrel::engine
