// Starting a recording (the take folder, the takes, the pass start from the
// session's options) and turning a finished one into clips.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/queries.hpp"
#include "ostrel/engine/recording.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_ui_shell";

// Looks at the record buttons alone; a track that merely monitors its input counts in
// input_monitoring_active but not here.
bool any_armed(const model::Session& s) {
  for (const auto& t : s.tracks)
    if (t.mixer.record_arm) return true;
  return false;
}

// A folder only this user can enter, made once per process: takes of a
// session that has neither a file nor an autosave folder go there rather
// than under a predictable name in the shared temporary folder.
tl::expected<fs::path, std::string> make_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // A system that names no temporary folder still gets a usable base.
  if (ec) base = "/tmp";
  // mkdtemp writes the name it chose over the six X in place, so the string has to be writable and
  // afterwards holds the path of the folder made.
  std::string pattern = (base / "ostrel-takes-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return tl::unexpected(fmt::format("{}: {}", pattern, std::strerror(errno)));
  return fs::path(pattern);
}

}  // namespace

// False as long as no input is open, whatever the tracks say. Once one is, arming a track is
// enough; its monitor button need not be on.
bool UiApp::input_monitoring_active() const {
  if (!audio_input) return false;
  for (const auto& t : engine_->session().tracks)
    if (t.mixer.record_arm || t.mixer.input_monitor) return true;
  return false;
}

// Does nothing when an input is open, an earlier try failed, the audio was lost or there is no
// playback to feed. A failure sets input_failed, so the device is not tried again on every call,
// and input_error keeps the reason for start_recording to show.
void UiApp::ensure_audio_input() {
  if (audio_input || input_failed || audio_lost || !playback_) return;
  auto opened = input_opener ? input_opener(ui_state.audio) : playback::open_input(ui_state.audio);
  if (!opened) {
    input_failed = true;
    input_error = opened.error();
    ui_state.status = fmt::format("No audio input: {}", input_error);
    return;
  }
  // The queue is taken from the opened input before the next line moves that input into the
  // member.
  playback_->set_input(opened->queue());
  audio_input.emplace(std::move(*opened));
}

// Tries the session file's own folder first, then a subfolder of the autosave folder named after
// the session, then the private folder. A session path that is a bare file name has no parent and
// falls through to the later choices. The private folder is made at first need and kept in
// private_record_dir_, so later recordings share it.
tl::expected<fs::path, std::string> UiApp::record_folder() {
  const auto& path = engine_->session_path();
  if (path && path->has_parent_path()) return path->parent_path();
  if (autosave_dir) return *autosave_dir / engine::sanitize_file_name(engine_->session().name);
  if (!private_record_dir_) {
    auto made = make_private_folder();
    if (!made) return tl::unexpected(made.error());
    private_record_dir_ = std::move(*made);
  }
  return *private_record_dir_;
}

// Reads pass_start and punch_range from the members, so a caller must set both before calling.
void UiApp::set_recording_state(std::vector<model::Take> takes, bool loop, std::int64_t loop_length) {
  engine::Recording r;
  r.start = pass_start;
  // The pass length is set for loops only; finish_recording takes its presence as the sign of a
  // loop recording.
  if (loop) r.pass = loop_length;
  if (punch_range) r.punch = model::Range{punch_range->first, punch_range->second};
  r.rate = audio_input ? audio_input->rate() : 0;
  r.takes = std::move(takes);
  recording = std::move(r);
  // A crash while recording can then still place the takes.
  if (autosave_dir) send_autosave_snapshot(*autosave_dir);
}

// Whatever can fail comes first: the armed tracks, the input, the folders and the start of the
// capture. Each failure leaves its reason in the status line and returns before the transport is
// marked as recording. After that one of three starts is chosen: joining running playback, looping
// over the selection, or a single pass with an optional punch range.
void UiApp::start_recording() {
  const model::Session& session = engine_->session();
  if (!any_armed(session)) {
    ui_state.status = session.tracks.empty()
                          ? "Nothing to record on yet: add a track with Track \u203a New\u2026, then click its R button."
                          : "No track is record-enabled: click the R button on the track to record.";
    record_hint = std::pair{last_frame_time.value_or(0.0), ui_state.status};
    return;
  }
  ensure_audio_input();
  if (!audio_input) {
    // An input that failed to open says why, also at every later try.
    ui_state.status = input_failed ? fmt::format("No audio input: {}", input_error)
                                   : std::string("Cannot record: no audio input device");
    return;
  }
  auto folder = record_folder();
  if (!folder) {
    ui_state.status = fmt::format("Cannot record: {}", folder.error());
    return;
  }
  // A channel count beyond 32 bits is cut to the maximum rather than wrapped to a small number.
  const auto channels = static_cast<std::uint32_t>(std::min<std::uint64_t>(audio_input->channels(), UINT32_MAX));
  std::vector<engine::TakeTarget> targets = engine::plan_record_takes(session.tracks, channels, *folder, 1);
  if (targets.empty()) {
    ui_state.status = "Cannot record: no audio track is record-enabled";
    return;
  }
  // The take folders ("Audio Files" under the record folder) may not exist
  // yet, whichever folder was chosen.
  for (const auto& t : targets) {
    std::error_code ec;
    // A folder that exists already is no error here, so takes that share one folder pass as well.
    fs::create_directories(t.path.parent_path(), ec);
    if (ec) {
      ui_state.status = fmt::format("Cannot record: {}: {}", t.path.parent_path().string(), ec.message());
      return;
    }
  }
  // Two lists of the same takes: the specs go to the capture, while the model takes go into the
  // recording state, where finish_recording looks up the planned channel counts.
  std::vector<playback::TakeSpec> specs;
  std::vector<model::Take> takes;
  for (const auto& t : targets) {
    playback::TakeSpec spec;
    spec.channels.assign(t.inputs.begin(), t.inputs.end());
    spec.track = t.track;
    spec.path = t.path;
    takes.push_back(model::Take{t.track, t.path, t.inputs.size()});
    specs.push_back(std::move(spec));
  }
  if (auto started = playback::start_recording(*audio_input, std::move(specs)); !started) {
    ui_state.status = fmt::format("Cannot record: {}", started.error());
    return;
  }
  max_lost_ms = 0;
  if (playback_) playback_->set_recording(true);
  auto& transport = engine_->transport_mut();
  transport.recording = true;
  // Playback is not restarted here: the pass begins where the transport stands, and the selection
  // and its loop or punch settings play no part.
  if (transport.playing) {
    // Punch in on the fly.
    pass_start = transport.position;
    punch_range.reset();
    set_recording_state(std::move(takes), false, 0);
    return;
  }
  const model::EditState& edit = engine_->session().edit;
  const std::int64_t t = edit.selection.start;
  const std::int64_t u = edit.selection.end;
  // A loop starts at the selection itself, without pre-roll. A selection from 48000 to 96000 gives
  // pass_start 48000 and a pass length of 48000.
  if (t < u && edit.loop_record) {
    pass_start = t;
    punch_range.reset();
    play_range(t, std::nullopt, std::pair{t, u});
    set_recording_state(std::move(takes), true, platform::sat_sub(u, t));
    begin_play_state(t);
    return;
  }
  // The pre-roll cannot reach before the session's start: a selection at 10000 with a pre-roll of
  // 48000 starts at 0.
  const std::int64_t start = std::max<std::int64_t>(0, platform::sat_sub(t, edit.pre_post_roll ? edit.pre_roll : 0));
  pass_start = start;
  // The punch range is the bare selection, while playback also covers the rolls. With 96000 to
  // 144000 selected and both rolls at 48000, playback runs from 48000 to 192000 and the punch
  // stays 96000 to 144000. Without a selection playback has no set end.
  if (t < u) {
    punch_range = std::pair{t, u};
    play_range(start, platform::sat_add(u, edit.pre_post_roll ? edit.post_roll : 0), std::nullopt);
  } else {
    play_range(start, std::nullopt, std::nullopt);
  }
  set_recording_state(std::move(takes), false, 0);
  begin_play_state(start);
}

void UiApp::finish_recording() {
  engine_->transport_mut().recording = false;
  if (playback_) playback_->set_recording(false);
  // Empties the member at once, so the state is gone on every way out of this method.
  std::optional<engine::Recording> taken = std::exchange(recording, std::nullopt);
  if (!audio_input) return;
  playback::RecordingResult result = playback::stop_recording(*audio_input);
  // With no state kept, the start and punch come from the members. There is then no pass length,
  // so the takes count as a plain recording.
  if (!taken) {
    taken.emplace();
    taken->start = pass_start;
    if (punch_range) taken->punch = model::Range{punch_range->first, punch_range->second};
  }
  // Cleared only now, because the fallback above still reads it.
  punch_range.reset();
  last_autosaved_revision = 0;  // the next frame sends a fresh snapshot

  std::vector<model::Take> takes;
  std::vector<std::uint64_t> tracks;
  for (const auto& f : result.takes) {
    // The capture's result is matched to the plan by track; a track that was not planned keeps a
    // count of 0.
    std::uint64_t channels = 0;
    for (const auto& planned : taken->takes)
      if (planned.track == f.track) channels = planned.channels;
    takes.push_back(model::Take{f.track, f.path, channels});
    // Lists a track once however many takes it has, which the loop message below needs for its
    // division.
    if (std::find(tracks.begin(), tracks.end(), f.track) == tracks.end()) tracks.push_back(f.track);
  }
  const bool loop = taken->pass.has_value();
  // The takes are the program's own files in the folder it chose: reading
  // them back is not limited by who stops the recording.
  const engine::ScopedThreadPolicy own_files(engine::ThreadPolicy::no_policy());
  const std::size_t made = engine::finish_recorded_takes(*engine_, taken->start, takes, taken->pass, taken->punch).size();
  // Clips are shared out over the tracks: 6 clips on 2 tracks are reported as 3 takes. The minimum
  // of 1 avoids a division by zero when nothing was captured.
  std::string text = loop ? fmt::format("Loop-recorded {} take(s)", made / std::max<std::size_t>(tracks.size(), 1))
                          : fmt::format("Recorded {} clip(s)", made);
  if (result.message) {
    platform::log_warn(kTarget, fmt::format("recording: {}", *result.message));
    text = fmt::format("{} ({})", text, *result.message);
  }
  ui_state.status = std::move(text);
}

}  // namespace ostrel::ui_shell
