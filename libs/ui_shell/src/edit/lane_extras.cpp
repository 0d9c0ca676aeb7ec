// The running take over its track's lane, and a clip's source time stamp.
#include "ostrel/ui_shell/edit/lane_extras.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <imgui.h>

#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/timebase/time_format.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// A double rounded to the nearest sample, saturating; NaN gives 0.
std::int64_t to_samples(double v) {
  // NaN fails both comparisons below, so it has to be caught before llround, whose result for NaN
  // is unspecified.
  if (std::isnan(v)) return 0;
  // The literal becomes the largest double below 2^63, so whatever passes these two tests fits the
  // 64-bit result.
  if (v >= 9.2233720368547748e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547748e18) return std::numeric_limits<std::int64_t>::min();
  return std::llround(v);
}

}  // namespace

// Each peak entry covers 128 input samples, rescaled to the session rate: 375 entries at 48000 Hz
// in a 44100 Hz session give 44100.
std::int64_t recorded_samples(std::uint64_t peak_entries, std::uint32_t session_rate, std::uint32_t input_rate) {
  // A zero input rate divides by 1, which keeps infinity and NaN out of the result.
  const double r = input_rate == 0 ? 1.0 : static_cast<double>(input_rate);
  return to_samples(static_cast<double>(peak_entries) * 128.0 * static_cast<double>(session_rate) / r);
}

// The origin is where peak entry 0 lies on the timeline, while start and end bound the part to
// show. They differ once a loop has wrapped or a punch range cuts the take.
std::optional<TakeSpan> recording_take_span(std::int64_t recorded, std::int64_t recording_start, bool loop_record,
                                            const model::Range& selection,
                                            const std::optional<model::Range>& punch) {
  std::int64_t pass_start = recording_start, origin = recording_start;
  if (loop_record && selection.start < selection.end) {
    // The selection is not empty here, so the modulo below never divides by zero.
    const std::int64_t pass = platform::sat_sub(selection.end, selection.start);
    pass_start = selection.start;
    // Moves the origin back by the completed passes so that the current pass starts at the
    // selection. With selection 1000 to 5000 and 9000 recorded, the origin is -7000 and the span
    // 1000 to 2000.
    origin = platform::sat_sub(selection.start, recorded - recorded % pass);
  }
  const std::int64_t end = platform::sat_add(origin, recorded);
  TakeSpan s{origin, std::min(pass_start, end), std::max(pass_start, end)};
  if (punch) {
    // Only the visible edges are cut; the origin stays, so the peaks keep their place in time.
    s.start = std::max(s.start, punch->start);
    s.end = std::min(s.end, punch->end);
  }
  // Covers a take with no samples yet, a loop pass that has just wrapped, and a punch range not
  // yet reached.
  if (s.start >= s.end) return std::nullopt;
  return s;
}

void paint_take_peaks(const std::vector<std::pair<float, float>>& peaks, double lane_left, std::int64_t scroll,
                      double samples_per_px, std::int64_t origin, double per_entry, const EditRect& rect,
                      mix::Color colour) {
  // The negated comparisons also turn away NaN, which a plain "<= 0" would let through.
  if (peaks.empty() || !(per_entry > 0) || !(rect.width() > 0) || !(rect.height() > 0)) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c0 = dl->GetClipRectMin(), c1 = dl->GetClipRectMax();
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x > 0 ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
  // Painting is limited to the overlap of the rectangle and the current clip rectangle, so a
  // caller's PushClipRect takes effect here.
  const WavePainter painter{std::max(rect.left, c0.x), std::max(rect.top, c0.y), std::min(rect.right, c1.x),
                            std::min(rect.bottom, c1.y), ppp};
  const WaveView view{samples_per_px, scroll, 1.0f, lane_left};
  paint_overview_waveform(painter, view, origin, per_entry, std::span(&peaks, 1), rect.top, rect.bottom, colour);
}

void paint_recording_overlay(UiApp& app, ImDrawList* dl, const model::Session& session, std::uint64_t track,
                             bool blocks_view, double lane_left, const EditRect& lane) {
  if (!app.recording || !app.audio_input || !app.audio_input->recording()) return;
  std::shared_ptr<playback::TakePeaks> take;
  // Takes the first non-null entry for the track; holding the shared pointer keeps the peaks and
  // their mutex alive until the function returns.
  for (auto& [id, peaks] : app.audio_input->take_handles())
    if (id == track && peaks) {
      take = std::move(peaks);
      break;
    }
  if (!take) return;
  const model::EditState& edit = session.edit;
  const model::ZoomState& z = edit.zoom;
  const std::uint32_t rate = app.recording->rate;
  // Held to the end, so the entry count and the painted peaks belong to the same state. The lock
  // is declared after take and therefore released before the peaks can be freed.
  std::lock_guard lock(take->mutex);
  const std::uint64_t entries = take->channels.empty() ? 0 : take->channels.front().size();
  const auto span = recording_take_span(recorded_samples(entries, session.sample_rate, rate), app.recording->start,
                                        edit.loop_record, edit.selection, app.recording->punch);
  if (!span) return;
  const auto x = [&](std::int64_t t) { return static_cast<float>(lane_x(t, z.scroll, z.samples_per_px, lane_left)); };
  const EditRect r{x(span->start), lane.top + 1, x(span->end), lane.bottom - 1};
  const bool light = light_theme();
  const LaneTint tint = tinted_lane_color(light ? model::Rgb{190, 42, 38} : model::Rgb{214, 52, 46}, false, light);
  dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom),
                    IM_COL32(tint.body[0], tint.body[1], tint.body[2], 255), 2.0f);
  dl->AddRect(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), IM_COL32(10, 10, 10, 255), 2.0f, 0, 1.0f);
  // The blocks view needs only the filled frame; the empty test guards the front() call below.
  if (blocks_view || take->channels.empty()) return;
  // Must use the same scale as recorded_samples, or the wave would not end at the block's right
  // edge. A 48000 Hz session with 96000 Hz input gives 64 samples per entry.
  const double per_entry =
      128.0 * static_cast<double>(session.sample_rate) / (rate == 0 ? 1.0 : static_cast<double>(rate));
  // In loop recording, entries of earlier passes lie left of the span, and this clip hides them.
  dl->PushClipRect(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), true);
  paint_take_peaks(take->channels.front(), lane_left, z.scroll, z.samples_per_px, span->origin, per_entry, r,
                   mix::rgb(tint.contrast[0], tint.contrast[1], tint.contrast[2]));
  dl->PopClipRect();
}

// The clip's place on the timeline plays no part, so moving a clip leaves the text as it is, while
// a changed source offset alters it.
std::optional<std::string> clip_source_time_text(const model::Session& session, const model::Clip& clip) {
  const auto* audio = std::get_if<model::AudioContent>(&clip.content);
  if (audio == nullptr) return std::nullopt;
  const model::Source* src = session.source_by_id(audio->source);
  if (src == nullptr) return std::nullopt;
  // The reference is unsigned; without the cap, a value above the signed maximum would turn
  // negative in the cast.
  const auto reference = static_cast<std::int64_t>(
      std::min<std::uint64_t>(src->time_reference, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Reference 480000, offset 4800 and timecode start 96000 give 388800; both steps saturate
  // instead of overflowing.
  const std::int64_t stamp = platform::sat_sub(platform::sat_add(reference, audio->offset), session.timecode_start);
  return timebase::format_position(stamp, timebase::TimeFormat::Timecode, session.sample_rate, session.tempo,
                                   session.frame_rate, 0, 0);
}

}  // namespace ostrel::ui_shell
