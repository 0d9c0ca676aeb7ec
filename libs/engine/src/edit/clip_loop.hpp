#pragma once
#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

// clip.loop: repeats each target clip end to end after itself; the clip and
// its copies share one loop id. Result {"loops": copies placed}.
CommandResult clip_loop(Engine& engine, const Json& params);

}  // namespace ostrel::engine
