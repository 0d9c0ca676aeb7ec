/*
 * Keeps one process-wide table from decoded audio to the stamps of the files noted as holding it,
 * and compares a fresh stat result against those stamps. Both public functions hold the same mutex
 * for their whole run. The table has only weak pointers, so it does not keep audio alive.
 */
#include "session_file/media_stamps.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::engine {

namespace {

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec modified {};

  static Stamp of(const struct stat& st) { return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool same_file(const Stamp& o) const { return dev == o.dev && ino == o.ino; }
  bool unchanged(const Stamp& o) const {
    return same_file(o) && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

struct Noted {
  std::weak_ptr<const model::SourceAudio> audio;  // tells a reused address apart
  std::vector<Stamp> files;
};

// Sessions are opened on worker threads and saved on the UI thread.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::map<const model::SourceAudio*, Noted>& table() {
  static std::map<const model::SourceAudio*, Noted> t;
  return t;
}

}  // namespace

void note_file_holds(const model::SharedSourceAudio& audio, const struct stat& st) {
  if (!audio) return;
  std::lock_guard guard(lock());
  auto& t = table();
  // Audio no session holds any more takes its notes with it.
  std::erase_if(t, [](const auto& entry) { return entry.second.audio.expired(); });
  Noted& noted = t[audio.get()];
  // A new entry has an empty weak pointer and so differs from the audio too; this fills it in, and
  // also resets an entry left by other audio at the same address.
  if (noted.audio.lock() != audio) noted = Noted{audio, {}};
  const Stamp now = Stamp::of(st);
  // Keeps one stamp per file, so an older size or time cannot match later.
  std::erase_if(noted.files, [&](const Stamp& s) { return s.same_file(now); });
  noted.files.push_back(now);
}

FileHolds file_holds(const model::SharedSourceAudio& audio, const struct stat& st) {
  if (!audio) return FileHolds::Unknown;
  std::lock_guard guard(lock());
  const auto& t = table();
  const auto it = t.find(audio.get());
  // Comparing the owner as well as the address keeps new audio from inheriting the notes of freed
  // audio.
  if (it == t.end() || it->second.audio.lock() != audio || it->second.files.empty()) return FileHolds::Unknown;
  const Stamp now = Stamp::of(st);
  const bool as_noted = std::any_of(it->second.files.begin(), it->second.files.end(),
                                    [&](const Stamp& s) { return s.unchanged(now); });
  return as_noted ? FileHolds::AsNoted : FileHolds::Changed;
}

}  // namespace ostrel::engine
