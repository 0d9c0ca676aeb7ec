#pragma once
// What a clip lane shows beyond the clips themselves: the take of a running
// recording growing over its track, and the source time stamp of a clip.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/model/edit_state.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
struct Clip;
}  // namespace ostrel::model

namespace ostrel::ui_shell {

class UiApp;
struct EditRect;

// The part of the timeline a running take covers so far: `origin` is where
// its first recorded sample lies, [start, end) the span drawn.
struct TakeSpan {
  std::int64_t origin = 0, start = 0, end = 0;
  friend bool operator==(const TakeSpan&, const TakeSpan&) = default;
};

// Samples of session time behind `peak_entries` overview entries of 128
// input frames each (an input rate of 0 counts as 1; saturating).
std::int64_t recorded_samples(std::uint64_t peak_entries, std::uint32_t session_rate, std::uint32_t input_rate);

// The span of a take: from the recording's start, or in loop recording over
// a selection range lined up so the current pass starts at the selection
// start; cut to the punch range when there is one. None when empty.
std::optional<TakeSpan> recording_take_span(std::int64_t recorded, std::int64_t recording_start, bool loop_record,
                                            const model::Range& selection,
                                            const std::optional<model::Range>& punch);

// Paints a take's (min, max) peak pairs, `per_entry` session samples each,
// the first at timeline position `origin`, as a waveform in `rect` (lane
// time mapping from `lane_left`, `scroll`, `samples_per_px`) into the
// current window's draw list.
void paint_take_peaks(const std::vector<std::pair<float, float>>& peaks, double lane_left, std::int64_t scroll,
                      double samples_per_px, std::int64_t origin, double per_entry, const EditRect& rect,
                      mix::Color colour);

// The running recording's take of one track drawn into its lane (nothing
// when no recording runs or the track records no take).
void paint_recording_overlay(UiApp& app, ImDrawList* dl, const model::Session& session, std::uint64_t track,
                             bool blocks_view, double lane_left, const EditRect& lane);

// A clip's source time stamp: the source's recorded position plus the
// clip's offset into it, less the session's timecode start, as timecode.
// None for a clip that is not audio or whose source is gone.
std::optional<std::string> clip_source_time_text(const model::Session& session, const model::Clip& clip);

}  // namespace ostrel::ui_shell
