#include "ostrel/engine/session_save.hpp"

#include <fcntl.h>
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
#include "ostrel/platform/folder.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "session_file/media_stamps.hpp"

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

// The folders a save writes into, opened (and made) when first needed and
// from then on named only through their handles; what the save makes is
// noted in `made`.
class SaveFolders {
 public:
  SaveFolders(fs::path folder, platform::CreatedFiles& made)
      : folder_(std::move(folder)), audio_folder_(folder_ / kAudioFolder), made_(made) {}

  const fs::path& audio_path() const { return audio_folder_; }

  tl::expected<const platform::Folder*, CommandError> session() {
    if (!session_) {
      auto opened = open_folder_checked(folder_, &made_);
      if (!opened) return tl::unexpected(opened.error());
      session_ = std::move(*opened);
    }
    return &*session_;
  }

  tl::expected<const platform::Folder*, CommandError> audio() {
    if (!audio_) {
      auto parent = session();
      if (!parent) return tl::unexpected(parent.error());
      auto opened = open_child_folder_checked(**parent, audio_folder_, &made_);
      if (!opened) return tl::unexpected(opened.error());
      audio_ = std::move(*opened);
      // Media a killed save was writing lie under temporary names: they go
      // once their writer is gone, so the names they were meant for are
      // free again.
      (void)platform::remove_stale_temp_files(*audio_, audio_folder_);
    }
    return &*audio_;
  }

  // Whether the paths still lead to the folders written into. A folder
  // swapped for a link meanwhile would leave the session file naming files
  // that are not the ones the save wrote: the save fails (and its clean-up
  // removes what it made, through the folders it opened).
  tl::expected<void, CommandError> still_in_place() const {
    struct stat st {};
    if (session_ && (::stat(folder_.c_str(), &st) != 0 ||
                     platform::FileIdentity{st.st_dev, st.st_ino} != session_->identity())) {
      return tl::unexpected(replaced(folder_));
    }
    // Followed as when it was opened: a link the user keeps there still
    // leads to the same folder.
    if (audio_ && (::fstatat(session_->fd(), std::string(kAudioFolder).c_str(), &st, 0) != 0 ||
                   platform::FileIdentity{st.st_dev, st.st_ino} != audio_->identity())) {
      return tl::unexpected(replaced(audio_folder_));
    }
    return {};
  }

  void sync_audio() const {
    if (audio_) audio_->sync();
  }

 private:
  static constexpr std::string_view kAudioFolder = "Audio Files";

  // The policy's own words where it refuses the path now.
  static CommandError replaced(const fs::path& p) {
    if (auto c = check_write_access(p); !c) return CommandError::failed(c.error());
    return CommandError::failed(
        fmt::format("{}: the folder was replaced while the save wrote into it", display_path(p)));
  }

  fs::path folder_, audio_folder_;
  platform::CreatedFiles& made_;
  std::optional<platform::Folder> session_, audio_;
};

// An existing regular file (never a link) of the audio folder that holds
// exactly the WAV the save would write for `audio`.
bool same_content(const platform::Folder& folder, const fs::path& p, const audio_io::DecodedAudio& audio) {
  if (!check_read_access(p)) return false;
  auto fd = folder.open_file(p.filename().native(), O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  const bool same = file_holds_source_wav(*fd, audio);
  ::close(*fd);
  return same;
}

struct WrittenFile {
  std::string path;  // "Audio Files/<name>"
  bool created = false;
};

// Writes the audio under the first free (or identical) name from `stem`,
// streamed: the save holds no encoded copy of it.
tl::expected<WrittenFile, CommandError> write_audio_file(SaveFolders& folders, platform::CreatedFiles& made,
                                                         const std::string& stem,
                                                         const model::SharedSourceAudio& shared) {
  const audio_io::DecodedAudio& audio = shared->audio;
  // The file now holds this audio: a later save leaves it while it stays so.
  auto note = [&](const platform::Folder& in, const std::string& name) {
    if (auto st = in.entry(name); st && S_ISREG(st->st_mode)) note_file_holds(shared, *st);
  };
  auto folder = folders.audio();
  if (!folder) return tl::unexpected(folder.error());
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    std::string name = i == 0 ? fmt::format("{}.wav", stem) : fmt::format("{}_{:02}.wav", stem, i);
    fs::path file = folders.audio_path() / name;
    std::optional<audio_io::AudioError> encoding;
    auto created = write_new_file_synced_checked(
        **folder, file, {}, [&](int fd) { return audio_write_status(write_source_wav(fd, audio), encoding); }, &made);
    // The audio could not be encoded (the file is gone again): the audio's error, not the file's.
    if (encoding) return tl::unexpected(CommandError::failed(encoding->message()));
    if (!created) return tl::unexpected(created.error());
    if (*created == NewFile::Created) {
      note(**folder, name);
      return WrittenFile{"Audio Files/" + name, true};
    }
    if (same_content(**folder, file, audio)) {
      note(**folder, name);
      return WrittenFile{"Audio Files/" + name, false};
    }
  }
  return tl::unexpected(
      CommandError::failed(fmt::format("{}: no free file name for {}", display_path(folders.audio_path()), stem)));
}

// Whether the media file at `path`, left where it is, still holds the audio
// in memory: a file cut short or rewritten since it was read (or written)
// is not. Audio of which no file is known is taken to be in its file.
bool still_holds(const model::SharedSourceAudio* audio, const fs::path& path) {
  if (audio == nullptr) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // not there: the caller's checks decide
  return file_holds(*audio, st) != FileHolds::Changed;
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
  // The target is checked before any audio is written: a save that could
  // only fail at its end would leave the audio behind for nothing.
  if (auto special = refuse_special_write_target(target); !special) return tl::unexpected(special.error());
  if (auto writable = check_folder_writable(folder); !writable) return tl::unexpected(writable.error());
  // What this save makes (audio files, the folders made for them and for
  // the session file) goes again when it fails, so a failed save leaves the
  // folders as it found them; nothing that was there before is touched.
  platform::CreatedFiles created;
  SaveFolders folders(folder, created);
  const fs::path& audio_folder = folders.audio_path();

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
  std::vector<RewrittenMedia> rewritten;
  for (auto& source : copy.sources) {
    const auto* audio = audio_of(source.id);
    const bool conflict = identities[source.path].size() > 1;
    // A file the source would be left pointing at, but that no longer holds
    // what was read from it: its audio is written again from memory under a
    // new name, and the old file stays as it is.
    std::optional<std::string> changed_on_disk;
    if (same_folder) {
      if (is_relative_text(source.path) && !source.unsaved && !conflict) {
        auto resolved = resolve_media_path(source.path, target);
        if (resolved && path_is_file_checked(*resolved)) {
          if (still_holds(audio, *resolved)) continue;
          changed_on_disk = source.path;
        }
      }
    } else if (!audio && copy.base_dir && is_relative_text(source.path)) {
      // Keeps pointing at the old place.
      auto resolved = resolve_media_path(source.path, *copy.base_dir / "session");
      if (resolved) source.path = platform::stored_path_text(*resolved);
    }

    if (!source.unsaved && !changed_on_disk) {
      const fs::path stored = platform::path_from_stored_text(source.path);
      auto rest = remainder_below(stored, audio_folder);
      if (rest && platform::is_valid_utf8(rest->native()) && path_is_file_checked(stored)) {
        if (still_holds(audio, stored)) {
          source.path = "Audio Files/" + forward_slashes(*rest);
          continue;
        }
        changed_on_disk = "Audio Files/" + forward_slashes(*rest);
      }
    }
    if (!audio) continue;
    if (auto done = written.find(audio->get()); done != written.end()) {
      source.path = done->second;
    } else {
      auto file = write_audio_file(folders, created, sanitize_file_name(source.name), *audio);
      if (!file) return tl::unexpected(file.error());
      if (file->created) ++count;
      written.emplace(audio->get(), file->path);
      source.path = file->path;
    }
    // (A file only touched still holds the very bytes: it is kept, and named
    // nowhere.)
    if (changed_on_disk && *changed_on_disk != source.path)
      rewritten.push_back(RewrittenMedia{*changed_on_disk, source.path});
    source.unsaved = false;
    source.format = model::FileFormat::Wav;
  }
  if (count > 0) folders.sync_audio();

  copy.base_dir = folder;
  const std::string stem = target.stem().native();
  if (platform::is_valid_utf8(stem)) copy.name = stem;

  auto text = model::session_to_json(copy);
  if (!text) return tl::unexpected(CommandError::failed(text.error().display()));
  auto session_folder = folders.session();
  if (!session_folder) return tl::unexpected(session_folder.error());
  if (auto in_place = folders.still_in_place(); !in_place) return tl::unexpected(in_place.error());

  fs::path temp = target;
  temp.replace_extension("ostp.tmp");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto old = read_file_checked(target); old && !std::equal(old->begin(), old->end(), bytes.begin(), bytes.end())) {
    backup_before_overwrite(**session_folder, target);
  }
  if (auto w = write_file_atomically(**session_folder, temp, target, bytes); !w) return tl::unexpected(w.error());
  // What an earlier save that was killed midway left beside the file.
  platform::remove_stale_temp_files(folder, target.filename().native());
  created.keep();
  return SaveOutcome{std::move(copy), count, target, std::move(rewritten)};
}

tl::expected<std::uint64_t, CommandError> Engine::save_to_path(const fs::path& path,
                                                          std::vector<RewrittenMedia>* rewritten) {
  auto outcome = save_session_file(*session_, path);
  if (!outcome) return tl::unexpected(outcome.error());
  if (rewritten != nullptr) *rewritten = std::move(outcome->rewritten);
  // A new object, so that undo steps and playback keep the old snapshot.
  let_go(session_);
  session_ = std::make_shared<model::Session>(std::move(outcome->session));
  mark_saved(std::move(outcome->path));
  return outcome->audio_written;
}

bool dispatch_save_command(const Engine& engine, std::string_view command_id, const fs::path& path) {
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
