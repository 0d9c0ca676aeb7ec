/*
 * Carries control requests from any number of sender copies to one receiver, and a single JSON
 * reply back for each reply channel. Both directions keep a mutex, a condition variable and the
 * data in a shared block. Senders reach it through a shared token whose destructor runs when the
 * last copy goes, and receivers mark themselves gone in it. So a wait ends early once nobody is
 * left to send, and a send returns false once nobody is left to read.
 */
#include "ostrel/ui_shell/control_channel.hpp"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

namespace ostrel::ui_shell {

namespace detail {

struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<nlohmann::json> value;
  // Stays true after `wait` has taken the value, so a second reply is refused even though `value`
  // is empty again.
  bool sent = false;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// One token per channel, shared by every copy of the sender: when the last
// copy goes, the waiting side learns that no reply will come.
struct ReplySenderToken {
  std::shared_ptr<ReplyState> state;
  ~ReplySenderToken() {
    if (!state) return;
    {
      // The flag changes under the lock, so a waiter cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->cv.notify_all();
  }
};

struct RequestQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ControlRequest> items;
  bool receiver_gone = false;
  // Not a count of copies: `make` sets it to 1 and the shared token's destructor to 0.
  std::size_t senders = 0;
};

struct RequestSenderToken {
  std::shared_ptr<RequestQueue> queue;
  ~RequestSenderToken() {
    if (!queue) return;
    {
      std::lock_guard lock(queue->mutex);
      queue->senders = 0;
    }
    queue->cv.notify_all();
  }
};

}  // namespace detail

bool ReplySender::send(nlohmann::json value) const {
  if (!token_) return false;
  auto& st = *token_->state;
  {
    std::lock_guard lock(st.mutex);
    if (st.receiver_gone || st.sent) return false;
    st.value = std::move(value);
    st.sent = true;
  }
  st.cv.notify_all();
  return true;
}

ReplyReceiver::~ReplyReceiver() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
}

ReplyWait ReplyReceiver::wait(std::chrono::milliseconds timeout, nlohmann::json& out) {
  if (!state_) return ReplyWait::Dropped;
  std::unique_lock lock(state_->mutex);
  bool ready = state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->senders_gone; });
  // The value is looked at before `ready`, so a reply sent just before the last sender went is
  // still delivered. `ready` without a value means that the senders are gone.
  if (state_->value) {
    out = std::move(*state_->value);
    state_->value.reset();
    return ReplyWait::Value;
  }
  return ready ? ReplyWait::Dropped : ReplyWait::TimedOut;
}

ReplyChannel ReplyChannel::make() {
  ReplyChannel ch;
  auto state = std::make_shared<detail::ReplyState>();
  ch.sender.token_ = std::make_shared<detail::ReplySenderToken>();
  ch.sender.token_->state = state;
  ch.receiver.state_ = state;
  return ch;
}

bool ControlSender::send(ControlRequest request) const {
  if (!token_) return false;
  auto& q = *token_->queue;
  {
    std::lock_guard lock(q.mutex);
    if (q.receiver_gone) return false;
    q.items.push_back(std::move(request));
  }
  q.cv.notify_one();
  return true;
}

ControlReceiver& ControlReceiver::operator=(ControlReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ControlReceiver::~ControlReceiver() { close(); }

void ControlReceiver::close() {
  if (!queue_) return;
  // Declared outside the locked block so that the requests are destroyed after the queue's mutex
  // is released; their destructors take other locks and wake other threads.
  std::deque<ControlRequest> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    dropped.swap(queue_->items);
  }
  queue_.reset();
  // `dropped` goes out of scope here: its reply senders tell their
  // connections that no answer will come.
}

std::optional<ControlRequest> ControlReceiver::try_recv() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  ControlRequest r = std::move(queue_->items.front());
  queue_->items.pop_front();
  return r;
}

std::optional<ControlRequest> ControlReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // Requests already queued are still handed out after the last sender has gone. An empty result
  // can mean either a timeout or no senders left.
  queue_->cv.wait_for(lock, timeout, [&] { return !queue_->items.empty() || queue_->senders == 0; });
  if (queue_->items.empty()) return std::nullopt;
  ControlRequest r = std::move(queue_->items.front());
  queue_->items.pop_front();
  return r;
}

ControlChannel ControlChannel::make() {
  ControlChannel ch;
  auto q = std::make_shared<detail::RequestQueue>();
  q->senders = 1;
  ch.sender.token_ = std::make_shared<detail::RequestSenderToken>();
  ch.sender.token_->queue = q;
  ch.receiver.queue_ = q;
  return ch;
}

}  // namespace ostrel::ui_shell
