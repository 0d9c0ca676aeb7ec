#pragma once
// Edits that listen to a track: transients found in its rendered audio,
// silence stripped from it, its audio consolidated into one new clip, and a
// clip's gain rendered into new audio. All of them hear the track through an
// offline render of its clips (gain, fades, clip effects; no mixer).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/dsp/offline_process.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

class Engine;

using ChannelBuffers = std::vector<std::vector<float>>;

// One buffer per channel of the track's clips (audio, gain, fades, clip
// effects; no mixer) over [start, end), at most 2^29 samples over all
// channels; none for a missing track. `what` names the edit that asks.
tl::expected<ChannelBuffers, CommandError> render_track_clips(const model::Session& session, std::uint64_t track,
                                                              std::int64_t start, std::int64_t end,
                                                              std::string_view what);

// The range cut to [0, one second past the track's last clip]; an empty
// range at `start` for a missing track.
std::pair<std::int64_t, std::int64_t> clamp_range_to_track(const model::Session& session,
                                                                    std::uint64_t track, std::int64_t start,
                                                                    std::int64_t end);

// How the edits below hear a track; `render_track_clips` unless a caller
// brings its own.
using ClipRenderer = std::function<tl::expected<ChannelBuffers, CommandError>(
    const model::Session& session, std::uint64_t track, std::int64_t start, std::int64_t end)>;

// Transient positions of the track inside [start, end) clamped to its
// material (the session's content when the range is empty), absolute.
tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                           std::uint64_t track, std::int64_t start,
                                                                           std::int64_t end, float sensitivity);
tl::expected<std::vector<std::int64_t>, CommandError> find_track_transients(const model::Session& session,
                                                                           std::uint64_t track, std::int64_t start,
                                                                           std::int64_t end, float sensitivity,
                                                                           const ClipRenderer& render);

// Cuts the track's clips at the edges of the sounding regions in [start,
// end) (clamped to its material) and removes the clips left wholly in the
// silence between them; returns the number of regions. Only unmuted audio
// clips sound.
tl::expected<std::uint64_t, CommandError> strip_silence(model::Session& session, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end, float threshold_db,
                                                        std::int64_t min_length, std::int64_t pad_before,
                                                        std::int64_t pad_after);
tl::expected<std::uint64_t, CommandError> strip_silence(model::Session& session, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end, float threshold_db,
                                                        std::int64_t min_length, std::int64_t pad_before,
                                                        std::int64_t pad_after, const ClipRenderer& render);

// Renders an audio track over the range into a new source and puts one clip
// holding it there: 1 when done, 0 for other tracks (video tracks keep their
// pictures) or an empty range.
tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start,
                                                            std::int64_t end);
tl::expected<std::uint64_t, CommandError> consolidate_clips(Engine& engine, std::string_view command,
                                                            std::uint64_t track, std::int64_t start,
                                                            std::int64_t end, const ClipRenderer& render);

class ClipRendersAhead;

// What one command's clip renders share, so that rendering n clips costs n
// renders and nothing more: where each clip lies (found once for the whole
// session), the file paths of the new sources (numbered as they are taken),
// and audio rendered ahead for the command, when there is some. Valid while
// the command runs: tracks and clips stay where they are meanwhile.
class ClipRenderRun {
 public:
  explicit ClipRenderRun(const Engine& engine, const ClipRendersAhead* ahead = nullptr);
  ~ClipRenderRun();
  ClipRenderRun(const ClipRenderRun&) = delete;
  ClipRenderRun& operator=(const ClipRenderRun&) = delete;

  // The first clip with the id on the tracks' active playlists, in track
  // order: its track's index and its index in that playlist.
  struct Place {
    std::size_t track = 0;
    std::size_t clip = 0;
  };
  std::optional<Place> find(std::uint64_t clip_id) const;
  model::Clip* clip_at(model::Session& session, const Place& place) const;
  const model::Clip* clip_at(const model::Session& session, const Place& place) const;

  // The path of a new source named after `name`: as `add_unsaved_source`
  // numbers it, counting the paths taken by this run so far.
  std::string source_path(const model::Session& session, std::string_view name);

  // Audio rendered ahead for this clip as it is now, with the memory it
  // took, taken out of the renders ahead; none when there is none or the
  // clip, its track's channels, its source's audio or its effect settings
  // changed since.
  struct Ahead {
    ChannelBuffers audio;
    platform::AudioMemoryHold hold;
  };
  std::optional<Ahead> take_ahead(const model::Session& session, const model::Clip& clip, std::uint64_t channels,
                                  bool with_effects);

 private:
  struct Paths;
  std::unordered_map<std::uint64_t, Place> places_;
  std::unique_ptr<Paths> paths_;
  const ClipRendersAhead* ahead_ = nullptr;
};

// Renders a clip's gain and envelope into new audio that the clip then plays
// at 0 dB; its fades stay. Without `with_effects` the clip's effects are left
// out of the render (they stay on the clip and keep playing live). A muted
// clip renders what it would play unmuted, so unmuting it later brings its
// sound back. False when there is no such audio clip.
tl::expected<bool, CommandError> render_clip_gain(Engine& engine, std::string_view command, std::uint64_t clip_id,
                                                  ClipRenderRun& run, bool with_effects = true);

// The clip renders of a command rendered ahead, clip by clip, from a
// snapshot of the session, so that the window can draw (and show progress)
// between clips of a long run. A command run with `UseRendersAhead` in force
// takes each clip's audio over where nothing it was rendered from changed
// since, and renders the rest itself.
class ClipRendersAhead {
 public:
  ClipRendersAhead(std::shared_ptr<const model::Session> session, std::vector<std::uint64_t> clip_ids,
                   bool with_effects);
  ~ClipRendersAhead();
  ClipRendersAhead(ClipRendersAhead&&) noexcept;
  ClipRendersAhead& operator=(ClipRendersAhead&&) noexcept;

  // Renders the next clip; false once every clip is done.
  bool step();
  std::size_t done() const;
  std::size_t total() const;

  struct Impl;

 private:
  friend class ClipRenderRun;
  std::unique_ptr<Impl> impl_;
};

// While one lives, clip renders on this thread take their audio from the
// renders ahead (the window runs the command this way once its job is done).
class UseRendersAhead {
 public:
  explicit UseRendersAhead(const ClipRendersAhead& ahead);
  ~UseRendersAhead();
  UseRendersAhead(const UseRendersAhead&) = delete;
  UseRendersAhead& operator=(const UseRendersAhead&) = delete;
  // The renders ahead in force on this thread, if any.
  static const ClipRendersAhead* in_force();

 private:
  const ClipRendersAhead* outer_;
};

// The strip-silence scan: loud frames (a finite sample above the threshold
// on any channel), chunk by chunk, gathered into the regions that
// dsp::finish_silence_regions completes. Positions count from the start of
// the scanned range; stretches never fed are silent.
class SilenceScanner {
 public:
  // A NaN threshold counts as -48 dB; at or below -144 dB every sound is
  // loud. A region closes when the next loud frame lies more than
  // max(min_silence, 1) frames after the last one.
  SilenceScanner(float threshold_db, std::int64_t min_silence);
  // Chunks arrive in ascending order without overlapping; `offset` is the
  // position of the chunk's first frame.
  void feed(std::span<const std::vector<float>> channels, std::uint64_t offset);
  const dsp::SilenceScan& scan() const { return scan_; }
  // The scan of `length` positions, for finish_silence_regions.
  dsp::SilenceScan finish(std::uint64_t length) &&;

 private:
  dsp::SilenceScan scan_;
};

}  // namespace ostrel::engine
