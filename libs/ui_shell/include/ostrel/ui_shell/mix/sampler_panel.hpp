#pragma once
// The built-in sampler's panel in its parameter window: load and clear
// buttons, the sample's name and format, its waveform with the loop region,
// and the start and loop markers dragged as parameters. Also the pieces
// other places use: which dropped files count as audio, drop targets that
// send them to a track's sampler, and the note texts of its parameters.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::model {
struct Insert;
struct Session;
struct WaveformOverview;
}  // namespace ostrel::model
namespace ostrel::dsp {
struct ParamInfo;
}

namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

// True when the file name's extension (after its last dot, ignoring ASCII
// case) is one the sampler reads; names without one (".wav", "..") give false.
bool is_audio_file_name(std::string_view path);

// A parameter's value: the insert's, else the sampler's default, else 0.
float sampler_param_value(const model::Insert& insert, std::string_view param);

// The note and velocity parameters of the sampler step in whole numbers.
bool sampler_param_is_integer(std::string_view plugin, std::string_view param);
// The value text of the parameter window: "C3 (60)" for the sampler's note
// parameters, whole velocities, else the parameter's own format.
std::string sampler_param_text(std::string_view plugin, const dsp::ParamInfo& info, float value);

// One marker drawn on the sample: parameter id, percent, colour, letter.
struct SamplerMarker {
  std::string_view param;
  float percent = 0;
  Color colour;
  char letter = 'S';
};
// S always; L and E only while the loop mode is not "Off".
std::vector<SamplerMarker> sampler_markers(const model::Insert& insert);
// x of a marker in a box: value / 100 clamped to 0..1 of the width.
float marker_x(float box_left, float box_width, float percent);
// The marker a drag starting at `x` takes: the nearest within 10 points, an
// earlier one winning a tie; -1 when none is that near.
int marker_at(std::span<const SamplerMarker> markers, float box_left, float box_width, float x);

// The line under the buttons: "No sample", "{name}: missing" or
// "{name} · {s} s · {channels} · {kHz} kHz".
std::string sampler_info_text(const model::Session& session, const model::Insert& insert);

// Minimum and maximum of samples [start, end) through the overview's
// levels (both 0 for an empty range).
struct MinMax {
  float min = 0, max = 0;
};
MinMax overview_min_max(const model::WaveformOverview& overview, std::span<const float> samples,
                        std::uint64_t start, std::uint64_t end);

// Draws the panel for the track's sampler (needs a current toolkit frame).
void sampler_panel_ui(UiApp& app, std::uint64_t track, const model::Insert& instrument);

// Registers `rect` for files dropped on it to go to the track's sampler,
// and outlines it while files are dragged over it (`UiApp::file_drag_pointer`
// inside it, edges included): 2 pixels wide just outside it, in the accent
// colour, on a foreground layer "##sample_drop/{track}" above every window.
void sample_drop_target(UiApp& app, const Rect& rect, std::uint64_t track);

}  // namespace ostrel::ui_shell::mix
