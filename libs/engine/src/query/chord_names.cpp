/*
 * Names a chord from twelve pitch-class weights and a bass note. Each of the twelve roots is
 * scored against each template, and the best pair gives the root and suffix; a bass that differs
 * from the root is appended after a slash. With fewer than three sounding pitch classes there is
 * no name.
 */
#include "ostrel/engine/chord_names.hpp"

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <string_view>

namespace ostrel::engine {

namespace {

struct Template {
  std::string_view suffix;
  std::initializer_list<int> intervals;
};

// In the order ties are decided: the earlier template wins for one root.
const Template kTemplates[] = {
    {"", {0, 4, 7}},       {"m", {0, 3, 7}},        {"dim", {0, 3, 6}},   {"aug", {0, 4, 8}},
    {"sus2", {0, 2, 7}},   {"sus4", {0, 5, 7}},     {"7", {0, 4, 7, 10}}, {"maj7", {0, 4, 7, 11}},
    {"m7", {0, 3, 7, 10}}, {"m7b5", {0, 3, 6, 10}}, {"6", {0, 4, 7, 9}},  {"m6", {0, 3, 7, 9}},
};

constexpr std::string_view kRoots[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};

}  // namespace

std::optional<std::string> name_chord(const PitchClassWeights& w, int bass) {
  if (std::count_if(w.begin(), w.end(), [](double x) { return x > 0.0; }) < 3) return std::nullopt;
  // Folds any integer into 0 to 11, negatives included: -1 gives -1 + 12 = 11, which is B.
  bass = ((bass % 12) + 12) % 12;
  const double max = *std::max_element(w.begin(), w.end());
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  int best_root = -1;
  const Template* best = nullptr;
  double best_score = 0.0;
  for (int root = 0; root < 12; ++root) {
    for (const Template& t : kTemplates) {
      double in = 0.0;
      int missing = 0;
      for (int i : t.intervals) {
        const double x = w[static_cast<std::size_t>((root + i) % 12)];
        in += x;
        if (x <= 0.0) ++missing;
      }
      // Weight inside the chord counts for it and weight outside against it; absent chord tones
      // and longer templates cost a share of the loudest weight. For C, E and G at 1.0 over bass
      // C, "C" scores 3 - 0.03 + 0.1 = 3.07 and "C7" scores 3 - 0.6 - 0.04 + 0.1 = 2.46.
      double score = (in - (total - in)) - 0.6 * missing * max - 0.01 * static_cast<double>(t.intervals.size()) * max;
      // Decides between chords made of the same notes: equal C, E, G and A give C6 over bass C but
      // Am7 over bass A.
      if (root == bass) score += 0.1 * max;
      if (!best || score > best_score) {
        best_root = root;
        best = &t;
        best_score = score;
      }
    }
  }
  std::string name = std::string(kRoots[best_root]) + std::string(best->suffix);
  if (best_root != bass) name += "/" + std::string(kRoots[bass]);
  return name;
}

}  // namespace ostrel::engine
