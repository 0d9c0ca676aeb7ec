#pragma once
// Trimming clip edges without moving the material under them, healing the
// pieces of one recording back together, and where a clip's source material
// begins and ends on the timeline.
#include <cstdint>
#include <optional>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Timeline positions at which a clip's file begins and ends. Audio is
// measured at the clip's stretch; MIDI clips and clips whose source is
// missing have none.
struct SourceSpan {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
std::optional<SourceSpan> clip_source_span(const model::Session& session, const model::Clip& clip);
// An audio or video clip's offset as timeline samples (its stretch applied);
// 0 for MIDI.
std::int64_t clip_offset_on_timeline(const model::Clip& clip);

// How far an audio clip may grow towards its file and its neighbours.
struct FileRoom {
  std::int64_t file_start = 0;
  std::int64_t file_end = 0;
  std::int64_t left_limit = 0;   // the end of what lies before it, at most its start
  std::int64_t right_limit = 0;  // the start of what follows it, at least its end
};
std::optional<FileRoom> clip_file_room(const model::Session& session, std::uint64_t clip_id);

// Moves the start of every clip strictly spanning `position` to it.
std::size_t trim_clip_edge_to(model::Session& session, std::uint64_t track, std::int64_t position);
// Cuts the clips that overlap [start, end) and stick out of it back to it.
std::size_t trim_clips_to_range(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end);
// Trims one clip like the Trim tool within its file and neighbours (or, with
// `ripple`, the room before the next locked clip, the followers following);
// none for a missing or edit-locked clip.
std::optional<model::Clip> trim_clip_edges(model::Session& session, std::uint64_t clip_id,
                                           std::optional<std::int64_t> new_start,
                                           std::optional<std::int64_t> new_end, bool ripple);
// The clip as `trim_clip_edges` would leave it, the session untouched; none
// for a missing or edit-locked clip.
std::optional<model::Clip> trimmed_clip(const model::Session& session, std::uint64_t clip_id,
                                        std::optional<std::int64_t> new_start, std::optional<std::int64_t> new_end,
                                        bool ripple);
// Joins neighbouring audio pieces that continue one another; returns the joins.
std::size_t heal_clips(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end);

}  // namespace ostrel::engine
