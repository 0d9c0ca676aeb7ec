// Range limits that every session keeps: positions within +-2^40 samples or
// ticks, lengths within 1..2^40, names and comments cut to a character count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::model {

// Positions, offsets, sync points and MIDI times lie within -L..L.
inline constexpr std::int64_t kPositionLimit = std::int64_t{1} << 40;
// Clip and note lengths lie within 1..L.
inline constexpr std::int64_t kMinLength = 1;
inline constexpr std::int64_t kMaxLength = kPositionLimit;
// Names and comments, in Unicode characters.
inline constexpr std::size_t kNameLimit = 256;
inline constexpr std::size_t kCommentLimit = 4096;
// Names of tracks the session makes, numbered suffix included.
inline constexpr std::size_t kTrackNameChars = 64;

}  // namespace ostrel::model
