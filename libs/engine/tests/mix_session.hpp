#pragma once
// A small session for the mix, surround, video and track command tests: a
// mono and a stereo audio track, an aux fed by bus "Verb", an instrument
// track, a master, and the default output path; track "A" is selected.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine::testing {

inline model::Session mix_session() {
  using model::ChannelFormat;
  using L = ChannelFormat::Layout;
  model::Session s = model::default_session();
  const std::uint64_t a = *s.add_track(model::TrackKind::Audio, ChannelFormat(L::Mono), "A");
  (void)s.add_track(model::TrackKind::Audio, ChannelFormat(L::Stereo), "B");
  const std::uint64_t verb = *s.ensure_bus("Verb", ChannelFormat(L::Stereo));
  const std::uint64_t aux = *s.add_track(model::TrackKind::Aux, ChannelFormat(L::Stereo), "Return");
  s.track_by_id(aux)->mixer.input = model::Route::to_bus(verb);
  (void)s.add_track(model::TrackKind::Instrument, ChannelFormat(L::Stereo), "Keys");
  (void)s.add_track(model::TrackKind::Master, ChannelFormat(L::Stereo), "Main Out");
  s.edit.selected_tracks = {a};
  return s;
}

inline std::uint64_t id_of(const Engine& e, std::string_view name) { return e.session().track_by_name(name)->id; }
inline const model::Track& track_of(const Engine& e, std::string_view name) { return *e.session().track_by_name(name); }

// The error text of a command that must fail.
inline std::string error_of(Engine& e, std::string_view id, const nlohmann::json& params) {
  auto r = e.execute(id, params);
  return r ? std::string("(succeeded: ") + r->dump() + ")" : r.error().text();
}

// The result of a command that must succeed, or a marker object on failure.
inline nlohmann::json ok(Engine& e, std::string_view id, const nlohmann::json& params) {
  auto r = e.execute(id, params);
  return r ? *r : nlohmann::json{{"failed", r.error().text()}};
}

}  // namespace ostrel::engine::testing
