#include "ostrel/ui_shell/ui_app.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr std::string_view kTarget = "ostrel_ui_shell";
constexpr auto kFullAutosaveInterval = std::chrono::seconds(120);

// The open session as the autosave thread gets it, with the recording in
// progress.
engine::AutosaveSnapshot::Snapshot autosave_snapshot_of(const UiApp& app) {
  return engine::AutosaveSnapshot::Snapshot{app.recording, app.engine().session_path(), app.engine().snapshot()};
}

bool is_session_replacement(std::string_view id) {
  return id == "session.new" || id == "session.open" || id == "session.close" || id == "session.revert";
}

}  // namespace

// The remote policy and the folders it was built from.
struct UiApp::RemotePolicyCache {
  std::vector<std::filesystem::path> read, write;
  engine::PolicyRef policy;
};

UiApp::UiApp(std::unique_ptr<engine::Engine> engine, std::unique_ptr<PlaybackHandle> playback, FileDialogs dialogs)
    : last_session_path_(engine->session_path()),
      engine_(std::move(engine)),
      playback_(std::move(playback)),
      dialogs_(std::move(dialogs)) {
  last_session_loads = engine_->session_loads();
}

UiApp::~UiApp() = default;

CommandOutcome UiApp::run_command(std::string_view id, Json params, bool log_failure) {
  if (drawing_) {
    after_draw([id = std::string(id), params = std::move(params), log_failure](UiApp& app) mutable {
      (void)app.run_command(id, std::move(params), log_failure);
    });
    return Json();
  }
  if (is_session_replacement(id) && bounce_job) {
    ui_state.status = "Finish or cancel the bounce first";
    return tl::unexpected(ui_state.status);
  }
  if (is_session_replacement(id) && clip_render_job) {
    ui_state.status = "Finish or cancel the render first";
    return tl::unexpected(ui_state.status);
  }
  UiCommandOutcome ui;
  if (std::any_of(UI_COMMANDS.begin(), UI_COMMANDS.end(), [&](const auto& c) { return c.id == id; })) {
    // A UI command that fails inside (a checked index, a library error) is
    // undone like an engine command: the settings it half changed go back.
    UiState kept = ui_state;
    try {
      ui = handle_ui_command(*this, id, params);
    } catch (const std::exception& e) {
      ui_state = std::move(kept);
      std::string text = fmt::format("internal error in `{}`: {}", id, e.what());
      platform::log_error(kTarget, fmt::format("panic: {}", text));
      ui_state.status = text;
      return tl::unexpected(std::move(text));
    }
  }
  if (ui.kind == UiCommandOutcome::Kind::Value) return std::move(*ui.value);
  if (ui.kind == UiCommandOutcome::Kind::Error) return tl::unexpected(std::move(ui.error));

  // What is saved, bounced or kept as a preset must hold what the plug-ins
  // sound like now.
  if (playback_ && ((id.size() >= 12 && id.starts_with("session.save")) || id.starts_with("file.bounce") ||
                    id == "track.save_preset")) {
    store_plugin_states(playback_->all_plugin_states());
  }
  auto result = engine_->execute(id, params);
  if (!result) {
    std::string text = result.error().text();
    tell_status(text, failure_life(id));
    if (log_failure) platform::log_warn(kTarget, fmt::format("{}: {}", id, text));
    return tl::unexpected(std::move(text));
  }
  // The autosave of a replaced or cleanly saved session is no longer needed,
  // unless a control request replaced unsaved work without asking; the MIDI
  // editor starts afresh on the new session.
  if (is_session_replacement(id)) {
    reset_midi_editor_state(*this);
    let_go_recovered_folder(control_request_running ? RecoveredWork::KeptUnsure : RecoveredWork::Dropped);
    close_autosave(control_request_running);
    status_event(StatusEvent::SessionReplaced);
  } else if (id.size() >= 12 && id.starts_with("session.save") && !engine_->is_dirty()) {
    let_go_recovered_folder(RecoveredWork::Saved);
    close_autosave(false);
    status_event(StatusEvent::SessionSaved);
  }
  if (id == "app.quit") {
    quit_confirmed = true;
    if (control_request_running) quit_keeps_autosave = true;
  } else if (id == "options.scrolling") {
    scroll_follow_engaged = false;
  } else if (id == "track.clear_clip_indicators") {
    clear_clip_indicators();
  } else if (id == "track.scroll_to") {
    // The engine only selects the track; the Edit and Mix windows bring it into view.
    if (auto it = result->find("track"); it != result->end() && it->is_number_unsigned()) {
      edit_scroll_to_track = it->get<std::uint64_t>();
      mix_scroll_to_track = edit_scroll_to_track;
    }
  }
  return std::move(*result);
}

void UiApp::run_command(std::string_view id, Json params, CommandContinuation then, bool log_failure) {
  after_draw([id = std::string(id), params = std::move(params), then = std::move(then), log_failure](UiApp& app) mutable {
    const CommandOutcome outcome = app.run_command(id, std::move(params), log_failure);
    if (then) then(app, outcome);
  });
}

void UiApp::run_merged(std::string_view id, Json params, std::string key, CommandContinuation then) {
  after_draw([id = std::string(id), params = std::move(params), key = std::move(key),
              then = std::move(then)](UiApp& app) mutable {
    auto result = app.engine_->execute_merged(id, params, key);
    if (!then) return;
    if (result) then(app, std::move(*result));
    else then(app, tl::unexpected(result.error().text()));
  });
}

void UiApp::run_view_command(std::string_view id, Json params) {
  after_draw([id = std::string(id), params = std::move(params)](UiApp& app) { (void)app.engine_->execute(id, params); });
}

void UiApp::end_gesture() {
  after_draw([](UiApp& app) { app.engine_->end_gesture(); });
}

void UiApp::after_draw(std::function<void(UiApp&)> action) {
  if (!drawing_) {
    action(*this);
    return;
  }
  posted_.push_back(Posted{std::move(action), engine::policy_in_force(), acting_window});
}

void UiApp::run_posted() {
  // One at a time: should one throw, the rest wait for the next call.
  while (!posted_.empty()) {
    Posted next = std::move(posted_.front());
    posted_.pop_front();
    engine::ScopedThreadPolicy scope(next.policy ? engine::ThreadPolicy::with(std::move(next.policy))
                                                 : engine::ThreadPolicy::no_policy());
    const ActingWindowScope acting(*this, next.window);
    next.run(*this);
  }
}

void UiApp::store_plugin_states(std::span<const playback::SavedState> states) {
  for (const auto& saved : states) {
    // Only a slot that still holds the plug-in takes its state: one emptied
    // or given another plug-in since the handle last saw the session must
    // not (the next sync makes or drops its instance).
    const model::Insert* insert = nullptr;
    if (const model::Track* track = engine_->session().track_by_id(saved.key.track)) {
      if (saved.key.slot == playback::kInstrumentSlot) {
        if (track->instrument) insert = &*track->instrument;
      } else if (saved.key.slot < track->mixer.inserts.size() && track->mixer.inserts[saved.key.slot]) {
        insert = &*track->mixer.inserts[saved.key.slot];
      }
    }
    if (insert == nullptr || (playback_ && playback_->plugin_at(saved.key) != insert->plugin)) continue;
    Json params = Json::object();
    params["track"] = saved.key.track;
    if (saved.key.slot == playback::kInstrumentSlot) {
      params["slot"] = "instrument";
    } else {
      params["slot"] = saved.key.slot;
    }
    params["state"] = model::base64_encode(saved.bytes);
    const std::optional<std::string> gesture = engine_->merge_key();
    auto stored = gesture ? engine_->execute_merged("mix.insert_state", params, *gesture)
                          : engine_->execute("mix.insert_state", params);
    if (!stored) {
      platform::log_warn(kTarget, fmt::format("storing plugin state: {}", stored.error().text()));
      continue;
    }
    // The session now holds what the instance holds: it keeps running.
    if (playback_) playback_->note_stored_states(std::span<const playback::SavedState>(&saved, 1));
  }
}

namespace {

// The settings as ui.json stores them, apart from the window's own size and
// state (those are saved with the next flagged save or at exit).
UiState persisted_part(const UiState& s) {
  UiState p = s;
  p.status.clear();
  p.plugin_windows.clear();
  p.send_popup.reset();
  p.window_size = {};
  p.window_maximized = false;
  p.ui_scale = 1.0f;
  return p;
}

// Compares the stored part of `live` with `persisted` (a persisted_part)
// without copying: the parts that are not stored are swapped out for the
// values persisted_part gives them, compared, and swapped back.
bool same_persisted(UiState& live, const UiState& persisted) {
  std::string status;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plugin_windows;
  std::optional<std::pair<std::uint64_t, std::uint8_t>> send_popup;
  std::array<float, 2> window_size{};
  bool window_maximized = false;
  float ui_scale = 1.0f;
  auto swap_out = [&] {
    std::swap(live.status, status);
    std::swap(live.plugin_windows, plugin_windows);
    std::swap(live.send_popup, send_popup);
    std::swap(live.window_size, window_size);
    std::swap(live.window_maximized, window_maximized);
    std::swap(live.ui_scale, ui_scale);
  };
  swap_out();
  const bool same = live == persisted;
  swap_out();
  return same;
}

}  // namespace

bool UiApp::note_settings_change() {
  if (!last_persisted_) {
    last_persisted_ = std::make_unique<UiState>(persisted_part(ui_state));
    written_ui_scale_ = ui_state.ui_scale;
    return false;
  }
  if (same_persisted(ui_state, *last_persisted_)) return false;
  *last_persisted_ = persisted_part(ui_state);
  settings_changed = true;
  return true;
}

bool UiApp::note_settings_request() {
  if (note_settings_change()) return true;
  if (!(ui_state.ui_scale == written_ui_scale_)) {
    settings_changed = true;
    return true;
  }
  if (!settings_file || settings_file_seen_) return false;
  std::error_code ec;
  if (std::filesystem::exists(*settings_file, ec) || ec) {
    settings_file_seen_ = true;
    return false;
  }
  settings_changed = true;
  return true;
}

void UiApp::settings_saved(const std::optional<std::string>& error) {
  if (!error) written_ui_scale_ = ui_state.ui_scale;
  auto waiting = std::exchange(replies_awaiting_save, {});
  for (auto& w : waiting) w.reply.send(error ? control_error_reply(*error) : std::move(*w.value));
}

namespace {

// A deliberate act of a person at the window: what makes it act for them
// again. Pointer motion and releases are not: the window system reports
// motion when windows open or close under a resting pointer, and releases of
// keys it believes held when the focus moves, with nobody there.
bool is_person_input(const InputEvent& e) {
  using K = InputEvent::Kind;
  return ((e.kind == K::Key || e.kind == K::PointerButton) && e.pressed) || e.kind == K::Text ||
         e.kind == K::Wheel || e.kind == K::Zoom;
}

}  // namespace

void UiApp::send_mix_keys_to_modal(std::vector<InputEvent>& mix_events, std::vector<InputEvent>& events) {
  // A modal drawn in the main window takes the keys typed in the Mix window
  // (Escape cancels it, Enter confirms, text goes into its field). A key
  // pressed there before the modal opened is released there.
  std::erase_if(mix_events, [&](InputEvent& e) {
    bool send = false;
    if (e.kind == InputEvent::Kind::Text) {
      send = modal_shown;
    } else if (e.kind == InputEvent::Kind::Key && e.pressed) {
      send = modal_shown;
      if (send && std::find(keys_sent_to_modal.begin(), keys_sent_to_modal.end(), e.key) == keys_sent_to_modal.end())
        keys_sent_to_modal.push_back(e.key);
    } else if (e.kind == InputEvent::Kind::Key) {
      const auto it = std::find(keys_sent_to_modal.begin(), keys_sent_to_modal.end(), e.key);
      send = it != keys_sent_to_modal.end();
      if (send) keys_sent_to_modal.erase(it);
    }
    if (send) events.push_back(std::move(e));
    return send;
  });
}

bool UiApp::raw_input_hook(std::vector<InputEvent>& events, std::vector<InputEvent>* mix_events) {
  // The real pointer keeps still in both windows while scripted input plays.
  auto drop_pointer = [&] {
    std::erase_if(events, [](const InputEvent& e) { return e.is_pointer_kind(); });
    if (mix_events) std::erase_if(*mix_events, [](const InputEvent& e) { return e.is_pointer_kind(); });
  };
  const bool synthetic = !synthetic_input.empty();
  if (synthetic) {
    suppress_pointer_frames = 5;
    drop_pointer();
    std::size_t n = 1;
    if (synthetic_input.size() >= 2 && synthetic_input[0].event.kind == InputEvent::Kind::Key &&
        synthetic_input[0].event.pressed && synthetic_input[1].event.kind == InputEvent::Kind::Key &&
        !synthetic_input[1].event.pressed && synthetic_input[0].window == synthetic_input[1].window)
      n = 2;
    // A frame plays the input of one request (a key's press and release
    // come from the same one) and acts with its authority; a person's key
    // arriving in the same frame gets no more than that.
    input_authority = synthetic_input.front().authority;
    for (std::size_t i = 0; i < n; ++i) {
      InputEvent e = std::move(synthetic_input.front().event);
      const InputWindow window = synthetic_input.front().window;
      synthetic_input.pop_front();
      // Input for a Mix window that has closed meanwhile has nowhere to go.
      std::vector<InputEvent>* to = window == InputWindow::Mix ? mix_events : &events;
      if (to == nullptr) continue;
      if (e.kind == InputEvent::Kind::PointerMoved || e.kind == InputEvent::Kind::PointerButton)
        to->push_back(InputEvent::pointer_moved(e.x, e.y));
      to->push_back(std::move(e));
    }
  } else {
    if (suppress_pointer_frames > 0) {
      --suppress_pointer_frames;
      drop_pointer();
    }
    person_input_frame = std::any_of(events.begin(), events.end(), is_person_input) ||
                         (mix_events && std::any_of(mix_events->begin(), mix_events->end(), is_person_input));
    if (person_input_frame) input_authority = FileAuthority::person();
  }
  if (synthetic) person_input_frame = false;
  if (mix_events) send_mix_keys_to_modal(*mix_events, events);
  // A dock drag takes Escape for itself.
  consume_dock_escape(*this, events);
  if (mix_events) consume_dock_escape(*this, *mix_events);
  return synthetic;
}

std::vector<std::string> UiApp::open_window_keys() const {
  std::vector<std::string> keys = ui_shell::open_window_keys(ui_state);
  if (dialog) keys.push_back(fmt::format("dialog:{}", dialog->kind_name()));
  return keys;
}

void UiApp::note_opened_windows(const std::vector<std::string>& before, const FileAuthority& authority) {
  if (authority.full) return;
  for (auto& key : open_window_keys())
    if (std::find(before.begin(), before.end(), key) == before.end()) opened_by_request[std::move(key)] = authority;
}

void UiApp::forget_closed_windows() {
  if (opened_by_request.empty()) return;
  const auto open = open_window_keys();
  std::erase_if(opened_by_request, [&](const auto& entry) {
    return std::find(open.begin(), open.end(), entry.first) == open.end();
  });
}

std::vector<std::string> UiApp::floating_window_keys() const {
  std::vector<std::string> keys = ui_shell::open_window_keys(ui_state);
  std::erase(keys, "mix_separate");
  if (open_send) keys.push_back(send_window_key());
  if (show_renderer) keys.emplace_back(kRendererWindowKey);
  if (show_ui_customization) keys.emplace_back(kAppearanceWindowKey);
  if (ui_state.offline_fx) keys.emplace_back(kOfflineFxWindowKey);
  return keys;
}

std::string UiApp::send_window_key() const {
  return open_send ? fmt::format("send_window:{}:{}", open_send->first, open_send->second) : std::string();
}

InputWindow UiApp::floating_window_host(std::string_view key) const {
  if (!mix_window_drawn) return InputWindow::Main;
  const auto it = floating_window_hosts.find(key);
  return it != floating_window_hosts.end() ? it->second : InputWindow::Main;
}

ActingWindowScope::ActingWindowScope(UiApp& app, InputWindow window)
    : app_(app), previous_(std::exchange(app.acting_window, window)) {
  if (window != InputWindow::Main) open_before_ = app.floating_window_keys();
}

ActingWindowScope::~ActingWindowScope() {
  const InputWindow window = app_.acting_window;
  app_.acting_window = previous_;
  if (window == InputWindow::Main) return;
  for (auto& key : app_.floating_window_keys())
    if (std::find(open_before_.begin(), open_before_.end(), key) == open_before_.end())
      app_.floating_window_hosts[std::move(key)] = window;
}

void UiApp::on_exit() {
  // Work is kept unless the user already answered the unsaved-changes
  // prompt; a quit asked for by another program asked nobody.
  end_autosave(!quit_confirmed || quit_keeps_autosave);
}

void UiApp::end_autosave(bool keep_unsaved) {
  // A running recording is finished into the session first, and kept.
  const bool was_recording = engine_->transport().recording;
  if (was_recording) stop_transport();
  const bool unsaved = engine_->is_dirty() || !dirty_plugin_slots.empty();
  const bool keep = was_recording ? unsaved : unsaved && keep_unsaved;
  bool kept_safely = false;
  if (keep) {
    if (playback_) store_plugin_states(playback_->all_plugin_states());
    // Said after the write, so the log tells what happened in its order;
    // a failure is this one line, with its reason.
    if (!autosave_dir) {
      platform::log_warn("ostrel_ui_shell", "unsaved work could not be kept for recovery: there is no settings folder");
    } else if (auto kept = autosave(*autosave_dir)) {
      kept_safely = true;
      platform::log_info("ostrel_ui_shell", "unsaved work is kept for recovery");
    } else {
      platform::log_warn("ostrel_ui_shell", fmt::format("unsaved work could not be kept for recovery: {}", kept.error()));
    }
  }
  let_go_recovered_folder(!unsaved || kept_safely ? RecoveredWork::Saved
                          : keep                  ? RecoveredWork::KeptUnsure
                                                  : RecoveredWork::Dropped);
  if (autosave_thread) {
    close_autosave(keep);
    if (autosave_thread->has_sender()) (void)engine::flush_autosave(*autosave_thread);
    autosave_thread.reset();  // joins the thread
  }
}

bool UiApp::autosave_now() {
  if (!autosave_dir) return false;
  return autosave(*autosave_dir).has_value();
}

tl::expected<void, std::string> UiApp::autosave(const std::filesystem::path& folder) {
  last_autosaved_revision = engine_->revision();
  if (!autosave_thread) autosave_thread = std::make_unique<engine::AutosaveHandle>(engine::start_autosave(folder));
  // The snapshot goes with the flush: a thread the system refused is tried
  // again, and a failure is the caller's to report, once.
  auto flushed = engine::flush_autosave(*autosave_thread, autosave_snapshot_of(*this));
  if (flushed) {
    (void)autosave_thread->last_failure().take_mended();
    status_event(StatusEvent::AutosaveMended);
    return {};
  }
  status_event(StatusEvent::AutosaveFailed, fmt::format("Autosave failed: {}", flushed.error().text()));
  return tl::unexpected(flushed.error().text());
}

void UiApp::status_event(StatusEvent event, std::string_view text) {
  apply_status_event(status_news, ui_state.status, event, text);
}

std::string UiApp::status_line() const { return status_line_text(status_news, ui_state.status); }

void UiApp::tell_status(std::string text, NewsLife life) {
  ui_shell::tell_status(status_news, ui_state.status, std::move(text), life);
}

void UiApp::show_settings_outcome(const std::optional<std::string>& error, const std::optional<std::string>& warning) {
  if (error) status_event(StatusEvent::SettingsFailed, *error);
  else status_event(StatusEvent::SettingsSaved);
  // The file kept aside is news of the settings, not of the session.
  if (warning) tell_status(*warning, NewsLife::Lasting);
}

void UiApp::send_autosave_snapshot(const std::filesystem::path& folder) {
  last_autosaved_revision = engine_->revision();
  if (!autosave_thread) {
    autosave_thread = std::make_unique<engine::AutosaveHandle>(engine::start_autosave(folder));
    // A refusal is logged once; the next change tries again.
    if (!autosave_thread->started()) return;
  }
  engine::send_autosave_snapshot(*autosave_thread, engine::AutosaveSnapshot{autosave_snapshot_of(*this)});
}

void UiApp::close_autosave(bool keep) {
  if (!autosave_thread) return;
  // The folder's use ends here: a failure to write it no longer holds. Taken
  // before the close is sent, so that a kept folder's last write still
  // reports its own.
  auto& slot = autosave_thread->last_failure();
  (void)slot.take();
  (void)slot.take_mended();
  status_event(StatusEvent::AutosaveMended);
  engine::send_autosave_snapshot(*autosave_thread, engine::AutosaveSnapshot{engine::AutosaveSnapshot::Close{keep}});
}

void UiApp::autosave_step() {
  if (autosave_thread) {
    auto& slot = autosave_thread->last_failure();
    if (auto failure = slot.take()) status_event(StatusEvent::AutosaveFailed, fmt::format("Autosave failed: {}", *failure));
    // A write that succeeded since: crash protection works again.
    if (slot.take_mended()) status_event(StatusEvent::AutosaveMended);
  }
  if (!autosave_dir) return;
  if (engine_->revision() != last_autosaved_revision) {
    last_autosaved_revision = engine_->revision();
    if (engine_->is_dirty()) {
      send_autosave_snapshot(*autosave_dir);
    } else {
      close_autosave(false);
    }
  }
}

void UiApp::full_autosave_step() {
  if (!autosave_dir) return;
  // A full write every two minutes of unsaved work, waited for; while
  // recording the snapshots carry the recording instead.
  const auto now = std::chrono::steady_clock::now();
  if (!autosave_timer) {
    autosave_timer = now;
  } else if (now - *autosave_timer >= kFullAutosaveInterval && (engine_->is_dirty() || !dirty_plugin_slots.empty()) &&
             !engine_->transport().recording) {
    autosave_timer = now;
    if (playback_) store_plugin_states(playback_->all_plugin_states());
    // The thread logs what its writes meet; a thread that could not start
    // is said here.
    if (auto saved = autosave(*autosave_dir); !saved && !autosave_thread->started())
      platform::log_warn("ostrel_engine::autosave", fmt::format("autosave failed: {}", saved.error()));
  }
}

void UiApp::recover_autosave_entry(const engine::AutosaveEntry& entry) {
  if (engine_->transport().recording) {
    ui_state.status = "Stop recording before recovering other work.";
    return;
  }
  // Unsaved work still open here was asked about before the recovery ran
  // and the user chose not to save it: its autosave goes.
  end_autosave(false);
  auto recovered = engine::recover_autosave(*engine_, entry);
  if (!recovered) {
    ui_state.status = fmt::format("Couldn't recover \u201c{}\u201d: {}", entry.name, recovered.error().text());
    return;
  }
  status_event(StatusEvent::SessionReplaced);
  // The recovered sources name their media in the old folder: it stays,
  // held, until the work is saved or dropped.
  recovered_folder = RecoveredFolder{entry.folder, std::move(recovered->lock)};
  (void)autosave_now();
  std::erase_if(recoverable_autosaves, [&](const engine::AutosaveEntry& e) { return e.folder == entry.folder; });
  const model::Session& s = engine_->session();
  std::size_t missing = 0;
  for (const auto& source : s.sources) missing += s.source_audio.count(source.id) == 0 ? 1 : 0;
  tell_status(missing > 0 ? fmt::format("Recovered \u201c{}\u201d, but {} audio file(s) are missing. Save it to keep "
                                        "the changes.",
                                        entry.name, missing)
                          : fmt::format("Recovered \u201c{}\u201d. Save it to keep the changes.", entry.name),
              NewsLife::UntilSaved);
}

void UiApp::let_go_recovered_folder(RecoveredWork work) {
  if (!recovered_folder) return;
  RecoveredFolder held = std::move(*recovered_folder);
  recovered_folder.reset();
  bool needed = work == RecoveredWork::KeptUnsure;
  if (work == RecoveredWork::Saved) {
    // A source whose audio is not in memory is read from its file: the
    // file must stay where the source names it.
    const model::Session& s = engine_->session();
    for (const auto& source : s.sources) {
      if (s.source_audio.count(source.id) != 0 && s.source_audio.at(source.id)) continue;
      const auto rest = std::filesystem::path(platform::path_from_stored_text(source.path))
                            .lexically_normal()
                            .lexically_relative(held.folder.lexically_normal());
      if (!rest.empty() && *rest.begin() != "..") needed = true;
    }
  }
  if (!needed) std::move(held.lock).remove_folder(held.folder);
}

void UiApp::recover_pending() {
  if (auto entry = std::exchange(pending_recovery, std::nullopt)) recover_autosave_entry(*entry);
}

bool UiApp::confirm_unsaved_changes(std::string_view id, const Json& params) {
  // Only commands that replace or leave the session ask; any other command
  // (a menu item, a shortcut) runs at once.
  if (id != "app.quit" && !is_session_replacement(id) && id != "ui.open_pending_session" &&
      id != "ui.recover_autosave")
    return false;
  // One that cannot run now fails as usual instead of asking first.
  const auto commands = engine_->commands();
  const auto spec = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.id == id; });
  if (spec != commands.end() && spec->available && !spec->available(*engine_)) return false;
  // Nor does an open of a file the authority in force may not read: it is
  // refused before anyone is asked to save or drop the work for it.
  if (id == "session.open" && params.is_object()) {
    const auto path = params.find("path");
    if (path != params.end() && path->is_string()) {
      // Read as the command reads it (the stored byte form too).
      const auto named = engine::path_from_param_text(path->get_ref<const std::string&>());
      if (!named || !engine::check_read_access(*named)) return false;
    }
  }
  // The takes of a running recording become clips first, so the question
  // covers them too.
  if (engine_->transport().recording) finish_recording();
  if (!engine_->is_dirty()) return false;
  dialog = modal::SaveChanges{std::string(id), JsonValueCopy(params)};
  return true;
}

void UiApp::open_pending_session() { (void)open_pending(); }

tl::expected<void, std::string> UiApp::open_pending() {
  std::optional<PendingSession> pending = std::exchange(pending_session, std::nullopt);
  if (!pending) return {};
  if (bounce_job) {
    ui_state.status = "Finish or cancel the bounce first";
    return tl::unexpected(ui_state.status);
  }
  (void)run_command("transport.stop", Json::object());
  auto opened = engine::open_session_bundle(*engine_, pending->path, pending->bytes);
  if (!opened) {
    ui_state.status = opened.error().text();
    return tl::unexpected(ui_state.status);
  }
  let_go_recovered_folder(RecoveredWork::Dropped);
  close_autosave(false);
  status_event(StatusEvent::SessionReplaced);
  ui_state.status = opened->empty() ? fmt::format("Opened {}", pending->path)
                                    : fmt::format("Opened {} ({} missing media)", pending->path, opened->size());
  return {};
}

tl::expected<void, std::string> UiApp::open_bundle_file(const std::string& path) {
  auto file = engine::read_session_bundle_file(path);
  if (!file) {
    ui_state.status = file.error().text();
    return tl::unexpected(ui_state.status);
  }
  pending_session = PendingSession{path, std::move(file->bytes), std::move(file->hold)};
  if (confirm_unsaved_changes("ui.open_pending_session", Json::object())) return {};
  return open_pending();
}

std::optional<std::string_view> UiApp::shown_dialog_name() const {
  if (auto name = dialog_kind_name(dialog)) return name;
  if (!recoverable_autosaves.empty()) return "recover_unsaved_work";
  return std::nullopt;
}

Json UiApp::inspect_ui(const GuiContext& ctx) const {
  Json out = Json::object();
  out["ui"] = ui_state.to_json_value();
  auto finite = [](float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); };
  if (auto size = ctx.screen_size()) out["window_size"] = Json::array({finite((*size)[0]), finite((*size)[1])});
  else out["window_size"] = Json::array({nullptr, nullptr});
  // The separate Mix window's drawing area while it is open.
  if (auto size = ctx.viewport_size(kMixViewportId))
    out["mix_window_size"] = Json::array({finite((*size)[0]), finite((*size)[1])});
  else out["mix_window_size"] = nullptr;
  const auto& t = engine_->transport();
  out["playing"] = t.playing;
  out["position"] = t.playing ? t.position : engine_->session().edit.selection.start;
  if (const auto name = shown_dialog_name()) out["dialog"] = std::string(*name);
  else out["dialog"] = nullptr;
  out["frame_ms"] = std::isfinite(frame_ms) ? Json(frame_ms) : Json(nullptr);
  std::optional<std::string> device = playback_ ? playback_->output_device_name() : std::nullopt;
  out["audio_device"] = device ? Json(*device) : Json(nullptr);
  out["status"] = status_line();
  return out;
}

std::vector<std::filesystem::path> UiApp::remote_read_folders() const {
  std::vector<std::filesystem::path> out;
  if (const auto& p = engine_->session_path(); p && p->has_parent_path()) out.push_back(p->parent_path());
  out.insert(out.end(), media_folders.begin(), media_folders.end());
  if (exports_dir) out.push_back(*exports_dir);
  return out;
}

std::vector<std::filesystem::path> UiApp::remote_write_folders() const {
  std::vector<std::filesystem::path> out;
  if (const auto& p = engine_->session_path(); p && p->has_parent_path()) out.push_back(p->parent_path());
  if (exports_dir) out.push_back(*exports_dir);
  return out;
}

engine::PolicyRef UiApp::remote_file_policy() {
  if (!remote_policy_ || remote_policy_->read != remote_read_folders() || remote_policy_->write != remote_write_folders())
    refresh_remote_policy();
  return remote_policy_->policy;
}

void UiApp::refresh_remote_policy() {
  auto cache = std::make_unique<RemotePolicyCache>();
  cache->read = remote_read_folders();
  cache->write = remote_write_folders();
  auto built = engine::remote_request_policy(cache->read, cache->write);
  for (const auto& skipped : built.skipped)
    platform::log_warn(kTarget, fmt::format("a folder is left out of the control policy: {}", skipped));
  cache->policy = std::move(built.policy);
  remote_policy_ = std::move(cache);
}

}  // namespace ostrel::ui_shell
