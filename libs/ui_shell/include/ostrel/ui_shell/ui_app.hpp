#pragma once
// The GUI's application object: owns the engine and everything the GUI keeps
// between frames, and is the one entry through which menus, shortcuts and
// control requests run commands.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/autosave_recovery.hpp"
#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/recording.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/ui_shell/control_channel.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/file_authority.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/meters.hpp"
#include "ostrel/ui_shell/ops_windows.hpp"
#include "ostrel/ui_shell/status_news.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/transport.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/widget_memory.hpp"

namespace ostrel::engine {
class AutosaveHandle;
class Engine;
struct TransportRequest;
}

namespace ostrel::ui_shell {

using Json = nlohmann::json;
using CommandOutcome = tl::expected<Json, std::string>;

class UiApp;
// What runs once a command has run, given its outcome: how drawing code
// goes on from a command it posted.
using CommandContinuation = std::function<void(UiApp&, const CommandOutcome&)>;

// The running audio side (output device or silent clock, render callback,
// plug-in instances); none with "--no-audio".
using PlaybackHandle = playback::Playback;

// Native file dialogs handed in by the executable; each gives the chosen path
// or none when cancelled or unavailable.
struct FileDialogs {
  // For a command, with the file name extensions to offer (none: the
  // command's own file types).
  std::function<std::optional<std::string>(std::string_view command_id, std::span<const std::string_view> extensions)>
      pick_open_file;
  std::function<std::optional<std::string>(std::string_view command_id, std::string_view suggested)> pick_save_file;
  std::function<std::optional<std::string>(std::string_view start_folder)> pick_folder;
};

// A ui.screenshot waiting for its picture. The file is written under the
// file authority of the request that asked for it.
struct PendingScreenshot {
  ReplySender reply;
  std::optional<std::string> path;
  std::uint64_t request_number = 0;
  std::uint32_t frames_waited = 0;
  std::uint32_t frame_limit = 600;
  bool requested = false;
  FileAuthority authority;
  InputWindow window = InputWindow::Main;  // the window pictured
};

// One event of input queued by a control request, with that request's file
// authority.
struct QueuedInput {
  InputEvent event;
  FileAuthority authority;
  InputWindow window = InputWindow::Main;  // the window it plays in
};

// A control reply held back until the settings file holds the change that
// the request made.
struct ReplyAwaitingSave {
  ReplySender reply;
  std::shared_ptr<Json> value;
};

// Caps on what control requests may queue, so a client cannot grow the UI's
// memory without bound.
inline constexpr std::size_t kMaxSyntheticInput = 100000;
inline constexpr std::size_t kMaxPendingScreenshots = 16;

using engine::is_session_bundle_name;

class UiApp {
 public:
  UiApp(std::unique_ptr<engine::Engine> engine, std::unique_ptr<PlaybackHandle> playback, FileDialogs dialogs);
  ~UiApp();
  UiApp(const UiApp&) = delete;
  UiApp& operator=(const UiApp&) = delete;

  engine::Engine& engine() { return *engine_; }
  const engine::Engine& engine() const { return *engine_; }
  PlaybackHandle* playback() const { return playback_.get(); }
  void release_playback() { playback_.reset(); }
  const FileDialogs& dialogs() const { return dialogs_; }

  // The single command entry: UI commands first, then the engine. A failure
  // goes to the status line and to the log; callers that log it themselves
  // with more context pass `log_failure` false.
  // While a frame is drawn the command is posted instead: it runs after the
  // draw pass, before the next update, in the order posted, and this call
  // returns null at once. So a frame draws one session from start to end;
  // drawing code never reads the outcome here but passes a continuation.
  CommandOutcome run_command(std::string_view id, Json params, bool log_failure = true);
  // The same; `then` runs with the outcome once the command has run (at once
  // when no frame is being drawn).
  void run_command(std::string_view id, Json params, CommandContinuation then, bool log_failure = true);
  // (A lambda also converts to `bool`: this one takes it as the continuation.
  // The parameters' type names `Then` only to stay incomplete until used.)
  template <class Then, class = std::enable_if_t<std::is_invocable_v<Then&, UiApp&, const CommandOutcome&>>>
  void run_command(std::string_view id, std::conditional_t<true, Json, Then> params, Then&& then,
                   bool log_failure = true) {
    run_command(id, std::move(params), CommandContinuation(std::forward<Then>(then)), log_failure);
  }
  // A continuous gesture's command (a drag, a run of typing): the commands
  // of one gesture with the same key are one undo step. Failures are not
  // shown. Posted like `run_command` while a frame is drawn.
  void run_merged(std::string_view id, Json params, std::string key, CommandContinuation then = {});
  // A change of the view that a wheel, a scroll bar or playback follow asks
  // for (`view.zoom_by`, `view.scroll`): straight to the engine, its result
  // and any error dropped, so a refused one leaves the view and the status
  // line as they are. Posted like `run_command` while a frame is drawn.
  void run_view_command(std::string_view id, Json params);
  // Runs `action` after the draw pass, in order with the posted commands (at
  // once when no frame is being drawn): for drawing code that reaches the
  // engine other than by a command (a gesture's end, a session loaded).
  void after_draw(std::function<void(UiApp&)> action);
  // Ends the engine's open gesture once the commands posted before it have
  // run: the next merged command starts a new undo step.
  void end_gesture();
  // Draws with `draw` as a frame's draw pass: the session it shows is held
  // until the pass ends, and what it posts runs after the pass. True when
  // posted work ran (the next frame shows its outcome). `ui` draws the main
  // window through it; a pass inside a pass is part of the outer one.
  bool draw_pass(const std::function<void()>& draw);
  // Writes live plug-in states into the session through `mix.insert_state`
  // (joining an open gesture); failures are logged and skipped.
  void store_plugin_states(std::span<const playback::SavedState> states);

  // Per-frame logic: control requests, then (later) playback, jobs and
  // autosave; pending screenshots last.
  void update(GuiContext& ctx);
  // Draws the frame. Needs a current GUI toolkit frame.
  void ui(GuiContext& ctx);
  // The Edit window between the menu strip (`top`) and `bottom` points of
  // the main viewport: toolbar, panels and the document view.
  void edit_window_ui(GuiContext& ctx, float top, float bottom);
  // The timed update of the window configuration, then the interface scale
  // and motion handed to the toolkit; called once per frame after the
  // windows.
  void settings_windows_ui(GuiContext& ctx);
  // Edits the coming frame's raw input: feeds queued synthetic input to the
  // window it is for (`mix_events`: the separate Mix window's, none while it
  // has no window of its own). True when the frame takes some of it. Sets
  // `input_authority` for the frame.
  bool raw_input_hook(std::vector<InputEvent>& events, std::vector<InputEvent>* mix_events = nullptr);
  // The file authority of the last input the window was given: a person's
  // until input queued by a control request plays, then that request's
  // until the person acts again (a key, a click, a scroll, a drop). The whole
  // frame runs under it (its update, its drawing and the commands they
  // start), so what replayed input reaches in later frames of the same
  // gesture acts with the same authority. Work that outlives the frame (a
  // bounce, an import, a drop) carries the authority it started with.
  FileAuthority input_authority;
  // Whether this frame's input holds a person's own key, click, text or
  // scroll (never input a request queued).
  bool person_input_frame = false;
  // Windows, dialogs and browsers that work with a limited file authority
  // opened (a control request without the token, or input it queued), by
  // their `open_window_keys`: each reads, lists and writes with that
  // authority until a person acts in it (`OpenedWindowAuthority`).
  std::map<std::string, FileAuthority, std::less<>> opened_by_request;
  // The keys of every window, dialog and browser open now: those of
  // `ui_state` and "dialog:{kind}" for the modal dialog.
  std::vector<std::string> open_window_keys() const;
  // Remembers `authority` for the windows open now that were not open in
  // `before`, when that authority is limited.
  void note_opened_windows(const std::vector<std::string>& before, const FileAuthority& authority);
  // Forgets the authority of windows that are closed.
  void forget_closed_windows();
  // The native window that holds each open floating window (a plug-in
  // window, a tool window, the send window), by its key
  // (`floating_window_keys`); a window not listed is the main window's.
  // What draws a floating window, places it or keeps it on the screen asks
  // `floating_window_host`.
  std::map<std::string, InputWindow, std::less<>> floating_window_hosts;
  // The keys of the floating windows open now: the `open_window_keys` of
  // plug-in and tool windows, `send_window_key` for the send window and
  // the keys below for the windows `ui_state` does not keep.
  std::vector<std::string> floating_window_keys() const;
  static constexpr std::string_view kRendererWindowKey = "show_renderer";
  static constexpr std::string_view kAppearanceWindowKey = "show_ui_customization";
  static constexpr std::string_view kOfflineFxWindowKey = "offline_fx";
  // "send_window:{track}:{slot}" of the open send window; empty when none.
  std::string send_window_key() const;
  // The native window that draws the floating window `key` in this frame:
  // the separate Mix window while it is drawn and holds it, else the main
  // window.
  InputWindow floating_window_host(std::string_view key) const;
  // The native window whose input the code running now acts on: the Mix
  // window while its frame is drawn and while what it posted runs. The
  // floating windows opened meanwhile are held there (ActingWindowScope).
  InputWindow acting_window = InputWindow::Main;
  // Whether the separate Mix window is drawn in a native window of its own
  // in the frame being drawn.
  bool mix_window_drawn = false;
  // Called once when the window closes for good.
  void on_exit();
  // Ends the open session's autosave: its unsaved work stays for recovery
  // when `keep_unsaved` (and always while recording), else the folder goes.
  void end_autosave(bool keep_unsaved);
  // Writes the open session into the autosave folder now.
  bool autosave_now();
  // Sends the session to the autosave thread (started with `folder` when it
  // is not running, or again when the system refused it) and waits for it
  // to be written; a failure goes to the status line and is returned for the
  // caller to report.
  tl::expected<void, std::string> autosave(const std::filesystem::path& folder);
  // Sends the session without waiting.
  void send_autosave_snapshot(const std::filesystem::path& folder);
  // Replaces the open session by an autosave left by an earlier run.
  void recover_autosave_entry(const engine::AutosaveEntry& entry);
  // True when the command must wait for the user's answer about unsaved
  // changes (the close then does not happen now).
  bool confirm_unsaved_changes(std::string_view id, const Json& params);
  // Opens `pending_session` (the `ui.open_pending_session` step); refused
  // while a bounce runs.
  void open_pending_session();
  // Reads a session bundle (or a session file under a bundle's name) into
  // `pending_session` and runs `ui.open_pending_session` after the
  // unsaved-changes question. An error that is not left for the prompt's
  // answer is returned and shown in the status line.
  tl::expected<void, std::string> open_bundle_file(const std::string& path);
  // Queues an audio file for the background import ({"path", "at"}).
  tl::expected<void, std::string> queue_audio_import(Json params);
  // Once per frame: collects a finished import and starts the next one.
  void poll_import(GuiContext& ctx);
  // Starts the Bounce Mix dialog's bounce (`file.bounce_mix` parameters);
  // a refusal goes to the status line.
  void start_bounce(const Json& params);
  // Why a bounce may not start now: one runs at a time ("A bounce is
  // already running"); none when it may.
  std::optional<std::string> bounce_refusal() const;
  // Once per frame: advances the bounce by a 30 ms slice.
  void poll_bounce(GuiContext& ctx);
  // A command asked for by a menu item, a shortcut or the palette (its
  // result only reaches the status line): a clip render that has not ended
  // after a second goes on as `clip_render_job`, with its progress shown.
  void run_input_command(std::string_view id, Json params);
  // Once per frame: advances the clip render job by a 30 ms slice and runs
  // its command when all of it is rendered.
  void poll_clip_render(GuiContext& ctx);
  // Takes the files dropped in this frame that the GUI handles itself (every
  // audio file onto a sampler: the drop target under the pointer, or without
  // a position the one open sampler window) and returns the rest in drop
  // order.
  // `window` is the window they were dropped on, whose drop zones `pointer`
  // is aimed at.
  std::vector<std::string> handle_dropped_files(std::vector<std::string> dropped,
                                                std::optional<std::array<float, 2>> pointer = std::nullopt,
                                                InputWindow window = InputWindow::Main);
  // The result of "ui.inspect" without the edit layout.
  Json inspect_ui(const GuiContext& ctx) const;
  // The kind name of the dialog that holds the keys now: the open modal
  // dialog's, else "recover_unsaved_work" while the start-up recovery
  // prompt is shown; none when neither is open.
  std::optional<std::string_view> shown_dialog_name() const;

  // Folders that commands from other programs may read and write: the
  // session's folder, the folders of files given on the command line or
  // dropped on the window, and the settings folder's Exports.
  std::vector<std::filesystem::path> remote_read_folders() const;
  std::vector<std::filesystem::path> remote_write_folders() const;
  // The file-access policy of control requests without the control token.
  // It follows those folders: rebuilt when the session's path (session open
  // and save), the opened media folders or the exports folder changed.
  std::shared_ptr<const engine::FileAccessPolicy> remote_file_policy();
  // Rebuilds it now, logging folders that cannot be resolved.
  void refresh_remote_policy();

  // Flags a settings save when a stored setting changed since the last look;
  // true when it did.
  bool note_settings_change();
  // For a request that may change settings, answered once ui.json holds
  // them: flags a save when a setting or the interface scale changed, and
  // also while `settings_file` does not exist yet (the first file is written
  // before such a reply goes, whatever changed); true when the reply must
  // wait for the save.
  bool note_settings_request();
  // Called once the settings save flagged for this frame is done (with its
  // error text when it failed): answers the replies held back for it.
  void settings_saved(const std::optional<std::string>& error);
  // Shows what a save of the settings file left to tell: a failure stands in
  // the status line until a later save succeeds, a file kept aside is named.
  void show_settings_outcome(const std::optional<std::string>& error, const std::optional<std::string>& warning);

  // The failures that stand in the status line while they hold, and how
  // long its last message (`ui_state.status`) stands.
  StatusNews status_news;
  // What the status line shows: the failures that hold beside the last message.
  std::string status_line() const;
  // Makes `text` the last message, standing for `life`.
  void tell_status(std::string text, NewsLife life);

  // ---- transport, recording and meters (served once per frame) ----
  // Carries out the engine's queued transport requests.
  void serve_transport_requests();
  // Plays from the selection, honouring loop playback and pre/post-roll.
  void start_playback();
  // The record request while not recording; failures go to the status line.
  void start_recording();
  // Stops playback and turns a running recording into clips.
  void stop_transport();
  // Moves the clock on (without a playback handle) or follows the audio
  // side; true when a bounded play reached its end.
  bool advance_transport(double dt);
  // Volume automation of the writing modes while the transport plays.
  void write_automation_pass(bool pointer_down);
  void update_meters(double now, double dt);
  void clear_clip_indicators();
  // Opens the configured input once (not again after a failure until the
  // device is reopened) and hands its queue to the audio side.
  void ensure_audio_input();
  // An open input with a track that records or monitors it.
  bool input_monitoring_active() const;
  // The record of the recording in progress, sent along with autosaves.
  void set_recording_state(std::vector<model::Take> takes, bool loop, std::int64_t loop_length);

  VirtualTransport virtual_transport;  // the clock without a playback handle
  std::optional<std::pair<std::int64_t, std::int64_t>> punch_range;
  std::int64_t pass_start = 0;
  std::uint64_t max_lost_ms = 0;
  std::optional<std::pair<double, std::string>> record_hint;  // toolkit time, text
  std::optional<double> last_frame_time;
  std::uint64_t last_synced_revision = 0;
  std::uint64_t last_session_loads = 0;
  std::optional<engine::Recording> recording;
  std::optional<playback::LiveInput> audio_input;
  bool input_failed = false;
  // Why the input failed, for the Record button's refusal.
  std::string input_error;
  // The output device was lost: no input opens by itself until the devices
  // are reconnected or applied.
  bool audio_lost = false;
  // Opens the recording input; none opens the configured device.
  std::function<tl::expected<playback::LiveInput, std::string>(const AudioConfig&)> input_opener;
  std::unordered_map<std::uint64_t, MeterState> meters;
  MeterState master_meter;
  playback::MeterFrame meter_readings;
  double last_meter_read = -std::numeric_limits<double>::infinity();
  std::optional<std::int64_t> automation_last_write;
  std::vector<std::uint64_t> touched_tracks;
  // The track whose volume fader is being dragged.
  std::optional<std::uint64_t> volume_drag_track;
  std::vector<playback::SlotKey> dirty_plugin_slots;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_editor_request;
  InputWindow open_editor_request_window = InputWindow::Main;  // the window it was asked from
  // The send whose send window is open: track id, slot.
  std::optional<std::pair<std::uint64_t, std::size_t>> open_send;
  // Sampler drop zones drawn this frame: track, rectangle (left, top,
  // right, bottom); and drops without an absolute path for the sampler.
  std::vector<std::pair<std::uint64_t, std::array<float, 4>>> drop_targets;
  // The same, of the separate Mix window (in its own points).
  std::vector<std::pair<std::uint64_t, std::array<float, 4>>> mix_drop_targets;
  // Where files being dragged over the window are, while the window system
  // tells (none otherwise): drop targets light up under them.
  std::optional<std::array<float, 2>> file_drag_pointer;
  std::vector<std::pair<std::string, std::uint64_t>> pending_sampler_drops;
  // Files dropped on the window by `ui.drop`, each drop with the pointer it
  // aims at (none: no position); the program handles them as its window's
  // own drops.
  struct FileDrop {
    std::vector<std::string> paths;
    std::optional<std::array<float, 2>> pointer;
    FileAuthority authority;  // of the request that dropped them
    InputWindow window = InputWindow::Main;
  };
  std::vector<FileDrop> synthetic_drops;
  std::optional<std::int64_t> scroll_follow_origin;
  std::int64_t scroll_seen_origin = 0;
  // The Edit timeline gesture in progress (none when idle); a starter
  // replaces whatever drag is stored.
  std::optional<TimelineDrag> timeline_drag;
  // The Edit view's layout of the last body pass and its scroll state.
  EditView edit_view;

  // ---- modal dialogs ----
  // The open modal dialog; an opener assigns it, dropping the one open.
  std::optional<ModalDialog> dialog;
  // Runs once a save started from the unsaved-changes prompt has succeeded.
  std::optional<PendingCommand> pending_command;
  // A session file waiting for `ui.open_pending_session`.
  std::optional<PendingSession> pending_session;
  // The command palette's search text and highlighted row (it is open
  // while `ui_state.show_search` is set).
  std::string palette_query;
  std::size_t palette_index = 0;
  // An autosave chosen for recovery while the unsaved-changes prompt asks.
  std::optional<engine::AutosaveEntry> pending_recovery;
  // Recovers the autosave chosen while the prompt asked, if any, once.
  void recover_pending();
  // The audio import decoding now, and the requests waiting behind it.
  std::optional<ImportJob> import_job;
  std::deque<QueuedImport> import_queue;
  // What the imports of one run (until the queue is empty again) reported:
  // the last file imported and every item refused, so that a refusal is not
  // hidden by the success of a later file in the status line.
  struct ImportReport {
    std::string imported;
    std::vector<std::string> refused;
  };
  ImportReport import_report;

  // ---- state kept between frames ----
  UiState ui_state;
  // Appearance: the live interface scale (the saved `ui_scale` follows it;
  // set at start from the saved one), reduced motion, and what was last
  // handed to the toolkit.
  float interface_scale = 1.0f;
  bool reduce_motion = false;
  double last_config_update = 0.0;
  ScaleMotionApplied applied_scale_motion;
  AppliedLook applied_theme = AppliedLook::None;
  bool settings_changed = false;
  bool quit_confirmed = false;
  std::uint64_t last_internal_error_revision = 0;
  std::optional<std::filesystem::path> autosave_dir;
  std::vector<engine::AutosaveEntry> recoverable_autosaves;  // autosaves offered for recovery
  std::unique_ptr<engine::AutosaveHandle> autosave_thread;  // started by the first autosave
  // The autosave folder the open session was recovered from, held locked:
  // the recovered sources name its media files until the work is saved or
  // dropped.
  struct RecoveredFolder {
    std::filesystem::path folder;
    engine::AutosaveLock lock;
  };
  std::optional<RecoveredFolder> recovered_folder;
  // What became of the recovered work when its folder is let go.
  enum class RecoveredWork {
    Dropped,      // the user chose not to keep it: the folder goes
    Saved,        // saved, or kept in a new autosave that was written
    KeptUnsure,   // kept for recovery without a confirmed write
  };
  // Lets the recovered folder go: deleted unless a source of the open
  // session still reads from it (audio not in memory) or the work's new
  // home is unconfirmed, in which case it stays on disk, unlocked, for the
  // next start.
  void let_go_recovered_folder(RecoveredWork work);
  std::uint64_t last_autosaved_revision = 0;
  std::optional<std::chrono::steady_clock::time_point> autosave_timer;  // the 120 s full autosave
  // Set while a control request's command runs: such requests skip the
  // unsaved-changes prompt, so the work they replace or quit over is kept.
  bool control_request_running = false;
  bool quit_keeps_autosave = false;
  // The settings file saves write; none when settings are not saved.
  std::optional<std::filesystem::path> settings_file;
  std::optional<std::filesystem::path> presets_dir;
  std::optional<std::filesystem::path> exports_dir;
  std::vector<std::filesystem::path> media_folders;  // folders the user opened media from
  std::optional<ControlReceiver> control_rx;
  std::deque<QueuedInput> synthetic_input;
  int suppress_pointer_frames = 0;
  std::vector<PendingScreenshot> pending_screenshots;
  std::vector<ReplyAwaitingSave> replies_awaiting_save;
  // Per-widget state between frames, keyed by the toolkit's widget ids.
  WidgetMemory widget_memory;
  bool fonts_requested = false;
  bool fonts_applied = false;
  // The session (loads, revision) whose texts the font atlas was told of.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fonts_noted_session;
  double frame_ms = std::numeric_limits<double>::quiet_NaN();
  // The bounce being rendered in 30 ms slices; dropping it cancels the
  // bounce. Its dialog and per-frame slices come with the bounce window.
  std::optional<engine::BounceJob> bounce_job;
  // The file authority the bounce was started with; its slices and its
  // final write act with it, whoever gives input meanwhile.
  FileAuthority bounce_authority;
  // The clip render running in slices; dropping it cancels it.
  std::optional<ClipRenderJob> clip_render_job;
  bool scroll_follow_engaged = true;
  // The operations windows' settings, kept for the life of the program.
  OpsWindowsState ops_windows;
  // Not saved: flags of windows that live only while the program runs.
  bool show_renderer = false;
  bool show_ui_customization = false;
  bool auto_update_configuration = false;
  bool mix_window_focus_request = false;
  // Whether a modal dialog (or a job's progress window) of the main window
  // holds the input of every window; the main window's toolkit context
  // current.
  bool modal_holds_input() const;
  // The same as the last frame drawn left it: the raw-input hook and the
  // program's windows read it before the next frame. Keys typed in the
  // separate Mix window meanwhile go to the modal, and the main window comes
  // to the front when one opens.
  bool modal_shown = false;
  // Keys whose press went from the separate Mix window to a modal of the
  // main window: their releases follow, wherever the modal is by then.
  std::vector<Key> keys_sent_to_modal;
  bool reset_area_memory = false;
  // The same forgetting, for the separate Mix window's toolkit context.
  bool reset_mix_area_memory = false;
  std::optional<std::uint64_t> edit_scroll_to_track;
  std::optional<std::uint64_t> mix_scroll_to_track;
  // The session revision at which a close with unsaved changes was refused
  // once; a second close at the same revision goes through.
  std::optional<std::uint64_t> close_warned_revision;
  // The exists flags of the Open Recent items, checked at most every 3 s.
  std::optional<RecentCheck> recent_check;
  // `ui.inspect` requests with {"widgets": true}: answered after the next
  // drawn frame with the controls that frame described.
  std::vector<ReplySender> widget_inspections;

  // ---- tool windows and the audio device ----
  // Makes the device layer that a restart of the audio side opens through;
  // empty: the system layer (PortAudio and JACK). Tests hand in a fake layer.
  std::function<std::shared_ptr<playback::DeviceLayer>()> audio_layer;
  // Stores the choice and reopens the devices (refused while recording).
  // Without a playback handle ("--no-audio") only the choice is stored.
  tl::expected<void, std::string> reopen_audio_device(const AudioConfig& config);
  // Stops the transport and reopens with the saved choice.
  void reconnect_audio_device();
  // After the output device was lost: the handle moves to the silent clock,
  // letting the lost stream go, until the device is reconnected.
  void play_on_silent_clock();
  // The audio systems and devices, listed through a new layer without
  // touching the running streams.
  std::vector<playback::AudioSystemInfo> list_audio_systems();
  // The Session Audio Health window's report: none (both empty), the
  // command's result, or its error text.
  std::shared_ptr<const Json> audio_health_report;
  std::optional<std::string> audio_health_error;

 private:
  void send_mix_keys_to_modal(std::vector<InputEvent>& mix_events, std::vector<InputEvent>& events);
  // Reopens through `layer` (none: a new one), or on the silent clock.
  void restart_audio(std::shared_ptr<playback::DeviceLayer> layer, bool silent = false);
  tl::expected<void, std::string> open_pending();
  void autosave_step();
  void full_autosave_step();
  // Applies one status event to `status_news` and the last message.
  void status_event(StatusEvent event, std::string_view text = {});
  bool has_persisted_settings() const { return last_persisted_ != nullptr; }
  bool note_recent_session(const std::string& path);
  void plugin_editor_step(double now);
  void report_output_problem(playback::OutputAlert alert);
  void input_step();
  // One lost interface takes its output and its input at once, reported one
  // after the other: the message of the report that stopped the transport
  // stays while the status line still shows it.
  bool status_shows_device_stop() const { return device_stop_report && *device_stop_report == ui_state.status; }
  std::optional<std::string> device_stop_report;
  void open_plugin_editor(std::uint64_t track, std::uint64_t slot);
  void hand_over_session();
  void reset_transport();
  void play_selection();
  void play_range(std::int64_t start, std::optional<std::int64_t> end,
                  std::optional<std::pair<std::int64_t, std::int64_t>> loop);
  void begin_play_state(std::int64_t playhead);
  void finish_recording();
  void report_invalid_audio(std::uint64_t track, std::uint64_t slot);
  tl::expected<std::filesystem::path, std::string> record_folder();

  std::vector<engine::TransportRequest> transport_batch_;
  std::optional<std::filesystem::path> last_session_path_;
  std::optional<std::filesystem::path> private_record_dir_;
  double last_editor_change_ = -std::numeric_limits<double>::infinity();
  // The text field that held the keyboard focus at the last frame update
  // (0: none): a run of typing in it stays one gesture.
  std::uint32_t typing_field_ = 0;
  void close_autosave(bool keep);

  std::unique_ptr<UiState> last_persisted_;  // what the settings-changed check compares with
  bool settings_file_seen_ = false;           // `settings_file` exists (once seen, not looked at again)
  // The interface scale ui.json holds. The per-frame check leaves the scale
  // out (a dragged slider would write the file every frame); a request that
  // changes it is answered once the file holds it all the same.
  float written_ui_scale_ = 1.0f;
  struct RemotePolicyCache;
  std::unique_ptr<RemotePolicyCache> remote_policy_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<PlaybackHandle> playback_;
  FileDialogs dialogs_;

  // The draw pass: the session it shows is held until it ends, and what
  // drawing code posts waits for its end, each with the file authority in
  // force when it was posted.
  class DrawPass;
  void draw_frame(GuiContext& ctx);
  struct Posted {
    std::function<void(UiApp&)> run;
    std::shared_ptr<const engine::FileAccessPolicy> policy;
    InputWindow window = InputWindow::Main;  // the window whose input posted it
  };
  void run_posted();
  bool drawing_ = false;
  engine::SessionRef frame_session_;
  std::deque<Posted> posted_;
};

// The view the main window shows: the Edit window while the Mix window has a
// window of its own (`mix_separate`), else `window`.
MainWindow main_window_view(const UiApp& app);
// Whether the Mix window is on screen, in the main window or its own: its
// meters then move at 60 frames a second.
bool mix_window_shown(const UiApp& app);

// While it lives, the code that runs acts for the native window `window`:
// the floating windows opened meanwhile are held by that window.
class ActingWindowScope {
 public:
  ActingWindowScope(UiApp& app, InputWindow window);
  ~ActingWindowScope();
  ActingWindowScope(const ActingWindowScope&) = delete;
  ActingWindowScope& operator=(const ActingWindowScope&) = delete;

 private:
  UiApp& app_;
  InputWindow previous_;
  std::vector<std::string> open_before_;
};

}  // namespace ostrel::ui_shell
