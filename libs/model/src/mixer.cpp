/*
 * Sets up mixer strips, repairs their numbers and finds non-finite ones. Repair replaces bad
 * values silently, so the scan is useful only on data that has not been repaired yet. Insert
 * parameters are the exception: the scan reports them, but repair leaves them alone. Inserts and
 * sends are slot lists in which an empty optional is a free slot.
 */
#include "ostrel/model/mixer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/model/base64.hpp"

namespace ostrel::model {

namespace {

// Non-finite becomes `fallback`, then the value is clamped to lo..hi.
float repair(float value, float fallback, float lo, float hi) {
  // Done before clamping so that infinity also takes the fallback: a volume of +inf becomes 0 dB,
  // not the 12 dB limit.
  if (!std::isfinite(value)) value = fallback;
  return std::min(hi, std::max(lo, value));
}

template <typename T>
void resize_slots(std::vector<std::optional<T>>& slots) {
  slots.resize(kSlotCount);
}

std::optional<std::string> surround_non_finite(const SurroundPan& s, std::string_view prefix) {
  // The names become the end of the reported path, with the caller's prefix in front, as in
  // "sends[2].surround.x".
  const std::pair<std::string_view, float> fields[] = {{"x", s.x},           {"y", s.y},           {"z", s.z},
                                                       {"divergence", s.divergence}, {"center", s.center}, {"lfe_db", s.lfe_db}};
  for (const auto& [name, value] : fields)
    if (!std::isfinite(value)) return fmt::format("{}surround.{}", prefix, name);
  return std::nullopt;
}

}  // namespace

void SurroundPan::sanitize() {
  x = repair(x, 0.0f, -1.0f, 1.0f);
  y = repair(y, 1.0f, -1.0f, 1.0f);
  z = repair(z, 0.0f, 0.0f, 1.0f);
  divergence = repair(divergence, 0.0f, 0.0f, 1.0f);
  center = repair(center, 100.0f, 0.0f, 100.0f);
  lfe_db = repair(lfe_db, -144.0f, -144.0f, 12.0f);
}

void Insert::set_state_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    // Empty input clears the state, so it stays distinct from an encoded text.
    state.reset();
  } else {
    state = base64_encode(bytes);
  }
}

Mixer Mixer::default_for_format(ChannelFormat format) {
  Mixer m;
  if (format.layout == ChannelFormat::Layout::Mono) {
    m.pan = {0.0f};
  } else if (format.layout == ChannelFormat::Layout::Stereo) {
    // One pan value per channel, hard left and hard right. Formats other than Mono and Stereo keep
    // the pan of a fresh Mixer.
    m.pan = {-1.0f, 1.0f};
  }
  m.inserts.resize(kSlotCount);
  m.sends.resize(kSlotCount);
  return m;
}

void Mixer::sanitize() {
  volume_db = repair(volume_db, 0.0f, -144.0f, 12.0f);
  for (float& p : pan) p = repair(p, 0.0f, -1.0f, 1.0f);
  // Shorter lists gain empty slots; entries beyond kSlotCount are dropped.
  resize_slots(inserts);
  resize_slots(sends);
  for (auto& slot : sends) {
    if (!slot) continue;
    // An unusable send level falls to the minimum, not to 0 dB.
    slot->level_db = repair(slot->level_db, -144.0f, -144.0f, 12.0f);
    slot->pan = repair(slot->pan, 0.0f, -1.0f, 1.0f);
    if (slot->surround) slot->surround->sanitize();
  }
  if (surround) surround->sanitize();
  trim_db = repair(trim_db, 0.0f, -144.0f, 24.0f);
}

std::optional<std::string> Mixer::first_non_finite() const {
  if (!std::isfinite(volume_db)) return "volume_db";
  for (std::size_t i = 0; i < pan.size(); ++i)
    if (!std::isfinite(pan[i])) return fmt::format("pan[{}]", i);
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    // Free slots are skipped but still counted, so the index in the path is the slot number.
    if (!inserts[i]) continue;
    // Non-finite parameters would be dropped on reading rather than refused;
    // they are still reported so that nothing is lost silently.
    for (const auto& [id, value] : inserts[i]->params)
      if (!std::isfinite(value)) return fmt::format("inserts[{}].params.{}", i, id);
  }
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (!sends[i]) continue;
    if (!std::isfinite(sends[i]->level_db)) return fmt::format("sends[{}].level_db", i);
    if (!std::isfinite(sends[i]->pan)) return fmt::format("sends[{}].pan", i);
    if (sends[i]->surround)
      if (auto f = surround_non_finite(*sends[i]->surround, fmt::format("sends[{}].", i))) return f;
  }
  if (!std::isfinite(trim_db)) return "trim_db";
  if (surround)
    if (auto f = surround_non_finite(*surround, "")) return f;
  return std::nullopt;
}

}  // namespace ostrel::model
