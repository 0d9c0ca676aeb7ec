#pragma once
// Audio clips as a source of samples for one block: the clip's audio with
// its offset, stretch, gain, envelope and fades, and the small per-clip
// effect chain (7-band EQ, compressor, output gain) that the clip effect
// commands configure through the session's value options.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::mix {

using SourceAudioMap = std::map<std::uint64_t, model::SharedSourceAudio>;

// Adds the part of `clip` that falls into [block_start, block_start + frames)
// to the buffers; never clears them.
void mix_clip_audio(const SourceAudioMap& sources, const model::Clip& clip, std::int64_t block_start,
                    std::size_t frames, std::span<const std::span<float>> buffers);

// A clip's effect settings: the value options under "clip_fx.{id}.", walked
// in key order straight from the session's map. Names are the rest of the key.
class ClipEffectSettings {
 public:
  using MapIt = std::map<std::string, double>::const_iterator;

  class Iterator {
   public:
    Iterator(MapIt it, MapIt end, std::size_t prefix_len, std::string_view prefix)
        : it_(it), end_(end), prefix_len_(prefix_len), prefix_(prefix) {}
    std::pair<std::string_view, double> operator*() const {
      return {std::string_view(it_->first).substr(prefix_len_), it_->second};
    }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }

   private:
    bool at_end() const { return it_ == end_ || !std::string_view(it_->first).starts_with(prefix_); }
    MapIt it_, end_;
    std::size_t prefix_len_;
    std::string_view prefix_;
  };

  ClipEffectSettings(MapIt first, MapIt end, std::string_view prefix);
  Iterator begin() const { return Iterator(first_, end_, prefix_len_, prefix()); }
  Iterator end() const { return Iterator(end_, end_, prefix_len_, prefix()); }

 private:
  std::string_view prefix() const { return std::string_view(prefix_.data(), prefix_len_); }
  MapIt first_, end_;
  std::array<char, 64> prefix_{};
  std::size_t prefix_len_ = 0;
};

// None when the clip has no settings or bypasses them. `scratch` holds the
// looked-up keys; with 64 bytes reserved the call allocates nothing.
std::optional<ClipEffectSettings> clip_effect_settings(const model::Session& session, std::uint64_t clip_id,
                                                       std::string& scratch);
std::optional<ClipEffectSettings> clip_effect_settings(const model::Session& session, std::uint64_t clip_id);

// Which instances a clip's settings ask for.
struct ClipEffectNeeds {
  bool eq = false;
  bool comp = false;
  friend bool operator==(const ClipEffectNeeds&, const ClipEffectNeeds&) = default;
};
ClipEffectNeeds clip_effect_needs(const ClipEffectSettings& settings);

struct ClipEffectChain {
  std::unique_ptr<dsp::Plugin> eq;
  std::unique_ptr<dsp::Plugin> comp;
  std::uint64_t channels = 0;
  float gain_db = 0.0f;
  float rate = 48000.0f;
  // Set when the chain produced a non-finite sample; the clip then stays
  // silent until the engine's reset (playing it dry would lose the chain's
  // gain and jump in level).
  bool faulted = false;
  // What the settings ask for: set when a live chain is prepared with its
  // snapshot and by every update.
  ClipEffectNeeds needs{};
};

// An eq_7band or compressor instance prepared for a chain, or null when the
// factory cannot build it. Allocates.
std::unique_ptr<dsp::Plugin> make_clip_effect(std::string_view id, float rate, std::uint64_t channels);

// Brings the chain in line with the settings and sends changed parameters.
// With `may_allocate` false (the live engine) instances are neither created
// nor destroyed: they come prepared with the snapshot.
void update_clip_effect_chain(ClipEffectChain& chain, const ClipEffectSettings& settings, bool may_allocate);

// Runs EQ, compressor and gain over the first `frames` samples; false (and
// the buffers zeroed) when the chain produced a non-finite sample now or is
// faulted from before.
bool run_clip_effect_chain(ClipEffectChain& chain, std::span<const std::span<float>> buffers, std::size_t frames);

}  // namespace ostrel::mix
