/*
 * Edits and evaluates automation lanes, whose points drive a parameter over time, and converts
 * parameters and modes to and from text. The lane methods share one list, `points`, which must
 * stay sorted by `at` because lookups and inserts use binary search. set_point keeps that order
 * and limits values to the parameter's range, and write_range builds its edits from value_at and
 * set_point. Stepped parameters hold each value until the next point, so value_at does not
 * interpolate them and thin leaves them alone. The name functions match exact spellings, while the
 * parse functions accept looser, case-insensitive text.
 */
#include "ostrel/model/automation.hpp"
#include "ostrel/platform/saturating.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/timebase/text.hpp"

namespace ostrel::model {
namespace {

using platform::sat_add;
using platform::sat_sub;

constexpr float kFloatMax = std::numeric_limits<float>::max();
// Entry i here and in kMaxValues are the limits of the same parameter, picked by
// AutoParam::index(). Both tables and the modulo 7 in the accessors must change together.
constexpr std::array<float, 7> kMinValues = {-144.0f, -1.0f, 0.0f, -144.0f, -1.0f, 0.0f, -kFloatMax};
constexpr std::array<float, 7> kMaxValues = {12.0f, 1.0f, 1.0f, 12.0f, 1.0f, 1.0f, kFloatMax};

// Position equals the AutoParam::Tag value, since both conversions cast between index and tag.
// Reordering would change the meaning of names already written.
constexpr std::array<std::string_view, 7> kParamNames = {"Volume",  "Pan",      "Mute",  "SendLevel",
                                                         "SendPan", "SendMute", "Plugin"};

// Both mode tables are indexed by the AutomationMode value, so they must keep the enum's order.
constexpr std::array<std::string_view, kAutomationModeCount> kModeNames = {"Off",        "Read",  "Touch", "Latch",
                                                                           "TouchLatch", "Write", "Trim"};
constexpr std::array<std::string_view, kAutomationModeCount> kModeLabels = {"off",         "read",  "touch", "latch",
                                                                            "touch/latch", "write", "trim"};

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Slots past 25 all show as 'Z', so the letter does not identify them uniquely.
char slot_letter(std::uint8_t slot) { return static_cast<char>('A' + std::min<int>(slot, 25)); }

// First point at or after `at`, or end(). This is also the insertion place that keeps the list
// sorted.
auto find_at(std::vector<AutomationPoint>& points, std::int64_t at) {
  return std::lower_bound(points.begin(), points.end(), at,
                          [](const AutomationPoint& p, std::int64_t t) { return p.at < t; });
}

// The probe's value of 0 plays no part, as the comparison looks at positions only.
bool has_point_at(const std::vector<AutomationPoint>& points, std::int64_t at) {
  return std::binary_search(points.begin(), points.end(), AutomationPoint{at, 0.0f},
                            [](const AutomationPoint& a, const AutomationPoint& b) { return a.at < b.at; });
}

}  // namespace

float AutoParam::min_value() const { return kMinValues[index() % 7]; }
float AutoParam::max_value() const { return kMaxValues[index() % 7]; }

// Display text, not input for parse: "send A level" has spaces where parse expects underscores.
// Pan numbers start at 1, so slot 1 reads "pan 2".
std::string AutoParam::label() const {
  switch (tag) {
    case Tag::Volume:
      return "volume";
    case Tag::Pan:
      return slot == 0 ? std::string("pan") : fmt::format("pan {}", static_cast<int>(slot) + 1);
    case Tag::Mute:
      return "mute";
    case Tag::SendLevel:
      return fmt::format("send {} level", slot_letter(slot));
    case Tag::SendPan:
      return fmt::format("send {} pan", slot_letter(slot));
    case Tag::SendMute:
      return fmt::format("send {} mute", slot_letter(slot));
    case Tag::Plugin:
      return fmt::format("insert {} {}", slot_letter(slot), param);
  }
  return {};
}

bool operator==(const AutoParam& a, const AutoParam& b) {
  if (a.tag != b.tag) return false;
  if (a.tag == AutoParam::Tag::Plugin) return a.slot == b.slot && a.param == b.param;
  // A slot left over on a parameter that has none must not make two equal parameters differ.
  return !a.has_slot() || a.slot == b.slot;
}

std::string_view auto_param_tag_name(AutoParam::Tag tag) { return kParamNames[static_cast<std::size_t>(tag) % 7]; }

std::optional<AutoParam::Tag> auto_param_tag_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kParamNames.size(); ++i) {
    if (kParamNames[i] == name) return static_cast<AutoParam::Tag>(i);
  }
  return std::nullopt;
}

// Letters and numbers are both zero-based, so "b", "B" and "1" all give slot 1. Longer text must
// be decimal, with an optional leading '+', and at most 255; empty text or a lone "+" gives
// nothing.
std::optional<std::uint8_t> parse_slot_index(std::string_view text) {
  if (text.size() == 1) {
    const char c = text[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return std::nullopt;
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps `value` at 255 or less before the next multiplication, so
    // digit strings of any length cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Works on a trimmed, lowered copy. "send_b_level" splits at the first underscore after the prefix
// into slot 1 and "level".
std::optional<AutoParam> AutoParam::parse(std::string_view text) {
  const std::string t = ascii_lower(timebase::trim_unicode_whitespace(text));
  if (t == "vol" || t == "volume") return volume();
  if (t == "pan" || t == "pan1") return pan(0);
  if (t == "pan2") return pan(1);
  if (t == "mute") return mute();
  const std::string_view s = t;
  if (s.size() >= 5 && s.starts_with("send_")) {
    const std::string_view rest = s.substr(5);
    const auto sep = rest.find('_');
    if (sep == std::string_view::npos) return std::nullopt;
    const auto slot = parse_slot_index(rest.substr(0, sep));
    if (!slot) return std::nullopt;
    const std::string_view suffix = rest.substr(sep + 1);
    if (suffix == "level") return send_level(*slot);
    if (suffix == "pan") return send_pan(*slot);
    if (suffix == "mute") return send_mute(*slot);
    return std::nullopt;
  }
  if (s.size() >= 7 && s.starts_with("plugin:")) {
    const std::string_view rest = s.substr(7);
    const auto sep = rest.find(':');
    if (sep == std::string_view::npos) return std::nullopt;
    const auto slot = parse_slot_index(rest.substr(0, sep));
    if (!slot) return std::nullopt;
    // Only the first colon after the prefix separates, so "plugin:b:eq:gain" gives slot 1 and
    // parameter "eq:gain". The text is copied because `s` views the local string `t`.
    return plugin(*slot, std::string(rest.substr(sep + 1)));
  }
  return std::nullopt;
}

// Replaces the value of a point already at `at` or inserts a new one in order, so a position never
// gains a second point. NaN becomes 0, which lies within every range; a Volume of 20 is stored as
// 12.
void AutomationLane::set_point(std::int64_t at, float value) {
  // Infinities clamp to the range ends, which for Plugin lanes are the
  // largest finite floats.
  const float v = std::isnan(value) ? 0.0f : std::clamp(value, param.min_value(), param.max_value());
  auto it = find_at(points, at);
  if (it != points.end() && it->at == at) {
    it->value = v;
  } else {
    points.insert(it, AutomationPoint{at, v});
  }
}

// `fallback` counts only for an empty lane; before the first point and after the last, the nearest
// point's value holds. Between (0, 0.0) and (100, -10.0), position 25 gives ratio 0.25 and value
// -2.5.
float AutomationLane::value_at(std::int64_t at, float fallback) const {
  if (points.empty()) return fallback;
  if (points.size() == 1 || at <= points.front().at) return points.front().value;
  // First point strictly after `at`. Since `at` is past the front here, a point before `next`
  // exists, and a query exactly on a point gets that point as `p`.
  auto next = std::upper_bound(points.begin(), points.end(), at,
                               [](std::int64_t t, const AutomationPoint& p) { return t < p.at; });
  const AutomationPoint& p = *(next - 1);
  if (next == points.end() || !(next->at > p.at)) return p.value;
  if (param.is_stepped()) return p.value;
  const AutomationPoint& q = *next;
  // Exact differences: far-apart points must not saturate into a wrong ratio.
  const float ratio = static_cast<float>(static_cast<__int128>(at) - p.at) /
                      static_cast<float>(static_cast<__int128>(q.at) - p.at);
  return p.value + ratio * (q.value - p.value);
}

// Sets a flat value from `start` to `end` inclusive and pins the old curve on both sides. With
// points (0, 0) and (100, -10), writing -6 over 20..40 leaves (0, 0), (19, -1.9), (20, -6), (40,
// -6), (41, -4), (100, -10).
void AutomationLane::write_range(std::int64_t start, std::int64_t end, float value, float fallback) {
  if (end <= start) return;
  float before = fallback;
  float after = fallback;
  if (!points.empty()) {
    // Both edge values must be read before the erase, which removes points they may be
    // interpolated from.
    before = value_at(sat_sub(start, 1), fallback);
    after = value_at(end, fallback);
    std::erase_if(points, [&](const AutomationPoint& p) { return p.at >= start && p.at <= end; });
  }
  // No lead-in point is placed before position 0. Without this point the curve would ramp from the
  // previous point up to `start`.
  if (start > 0) set_point(start - 1, before);
  set_point(start, value);
  set_point(end, value);
  const std::int64_t resume = sat_add(end, 1);
  // An existing point right after the range keeps its value. If `end` is the largest position,
  // `resume` saturates to `end`, and the check stops `after` from overwriting the value just set
  // there.
  if (!has_point_at(points, resume)) set_point(resume, after);
}

// Half-open, unlike write_range: a point exactly at `end` stays. Returns the number removed.
std::size_t AutomationLane::remove_range(std::int64_t start, std::int64_t end) {
  return std::erase_if(points, [&](const AutomationPoint& p) { return p.at >= start && p.at < end; });
}

// Drops points that a straight line between kept neighbours reproduces within `tolerance`, in one
// pass, and returns how many went. The first and last points always stay. A negative tolerance
// leaves no acceptable slope, so nothing is dropped.
std::size_t AutomationLane::thin(float tolerance) {
  const std::size_t n = points.size();
  if (param.is_stepped() || std::isnan(tolerance) || n < 3) return 0;
  std::vector<std::uint8_t> keep(n, 1);
  const double tol = tolerance;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::size_t anchor = 0;
  // Range of slopes from the anchor that pass within tolerance of every point dropped since it. It
  // only narrows until a point is kept.
  double lower = -kInf;
  double upper = kInf;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const AutomationPoint& a = points[anchor];
    const AutomationPoint& p = points[i];
    const AutomationPoint& q = points[i + 1];
    const double dp = static_cast<double>(sat_sub(p.at, a.at));
    const double dv = static_cast<double>(p.value) - static_cast<double>(a.value);
    // For anchor (0, 0), point (10, 1.05) and tolerance 0.1 the slopes allowed are 0.095 to 0.115.
    // A next point at (20, 2) has slope 0.1, so the middle point can go.
    const double lo = (dv - tol) / dp;
    const double hi = (dv + tol) / dp;
    // A zero distance can give 0/0; the NaN is ignored so that it does not spoil the range.
    const double new_lower = std::isnan(lo) ? lower : std::max(lower, lo);
    const double new_upper = std::isnan(hi) ? upper : std::min(upper, hi);
    const double slope = (static_cast<double>(q.value) - static_cast<double>(a.value)) /
                         static_cast<double>(sat_sub(q.at, a.at));
    if (new_lower <= slope && slope <= new_upper) {
      keep[i] = 0;
      lower = new_lower;
      upper = new_upper;
    } else {
      // The line to the next point would miss, so this point stays and starts a new segment with
      // an open range.
      anchor = i;
      lower = -kInf;
      upper = kInf;
    }
  }
  // Closes the gaps in place, keeping the order.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      if (out != i) points[out] = points[i];
      ++out;
    }
  }
  const std::size_t removed = n - out;
  points.resize(out);
  return removed;
}

std::string_view automation_mode_name(AutomationMode mode) {
  return kModeNames[static_cast<std::size_t>(mode) % kAutomationModeCount];
}

std::optional<AutomationMode> automation_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<AutomationMode>(i);
  }
  return std::nullopt;
}

std::string_view automation_mode_label(AutomationMode mode) {
  return kModeLabels[static_cast<std::size_t>(mode) % kAutomationModeCount];
}

// "touch/latch", "touch_latch" and "touchlatch" all give TouchLatch, in any ASCII case.
// Surrounding whitespace is not trimmed, unlike in AutoParam::parse.
std::optional<AutomationMode> parse_automation_mode(std::string_view text) {
  const std::string t = ascii_lower(text);
  for (std::size_t i = 0; i < kAutomationModeCount; ++i) {
    std::string underscored(kModeLabels[i]);
    std::replace(underscored.begin(), underscored.end(), '/', '_');
    if (t == kModeLabels[i] || t == underscored || t == ascii_lower(kModeNames[i])) {
      return static_cast<AutomationMode>(i);
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::model
