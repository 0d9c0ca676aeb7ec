/*
 * Saves chosen clips together with their audio as a group file, and brings such a file back into a
 * session. Export sorts copies of the clips into one lane per track, shifts them so that the
 * earliest starts at 0, and writes the audio files before the group file that names them. Import
 * decodes all the audio, then builds the result in a copy of the session and hands that copy to
 * the engine as its last step, so an error on the way leaves the engine's session as it was.
 * Source ids are translated through maps from the file's ids to the session's new ones.
 */
#include "ostrel/engine/clip_groups.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/group_file.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/engine/source_wav.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kExport = "file.export_clip_groups";
constexpr std::string_view kImport = "file.import_clip_groups";
// Given afresh to the decoding and the resampling of each file, not shared out over the group.
constexpr std::uint64_t kGroupAudioBudget = 1073741824;

bool is_separator(char c) { return c == '/'; }

CommandError model_failure(const model::ModelError& e) { return CommandError::failed(e.message()); }

// Holds copies of the clips, so export can shift their starts without changing the session.
struct Lane {
  std::uint64_t track = 0;
  std::size_t position = 0;  // of the track in the session
  std::vector<model::Clip> clips;
};

// The group's clips lane by lane, each lane in the order of the given ids.
std::vector<Lane> collect_lanes(const model::Session& session, std::span<const std::uint64_t> ids) {
  std::vector<Lane> lanes;
  for (std::uint64_t id : ids) {
    for (std::size_t t = 0; t < session.tracks.size(); ++t) {
      const model::Track& track = session.tracks[t];
      // Only active playlists are searched. An id found in none of them adds nothing, and an id
      // given twice adds its clip twice.
      const model::Playlist* active = track.active();
      if (active == nullptr) continue;
      auto clip =
          std::find_if(active->clips.begin(), active->clips.end(), [&](const model::Clip& c) { return c.id == id; });
      if (clip == active->clips.end()) continue;
      auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const Lane& l) { return l.track == track.id; });
      if (lane == lanes.end()) lane = lanes.insert(lanes.end(), Lane{track.id, t, {}});
      lane->clips.push_back(*clip);
      break;
    }
  }
  // Lanes were opened in the order the ids came, so this puts them back in the order of the
  // session's tracks. Import relies on lane order to spread lanes over neighbouring tracks.
  std::stable_sort(lanes.begin(), lanes.end(), [](const Lane& a, const Lane& b) { return a.position < b.position; });
  return lanes;
}

std::string group_name_of(const fs::path& file) {
  const std::string stem = file.stem().native();
  // A stem that is not valid UTF-8 can't be used in the names stored in the group file, so a fixed
  // name takes its place.
  if (stem.empty() || !platform::is_valid_utf8(stem)) return sanitize_file_name("Clip Group");
  return sanitize_file_name(stem);
}

// The joined path begins with `base`, compared component by component.
bool begins_with(const fs::path& joined, const fs::path& base) {
  auto j = joined.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++j) {
    // A trailing slash gives the base an empty last component, which the joined path need not
    // contain. A wholly empty base, as for a bare file name, has no components to compare and
    // matches every path.
    if (b->empty()) continue;
    if (j == joined.end() || *j != *b) return false;
  }
  return true;
}

// Saturates rather than overflowing when a large position is multiplied by a ratio above 1.
std::int64_t scaled(std::int64_t value, double ratio) { return saturating_round(static_cast<double>(value) * ratio); }

// The clip moved to the session's rate and place, or none when it cannot be
// placed (movies, audio whose file was not in the group).
std::optional<model::Clip> rescaled_clip(model::Clip clip, const std::map<std::uint64_t, std::uint64_t>& sources,
                                         double ratio, std::int64_t at) {
  if (std::holds_alternative<model::VideoContent>(clip.content)) return std::nullopt;
  // The clip came by value, so its source and times are rewritten in this copy only. The lookup
  // turns the group file's source id into the session's.
  if (auto* audio = std::get_if<model::AudioContent>(&clip.content)) {
    auto mapped = sources.find(audio->source);
    if (mapped == sources.end()) return std::nullopt;
    audio->source = mapped->second;
    audio->offset = scaled(audio->offset, ratio);
  }
  // The offset is added after scaling because it already counts in session samples. A clip at
  // 44100 in a 44100 Hz group, brought into a 48000 Hz session at 1000, starts at 48000 + 1000 =
  // 49000. A negative start counts as 0.
  clip.start = platform::sat_add(scaled(std::max<std::int64_t>(clip.start, 0), ratio), at);
  clip.length = scaled(clip.length, ratio);
  clip.fade_in.len = scaled(clip.fade_in.len, ratio);
  clip.fade_out.len = scaled(clip.fade_out.len, ratio);
  clip.sync_point = scaled(clip.sync_point, ratio);
  for (auto& p : clip.gain_env) p.at = scaled(p.at, ratio);
  return clip;
}

model::ChannelFormat lane_format(const model::Session& s, const std::vector<model::Clip>& lane,
                                 const std::map<std::uint64_t, std::uint64_t>& sources) {
  // The first clip whose audio is registered in the session decides for the whole lane. Lanes
  // without such a clip, MIDI lanes among them, get stereo.
  for (const model::Clip& c : lane) {
    const auto* audio = std::get_if<model::AudioContent>(&c.content);
    if (audio == nullptr) continue;
    auto mapped = sources.find(audio->source);
    if (mapped == sources.end()) continue;
    auto held = s.source_audio.find(mapped->second);
    if (held == s.source_audio.end() || !held->second) continue;
    return held->second->audio.channels.size() == 1 ? model::ChannelFormat::Layout::Mono
                                                    : model::ChannelFormat::Layout::Stereo;
  }
  return model::ChannelFormat::Layout::Stereo;
}

}  // namespace

// Adds the extension only when the last component has none, and looks past trailing slashes to
// find that component. For "/tmp/take/" the end moves back before the slash, the last component is
// "take", and the result is "/tmp/take.osgrp".
fs::path clip_group_file_path(std::string_view path) {
  std::string text(path);
  std::size_t end = text.size();
  while (end > 1 && is_separator(text[end - 1])) --end;
  const std::size_t cut = text.find_last_of('/', end == 0 ? 0 : end - 1);
  const std::string_view last = std::string_view(text).substr(cut == std::string::npos ? 0 : cut + 1,
                                                              end - (cut == std::string::npos ? 0 : cut + 1));
  if (last.empty() || last == "." || last == "..") return fs::path(text);
  // The search starts at the second character, so a leading dot is no extension: ".take" becomes
  // ".take.osgrp", while "take.v2" stays as it is.
  if (last.find('.', 1) != std::string_view::npos) return fs::path(text);
  return fs::path(text.substr(0, end) + ".osgrp");
}

tl::expected<std::uint64_t, CommandError> export_clip_groups(const Engine& engine, std::string_view path_text,
                                                             std::span<const std::uint64_t> clip_ids) {
  const fs::path path = clip_group_file_path(path_text);
  if (auto c = check_write_access_owned(path); !c) return tl::unexpected(CommandError::failed(c.error()));
  const model::Session& s = engine.session();
  std::vector<Lane> lanes = collect_lanes(s, clip_ids);
  std::uint64_t found = 0;
  for (const Lane& lane : lanes) found += lane.clips.size();
  if (found == 0) return tl::unexpected(CommandError::bad_params(std::string(kExport), "no clips to export"));

  // These extremes let the first clip set both bounds; the check above has made sure there is at
  // least one clip.
  std::int64_t start = INT64_MAX, end = INT64_MIN;
  for (const Lane& lane : lanes) {
    for (const model::Clip& c : lane.clips) {
      start = std::min(start, c.start);
      end = std::max(end, c.end());
    }
  }

  const std::string group = group_name_of(path);
  const std::string folder_name = fmt::format("{} Audio", group);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");

  GroupFile file;
  file.format = std::string(kGroupFileFormat);
  file.version = 1;
  file.sample_rate = s.sample_rate;
  // Taken from the old positions, before the loop below shifts the clips. Clips at 1000 to 3000
  // and 2000 to 5000 give a length of 4000 and new starts of 0 and 1000.
  file.length = platform::sat_sub(end, start);
  // The audio to write, decided (and checked against the files the session
  // uses) before anything is written.
  std::vector<std::pair<const model::SourceAudio*, fs::path>> writes;
  for (Lane& lane : lanes) {
    for (model::Clip& c : lane.clips) {
      c.start = platform::sat_sub(c.start, start);
      const auto* audio = std::get_if<model::AudioContent>(&c.content);
      // A source shared by several clips is written once. The clip's start has already been
      // shifted by then, so skipping the rest here costs the clip nothing.
      if (audio == nullptr || file.audio.count(audio->source) > 0) continue;
      const model::Source* source = s.source_by_id(audio->source);
      auto held = s.source_audio.find(audio->source);
      // A source whose audio is not loaded gets no entry, though its clip still goes into the
      // lane. Import then finds no mapping for that source and leaves the clip out.
      if (source == nullptr || held == s.source_audio.end() || !held->second) continue;
      // The source id in the name keeps two sources with the same name from writing to one file.
      std::string relative = fmt::format("{}/{}_{}.wav", folder_name, sanitize_file_name(source->name), source->id);
      // A plain pointer to audio the session owns, so the session must hold on to it until the
      // writes below are done.
      writes.emplace_back(held->second.get(), parent / relative);
      file.audio.emplace(audio->source, std::move(relative));
    }
    file.lanes.push_back(std::move(lane.clips));
  }
  // All targets are tested before the first write, so a refusal here leaves nothing half exported.
  if (auto used = refuse_file_in_use(engine, path); !used) return tl::unexpected(used.error());
  for (const auto& w : writes) {
    if (auto used = refuse_file_in_use(engine, w.second); !used) return tl::unexpected(used.error());
  }

  // The files go through the folders opened here, never by their paths
  // again. A failed export keeps the files it finished; the folders it made
  // go again when they hold none.
  platform::CreatedFiles made;
  std::optional<platform::Folder> into;
  if (!writes.empty()) {
    auto opened = open_folder_checked(parent, &made);
    if (!opened) return tl::unexpected(opened.error());
    into = std::move(*opened);
    auto audio_folder = open_child_folder_checked(*into, parent / folder_name, &made);
    if (!audio_folder) return tl::unexpected(audio_folder.error());
    // Streamed from the session's audio: no encoded copy of a source is held.
    for (const auto& [audio, target] : writes) {
      if (auto w = write_audio_file_checked(*audio_folder, target, audio->audio, source_wav_options()); !w)
        return tl::unexpected(w.error());
    }
  } else {
    // With no audio there is no folder to make, so the parent is opened as it stands and `made`
    // records nothing.
    auto opened = platform::Folder::open(parent);
    if (!opened) {
      return tl::unexpected(CommandError::failed(
          fmt::format("{}: {}", display_path(path), platform::os_error_text(opened.error()))));
    }
    into = std::move(*opened);
  }
  const std::string text = group_file_to_text(file);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Written last, so that a failed audio write returns before a group file can name audio that is
  // not there.
  if (auto w = replace_file_in(*into, path, bytes, nullptr, LinkAtTarget::Refuse); !w) return tl::unexpected(w.error());
  made.keep();
  return found;
}

tl::expected<std::vector<std::uint64_t>, CommandError> import_clip_groups(Engine& engine, std::string_view path_text,
                                                                          std::optional<std::uint64_t> target,
                                                                          std::int64_t at) {
  const fs::path path(path_text);
  auto text = read_to_string_checked(path);
  if (!text) return tl::unexpected(text.error());
  auto group = read_group_file_for_import(*text);
  if (!group) return tl::unexpected(group.error());

  // Every audio file is read and decoded before the session changes.
  const fs::path base = path.parent_path();
  const std::uint32_t rate = engine.session().sample_rate;
  std::vector<std::pair<fs::path, audio_io::DecodedAudio>> files;
  std::map<std::uint64_t, std::size_t> file_of;  // old source id -> index in `files`
  std::map<fs::path, std::size_t> seen;
  // What the decodes hold of the memory for audio until the sources take
  // it over, one share per file.
  std::vector<platform::AudioMemoryHold> holds;
  for (const auto& [id, relative] : group->audio) {
    const fs::path rel(relative);
    const fs::path joined = base / rel;
    // The test looks for two dots anywhere in the text, so a name such as "a..b.wav" is refused as
    // well. Absolute paths need their own test because joining one to the base would replace the
    // base.
    if (relative.find("..") != std::string::npos || rel.is_absolute() || !begins_with(joined, base)) {
      return tl::unexpected(CommandError::bad_params(std::string(kImport),
                                                     fmt::format("audio path escapes the group folder: {}", relative)));
    }
    // Entries that lead to the same file share one decode: the later id is pointed at the index of
    // the earlier one. This happens before a hold is added, so `holds` and `files` keep matching
    // indexes.
    const fs::path key = absolute_path_or_self(joined);
    if (auto earlier = seen.find(key); earlier != seen.end()) {
      file_of[id] = earlier->second;
      continue;
    }
    // Read as imports are read: by position, or whole only while its bytes
    // are counted beside everything held.
    auto source = open_media_file_checked(joined);
    if (!source) return tl::unexpected(source.error());
    // The hold's address is good only until the next emplace_back, which may move the vector's
    // elements. The budget that carries it lasts for this one turn of the loop.
    audio_io::DecodeBudget budget{kGroupAudioBudget, rate, false, &holds.emplace_back()};
    auto read = decode_media_file(*source, joined, "wav", budget);
    if (!read && read.error().unreadable) return tl::unexpected(CommandError::failed(*read.error().unreadable));
    auto decoded = decoder_outcome(std::move(read));
    // The budget's own reasons are looked at before the general decode error, so the message tells
    // of memory or size when that was the cause.
    if (budget.refused)
      return tl::unexpected(CommandError::failed(platform::memory_refusal_text(relative, *budget.refused)));
    if (budget.exceeded) return tl::unexpected(CommandError::failed(fmt::format("{}: too large to import", relative)));
    if (!decoded) {
      return tl::unexpected(CommandError::failed(fmt::format("{}: {}", relative, decoded.error().message())));
    }
    auto converted = resample_for_session(std::move(decoded->audio), rate, kGroupAudioBudget);
    if (!converted) return tl::unexpected(CommandError::failed(fmt::format("{}: too large to import", relative)));
    // The size is read before the new entry is pushed, so it is the index that entry will have.
    seen.emplace(key, files.size());
    file_of[id] = files.size();
    files.emplace_back(rel, std::move(*converted));
  }

  // From here on all changes go to this copy, so the error returns below need no undo.
  model::Session s = engine.session();
  auto new_sources = register_group_audio(s, std::move(files), std::move(holds));
  if (!new_sources) return tl::unexpected(new_sources.error());
  std::map<std::uint64_t, std::uint64_t> sources;
  for (const auto& [old_id, new_id] : remap_group_sources(file_of, *new_sources)) sources.emplace(old_id, new_id);

  std::optional<std::size_t> first_track;
  if (target) {
    auto it = std::find_if(s.tracks.begin(), s.tracks.end(), [&](const model::Track& t) { return t.id == *target; });
    // Without a target, or with one that is not in the session, this stays empty and every lane
    // gets a new track.
    if (it != s.tracks.end()) first_track = static_cast<std::size_t>(it - s.tracks.begin());
  }
  const double ratio =
      static_cast<double>(s.sample_rate) / static_cast<double>(group->sample_rate == 0 ? 1 : group->sample_rate);
  // One id for the whole import, so clips from all lanes end up in the same group.
  auto group_id = s.new_id();
  if (!group_id) return tl::unexpected(model_failure(group_id.error()));

  std::vector<std::uint64_t> made;
  for (std::size_t k = 0; k < group->lanes.size(); ++k) {
    const auto& lane = group->lanes[k];
    std::uint64_t track = 0;
    // Lane k goes to the k-th track after the target. With the target at index 2 of four tracks,
    // the first two lanes take tracks 2 and 3 and a third gets a new track.
    if (first_track && *first_track + k < s.tracks.size()) {
      track = s.tracks[*first_track + k].id;
    } else {
      // One audio clip is enough to make the new track an audio track.
      const bool audio = std::any_of(lane.begin(), lane.end(), [](const model::Clip& c) {
        return std::holds_alternative<model::AudioContent>(c.content);
      });
      auto added = s.add_track(audio ? model::TrackKind::Audio : model::TrackKind::Midi, lane_format(s, lane, sources),
                               "Clip Group");
      if (!added) return tl::unexpected(model_failure(added.error()));
      track = *added;
    }
    std::vector<model::Clip> kept;
    for (const model::Clip& original : lane) {
      auto clip = rescaled_clip(original, sources, ratio, at);
      if (!clip) continue;
      auto id = s.new_id();
      if (!id) return tl::unexpected(model_failure(id.error()));
      clip->id = *id;
      clip->group = *group_id;
      // Done after scaling and before the clip's start and end are used to clear room for it.
      clip->sanitize();
      made.push_back(*id);
      kept.push_back(std::move(*clip));
    }
    // Room is cleared for all of the lane's clips before the first is added, so clips that overlap
    // within the lane don't cut one another.
    for (const model::Clip& c : kept) (void)clear_range(s, track, c.start, c.end(), false);
    model::Playlist* playlist = s.track_by_id(track)->active();
    if (playlist == nullptr) continue;
    for (model::Clip& c : kept) playlist->clips.push_back(std::move(c));
    // The id settles equal starts, so clips at the same place come in a fixed order.
    std::stable_sort(playlist->clips.begin(), playlist->clips.end(), [](const model::Clip& a, const model::Clip& b) {
      return a.start != b.start ? a.start < b.start : a.id < b.id;
    });
  }
  // The one place where the engine's session changes.
  engine.session_mut() = std::move(s);
  return made;
}

}  // namespace ostrel::engine
