#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/audio_io/records.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/automation.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/memory_location.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;
using CommandResult = tl::expected<Json, CommandError>;
using SessionRef = std::shared_ptr<const model::Session>;

// The playhead and transport flags as the GUI last reported them.
struct TransportStatus {
  std::int64_t position = 0;
  bool playing = false;
  bool recording = false;
  friend bool operator==(const TransportStatus&, const TransportStatus&) = default;
};

// A request for the GUI to carry out on the playback engine.
struct TransportRequest {
  enum Code : std::uint64_t {
    StopAndLocate = 0,
    Play = 1,
    Stop = 2,
    TogglePlay = 3,
    Record = 4,
    Locate = 5,
    PlaySelection = 6,
    Pause = 7,
    HalfSpeed = 8,
    AllNotesOff = 10,
  };
  std::uint64_t code = 0;
  std::int64_t argument = 0;
  friend bool operator==(const TransportRequest&, const TransportRequest&) = default;
};

// What the copy commands put aside for the paste commands.
struct Clipboard {
  std::vector<std::vector<model::Clip>> clips;                // one lane per copied track
  std::vector<std::vector<model::AutomationLane>> automation;  // per copied track
  std::vector<std::vector<model::GainPoint>> clip_gain;       // copied clip-gain curves
  std::vector<std::pair<std::string, double>> clip_effects;   // (rest of a "clip_fx.{id}." key, value)
  std::vector<model::MemoryLocation> markers;
  std::int64_t length = 0;
  std::int64_t grid_offset = 0;
  bool automation_only = false;  // the copy holds automation and no clips
  // Set when a session is loaded over the copy: its audio and video clips
  // name sources of the session they came from, so they no longer paste.
  bool from_other_session = false;
};

// A fresh clipboard for the range start..end of `session`.
Clipboard clipboard_for_range(const model::Session& session, std::int64_t start, std::int64_t end);

struct JournalEntry {
  std::string id;
  std::shared_ptr<const Json> params;
};

struct LastSelection {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::uint64_t> tracks;
  friend bool operator==(const LastSelection&, const LastSelection&) = default;
};

// A decoded audio file ready to become a source: what the file said about
// itself (its own rate and container) and its audio at the session rate.
struct ImportedAudio {
  std::optional<audio_io::BroadcastInfo> broadcast;
  audio_io::SourceInfo info;
  model::SharedSourceAudio audio;
};

// An audio file decoded ahead of its import by a background job.
struct DecodedImport {
  std::filesystem::path path;     // canonical when that could be had
  ImportedAudio imported;
  std::uint32_t sample_rate = 0;  // the session rate the audio was prepared for
};

struct UndoEntry {
  std::string label;
  SessionRef session;
  // The snapshot's estimated size, counted against the history's memory bound.
  std::uint64_t bytes = 0;
};

// Owns the open session and runs every command. Lives on the GUI thread;
// snapshots handed out are immutable and may travel to other threads.
struct CommandSpec;
struct RewrittenMedia;

class Engine {
 public:
  explicit Engine(model::Session session);
  // An engine that runs the given commands instead of the registry (tests of
  // the dispatcher use their own commands), with its own memory bound on the
  // undo history.
  Engine(model::Session session, std::span<const CommandSpec> commands,
         std::uint64_t undo_memory_limit = kUndoMemoryLimit);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one command by id: lookup, recording guard, availability, handler,
  // then rollback on failure or undo/journal/selection history on success.
  CommandResult execute(std::string_view id, const Json& params);
  // Whether the command with this id may run now when given no targets of
  // its own (the recording guard, then its availability check), or the
  // reason it is refused, as `execute` gives it after "is not available: ".
  // An id this engine does not know is refused as unknown.
  tl::expected<void, std::string> availability(std::string_view id) const;
  // The same, keeping only the first undo step of a run that shares `key`.
  CommandResult execute_merged(std::string_view id, const Json& params, std::string_view key);
  void set_gesture_key(std::optional<std::string> key);

  void load_session(model::Session session);

  // Copy-on-write access for handlers: a document change raises the
  // revision; a view change (zoom and scroll only) does not.
  model::Session& session_mut();
  model::Session& view_mut();

  void push_undo(std::string label, SessionRef before);
  bool undo();
  bool redo();
  bool is_dirty();

  void notice(std::string text);
  void add_decoded_audio(DecodedImport entry);
  std::optional<DecodedImport> take_decoded_audio(const std::filesystem::path& path);
  void clear_decoded_audio();

  // Called after a save: `saved` becomes the current snapshot.
  void mark_saved(std::optional<std::filesystem::path> path);

  // Saves the current session to `path` (the extension `ostp` added when it
  // has none), writing in-memory audio into "Audio Files" beside it, and
  // adopts the rewritten session as current and saved. Returns the number of
  // audio files written; on failure nothing changes.
  // Media files that changed on the disk since they were read and were
  // written again go into `rewritten` when given.
  tl::expected<std::uint64_t, CommandError> save_to_path(const std::filesystem::path& path,
                                                         std::vector<RewrittenMedia>* rewritten = nullptr);

  // Read access.
  const model::Session& session() const { return *session_; }
  SessionRef snapshot() const { return session_; }
  SessionRef saved_snapshot() const { return saved_; }
  const TransportStatus& transport() const { return transport_; }
  TransportStatus& transport_mut() { return transport_; }
  const Clipboard& clipboard() const { return clipboard_; }
  Clipboard& clipboard_mut() { return clipboard_; }
  // The command table this engine runs (the registry unless a test gave its own).
  std::span<const CommandSpec> commands() const { return commands_; }
  const std::vector<UndoEntry>& undo_stack() const { return undo_; }
  const std::vector<UndoEntry>& redo_stack() const { return redo_; }
  const std::vector<JournalEntry>& journal() const { return journal_; }
  const std::vector<std::string>& notices() const { return notices_; }
  const std::optional<std::filesystem::path>& session_path() const { return session_path_; }
  void set_session_path(std::optional<std::filesystem::path> p) { session_path_ = std::move(p); }
  // The name shown for a session that came from a file it cannot be saved
  // back to (a bundle); cleared once the session is saved to a path.
  const std::optional<std::string>& document_name() const { return document_name_; }
  void set_document_name(std::optional<std::string> name) { document_name_ = std::move(name); }
  const std::optional<LastSelection>& last_selection() const { return last_selection_; }
  std::vector<TransportRequest>& transport_requests() { return transport_requests_; }
  const std::vector<TransportRequest>& transport_requests() const { return transport_requests_; }
  std::vector<TransportRequest> take_transport_requests();
  void request_transport(std::uint64_t code, std::int64_t argument = 0);
  const std::optional<std::string>& merge_key() const { return merge_key_; }
  // Ends the open gesture: the next merged command starts a new undo step.
  void end_gesture() { merge_key_.reset(); }
  const std::optional<std::string>& gesture_key() const { return gesture_key_; }
  std::uint64_t revision() const { return revision_; }
  // How many times a session was loaded in place of the current one.
  std::uint64_t session_loads() const { return session_loads_; }
  std::uint64_t undo_limit() const { return undo_limit_; }
  const std::vector<DecodedImport>& decoded_audio() const { return decoded_audio_; }

  static constexpr std::uint64_t kDefaultUndoLimit = 200;
  // Every undo step holds a whole session, so the steps together are bounded
  // by their estimated size too: past this the oldest go (the newest stays).
  static constexpr std::uint64_t kUndoMemoryLimit = std::uint64_t{1} << 30;
  static constexpr std::size_t kMaxNotices = 100;
  static constexpr std::size_t kMaxDecodedAudio = 4;

 private:
  model::Session& make_mut();
  const CommandSpec* lookup(std::string_view id) const;
  void carry_edit_options(const model::Session& left);
  void trim_undo();
  // A snapshot the engine no longer keeps: its audio is looked at again
  // once the engine's state is whole (settle_let_go_audio).
  void let_go(const SessionRef& snapshot);
  // Audio let go that no snapshot of the engine's holds any more stops
  // counting against the memory for audio now, although playback or the
  // autosave may read it a moment longer.
  void settle_let_go_audio();
  bool keeps_audio(std::uint64_t source, const model::SourceAudio* audio) const;
  // The last saved snapshot lets go of audio that nothing else of the
  // engine's keeps, so that it counts no more and its memory can go.
  void forget_saved_audio(const std::vector<model::SharedSourceAudio>& gone);

  std::span<const CommandSpec> commands_;
  std::vector<UndoEntry> undo_;
  std::vector<UndoEntry> redo_;
  Clipboard clipboard_;
  std::vector<TransportRequest> transport_requests_;
  std::vector<JournalEntry> journal_;
  std::vector<std::string> notices_;
  std::vector<DecodedImport> decoded_audio_;
  struct LetGoAudio {
    std::uint64_t source = 0;
    std::weak_ptr<const model::SourceAudio> audio;
  };
  std::vector<LetGoAudio> let_go_;
  int executing_ = 0;  // commands running (a handler may run another)
  std::optional<std::filesystem::path> session_path_;
  std::optional<std::string> document_name_;
  std::optional<std::string> merge_key_;
  std::optional<std::string> gesture_key_;
  std::optional<LastSelection> last_selection_;
  TransportStatus transport_;
  std::shared_ptr<model::Session> session_;
  SessionRef saved_;
  std::uint64_t undo_limit_ = kDefaultUndoLimit;
  std::uint64_t undo_memory_limit_ = kUndoMemoryLimit;
  std::uint64_t undo_bytes_ = 0;  // the `bytes` of every undo step together
  std::uint64_t revision_ = 1;
  std::uint64_t session_loads_ = 0;
  std::uint64_t dirty_revision_ = 0;
  bool dirty_value_ = false;
  bool maybe_dirty_ = false;
};

}  // namespace ostrel::engine
