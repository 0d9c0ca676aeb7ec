/*
 * Finds autosave folders left behind by processes that no longer hold them, and turns one back
 * into a session. Listing takes each folder's lock, deletes the folder if it has nothing newer to
 * offer, and otherwise releases the lock and reports the folder, newest first. Recovery takes the
 * lock again, loads the copy into a scratch engine, checks the takes of an interrupted recording
 * and repairs their headers, and only then changes the caller's engine. The lock then passes to
 * the caller, who decides what becomes of the folder.
 */
#include "ostrel/engine/autosave_recovery.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/recording.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

constexpr std::string_view kLogTarget = "ostrel_engine::autosave";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kNotRecordFolder = "not in a folder Ostrel records into";
constexpr std::string_view kNotATake = "not a take Ostrel recorded";

// Closes on scope exit and ignores the result. Where a close error matters, the descriptor is
// taken out first, leaving -1 here.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A link gives false even when it points to a regular file, since lstat looks at the link itself.
bool is_regular_no_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for a dangling link too: only the name has to be there.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The writer stores an empty origin for a session that has no path, so empty and unreadable both
// mean "no origin".
std::optional<fs::path> read_origin(const fs::path& folder) {
  auto text = read_text_file_checked(folder / kAutosaveOriginName);
  if (!text || text->empty()) return std::nullopt;
  return platform::path_from_stored_text(*text);
}

// Falls back to the folder's own name, time and process id included, when the session text cannot
// be read or parsed or has no string `name`.
std::string session_name_of(const fs::path& folder) {
  if (auto text = read_session_text_checked(folder / kAutosaveSessionName)) {
    if (auto value = parse_json_text(*text); value && value->is_object()) {
      auto it = value->find("name");
      if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return platform::lossy_utf8(folder.filename().native());
}

std::optional<fs::file_time_type> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// Resolves links and needs the path to exist. Paths are compared for equality only after both
// sides have gone through this.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The resolved path of an open descriptor, as the kernel sees it.
std::optional<fs::path> opened_path(int fd) {
  // readlink adds no terminator, so the path is built from the returned length.
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Whether `header` is the recorder's header for these channels and rate,
// whatever the sizes in it say.
bool header_matches(std::span<const std::uint8_t> header, std::span<const std::uint8_t> expected) {
  // 20 bytes cover the 12-byte RIFF start and the 8-byte head of one chunk, which keeps the fixed
  // offsets below in range.
  if (header.size() < expected.size() || expected.size() < 20) return false;
  if (std::memcmp(header.data(), "RIFF", 4) != 0 && std::memcmp(header.data(), "RF64", 4) != 0) return false;
  if (std::memcmp(header.data() + 8, "WAVE", 4) != 0) return false;
  // Walks the chunks by the sizes in `expected`, never by those in the file, which a killed
  // recorder may have left unfinished. A "fmt " chunk at 12 with size 16 has bytes 12 to 35
  // compared, its head included.
  for (std::size_t at = 12; at + 8 <= expected.size();) {
    const std::uint32_t size = expected[at + 4] | (expected[at + 5] << 8) | (expected[at + 6] << 16) |
                               (static_cast<std::uint32_t>(expected[at + 7]) << 24);
    if (std::memcmp(expected.data() + at, "fmt ", 4) == 0) {
      const std::size_t end = at + 8 + size;
      if (end > expected.size() || std::memcmp(header.data() + at, expected.data() + at, end - at) != 0) return false;
      break;
    }
    // RIFF pads a chunk of odd length with one byte: size 3 advances by 8 + 3 + 1 = 12.
    at += 8 + size + (size & 1);
  }
  // The expected header ends with the data chunk's id and size. Only the id is compared, as the
  // size differs with the length of the take.
  return std::memcmp(header.data() + expected.size() - 8, "data", 4) == 0;
}

// Passed means there is nothing to place and nothing to report: the take is already a source, or
// holds no whole frame. Only Skipped carries a reason.
enum class TakeOutcome { Passed, Place, Skipped };

struct TakeCheck {
  TakeOutcome outcome = TakeOutcome::Passed;
  std::string reason;
};

TakeCheck skipped(std::string reason) { return {TakeOutcome::Skipped, std::move(reason)}; }

// Checks one take and writes its real length into its header.
TakeCheck check_take(const Take& take, std::uint32_t rate, const std::vector<fs::path>& record_folders,
                     const std::vector<fs::path>& source_paths) {
  // A take the session already uses is left alone, header included, wherever it lies. This comes
  // first so that the folder rule below cannot report it as skipped.
  if (auto c = canonical_of(take.path);
      c && std::find(source_paths.begin(), source_paths.end(), *c) != source_paths.end())
    return {};
  struct stat st {};
  if (::lstat(take.path.c_str(), &st) != 0) return skipped(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return skipped(std::string(kNotRegular));
  // Only the parent is resolved. The file name stays as given, so that a link in its place is
  // still seen as a link.
  const fs::path parent = take.path.parent_path();
  std::optional<fs::path> folder = parent.empty() ? std::nullopt : canonical_of(parent);
  if (!folder || std::find(record_folders.begin(), record_folders.end(), *folder) == record_folders.end())
    return skipped(std::string(kNotRecordFolder));
  if (take.channels == 0 || rate == 0)
    return skipped(audio_io::AudioError::encode("a WAV needs channels and a sample rate").message());
  // Built for zero frames: only the layout, channels and rate serve for the comparison.
  auto expected = audio_io::float_wav_header(static_cast<std::size_t>(take.channels), rate, 0);
  if (!expected) return skipped(expected.error().message());

  // The folder first, then the take inside it without following a link, so
  // a take swapped for a link after the checks above is not written through.
  Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.fd < 0) return skipped(platform::os_error_text(errno));
  // O_NOFOLLOW guards only the last component. Asking the kernel where the descriptor really is
  // also catches a link put in higher up the path.
  if (opened_path(dir.fd) != folder) return skipped(std::string(kNotRecordFolder));
  Fd file(::openat(dir.fd, take.path.filename().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) return skipped(errno == ELOOP ? std::string(kNotRegular) : platform::os_error_text(errno));
  // Checked again on the open descriptor, because the name may have been given to another file
  // since the lstat.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return skipped(platform::os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return skipped(std::string(kNotRegular));

  std::vector<std::uint8_t> header(expected->size());
  std::size_t got = 0;
  // pread may return less than asked, so it repeats until the header is full. A file that ends
  // sooner is no take.
  while (got < header.size()) {
    const ssize_t n = ::pread(file.fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < header.size() || !header_matches(header, *expected)) return skipped(std::string(kNotATake));

  const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
  // Samples are 4-byte floats, so a stereo frame is 8 bytes: 8003 bytes of audio give 1000 frames,
  // and the 3 left over from a cut-off write are not counted. A file no longer than its header
  // gives 0.
  const std::uint64_t audio = size > header.size() ? size - header.size() : 0;
  const std::uint64_t frames = audio / (4 * take.channels);
  auto repaired = audio_io::float_wav_header(static_cast<std::size_t>(take.channels), rate, frames);
  if (!repaired) return skipped(repaired.error().message());
  std::size_t put = 0;
  while (put < repaired->size()) {
    const ssize_t n = ::pwrite(file.fd, repaired->data() + put, repaired->size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO stands in for it.
    if (n <= 0) return skipped(platform::os_error_text(n < 0 ? errno : EIO));
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return skipped(platform::os_error_text(errno));
  // Taken out of the holder so that it is closed once, and here, where a late write error can
  // still be reported.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return skipped(platform::os_error_text(errno));
  return {frames > 0 ? TakeOutcome::Place : TakeOutcome::Passed, {}};
}

// Whether `path` lies inside `folder`, compared component by component.
std::optional<std::string> relative_inside(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so "/a/bc/x.wav" is not inside "/a/b", while "/a/b/c/x.wav"
  // gives "c/x.wav". The folder itself gives nothing. Links and ".." are not resolved.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  if (out.empty()) return std::nullopt;
  return platform::stored_path_text(out);
}

// A folder that a process killed while making it left under its dot-name:
// removed when it holds nothing but what the making puts there (nothing, or
// an unlocked `lock`) and its maker is gone. Anything else stays.
void remove_stale_staging_folder(const fs::path& folder, pid_t maker) {
  // Must be a real directory of this user; a link under a dot-name is never followed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  bool has_lock = false;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != kAutosaveLockName) return;
    has_lock = true;
  }
  // A listing that broke off may have missed an entry, so the folder stays.
  if (ec) return;
  if (!has_lock) {
    // Between its making and its lock: gone with its maker. No process
    // holds a folder open while it makes it, so one of this process's own
    // stays while it is young (its lock may be a moment away); an old one
    // is a dead process's whose id this one got again.
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (maker == ::getpid() ? age < std::chrono::minutes(1) : platform::writer_may_be_alive(maker, st)) return;
    ::rmdir(folder.c_str());
    return;
  }
  struct stat lock_st {};
  if (::lstat((folder / kAutosaveLockName).c_str(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) return;
  // The maker opens `lock` a moment before locking it, so an unlocked file alone does not prove
  // the maker dead. Without this check the lock could be taken from under it.
  if (platform::writer_may_be_alive(maker, lock_st)) return;
  if (auto lock = AutosaveLock::acquire(folder)) std::move(*lock).remove_folder(folder);
}

}  // namespace

// Deletes as well as lists. No lock is held on return, so another process may take an entry before
// it is recovered. A root that cannot be read gives an empty list.
std::vector<AutosaveEntry> list_autosaves(const fs::path& root) {
  std::vector<AutosaveEntry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path folder = it->path();
    // Folders still being made carry a dot-name until they are locked; one
    // whose maker died before that is cleared away.
    if (folder.filename().native().starts_with('.')) {
      if (auto maker = autosave_staging_maker(folder.filename().native())) remove_stale_staging_folder(folder, *maker);
      continue;
    }
    // flock also conflicts between two opens within one process, so this process's own live folder
    // is passed over too.
    auto lock = AutosaveLock::acquire(folder);
    if (!lock) continue;  // a running process holds it, or it is no folder of ours
    auto origin = read_origin(folder);
    const bool origin_present = origin && entry_exists(*origin);
    const fs::path session = folder / kAutosaveSessionName;
    // The session file is written after the origin, so a folder without one never completed a
    // write and has nothing to recover.
    const auto saved = entry_exists(session) ? modified(session) : std::nullopt;
    const bool recording = is_regular_no_link(folder / kAutosaveRecordingName);
    // Decided and deleted while the lock is held.
    if (!saved) {
      std::move(*lock).remove_folder(folder);
      continue;
    }
    // An origin saved at the same time as the autosave or later supersedes it: autosaved 12:00 and
    // saved 12:05 is deleted, autosaved 12:10 is listed. A recording file keeps the folder
    // regardless, since its takes may not be in the saved session.
    if (origin_present && !recording) {
      if (auto origin_time = modified(*origin); origin_time && *saved <= *origin_time) {
        std::move(*lock).remove_folder(folder);
        continue;
      }
    }
    { AutosaveLock released = std::move(*lock); }
    AutosaveEntry entry;
    entry.folder = folder;
    entry.name = session_name_of(folder);
    entry.origin = std::move(origin);
    entry.saved = *saved;
    entry.recording = recording;
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const AutosaveEntry& a, const AutosaveEntry& b) { return a.saved > b.saved; });
  return out;
}

tl::expected<AutosaveRecovery, CommandError> recover_autosave(Engine& engine, const AutosaveEntry& entry) {
  // Held through the recovery and handed to the caller, so no other process
  // recovers or deletes the folder meanwhile.
  auto lock = AutosaveLock::acquire(entry.folder);
  if (!lock) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", display_path(entry.folder), lock.error())));

  const fs::path session_file = entry.folder / kAutosaveSessionName;
  // Relative source paths are read against the original session's place when there is one, not
  // against the autosave folder.
  const fs::path media_base = entry.origin ? *entry.origin : session_file;
  // Opening into a scratch engine leaves the caller's session as it was if the copy cannot be
  // opened.
  Engine scratch(model::default_session());
  auto opened = open_session_file(scratch, session_file, media_base);
  if (!opened) return tl::unexpected(opened.error());
  std::vector<std::string> notes = std::move(*opened);
  model::Session copy = scratch.session();

  std::optional<Recording> recording;
  // A missing or unreadable recording file does not stop the recovery; the session comes back
  // without extra takes.
  if (auto text = read_text_file_checked(entry.folder / kAutosaveRecordingName)) {
    if (auto parsed = parse_recording_file(*text)) recording = std::move(*parsed);
  }
  std::vector<Take> to_place;
  if (recording) {
    // Takes are accepted from two places only: the media folder beside the original session, and
    // the one under the autosave root named after the session. One that does not exist drops out,
    // and takes said to be in it are skipped.
    std::vector<fs::path> record_folders;
    std::optional<fs::path> beside_session;
    if (entry.origin && entry.origin->has_parent_path())
      beside_session = entry.origin->parent_path() / kAutosaveMediaFolder;
    const fs::path named = entry.folder.parent_path() / sanitize_file_name(entry.name) / kAutosaveMediaFolder;
    for (const fs::path& folder : take_absolute_path(beside_session, named))
      if (auto c = canonical_of(folder)) record_folders.push_back(*c);
    std::vector<fs::path> source_paths;
    const fs::path base_folder = media_base.parent_path();
    for (const auto& s : copy.sources) {
      const fs::path stored = platform::path_from_stored_text(s.path);
      if (auto c = canonical_of(stored.is_absolute() ? stored : base_folder / stored)) source_paths.push_back(*c);
    }
    for (const auto& take : recording->takes) {
      // Also rewrites the header on disk, so it has to run before the take is placed. A skipped
      // take becomes a note and does not fail the recovery.
      TakeCheck check = check_take(take, recording->rate, record_folders, source_paths);
      if (check.outcome == TakeOutcome::Place) to_place.push_back(take);
      if (check.outcome != TakeOutcome::Skipped) continue;
      const std::string shown = display_path(take.path);
      platform::log_warn(kLogTarget, fmt::format("recovery skipped the take {}: {}", shown, check.reason));
      notes.push_back(fmt::format("{}: {}", shown, check.reason));
    }
  }

  // The autosave made these paths absolute. Those within the session's folder become relative
  // again: with the session in "/m/Song", "/m/Song/x/a.wav" becomes "x/a.wav". Unsaved sources
  // live in the autosave folder and stay absolute.
  if (entry.origin && entry.origin->has_parent_path()) {
    const fs::path folder = entry.origin->parent_path();
    for (auto& s : copy.sources) {
      if (s.unsaved) continue;
      if (auto rel = relative_inside(platform::path_from_stored_text(s.path), folder)) s.path = *rel;
    }
  }
  copy.base_dir = entry.origin ? std::optional<fs::path>(entry.origin->parent_path()) : std::nullopt;

  // The caller's engine changes from here on, after the last error return.
  engine.load_session(model::default_session());
  engine.session_mut() = std::move(copy);
  // The path is the original's, not the autosave copy's; a session never saved gets none.
  engine.set_session_path(entry.origin);
  engine.set_document_name(std::nullopt);

  // Runs once the recovered session is in place, as the takes go into it. The result is dropped: a
  // failure here does not undo the recovery.
  if (recording && !to_place.empty())
    (void)finish_recorded_takes(engine, recording->start, to_place, recording->pass, recording->punch);
  return AutosaveRecovery{std::move(notes), std::move(*lock)};
}

}  // namespace ostrel::engine
