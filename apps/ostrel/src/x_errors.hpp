#pragma once
// A request the X server refuses (a window that is already gone, a size of
// zero) is reported to one process-wide handler of Xlib, whichever
// connection made it: the program's own, the toolkit's, or a hosted plug-in
// editor's own connection. Xlib's default handler prints the error and ends
// the process, and the unsaved work with it. The program logs the error and
// goes on instead: a refused request changes nothing on the server.
//
// Losing the connection altogether is another handler's matter (see
// display_loss.hpp).
#include <chrono>
#include <cstdint>

namespace ostrel::app {

// Makes every refused X request a logged warning that the program outlives.
// Called on the main thread before the window system starts (a library that
// keeps the handler it found and puts it back when it ends puts this one
// back) and again once it has started (a library that set a handler of its
// own at its start is replaced). The handler runs on whichever thread's
// request was refused.
void log_x_errors_and_go_on();

// How many refused requests are logged: at most `kLines` lines in any
// `kPeriod`; the errors past them are counted, and the next line written
// says how many went unlogged. A plug-in that repeats a bad request every
// frame does not fill the log.
class XErrorLogLimit {
 public:
  static constexpr int kLines = 10;
  static constexpr std::chrono::seconds kPeriod{60};

  struct Verdict {
    bool log = false;
    std::uint64_t unlogged_before = 0;  // errors left out since the last line written
  };
  // One more error at `now`.
  Verdict admit(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point period_start_{};
  bool started_ = false;
  int lines_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace ostrel::app
