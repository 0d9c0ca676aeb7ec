#pragma once
// The score engraved as one tall SVG page for printing: staves of a fixed
// number of bars per system, clefs, heads, stems, flags, dots, ledger lines,
// sharps, rests and ties; events spaced in proportion to their durations.
#include <span>
#include <string>

#include "ostrel/engine/score.hpp"

namespace ostrel::engine {

inline constexpr int kScorePageWidth = 794;

std::string engrave_score_svg(std::span<const ScorePart> parts, const ScoreSetup& setup);

// The page height for this many parts and measures at `bars_per_system`.
double score_page_height(std::size_t parts, std::size_t measures, std::uint32_t bars_per_system);

}  // namespace ostrel::engine
