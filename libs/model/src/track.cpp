/*
 * Keeps the fixed facts of each track kind in one table indexed by the enum value, and uses it to
 * translate kinds to and from text and to fill in new tracks. It also finds a track's active
 * playlist and its automation lanes. The const lookups answer null when nothing fits, and pan_at
 * builds on them to let automation override the mixer's value. The mutable lane lookup adds a
 * missing lane instead.
 */
#include "ostrel/model/track.hpp"

#include <algorithm>
#include <array>

#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view display;
  std::string_view short_id;
  std::string_view view;
};

// Row order must follow the numeric values of TrackKind: info() indexes by the enum, and the two
// parsers cast a row index back to it.
constexpr std::array<KindInfo, kTrackKindCount> kKinds{{
    {"Audio", "Audio Track", "audio", "waveform"},
    {"Aux", "Aux Input", "aux", "volume"},
    {"Master", "Master Fader", "master", "volume"},
    {"Midi", "MIDI Track", "midi", "notes"},
    {"Instrument", "Instrument Track", "instrument", "notes"},
    {"Vca", "VCA Master", "vca", "volume"},
    {"Folder", "Routing Folder Track", "folder", "volume"},
    {"Video", "Video Track", "video", "waveform"},
}};

const KindInfo& info(TrackKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view track_kind_name(TrackKind kind) { return info(kind).name; }

// Exact, case-sensitive match on the first column: "Audio" is found, "audio" is not.
std::optional<TrackKind> track_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].name == name) return static_cast<TrackKind>(i);
  return std::nullopt;
}

std::string_view track_kind_display_name(TrackKind kind) { return info(kind).display; }

std::string_view track_kind_short_id(TrackKind kind) { return info(kind).short_id; }

std::optional<TrackKind> parse_track_kind(std::string_view text) {
  std::string lowered = ascii_lower(text);
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // Either spelling works in any ASCII case: "MIDI" lowers to the short id "midi", and "midi
    // track" matches the display text.
    if (lowered == kKinds[i].short_id || equals_ascii_ci(text, kKinds[i].display)) return static_cast<TrackKind>(i);
  }
  return std::nullopt;
}

Track Track::make(std::uint64_t id, std::string name, TrackKind kind, ChannelFormat format, Rgb color) {
  Track t;
  t.id = id;
  t.kind = kind;
  // A MIDI track becomes mono whatever format was passed. This must precede the mixer, which is
  // built from t.format.
  t.format = kind == TrackKind::Midi ? ChannelFormat(ChannelFormat::Layout::Mono) : format;
  t.color = color;
  t.height = TrackHeight(TrackHeight::Kind::Medium);
  // Copies the name, so it has to run before the move on the next line.
  t.playlists.push_back(Playlist{name, {}});
  t.name = std::move(name);
  t.active_playlist = 0;
  t.mixer = Mixer::default_for_format(t.format);
  t.view = std::string(info(kind).view);
  t.ticks_timebase = kind == TrackKind::Midi || kind == TrackKind::Instrument;
  return t;
}

const Playlist* Track::active() const {
  return active_playlist < playlists.size() ? &playlists[static_cast<std::size_t>(active_playlist)] : nullptr;
}

Playlist* Track::active() {
  return active_playlist < playlists.size() ? &playlists[static_cast<std::size_t>(active_playlist)] : nullptr;
}

const AutomationLane* Track::automation_lane(const AutoParam& param) const {
  return automation_lane(param.tag, param.slot, param.param);
}

const AutomationLane* Track::automation_lane(AutoParam::Tag tag, std::uint8_t slot, std::string_view param) const {
  for (const AutomationLane& lane : automation) {
    const AutoParam& p = lane.param;
    if (p.tag != tag) continue;
    // Plugin lanes need both slot and parameter name to match. Other tags ignore the name, and
    // compare the slot just when they carry one.
    if (tag == AutoParam::Tag::Plugin ? (p.slot == slot && p.param == param) : (!p.has_slot() || p.slot == slot))
      return &lane;
  }
  return nullptr;
}

float Track::pan_at(std::size_t index, std::int64_t position) const {
  float v = index < mixer.pan.size() ? mixer.pan[index] : (index == 0 ? 0.0f : 1.0f);
  // The slot is 8 bits wide; without the limit, index 256 would wrap to 0 and read the first pan's
  // lane.
  if (mixer.automation_mode != AutomationMode::Off && index <= 255) {
    const AutomationLane* lane = automation_lane(AutoParam::Tag::Pan, static_cast<std::uint8_t>(index));
    if (lane != nullptr && !lane->points.empty()) v = lane->value_at(position, v);
  }
  return v;
}

AutomationLane& Track::automation_lane_mut(const AutoParam& param) {
  for (AutomationLane& lane : automation)
    if (lane.param == param) return lane;
  AutomationLane lane;
  lane.param = param;
  lane.enabled = true;
  automation.push_back(std::move(lane));
  // The reference points into the vector, so adding another lane can invalidate it.
  return automation.back();
}

}  // namespace ostrel::model
