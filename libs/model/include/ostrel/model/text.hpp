// Text helpers of the model: character-count cuts and the two name
// comparisons (exact bytes, or ASCII case-insensitive: only A-Z fold).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::model {

// Keeps the first `max_chars` Unicode characters of `text` (decoded from
// UTF-8); the cut always falls on a character boundary.
void truncate_chars(std::string& text, std::size_t max_chars);

// Number of Unicode characters in UTF-8 text (invalid bytes count one each).
std::size_t count_chars(std::string_view text);

// A copy with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal length and equal bytes once A-Z are lowered on both sides.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace ostrel::model
