#include "ostrel/engine/engine.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/command_hold.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/saturating.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kLogTarget = "ostrel_engine";

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {}: {}\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

// Runs a handler; an exception escaping it (a failed checked access, a
// library error) becomes Internal, logged with where it was caught.
CommandResult call_guarded(const CommandSpec& spec, Engine& engine, const Json& params, bool& panicked) {
  std::string what;
  try {
    return spec.handler(engine, params);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s ? s : "panic";
  } catch (...) {
    what = "panic";
  }
  panicked = true;
  platform::log_error(kLogTarget,
                      fmt::format("panic: command `{}` failed: {}\n{}", spec.id, what, backtrace_text()));
  return tl::unexpected(CommandError::internal(std::string(spec.id), what));
}

thread_local int held_commands = 0;

// A command or session load while commands are held: logged with where it
// came from; assertion builds stop here so tests and random runs find it.
void report_held(std::string_view what) {
  platform::log_error(kLogTarget, fmt::format("{} while a frame is drawn\n{}", what, backtrace_text()));
#if defined(_GLIBCXX_ASSERTIONS)
  std::abort();
#endif
}

bool is_explicit_target(const Json& params) {
  if (!params.is_object()) return false;
  for (const char* key : {"track", "tracks", "clip", "clips", "sources", "start", "end", "at"}) {
    if (params.contains(key)) return true;
  }
  return false;
}

constexpr std::string_view kRecordingRefusal = "stop recording first";

bool recording_guarded(std::string_view id) {
  return id == "app.quit" || id == "session.new" || id == "session.open" || id == "session.close" ||
         id == "session.revert";
}

// Why a command may not run now, asked in one order by the menus and by
// `execute`: a recording holds some commands back, then the command's own
// condition (which `execute` skips for a request naming its targets).
std::optional<std::string> refusal_of(const Engine& engine, const CommandSpec& spec, std::string_view id,
                                      bool recording, bool ask_condition) {
  if (recording && recording_guarded(id)) return std::string(kRecordingRefusal);
  if (!ask_condition || spec.available == nullptr) return std::nullopt;
  if (auto ok = spec.available(engine); !ok) return std::move(ok.error());
  return std::nullopt;
}

constexpr std::string_view kCarriedOptions[] = {
    "edit.snap_to_grid", "edit.shuffle_lock", "edit.relative_grid",
    // The Automation window's kinds are written outside undo: an undo of an
    // earlier edit must not switch them back.
    "automation.enable.volume.off", "automation.enable.pan.off", "automation.enable.mute.off",
    "automation.enable.send_level.off", "automation.enable.send_pan.off", "automation.enable.send_mute.off",
    "automation.enable.plugin.off"};

}  // namespace

CommandHold::CommandHold() { ++held_commands; }
CommandHold::~CommandHold() { --held_commands; }
bool CommandHold::active() { return held_commands > 0; }

Clipboard clipboard_for_range(const model::Session& session, std::int64_t start, std::int64_t end) {
  Clipboard c;
  c.length = platform::sat_sub(end, start);
  std::int64_t line = session.edit.grid.floor(start, session.sample_rate, session.tempo, session.frame_rate);
  c.grid_offset = platform::sat_sub(start, line);
  return c;
}

Engine::Engine(model::Session session) : Engine(std::move(session), registry()) {}

Engine::Engine(model::Session session, std::span<const CommandSpec> commands, std::uint64_t undo_memory_limit)
    : commands_(commands),
      session_(std::make_shared<model::Session>(std::move(session))),
      saved_(session_),
      undo_memory_limit_(undo_memory_limit) {}

const CommandSpec* Engine::lookup(std::string_view id) const {
  for (const auto& s : commands_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Engine::~Engine() = default;

model::Session& Engine::make_mut() {
  if (session_.use_count() != 1) {
    // Someone else (the kept snapshot, an undo step, playback) shares it.
    session_ = std::make_shared<model::Session>(*session_);
  }
  return *session_;
}

model::Session& Engine::session_mut() {
  ++revision_;
  maybe_dirty_ = true;
  return make_mut();
}

model::Session& Engine::view_mut() {
  maybe_dirty_ = true;
  return make_mut();
}

tl::expected<void, std::string> Engine::availability(std::string_view id) const {
  const CommandSpec* spec = lookup(id);
  if (spec == nullptr) return tl::unexpected(CommandError::unknown_command(std::string(id)).text());
  if (auto why = refusal_of(*this, *spec, id, transport_.recording, true)) return tl::unexpected(std::move(*why));
  return {};
}

CommandResult Engine::execute(std::string_view id, const Json& params) {
  if (CommandHold::active()) {
    report_held(fmt::format("command `{}` ran", id));
    return tl::unexpected(CommandError::internal(std::string(id), "ran while a frame was drawn"));
  }
  const CommandSpec* spec = lookup(id);
  if (spec == nullptr) return tl::unexpected(CommandError::unknown_command(std::string(id)));

  if (auto why = refusal_of(*this, *spec, id, transport_.recording, !is_explicit_target(params)))
    return tl::unexpected(CommandError::not_available(std::string(id), std::move(*why)));

  bool panicked = false;
  if (spec->viewport) {
    model::ZoomState zoom = session_->edit.zoom;
    CommandResult r = call_guarded(*spec, *this, params, panicked);
    if (!r && !(session_->edit.zoom == zoom)) make_mut().edit.zoom = zoom;
    return r;
  }

  // Holding a second reference makes any write by the handler copy the
  // session, so "changed" is simply "a different snapshot".
  std::shared_ptr<model::Session> kept = session_;
  std::uint64_t kept_revision = revision_;
  bool kept_maybe_dirty = maybe_dirty_;
  Clipboard kept_clipboard = clipboard_;
  std::vector<std::string> kept_notices = notices_;
  std::vector<TransportRequest> kept_requests = transport_requests_;
  std::optional<LastSelection> kept_last_selection = last_selection_;
  const std::uint64_t kept_loads = session_loads_;

  // Whatever the command let go is settled once it has ended (a failed
  // command may take back what it let go), before the next one runs.
  struct Settle {
    Engine& engine;
    explicit Settle(Engine& e) : engine(e) { ++engine.executing_; }
    ~Settle() {
      --engine.executing_;
      engine.settle_let_go_audio();
    }
  } settle(*this);
  CommandResult r = call_guarded(*spec, *this, params, panicked);
  if (panicked) {
    if (session_ != kept) let_go(session_);
    session_ = std::move(kept);
    revision_ = kept_revision + 1;
    maybe_dirty_ = kept_maybe_dirty;
    clipboard_ = std::move(kept_clipboard);
    notices_ = std::move(kept_notices);
    transport_requests_ = std::move(kept_requests);
    last_selection_ = std::move(kept_last_selection);
    return r;
  }
  bool changed = session_ != kept;
  if (changed) merge_key_.reset();
  if (!r) {
    if (changed) {
      let_go(session_);
      session_ = std::move(kept);
      ++revision_;
      maybe_dirty_ = kept_maybe_dirty;
    }
    return r;
  }
  const model::EditState& before = kept->edit;
  const model::EditState& after = session_->edit;
  // A command that loaded a session leaves no previous selection: the one it
  // replaced belongs to the other document, whose track ids mean nothing here.
  const bool loaded = session_loads_ != kept_loads;
  if (!loaded && (!(before.selection == after.selection) || before.selected_tracks != after.selected_tracks)) {
    last_selection_ = LastSelection{before.selection.start, before.selection.end, before.selected_tracks};
  }
  if (spec->undoable && changed) {
    push_undo(std::string(spec->label), std::move(kept));
  } else if (changed) {
    let_go(kept);
  }
  if (spec->journaled) journal_.push_back(JournalEntry{std::string(id), std::make_shared<const Json>(params)});
  return r;
}

CommandResult Engine::execute_merged(std::string_view id, const Json& params, std::string_view key) {
  std::string effective = gesture_key_ ? *gesture_key_ : std::string(key);
  bool same = merge_key_ && *merge_key_ == effective;
  std::uint64_t before = undo_.size();
  std::uint64_t limit = undo_limit_;
  std::uint64_t memory_limit = undo_memory_limit_;
  if (same && before > 0) {
    // The step this command pushes is dropped again below; nothing older may go for it.
    undo_limit_ = std::max(undo_limit_, before + 1);
    undo_memory_limit_ = std::numeric_limits<std::uint64_t>::max();
  }
  CommandResult r = execute(id, params);
  undo_limit_ = limit;
  undo_memory_limit_ = memory_limit;
  if (!r) return r;
  if (same && before > 0 && undo_.size() == before + 1) {
    undo_bytes_ -= undo_.back().bytes;
    let_go(undo_.back().session);
    undo_.pop_back();
    settle_let_go_audio();
  }
  merge_key_ = std::move(effective);
  return r;
}

void Engine::set_gesture_key(std::optional<std::string> key) { gesture_key_ = std::move(key); }

void Engine::load_session(model::Session session) {
  if (CommandHold::active()) report_held("a session was loaded");
  std::int64_t start = session.edit.selection.start;
  transport_.position = start < 0 ? 0 : start;
  transport_.playing = false;
  transport_.recording = false;
  transport_requests_.clear();
  transport_requests_.push_back(TransportRequest{TransportRequest::StopAndLocate, 0});
  let_go(session_);
  let_go(saved_);
  for (const auto& step : undo_) let_go(step.session);
  for (const auto& step : redo_) let_go(step.session);
  session_ = std::make_shared<model::Session>(std::move(session));
  saved_ = session_;
  if (std::any_of(clipboard_.clips.begin(), clipboard_.clips.end(), [](const auto& lane) { return !lane.empty(); })) {
    clipboard_.from_other_session = true;
  }
  undo_.clear();
  undo_bytes_ = 0;
  redo_.clear();
  last_selection_.reset();
  ++revision_;
  ++session_loads_;
  maybe_dirty_ = false;
  settle_let_go_audio();
}

void Engine::mark_saved(std::optional<fs::path> path) {
  if (path) document_name_.reset();
  session_path_ = std::move(path);
  maybe_dirty_ = false;
  if (saved_ != session_) let_go(saved_);
  saved_ = session_;
  ++revision_;
  settle_let_go_audio();
}

void Engine::push_undo(std::string label, SessionRef before) {
  if (before == session_) return;
  const std::uint64_t bytes = model::estimated_bytes(*before);
  undo_.push_back(UndoEntry{std::move(label), std::move(before), bytes});
  undo_bytes_ += bytes;
  for (const auto& step : redo_) let_go(step.session);
  redo_.clear();
  trim_undo();
  settle_let_go_audio();
}

void Engine::trim_undo() {
  std::size_t drop = 0;
  std::uint64_t kept = undo_bytes_;
  while (undo_.size() - drop > 1 && (undo_.size() - drop > undo_limit_ || kept > undo_memory_limit_)) {
    kept -= undo_[drop].bytes;
    ++drop;
  }
  if (drop == 0) return;
  for (std::size_t i = 0; i < drop; ++i) let_go(undo_[i].session);
  undo_.erase(undo_.begin(), undo_.begin() + static_cast<std::ptrdiff_t>(drop));
  undo_bytes_ = kept;
}

bool Engine::undo() {
  if (undo_.empty()) return false;
  UndoEntry entry = std::move(undo_.back());
  undo_.pop_back();
  undo_bytes_ -= entry.bytes;
  SessionRef left = session_;
  session_ = std::const_pointer_cast<model::Session>(entry.session);
  carry_edit_options(*left);
  const std::uint64_t bytes = model::estimated_bytes(*left);
  redo_.push_back(UndoEntry{std::move(entry.label), std::move(left), bytes});
  ++revision_;
  maybe_dirty_ = true;
  return true;
}

bool Engine::redo() {
  if (redo_.empty()) return false;
  UndoEntry entry = std::move(redo_.back());
  redo_.pop_back();
  SessionRef left = session_;
  session_ = std::const_pointer_cast<model::Session>(entry.session);
  carry_edit_options(*left);
  const std::uint64_t bytes = model::estimated_bytes(*left);
  undo_.push_back(UndoEntry{std::move(entry.label), std::move(left), bytes});
  undo_bytes_ += bytes;
  ++revision_;
  maybe_dirty_ = true;
  return true;
}

void Engine::carry_edit_options(const model::Session& left) {
  const model::EditState& cur = session_->edit;
  bool same = cur.edit_mode == left.edit.edit_mode && session_->comments == left.comments;
  for (auto key : kCarriedOptions) same = same && cur.has_flag(key) == left.edit.has_flag(key);
  if (same) return;
  model::Session& s = make_mut();
  s.edit.edit_mode = left.edit.edit_mode;
  // Comments are typed outside undo too.
  s.comments = left.comments;
  for (auto key : kCarriedOptions) {
    if (left.edit.has_flag(key)) {
      s.edit.flags.insert(std::string(key));
    } else {
      s.edit.remove_flag(key);
    }
  }
}

void Engine::let_go(const SessionRef& snapshot) {
  if (!snapshot) return;
  for (const auto& [id, audio] : snapshot->source_audio)
    if (audio) let_go_.push_back(LetGoAudio{id, audio});
}

bool Engine::keeps_audio(std::uint64_t source, const model::SourceAudio* audio) const {
  auto in = [&](const SessionRef& s) {
    if (!s) return false;
    const auto found = s->source_audio.find(source);
    return found != s->source_audio.end() && found->second.get() == audio;
  };
  // The last saved snapshot does not keep audio alive: what only it holds
  // is in the saved files, and revert reads it back from there.
  if (in(session_)) return true;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
    if (in(it->session)) return true;
  for (auto it = redo_.rbegin(); it != redo_.rend(); ++it)
    if (in(it->session)) return true;
  return false;
}

void Engine::settle_let_go_audio() {
  if (let_go_.empty() || executing_ > 0) return;
  const std::vector<LetGoAudio> looked = std::exchange(let_go_, {});
  // Audio freed with its snapshot gave its share back then; what the
  // engine still keeps under the same source counts on.
  std::vector<model::SharedSourceAudio> gone;
  for (const auto& l : looked) {
    model::SharedSourceAudio audio = l.audio.lock();
    if (!audio || keeps_audio(l.source, audio.get())) continue;
    if (std::find(gone.begin(), gone.end(), audio) == gone.end()) gone.push_back(std::move(audio));
  }
  if (gone.empty()) return;
  // Kept under another source, or waiting in the decoded-audio cache?
  std::unordered_set<const model::SourceAudio*> kept;
  auto keep = [&](const SessionRef& s) {
    if (s)
      for (const auto& entry : s->source_audio) kept.insert(entry.second.get());
  };
  keep(session_);
  for (const auto& step : undo_) keep(step.session);
  for (const auto& step : redo_) keep(step.session);
  for (const auto& d : decoded_audio_) kept.insert(d.imported.audio.get());
  std::erase_if(gone, [&](const model::SharedSourceAudio& audio) { return kept.count(audio.get()) != 0; });
  forget_saved_audio(gone);
  // Nothing hands audio the engine let go back to it (playback and the
  // autosave only read their snapshots), so it never needs counting again:
  // the next command finds the room at once, and the memory itself goes
  // with the last reader.
  for (const auto& audio : gone) audio->hold.stop_counting();
}

void Engine::forget_saved_audio(const std::vector<model::SharedSourceAudio>& gone) {
  if (!saved_ || saved_ == session_) return;
  auto held = [&](const model::SharedSourceAudio& audio) {
    return std::find(gone.begin(), gone.end(), audio) != gone.end();
  };
  if (std::none_of(saved_->source_audio.begin(), saved_->source_audio.end(),
                   [&](const auto& entry) { return held(entry.second); }))
    return;
  // The saved snapshot only answers the dirty test. Without the audio, a
  // session holding other audio under those sources counts as changed even
  // where the samples are equal: at worst one save too many is asked for.
  auto copy = std::make_shared<model::Session>(*saved_);
  std::erase_if(copy->source_audio, [&](const auto& entry) { return held(entry.second); });
  saved_ = std::move(copy);
  dirty_revision_ = 0;
}

bool Engine::is_dirty() {
  if (!maybe_dirty_) return false;
  if (dirty_revision_ == revision_) return dirty_value_;
  // View state does not make a session dirty.
  model::Session copy = *session_;
  const model::EditState& saved_edit = saved_->edit;
  copy.edit.selection = saved_edit.selection;
  copy.edit.timeline_selection = saved_edit.timeline_selection;
  copy.edit.selected_tracks = saved_edit.selected_tracks;
  copy.edit.selected_clips = saved_edit.selected_clips;
  copy.edit.playhead = saved_edit.playhead;
  copy.edit.zoom = saved_edit.zoom;
  dirty_value_ = !(copy == *saved_);
  dirty_revision_ = revision_;
  return dirty_value_;
}

void Engine::notice(std::string text) {
  platform::log_info(kLogTarget, text);
  notices_.push_back(std::move(text));
  if (notices_.size() > kMaxNotices) notices_.erase(notices_.begin(), notices_.end() - kMaxNotices);
}

void Engine::add_decoded_audio(DecodedImport entry) {
  remove_cached_audio_for_path(decoded_audio_, entry.path);
  decoded_audio_.push_back(std::move(entry));
  if (decoded_audio_.size() > kMaxDecodedAudio) {
    decoded_audio_.erase(decoded_audio_.begin(), decoded_audio_.end() - kMaxDecodedAudio);
  }
}

std::optional<DecodedImport> Engine::take_decoded_audio(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::canonical(path, ec);
  if (ec) key = path;
  for (auto it = decoded_audio_.begin(); it != decoded_audio_.end(); ++it) {
    if (it->path == key && it->sample_rate == session_->sample_rate) {
      DecodedImport out = std::move(*it);
      decoded_audio_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

void Engine::clear_decoded_audio() { decoded_audio_.clear(); }

std::vector<TransportRequest> Engine::take_transport_requests() {
  std::vector<TransportRequest> out;
  out.swap(transport_requests_);
  return out;
}

void Engine::request_transport(std::uint64_t code, std::int64_t argument) {
  transport_requests_.push_back(TransportRequest{code, argument});
}

}  // namespace ostrel::engine
