#pragma once
// The loopback control server: one JSON request per line from other programs
// on this machine, handed to the UI thread, one JSON reply per line back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui_shell/control_channel.hpp"

namespace ostrel::app {

inline constexpr int kMaxControlConnections = 16;
inline constexpr std::size_t kMaxRequestLine = 90527064;
inline constexpr int kReplyWaitSeconds = 90;

struct ControlServerOptions {
  // When set, every request must carry this value in its "token" member.
  std::optional<std::string> token;
  // Receives the "OSTREL_CONTROL_PORT={}" line; standard output by default.
  std::function<void(std::string_view)> announce;
  // Thread-safe request for a new frame.
  std::function<void()> repaint;
  // Reply wait; 90 s unless a test shortens it.
  int reply_wait_ms = kReplyWaitSeconds * 1000;
};

// Starts listening on 127.0.0.1:port (0: a port the system chooses). Never
// fails: on failure the error is logged and the returned receiver never
// receives a request. `bound_port`, when given, receives the port.
ui_shell::ControlReceiver start_control_server(std::uint16_t port, ControlServerOptions options,
                                               std::uint16_t* bound_port = nullptr);

// The text of a request line's "bad JSON" reply etc. are built by the
// connection loop; this strips the line the way it does (for tests).
bool is_blank_line(std::string_view line);
bool is_valid_utf8(std::string_view text);

}  // namespace ostrel::app
