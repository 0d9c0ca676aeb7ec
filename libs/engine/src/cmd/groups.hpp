#pragma once
// The descriptor lists of the command groups, one function per group file,
// each in its group's fixed order.
#include <vector>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine::cmd {

std::vector<CommandSpec> edit_commands();
std::vector<CommandSpec> edit_more_commands();
std::vector<CommandSpec> view_commands();
std::vector<CommandSpec> track_commands();
std::vector<CommandSpec> clip_commands();
std::vector<CommandSpec> event_commands();
std::vector<CommandSpec> mix_commands();
std::vector<CommandSpec> options_commands();
std::vector<CommandSpec> transport_commands();
std::vector<CommandSpec> query_commands();
std::vector<CommandSpec> midi_commands();
std::vector<CommandSpec> view_more_commands();
std::vector<CommandSpec> track_more_commands();
std::vector<CommandSpec> clip_more_commands();
std::vector<CommandSpec> setup_more_commands();
std::vector<CommandSpec> surround_commands();
std::vector<CommandSpec> video_commands();

}  // namespace ostrel::engine::cmd
