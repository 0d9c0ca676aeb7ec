/*
 * Opens a session handed over as bytes, either a zip bundle carrying its media or plain session
 * text. The archive is measured from its declared sizes, then unpacked whole into memory; the
 * session text is parsed, and each source is decoded from the entry whose name equals its stored
 * path. The engine is touched only at the end, so a refused bundle leaves the open session as it
 * was. Media that is absent or does not decode is reported and does not stop the opening, but
 * running out of the memory for audio does.
 */
#include "ostrel/engine/session_bundle.hpp"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "session_file/cp437.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/media_file.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

using Bytes = std::vector<std::uint8_t>;

CommandError bundle_error(std::string_view why) { return CommandError::failed(fmt::format("bundle: {}", why)); }

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool is_zip(std::span<const std::uint8_t> b) {
  // This is the signature of a first local file entry. An archive without entries starts
  // differently, so it is handled as session text.
  return b.size() >= 4 && b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04;
}

// A top-level entry whose file name has the extension "ostp".
bool is_session_entry(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  // The match is case-sensitive and needs a name before the dot, so "a.ostp" counts while ".ostp"
  // and "a.OSTP" do not.
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "ostp";
}

// Looks at the last component only: "a.b/c" has no extension and neither has ".wav", while "take."
// yields an empty one.
std::optional<std::string> extension_of(std::string_view stored) {
  std::size_t cut = stored.find_last_of('/');
  std::string_view file = cut == std::string_view::npos ? stored : stored.substr(cut + 1);
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file == "..") return std::nullopt;
  return std::string(file.substr(dot + 1));
}

// Reads one entry completely: the library checks the CRC when the end is
// reached, and data beyond the declared size is refused. The buffer grows with
// the data, so a size that is only declared costs nothing.
tl::expected<Bytes, std::string> read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t declared) {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return tl::unexpected(std::string(zip_strerror(archive)));
  constexpr zip_uint64_t kChunk = 1 << 20;
  Bytes out;
  for (;;) {
    // Asks for one byte more than is still due, so surplus data shows up. With 10 bytes declared
    // the first read asks for 11: getting 10 leads to a final read that returns 0, getting 11 is
    // refused. The subtraction cannot wrap because out never passes declared at this point.
    const zip_uint64_t want = std::min(kChunk, declared - out.size() + 1);
    const std::size_t at = out.size();
    out.resize(at + want);
    zip_int64_t n = zip_fread(file.get(), out.data() + at, want);
    if (n < 0) return tl::unexpected(std::string(zip_file_strerror(file.get())));
    // Trims the buffer to what was really read, which keeps out.size() a true count for the checks
    // below.
    out.resize(at + static_cast<std::size_t>(n));
    if (out.size() > declared) return tl::unexpected(std::string("the data is longer than declared"));
    if (n == 0) break;
  }
  if (out.size() < declared) return tl::unexpected(std::string("the data is shorter than declared"));
  return out;
}

struct Contents {
  std::string session_text;
  std::map<std::string, Bytes> entries;
  // The memory for audio that the entries' bytes take while they are held.
  platform::AudioMemoryHold hold;
};

// One file entry of the archive as its central directory declares it.
struct DeclaredEntry {
  zip_uint64_t index = 0;
  std::string name;
  zip_uint64_t size = 0;
  bool session = false;
};

tl::expected<Contents, CommandError> read_bundle(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero means the library does not free the buffer. The bytes stay the caller's and must
  // outlive the archive, which is closed before this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(bundle_error(why));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    // An open archive takes over the source, but a failed open leaves it with the caller, so it is
    // freed only on this path.
    zip_source_free(source);
    return tl::unexpected(bundle_error(why));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return tl::unexpected(bundle_error(zip_strerror(archive.get())));
  if (static_cast<std::uint64_t>(count) > kBundleMaxEntries) return tl::unexpected(bundle_error("too many files"));

  // The declared sizes first: every entry is measured against the limits and
  // the memory for audio before any is extracted.
  std::vector<DeclaredEntry> declared;
  bool have_session = false;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Asks for the name's raw bytes, so that the choice between UTF-8 and code page 437 is made
    // below and not by the library.
    if (zip_stat_index(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return tl::unexpected(bundle_error(zip_strerror(archive.get())));
    }
    const std::string_view raw(st.name);
    // Folder entries carry no data and are left out of the total.
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
    std::string name = platform::is_valid_utf8(raw) ? std::string(raw) : cp437_to_utf8(raw);
    // The saturating sum stays at its maximum instead of wrapping, so huge declared sizes cannot
    // add up to a small total that passes the limit.
    total = platform::sat_add(total, std::uint64_t(st.size));
    if (total > kBundleMaxBytes) return tl::unexpected(bundle_error("too large"));
    // Only the first matching entry is the session; a later ".ostp" at the top level is kept as an
    // ordinary entry.
    const bool session_entry = !have_session && is_session_entry(name);
    if (session_entry && st.size > kMaxSessionFileBytes)
      return tl::unexpected(bundle_error(fmt::format("{}: {}", name, kSessionFileTooLarge)));
    have_session = have_session || session_entry;
    declared.push_back(DeclaredEntry{zip_uint64_t(i), std::move(name), st.size, session_entry});
  }

  Contents out;
  if (auto r = out.hold.grow_to(total); !r)
    return tl::unexpected(
        bundle_error(platform::memory_refusal_text("its content", r.error()) + std::string(kOpenSessionStillCounted)));
  for (DeclaredEntry& entry : declared) {
    auto data = read_entry(archive.get(), entry.index, entry.size);
    if (!data) return tl::unexpected(bundle_error(fmt::format("{}: {}", entry.name, data.error())));
    if (entry.session) {
      std::string text(data->begin(), data->end());
      if (!platform::is_valid_utf8(text)) return tl::unexpected(bundle_error(fmt::format("{} is not text", entry.name)));
      out.session_text = std::move(text);
    } else {
      // When two entries share a name, the later one replaces the earlier.
      out.entries[std::move(entry.name)] = std::move(*data);
    }
  }
  if (!have_session) return tl::unexpected(bundle_error("no .ostp session inside"));
  return out;
}

// Builds the display name from the stem: "dir/Song.ostp" becomes "Song.ostpz", and a name without
// a usable stem becomes "Untitled.ostpz".
std::string document_name_of(std::string_view name) {
  const fs::path p{std::string(name)};
  std::string stem = p.has_filename() ? p.stem().native() : std::string();
  if (stem.empty() || stem == ".." || !platform::is_valid_utf8(stem)) stem = "Untitled";
  return fmt::format("{}.ostpz", sanitize_file_name(stem));
}

}  // namespace

bool is_session_bundle_name(std::string_view path) {
  constexpr std::string_view kExtension = ".ostpz";
  if (path.size() < kExtension.size()) return false;
  const std::string_view end = path.substr(path.size() - kExtension.size());
  // Only the path's characters are lowered, as the extension is already in lower case;
  // "Song.OSTPZ" matches.
  return std::equal(end.begin(), end.end(), kExtension.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

tl::expected<BundleFile, CommandError> read_session_bundle_file(const fs::path& path) {
  auto source = open_media_file_checked(path);
  if (!source) return tl::unexpected(source.error());
  const std::uint64_t size = (*source)->len();
  if (size > kBundleMaxFileBytes)
    return tl::unexpected(CommandError::failed(fmt::format("{}: bundle: too large", display_path(path))));
  BundleFile out;
  // The memory is claimed by the file's length before anything is read, and the hold is returned
  // together with the bytes so the claim lasts as long as they do.
  if (auto r = out.hold.grow_to(size); !r)
    return tl::unexpected(CommandError::failed(platform::memory_refusal_text(display_path(path), r.error()) +
                                               std::string(kOpenSessionStillCounted)));
  auto bytes = read_whole_source(**source, path);
  if (!bytes) return tl::unexpected(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

tl::expected<std::vector<std::string>, CommandError> open_session_bundle(Engine& engine, std::string_view name,
                                                                         std::span<const std::uint8_t> bytes) {
  Contents contents;
  if (!is_zip(bytes)) {
    if (bytes.size() > kMaxSessionFileBytes)
      return tl::unexpected(CommandError::failed(fmt::format("{}: {}", name, kSessionFileTooLarge)));
    // Plain text brings no entries, so every source path it names ends up in the missing list.
    contents.session_text.assign(bytes.begin(), bytes.end());
    if (!platform::is_valid_utf8(contents.session_text)) {
      return tl::unexpected(CommandError::failed(fmt::format("{}: not a Ostrel session", name)));
    }
  } else {
    auto read = read_bundle(bytes);
    if (!read) return tl::unexpected(read.error());
    contents = std::move(*read);
  }

  auto parsed = model::session_from_json(contents.session_text);
  if (!parsed) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", name, parsed.error().display())));
  model::Session session = std::move(*parsed);

  std::vector<std::string> missing;
  // Sources may share a path. Its entry is erased after the first decode, so a second source must
  // find its audio here or it would be reported missing. A null value keeps a failed path from
  // being reported twice.
  std::map<std::string, model::SharedSourceAudio> loaded;  // null: the path failed
  for (const auto& source : session.sources) {
    if (auto it = loaded.find(source.path); it != loaded.end()) {
      if (it->second) session.source_audio[source.id] = it->second;
      continue;
    }
    auto entry = contents.entries.find(source.path);
    if (entry == contents.entries.end()) {
      missing.push_back(source.path);
      loaded.emplace(source.path, nullptr);
      continue;
    }
    auto ext = extension_of(source.path);
    std::optional<std::string_view> hint;
    // The hint only points into ext, which therefore has to live until the decode call is over.
    if (ext && platform::is_valid_utf8(*ext)) hint = *ext;
    auto audio = load_source_audio(entry->second, hint, session.sample_rate, source.path);
    // The member's bytes are done with: freed, they count no more, so each
    // member's audio counts once beside what is still to be decoded.
    contents.hold.set(contents.hold.bytes() - std::min<std::uint64_t>(contents.hold.bytes(), entry->second.size()));
    // Erased only after its size has been taken off the hold: with 100 bytes held and an entry of
    // 30, the hold drops to 70. The iterator must not be used after this.
    contents.entries.erase(entry);
    if (audio) {
      session.source_audio[source.id] = *audio;
      loaded.emplace(source.path, *audio);
    } else if (audio.error().over_memory) {
      return tl::unexpected(
          CommandError::failed(fmt::format("{}: {}{}", name, audio.error().text, kOpenSessionStillCounted)));
    } else {
      missing.push_back(fmt::format("{}: {}", source.path, audio.error().text));
      loaded.emplace(source.path, nullptr);
    }
  }
  // Bundles carry no movies.
  for (const auto& video : session.videos) missing.push_back(video.path);

  // Every return with an error lies above this call, so the engine never receives a half-read
  // session.
  engine.load_session(std::move(session));
  // The bundle cannot be saved back: the session has no path until a save
  // names one, and only the name is kept for display.
  engine.set_session_path(std::nullopt);
  engine.set_document_name(document_name_of(name));
  for (const auto& m : missing) engine.notice(fmt::format("missing media: {}", m));
  return missing;
}

}  // namespace ostrel::engine
