#include "ostrel/engine/session_open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/media_path.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/platform/utf8.hpp"
#include "session_file/media_stamps.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readable_regular_file(const fs::path& p) { return check_read_access(p) && regular_file_at(p); }

// The decoder ran under the import budget: a file it stopped reads as one
// found too large after decoding, unless the memory for audio stopped it.
SourceLoad finish_load(tl::expected<audio_io::DecodedFile, audio_io::AudioError> decoded,
                       const audio_io::DecodeBudget& budget, platform::AudioMemoryHold hold,
                       std::uint32_t session_rate, std::string_view name) {
  if (budget.refused)
    return tl::unexpected(SourceLoadError{platform::memory_refusal_text(name, *budget.refused), true});
  if (budget.exceeded) return tl::unexpected(SourceLoadError{"too large to load"});
  if (!decoded) return tl::unexpected(SourceLoadError{decoded.error().message()});
  auto converted = resample_for_session(std::move(decoded->audio), session_rate, kImportSampleBudget);
  if (!converted) return tl::unexpected(SourceLoadError{"too large to load"});
  return model::make_source_audio(std::move(*converted), std::move(hold));
}

// The last component of a stored path, "/" and "\" both separating.
std::string stored_file_name(std::string_view stored) {
  std::size_t cut = stored.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? stored : stored.substr(cut + 1));
}

}  // namespace

fs::path absolute_path_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

SourceLoad load_source_audio(std::span<const std::uint8_t> bytes, std::optional<std::string_view> extension,
                             std::uint32_t session_rate, std::string_view name, platform::AudioMemoryHold hold) {
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded = audio_io::decode_audio_file(bytes, extension, &budget);
  return finish_load(std::move(decoded), budget, std::move(hold), session_rate, name);
}

SourceLoad load_source_audio(const audio_io::PositionalReader& file, std::optional<std::string_view> extension,
                             std::uint32_t session_rate, std::string_view name, platform::AudioMemoryHold hold) {
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded = audio_io::decode_audio_reader(file, extension, &budget);
  return finish_load(std::move(decoded), budget, std::move(hold), session_rate, name);
}

namespace {

// Reads and decodes one file for the load cache: the path alone when it
// cannot be read, "{path}: {why}" when it does not decode.
SourceLoad load_file(const fs::path& path, std::uint32_t session_rate, platform::AudioMemoryHold hold = {}) {
  std::optional<std::string> extension;
  if (path.has_extension()) {
    std::string ext = path.extension().native().substr(1);
    if (platform::is_valid_utf8(ext)) extension = std::move(ext);
  }
  // An unreadable file is named alone; the system's error is dropped.
  const std::string shown = display_path(path);
  auto fd = open_regular_file_checked(path);
  if (!fd) return tl::unexpected(SourceLoadError{shown});
  // The file as it is read, so that a save can tell whether it still is.
  struct stat as_read {};
  const bool stamped = ::fstat(*fd, &as_read) == 0;
  const std::shared_ptr<const media::FileSource> source = media::FileSource::adopt(*fd);
  // The file's one share, from the check of its declared length to its source.
  audio_io::DecodeBudget budget = import_decode_budget(session_rate, hold);
  auto decoded = decode_media_file(source, path, extension, budget);
  if (!decoded && decoded.error().unreadable) return tl::unexpected(SourceLoadError{shown});
  SourceLoad r = finish_load(decoder_outcome(std::move(decoded)), budget, std::move(hold), session_rate, shown);
  if (!r && !r.error().over_memory) r.error().text = fmt::format("{}: {}", shown, r.error().text);
  if (r && stamped) note_file_holds(*r, as_read);
  return r;
}

// The share of the memory for audio that a file's headers declare, taken
// before any file of the open is decoded; none when it declares nothing or
// cannot be read (its load then says why), the refusal naming the file when
// it does not fit beside the shares taken before it.
tl::expected<platform::AudioMemoryHold, SourceLoadError> reserve_declared_load(const fs::path& path,
                                                                              std::uint32_t session_rate) {
  auto source = open_media_file_checked(path);
  if (!source) return platform::AudioMemoryHold{};
  auto share = reserve_declared_share(*source, session_rate);
  if (share) return std::move(*share);
  // Only the memory for audio fails the open; any other verdict is the
  // file's load's to give, as a missing medium.
  if (const auto& refused = share.error().refused)
    return tl::unexpected(SourceLoadError{platform::memory_refusal_text(display_path(path), *refused), true});
  return platform::AudioMemoryHold{};
}

// Loads the distinct readable files among `paths` into the cache, several at
// once: each is read and decoded on its own, under the caller's file-access
// policy. What every file declares is taken from the memory for audio first,
// so a whole read of one never takes the room another file's audio needs,
// and files that together cannot fit are refused before any is decoded: the
// refusal is returned and nothing is loaded. A failure that escapes a load
// (memory) is raised here afterwards.
std::optional<SourceLoadError> preload(LoadCache& cache, const std::vector<fs::path>& paths,
                                       std::uint32_t session_rate) {
  struct Work {
    fs::path key, path;
    platform::AudioMemoryHold declared;
  };
  std::vector<Work> work;
  for (const auto& p : paths) {
    if (!check_read_access(p)) continue;
    fs::path key = absolute_path_or_self(p);
    if (cache.count(key) || std::any_of(work.begin(), work.end(), [&](const Work& w) { return w.key == key; })) {
      continue;
    }
    auto declared = reserve_declared_load(p, session_rate);
    if (!declared) return std::move(declared.error());
    work.push_back(Work{std::move(key), p, std::move(*declared)});
  }
  if (work.empty()) return std::nullopt;
  std::vector<std::optional<SourceLoad>> results(work.size());
  const PolicyRef policy = policy_in_force();
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&] {
    ScopedThreadPolicy scope(policy ? ThreadPolicy::with(policy) : ThreadPolicy::no_policy());
    for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
      try {
        results[i] = load_file(work[i].path, session_rate, std::move(work[i].declared));
      } catch (...) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::min({work.size(), cores, std::size_t{8}});
  {
    // More threads only load faster: where the system refuses one, the ones
    // started and this one do the rest. They are joined before the results
    // are read.
    platform::WorkerThreads threads;
    for (std::size_t t = 1; t < count && threads.start(worker); ++t) {
    }
    worker();
  }
  if (failure) std::rethrow_exception(failure);
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (results[i]) cache.emplace(work[i].key, std::move(*results[i]));
  }
  return std::nullopt;
}

}  // namespace

SourceLoad load_source_audio_cached(LoadCache& cache, const fs::path& path, std::uint32_t session_rate) {
  if (auto c = check_read_access(path); !c) return tl::unexpected(SourceLoadError{c.error()});
  const fs::path key = absolute_path_or_self(path);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto loaded = load_file(path, session_rate);
  cache.emplace(key, loaded);
  return loaded;
}

std::vector<std::string> relink_videos(model::Session& session, const fs::path& media_base) {
  std::vector<std::string> missing;
  const fs::path folder = media_base.parent_path();
  for (auto& video : session.videos) {
    video.offline.reset();
    auto resolved = resolve_media_path(video.path, media_base);
    if (resolved && readable_regular_file(*resolved)) {
      video.path = platform::stored_path_text(*resolved);
      continue;
    }
    const std::string name = stored_file_name(platform::path_from_stored_text(video.path).native());
    bool found = false;
    if (!name.empty()) {
      for (const fs::path& candidate : {folder / name, folder / "Video Files" / name}) {
        if (readable_regular_file(candidate)) {
          video.path = platform::stored_path_text(candidate);
          found = true;
          break;
        }
      }
    }
    if (found) continue;
    if (!resolved) {
      missing.push_back(fmt::format("{} (video): {}", platform::shown_stored_path(video.path), resolved.error()));
      video.offline = resolved.error();
    } else {
      missing.push_back(fmt::format("{} (video)", display_path(*resolved)));
    }
  }
  return missing;
}

tl::expected<std::string, CommandError> read_session_text_checked(const fs::path& path) {
  return read_text_file_checked(path, kMaxSessionFileBytes, kSessionFileTooLarge);
}

tl::expected<std::vector<std::string>, CommandError> open_session_file(Engine& engine, const fs::path& path,
                                                                       const fs::path& media_base) {
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec);
  if (ec) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(path), ec.message())));
  const fs::path base = fs::absolute(media_base, ec);
  if (ec) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(media_base), ec.message())));

  auto text = read_session_text_checked(file);
  if (!text) return tl::unexpected(text.error());
  // A save or a bounce that was killed midway leaves its temporary file
  // beside the session (bounces go there by default); clear those away where
  // this request may write.
  if (check_write_access(file)) {
    platform::remove_stale_temp_files(file.parent_path(), file.filename().native());
    platform::remove_stale_temp_files(file.parent_path(), {}, platform::kBouncePart);
  }
  // And the copies a kill cut short while a save made its backup.
  if (const fs::path backups = file.parent_path() / "Backups"; check_write_access(backups)) {
    platform::remove_stale_temp_files(backups);
  }
  auto parsed = model::session_from_json(*text);
  if (!parsed) return tl::unexpected(CommandError::failed(parsed.error().display()));
  model::Session session = std::move(*parsed);

  std::vector<tl::expected<fs::path, std::string>> resolved;
  std::vector<fs::path> readable;
  for (const auto& source : session.sources) {
    resolved.push_back(resolve_media_path(source.path, base));
    if (resolved.back()) readable.push_back(*resolved.back());
  }
  LoadCache cache;
  if (auto refused = preload(cache, readable, session.sample_rate))
    return tl::unexpected(CommandError::failed(refused->text + std::string(kOpenSessionStillCounted)));

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < session.sources.size(); ++i) {
    const model::Source& source = session.sources[i];
    if (!resolved[i]) {
      missing.push_back(fmt::format("{}: {}", platform::shown_stored_path(source.path), resolved[i].error()));
      continue;
    }
    auto audio = load_source_audio_cached(cache, *resolved[i], session.sample_rate);
    if (audio) {
      session.source_audio[source.id] = *audio;
    } else if (audio.error().over_memory) {
      return tl::unexpected(CommandError::failed(audio.error().text + std::string(kOpenSessionStillCounted)));
    } else {
      missing.push_back(audio.error().text);
    }
  }
  auto videos = relink_videos(session, base);
  missing.insert(missing.end(), videos.begin(), videos.end());

  // The media base's folder, not the file read: a recovered autosave copy
  // belongs with the session file it was made from.
  session.base_dir = base.parent_path();
  engine.load_session(std::move(session));
  engine.set_session_path(file);
  engine.set_document_name(std::nullopt);
  for (const auto& m : missing) engine.notice(fmt::format("missing media: {}", m));
  return missing;
}

}  // namespace ostrel::engine
