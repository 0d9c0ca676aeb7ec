#pragma once
// The Mix view: one channel strip per shown track, side by side in one
// horizontally scrolling row, and the geometry rules the strips follow.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/channel_format.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::model {
struct Session;
struct Track;
}
namespace ostrel::playback {
struct MeterFrame;
}
namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

inline constexpr float kStripWidth = 98.0f;
inline constexpr float kNarrowStripWidth = 64.0f;
inline constexpr float kMinStripHeight = 560.0f;
inline constexpr float kMinFaderHeight = 120.0f;

// The optional sections, in stacking order.
enum class StripSection : std::uint8_t { Preamp, Instrument, Object, InsertsAE, InsertsFJ, SendsAE, SendsFJ, EqCurve, Comments, Io };
struct SectionInfo {
  StripSection section;
  std::string_view key;      // the view key in `mix_views`
  std::string_view heading;  // empty where the section has none
  float height;
};
inline constexpr SectionInfo kSections[] = {
    {StripSection::Preamp, "mic_preamps", "PREAMP", 34},
    {StripSection::Instrument, "instruments", "INSTRUMENT", 34},
    {StripSection::Object, "object", "", 20},
    {StripSection::InsertsAE, "inserts_ae", "INSERTS A-E", 101},
    {StripSection::InsertsFJ, "inserts_fj", "INSERTS F-J", 101},
    {StripSection::SendsAE, "sends_ae", "SENDS A-E", 101},
    {StripSection::SendsFJ, "sends_fj", "SENDS F-J", 101},
    {StripSection::EqCurve, "eq_curve", "", 40},
    {StripSection::Comments, "comments", "", 44},
    {StripSection::Io, "io", "I / O", 82},
};
// The sections `views` shows, in stacking order ("all" shows every one).
std::vector<SectionInfo> shown_sections(const std::vector<std::string>& views);

// Channels a strip's meter shows for its format.
std::size_t meter_channel_count(const model::ChannelFormat& format);
// The format a track's meter shows (the Master follows the first output path).
model::ChannelFormat meter_format(const model::Session& session, const model::Track& track);
// The surround format the track's output feeds, when it is one the panner serves.
std::optional<model::ChannelFormat> panner_format(const model::Session& session, const model::Track& track);

enum class PanControls : std::uint8_t { None, Knobs, SurroundPanner };

// Where the pieces of one strip lie (screen points).
struct StripLayout {
  Rect strip;
  float content_top = 0;
  float fixed_top = 0;  // below the sections
  Rect group_button;
  PanControls pan = PanControls::None;
  int knobs = 0;
  float knob_size = 0;
  Rect panner;  // surround panner area
  Rect io_row;  // I and R
  Rect sm_row;  // S and M
  bool show_io_row = false;
  bool show_sm_row = false;
  Rect fader;
  Rect meter;
  std::size_t meter_channels = 0;
  bool meter_scale = false;
  Rect volume_box;
  Rect name_plate;
  bool colour_bar = false;
  // The shown sections that paint every pixel of their rectangle (panels and
  // the EQ box), top to bottom; the strip's ground is left out under them.
  std::array<Rect, std::size(kSections)> solid_sections{};
  std::size_t solid_count = 0;
};
// A strip is `available_height` tall, but never shorter than 560 points nor
// than its sections, pan controls, buttons, the fader's 120 points and the
// bottom block need, so that nothing in it overlaps.
StripLayout strip_layout(const model::Session& session, const model::Track& track, float left, float top,
                         float available_height, bool narrow, const std::vector<std::string>& views);
// The height every strip of a row takes at the least: the tallest that the
// tracks' layouts need (at least 560 points).
float strip_row_min_height(const model::Session& session, std::span<const std::uint64_t> tracks, bool narrow,
                           const std::vector<std::string>& views);

// Where a strip's ground shows: the strip less the inside of its solid
// sections, kept clear of their rounded corners and edge pixels. Pieces do
// not overlap; `count` of them are used.
struct GroundPieces {
  std::array<Rect, 3 * std::size(kSections) + 1> rects{};
  std::size_t count = 0;
};
GroundPieces ground_pieces(const Rect& strip, const Rect* solid, std::size_t solid_count);

// Fills the Mix view into `area` of the main window or the separate window.
void mix_window_ui(UiApp& app, const Rect& area);
// One strip at the current cursor of the row; nothing when the track is gone.
void channel_strip_ui(UiApp& app, std::uint64_t track_id, const playback::MeterFrame* meters, bool reveal,
                      float row_height);

}  // namespace ostrel::ui_shell::mix
