/*
 * Turns a track's mixer strip and instrument into a JSON preset and brings one back into a track,
 * possibly in another session. Bus ids mean something only within a session, so the preset also
 * lists the names of the busses its sends feed, and reading uses them to find the matching bus.
 * Reading changes neither session nor track: it builds a TrackPreset and gathers notices about
 * sends and samples it had to clear. Applying is a separate step that keeps the track's own
 * routing.
 */
#include "ostrel/engine/track_preset.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/model/record_readers.hpp"

namespace ostrel::engine {

namespace {

// The bus ids the preset's sends were saved with, by their names.
using BusNames = std::map<std::uint64_t, std::string>;

// One malformed entry rejects the whole list, which the caller reports as an error. If an id comes
// twice, emplace keeps the first name.
std::optional<BusNames> read_bus_names(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  BusNames out;
  for (const Json& entry : list) {
    // An entry that is not an object yields end() for both lookups and so fails the same test as a
    // missing key.
    const auto id = entry.is_object() ? entry.find("id") : entry.end();
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (id == entry.end() || name == entry.end() || !json_u64(*id) || !name->is_string()) return std::nullopt;
    out.emplace(*json_u64(*id), name->get<std::string>());
  }
  return out;
}

// Points every send at this session's bus of the same name; a send whose bus
// cannot be named or found here is emptied rather than fed to a stranger.
void map_sends_by_bus_name(model::Mixer& mixer, const BusNames& names, const model::Session& session,
                           std::string_view path, std::vector<std::string>& notices) {
  for (std::size_t i = 0; i < mixer.sends.size(); ++i) {
    auto& send = mixer.sends[i];
    // Empty sends and sends to other kinds of target hold no bus id to translate, so they stay as
    // they are.
    if (!send || send->target.kind != model::Route::Kind::Bus) continue;
    const char letter = static_cast<char>('a' + i);
    const auto named = names.find(send->target.bus);
    if (named == names.end()) {
      notices.push_back(fmt::format("{}: send {} fed bus {}, which the preset does not name; the send was left empty",
                                    path, letter, send->target.bus));
      // Must follow the notice, which still reads the old bus id from the send.
      send.reset();
      continue;
    }
    if (const model::Bus* bus = session.bus_by_name(named->second)) {
      send->target = model::Route::to_bus(bus->id);
      continue;
    }
    notices.push_back(fmt::format("{}: send {} fed the bus \"{}\", which this session does not have; the send was "
                                  "left empty",
                                  path, letter, named->second));
    send.reset();
  }
}

}  // namespace

Json track_preset_value(const model::Track& track, const model::Session& session) {
  Json o = Json::object();
  o["format"] = std::string(kTrackPresetFormat);
  o["version"] = 1;
  o["name"] = track.name;
  o["kind"] = std::string(model::track_kind_short_id(track.kind));
  o["width"] = track.format.label();
  o["color"] = Json::array({track.color.r, track.color.g, track.color.b});
  o["mixer"] = mixer_to_value(track.mixer);
  o["instrument"] = track.instrument ? insert_to_value(*track.instrument) : Json(nullptr);
  o["elastic"] = track.elastic ? Json(*track.elastic) : Json(nullptr);
  o["comments"] = track.comments;
  Json busses = Json::array();
  for (const auto& bus : session.busses) {
    // Only busses that a send feeds are listed. The id is stored beside the name because the saved
    // sends still refer to it.
    const bool fed = std::any_of(track.mixer.sends.begin(), track.mixer.sends.end(), [&](const auto& send) {
      return send && send->target.kind == model::Route::Kind::Bus && send->target.bus == bus.id;
    });
    if (fed) busses.push_back(Json{{"id", bus.id}, {"name", bus.name}});
  }
  o["busses"] = std::move(busses);
  return o;
}

tl::expected<TrackPreset, CommandError> read_track_preset(const Json& preset, std::string_view path,
                                                          const model::Session& session) {
  const auto format = preset.is_object() ? preset.find("format") : preset.end();
  // The type is tested before get_ref, which throws on a value that is not a string. Passing this
  // check also proves the preset is an object.
  if (format == preset.end() || !format->is_string() || format->get_ref<const std::string&>() != kTrackPresetFormat)
    return tl::unexpected(CommandError::failed(fmt::format("{}: not a Ostrel track preset", path)));

  const auto mixer_it = preset.find("mixer");
  // A missing mixer is handed on as null, so mixer_from_value decides whether that is acceptable.
  auto mixer = model::mixer_from_value(mixer_it != preset.end() ? *mixer_it : Json(nullptr));
  if (!mixer) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", path, mixer.error().display())));

  TrackPreset out;
  out.mixer = std::move(*mixer);
  out.mixer.sanitize();

  if (const auto list = preset.find("busses"); list != preset.end()) {
    const auto names = read_bus_names(*list);
    if (!names) return tl::unexpected(CommandError::failed(fmt::format("{}: invalid `busses`", path)));
    map_sends_by_bus_name(out.mixer, *names, session, path, out.notices);
  }

  if (const auto it = preset.find("instrument"); it != preset.end()) {
    // A broken instrument is not worth refusing the strip for.
    if (auto instrument = model::insert_from_value(*it)) out.instrument = std::move(*instrument);
  }
  if (out.instrument && out.instrument->sample) {
    const std::uint64_t id = *out.instrument->sample;
    // The sample is a source id of a session. If no source here has that id, only the reference is
    // cleared and the instrument is kept.
    const bool here = std::any_of(session.sources.begin(), session.sources.end(),
                                  [&](const model::Source& s) { return s.id == id; });
    if (!here) {
      out.instrument->sample.reset();
      out.notices.push_back(
          fmt::format("{}: the instrument's sample (source {}) is not in this session and was cleared", path, id));
    }
  }
  return out;
}

// Replaces the strip but keeps what ties the track to its session: input, output, VCA and record
// arm.
void apply_track_preset(model::Track& track, const TrackPreset& preset) {
  model::Mixer mixer = preset.mixer;
  // These moves empty parts of the track's mixer, so everything to be kept must be taken before
  // the new mixer is assigned over it.
  mixer.input = std::move(track.mixer.input);
  mixer.output = std::move(track.mixer.output);
  mixer.vca = track.mixer.vca;
  mixer.record_arm = track.mixer.record_arm;
  // The number of pan values has to stay that of the track. A preset with one value, applied to a
  // track with two, leaves the track's two in place.
  if (mixer.pan.size() != track.mixer.pan.size()) mixer.pan = std::move(track.mixer.pan);
  track.mixer = std::move(mixer);
  // A preset without an instrument leaves the track's present one alone, and other kinds of track
  // ignore the preset's.
  if (track.kind == model::TrackKind::Instrument && preset.instrument) track.instrument = preset.instrument;
}

}  // namespace ostrel::engine
