/*
 * Runs a background thread that writes session snapshots into an autosave folder, so callers only
 * queue messages and seldom wait. An AutosaveHandle sends snapshots, closes and flushes through a
 * lock-free channel; the thread's loop keeps the newest snapshot pending and writes it when its
 * deadline passes. Failures travel back through a mutex-guarded slot shared with the handle, and a
 * flush also gets its outcome through a reply it waits on. Dropping the handle's sender makes the
 * loop write once more and end, after which the thread can be joined.
 */
#include "ostrel/engine/autosave.hpp"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::engine {

namespace {

constexpr std::string_view kLogTarget = "ostrel_engine::autosave";
// Least time between write attempts for queued snapshots; a flush, a close that keeps the folder
// and the shutdown write do not wait for it.
constexpr auto kWriteSpacing = std::chrono::seconds(1);

class SystemClock final : public AutosaveClock {
 public:
  // Steady time, so that setting the system clock neither delays nor hastens a deadline.
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_millis() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives 0 instead of a negative count wrapping to a huge
    // unsigned value.
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
  }
  // Returns on a wake-up or at the deadline without saying which; the caller has to check its
  // conditions again.
  void wait(std::counting_semaphore<>& wake, std::optional<Instant> deadline) const override {
    if (deadline) {
      (void)wake.try_acquire_until(*deadline);
    } else {
      wake.acquire();
    }
  }
};

}  // namespace

// An unbounded many-to-one channel without locks: senders push onto an
// atomic stack, the receiver takes the whole stack at once and keeps it in
// sending order; a semaphore wakes the receiver.
class AutosaveChannel {
 public:
  enum class Received { Message, Timeout, Disconnected };

  ~AutosaveChannel() { discard(head_.exchange(nullptr)); }

  // False when the receiver is gone: the message is dropped.
  bool send(AutosaveSnapshot message) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return false;
    auto* node = new Node{std::move(message), head_.load(std::memory_order_relaxed)};
    // A failed exchange reloads the current head into `node->next`, so the loop needs no body. The
    // release order makes the node's contents visible to the acquiring exchange in `take_stack`.
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    wake.release();
    // The receiver ended meanwhile: whatever it did not take is dropped here,
    // so a Flush among it is answered as abandoned.
    if (!receiver_alive_.load(std::memory_order_acquire)) discard(head_.exchange(nullptr));
    // True means queued, not handled: the message may still be dropped if the receiver ends.
    return true;
  }

  void drop_sender() {
    senders_.fetch_sub(1, std::memory_order_acq_rel);
    // Wakes a receiver sleeping without a deadline, which would otherwise not notice that the last
    // sender is gone.
    wake.release();
  }

  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

  // Queued messages win over both a disconnect and an expired deadline, so a newer snapshot can
  // replace the pending one before a timeout leads to a write.
  Received receive(std::optional<AutosaveClock::Instant> deadline, const AutosaveClock& clock,
                   AutosaveSnapshot& out) {
    for (;;) {
      if (!local_.empty()) {
        out = std::move(local_.front());
        local_.pop_front();
        return Received::Message;
      }
      if (take_stack()) continue;
      if (senders_.load(std::memory_order_acquire) <= 0) {
        // Looks once more, because a message may have been pushed between the first look and the
        // sender's departure.
        if (take_stack()) continue;
        return Received::Disconnected;
      }
      if (deadline && clock.now() >= *deadline) return Received::Timeout;
      clock.wait(wake, deadline);
    }
  }

  void close_receiver() {
    receiver_alive_.store(false, std::memory_order_release);
    // Destroying unread messages abandons the flushes among them, which releases their waiting
    // callers.
    local_.clear();
    discard(head_.exchange(nullptr));
  }

  // Gains one permit per send, while one take may empty several messages; leftover permits just
  // cause extra passes through the loop in `receive`.
  std::counting_semaphore<> wake{0};

 private:
  struct Node {
    AutosaveSnapshot message;
    Node* next = nullptr;
  };

  static void discard(Node* n) {
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }

  bool take_stack() {
    Node* n = head_.exchange(nullptr, std::memory_order_acquire);
    if (!n) return false;
    std::deque<AutosaveSnapshot> batch;
    while (n) {
      // The stack holds the newest first: sending A, B, C leaves C, B, A, and pushing each to the
      // front restores A, B, C.
      batch.push_front(std::move(n->message));
      Node* next = n->next;
      delete n;
      n = next;
    }
    for (auto& m : batch) local_.push_back(std::move(m));
    return true;
  }

  std::atomic<Node*> head_{nullptr};
  // Starts at 1 for the handle that creates the channel, which must call `drop_sender` once.
  std::atomic<int> senders_{1};
  std::atomic<bool> receiver_alive_{true};
  std::deque<AutosaveSnapshot> local_;  // the receiver's alone
};

const AutosaveClock& system_autosave_clock() {
  static const SystemClock clock;
  return clock;
}

std::optional<std::string> AutosaveFailureSlot::take() {
  std::lock_guard lock(mutex);
  // Reading empties the slot, so one failure is handed out once.
  return std::exchange(text, std::nullopt);
}

bool AutosaveFailureSlot::take_mended() {
  std::lock_guard lock(mutex);
  return std::exchange(mended, false);
}

void FlushReply::answer(std::optional<std::string> outcome) {
  outcome_ = std::move(outcome);
  answered_ = true;
  // Released last, so the waiter sees the outcome and the flag written above.
  done_.release();
}

void FlushReply::abandon() { done_.release(); }

// The outer optional is none when the flush was abandoned; the inner one is none on success or
// holds the failure text. It uses up the reply's permit, so call it once per reply.
std::optional<std::optional<std::string>> FlushReply::wait() {
  done_.acquire();
  if (!answered_) return std::nullopt;
  return outcome_;
}

AutosaveSnapshot::Flush& AutosaveSnapshot::Flush::operator=(Flush&& other) noexcept {
  if (this != &other) {
    // The reply being overwritten must be released first, or its caller would wait forever.
    if (reply) reply->abandon();
    reply = std::move(other.reply);
  }
  return *this;
}

AutosaveSnapshot::Flush::~Flush() {
  // A moved-from Flush has an empty pointer and abandons nothing, so only the last holder in a
  // chain of moves releases the waiter.
  if (reply) reply->abandon();
}

void log_autosave_failure(AutosaveFailureSlot& slot, std::string text) {
  platform::log_warn(kLogTarget, fmt::format("autosave failed: {}", text));
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
  slot.failing = true;
  // A new failure cancels a recovery that nobody has read yet.
  slot.mended = false;
}

void note_autosave_success(AutosaveFailureSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // Only the first success after a failure counts as mended; later ones change nothing. An unread
  // failure text stays in the slot.
  if (!slot.failing) return;
  slot.failing = false;
  slot.mended = true;
}

namespace {

void close_folder(AutosaveState& state, bool keep) {
  if (!state.folder) return;
  AutosaveFolder folder = std::move(*state.folder);
  // Moving out of the optional leaves it engaged, so it is reset explicitly; the state then no
  // longer refers to the folder.
  state.folder.reset();
  // Without the lock the folder is left on disk, even when `keep` is false.
  if (!folder.lock) return;
  if (keep) return;  // the handle closes: the folder stays, unlocked
  std::move(*folder.lock).remove_folder(folder.path);
}

void handle_message(AutosaveState& state, AutosaveSnapshot& message) {
  if (auto* snapshot = std::get_if<AutosaveSnapshot::Snapshot>(&message.message)) {
    // Replaces a snapshot not yet written: of three arriving within one spacing, only the last is
    // written.
    state.pending = std::move(*snapshot);
  } else if (auto* close = std::get_if<AutosaveSnapshot::Close>(&message.message)) {
    // Must come before the pending snapshot is dropped below; without `keep` that snapshot is
    // discarded unwritten.
    if (close->keep) write_autosave_folder(state);
    state.pending.reset();
    state.last_outcome.reset();
    close_folder(state, close->keep);
  } else if (auto* flush = std::get_if<AutosaveSnapshot::Flush>(&message.message)) {
    write_autosave_folder(state);
    // Taken out of the message so that its destructor does not abandon a reply already answered.
    auto reply = std::move(flush->reply);
    if (reply) reply->answer(state.last_outcome);
  }
}

void run_autosave_loop(AutosaveState& state, AutosaveChannel& channel) {
  for (;;) {
    std::optional<AutosaveClock::Instant> deadline;
    if (state.pending) {
      // With the last attempt at 10.0 s, a snapshot arriving at 10.3 s is due at 11.0 s and one at
      // 12.0 s at once. Before any attempt the deadline is the earliest instant, so it is due as
      // soon as the queue is empty.
      deadline = state.last_attempt ? *state.last_attempt + kWriteSpacing : AutosaveClock::Instant::min();
    }
    AutosaveSnapshot message;
    switch (channel.receive(deadline, *state.clock, message)) {
      case AutosaveChannel::Received::Timeout:
        write_autosave_folder(state);
        break;
      case AutosaveChannel::Received::Disconnected:
        write_autosave_folder(state);
        return;
      case AutosaveChannel::Received::Message:
        handle_message(state, message);
        break;
    }
  }
}

}  // namespace

AutosaveHandle::AutosaveHandle(std::filesystem::path root, AutosaveOptions options,
                               std::shared_ptr<AutosaveFailureSlot> failure)
    : failure_(std::move(failure)), root_(std::move(root)), options_(std::move(options)) {}

// A moved-from handle keeps the failure slot and acts as stopped.
AutosaveHandle::AutosaveHandle(AutosaveHandle&& other) noexcept
    : channel_(std::move(other.channel_)),
      failure_(other.failure_),
      thread_(std::move(other.thread_)),
      root_(other.root_),
      options_(other.options_),
      refused_(std::exchange(other.refused_, false)) {}

AutosaveHandle& AutosaveHandle::operator=(AutosaveHandle&& other) noexcept {
  if (this != &other) {
    // Ends this handle's own thread first, which blocks until its final write is done.
    release();
    channel_ = std::move(other.channel_);
    failure_ = other.failure_;
    thread_ = std::move(other.thread_);
    root_ = other.root_;
    options_ = other.options_;
    refused_ = std::exchange(other.refused_, false);
  }
  return *this;
}

AutosaveHandle::~AutosaveHandle() { release(); }

void AutosaveHandle::release() {
  if (channel_) {
    // Must precede the join: the loop returns only once the sender is gone. The thread holds its
    // own reference to the channel, so resetting ours is harmless.
    channel_->drop_sender();
    channel_.reset();
  }
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  refused_ = false;
}

bool AutosaveHandle::has_sender() const { return channel_ && channel_->receiver_alive(); }

// Returns none once the thread runs, else the refusal text. Each call builds a fresh channel and
// state, so it can be repeated after a refusal.
std::optional<std::string> AutosaveHandle::start() {
  auto channel = std::make_shared<AutosaveChannel>();
  auto state = std::make_unique<AutosaveState>();
  state->root = root_;
  state->last_failure = failure_;
  if (options_.clock) state->clock = options_.clock;
  state->on_write = options_.on_write;
  state->process_id = static_cast<std::uint32_t>(::getpid());
  try {
    thread_ = std::make_unique<std::thread>([channel, state = std::move(state)]() mutable {
      platform::set_current_thread_name("ostrel-autosave");
      // The program's own settings folder: written with the user's full
      // authority whatever policy control requests run under.
      set_thread_file_access_policy(ThreadPolicy::no_policy());
      run_autosave_loop(*state, *channel);
      // Ending drops the state: the lock closes and the folder stays on disk.
      channel->close_receiver();
      state.reset();
    });
  } catch (const std::system_error& e) {
    // Refused for now (another thread may hold the last place the system
    // allows): the next message that needs the thread tries again.
    channel->close_receiver();
    // The closed channel is kept, so `has_sender` reports false until a later start succeeds.
    channel_ = std::move(channel);
    refused_ = true;
    return fmt::format("{}: {}", kAutosaveStopped, e.code().message());
  }
  channel_ = std::move(channel);
  refused_ = false;
  return std::nullopt;
}

// Returns none when the message was queued or needed no work, else why it was dropped; recording
// that in the failure slot is left to the caller.
std::optional<std::string> AutosaveHandle::deliver(AutosaveSnapshot message) {
  if (refused_) {
    // A thread that never ran holds no folder and nothing pending: a Close
    // has nothing to do.
    if (std::holds_alternative<AutosaveSnapshot::Close>(message.message)) return std::nullopt;
    if (auto refused = start()) return refused;
  }
  if (!channel_ || !channel_->send(std::move(message))) return std::string(kAutosaveStopped);
  return std::nullopt;
}

AutosaveHandle start_autosave(std::filesystem::path root, AutosaveOptions options) {
  AutosaveHandle handle(std::move(root), std::move(options), std::make_shared<AutosaveFailureSlot>());
  // A refused start is only recorded in the slot; the handle is still returned and tries again on
  // a later message.
  if (auto refused = handle.start()) log_autosave_failure(*handle.failure_, std::move(*refused));
  return handle;
}

void send_autosave_snapshot(AutosaveHandle& handle, AutosaveSnapshot message) {
  if (auto dropped = handle.deliver(std::move(message))) log_autosave_failure(*handle.failure_, std::move(*dropped));
}

tl::expected<void, CommandError> flush_autosave(AutosaveHandle& handle,
                                                std::optional<AutosaveSnapshot::Snapshot> snapshot) {
  std::optional<std::string> error;
  // Sent ahead of the Flush on the same channel, so the thread has this snapshot pending when it
  // handles the Flush.
  if (snapshot) error = handle.deliver(AutosaveSnapshot{std::move(*snapshot)});
  if (!error) {
    auto reply = std::make_shared<FlushReply>();
    // The temporary message gives up its reply when moved, while the local `reply` keeps the
    // object alive for the wait.
    error = handle.deliver(AutosaveSnapshot{AutosaveSnapshot::Flush(reply)});
    // A Flush dropped on the way is abandoned with it: the wait returns.
    if (!error) {
      auto answer = reply->wait();
      if (!answer) {
        error = std::string(kAutosaveStopped);
      } else if (*answer) {
        error = **answer;
      }
    }
  }
  // On an error the slot's text is also emptied, since the caller receives the failure directly
  // and would otherwise meet it twice.
  if (!error) return {};
  (void)handle.last_failure().take();
  return tl::unexpected(CommandError::failed(std::move(*error)));
}

}  // namespace ostrel::engine
