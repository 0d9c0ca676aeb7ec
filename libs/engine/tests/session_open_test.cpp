/*
 * Opens session files from disk and checks how their media are found, what is reported missing and
 * which files are refused. Each test builds a folder with a session and its media, opens it in a
 * fresh engine, and compares the loaded audio, stored paths, notices and error texts with what the
 * folder holds. `open_session_file` takes two paths, the file to read and the one the session
 * belongs to, and these tests pass the same for both. Refused files must leave the engine's
 * snapshot as it was. The last test uses the load cache directly, without an engine.
 */
#include "ostrel/engine/session_open.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace session_open_test {
namespace {

namespace fs = std::filesystem;
using ostrel::test::TempDir;

// The rate is a parameter so that a test can choose audio that needs converting to the session's
// 48 kHz or audio that already matches it.
std::vector<std::uint8_t> wav_of(std::size_t frames, std::uint32_t rate) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  a.channels.emplace_back(frames, 0.25f);
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  return *audio_io::encode_audio_file(a, o);
}

model::Source source(std::uint64_t id, std::string path) {
  model::Source s;
  s.id = id;
  s.name = "s" + std::to_string(id);
  s.path = std::move(path);
  return s;
}

model::VideoSource movie(std::uint64_t id, std::string path) {
  model::VideoSource v;
  v.id = id;
  v.name = "m" + std::to_string(id);
  v.path = std::move(path);
  return v;
}

// Takes the session by value, so raising `next_id` does not touch the caller's copy. 100 lies
// above every id these tests hand out.
void write_session(const fs::path& file, model::Session s) {
  s.next_id = 100;
  test::write_text(file, *model::session_to_json(s));
}

TEST(SessionOpen, SourcesLoadOnceAndMissingMediaAreListed) {
  TempDir dir;
  fs::create_directories(dir / "Elsewhere/Audio Files");
  test::write_bytes(dir / "Elsewhere/Audio Files/a.wav", wav_of(441, 44100));
  // A RIFF header whose form type is not WAVE: the file exists and can be read, but it does not
  // decode, which is a different failure from an absent file.
  test::write_bytes(dir / "Elsewhere/bad.wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'J', 'U', 'N', 'K'});
  model::Session s = model::default_session();
  // Sources 1 and 2 spell the same file in two ways. The other three each fail for a reason of
  // their own: absent, undecodable, and an address instead of a local path.
  s.sources = {source(1, "Audio Files/a.wav"), source(2, "./Audio Files/a.wav"), source(3, "gone.wav"),
               source(4, "bad.wav"), source(5, "ftp://host/x.wav")};
  write_session(dir / "Elsewhere/Song.ostp", s);

  Engine engine(model::default_session());
  engine.session_mut().comments = "previous";
  auto missing = open_session_file(engine, dir / "Elsewhere/Song.ostp", dir / "Elsewhere/Song.ostp");
  ASSERT_TRUE(missing) << missing.error().text();
  const auto& opened = engine.session();
  ASSERT_EQ(opened.source_audio.size(), 2u);
  EXPECT_EQ(opened.source_audio.at(1), opened.source_audio.at(2));  // one decode, one shared object
  EXPECT_EQ(opened.source_audio.at(1)->audio.sample_rate, 48000u);
  EXPECT_EQ(opened.source_audio.at(1)->audio.frames(), 480u);
  EXPECT_EQ(opened.sources[1].path, "./Audio Files/a.wav");  // stored paths never change
  ASSERT_EQ(missing->size(), 3u);
  // The three entries differ in form. An absent file is listed by its full path alone, an
  // undecodable one adds the reason, and the address stays as stored because it is not resolved
  // against the folder.
  EXPECT_EQ((*missing)[0], (dir / "Elsewhere/gone.wav").string());
  EXPECT_TRUE((*missing)[1].starts_with((dir / "Elsewhere/bad.wav").string() + ": ")) << (*missing)[1];
  EXPECT_TRUE((*missing)[2].starts_with("ftp://host/x.wav: not opened: ")) << (*missing)[2];
  ASSERT_EQ(engine.notices().size(), 3u);
  EXPECT_EQ(engine.notices()[0], "missing media: " + (*missing)[0]);
  EXPECT_EQ(engine.session_path(), dir / "Elsewhere/Song.ostp");
  EXPECT_EQ(opened.base_dir, dir / "Elsewhere");
  // Opening is not an edit: the new session starts clean and with nothing to undo, even though
  // some media are missing.
  EXPECT_FALSE(engine.is_dirty());
  EXPECT_TRUE(engine.undo_stack().empty());
}

TEST(SessionOpen, MoviesAreFoundByNameBesideTheSession) {
  TempDir dir;
  fs::create_directories(dir / "S/Video Files");
  test::write_text(dir / "S/beside.mov", "movie");
  test::write_text(dir / "S/Video Files/inside.mp4", "movie");
  test::write_text(dir / "S/there.mp4", "movie");
  model::Session s = model::default_session();
  // The first two paths come from another place, one in Windows form, and can be found only by
  // their last component, beside the session or in `Video Files`. The third is relative, and the
  // last two are nowhere to be found.
  s.videos = {movie(1, "/old/place/beside.mov"), movie(2, "C:\\Media\\inside.mp4"), movie(3, "there.mp4"),
              movie(4, "/old/place/lost.mp4"), movie(5, "smb://server/lost.mp4")};
  write_session(dir / "S/Song.ostp", s);

  Engine engine(model::default_session());
  auto missing = open_session_file(engine, dir / "S/Song.ostp", dir / "S/Song.ostp");
  ASSERT_TRUE(missing) << missing.error().text();
  const auto& v = engine.session().videos;
  // Unlike audio sources, a movie that is found has its path replaced in memory by the place where
  // it was found. One that is not found keeps the stored path.
  EXPECT_EQ(v[0].path, (dir / "S/beside.mov").string());
  EXPECT_EQ(v[1].path, (dir / "S/Video Files/inside.mp4").string());
  EXPECT_EQ(v[2].path, (dir / "S/there.mp4").string());
  EXPECT_EQ(v[3].path, "/old/place/lost.mp4");
  // Only the address gets an offline reason; a plain missing file has none, so its entry in the
  // list below ends without one.
  EXPECT_FALSE(v[3].offline);
  ASSERT_TRUE(v[4].offline);
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0], "/old/place/lost.mp4 (video)");
  EXPECT_EQ((*missing)[1], "smb://server/lost.mp4 (video): " + *v[4].offline);
  // Why a movie is offline describes this computer, not the session.
  EXPECT_EQ(model::session_to_json(engine.session())->find(*v[4].offline), std::string::npos);
  // Replacing the movie paths does not count as a change by the user.
  EXPECT_FALSE(engine.is_dirty());
}

TEST(SessionOpen, UnreadableFilesLeaveTheEngineAlone) {
  TempDir dir;
  // Each file fails at a different step: bytes that are not UTF-8, text that is not JSON, and
  // valid JSON with a format version that is too new. `absent.ostp` in the loop is never created.
  test::write_text(dir / "latin1.ostp", "{\"name\": \"caf\xE9\"}");
  test::write_text(dir / "prose.ostp", "not json at all");
  test::write_text(dir / "future.ostp", "{\"format_version\": 9}");
  Engine engine(model::default_session());
  engine.session_mut().comments = "kept";
  engine.set_session_path(dir / "previous.ostp");
  auto snapshot = engine.snapshot();
  for (const char* name : {"latin1.ostp", "prose.ostp", "future.ostp", "absent.ostp"}) {
    auto r = open_session_file(engine, dir / name, dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Failed) << name;
    EXPECT_EQ(engine.snapshot(), snapshot) << name;
    EXPECT_EQ(engine.session_path(), dir / "previous.ostp");
  }
  EXPECT_TRUE(open_session_file(engine, dir / "prose.ostp", dir / "prose.ostp")
                  .error()
                  .text()
                  .starts_with("not a Ostrel session: "));
  EXPECT_EQ(open_session_file(engine, dir / "future.ostp", dir / "future.ostp").error().text(),
            "session file version 9 is newer than this Ostrel supports");
}

// A file of the given size that takes no disk space (a hole).
fs::path sparse_file(const fs::path& path, std::uint64_t size) {
  test::write_text(path, "");
  fs::resize_file(path, size);
  return path;
}

// A 296 MB session file was once read and parsed whole (20 s, 2.4 GB of
// memory); a file over the limit is refused before any of it is read.
TEST(SessionOpen, SessionFilesOverTheLimitAreRefusedBeforeReading) {
  TempDir dir;
  // One byte over is the smallest size that must be refused. As the file is a hole that reads as
  // zeros, an open that did parse it would give another error text.
  const fs::path huge = sparse_file(dir / "Huge.ostp", kMaxSessionFileBytes + 1);
  const std::string refused = huge.string() + ": session file is larger than 256 MiB";
  Engine engine(model::default_session());
  engine.session_mut().comments = "kept";
  const auto snapshot = engine.snapshot();
  auto opened = open_session_file(engine, huge, huge);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), refused);
  // The import command must apply the same limit with the same message, since it reads session
  // files too.
  auto imported = engine.execute("file.import_session_data", Json{{"path", huge.string()}});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), refused);
  EXPECT_EQ(engine.snapshot(), snapshot);

  // A plain session under a bundle's name, given as its bytes (mapped, not
  // read), and a bundle file beyond what its entries may hold.
  const int fd = ::open(huge.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::size_t size = kMaxSessionFileBytes + 1;
  // The mapping stays valid after the descriptor is closed, and its pages are loaded only when
  // touched, so a span of this size costs almost no memory as long as the size is checked first.
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(bytes, MAP_FAILED);
  // Zeros do not look like a ZIP, so the bytes are taken for a plain session and meet the session
  // limit, in spite of the bundle extension. They are unmapped before the assertions, because a
  // failed ASSERT leaves the function at once.
  auto bundle = open_session_bundle(engine, "Huge.ostpz", {static_cast<const std::uint8_t*>(bytes), size});
  ::munmap(bytes, size);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text(), "Huge.ostpz: session file is larger than 256 MiB");
  const fs::path archive = sparse_file(dir / "Huge.ostpz", kBundleMaxFileBytes + 1);
  auto read = read_session_bundle_file(archive);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), archive.string() + ": bundle: too large");
  EXPECT_EQ(engine.snapshot(), snapshot);
}

TEST(SessionOpen, TheLoadCacheKeysCanonicalPaths) {
  TempDir dir;
  test::write_bytes(dir / "a.wav", wav_of(480, 48000));
  // The link points back to the folder that contains it, so `link/a.wav` and `a.wav` are one file
  // under two names. Keyed by the path as written, the cache would decode it twice and hold two
  // entries.
  fs::create_directory_symlink(dir.path(), dir / "link");
  LoadCache cache;
  auto first = load_source_audio_cached(cache, dir / "a.wav", 48000);
  auto second = load_source_audio_cached(cache, dir / "link/a.wav", 48000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(absolute_path_or_self(dir / "link/a.wav"), dir / "a.wav");
  // A path that does not exist cannot be resolved and comes back unchanged, still relative.
  EXPECT_EQ(absolute_path_or_self("no/such/file"), fs::path("no/such/file"));
}

}  // namespace
}  // namespace session_open_test
}  // namespace ostrel::engine
