// Readers of tracks, playlists and track heights.
#include <array>

#include "ostrel/model/record_readers.hpp"
#include "record_read_helpers.hpp"
#include "session_names.hpp"

namespace ostrel::model {

using namespace detail;
using json::defaulted;
using json::required;

ReadResult<TrackKind> track_kind_from_value(const JsonValue& v) {
  return json::read_unit_enum<TrackKind>(v, names::kTrackKind);
}

namespace {

// The current form: named heights without data, Custom and Fit with a u16.
ReadResult<TrackHeight> track_height_current(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kTrackHeight);
  if (!variant) return fail(std::move(variant.error()));
  const auto kind = static_cast<TrackHeight::Kind>(variant->index);
  // Custom and Fit need a u16 beside the name, and the remaining kinds must come without data. A
  // new kind with a number has to be added to this test as well as to names::kTrackHeight.
  if (kind == TrackHeight::Kind::Custom || kind == TrackHeight::Kind::Fit) {
    auto px = newtype_of<std::uint16_t, &u16_of>(*variant);
    if (!px) return fail(std::move(px.error()));
    return TrackHeight(kind, *px);
  }
  auto s = json::unit_payload(*variant);
  if (!s) return fail(std::move(s.error()));
  return TrackHeight(kind);
}

}  // namespace

ReadResult<TrackHeight> track_height_from_value(const JsonValue& v) {
  // Both forms read the same value; the errors of the attempts are dropped.
  if (auto current = track_height_current(v)) return *current;
  // Tried only after the current form has failed, so a value that the current form can read keeps
  // its kind and its number. The legacy name has no size to carry over and becomes Medium. Only
  // the success of the read matters, and its result is not used.
  if (auto legacy = json::read_unit_variant(v, names::kLegacyFit)) return TrackHeight(TrackHeight::Kind::Medium);
  // When neither form fits, the caller gets one general mismatch error, since neither attempt
  // alone would explain what was wrong.
  return fail(json::untagged_mismatch("TrackHeightRepr"));
}

ReadResult<Playlist> playlist_from_value(const JsonValue& v) {
  // Both keys are required, so a playlist without clips still needs its "clips" key.
  return read_struct(v, "Playlist", Playlist{}, [](Playlist& p) {
    return std::array<Field, 2>{required("name", p.name), required("clips", p.clips, &list_of<Clip, &clip_from_value>)};
  });
}

ReadResult<Track> track_from_value(const JsonValue& v) {
  Track track;
  // A track stored without "folder_open" loads with its folder open. It is set first so that a
  // stored false still wins.
  track.folder_open = true;
  // The instrument is read by the same insert_from_value as the mixer's inserts, so it gets the
  // same fallbacks, such as being active when the key is missing. The active playlist names
  // json::read_usize explicitly, whereas the other plain members leave the choice of reader to
  // their type.
  return read_struct(v, "Track", std::move(track), [](Track& t) {
    return std::array<Field, 21>{
        required("id", t.id),
        required("name", t.name),
        required("kind", t.kind, &track_kind_from_value),
        required("format", t.format, &channel_format_from_value),
        required("color", t.color, &color_from_value),
        required("height", t.height, &track_height_from_value),
        required("playlists", t.playlists, &list_of<Playlist, &playlist_from_value>),
        required("active_playlist", t.active_playlist, &json::read_usize),
        required("mixer", t.mixer, &mixer_from_value),
        required("automation", t.automation, &list_of<AutomationLane, &automation_lane_from_value>),
        required("view", t.view),
        defaulted("hidden", t.hidden),
        defaulted("inactive", t.inactive),
        defaulted("frozen", t.frozen),
        defaulted("comments", t.comments),
        defaulted("folder", t.folder),
        defaulted("folder_open", t.folder_open),
        defaulted("instrument", t.instrument, &optional_of<Insert, &insert_from_value>),
        defaulted("ticks_timebase", t.ticks_timebase),
        defaulted("elastic", t.elastic),
        defaulted("pinned", t.pinned),
    };
  });
}

}  // namespace ostrel::model
