#pragma once
// The Renderer window: the main output's loudspeakers on a circle seen from
// above, lit by their output levels, and the tracks routed as objects.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/channel_format.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/speaker_layout.hpp"

namespace ostrel::model {
struct Session;
struct Track;
}

namespace ostrel::ui_shell {

class UiApp;

// "L", "R", "C", "Lfe", "Ls" ... as the Renderer labels its positions.
std::string_view speaker_label(SpeakerCode code);

// One speaker dot: centre, radius and fill from its channel's level.
struct SpeakerDot {
  std::array<float, 2> centre{};
  float radius = 9.0f;
  std::array<std::uint8_t, 3> fill{};
  std::string_view label;
};
// The dots of a format around (cx, cy) with outer radius `d`; a level list
// shorter than the channel count leaves the rest silent.
std::vector<SpeakerDot> renderer_speaker_dots(const model::ChannelFormat& format, std::span<const float> levels,
                                              float cx, float cy, float d);

struct RendererObject {
  std::string name;
  float x = 0.0f;
  float y = 1.0f;
  float z = 0.0f;
};
// Not a master track, and the session's options hold "object.{id}".
bool is_object_track(const model::Track& track, const model::Session& session);
std::vector<RendererObject> collect_object_tracks(const model::Session& session);
// Centre and radius of an object's dot.
std::array<float, 3> renderer_object_dot(const RendererObject& object, float cx, float cy, float d);

// "{n} object track(s)", or the hint when there are none.
std::string renderer_summary(std::size_t objects);

// The window, while `show_renderer` is set. Needs a current toolkit frame.
void renderer_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
