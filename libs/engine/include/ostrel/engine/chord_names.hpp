#pragma once
// The name of the chord that a bar's pitch classes sound: twelve triad,
// suspended, sixth and seventh templates on every root, scored against the
// time each pitch class sounds, with a bonus for the root in the bass.
#include <array>
#include <optional>
#include <string>

namespace ostrel::engine {

// Ticks of sounding time per pitch class, C = 0 ... B = 11.
using PitchClassWeights = std::array<double, 12>;

// "C", "Am/C", "Abaug"... for the weights and the bass pitch class (0..11);
// none when fewer than three pitch classes sound.
std::optional<std::string> name_chord(const PitchClassWeights& weights, int bass);

}  // namespace ostrel::engine
