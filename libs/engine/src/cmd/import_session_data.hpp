#pragma once
// `file.import_session_data`: copies tracks, with their clips, mixer,
// automation and audio, from another session file into the open session.
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

CommandResult import_session_data(Engine& engine, const Json& params);

}  // namespace ostrel::engine::cmd
