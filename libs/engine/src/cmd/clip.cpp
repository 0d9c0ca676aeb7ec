#include "groups.hpp"

namespace ostrel::engine::cmd {

// No command of this group is built yet.
std::vector<CommandSpec> clip_commands() { return {}; }

}  // namespace ostrel::engine::cmd
