#pragma once
// Commands held on the calling thread. Held while a reader walks the engine's
// current session by reference (the GUI while it draws a frame): a command or
// a loaded session then would free what it reads. A caller that runs one
// meanwhile has a fault: `Engine::execute` refuses and logs the command (and
// `Engine::load_session` logs the load), and in assertion builds the program
// stops there.

namespace ostrel::engine {

class CommandHold {
 public:
  CommandHold();
  ~CommandHold();
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;

  // True while a hold lives on this thread.
  static bool active();
};

}  // namespace ostrel::engine
