#pragma once
// The autosave thread `ostrel-autosave`: the UI sends it the open session
// whenever it changed, and it writes the newest one at most once a second
// into a locked folder of its own under the settings folder's `Autosave`, so
// a crash loses at most a second of work. The UI never waits for it except
// for an explicit flush (an explicit autosave, the exit path).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <variant>

#include <tl/expected.hpp>

#include "ostrel/engine/autosave_folder.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/recording.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/folder.hpp"

namespace ostrel::engine {

using SessionRef = std::shared_ptr<const model::Session>;

// The latest failure, written by the thread and taken by the UI for its
// status line, and whether a write succeeded after one. Its mutex is the
// thread's only lock in memory.
struct AutosaveFailureSlot {
  std::mutex mutex;
  std::optional<std::string> text;
  bool failing = false;  // the last write failed
  bool mended = false;   // a write succeeded after a failure

  std::optional<std::string> take();
  // Whether a write succeeded after a failure since the last call.
  bool take_mended();
};

// A write succeeded: a failure before it no longer holds.
void note_autosave_success(AutosaveFailureSlot& slot);

// The answer to one Flush: the outcome of the write it triggered (none for
// success), or nothing at all when the thread dropped it unanswered.
class FlushReply {
 public:
  void answer(std::optional<std::string> outcome);
  // Called when the message is dropped without an answer.
  void abandon();
  // Blocks until answered or abandoned; none when abandoned.
  std::optional<std::optional<std::string>> wait();

 private:
  std::binary_semaphore done_{0};
  std::optional<std::string> outcome_;
  bool answered_ = false;
};

// One message on the autosave channel.
struct AutosaveSnapshot {
  struct Snapshot {
    std::optional<Recording> recording;                 // present only while recording
    std::optional<std::filesystem::path> session_path;  // none for a session never saved
    SessionRef session;
  };
  struct Close {
    bool keep = false;  // keep the folder on disk for recovery, else delete it
  };
  // Holds its reply; a Flush dropped without an answer abandons it.
  struct Flush {
    explicit Flush(std::shared_ptr<FlushReply> r) : reply(std::move(r)) {}
    Flush(Flush&& other) noexcept : reply(std::move(other.reply)) {}
    Flush& operator=(Flush&& other) noexcept;
    Flush(const Flush&) = delete;
    Flush& operator=(const Flush&) = delete;
    ~Flush();
    std::shared_ptr<FlushReply> reply;
  };

  std::variant<Snapshot, Close, Flush> message;
};

// Time as the thread sees it; tests inject a clock they move by hand.
class AutosaveClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~AutosaveClock() = default;
  virtual Instant now() const = 0;
  // Wall-clock milliseconds since 1970 (0 before it), for folder names.
  virtual std::uint64_t wall_millis() const = 0;
  // Waits until `wake` is released or `deadline` (by this clock) has come;
  // none waits without limit.
  virtual void wait(std::counting_semaphore<>& wake, std::optional<Instant> deadline) const = 0;
};

// The steady and system clocks of the machine.
const AutosaveClock& system_autosave_clock();

// Audio already written into the folder, by source id.
struct WrittenMedia {
  std::weak_ptr<const model::SourceAudio> audio;
  platform::MadeEntry file;  // under `Audio Files`, as the write made it
};
// The folder the thread writes, with its `lock` held.
struct AutosaveFolder {
  std::optional<AutosaveLock> lock;
  std::filesystem::path path;
  std::map<std::uint64_t, WrittenMedia> written_media;
  std::uint64_t next_media_number = 1;
  bool recording_written = false;
};

// Owned by the thread alone.
struct AutosaveState {
  std::optional<AutosaveFolder> folder;
  std::optional<AutosaveSnapshot::Snapshot> pending;
  std::filesystem::path root;
  std::optional<std::string> last_outcome;
  std::optional<AutosaveClock::Instant> last_attempt;
  std::shared_ptr<AutosaveFailureSlot> last_failure;
  const AutosaveClock* clock = &system_autosave_clock();
  std::uint32_t process_id = 0;
  // Sees each snapshot as a write begins (tests count writes with it).
  std::function<void(const AutosaveSnapshot::Snapshot&)> on_write;
};

struct AutosaveOptions {
  const AutosaveClock* clock = nullptr;  // the system clock when none
  std::function<void(const AutosaveSnapshot::Snapshot&)> on_write;
};

class AutosaveChannel;

// The UI's end: the sender, the shared failure slot and the thread. Dropping
// it disconnects the channel, lets the thread write what is pending and
// joins it. A handle whose thread the system refused (a process's thread
// limit, for a moment taken by other threads) starts it again at the next
// message that needs it.
class AutosaveHandle {
 public:
  AutosaveHandle(std::filesystem::path root, AutosaveOptions options, std::shared_ptr<AutosaveFailureSlot> failure);
  AutosaveHandle(AutosaveHandle&&) noexcept;
  AutosaveHandle& operator=(AutosaveHandle&&) noexcept;
  AutosaveHandle(const AutosaveHandle&) = delete;
  AutosaveHandle& operator=(const AutosaveHandle&) = delete;
  ~AutosaveHandle();

  AutosaveFailureSlot& last_failure() { return *failure_; }
  // Whether the handle can still send (false once stopped or never started).
  bool has_sender() const;
  // Whether the thread runs now (false after the system refused it).
  bool started() const { return thread_ != nullptr; }

 private:
  friend AutosaveHandle start_autosave(std::filesystem::path root, AutosaveOptions options);
  friend void send_autosave_snapshot(AutosaveHandle& handle, AutosaveSnapshot message);
  friend tl::expected<void, CommandError> flush_autosave(AutosaveHandle& handle,
                                                          std::optional<AutosaveSnapshot::Snapshot> snapshot);
  // Starts the thread when the system refused it before; the reason when it
  // refuses again.
  std::optional<std::string> start();
  // Puts `message` on the channel, starting a refused thread first; the
  // reason when the message was dropped.
  std::optional<std::string> deliver(AutosaveSnapshot message);
  void release();

  std::shared_ptr<AutosaveChannel> channel_;  // null: the stopped marker
  std::shared_ptr<AutosaveFailureSlot> failure_;
  std::unique_ptr<std::thread> thread_;
  std::filesystem::path root_;
  AutosaveOptions options_;
  bool refused_ = false;  // the system refused the thread: tried again when needed
};

inline constexpr std::string_view kAutosaveStopped = "the autosave thread stopped";

// Starts `ostrel-autosave` writing under `root`. When the thread cannot be
// created the failure is reported and the handle holds no receiver until a
// later message starts the thread.
AutosaveHandle start_autosave(std::filesystem::path root, AutosaveOptions options = {});
// Never blocks, apart from starting a thread the system refused before; a
// message that cannot reach a thread is dropped and reported. A Close for a
// thread that never ran has nothing to close and is dropped silently.
void send_autosave_snapshot(AutosaveHandle& handle, AutosaveSnapshot message);
// Writes what is pending now (after `snapshot`, when given) and waits for
// the outcome. An error is not logged and also empties the failure slot:
// the caller reports it.
tl::expected<void, CommandError> flush_autosave(AutosaveHandle& handle,
                                                std::optional<AutosaveSnapshot::Snapshot> snapshot = std::nullopt);
// Logs "autosave failed: {}" and keeps the text in the slot.
void log_autosave_failure(AutosaveFailureSlot& slot, std::string text);

// One write of the pending snapshot into the folder (nothing when none is
// pending): the outcome goes to `last_outcome`, a failure to the slot.
void write_autosave_folder(AutosaveState& state);

}  // namespace ostrel::engine
