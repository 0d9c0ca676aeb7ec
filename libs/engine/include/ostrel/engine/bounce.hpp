#pragma once
// Bouncing: the main mix, or one bus, rendered offline over a range into a
// WAV, AIFF or FLAC file (folded down to stereo, normalised on request) and
// measured; stems render each eligible track alone into a folder. The audio
// streams into a temporary ".part" file beside the target, which replaces
// the target only when everything succeeded.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/bounce_options.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/folder.hpp"

namespace ostrel::engine {

class Engine;
using SessionRef = std::shared_ptr<const model::Session>;

// Levels of a finished bounce; dB values floor at -144.
struct BounceSummary {
  std::uint64_t bytes = 0;
  float peak_db = -144.0f;
  float loudness = -144.0f;  // integrated, LUFS
  float true_peak_db = -144.0f;
  // Tracks (names, in track order) where a plug-in or clip effect gave
  // invalid samples and was left out of the render from then on: the file
  // is not what the session sounds like.
  std::vector<std::string> faulted_tracks;
};

// The notice of a bounce into `file` that left faulted plug-ins out; none
// when nothing faulted.
std::optional<std::string> bounce_fault_notice(std::string_view file, const BounceSummary& summary);

// A linear level in dB: NaN -144, infinite the largest finite float,
// otherwise 20 log10 |v| raised to -144.
float bounce_level_db(float linear);

// The bounce of one range. Dropping a job that is not finished cancels it:
// the temporary file goes and an existing target stays as it was.
class BounceJob {
 public:
  struct Impl;
  explicit BounceJob(std::unique_ptr<Impl> impl);
  BounceJob(BounceJob&&) noexcept;
  BounceJob& operator=(BounceJob&&) noexcept;
  ~BounceJob();

  // Renders and writes one block: true while more remain. A normalised job
  // first measures the whole range, then writes it.
  tl::expected<bool, CommandError> step();
  // Every remaining block, then `finish`.
  tl::expected<BounceSummary, CommandError> run_to_end();
  // Finishes the file and moves it over the target; a second call only
  // computes the summary (with `bytes` 0).
  tl::expected<BounceSummary, CommandError> finish();

  // Fold-down, scratch resize and gain copy of one rendered block.
  static void prepare_block(std::vector<std::vector<float>>& scratch, std::span<const std::vector<float>> block,
                            std::size_t channels, std::size_t frames, std::optional<model::ChannelFormat> fold_down,
                            float gain);

  const std::filesystem::path& target() const;
  const std::filesystem::path& temp_path() const;
  std::int64_t start() const;
  std::int64_t end() const;
  std::int64_t position() const;  // frames rendered in the current pass
  bool normalize() const;
  bool analysis_pass() const;
  float gain() const;
  // 0..1 over both passes of a normalised bounce.
  double progress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the job and its temporary file; renders nothing yet. Errors: the
// four-hour limit (bad parameters of `file.bounce_mix`), access refusals,
// file creation and an encoder that cannot describe the length.
tl::expected<BounceJob, CommandError> bounce_mix(SessionRef session, const std::filesystem::path& target,
                                                 std::int64_t start, std::int64_t end,
                                                 const audio_io::EncodeOptions& options, BounceSource source,
                                                 std::uint64_t bus, bool normalize, bool fold_down);
// The same with the target's folder already opened: the temporary file is
// made, committed and removed through that handle.
tl::expected<BounceJob, CommandError> bounce_mix(SessionRef session, const platform::Folder& folder,
                                                 const std::filesystem::path& target, std::int64_t start,
                                                 std::int64_t end, const audio_io::EncodeOptions& options,
                                                 BounceSource source, std::uint64_t bus, bool normalize,
                                                 bool fold_down);

// The bounce that `file.bounce_mix` (and the GUI's bounce) runs: refuses a
// target that the open session uses, then `bounce_mix` over the engine's
// current snapshot.
tl::expected<BounceJob, CommandError> start_bounce(const Engine& engine, const BounceOptions& options);

// One file per Audio, MIDI and Instrument track that is active and not
// muted, rendered soloed into `folder` as "{session} - {track}.{ext}" (" 2",
// " 3" added to names that clean up alike); the paths in track order. A stem
// whose plug-ins faulted is named in the engine's notices.
tl::expected<std::vector<std::string>, CommandError> bounce_stems(Engine& engine,
                                                                  const std::filesystem::path& folder,
                                                                  std::int64_t start, std::int64_t end,
                                                                  const audio_io::EncodeOptions& options,
                                                                  bool fold_down);

}  // namespace ostrel::engine
