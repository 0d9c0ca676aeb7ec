#include "../clip_loop.hpp"
#include "groups.hpp"
#include "ostrel/engine/availability.hpp"

namespace ostrel::engine::cmd {

// The clip commands, in their fixed order. Only clip.loop is built so far;
// the others join as the editing commands are built.
std::vector<CommandSpec> clip_commands() {
  std::vector<CommandSpec> out;
  CommandSpec loop;
  loop.id = "clip.loop";
  loop.label = "Loop...";
  loop.shortcut = "Cmd+Alt+L";
  loop.menu = {"Clip"};
  loop.params = "{clips?, count?: n, length?: samples}";
  loop.available = &require_selection;
  loop.handler = &clip_loop;
  loop.journaled = true;
  loop.undoable = true;
  out.push_back(std::move(loop));
  return out;
}

}  // namespace ostrel::engine::cmd
