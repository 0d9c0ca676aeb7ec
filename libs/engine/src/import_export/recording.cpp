// Finished takes become sources and clips: decoded, brought to the session
// rate, cut into loop passes, trimmed to the punch range, placed in one undo
// step.
#include "ostrel/engine/recording.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/rate_conversion.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

// Counted for each take on its own.
constexpr std::uint64_t kMaxPasses = 1000;

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Only two operands of the same sign can overflow, so the sign of b tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The clip of one pass: where it starts on the time line, its offset in the
// take, and its length.
struct PassClip {
  // Where the pass begins in the take, before any punch trim; above 0 it marks a later pass, which
  // gets its own playlist.
  std::uint64_t pass_offset = 0;
  std::int64_t start = 0;
  // pass_offset plus whatever the punch range cut from the front.
  std::int64_t source_offset = 0;
  std::int64_t length = 0;
};

std::string take_name(const fs::path& path) {
  const std::string stem = path.stem().native();
  if (stem.empty() || !platform::is_valid_utf8(stem)) return "Take";
  return stem;
}

}  // namespace

// Works on the live session, take by take: a take that fails is reported with a notice and
// skipped, and those already placed stay. Returns the ids of the clips made.
std::vector<std::uint64_t> finish_recorded_takes(Engine& engine, std::int64_t start, std::span<const Take> takes,
                                                 std::optional<std::int64_t> pass,
                                                 std::optional<model::Range> punch) {
  // Taken before the first change, so that one undo removes all takes together.
  const SessionRef before = engine.snapshot();
  std::vector<std::uint64_t> made;
  for (const Take& take : takes) {
    const std::string shown = display_path(take.path);
    auto file = open_media_file_checked(take.path);
    if (!file) {
      engine.notice(file.error().message());
      continue;
    }
    // Read by position: a take's samples go from the file straight into the
    // channels, with no copy of its bytes held beside them.
    auto decoded = audio_io::decode_audio_reader(positional_reader(*file));
    if (!decoded) {
      engine.notice(fmt::format("{}: {}", shown, decoded.error().message()));
      continue;
    }
    model::Session& session = engine.session_mut();
    model::Track* track = session.track_by_id(take.track);
    if (track == nullptr) {
      engine.notice(fmt::format("{}: the track it was recorded on no longer exists; the file stays on disk", shown));
      continue;
    }
    audio_io::DecodedAudio audio = std::move(decoded->audio);
    const std::uint32_t session_rate = session.sample_rate;
    // A file rate of 0 is taken as the session rate and not converted.
    const bool resampled = audio.sample_rate != 0 && audio.sample_rate != session_rate;
    if (resampled) {
      auto converted = convert_rate(std::move(audio.channels), audio.sample_rate, session_rate);
      if (!converted) {
        engine.notice(fmt::format("{}: {}", shown, converted.error()));
        continue;
      }
      audio.channels = std::move(*converted);
      audio.sample_rate = session_rate;
    }
    const std::string name = take_name(take.path);
    const std::uint64_t frames = audio.frames();
    // The pass length in frames, at least 1 so that the loop below advances. Without a loop it is
    // the whole take, which then makes a single pass.
    const std::uint64_t m = std::max<std::int64_t>(pass.value_or(static_cast<std::int64_t>(
                                                       std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max()))),
                                                   1);
    // A last pass shorter than an eighth is dropped. With passes of 48000 the limit is 6000, so a
    // take of 100000 frames gives passes at 0 and 48000 and loses its last 4000. The first pass is
    // kept however short it is.
    const std::uint64_t min_last = m / 8;

    std::vector<PassClip> clips;
    std::uint64_t considered = 0;
    std::uint64_t left_out = 0;
    for (std::uint64_t n = 0; n < frames;) {
      const std::uint64_t p = std::min(frames - n, m);
      if (n > 0 && p < min_last) break;
      if (considered == kMaxPasses) {
        // Past the limit the loop only counts, for the notice below.
        ++left_out;
      } else {
        ++considered;
        const auto len = static_cast<std::int64_t>(p);
        std::int64_t clip_start = start;
        std::int64_t clip_end = sat_add(start, len);
        if (punch) {
          clip_start = std::max(start, punch->start);
          clip_end = std::min(clip_end, punch->end);
        }
        // All passes were recorded over the same stretch of the time line, so each is trimmed
        // alike. With start 1000, passes of 5000 and punch 2000 to 4000, the second pass gives a
        // clip at 2000 with source offset 5000 + 1000 = 6000 and length 2000. A pass outside the
        // punch range gives no clip.
        if (clip_start < clip_end) {
          const std::int64_t into = clip_start - start;
          clips.push_back(PassClip{n, clip_start, sat_add(static_cast<std::int64_t>(n), into), clip_end - clip_start});
        }
      }
      // Compared by subtraction, because n + m could wrap; n is below frames here, so frames - n
      // cannot.
      if (m > frames - n) break;
      n += m;
    }
    if (left_out > 0)
      engine.notice(fmt::format("{}: {} loop pass(es) beyond the first {} were not placed", shown, left_out, kMaxPasses));
    // Tested before the audio is stored, so a take that yields no clip adds no source.
    if (clips.empty()) continue;

    auto source = store_rendered_audio(session, name, std::move(audio), platform::stored_path_text(take.path),
                                       model::FileFormat::Wav);
    if (!source) {
      engine.notice(fmt::format("{}: {}", shown, source.error().message()));
      continue;
    }
    // At the session rate the take's file already holds these samples; after a conversion they
    // differ from what is on disk, so the source is marked unsaved.
    for (auto& s : session.sources)
      if (s.id == *source) s.unsaved = resampled;

    for (const PassClip& c : clips) {
      // Looked up again for each clip, so no pointer is carried across the calls that change the
      // session.
      track = session.track_by_id(take.track);
      if (c.pass_offset > 0) {
        // Passes share one place on the time line, so each later one gets its own playlist, made
        // active before its clip is placed; the last pass placed ends up active. A track "Vox"
        // with one playlist gets "Vox.02".
        track->playlists.push_back(model::Playlist{fmt::format("{}.{:02}", track->name, track->playlists.size() + 1), {}});
        track->active_playlist = track->playlists.size() - 1;
      }
      auto id = session.new_id();
      if (!id) {
        engine.notice(fmt::format("{}: {}", shown, id.error().message()));
        break;
      }
      model::Clip clip;
      clip.id = *id;
      clip.name = name;
      clip.start = c.start;
      clip.length = std::max<std::int64_t>(c.length, 1);
      clip.content = model::AudioContent{*source, c.source_offset};
      clip.gain_db = 0.0f;
      clip.fade_in.len = 0;
      clip.fade_out.len = 0;
      clip.stretch = 1.0;
      place_clip(session, take.track, std::move(clip));
      made.push_back(*id);
    }
  }
  // Without a new clip there is no undo step.
  if (!made.empty()) engine.push_undo("Record", before);
  return made;
}

// Gives the absolute form of each folder that is set, in the order given. One that is unset or
// cannot be resolved is left out, so a position in the result does not tell which argument it came
// from.
std::vector<fs::path> take_absolute_path(const std::optional<fs::path>& first, const std::optional<fs::path>& second) {
  std::vector<fs::path> out;
  for (const auto* folder : {&first, &second}) {
    if (!*folder) continue;
    std::error_code ec;
    fs::path absolute = fs::absolute(**folder, ec);
    if (!ec && !absolute.empty()) out.push_back(std::move(absolute));
  }
  return out;
}

}  // namespace ostrel::engine
