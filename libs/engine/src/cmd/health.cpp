// The session audio health report: every audio clip on every playlist
// checked against its source record and the audio loaded for it. Memory
// only: no file is opened and no signal analysed.
#include <algorithm>
#include <cmath>
#include <map>

#include "edit_common.hpp"
#include "event_more_handlers.hpp"
#include "ostrel/engine/record_helpers.hpp"

namespace ostrel::engine::cmd {

namespace {

// Both pointers refer to string literals, which live for the whole program, so copying an Issue
// into a result list copies two pointers and nothing needs freeing.
struct Issue {
  const char* code;
  const char* message;
};

constexpr Issue kMissingSource{"missing_source",
                               "Source metadata is missing. Reimport the audio and replace this clip."};
constexpr Issue kUnavailable{"unavailable_audio",
                             "Audio is not loaded; this clip will be silent. Restore the media and reopen the session, "
                             "or reimport it."};
constexpr Issue kRateMismatch{"sample_rate_mismatch",
                              "Loaded audio differs from the session sample rate. Reimport it to convert to the "
                              "session rate."};
constexpr Issue kEmpty{"empty_audio", "Loaded audio has no playable frames. Reimport a valid audio file."};
constexpr Issue kUneven{"uneven_channels",
                        "Loaded audio channels have different lengths. Reimport a valid audio file; bounds below use "
                        "the shortest channel."};
constexpr Issue kInvalidClip{"invalid_clip", "Clip length or stretch is invalid. Replace this clip."};
constexpr Issue kBounds{"source_bounds",
                        "Clip extends outside the loaded audio; part will be silent. Trim the clip or replace its "
                        "source."};

// The issues of one clip, in the order they are tested.
std::vector<Issue> clip_issues(const model::Session& s, const model::Clip& clip, const model::AudioContent& audio,
                               const model::Source* source) {
  std::vector<Issue> out;
  // A missing record does not end the checks: the loaded audio is looked up by the clip's source
  // id, so a clip can report this and later issues too.
  if (!source) out.push_back(kMissingSource);
  auto loaded = s.source_audio.find(audio.source);
  // An entry holding a null pointer counts as not loaded, just like no entry. The return matters
  // because everything below dereferences the loaded audio.
  if (loaded == s.source_audio.end() || !loaded->second) {
    out.push_back(kUnavailable);
    return out;
  }
  const audio_io::DecodedAudio& a = loaded->second->audio;
  if (a.sample_rate != s.sample_rate) out.push_back(kRateMismatch);
  const std::uint64_t shortest = a.frames();
  // Stops here because no position fits inside zero frames; going on would add a redundant bounds
  // issue.
  if (a.channels.empty() || shortest == 0) {
    out.push_back(kEmpty);
    return out;
  }
  if (std::any_of(a.channels.begin(), a.channels.end(), [&](const auto& c) { return c.size() != shortest; }))
    out.push_back(kUneven);
  const bool stretch_ok = std::isfinite(clip.stretch) && clip.stretch > 0.0;
  if (clip.length <= 0 || !stretch_ok) out.push_back(kInvalidClip);
  // An invalid stretch or length has already been reported, so neutral values stand in to keep the
  // division defined and still test the offset. With length 0 and stretch 0, the position tested
  // is the offset itself.
  const double stretch = stretch_ok ? clip.stretch : 1.0;
  const double length = static_cast<double>(std::max<std::int64_t>(clip.length, 1));
  // Position in the source of the clip's last sample. Offset 1000, length 201 and stretch 2.0 give
  // 1000 + 200 / 2 = 1100, which needs at least 1101 frames because frames count from 0.
  const double last = static_cast<double>(audio.offset) + (length - 1.0) / stretch;
  if (audio.offset < 0 || !(last < static_cast<double>(shortest))) out.push_back(kBounds);
  return out;
}

}  // namespace

CommandResult session_audio_health(Engine& e, const Json&) {
  const model::Session& s = e.session();
  // Index by id, so each clip's record is found without rescanning the list. If ids repeat,
  // emplace keeps the first. The pointers refer into the session, which is only read here.
  std::map<std::uint64_t, const model::Source*> sources;
  for (const auto& src : s.sources) sources.emplace(src.id, &src);

  Json issues = Json::array();
  // This issue belongs to no clip, so it carries "Session" as its track. The clip checks still
  // run, and loaded audio with a nonzero rate then also reports a rate mismatch.
  if (s.sample_rate == 0) {
    Json issue = Json::object();
    issue["code"] = "invalid_sample_rate";
    issue["message"] = "Session sample rate is zero. Set a valid rate in Session Setup before playback.";
    issue["track"] = "Session";
    issue["active"] = true;
    issues.push_back(std::move(issue));
  }
  std::uint64_t audio_clips = 0;
  std::int64_t active_end = 0;
  for (const auto& track : s.tracks) {
    for (std::size_t pi = 0; pi < track.playlists.size(); ++pi) {
      const model::Playlist& playlist = track.playlists[pi];
      const bool active = pi == track.active_playlist;
      for (const auto& clip : playlist.clips) {
        const auto* audio = std::get_if<model::AudioContent>(&clip.content);
        if (!audio) continue;
        ++audio_clips;
        // Only active playlists extend the end, and clips with issues count as well. Starting from
        // 0 means the result is never negative.
        if (active) active_end = std::max(active_end, clip.end());
        auto found = sources.find(audio->source);
        const model::Source* source = found == sources.end() ? nullptr : found->second;
        for (const Issue& i : clip_issues(s, clip, *audio, source))
          push_health_issue(issues, i.code, i.message, track, playlist, active, clip, audio->source, source);
      }
    }
  }

  Json out = Json::object();
  out["audio_clips"] = audio_clips;
  out["active_audio_end_samples"] = active_end;
  // Null rather than a division by zero when the rate is 0; otherwise 96000 samples at 48000 give
  // 2.0 seconds.
  out["active_audio_end_seconds"] =
      s.sample_rate == 0 ? Json(nullptr) : Json(static_cast<double>(active_end) / static_cast<double>(s.sample_rate));
  // Counts issues, not clips, since one clip can add several. This and the healthy flag must be
  // read before the array is moved into the result.
  out["issue_count"] = issues.size();
  out["healthy"] = issues.empty();
  out["issues"] = std::move(issues);
  out["scope"] =
      "All playlists; loaded audio availability and clip bounds only. Does not check files on disk, signal levels, "
      "plugins or routing.";
  return out;
}

}  // namespace ostrel::engine::cmd
