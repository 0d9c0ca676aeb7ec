/*
 * Mixes the audio of one clip into a block and runs the clip's own EQ, compressor and gain over
 * buffers. The mixing part works out where clip and block overlap, then adds the source samples
 * with the clip's gain, envelope and fades applied. The effect part reads its settings from the
 * session's edit values by key prefix, brings a ClipEffectChain into line with them, and then
 * processes audio through it. A chain must be updated before it is run, because the run uses the
 * needs and gain the update left there.
 */
#include "ostrel/mix/clip_source.hpp"

#include <algorithm>
#include <cmath>

#include "kernels.hpp"
#include "key_buffer.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/mix/options.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::mix {
namespace {

using platform::sat_add;
using platform::sat_sub;

// Frames per gain ramp: a changing gain is evaluated at both ends of a chunk and interpolated
// between them.
constexpr std::int64_t kGainChunk = 32;

// At -144 dB or below the gain is exactly zero; the cap at 200 dB keeps the power finite (1e10).
float linear_gain(float db) {
  if (db <= -144.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

// Sends a setting to an instance unless it already holds that value.
void send_param(dsp::Plugin& plugin, std::string_view id, float value) {
  const auto current = plugin.param(id);
  // Written as a negated equality so that a NaN on either side counts as different and the value
  // is sent.
  if (!current || !(*current == value)) plugin.set_param(id, value);
}

}  // namespace

// Adds to the buffers and leaves them untouched when the clip is not audio, its source is absent
// or nothing overlaps.
void mix_clip_audio(const SourceAudioMap& sources, const model::Clip& clip, std::int64_t a, std::size_t frames,
                    std::span<const std::span<float>> buffers) {
  const auto* audio = std::get_if<model::AudioContent>(&clip.content);
  if (audio == nullptr || sources.empty() || buffers.empty()) return;
  const auto found = sources.find(audio->source);
  if (found == sources.end() || !found->second) return;
  const auto& channels = found->second->audio.channels;
  if (channels.empty()) return;

  const auto b = static_cast<std::int64_t>(std::min<std::size_t>(frames, static_cast<std::size_t>(platform::kI64Max)));
  // The overlap is found on the timeline, then made relative to the block as r..e: a clip at 1000
  // of length 500 and a block of 256 frames at 900 give from = 1000, to = 1156, r = 100, e = 256.
  const std::int64_t from = std::max(clip.start, a);
  const std::int64_t to = std::min(sat_add(a, b), sat_add(clip.start, clip.length));
  if (from >= to) return;
  const double s = (clip.stretch > 0.0 && std::isfinite(clip.stretch)) ? clip.stretch : 1.0;
  const bool plain = std::fabs(s - 1.0) < 1e-9;
  const std::int64_t r = std::max<std::int64_t>(sat_sub(from, a), 0);
  const std::int64_t e = std::min(std::max<std::int64_t>(sat_sub(to, a), 0), b);
  if (r >= e) return;

  const std::size_t source_count = channels.size();
  // Without an envelope and with no fade reaching the range, every chunk's
  // gain is the same: evaluated once, bit for bit what the chunks would get.
  const std::int64_t first = sat_sub(sat_add(a, r), clip.start);
  const std::int64_t last = std::min(clip.length, sat_sub(sat_add(a, e - 1), clip.start));
  // The fades must lie wholly outside the range: with a length of 48000 and a fade-out of 4800,
  // the last frame must come before 43200.
  const bool steady = clip.gain_env.empty() && (clip.fade_in.len <= 0 || first >= clip.fade_in.len) &&
                      (clip.fade_out.len <= 0 || sat_sub(clip.length, last) > clip.fade_out.len);
  const float steady_gain = steady ? clip.gain_at(first, clip.fade_in, clip.fade_out) : 0.0f;
  // A steady gain needs no chunks: the whole range is one.
  const std::int64_t chunk = steady ? e - r : kGainChunk;
  for (std::int64_t p = r; p < e; p += chunk) {
    const std::int64_t q = std::min(sat_add(p, chunk), e);
    const std::int64_t rel = sat_sub(sat_add(a, p), clip.start);
    const float g0 = steady ? steady_gain : clip.gain_at(rel, clip.fade_in, clip.fade_out);
    const float g1 = steady ? steady_gain
                            : clip.gain_at(std::min(clip.length, sat_sub(sat_add(a, q - 1), clip.start)),
                                           clip.fade_in, clip.fade_out);
    // g1 belongs to the chunk's last frame, so a full chunk of 32 divides by 31 and frame 31 gets
    // exactly g1. The minimum of 1 avoids dividing by zero for a single frame.
    const float h = static_cast<float>(std::max<std::int64_t>(q - p - 1, 1));
    const std::int64_t n = q - p;
    for (std::size_t c = 0; c < buffers.size(); ++c) {
      // Source channels repeat over the buffers: a mono source feeds all of them, a stereo one
      // alternates.
      const std::vector<float>& src = channels[c % source_count];
      const auto src_len = static_cast<std::int64_t>(src.size());
      const std::span<float> out = buffers[c];
      const std::int64_t room = std::min(n, static_cast<std::int64_t>(out.size()) - p);
      if (room <= 0) continue;
      float* dst = out.data() + p;
      if (plain) {
        // Source index k0 + j; outside the source reads silence.
        const std::int64_t k0 = sat_add(rel, audio->offset);
        // Bounds the frames that have a source sample: k0 = -10, 15 source samples and room for 32
        // give lo = 10 and hi = 25.
        const std::int64_t lo = std::clamp<std::int64_t>(-k0, 0, room);
        const std::int64_t hi = std::clamp<std::int64_t>(sat_sub(src_len, k0), lo, room);
        if (lo >= hi) continue;
        const float* from = src.data() + (k0 + lo);
        if (g0 == g1) {
          detail::add_gained(dst + lo, from, g0, static_cast<std::size_t>(hi - lo));
        } else {
          // j still counts from the chunk's start, so the ramp stays in place when the first
          // frames are skipped; only the source pointer is already moved on by lo.
          for (std::int64_t j = lo; j < hi; ++j)
            dst[j] += (g0 + (g1 - g0) * static_cast<float>(j) / h) * from[j - lo];
        }
        continue;
      }
      for (std::int64_t j = 0; j < room; ++j) {
        const std::int64_t t = sat_add(rel, j);
        // The stretch divides clip time but not the offset: t = 3, stretch 2 and offset 100 give u
        // = 101.5, halfway between samples 101 and 102.
        const double u = static_cast<double>(t) / s + static_cast<double>(audio->offset);
        const double i = std::floor(u);
        auto at = [&](double idx) {
          // The range is tested before the cast to an index; a neighbour outside the source counts
          // as silence.
          return idx >= 0.0 && idx < static_cast<double>(src_len) ? src[static_cast<std::size_t>(idx)] : 0.0f;
        };
        const float x0 = at(i);
        const float x1 = at(i + 1.0);
        const float x = x0 + (x1 - x0) * static_cast<float>(u - i);
        dst[j] += (g0 + (g1 - g0) * static_cast<float>(j) / h) * x;
      }
    }
  }
}

// Keeps its own copy of the prefix, cut to the array's size, because the caller's key buffer is a
// local. The iterators still point into the session's values, which must outlive this object.
ClipEffectSettings::ClipEffectSettings(MapIt first, MapIt end, std::string_view prefix) : first_(first), end_(end) {
  prefix_len_ = std::min(prefix.size(), prefix_.size());
  std::copy_n(prefix.data(), prefix_len_, prefix_.data());
}

// Gives nothing when the clip is bypassed or has no settings. Lookups go through scratch, so its
// reserved capacity can be reused from call to call.
std::optional<ClipEffectSettings> clip_effect_settings(const model::Session& session, std::uint64_t clip_id,
                                                       std::string& scratch) {
  const auto& values = session.edit.values;
  if (values.empty()) return std::nullopt;
  detail::KeyBuffer bypass;
  bypass.add("clip_fx.bypass.").add(clip_id);
  if (has_flag(session.edit, bypass.view(), scratch)) return std::nullopt;
  detail::KeyBuffer prefix;
  // The closing dot keeps clip 1 apart from clip 12. As the keys are sorted, those sharing the
  // prefix lie together, and lower_bound finds the first.
  prefix.add("clip_fx.").add(clip_id).add(".");
  scratch.assign(prefix.view());
  const auto first = values.lower_bound(scratch);
  if (first == values.end() || !std::string_view(first->first).starts_with(prefix.view())) return std::nullopt;
  return ClipEffectSettings(first, values.end(), prefix.view());
}

std::optional<ClipEffectSettings> clip_effect_settings(const model::Session& session, std::uint64_t clip_id) {
  std::string scratch;
  scratch.reserve(kOptionKeyCapacity);
  return clip_effect_settings(session, clip_id, scratch);
}

ClipEffectNeeds clip_effect_needs(const ClipEffectSettings& settings) {
  ClipEffectNeeds needs;
  for (const auto [name, value] : settings) {
    if (name.starts_with("eq.")) needs.eq = true;
    if (name.starts_with("comp.")) needs.comp = true;
  }
  return needs;
}

// Returns null for an id the catalog cannot create. It creates an instance, so
// update_clip_effect_chain calls it only when allocation is allowed.
std::unique_ptr<dsp::Plugin> make_clip_effect(std::string_view id, float rate, std::uint64_t channels) {
  auto made = dsp::create_builtin_plugin(id);
  if (!made) return nullptr;
  std::unique_ptr<dsp::Plugin> plugin = std::move(*made);
  plugin->prepare(48000.0f, 1024, 2);
  // Clamping before the cast turns 0 channels into 1 and keeps a huge count from wrapping.
  plugin->prepare(rate, 16384, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(channels, 1, 64)));
  return plugin;
}

void update_clip_effect_chain(ClipEffectChain& chain, const ClipEffectSettings& settings, bool may_allocate) {
  // Reset first, so that a gain setting removed from the session returns the clip to unity.
  chain.gain_db = 0.0f;
  const ClipEffectNeeds needs = clip_effect_needs(settings);
  if (may_allocate) {
    // An instance already present is kept, and with it its running state.
    if (needs.eq && !chain.eq) chain.eq = make_clip_effect("eq_7band", chain.rate, chain.channels);
    if (!needs.eq) chain.eq.reset();
    if (needs.comp && !chain.comp) chain.comp = make_clip_effect("compressor", chain.rate, chain.channels);
    if (!needs.comp) chain.comp.reset();
  }
  // A live chain keeps what it was prepared with; an instance the settings
  // no longer ask for stays idle until the next snapshot takes it away.
  chain.needs = needs;
  for (const auto [name, value] : settings) {
    const auto v = static_cast<float>(value);
    if (name.starts_with("eq.")) {
      // Without an instance, as when a live chain was built before the setting appeared, the value
      // is skipped.
      if (chain.eq && needs.eq) send_param(*chain.eq, name.substr(3), v);
    } else if (name.starts_with("comp.")) {
      if (chain.comp && needs.comp) send_param(*chain.comp, name.substr(5), v);
    } else if (name == "gain") {
      chain.gain_db = v;
    }
  }
}

// Processes in place: EQ, compressor, gain, then a check of the result. False means the buffers
// were silenced.
bool run_clip_effect_chain(ClipEffectChain& chain, std::span<const std::span<float>> buffers, std::size_t frames) {
  // Once faulted, the chain gives silence without running its effects; nothing in this function
  // clears the flag.
  if (chain.faulted) {
    for (auto buffer : buffers) std::fill_n(buffer.begin(), std::min(frames, buffer.size()), 0.0f);
    return false;
  }
  if (chain.eq && chain.needs.eq) chain.eq->process(buffers, frames);
  if (chain.comp && chain.needs.comp) chain.comp->process(buffers, frames);
  if (std::fabs(chain.gain_db) > 1e-6f) {
    const float g = linear_gain(chain.gain_db);
    for (auto buffer : buffers)
      for (std::size_t i = 0; i < std::min(frames, buffer.size()); ++i) buffer[i] *= g;
  }
  bool finite = true;
  for (auto buffer : buffers)
    for (std::size_t i = 0; i < std::min(frames, buffer.size()) && finite; ++i) finite = std::isfinite(buffer[i]);
  if (finite) return true;
  // One non-finite sample silences every channel of the block, not just the one it was found in.
  for (auto buffer : buffers) std::fill_n(buffer.begin(), std::min(frames, buffer.size()), 0.0f);
  chain.faulted = true;
  return false;
}

}  // namespace ostrel::mix
