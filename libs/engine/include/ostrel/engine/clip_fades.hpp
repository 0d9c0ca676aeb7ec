#pragma once
// Fades and crossfades over an edit range, their removal, and the merging of
// a range of MIDI clips into one clip.
#include <cstdint>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Crossfades the clip junctions inside [start, end) as far as the source
// material reaches, and fades the clips entering or leaving the range.
// Returns the fades made (a crossfade counts once).
std::size_t create_fades(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end,
                         model::FadeShape shape);
// Resets the fades of the clips touching the range and pulls overlapping
// pairs apart at the middle of their overlap; returns the clips that had one.
std::size_t delete_fades(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end);
// On a MIDI or instrument track: one new MIDI clip over [start, end) with
// the notes of the unmuted clips there; false (nothing changed) elsewhere.
bool consolidate_range(model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end);

}  // namespace ostrel::engine
