#include "ostrel/engine/autosave_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ostrel/engine/autosave.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/source_wav.hpp"
#include "ostrel/model/recording.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/folder.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "session_file/media_stamps.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kLogTarget = "ostrel_engine::autosave";
constexpr std::string_view kPanicOutcome = "internal error (see the log)";
constexpr std::uint64_t kMaxFolderNumber = 100000;

std::string os_error(int code) { return platform::os_error_text(code); }

std::string path_error(const fs::path& path, int code) { return fmt::format("{}: {}", display_path(path), os_error(code)); }

// A folder being made: the leading dot hides it from the listing. Earlier
// versions wrote the same without the process id of its own.
constexpr platform::TempNameForm kStagingForm{".", 12, "", true};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Locks the whole file without waiting; closes it on failure.
tl::expected<int, std::string> lock_file(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return tl::unexpected(os_error(err));
  }
  return fd;
}

}  // namespace

std::string would_block_text() { return os_error(EWOULDBLOCK); }

// ---- the lock ----

tl::expected<AutosaveLock, std::string> AutosaveLock::acquire(const fs::path& folder) {
  const fs::path path = folder / kAutosaveLockName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return tl::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(std::string("not a regular file"));
  }
  auto locked = lock_file(fd);
  if (!locked) return tl::unexpected(locked.error());
  return AutosaveLock(*locked);
}

tl::expected<AutosaveLock, std::string> AutosaveLock::create(const fs::path& folder) {
  const fs::path path = folder / kAutosaveLockName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return tl::unexpected(os_error(errno));
  auto locked = lock_file(fd);
  if (!locked) return tl::unexpected(locked.error());
  return AutosaveLock(*locked);
}

AutosaveLock::AutosaveLock(AutosaveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AutosaveLock& AutosaveLock::operator=(AutosaveLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AutosaveLock::~AutosaveLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool AutosaveLock::still_at(const fs::path& folder) const {
  if (fd_ < 0) return false;
  struct stat held {}, there {};
  if (::fstat(fd_, &held) != 0 || held.st_nlink == 0) return false;
  const fs::path path = folder / kAutosaveLockName;
  if (::lstat(path.c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

void AutosaveLock::remove_folder(const fs::path& folder) && {
  std::error_code ec;
  // Everything but `lock` while it is held, so no other process can take the
  // folder half deleted; then `lock`, the folder, and only then the handle.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != kAutosaveLockName) entries.push_back(it->path());
  }
  for (const auto& e : entries) fs::remove_all(e, ec);
  ::unlink((folder / kAutosaveLockName).c_str());
  ::rmdir(folder.c_str());
  fs::path parent = folder.parent_path();
  sync_folder(parent.empty() ? fs::path(".") : parent);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- names and files ----

std::string autosave_folder_name(std::string_view session_name, std::uint64_t wall_millis, std::uint32_t pid) {
  return fmt::format("{} {}-{}", sanitize_file_name(session_name), wall_millis, pid);
}

std::string autosave_staging_name(std::string_view folder_name) {
  return platform::temp_name_for(folder_name, kStagingForm);
}

std::optional<pid_t> autosave_staging_maker(std::string_view entry) {
  auto parts = platform::split_temp_name(entry, kStagingForm);
  if (!parts) return std::nullopt;
  if (parts->pid) return parts->pid;
  // An earlier version's name: the id at the end of the folder name,
  // "{name} {millis}-{pid}".
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view made = parts->name;
  const std::size_t dash = made.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t space = made.rfind(' ', dash);
  if (space == std::string_view::npos || space == 0 || !digits(made.substr(space + 1, dash - space - 1)) ||
      !digits(made.substr(dash + 1)))
    return std::nullopt;
  const std::uint64_t pid = std::stoull(std::string(made.substr(dash + 1)));
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

fs::path autosave_temp_sibling(const fs::path& path) {
  fs::path sibling = path;
  if (path.has_extension()) {
    sibling.replace_extension("tmp");
  } else {
    sibling += ".tmp";
  }
  return sibling;
}

tl::expected<void, CommandError> write_autosave_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temp = autosave_temp_sibling(path);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return tl::unexpected(CommandError::failed(path_error(path, err)));
  };
  // A sibling left by a crash is removed first: the new one is created
  // exclusively and never through a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(errno);
  auto written = write_new_file_synced_checked(temp, bytes);
  if (!written) {
    ::unlink(temp.c_str());
    // The checked writer names the sibling; the message names the file.
    std::string text = written.error().text();
    const std::string prefix = display_path(temp) + ": ";
    if (text.starts_with(prefix)) text = display_path(path) + ": " + text.substr(prefix.size());
    return tl::unexpected(CommandError::failed(std::move(text)));
  }
  if (*written == NewFile::Exists) return fail(EEXIST);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(path.parent_path());
  return {};
}

// ---- one write ----

namespace {

// Paths go into the copy and into `origin` in their stored form, so that a
// folder named in bytes that are not UTF-8 is found again on recovery.
std::string path_text(const fs::path& p) { return platform::stored_path_text(p); }

// The `Audio Files` folder of one write, opened once: media files are
// created in it exclusively, flushed with it, and noted with it, so no path
// is resolved a second time and a failed write takes back only what it made.
class MediaFolder {
 public:
  explicit MediaFolder(fs::path path) : path_(std::move(path)) {}
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;

  // Creates the folder when missing and opens it, never through a link;
  // error "{folder}: {error}".
  std::optional<std::string> open(const fs::path& parent) {
    if (folder_) return std::nullopt;
    auto above = platform::Folder::open(parent);
    if (!above) return path_error(path_, above.error());
    const std::string name = path_.filename().native();
    auto media = above->open_child(name);
    if (!media && media.error() == ENOENT) {
      media = above->open_or_make_child(name, nullptr);
      if (media) above->sync();
    }
    if (!media) return path_error(path_, media.error());
    folder_ = std::move(*media);
    return std::nullopt;
  }

  // Streams one source's audio into the new file `name` (32-bit float WAV)
  // and flushes it; a file that cannot be completed goes again. Gives the
  // file as made, or the encoder's text or "{folder}: {system error}".
  tl::expected<platform::MadeEntry, std::string> write(const std::string& name, const model::SourceAudio& source) {
    // Made and noted in one step, so a file that cannot be completed is
    // always taken back.
    auto created = made_.create_file(folder_, name, 0644);
    if (!created) return tl::unexpected(path_error(path_, created.error()));
    Fd file(created->fd);
    std::optional<audio_io::AudioError> encoding;
    if (const int err = audio_write_status(write_source_wav(file.fd, source.audio), encoding); err != 0)
      return tl::unexpected(encoding ? encoding->message() : path_error(path_, err));
    if (::fsync(file.fd) != 0) return tl::unexpected(path_error(path_, errno));
    return std::move(created->entry);
  }

  // The new files' names reach the disk before anything names them.
  void sync() const {
    if (folder_ && !made_.empty()) folder_.sync();
  }
  // The write succeeded: what it created stays.
  void keep() { made_.keep(); }

 private:
  fs::path path_;
  platform::Folder folder_;
  platform::CreatedFiles made_;  // removed again unless the write succeeds
};

// A new folder, locked before anyone can see it: built under a dot-name the
// listing ignores, locked, then renamed into place without replacing
// anything.
tl::expected<AutosaveFolder, std::string> open_folder(const AutosaveState& state, const model::Session& session) {
  if (auto made = create_dir_all_checked(state.root); !made) return tl::unexpected(made.error().text());
  const std::string name = autosave_folder_name(session.name, state.clock->wall_millis(), state.process_id);
  const fs::path first = state.root / name;
  const fs::path staging = state.root / autosave_staging_name(name);
  if (::mkdir(staging.c_str(), 0755) != 0) return tl::unexpected(path_error(first, errno));
  auto lock = AutosaveLock::create(staging);
  if (!lock) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return tl::unexpected(fmt::format("{}: {}", display_path(first), lock.error()));
  }
  auto root = platform::Folder::open(state.root);
  if (!root) {
    std::move(*lock).remove_folder(staging);
    return tl::unexpected(path_error(first, root.error()));
  }
  for (std::uint64_t n = 1; n <= kMaxFolderNumber; ++n) {
    const std::string target_name = n == 1 ? name : fmt::format("{}-{}", name, n);
    const fs::path target = state.root / target_name;
    const int err = root->rename_no_replace(staging.filename().native(), target_name);
    if (err == 0) {
      root->sync();
      AutosaveFolder folder;
      folder.lock = std::move(*lock);
      folder.path = target;
      return folder;
    }
    if (err != EEXIST && err != ENOTEMPTY) {
      const std::string text = path_error(target, err);
      std::move(*lock).remove_folder(staging);
      return tl::unexpected(text);
    }
  }
  std::move(*lock).remove_folder(staging);
  return tl::unexpected(path_error(first, EEXIST));
}

std::optional<fs::path> session_folder_of(const std::optional<fs::path>& session_path) {
  if (!session_path) return std::nullopt;
  const fs::path parent = session_path->parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return std::nullopt;
  return absolute;
}

bool is_unchanged_media_file(const fs::path& p, const model::SharedSourceAudio& audio) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && file_holds(audio, st) != FileHolds::Changed;
}

std::optional<std::string> write_once(AutosaveState& state, const AutosaveSnapshot::Snapshot& snap) {
  if (!snap.session) return std::string("no session to autosave");
  // A folder deleted behind our back (by hand, or by an older program) is
  // left for a new one rather than written into a vanished place.
  if (state.folder && !(state.folder->lock && state.folder->lock->still_at(state.folder->path))) state.folder.reset();
  if (!state.folder) {
    auto opened = open_folder(state, *snap.session);
    if (!opened) return opened.error();
    state.folder = std::move(*opened);
  }
  AutosaveFolder& folder = *state.folder;

  model::Session copy = *snap.session;
  const auto session_folder = session_folder_of(snap.session_path);
  const fs::path media_dir = folder.path / kAutosaveMediaFolder;
  MediaFolder media_files(media_dir);
  // The table of this write; the folder's own table stays as the last good
  // write left it until this one has succeeded.
  std::map<std::uint64_t, WrittenMedia> media;
  for (auto& source : copy.sources) {
    std::optional<fs::path> resolved;
    const fs::path stored = platform::path_from_stored_text(source.path);
    if (stored.is_absolute()) {
      resolved = stored;
    } else if (session_folder) {
      resolved = *session_folder / stored;
    }
    auto found = copy.source_audio.find(source.id);
    if (found == copy.source_audio.end() || !found->second) {
      if (resolved) source.path = path_text(*resolved);
      continue;
    }
    const model::SharedSourceAudio& audio = found->second;
    // A file changed on the disk since its audio was read no longer holds
    // it: the copy keeps the audio itself.
    if (!source.unsaved && resolved && is_unchanged_media_file(*resolved, audio)) {
      source.path = path_text(*resolved);
      continue;
    }
    std::optional<platform::MadeEntry> file;
    // A file written before is named again only while it is still the file
    // that was written: one removed or replaced by hand is written anew.
    if (auto old = folder.written_media.find(source.id); old != folder.written_media.end() &&
                                                          old->second.audio.lock() == audio &&
                                                          old->second.file.unchanged()) {
      file = old->second.file;
    }
    if (!file) {
      const std::string name = fmt::format("{} {}.wav", sanitize_file_name(source.name), folder.next_media_number);
      folder.next_media_number += 1;
      if (auto err = media_files.open(folder.path)) return err;
      auto made = media_files.write(name, *audio);
      if (!made) return made.error();
      file = std::move(*made);
    }
    source.path = path_text(media_dir / file->name());
    source.unsaved = true;
    media.insert_or_assign(source.id, WrittenMedia{audio, std::move(*file)});
  }
  media_files.sync();

  auto text = model::session_to_json(copy);
  if (!text) return text.error().display();

  // Absolute, so the next process reads it the same whatever its folder.
  std::string origin;
  if (snap.session_path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(*snap.session_path, ec);
    origin = path_text(ec ? *snap.session_path : absolute);
  }
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (auto w = write_autosave_file(folder.path / kAutosaveOriginName, bytes(origin)); !w) return w.error().text();
  if (auto w = write_autosave_file(folder.path / kAutosaveSessionName, bytes(*text)); !w) return w.error().text();

  media_files.keep();
  // Audio replaced or gone from the session: its old files are not needed.
  // Each goes through the folder it was made in, and only while it is still
  // the file that was written.
  for (const auto& [id, old] : folder.written_media) {
    auto now = media.find(id);
    if (now == media.end() || now->second.file.name() != old.file.name()) (void)old.file.remove();
  }
  folder.written_media = std::move(media);

  if (snap.recording) {
    auto record = model::recording_to_json(*snap.recording);
    if (!record) return record.error().display();
    if (auto w = write_autosave_file(folder.path / kAutosaveRecordingName, bytes(*record)); !w) return w.error().text();
    folder.recording_written = true;
    return std::nullopt;
  }
  if (folder.recording_written) {
    std::error_code ec;
    fs::remove(folder.path / kAutosaveRecordingName, ec);
  }
  folder.recording_written = false;
  return std::nullopt;
}

}  // namespace

void write_autosave_folder(AutosaveState& state) {
  if (!state.pending) return;
  state.last_attempt = state.clock->now();
  AutosaveSnapshot::Snapshot snap = std::move(*state.pending);
  state.pending.reset();
  if (state.on_write) state.on_write(snap);
  std::optional<std::string> outcome;
  try {
    outcome = write_once(state, snap);
  } catch (const std::exception& e) {
    platform::log_error(kLogTarget, fmt::format("panic: autosave write failed: {}", e.what()));
    outcome = std::string(kPanicOutcome);
  } catch (...) {
    platform::log_error(kLogTarget, "panic: autosave write failed");
    outcome = std::string(kPanicOutcome);
  }
  state.last_outcome = outcome;
  if (!state.last_failure) return;
  if (outcome) log_autosave_failure(*state.last_failure, *outcome);
  else note_autosave_success(*state.last_failure);
}

}  // namespace ostrel::engine
