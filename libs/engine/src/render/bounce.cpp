/*
 * Renders a session offline into an audio file, either one mix or bus per call or one file for
 * each stem track. bounce_mix checks the request, creates a temporary file in the target's folder,
 * opens an encoder on it and returns a BounceJob. The caller then runs step until it returns false
 * and calls finish, which puts the finished file at the target; run_to_end does both. A
 * normalizing job renders twice, first to find the peak and then to write with the resulting gain.
 * The state of a job sits in Impl, whose destruction cleans up after a job that was dropped or
 * failed.
 */
#include "ostrel/engine/bounce.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "ostrel/dsp/loudness.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "ostrel/mix/pan_matrix.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/folder.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

using Layout = model::ChannelFormat::Layout;

constexpr std::uint32_t kBlock = 1024;
// 4 x 3600 seconds. kLimitText states the same limit in words, so the two must change together.
constexpr std::int64_t kLimitSeconds = 14400;
// 10^(-0.1 / 20) is about 0.98855. Leaving a little room below 1.0 keeps the normalized peak under
// full scale.
constexpr float kNormalizedPeak = 0.9885531f;  // -0.1 dBFS
constexpr std::string_view kLimitText = "bounces are limited to 4 hours";

CommandError target_error(const fs::path& target, const std::string& text) {
  return CommandError::failed(fmt::format("{}: {}", display_path(target), text));
}

// Exactly four hours is still allowed: at 48000 Hz the limit is 691200000 frames, and one more is
// refused. The subtraction saturates, so extreme positions cannot wrap round to a short length. A
// reversed range has a negative length and passes.
bool beyond_limit(std::int64_t start, std::int64_t end, std::uint32_t rate) {
  const std::int64_t length = platform::sat_sub(end, start);
  const __int128 limit = static_cast<__int128>(rate) * kLimitSeconds;
  return limit < length;
}

// What the file holds for each sample: NaN as 0, infinities as full scale,
// and integer codings clipped to full scale.
void as_written(std::vector<std::vector<float>>& scratch, std::size_t frames, bool integer) {
  for (auto& c : scratch) {
    const std::size_t n = std::min(frames, c.size());
    for (std::size_t i = 0; i < n; ++i) {
      float& x = c[i];
      // NaN has to be dealt with before the clamp, which would let it through because comparisons
      // with NaN are false. A finite 1.5 becomes 1.0 for an integer file and stays 1.5 for a float
      // one.
      if (std::isnan(x)) {
        x = 0.0f;
      } else if (std::isinf(x)) {
        x = x > 0 ? 1.0f : -1.0f;
      } else if (integer) {
        x = std::clamp(x, -1.0f, 1.0f);
      }
    }
  }
}

// BS.1770 weights of the channels the file holds, from the speakers their
// format names: 1.41 only for surrounds the format places at the sides, 0
// for the LFE. Formats without named speakers (Ambisonics) weigh every
// channel 1.
std::vector<float> meter_weights(const model::ChannelFormat& format, std::uint64_t channels) {
  // A count that differs from the format's cannot be matched to its speakers. A mono main mix, for
  // example, comes here with the Stereo format, so 1 differs from 2 and it gets a single weight of
  // 1.
  if (format.channels() == channels) {
    std::vector<float> weights = dsp::loudness_weights_for_format(mix::layout_index(format));
    if (weights.size() == channels) return weights;
  }
  return std::vector<float>(static_cast<std::size_t>(channels), 1.0f);
}

}  // namespace

// Converts a linear level to decibels with a floor of -144, so 1.0 gives 0 and 0.5 gives about
// -6.02. Zero makes the logarithm minus infinity, which the floor catches. An infinite level
// becomes FLT_MAX, so the result is a finite number for any input.
float bounce_level_db(float v) {
  if (std::isnan(v)) return -144.0f;
  if (std::isinf(v)) return FLT_MAX;
  const float db = 20.0f * std::log10(std::fabs(v));
  return std::isnan(db) || db < -144.0f ? -144.0f : db;
}

// bounce_mix creates this before the temporary file exists and fills it as it goes, so an early
// return at any point releases what has been acquired so far. The encoder and meter are optional
// for that reason; both are set by the time a job is handed out.
struct BounceJob::Impl {
  std::uint64_t kind = 0;
  std::uint64_t bus = 0;
  SessionRef session;
  std::unique_ptr<mix::OfflineRender> render;
  fs::path target;
  fs::path temp;
  platform::Folder folder;  // the target's, where the temporary file lives
  std::vector<std::vector<float>> scratch;
  std::optional<dsp::LoudnessMeter> meter;
  std::optional<audio_io::StreamEncoder> encoder;
  int sync_fd = -1;  // the temporary file, for flushing and its size
  std::int64_t start = 0;
  std::int64_t end = 0;
  // Frames rendered in the current pass, counted from 0 and not from start; it goes back to 0
  // between the two passes of a normalizing job.
  std::int64_t position = 0;
  // Stays 1 during the analysis pass, so that the pass measures the untouched level.
  float gain = 1.0f;
  // Largest finite sample magnitude of the current pass, taken after fold-down and gain but before
  // clipping.
  float peak = 0.0f;
  // The format being folded from, not the one written. Empty when the render goes to the file with
  // its own channels.
  std::optional<model::ChannelFormat> fold_down;
  bool normalize = false;
  bool analysis = false;
  bool integer_file = true;
  // Tracks whose plug-ins or clip effects faulted during the render.
  std::set<std::uint64_t> faulted;
  // The temporary file while it is still ours to remove: it goes, through
  // the folder, when the job is dropped unfinished.
  platform::CreatedFiles temp_made;

  // The body runs before any member is destroyed, so both descriptors on the temporary file are
  // closed by the time temp_made removes it.
  ~Impl() {
    encoder.reset();  // closes the sink without completing the file
    if (sync_fd >= 0) ::close(sync_fd);
  }

  // Builds a new renderer at the start of the range. Both passes begin here, so the writing pass
  // starts from the same state as the one that measured the peak. It reads session, kind, bus,
  // start and end, which must be set first.
  void restart_render() {
    render = std::make_unique<mix::OfflineRender>(*session, kind, bus, start, end, kBlock);
    // New inserts would glide from their defaults to the session's settings
    // over the first blocks: one frame hands them the settings, a reset
    // settles them before anything is heard.
    if (end > start) {
      if (kind == mix::kRenderBus) {
        render->engine.process(*session, start, 1, {});
      } else {
        std::vector<std::span<float>> outputs;
        outputs.reserve(render->buffers.size());
        for (auto& b : render->buffers) outputs.emplace_back(b);
        render->engine.process(*session, start, 1, outputs);
      }
      // The reset also clears what the single warm-up frame left in the plug-ins, since next_block
      // renders that frame again as part of the bounce.
      render->engine.reset_plugins();
    }
  }
};

BounceJob::BounceJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here and not in the header because destroying impl_
// needs the complete Impl. A moved-from job has no Impl, so it may be assigned to or destroyed but
// not queried or stepped.
BounceJob::BounceJob(BounceJob&&) noexcept = default;
BounceJob& BounceJob::operator=(BounceJob&&) noexcept = default;
BounceJob::~BounceJob() = default;

const fs::path& BounceJob::target() const { return impl_->target; }
const fs::path& BounceJob::temp_path() const { return impl_->temp; }
std::int64_t BounceJob::start() const { return impl_->start; }
std::int64_t BounceJob::end() const { return impl_->end; }
std::int64_t BounceJob::position() const { return impl_->position; }
bool BounceJob::normalize() const { return impl_->normalize; }
bool BounceJob::analysis_pass() const { return impl_->analysis; }
float BounceJob::gain() const { return impl_->gain; }

// Each pass of a normalizing job counts for half: halfway through the analysis gives 0.25, halfway
// through the writing gives 0.75. The length is at least 1, so an empty range does not divide by
// zero.
double BounceJob::progress() const {
  const double length = static_cast<double>(std::max<std::int64_t>(platform::sat_sub(impl_->end, impl_->start), 1));
  const double fraction = std::min(static_cast<double>(impl_->position) / length, 1.0);
  if (!impl_->normalize) return fraction;
  return fraction / 2.0 + (impl_->analysis ? 0.0 : 0.5);
}

// Turns a rendered block into the samples to measure and write: folded to stereo if asked, then
// scaled by gain. The channel vectors in scratch are reused from block to block to save
// allocations.
void BounceJob::prepare_block(std::vector<std::vector<float>>& scratch, std::span<const std::vector<float>> block,
                              std::size_t channels, std::size_t frames, std::optional<model::ChannelFormat> fold_down,
                              float gain) {
  // Declared outside the branch because block may be pointed at it and is read until the end of
  // the method.
  std::vector<std::vector<float>> folded;
  if (fold_down && block.size() > 2) {
    folded = mix::downmix_to_stereo(*fold_down, block);
    block = folded;
    channels = folded.size();
  }
  scratch.resize(channels);
  for (std::size_t c = 0; c < std::min(channels, block.size()); ++c) {
    const std::size_t n = std::min(frames, block[c].size());
    scratch[c].clear();
    scratch[c].reserve(frames);
    for (std::size_t i = 0; i < n; ++i) scratch[c].push_back(block[c][i] * gain);
  }
}

// Handles one block and returns true while there is more to do. The end of the analysis pass also
// returns true: that call renders nothing and only sets up the second pass.
tl::expected<bool, CommandError> BounceJob::step() {
  Impl& j = *impl_;
  if (!j.render) return false;
  auto block = j.render->next_block(*j.session);
  if (!block) {
    if (!j.analysis) return false;
    // A peak of 0.5 gives a gain of about 1.977, which brings it to 0.98855. Silence has no peak
    // to divide by and keeps a gain of 1.
    j.gain = j.peak > 0.0f ? kNormalizedPeak / j.peak : 1.0f;
    j.peak = 0.0f;
    j.position = 0;
    j.analysis = false;
    // The gain is worked out before this point, and the peak is cleared so that the summary
    // describes the writing pass alone.
    j.restart_render();
    return true;
  }
  // The fault counts belong to the renderer's engine, which restart_render replaces, so the track
  // ids are gathered after each block and survive into the second pass.
  for (const auto& [id, state] : j.render->engine.track_states)
    if (state && state->fault_count > 0) j.faulted.insert(id);
  const std::size_t frames = block->frames;
  prepare_block(j.scratch, block->buffers, block->buffers.size(), frames, j.fold_down, j.gain);
  j.position = platform::sat_add(j.position, static_cast<std::int64_t>(frames));
  for (const auto& c : j.scratch) {
    const std::size_t n = std::min(frames, c.size());
    for (std::size_t i = 0; i < n; ++i) {
      const float a = std::fabs(c[i]);
      // An infinite sample would otherwise make the normalizing gain 0 and silence the whole file.
      if (std::isfinite(a) && a > j.peak) j.peak = a;
    }
  }
  // The analysis pass stops here, so neither the meter nor the encoder sees any of its audio.
  if (j.analysis || frames == 0) return true;
  // The meter hears exactly what the file will hold.
  as_written(j.scratch, frames, j.integer_file);
  std::vector<std::span<const float>> spans;
  spans.reserve(j.scratch.size());
  for (const auto& c : j.scratch) spans.emplace_back(c.data(), std::min(frames, c.size()));
  j.meter->process(spans, frames);
  if (auto w = j.encoder->write_frames(j.scratch, frames); !w) return tl::unexpected(target_error(j.target, w.error().message()));
  return true;
}

tl::expected<BounceSummary, CommandError> BounceJob::run_to_end() {
  for (;;) {
    auto more = step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
  }
  return finish();
}

// Call this after the last step, since it takes the encoder away. On an early error the temporary
// file still belongs to temp_made and goes with the job.
tl::expected<BounceSummary, CommandError> BounceJob::finish() {
  Impl& j = *impl_;
  BounceSummary summary;
  if (j.encoder) {
    audio_io::StreamEncoder encoder = std::move(*j.encoder);
    j.encoder.reset();
    auto sink = std::move(encoder).finish();
    if (!sink) return tl::unexpected(target_error(j.target, sink.error().message()));
    if (!sink->is_file()) {
      auto bytes = sink->take_bytes();
      if (auto w = replace_file_in(j.folder, j.target, bytes, nullptr, LinkAtTarget::Refuse); !w)
        return tl::unexpected(w.error());
      summary.bytes = bytes.size();
    } else {
      WriteResult written;
      // From here the first failure is kept in written and the later checks are skipped, but the
      // descriptor is still closed. An error that carries no system code is recorded as EIO.
      if (auto f = sink->flush(); !f) written = tl::unexpected(f.error().os_code != 0 ? f.error().os_code : EIO);
      sink->close();
      struct stat st {};
      // sync_fd is a duplicate of the sink's descriptor and refers to the same open file, so it
      // can still flush and measure the file after the sink is closed.
      if (written && ::fsync(j.sync_fd) != 0) written = tl::unexpected(errno);
      if (written && ::fstat(j.sync_fd, &st) != 0) written = tl::unexpected(errno);
      if (written) summary.bytes = static_cast<std::uint64_t>(st.st_size);
      if (::close(j.sync_fd) != 0 && written) written = tl::unexpected(errno);
      // Stops the destructor from closing the same number again, which could by then belong to
      // another file.
      j.sync_fd = -1;
      j.temp_made.keep();  // committed or removed by the commit
      if (auto c = commit_temp_file(j.folder, j.temp.filename().native(), j.target, written); !c)
        return tl::unexpected(c.error());
    }
  }
  // This peak is taken before clipping, so an integer file can report more than 0 dB: a sample of
  // 1.5 gives about 3.5 dB although the file holds 1.0. The loudness and true peak come from the
  // clipped samples.
  summary.peak_db = bounce_level_db(j.peak);
  summary.loudness = j.meter ? j.meter->integrated() : -144.0f;
  summary.true_peak_db = j.meter ? bounce_level_db(j.meter->true_peak()) : -144.0f;
  if (j.session) {
    for (const auto& t : j.session->tracks)
      if (j.faulted.contains(t.id)) summary.faulted_tracks.push_back(t.name);
  }
  return summary;
}

// Returns nothing when no track faulted. Two faulted tracks are listed as `Bass`, `Keys`.
std::optional<std::string> bounce_fault_notice(std::string_view file, const BounceSummary& summary) {
  if (summary.faulted_tracks.empty()) return std::nullopt;
  std::string names;
  for (const auto& n : summary.faulted_tracks) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", platform::quoted_text(n));
  return fmt::format("{}: a plug-in on {} gave invalid samples and was left out of the bounce from then on; "
                     "the file does not sound like the session",
                     file, names);
}

tl::expected<BounceJob, CommandError> bounce_mix(SessionRef session, const fs::path& target, std::int64_t start,
                                                 std::int64_t end, const audio_io::EncodeOptions& options,
                                                 BounceSource source, std::uint64_t bus, bool normalize,
                                                 bool fold_down) {
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  auto folder = platform::Folder::open(target.parent_path());
  if (!folder) return tl::unexpected(target_error(target, audio_io::AudioError::from_errno(folder.error()).message()));
  return bounce_mix(std::move(session), *folder, target, start, end, options, source, bus, normalize, fold_down);
}

// Works through the given folder, so bounce_stems can open its folder once for all its files.
// Everything that can be refused is checked before the first block is rendered.
tl::expected<BounceJob, CommandError> bounce_mix(SessionRef session, const platform::Folder& in, const fs::path& target,
                                                 std::int64_t start, std::int64_t end,
                                                 const audio_io::EncodeOptions& options, BounceSource source,
                                                 std::uint64_t bus, bool normalize, bool fold_down) {
  if (!session) return tl::unexpected(CommandError::failed("no session to bounce"));
  const model::Session& s = *session;
  if (beyond_limit(start, end, s.sample_rate))
    return tl::unexpected(CommandError::bad_params("file.bounce_mix", std::string(kLimitText)));

  const std::uint64_t kind = source == BounceSource::Bus ? mix::kRenderBus : 0;
  std::uint64_t channels = mix::render_channel_count(s, kind, bus);
  model::ChannelFormat format(Layout::Stereo);
  if (kind == mix::kRenderBus) {
    if (const model::Bus* b = s.bus_by_id(bus)) format = b->format;
  } else if (channels > 2 && !s.outputs.empty()) {
    format = s.outputs.front().format;
    // Formats of more than 16 channels fall back to Stereo here, while the channel count stays as
    // rendered; meter_weights then finds a mismatch and weighs every channel 1.
    if (format.channels() > 16) format = Layout::Stereo;
  }
  std::optional<model::ChannelFormat> fold;
  if (fold_down && channels > 2) {
    channels = 2;
    // The source format is kept for the downmix before format becomes Stereo, which from here on
    // describes the file to the encoder and the meter.
    fold = format;
    format = Layout::Stereo;
  }

  const std::string name = target.has_filename() ? platform::lossy_utf8(target.filename().native()) : "bounce";
  const fs::path folder = target.parent_path();
  auto impl = std::make_unique<BounceJob::Impl>();
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (auto special = refuse_special_write_target(target); !special) return tl::unexpected(special.error());
  // Bounces cut short by a crash or a kill left their temporary files here;
  // those of bounces still running in other processes stay.
  platform::remove_stale_temp_files(folder.empty() ? fs::path(".") : folder, {}, platform::kBouncePart);
  // A fresh name each time (with this process's id, for that sweep), created
  // exclusively and never through a link.
  impl->folder = in;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    impl->temp = folder / platform::temp_name_for(name, platform::kBouncePart);
    if (auto c = check_write_access_owned(impl->temp); !c) return tl::unexpected(CommandError::failed(c.error()));
    auto created = impl->temp_made.create_file(in, impl->temp.filename().native(), 0644);
    fd = created ? created->fd : -1;
    err = created ? 0 : created.error();
    // A name that is already taken is worth another try, up to 16 in all; any other error would
    // only repeat.
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) return tl::unexpected(target_error(target, audio_io::AudioError::from_errno(err).message()));
  if (auto c = recheck_opened_for_write(fd, impl->temp); !c) {
    ::close(fd);
    return tl::unexpected(CommandError::failed(c.error()));
  }
  // The encoder's sink takes over fd below, so finish needs a descriptor of its own. Close-on-exec
  // keeps it from leaking into child processes.
  impl->sync_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (impl->sync_fd < 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return tl::unexpected(target_error(target, audio_io::AudioError::from_errno(e).message()));
  }
  auto encoder = audio_io::open_stream_encoder(audio_io::AudioSink::adopt_fd(fd), options,
                                               static_cast<std::size_t>(channels), s.sample_rate,
                                               format.wave_channel_mask());
  if (!encoder) return tl::unexpected(target_error(target, encoder.error().message()));
  // A reversed range counts as 0 frames; cast to unsigned, a negative length would become a huge
  // one.
  const std::int64_t length = std::max<std::int64_t>(platform::sat_sub(end, start), 0);
  if (auto room = audio_io::check_stream_room(*encoder, static_cast<std::uint64_t>(length)); !room)
    return tl::unexpected(target_error(target, room.error().message()));

  impl->encoder = std::move(*encoder);
  impl->kind = kind;
  impl->bus = bus;
  impl->session = std::move(session);
  impl->target = target;
  impl->start = start;
  impl->end = end;
  impl->fold_down = fold;
  impl->normalize = normalize;
  impl->analysis = normalize;
  // FLAC stores integers, so it counts as an integer file even when Float32 was asked for.
  impl->integer_file = options.encoding != audio_io::SampleEncoding::Float32 || options.format == audio_io::FileFormat::Flac;
  // The rate is read through impl because session was moved from above.
  impl->meter.emplace(static_cast<float>(impl->session->sample_rate), meter_weights(format, channels));
  impl->restart_render();
  return BounceJob(std::move(impl));
}

// Bounces a snapshot of the engine's session, after refusing a target file that the engine is
// using.
tl::expected<BounceJob, CommandError> start_bounce(const Engine& engine, const BounceOptions& options) {
  if (auto used = refuse_file_in_use(engine, options.path); !used) return tl::unexpected(used.error());
  return bounce_mix(engine.snapshot(), options.path, options.start, options.end, options.encode, options.source,
                    options.bus, options.normalize, options.fold_down);
}

// Renders the main mix once for each stem track with that track soloed, and returns the paths
// written. The first error ends the run.
tl::expected<std::vector<std::string>, CommandError> bounce_stems(Engine& engine, const fs::path& folder,
                                                                  std::int64_t start, std::int64_t end,
                                                                  const audio_io::EncodeOptions& options,
                                                                  bool fold_down) {
  const model::Session& s = engine.session();
  if (beyond_limit(start, end, s.sample_rate))
    return tl::unexpected(CommandError::bad_params("file.bounce_stems", std::string(kLimitText)));
  // The folder made for the stems goes again when no stem could be written
  // into it; finished stems stay. Every stem is written through the folder
  // opened here.
  platform::CreatedFiles made;
  auto into = open_folder_checked(folder, &made);
  if (!into) return tl::unexpected(into.error());
  const std::string_view ext = options.format == audio_io::FileFormat::Flac   ? "flac"
                               : options.format == audio_io::FileFormat::Aiff ? "aif"
                                                                               : "wav";
  const std::string session_stem = sanitize_file_name(s.name);
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& [track_id, track_name] : stem_tracks(s.tracks)) {
    // Tracks whose names clean up alike must not overwrite each other.
    const std::string stem = fmt::format("{} - {}", session_stem, sanitize_file_name(track_name));
    std::string file = fmt::format("{}.{}", stem, ext);
    // Two tracks that both clean up to Drums become "Song - Drums.wav" and "Song - Drums 2.wav".
    for (int n = 2; used.contains(file); ++n) file = fmt::format("{} {}.{}", stem, n, ext);
    used.insert(file);
    const fs::path path = folder / file;
    if (auto in_use = refuse_file_in_use(engine, path); !in_use) return tl::unexpected(in_use.error());

    auto copy = std::make_shared<model::Session>(s);
    // This also clears any solo the user had set on other tracks. It changes a copy, so the
    // engine's own session keeps its solos.
    for (auto& t : copy->tracks) t.mixer.solo = t.id == track_id;
    // Normalizing is off, so the stems keep their levels relative to each other.
    auto job = bounce_mix(std::move(copy), *into, path, start, end, options, BounceSource::Main, 0, false, fold_down);
    if (!job) return tl::unexpected(job.error());
    auto done = job->run_to_end();
    if (!done) return tl::unexpected(done.error());
    // A faulted plug-in is reported but does not stop the remaining stems.
    if (auto faults = bounce_fault_notice(file, *done)) engine.notice(std::move(*faults));
    out.push_back(path_answer(path));
  }
  made.keep();
  return out;
}

}  // namespace ostrel::engine
