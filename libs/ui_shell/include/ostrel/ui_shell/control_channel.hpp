#pragma once
// Channels between the control server's connection threads and the UI thread:
// one unbounded request queue (many senders, one receiver) and a one-shot
// reply channel per request.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::ui_shell {

namespace detail {
struct ReplyState;
struct ReplySenderToken;
struct RequestQueue;
struct RequestSenderToken;
}  // namespace detail

// The sending end of one reply channel. Copies share one channel; the channel
// counts as dropped once every copy is gone without a send.
class ReplySender {
 public:
  ReplySender() = default;
  // Sends the one reply; false when the receiving side stopped waiting, the
  // reply was already sent, or this handle is empty.
  bool send(nlohmann::json value) const;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend struct ReplyChannel;
  std::shared_ptr<detail::ReplySenderToken> token_;
};

enum class ReplyWait { Value, Dropped, TimedOut };

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();
  // Waits for the reply until `timeout`; `out` holds it on Value.
  ReplyWait wait(std::chrono::milliseconds timeout, nlohmann::json& out);

 private:
  friend struct ReplyChannel;
  std::shared_ptr<detail::ReplyState> state_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
  static ReplyChannel make();
};

struct ControlRequest {
  std::string method;
  std::shared_ptr<nlohmann::json> params;  // never null
  ReplySender reply;
  // The request carried the control token: it acts with the user's full file
  // authority. Otherwise it runs under the folder policy for other programs.
  bool full_authority = false;
  const nlohmann::json& parameters() const { return *params; }
};

// Sending end of the request queue; copies are clones.
class ControlSender {
 public:
  ControlSender() = default;
  // False when the receiver is gone (the request is dropped with its reply).
  bool send(ControlRequest request) const;
  explicit operator bool() const { return token_ != nullptr; }
  void reset() { token_.reset(); }

 private:
  friend struct ControlChannel;
  std::shared_ptr<detail::RequestSenderToken> token_;
};

class ControlReceiver {
 public:
  ControlReceiver() = default;
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept;
  ~ControlReceiver();
  // A waiting request, without blocking.
  std::optional<ControlRequest> try_recv();
  // Blocks up to `timeout` for a request (tests and tools).
  std::optional<ControlRequest> recv_for(std::chrono::milliseconds timeout);

 private:
  friend struct ControlChannel;
  void close();
  std::shared_ptr<detail::RequestQueue> queue_;
};

struct ControlChannel {
  ControlSender sender;
  ControlReceiver receiver;
  static ControlChannel make();
};

}  // namespace ostrel::ui_shell
