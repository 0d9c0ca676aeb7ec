#pragma once
// What the offline commands share: signal generation is the signal
// generator's path of `offline_fx.process`.
#include <cstdint>
#include <string_view>

#include "groups.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/offline_fx.hpp"

namespace ostrel::engine::cmd {

// New clips of generated audio over [start, end) on the target audio tracks.
CommandResult generate_signal(Engine& engine, const Json& params, std::string_view process,
                              const ProcessParams& process_params, std::int64_t start, std::int64_t end);

}  // namespace ostrel::engine::cmd
