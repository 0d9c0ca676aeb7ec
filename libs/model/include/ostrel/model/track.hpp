// A track: one row of the timeline, with its kind, format, colour, height,
// mixer strip, automation lanes and playlists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/color.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/model/playlist.hpp"
#include "ostrel/model/track_height.hpp"

namespace ostrel::model {

// Written as the variant name.
enum class TrackKind : std::uint8_t { Audio = 0, Aux = 1, Master = 2, Midi = 3, Instrument = 4, Vca = 5, Folder = 6, Video = 7 };

inline constexpr std::size_t kTrackKindCount = 8;

std::string_view track_kind_name(TrackKind kind);
std::optional<TrackKind> track_kind_from_name(std::string_view name);
// "Audio Track", "Aux Input", "Master Fader", ...
std::string_view track_kind_display_name(TrackKind kind);
// "audio", "aux", "master", ...
std::string_view track_kind_short_id(TrackKind kind);
// A kind from its short id or display name, ASCII letters in any case.
std::optional<TrackKind> parse_track_kind(std::string_view text);

// Fields in the order of the session file.
struct Track {
  std::uint64_t id = 0;
  std::string name{};
  TrackKind kind = TrackKind::Audio;
  ChannelFormat format{};
  Rgb color{};
  TrackHeight height{};
  std::vector<Playlist> playlists{};
  // Index into `playlists` of the playlist that plays and is edited.
  std::uint64_t active_playlist = 0;
  Mixer mixer{};
  std::vector<AutomationLane> automation{};
  // What the main lane shows ("waveform", "notes", "volume", ...).
  std::string view{};
  bool hidden = false;
  bool inactive = false;
  bool frozen = false;
  std::string comments{};
  // Id of the folder track that holds this track.
  std::optional<std::uint64_t> folder{};
  bool folder_open = true;
  std::optional<Insert> instrument{};
  // Material kept in musical time (ticks) rather than samples.
  bool ticks_timebase = false;
  // Elastic-time algorithm; none when off.
  std::optional<std::string> elastic{};
  bool pinned = false;

  // A new track with one empty playlist named like the track and the
  // default strip of its format; a MIDI track is always mono.
  static Track make(std::uint64_t id, std::string name, TrackKind kind, ChannelFormat format, Rgb color);

  // The active playlist, or null when `active_playlist` is out of range.
  const Playlist* active() const;
  Playlist* active();

  // The first lane driving `param`, or null.
  const AutomationLane* automation_lane(const AutoParam& param) const;
  // The same lookup by the parts of a parameter, for callers that must not
  // build one (the audio thread): `slot` counts where the tag carries one,
  // `param` only for Plugin.
  const AutomationLane* automation_lane(AutoParam::Tag tag, std::uint8_t slot = 0,
                                        std::string_view param = {}) const;
  // Pan control `index` (0 or 1) at `position`: the stored pan, a missing
  // first entry as 0.0 and a missing second as 1.0, replaced by the Pan lane
  // of that index when the track reads automation and the lane has points.
  float pan_at(std::size_t index, std::int64_t position) const;
  // The first lane driving `param`; an enabled empty lane is appended when
  // there is none.
  AutomationLane& automation_lane_mut(const AutoParam& param);

  friend bool operator==(const Track&, const Track&) = default;
};

}  // namespace ostrel::model
