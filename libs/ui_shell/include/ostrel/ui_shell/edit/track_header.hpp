#pragma once
// The track header at the left of every Edit row: which elements a track's
// kind and row height show and where, the height and reorder drags, and the
// small level meter on its right edge.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/model/track_height.hpp"
#include "ostrel/ui_shell/edit_view.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

class UiApp;

enum class HeaderElement : std::uint8_t {
  HeightEdge, Background, ColourDot, AutomationLaneBox, Name, Playlists, Record, Input, Solo, Mute,
  View, Freeze, Voice, AutomationMode, Timebase, Elastic, Instrument, Meter
};

struct HeaderItem {
  HeaderElement element;
  EditRect rect;  // relative to the header's top-left corner
};

// The elements a header of this kind and height shows, in registration
// order (a later one takes the pointer over an earlier one).
std::vector<HeaderItem> track_header_layout(model::TrackKind kind, float height, int folder_levels);
// Enclosing folders of a track, at most 6.
int header_folder_levels(const model::Session& session, const model::Track& track);
// The height a resize drag to `points` gives: the nearest preset, or with
// the command key any whole number of points.
model::TrackHeight snap_track_height(float points, bool free_sizing);
// The tracks a height drag resizes, in session order.
std::vector<std::uint64_t> height_drag_targets(const model::Session& session, std::uint64_t track, bool alt,
                                               bool shift);
// The index a reorder drag dropped at y moves the track to; none when it
// stays where it is.
std::optional<std::size_t> reorder_target(const model::Session& session, const std::vector<EditRow>& rows,
                                          std::uint64_t track, float pointer_y);

// Draws and handles one header in the current window.
void track_header_ui(UiApp& app, const model::Track& track, const EditRect& rect, bool selected,
                     std::array<std::uint8_t, 3> row_fill);

// ---- level meter ----

struct TrackMeterReading {
  std::array<float, 2> level{0, 0};  // linear
  std::array<float, 2> peak{0, 0};   // held
  bool clipped = false;
};
// The reading of a track this frame (silence without one).
TrackMeterReading track_meter_reading(const UiApp& app, std::uint64_t track);
// The fraction of the bar height a linear level lights.
float header_meter_fraction(float linear);
void paint_header_meter(ImDrawList* painter, const EditRect& header, const TrackMeterReading& reading, bool mono,
                        bool light);

}  // namespace ostrel::ui_shell
