#include "ostrel/engine/session_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/engine/media_path.hpp"
#include "ostrel/engine/source_wav.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr int kMaxNameAttempts = 10000;

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored media path that is relative to the session file's folder.
bool is_relative_text(std::string_view text) {
  auto r = resolve_media_link(text, {});
  return r && r->is_relative();
}

// The remainder of `path` below `folder`, compared component by component.
std::optional<fs::path> remainder_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || p->native() != f->native()) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string forward_slashes(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

// An existing regular file (never a link) that holds exactly the WAV the
// save would write for `audio`.
bool same_content(const fs::path& p, const audio_io::DecodedAudio& audio) {
  auto fd = open_regular_file_checked(p);
  if (!fd) return false;
  struct stat st {};
  const bool same = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && file_holds_source_wav(*fd, audio);
  ::close(*fd);
  return same;
}

struct WrittenFile {
  std::string path;  // "Audio Files/<name>"
  bool created = false;
};

// Writes the audio under the first free (or identical) name from `stem`,
// streamed: the save holds no encoded copy of it.
tl::expected<WrittenFile, CommandError> write_audio_file(const fs::path& audio_folder, const std::string& stem,
                                                         const audio_io::DecodedAudio& audio) {
  if (auto made = create_dir_all_checked(audio_folder); !made) return tl::unexpected(made.error());
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    std::string name = i == 0 ? fmt::format("{}.wav", stem) : fmt::format("{}_{:02}.wav", stem, i);
    fs::path file = audio_folder / name;
    std::optional<audio_io::AudioError> encoding;
    auto created =
        write_new_file_synced_checked(file, [&](int fd) { return audio_write_status(write_source_wav(fd, audio), encoding); });
    // The audio could not be encoded (the file is gone again): the audio's error, not the file's.
    if (encoding) return tl::unexpected(CommandError::failed(encoding->message()));
    if (!created) return tl::unexpected(created.error());
    if (*created == NewFile::Created) return WrittenFile{"Audio Files/" + name, true};
    if (same_content(file, audio)) return WrittenFile{"Audio Files/" + name, false};
  }
  return tl::unexpected(
      CommandError::failed(fmt::format("{}: no free file name for {}", display_path(audio_folder), stem)));
}

// Where the session file goes must take a new file before anything is
// written: the folder (or, while it is missing, the nearest folder above it
// that exists) has to be a folder this process may write in.
tl::expected<void, CommandError> check_folder_writable(const fs::path& folder) {
  fs::path at = folder.empty() ? fs::path(".") : folder;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return tl::unexpected(
            CommandError::failed(fmt::format("{}: {}", display_path(at), platform::os_error_text(ENOTDIR))));
      }
      if (::access(at.c_str(), W_OK | X_OK) != 0) {
        return tl::unexpected(
            CommandError::failed(fmt::format("{}: {}", display_path(at), platform::last_os_error_text())));
      }
      return {};
    }
    const int err = errno;
    if (err != ENOENT || !at.has_parent_path() || at.parent_path() == at) {
      return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(at), platform::os_error_text(err))));
    }
    at = at.parent_path();
  }
}

// What one save created on the disk (audio files, and the folders made for
// them and for the session file), removed again when the save fails, so a
// failed save leaves the folders as it found them. Nothing that was there
// before the save is touched: folders are only removed while empty.
class CreatedBySave {
 public:
  // Notes which of `folder` and the folders above it do not exist yet.
  explicit CreatedBySave(const fs::path& folder) {
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
      folders_.push_back(at);  // deepest first
      if (at.parent_path() == at) break;
    }
  }
  CreatedBySave(const CreatedBySave&) = delete;
  CreatedBySave& operator=(const CreatedBySave&) = delete;
  ~CreatedBySave() {
    if (kept_) return;
    for (const auto& f : files_) ::unlink(f.c_str());
    for (const auto& d : folders_) ::rmdir(d.c_str());
  }

  void file(fs::path path) { files_.push_back(std::move(path)); }
  // The save succeeded: everything stays.
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> files_;
  std::vector<fs::path> folders_;
  bool kept_ = false;
};

}  // namespace

fs::path ensure_session_extension(const fs::path& path) {
  if (check_write_access_owned(path) && regular_file_at(path)) return path;
  fs::path named = path.filename().empty() ? path.parent_path() : path;
  const std::string name = named.filename().native();
  if (name == ".." || name == "." || name.empty()) return path;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) return path;
  fs::path out = named;
  out += ".ostp";
  return out;
}

tl::expected<SaveOutcome, CommandError> save_session_file(const model::Session& session, const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(path), ec.message())));
  const fs::path target = ensure_session_extension(absolute);
  if (auto c = check_write_access_owned(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  const fs::path folder = target.parent_path();
  const fs::path audio_folder = folder / "Audio Files";
  // The target is checked before any audio is written: a save that could
  // only fail at its end would leave the audio behind for nothing.
  if (auto special = refuse_special_write_target(target); !special) return tl::unexpected(special.error());
  if (auto writable = check_folder_writable(folder); !writable) return tl::unexpected(writable.error());
  CreatedBySave created(audio_folder);

  model::Session copy = session;
  const bool same_folder = copy.base_dir && same_file_path(*copy.base_dir, folder);

  // Sources naming one file but carrying different audio (or some none).
  std::map<std::string, std::set<const model::SourceAudio*>> identities;
  auto audio_of = [&](std::uint64_t id) -> const model::SharedSourceAudio* {
    auto it = copy.source_audio.find(id);
    return it != copy.source_audio.end() && it->second ? &it->second : nullptr;
  };
  for (const auto& s : copy.sources) {
    const auto* a = audio_of(s.id);
    identities[s.path].insert(a ? a->get() : nullptr);
  }

  std::map<const model::SourceAudio*, std::string> written;
  std::uint64_t count = 0;
  for (auto& source : copy.sources) {
    const auto* audio = audio_of(source.id);
    const bool conflict = identities[source.path].size() > 1;
    if (same_folder) {
      if (is_relative_text(source.path) && !source.unsaved && !conflict) {
        auto resolved = resolve_media_path(source.path, target);
        if (resolved && path_is_file_checked(*resolved)) continue;
      }
    } else if (!audio && copy.base_dir && is_relative_text(source.path)) {
      // Keeps pointing at the old place.
      auto resolved = resolve_media_path(source.path, *copy.base_dir / "session");
      if (resolved) source.path = platform::lossy_utf8(resolved->native());
    }

    if (!source.unsaved) {
      auto rest = remainder_below(fs::path(source.path), audio_folder);
      if (rest && platform::is_valid_utf8(rest->native()) && path_is_file_checked(fs::path(source.path))) {
        source.path = "Audio Files/" + forward_slashes(*rest);
        continue;
      }
    }
    if (!audio) continue;
    if (auto done = written.find(audio->get()); done != written.end()) {
      source.path = done->second;
    } else {
      auto file = write_audio_file(audio_folder, sanitize_file_name(source.name), (*audio)->audio);
      if (!file) return tl::unexpected(file.error());
      if (file->created) {
        ++count;
        created.file(folder / file->path);
      }
      written.emplace(audio->get(), file->path);
      source.path = file->path;
    }
    source.unsaved = false;
    source.format = model::FileFormat::Wav;
  }
  if (count > 0) sync_folder(audio_folder);

  copy.base_dir = folder;
  const std::string stem = target.stem().native();
  if (platform::is_valid_utf8(stem)) copy.name = stem;

  auto text = model::session_to_json(copy);
  if (!text) return tl::unexpected(CommandError::failed(text.error().display()));
  if (auto made = create_dir_all_checked(folder); !made) return tl::unexpected(made.error());

  fs::path temp = target;
  temp.replace_extension("ostp.tmp");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto old = read_file_checked(target); old && !std::equal(old->begin(), old->end(), bytes.begin(), bytes.end())) {
    backup_before_overwrite(target);
  }
  if (auto w = write_file_atomically(temp, target, bytes); !w) return tl::unexpected(w.error());
  // What an earlier save that was killed midway left beside the file.
  platform::remove_stale_temp_files(folder, target.filename().native());
  created.keep();
  return SaveOutcome{std::move(copy), count, target};
}

tl::expected<std::uint64_t, CommandError> Engine::save_to_path(const fs::path& path) {
  auto outcome = save_session_file(*session_, path);
  if (!outcome) return tl::unexpected(outcome.error());
  // A new object, so that undo steps and playback keep the old snapshot.
  let_go(session_);
  session_ = std::make_shared<model::Session>(std::move(outcome->session));
  mark_saved(std::move(outcome->path));
  return outcome->audio_written;
}

bool save_would_replace_other_file(const Engine& engine, std::string_view command_id, const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(fs::status(path, ec)) && !ec;
  if (command_id == "session.save" || command_id == "session.save_as" || command_id == "session.save_copy") {
    return exists && (!engine.session_path() || !same_file_path(*engine.session_path(), path));
  }
  if (command_id == "session.save_template" || command_id == "file.export_session_text" ||
      command_id == "file.export_selected_tracks_as_session") {
    return exists;
  }
  return false;
}

}  // namespace ostrel::engine
