// Transport requests from the engine's queue, carried out on the playback
// handle or on the shell's own clock; starting playback from the selection;
// stopping; and the volume automation written while the transport plays.
#include "ostrel/ui_shell/transport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

using Code = engine::TransportRequest::Code;

// Used both as the engine's gesture key while a pass is writing and as the merge key of each
// point, so write_automation_pass must use this same string in both places.
constexpr std::string_view kAutomationPassKey = "automation_pass";

// To the nearest sample, saturating: frame times are not exact in binary.
std::int64_t saturating_samples(double samples) {
  // NaN is the one value not equal to itself. It counts as no movement, because llround has no
  // defined result for it.
  if (!(samples == samples)) return 0;
  // 9.2e18 lies just under the 64-bit limit of about 9.223e18, so whatever reaches llround fits;
  // infinities end up at the limits too.
  if (samples >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (samples <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::llround(samples));
}

// Tests the enumerator's number, so it depends on the order in which AutomationMode declares its
// values: inserting or moving one there changes which modes count as writing.
bool writes_automation(model::AutomationMode mode) {
  const auto v = static_cast<int>(mode);
  return v >= 2 && v <= 5;
}

}  // namespace

// Returns true only when a bounded run has reached its end; the clock is left as it is, for the
// caller to stop. At 48000 Hz a dt of 0.02 adds 960 samples.
bool VirtualTransport::advance(std::uint32_t sample_rate, double dt) {
  if (mode == Mode::Off) return false;
  position = platform::sat_add(position, saturating_samples(static_cast<double>(sample_rate) * dt));
  // The overshoot is dropped: with a loop of 1000 to 2000, a position of 2100 goes back to 1000,
  // not 1100. An empty or reversed loop is ignored.
  if (loop && loop->first < loop->second && position >= loop->second) position = loop->first;
  return mode == Mode::Bounded && position >= end;
}

void UiApp::hand_over_session() {
  if (!playback_) return;
  last_synced_revision = engine_->revision();
  playback_->sync_plugin_instances(engine_->snapshot());
}

void UiApp::serve_transport_requests() {
  // Swapping keeps both vectors' storage: an empty queue costs nothing.
  transport_batch_.clear();
  transport_batch_.swap(engine_->transport_requests());
  // Requests run in the order they were queued, by index because Play looks back at the one before
  // it.
  for (std::size_t i = 0; i < transport_batch_.size(); ++i) {
    const engine::TransportRequest& r = transport_batch_[i];
    auto& t = engine_->transport_mut();
    switch (r.code) {
      case Code::StopAndLocate: reset_transport(); break;
      case Code::Play:
        if (!t.playing) {
          // Play asked for at a position (a Locate right before it) starts
          // there, not at the selection a stopped transport would use.
          if (i > 0 && transport_batch_[i - 1].code == Code::Locate) {
            const std::int64_t from = transport_batch_[i - 1].argument;
            // With neither end nor loop, playback runs on from the located position even when the
            // selection would loop or bound it.
            play_range(from, std::nullopt, std::nullopt);
            begin_play_state(from);
          } else {
            start_playback();
          }
        }
        break;
      case Code::Stop:
      case Code::Pause: stop_transport(); break;
      case Code::TogglePlay:
        if (t.playing) stop_transport();
        else start_playback();
        break;
      case Code::Record:
        if (t.recording) stop_transport();
        else start_recording();
        break;
      case Code::Locate:
        if (t.playing) {
          if (playback_) playback_->locate(r.argument);
          if (virtual_transport.running()) virtual_transport.position = r.argument;
          // Forgets the last written position, so the next automation point carries no "from" that
          // would span the jump.
          automation_last_write.reset();
        }
        engine_->transport_mut().position = r.argument;
        break;
      case Code::PlaySelection: play_selection(); break;
      case Code::HalfSpeed:
        // 1000 is normal speed, the value that stopping, resetting and running out each restore.
        // This request does not check for running playback, so it starts again from the selection.
        if (playback_) playback_->set_speed(500);
        start_playback();
        break;
      case kSetPlayheadRequest: t.position = r.argument; break;
      default: break;  // notes off and unknown codes: nothing for the transport
    }
  }
  transport_batch_.clear();
}

// Unless a recording has to be finished first, this leaves the insertion point and the view alone,
// unlike stop_transport. It also drops the audio input, punch range, touched tracks and meters.
void UiApp::reset_transport() {
  // A reset never throws a take away: a running recording is finished
  // first, like any other stop.
  if (engine_->transport().recording) stop_transport();
  if (playback_) {
    playback_->stop();
    playback_->set_recording(false);
    playback_->set_speed(1000);
    playback_->locate(engine_->transport().position);
  }
  virtual_transport = VirtualTransport{};
  engine_->transport_mut().playing = false;
  audio_input.reset();
  input_failed = false;
  punch_range.reset();
  volume_drag_track.reset();
  touched_tracks.clear();
  automation_last_write.reset();
  scroll_follow_engaged = false;
  meters.clear();
  master_meter = MeterState{};
}

// The engine's half of starting: play_range moves only the handle or the virtual clock, so its
// callers follow it with this, passing the same start position.
void UiApp::begin_play_state(std::int64_t playhead) {
  auto& t = engine_->transport_mut();
  t.playing = true;
  t.position = playhead;
  device_stop_report.reset();
  automation_last_write.reset();
  scroll_follow_engaged = false;
  scroll_seen_origin = engine_->session().edit.zoom.scroll;
  scroll_follow_origin.reset();
}

void UiApp::play_range(std::int64_t start, std::optional<std::int64_t> end,
                       std::optional<std::pair<std::int64_t, std::int64_t>> loop) {
  if (!playback_) {
    virtual_transport.position = start;
    virtual_transport.loop = loop;
    // The 0 standing in for a missing end is never compared, since advance looks at the end only
    // in Bounded mode.
    virtual_transport.end = end.value_or(0);
    virtual_transport.mode = end ? VirtualTransport::Mode::Bounded : VirtualTransport::Mode::FreeRunning;
    return;
  }
  // The handle gets the current session before it starts, so its plug-in instances match what is
  // about to play.
  hand_over_session();
  playback_->play(start, end, loop);
}

// A looped selection plays from its start without rolls. Otherwise a selection of 48000 to 96000
// with rolls of 24000 plays 24000 to 120000, and an empty one starts at the pre-roll and runs on
// without an end.
void UiApp::start_playback() {
  const model::EditState& edit = engine_->session().edit;
  const std::int64_t a = edit.selection.start;
  const std::int64_t b = edit.selection.end;
  if (a < b && edit.loop_playback) {
    play_range(a, std::nullopt, std::pair{a, b});
    begin_play_state(a);
    return;
  }
  const std::int64_t pre = edit.pre_post_roll ? edit.pre_roll : 0;
  const std::int64_t post = edit.pre_post_roll ? edit.post_roll : 0;
  // A pre-roll longer than the time before the selection is cut at zero: 10000 less 48000 starts
  // at 0.
  const std::int64_t start = std::max<std::int64_t>(0, platform::sat_sub(a, pre));
  if (a < b) play_range(start, platform::sat_add(b, post), std::nullopt);
  else play_range(start, std::nullopt, std::nullopt);
  begin_play_state(start);
}

void UiApp::play_selection() {
  const model::Range sel = engine_->session().edit.selection;
  const std::int64_t start = sel.start;
  // An empty selection still gets an end one sample after its start, so the run is bounded; loop
  // and roll settings play no part here.
  const std::int64_t end = std::max(sel.end, platform::sat_add(start, 1));
  play_range(start, end, std::nullopt);
  begin_play_state(start);
}

// Returns true when playback ended without being asked to. The playing flag stays set, so the
// caller still has to carry out the stop.
bool UiApp::advance_transport(double dt) {
  auto& t = engine_->transport_mut();
  if (!playback_) {
    if (!virtual_transport.running()) return false;
    const bool ended = virtual_transport.advance(engine_->session().sample_rate, dt);
    t.position = virtual_transport.position;
    return ended;
  }
  const playback::TransportState status = playback_->transport();
  const bool stopped_by_itself = !status.playing && t.playing;
  if (stopped_by_itself) playback_->set_speed(1000);
  // The flag is still set on the call that notices the end, so the final position is taken over as
  // well.
  if (t.playing) t.position = status.position;
  return stopped_by_itself;
}

void UiApp::stop_transport() {
  if (playback_) {
    playback_->set_speed(1000);
    playback_->stop();
  }
  // Finished while the recording flag is still set and before the position is used below to place
  // the insertion point.
  if (engine_->transport().recording) finish_recording();
  virtual_transport = VirtualTransport{};
  auto& t = engine_->transport_mut();
  t.playing = false;
  t.recording = false;

  const model::EditState& edit = engine_->session().edit;
  const std::int64_t playhead = engine_->transport().position;
  if (edit.insertion_follows_playback) {
    // A change of the insertion point, not an edit: no undo step.
    engine_->session_mut().edit.selection = model::Range{playhead, playhead};
  }
  if (engine_->session().edit.scrolling == "after_playback") {
    const model::ZoomState& zoom = engine_->session().edit.zoom;
    const std::int64_t p = std::max<std::int64_t>(playhead, 0);
    const double width = std::max(static_cast<double>(edit_view.timeline.width()), 0.0) * std::max(zoom.samples_per_px, 0.01);
    const std::int64_t first = zoom.scroll;
    const std::int64_t last = platform::sat_add(first, saturating_samples(width));
    // Scrolls only when the playhead is out of view. With scroll 0, 1000 pixels and 100 samples
    // per pixel the view covers 0 to 99999, so a playhead at 100000 scrolls.
    if (p < first || p >= last) (void)engine_->execute("view.scroll", nlohmann::json{{"to", p}});
  }
  scroll_follow_engaged = false;
}

void UiApp::write_automation_pass(bool pointer_down) {
  const model::Session& session = engine_->session();
  const bool playing = engine_->transport().playing;
  const bool writing = playing && std::any_of(session.tracks.begin(), session.tracks.end(), [](const model::Track& t) {
                         return writes_automation(t.mixer.automation_mode);
                       });
  const auto& gesture = engine_->gesture_key();
  if (writing && gesture != kAutomationPassKey) {
    engine_->set_gesture_key(std::string(kAutomationPassKey));
  } else if (!writing && gesture) {
    engine_->set_gesture_key(std::nullopt);
  }
  // After a stop with touched tracks, the function goes on once more to write closing points at
  // the final playhead.
  if (!playing && touched_tracks.empty()) {
    automation_last_write.reset();
    return;
  }
  const std::int64_t playhead = engine_->transport().position;
  // Copied before the member is overwritten, because the points below need the old position as
  // their "from".
  const std::optional<std::int64_t> previous = automation_last_write;
  if (playing) {
    // Points are at least 20 ms apart, 960 samples at 48000 Hz. Distance is checked both ways, so
    // a jump back that far also writes.
    const auto interval = static_cast<std::int64_t>(std::llround(static_cast<double>(session.sample_rate) * 0.02));
    if (previous) {
      const std::int64_t ahead = platform::sat_sub(playhead, *previous);
      const std::int64_t behind = platform::sat_sub(*previous, playhead);
      if (ahead < interval && behind < interval) return;
    }
    automation_last_write = playhead;
  } else {
    automation_last_write.reset();
  }

  const bool dragging = pointer_down && volume_drag_track.has_value();
  const std::uint64_t dragged = dragging ? *volume_drag_track : 0;
  // Collected first and run afterwards: run_merged can execute at once, and its command may change
  // the tracks being looped over.
  std::vector<std::pair<std::uint64_t, float>> writes;
  for (const model::Track& track : session.tracks) {
    const bool is_dragged = dragging && dragged == track.id;
    const bool touched = std::find(touched_tracks.begin(), touched_tracks.end(), track.id) != touched_tracks.end();
    bool write = false;
    switch (track.mixer.automation_mode) {
      case model::AutomationMode::Write: write = true; break;
      case model::AutomationMode::Touch: write = is_dragged; break;
      case model::AutomationMode::Latch:
      // Latching modes keep writing after the fader is released, because the track stays in
      // touched_tracks until the pass ends.
      case model::AutomationMode::TouchLatch: write = is_dragged || touched; break;
      default: break;
    }
    if (write) writes.emplace_back(track.id, track.mixer.volume_db);
  }
  for (const auto& [id, volume] : writes) {
    if (std::find(touched_tracks.begin(), touched_tracks.end(), id) == touched_tracks.end()) touched_tracks.push_back(id);
    nlohmann::json params = nlohmann::json::object();
    params["track"] = id;
    params["param"] = "volume";
    params["at"] = playhead;
    // JSON has no infinity or NaN, so such a volume is sent as null.
    params["value"] = std::isfinite(volume) ? nlohmann::json(volume) : nlohmann::json(nullptr);
    if (previous) params["from"] = *previous;
    run_merged("automation.set_point", std::move(params), std::string(kAutomationPassKey));
  }
  // The closing points are queued or written by now; clearing the list keeps the next call from
  // writing them again.
  if (!playing) {
    touched_tracks.clear();
    engine_->end_gesture();
  }
}

}  // namespace ostrel::ui_shell
