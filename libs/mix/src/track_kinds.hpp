#pragma once
// Small questions about a track that several steps of a block ask.
#include "ostrel/model/track.hpp"

namespace ostrel::mix {
struct TrackState;
}

namespace ostrel::mix::detail {

// Brings the track's insert records and slot states (and with `plugins`
// their plug-in objects) towards the cache ahead of its insert loop.
void prefetch_inserts(const model::Track& track, const TrackState& state, bool plugins);
// Asks for the first `frames` samples of each of the track's buffers: read
// next by the block's routing, they were written on another core when the
// pool rendered the track.
void prefetch_buffers(const TrackState& state, std::size_t frames);

// Aux and Folder tracks return busses.
inline bool is_return(model::TrackKind kind) {
  return kind == model::TrackKind::Aux || kind == model::TrackKind::Folder;
}

// The tracks that render before the returns: Audio, MIDI, Instrument, Video.
inline bool is_source(model::TrackKind kind) {
  return kind == model::TrackKind::Audio || kind == model::TrackKind::Midi || kind == model::TrackKind::Instrument ||
         kind == model::TrackKind::Video;
}

inline bool has_prefader_send(const model::Track& track) {
  for (const auto& send : track.mixer.sends)
    if (send && send->pre_fader) return true;
  return false;
}

}  // namespace ostrel::mix::detail
