/*
 * Builds sessions for editing tests by writing tracks, sources and clips straight into the model,
 * then runs engine commands and reads the clips back. A track has to exist before clips are added,
 * since they are placed by its id. Command results and errors both come back as JSON, so a test
 * can compare either with one expectation.
 */
#pragma once
// Small sessions for the editing tests: tracks with clips placed directly.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ostrel/model/session.hpp"

namespace ostrel::engine::testing {

struct EditSession {
  model::Session s = model::default_session();

  std::uint64_t track(model::TrackKind kind = model::TrackKind::Audio, std::string name = {}) {
    // An empty name is passed on as no name at all. The result is dereferenced unchecked, so the
    // track must be one the session can add.
    return *s.add_track(kind, model::ChannelFormat(),
                        name.empty() ? std::nullopt : std::optional<std::string_view>(name));
  }
  // An audio source of `frames` samples.
  std::uint64_t source(std::uint64_t frames) {
    model::Source src;
    src.id = *s.new_id();
    src.name = "src" + std::to_string(src.id);
    src.frames = frames;
    src.channels = 1;
    src.sample_rate = s.sample_rate;
    s.sources.push_back(src);
    return src.id;
  }
  // The reference points into the playlist's vector, so adding another clip to the same track may
  // invalidate it; keep the id instead.
  model::Clip& add(std::uint64_t track, std::int64_t start, std::int64_t length, std::uint64_t source = 0,
                   std::int64_t offset = 0) {
    model::Clip c;
    c.id = *s.new_id();
    c.name = "c" + std::to_string(c.id);
    c.start = start;
    c.length = length;
    c.content = model::AudioContent{source, offset};
    auto& clips = s.track_by_id(track)->playlists[0].clips;
    clips.push_back(c);
    s.track_by_id(track)->playlists[0].sort_clips();
    // Sorting may have moved the new clip away from the back, so it is found again by id.
    for (auto& x : clips) {
      if (x.id == c.id) return x;
    }
    return clips.back();
  }
  model::Clip& midi(std::uint64_t track, std::int64_t start, std::int64_t length, std::vector<model::Note> notes) {
    model::Clip& c = add(track, start, length);
    // Only the content is replaced; start and length stay, so the sorted order still holds.
    c.content = model::MidiContent{model::Sequence{std::move(notes), {}}};
    return c;
  }
  const std::vector<model::Clip>& clips(std::uint64_t track) const {
    // Reads the active playlist, while add() writes to the first one; they agree only while the
    // active index is 0.
    return s.track_by_id(track)->playlists[s.track_by_id(track)->active_playlist].clips;
  }
  // (start, end) of each clip, in playlist order.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans(std::uint64_t track) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& c : clips(track)) out.emplace_back(c.start, c.end());
    return out;
  }
};

inline std::int64_t offset_of(const model::Clip& c) {
  if (auto* a = std::get_if<model::AudioContent>(&c.content)) return a->offset;
  if (auto* v = std::get_if<model::VideoContent>(&c.content)) return v->offset;
  // Other content, such as MIDI, has no offset.
  return 0;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace ostrel::engine::testing

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::testing {

// Runs a command and answers its result, or the error text prefixed "!".
inline nlohmann::json run(Engine& e, std::string_view id, const nlohmann::json& params = nlohmann::json::object()) {
  auto r = e.execute(id, params);
  // The error becomes a JSON string.
  if (!r) return "!" + r.error().text();
  return *r;
}

inline std::vector<std::pair<std::int64_t, std::int64_t>> spans_of(const model::Session& s, std::uint64_t track) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const model::Track* t = s.track_by_id(track);
  for (const auto& c : t->playlists[t->active_playlist].clips) out.emplace_back(c.start, c.end());
  return out;
}

}  // namespace ostrel::engine::testing
