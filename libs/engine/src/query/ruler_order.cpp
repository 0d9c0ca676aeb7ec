/*
 * Defines two fixed ruler orders and sorts ruler names by either. A name's key is its index in the
 * matching table, so reordering a table changes the sort. The orders treat unlisted names in
 * opposite ways: the first puts them at the front, the second at the end. Both sorts are stable,
 * so unlisted or repeated names keep their relative order.
 */
#include "ostrel/engine/ruler_order.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace ostrel::engine {

namespace {

constexpr std::array<std::string_view, 10> kOrder{"bars_beats", "min_secs", "timecode", "feet_frames", "samples",
                                                  "tempo",      "meter",    "markers",  "key",         "chords"};
// Besides the extra rulers, this places key and chords before the markers, unlike kOrder.
constexpr std::array<std::string_view, 15> kSetOrder{
    "bars_beats", "min_secs", "timecode", "timecode2", "feet_frames", "samples",  "tempo",   "meter",
    "key",        "chords",   "markers",  "markers2",  "markers3",    "markers4", "markers5"};

template <std::size_t N>
std::optional<std::uint64_t> position_in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ruler_order_key(std::string_view name) { return position_in(kOrder, name); }

std::uint64_t ruler_set_order_key(std::string_view name) {
  // The largest value puts unknown names last; "timecode2" gets 3 here but has no key in kOrder.
  return position_in(kSetOrder, name).value_or(std::numeric_limits<std::uint64_t>::max());
}

void sort_rulers_by_order_key(std::vector<std::string>& rulers) {
  // An optional orders "none" before every value, as the order asks.
  std::stable_sort(rulers.begin(), rulers.end(),
                   [](const std::string& a, const std::string& b) { return ruler_order_key(a) < ruler_order_key(b); });
}

void sort_rulers_by_set_order_key(std::vector<std::string>& rulers) {
  std::stable_sort(rulers.begin(), rulers.end(), [](const std::string& a, const std::string& b) {
    return ruler_set_order_key(a) < ruler_set_order_key(b);
  });
}

// The spans refer to static arrays, so they stay valid for the whole run.
std::span<const std::string_view> ruler_order_names() { return kOrder; }
std::span<const std::string_view> ruler_set_order_names() { return kSetOrder; }

}  // namespace ostrel::engine
