// The logic half of a frame: control requests, plug-in editor changes,
// audio and input trouble, transport requests, meters, the session handed
// to the audio side, autosave and the automation pass. An idle frame
// allocates nothing.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit/edit_internal.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/shell_pieces.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// An editor knob turn stays one gesture while its changes keep coming.
constexpr double kEditorGestureGap = 0.5;

}  // namespace

void UiApp::update(GuiContext& ctx) {
  // What a draw pass that ended early (an internal error) left posted.
  run_posted();
  // One logic pass per frame: the toolkit here never redraws a frame.
  // Fonts go in with the toolkit before the first frame; the first
  // frame only asks for the second, which draws with them. The theme is
  // applied by the drawing step.
  if (!fonts_applied) {
    if (fonts_requested) {
      fonts_applied = true;
    } else {
      fonts_requested = true;
      ctx.request_repaint();
    }
  }
  // Characters typed and those of the session's texts go into the font
  // atlas.
  for (const InputEvent& e : ctx.frame_events())
    if (e.kind == InputEvent::Kind::Text) note_user_text(e.text);
  if (const auto seen = std::pair(engine_->session_loads(), engine_->revision()); fonts_noted_session != seen) {
    note_session_texts(engine_->session());
    fonts_noted_session = seen;
  }
  // Frame time.
  const double now = ctx.time_seconds();
  const double dt = clamp_frame_dt(last_frame_time ? now - *last_frame_time : 1.0 / 60.0);
  last_frame_time = now;
  frame_ms = 0.9 * (std::isfinite(frame_ms) ? frame_ms : 0.0) + 0.1 * dt * 1000.0;

  // Control requests; the first look takes the settings as read at
  // start as the saved ones.
  if (!has_persisted_settings()) note_settings_change();
  drain_control_requests(*this, ctx);
  // During a dock drag ui.json is written at most once a second.
  if (!dock_save_deferred(*this, now)) note_settings_change();

  // Recent sessions.
  if (engine_->session_path() != last_session_path_) {
    last_session_path_ = engine_->session_path();
    // Stored in the form that keeps a name that is not UTF-8 whole.
    if (last_session_path_ && !last_session_path_->empty())
      note_recent_session(platform::stored_path_text(*last_session_path_));
  }

  // Plug-in editors.
  if (playback_) plugin_editor_step(now);
  // Jobs: the bounce advances by a slice, a finished import is placed.
  poll_bounce(ctx);
  poll_clip_render(ctx);
  poll_import(ctx);

  // Pointer release ends a fader drag and, with nothing else held, the
  // open gesture (an editor knob still turning keeps its own). A text field
  // holding the keys keeps it too: a run of typing in one field is one undo
  // step, whether its commands ran at once or after the frame's drawing.
  // The focus moving into, out of or between fields (a click elsewhere,
  // Enter ending a line) ends it.
  const bool pointer_down = ctx.pointer_down();
  const std::uint32_t typing = ctx.focused_text_field();
  const bool focus_moved = typing != typing_field_;
  typing_field_ = typing;
  if (focus_moved) engine_->end_gesture();
  if (!pointer_down) {
    volume_drag_track.reset();
    // The Mix window's strip drag ends with the button; the timeline ends
    // its own drags itself.
    if (timeline_drag && std::holds_alternative<drag::MixStrip>(*timeline_drag)) timeline_drag.reset();
    if (typing == 0 && !ctx.drag_in_progress() && touched_tracks.empty() &&
        now - last_editor_change_ >= kEditorGestureGap)
      engine_->end_gesture();
  }

  // Output alert.
  if (playback_) {
    const playback::OutputAlert alert = playback_->take_output_alert();
    if (alert != playback::OutputAlert::None) report_output_problem(alert);
  }
  // Input.
  if (audio_input) input_step();

  // Transport requests, then the clock or the audio side, meters.
  serve_transport_requests();
  const bool ended = advance_transport(dt);
  update_meters(now, dt);
  if (ended) stop_transport();

  // The session as the audio side plays it.
  if (engine_->revision() != last_synced_revision) {
    last_synced_revision = engine_->revision();
    // A session loaded in place of another starts its plug-ins from what it
    // stores, not from instances edited since it was saved.
    if (engine_->session_loads() != last_session_loads) {
      last_session_loads = engine_->session_loads();
      timeline_drag.reset();  // its tracks and clips belong to the old session
      if (playback_) playback_->forget_plugin_instances();
    }
    if (playback_) playback_->sync_plugin_instances(engine_->snapshot());
  }
  // Editor request.
  if (auto request = std::exchange(open_editor_request, std::nullopt)) {
    const ActingWindowScope acting(*this, std::exchange(open_editor_request_window, InputWindow::Main));
    open_plugin_editor(request->first, request->second);
  }

  // Autosave errors and snapshots.
  autosave_step();
  // Automation pass.
  write_automation_pass(pointer_down);
  // Full autosave every 120 s.
  full_autosave_step();
  // Input monitoring.
  if (!audio_input && !input_failed) {
    for (const auto& t : engine_->session().tracks) {
      if (t.mixer.record_arm || t.mixer.input_monitor) {
        ensure_audio_input();
        break;
      }
    }
  }
  // Audio freed since (a replaced session, dropped undo steps, a render's
  // scratch, snapshots the audio side handed back) goes back to the system,
  // so that resident memory follows what the session holds.
  forget_released_waveforms();
  platform::return_freed_audio_memory();
  // Repaint: every second, faster while a plug-in editor is open.
  const bool editor_open = playback_ && playback_->any_editor_open();
  ctx.request_repaint_after(std::chrono::milliseconds(editor_open ? 30 : 1000) + ctx.frame_interval());
  // Screenshots.
  finish_pending_screenshots(*this, ctx);
}

bool UiApp::note_recent_session(const std::string& path) {
  if (!push_recent_session(ui_state.recent_sessions, path)) return false;
  settings_changed = true;
  return true;
}

void UiApp::plugin_editor_step(double now) {
  std::vector<playback::ParamChange> changes = playback_->poll_editor_changes();
  std::vector<playback::SlotKey> changed = playback_->take_dirty_plugins();
  if (changes.empty() && changed.empty() && dirty_plugin_slots.empty()) return;
  if (!changes.empty()) last_editor_change_ = now;
  // Instrument slots have no parameter command: their state is stored.
  auto mark = [&](const playback::SlotKey& key) {
    if (std::find(dirty_plugin_slots.begin(), dirty_plugin_slots.end(), key) == dirty_plugin_slots.end())
      dirty_plugin_slots.push_back(key);
  };
  std::vector<playback::SlotKey> this_frame;
  for (const auto& c : changes) {
    const playback::SlotKey key{c.track, c.slot};
    this_frame.push_back(key);
    if (c.slot == playback::kInstrumentSlot) mark(key);
  }
  for (const auto& key : changed) {
    this_frame.push_back(key);
    mark(key);
  }
  // A slot still changing with its editor open waits; the others are
  // stored now.
  std::vector<playback::SlotKey> fetch;
  std::erase_if(dirty_plugin_slots, [&](const playback::SlotKey& key) {
    const bool still = std::find(this_frame.begin(), this_frame.end(), key) != this_frame.end() &&
                       playback_->plugin_editor_open(key.track, key.slot);
    if (!still) fetch.push_back(key);
    return !still;
  });
  std::vector<playback::SavedState> states = fetch.empty() ? std::vector<playback::SavedState>{}
                                                           : playback_->save_plugin_states(fetch);
  for (const auto& c : changes) {
    if (c.slot == playback::kInstrumentSlot) continue;
    nlohmann::json params = nlohmann::json::object();
    params["track"] = c.track;
    params["slot"] = c.slot;
    params["param"] = c.param_id;
    params["value"] = std::isfinite(c.value) ? nlohmann::json(c.value) : nlohmann::json(nullptr);
    run_merged("mix.insert_param", std::move(params), fmt::format("param:{}:{}:{}", c.track, c.slot, c.param_id));
  }
  if (!states.empty()) store_plugin_states(states);
}

void UiApp::report_output_problem(playback::OutputAlert alert) {
  const playback::AlertText text = playback::output_alert_text(alert, playback_ ? playback_->device_name() : "");
  const std::string& problem = text.message;
  const std::string_view advice = text.advice;
  const auto& t = engine_->transport();
  // News of the device: it stands when another session is opened.
  if (t.recording) {
    stop_transport();
    tell_status(fmt::format("Recording stopped: {}. The take is kept up to there. {}", problem, advice),
                NewsLife::Lasting);
    device_stop_report = ui_state.status;
  } else if (t.playing) {
    stop_transport();
    tell_status(fmt::format("Playback stopped: {}. {}", problem, advice), NewsLife::Lasting);
    device_stop_report = ui_state.status;
  } else if (!status_shows_device_stop()) {
    tell_status(fmt::format("Audio output: {}. {}", problem, advice), NewsLife::Lasting);
  }
  // The transport and the playhead go on without the lost device.
  if (alert == playback::OutputAlert::DeviceLost) play_on_silent_clock();
}

void UiApp::input_step() {
  const playback::InputStatus status = playback::poll_status(*audio_input);
  if (status.kind != playback::InputStatusKind::None) {
    const bool recording_now = engine_->transport().recording;
    if (recording_now) stop_transport();
    // A write error leaves the input usable; an alert means it is gone.
    const bool usable = status.kind == playback::InputStatusKind::WriteError;
    std::string_view advice = "Check the disk, then record again.";
    if (!usable) {
      if (playback_) playback_->set_input(nullptr);
      audio_input.reset();
      input_failed = true;
      input_error = status.text;
      advice = "Reconnect it, then use Reconnect audio device in Setup \u25b8 Playback Engine.";
    }
    if (recording_now) {
      tell_status(fmt::format("Recording stopped: {}. The take is kept up to there. {}", status.text, advice),
                  NewsLife::Lasting);
      device_stop_report = ui_state.status;
    } else if (usable || !status_shows_device_stop()) {
      tell_status(fmt::format("Audio input: {}. {}", status.text, advice), NewsLife::Lasting);
    }
    return;
  }
  if (!engine_->transport().recording) return;
  const std::uint64_t lost = audio_input->lost_ms();
  if (lost > max_lost_ms) {
    max_lost_ms = lost;
    ui_state.status = fmt::format("The disk is too slow: this take has lost {} ms of input so far.", lost);
  }
}

void UiApp::open_plugin_editor(std::uint64_t track_id, std::uint64_t slot) {
  const model::Track* track = engine_->session().track_by_id(track_id);
  if (track == nullptr || slot >= track->mixer.inserts.size() || !track->mixer.inserts[slot]) return;
  const std::string& plugin = track->mixer.inserts[slot]->plugin;
  if (ostrel::mix::is_external_plugin_id(plugin) && playback_ && playback_->has_plugin_ui(track_id, slot)) {
    auto opened = playback_->open_plugin_editor(track_id, slot);
    if (opened) return;
    const dsp::PluginDescriptor* d = engine::find_plugin(plugin);
    ui_state.status = fmt::format("{}: {}", d ? d->name : std::string_view(plugin), opened.error());
  }
  const std::pair<std::uint64_t, std::uint64_t> window{track_id, slot};
  auto& windows = ui_state.plugin_windows;
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) windows.push_back(window);
}

std::vector<std::string> UiApp::handle_dropped_files(std::vector<std::string> dropped,
                                                     std::optional<std::array<float, 2>> pointer, InputWindow window) {
  if (dropped.empty()) return dropped;
  // A sampler window a drop opens opens in the window the files fell on.
  const ActingWindowScope acting(*this, window);
  const model::Session& session = engine_->session();
  std::optional<std::uint64_t> target;
  if (pointer) {
    const float x = (*pointer)[0], y = (*pointer)[1];
    // Aimed at the drop zones of the window the files fell on.
    const auto& targets = window == InputWindow::Mix ? mix_drop_targets : drop_targets;
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      const auto& r = it->second;  // left, top, right, bottom
      if (x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3]) {
        target = it->first;
        break;
      }
    }
  } else {
    // Without a position only an unambiguous sampler window takes the drop.
    bool several = false;
    for (const auto& [track_id, slot] : ui_state.plugin_windows) {
      if (slot != kInstrumentSlot) continue;
      const model::Track* t = session.track_by_id(track_id);
      if (t == nullptr || !t->instrument || t->instrument->plugin != "sampler") continue;
      several = several || (target && *target != track_id);
      target = track_id;
    }
    if (several) target.reset();
  }
  if (!target) return dropped;
  // The sampler holds one sample: only the first audio file is taken; the
  // rest go to the import rather than replacing it one after another.
  std::vector<std::string> rest;
  bool consumed = false;
  for (auto& item : dropped) {
    if (consumed || !mix::is_audio_file_name(item)) {
      rest.push_back(std::move(item));
      continue;
    }
    consumed = true;
    if (!std::filesystem::path(item).is_absolute()) {
      pending_sampler_drops.emplace_back(std::move(item), *target);
      continue;
    }
    auto loaded = run_command("mix.sampler_load", nlohmann::json{{"track", *target}, {"path", item}});
    if (!loaded) {
      ui_state.status = fmt::format("{}: {}", item, loaded.error());
      continue;
    }
    const std::pair<std::uint64_t, std::uint64_t> window{*target, kInstrumentSlot};
    auto& windows = ui_state.plugin_windows;
    if (std::find(windows.begin(), windows.end(), window) == windows.end()) windows.push_back(window);
    const bool named = loaded->is_object() && loaded->contains("name") && (*loaded)["name"].is_string();
    ui_state.status = fmt::format("{} loaded into the sampler", named ? (*loaded)["name"].get<std::string>() : item);
  }
  return rest;
}

}  // namespace ostrel::ui_shell
