#pragma once
// The loopback control server: one JSON request per line from other programs
// on this machine, handed to the UI thread, one JSON reply per line back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/control_channel.hpp"

namespace ostrel::app {

inline constexpr int kMaxControlConnections = 16;
inline constexpr std::size_t kMaxRequestLine = 90527064;
inline constexpr int kReplyWaitSeconds = 90;
// What all connections together may hold of unparsed lines and parsed
// requests. One request line of the longest kind (a large base64 string)
// fits with room to spare; a line whose parsed form would not fit is refused
// before parsing.
inline constexpr std::size_t kControlMemoryBudget = std::size_t{512} << 20;
// A line must be finished this long after its first byte arrived; a
// connection that drips or stalls in the middle of a line is closed, so that
// a few of them cannot hold every connection slot. Idle connections between
// requests stay open.
inline constexpr int kLineTimeoutSeconds = 30;
// A reply must be taken by the client this long after its first byte was
// written, or the connection is closed: a client that sends requests and
// never reads its replies cannot keep a connection (and its thread) for
// ever.
inline constexpr int kWriteTimeoutSeconds = 30;
// The socket's output buffer (the system doubles it for its bookkeeping):
// what a client that stops reading leaves waiting in the system, beside the
// one reply being written.
inline constexpr int kConnectionSendBuffer = 256 * 1024;

struct ControlServerOptions {
  // When set, every request must carry this value in its "token" member;
  // such requests act with the user's full file authority.
  std::optional<std::string> token;
  // Receives the "OSTREL_CONTROL_PORT={}" line; standard output by default.
  std::function<void(std::string_view)> announce;
  // Thread-safe request for a new frame.
  std::function<void()> repaint;
  // The limits above; tests shorten them.
  int reply_wait_ms = kReplyWaitSeconds * 1000;
  int line_timeout_ms = kLineTimeoutSeconds * 1000;
  int write_timeout_ms = kWriteTimeoutSeconds * 1000;
  std::size_t memory_budget = kControlMemoryBudget;
};

// Starts listening on 127.0.0.1:port (0: a port the system chooses). Never
// fails: on failure the error is logged and the returned receiver never
// receives a request. `bound_port`, when given, receives the port.
ui_shell::ControlReceiver start_control_server(std::uint16_t port, ControlServerOptions options,
                                               std::uint16_t* bound_port = nullptr);

// How the connection loop judges a line (exposed for tests).
bool is_blank_line(std::string_view line);
using platform::is_valid_utf8;
// A first line that a web browser would send: an HTTP request line
// ("GET / HTTP/1.1", "POST /x ...") or a header line ("Host: ...").
bool looks_like_http(std::string_view line);

}  // namespace ostrel::app
