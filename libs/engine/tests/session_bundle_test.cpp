/*
 * Opens sessions from in-memory bytes, ZIP bundles and plain session text alike, and checks the
 * resulting engine state, the list of missing media and the error texts. A typical test writes a
 * session and short WAV files into a temporary folder, has Python's zipfile pack them, and hands
 * the bytes to `open_session_bundle`. Some tests then alter the finished archive at fixed header
 * offsets to get damage or false sizes that zipfile would not write itself. After a refused open
 * the tests look at the engine again, because a failure must leave the previous session in place.
 */
#include "ostrel/engine/session_bundle.hpp"

#include <gtest/gtest.h>

#include "session_file/cp437.hpp"
#include "audio_memory_room.hpp"
#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/child_watch.hpp"

namespace ostrel::engine {
namespace session_bundle_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

// The do/while wrapper makes the macro a single statement that takes a semicolon, so it also works
// after an `if` without braces.
#define REQUIRE_PYTHON()                                                                        \
  do {                                                                                          \
    if (!ostrel::test::have_python_modules("zipfile")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3"); \
  } while (0)

// One channel at 44.1 kHz, every sample at `level`, encoded as 16-bit WAV. The rate differs from
// the session's 48 kHz, so frame counts after opening show that a conversion took place: 441
// frames become 480.
std::vector<std::uint8_t> wav_of(std::size_t frames, float level) {
  audio_io::DecodedAudio a;
  a.sample_rate = 44100;
  a.channels.emplace_back(frames, level);
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  return *audio_io::encode_audio_file(a, o);
}

// Ids run from 1 through the sources and on through the videos without a gap, and `next_id` is the
// first one unused: two paths and one video give ids 1, 2 and 3, and `next_id` 4. Tests look audio
// up by these ids, so the order of `paths` matters.
std::string session_text(const std::vector<std::string>& paths, const std::vector<std::string>& videos = {},
                         std::string name = "Inside") {
  model::Session s = model::default_session();
  s.name = std::move(name);
  std::uint64_t id = 1;
  for (const auto& p : paths) {
    model::Source src;
    src.id = id++;
    src.name = "s" + std::to_string(src.id);
    src.path = p;
    // Only the first source carries the flag, which lets a test see that it survives the trip
    // through JSON and the open.
    src.unsaved = src.id == 1;
    s.sources.push_back(src);
  }
  for (const auto& v : videos) {
    model::VideoSource m;
    m.id = id++;
    m.name = "m";
    m.path = v;
    s.videos.push_back(m);
  }
  s.next_id = id;
  return *model::session_to_json(s);
}

// Builds a ZIP with Python's zipfile. `entries` are Python statements run
// with `z` open for writing and the helper `put(name, path, deflate)`.
std::vector<std::uint8_t> make_zip(const TempDir& dir, const std::string& entries, const std::string& after = "") {
  // Each call writes the same file name in mode 'w', so a second archive in one test replaces the
  // first on disk; the returned bytes are what a test keeps.
  const fs::path out = dir / "bundle.ostpz";
  const std::string script = "import zipfile\n"
                             "out = " + shell_quote(out.string()) + "\n"
                             "z = zipfile.ZipFile(out, 'w')\n"
                             "def put(name, path, deflate=False):\n"
                             "    z.write(path, name, zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED)\n" +
                             entries + "\nz.close()\n" + after;
  // A failed script is recorded without stopping here, since a function that returns a value
  // cannot use the ASSERT macros.
  EXPECT_TRUE(python(script));
  return test::read_bytes(out);
}

struct Files {
  fs::path session, a, b;
};

// `a` and `b` have different lengths, 441 and 882 frames, so that a mix-up of the two shows in the
// frame counts.
Files write_inputs(const TempDir& dir, const std::string& text) {
  Files f{dir / "in.ostp", dir / "a.wav", dir / "b.wav"};
  test::write_text(f.session, text);
  test::write_bytes(f.a, wav_of(441, 0.25f));
  test::write_bytes(f.b, wav_of(882, 0.5f));
  return f;
}

TEST(SessionBundle, OpensFromMemoryWithItsAudio) {
  REQUIRE_PYTHON();
  TempDir dir;
  // Ids 1 and 3 name the same entry. Ids 4 and 5 differ from a real entry only in letter case or
  // in the slash, and 6 and 7 both name a file that is absent. The movie gets id 8.
  auto f = write_inputs(dir, session_text({"Audio Files/a.wav", "Audio Files/b.wav", "Audio Files/a.wav",
                                           "audio files/b.wav", "Audio Files\\b.wav", "gone.wav", "gone.wav"},
                                          {"Video Files/m.mov"}));
  // The archive also has a bare folder entry, which must not be taken for media, and one deflated
  // file beside a stored one, so both ways of reading an entry are used.
  auto bytes = make_zip(dir, "z.writestr('Audio Files/', '')\n"
                             "put('Song.ostp', " + shell_quote(f.session.string()) + ")\n"
                             "put('Audio Files/a.wav', " + shell_quote(f.a.string()) + ")\n"
                             "put('Audio Files/b.wav', " + shell_quote(f.b.string()) + ", True)\n");
  Engine engine(model::default_session());
  // A path left from an earlier session has to be cleared by the open; without it the check for no
  // path below would prove nothing.
  engine.set_session_path(dir / "previous.ostp");
  auto missing = open_session_bundle(engine, (dir / "My Bundle.ostpz").string(), bytes);
  ASSERT_TRUE(missing) << missing.error().text();
  const model::Session& s = engine.session();
  EXPECT_EQ(s.name, "Inside");
  ASSERT_EQ(s.source_audio.size(), 3u);
  // Equal paths share one audio object, so the entry is decoded once for both sources.
  EXPECT_EQ(s.source_audio.at(1), s.source_audio.at(3));
  // 441 frames at 44.1 kHz are 441 x 48000 / 44100 = 480 at the session rate; the 882 frames of
  // the other file give 960.
  EXPECT_EQ(s.source_audio.at(1)->audio.frames(), 480u);
  EXPECT_EQ(s.source_audio.at(2)->audio.frames(), 960u);
  // Entry names are matched exactly, so the wrong case and the backslash both count as missing.
  // `gone.wav` is listed once although two sources use it, which gives four names and four
  // notices.
  EXPECT_EQ(*missing, (std::vector<std::string>{"audio files/b.wav", "Audio Files\\b.wav", "gone.wav",
                                                "Video Files/m.mov"}));
  EXPECT_EQ(engine.notices().size(), 4u);
  EXPECT_EQ(engine.notices().back(), "missing media: Video Files/m.mov");
  EXPECT_FALSE(s.base_dir);
  EXPECT_TRUE(s.sources[0].unsaved);
  EXPECT_EQ(s.sources[0].path, "Audio Files/a.wav");
  // The bundle cannot be saved back: no path, only a name to show.
  EXPECT_FALSE(engine.session_path());
  EXPECT_EQ(engine.document_name(), "My Bundle.ostpz");

  // Saving writes every source's audio beside the new file.
  auto written = engine.save_to_path(dir / "saved/Song.ostp");
  ASSERT_TRUE(written) << written.error().text();
  // Three sources have audio, but ids 1 and 3 share one object, so two files are written.
  EXPECT_EQ(*written, 2u);
  // Once the session has a path of its own, the name borrowed from the bundle is dropped.
  EXPECT_FALSE(engine.document_name());
  Engine reopened(model::default_session());
  auto again = open_session_file(reopened, dir / "saved/Song.ostp", dir / "saved/Song.ostp");
  ASSERT_TRUE(again);
  EXPECT_EQ(reopened.session().source_audio.size(), 3u);
  EXPECT_EQ(again->size(), 5u);  // four sources (one per source) and the movie
}

// Mended: `session.open` read a bundle as session text ("invalid utf-8
// sequence ..."); it opens it from its bytes as the Open dialog, a drop and
// the command line do.
TEST(SessionBundle, SessionOpenOpensABundleAsTheDialogDoes) {
  REQUIRE_PYTHON();
  TempDir dir;
  auto f = write_inputs(dir, session_text({"Audio Files/a.wav", "gone.wav"}));
  auto bytes = make_zip(dir, "put('Song.ostp', " + shell_quote(f.session.string()) + ")\n"
                             "put('Audio Files/a.wav', " + shell_quote(f.a.string()) + ")\n");
  // The upper-case extension shows that a bundle is recognised whatever the case of its suffix;
  // the document name below comes back with it in lower case.
  const fs::path bundle = dir / "Take Away.OSTPZ";
  test::write_bytes(bundle, bytes);
  Engine engine(model::default_session());
  engine.set_session_path(dir / "previous.ostp");
  auto r = engine.execute("session.open", {{"path", bundle.string()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"name", "Inside"}, {"tracks", engine.session().tracks.size()}, {"missing", {"gone.wav"}}}));
  EXPECT_EQ(engine.session().source_audio.size(), 1u);
  EXPECT_FALSE(engine.session_path());
  EXPECT_EQ(engine.document_name(), "Take Away.ostpz");
  EXPECT_EQ(engine.notices().back(), "missing media: gone.wav");

  // A damaged bundle fails as a bundle, and the session stays.
  test::write_text(dir / "broken.ostpz", "PK\x03\x04 not an archive");
  auto broken = engine.execute("session.open", {{"path", (dir / "broken.ostpz").string()}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("bundle: ")) << broken.error().text();
  EXPECT_EQ(engine.session().name, "Inside");
}

TEST(SessionBundle, ArchiveFormsAndSessionEntries) {
  REQUIRE_PYTHON();
  TempDir dir;
  // The session stores the name as UTF-8, where C3 84 is the letter Ä, while the archive below
  // holds the same letter as the single code page 437 byte 8E.
  auto f = write_inputs(dir, session_text({"Audio Files/\xC3\x84.wav", "b.wav"}));
  test::write_text(dir / "other.ostp", session_text({}, {}, "Second"));
  const std::string session = shell_quote(f.session.string());
  // zipfile would write a non-ASCII name as UTF-8 and set the flag that says so. Overriding this
  // internal hook writes code page 437 bytes and leaves the flag unset, so the reader has to
  // convert the name itself.
  const std::string cp437_info =
      "class Cp437(zipfile.ZipInfo):\n"
      "    def _encodeFilenameFlags(self):\n"
      "        return self.filename.encode('cp437'), self.flag_bits\n";

  // ZIP64 records, a CP437 name, and two top-level sessions (the first wins).
  auto zip64 = make_zip(dir, cp437_info +
                                 "z.write(" + session + ", 'Song.ostp')\n"
                                 "z.write(" + shell_quote((dir / "other.ostp").string()) + ", 'Other.ostp')\n"
                                 "info = Cp437('Audio Files/\\u00c4.wav')\n"
                                 "with z.open(info, 'w', force_zip64=True) as w: w.write(open(" +
                                 shell_quote(f.a.string()) + ", 'rb').read())\n"
                                 "with z.open('b.wav', 'w', force_zip64=True) as w: w.write(open(" +
                                 shell_quote(f.b.string()) + ", 'rb').read())\n");
  // Confirms that the archive really has the raw 8E byte; if zipfile stopped calling the hook, the
  // test would otherwise pass without covering the conversion.
  ASSERT_NE(std::string(zip64.begin(), zip64.end()).find("Audio Files/\x8E"), std::string::npos);
  Engine engine(model::default_session());
  auto missing = open_session_bundle(engine, "x.ostpz", zip64);
  ASSERT_TRUE(missing) << missing.error().text();
  // The streamed `front()` is evaluated only when the expectation fails, so it is never called on
  // an empty list.
  EXPECT_TRUE(missing->empty()) << missing->front();
  EXPECT_EQ(engine.session().name, "Inside");
  EXPECT_EQ(engine.session().source_audio.size(), 2u);

  // Neither entry counts as the session: one lies in a subfolder, and the other has an upper-case
  // suffix, which is not accepted inside the archive although it is for the bundle's own name.
  auto nested = make_zip(dir, "z.write(" + session + ", 'sub/Song.ostp')\nz.write(" + session + ", 'Song.OSTP')\n");
  auto refused = open_session_bundle(engine, "x.ostpz", nested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "bundle: no .ostp session inside");
  EXPECT_EQ(engine.session().name, "Inside");

  // A lone E9 byte is not valid UTF-8, so the entry is refused before any JSON parsing. The next
  // case is valid text but not JSON, and its error starts with the bundle's name instead of
  // `bundle:`.
  auto latin = make_zip(dir, "z.writestr('Song.ostp', b'{\"name\": \"caf\\xe9\"}')\n");
  EXPECT_EQ(open_session_bundle(engine, "x.ostpz", latin).error().text(), "bundle: Song.ostp is not text");
  auto prose = make_zip(dir, "z.writestr('Song.ostp', 'prose')\n");
  EXPECT_TRUE(open_session_bundle(engine, "x.ostpz", prose).error().text().starts_with("x.ostpz: not a Ostrel session: "));
}

TEST(SessionBundle, DamagedAndOversizedArchives) {
  REQUIRE_PYTHON();
  TempDir dir;
  auto f = write_inputs(dir, session_text({"a.wav"}));
  const std::string session = shell_quote(f.session.string());
  Engine engine(model::default_session());
  auto before = engine.snapshot();
  // Every call also checks that the engine still equals `before`, so it suits only archives that
  // are expected to fail. `before` is captured by reference and can be moved forward later.
  auto text_of = [&](const std::vector<std::uint8_t>& bytes) {
    auto r = open_session_bundle(engine, "b.ostpz", bytes);
    EXPECT_EQ(engine.snapshot(), before);
    return r ? std::string("opened") : r.error().text();
  };

  // One stored data byte flipped: the CRC check fails at the end of the data.
  auto crc = make_zip(dir, "put('Song.ostp', " + session + ")\nput('a.wav', " + shell_quote(f.a.string()) + ")\n",
                      "data = bytearray(open(out, 'rb').read())\n"
                      "at = data.rfind(b'data') + 100\n"
                      "data[at] ^= 0xFF\n"
                      "open(out, 'wb').write(data)\n");
  EXPECT_EQ(text_of(crc), "bundle: a.wav: CRC error");

  // A central directory that declares 1.5 GiB for a small entry.
  auto large = make_zip(dir, "put('Song.ostp', " + session + ")\nput('a.wav', " + shell_quote(f.a.string()) + ")\n",
                        "import struct\n"
                        "data = bytearray(open(out, 'rb').read())\n"
                        "at = data.rfind(b'PK\\x01\\x02')\n"
                        "data[at + 24:at + 28] = struct.pack('<I', 1536 * 1024 * 1024)\n"
                        "open(out, 'wb').write(data)\n");
  EXPECT_EQ(text_of(large), "bundle: too large");
  // A session entry that declares more than a session file may hold is
  // refused before it is inflated.
  auto large_session = make_zip(
      dir, "put('Song.ostp', " + session + ")\nput('a.wav', " + shell_quote(f.a.string()) + ")\n",
      "import struct\n"
      "data = bytearray(open(out, 'rb').read())\n"
      "at = data.find(b'PK\\x01\\x02')\n"
      "data[at + 24:at + 28] = struct.pack('<I', 300 * 1024 * 1024)\n"
      "open(out, 'wb').write(data)\n");
  EXPECT_EQ(text_of(large_session), "bundle: Song.ostp: session file is larger than 256 MiB");

  // The session is one of the `n` entries, so the loop adds n - 1 small ones. 10001 is refused and
  // 10000 opens, which pins the limit to the exact count.
  auto many = [&](int n) {
    return make_zip(dir, "put('Song.ostp', " + session + ")\nfor i in range(" + std::to_string(n - 1) +
                             "):\n    z.writestr('f/%d' % i, b'x')\n");
  };
  EXPECT_EQ(text_of(many(10001)), "bundle: too many files");
  auto exactly = many(10000);
  auto opened = open_session_bundle(engine, "b.ostpz", exactly);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, std::vector<std::string>{"a.wav"});
  // The open above succeeded and replaced the session, so `text_of` needs a new state to compare
  // the next failure with.
  before = engine.snapshot();

  std::vector<std::uint8_t> truncated = exactly;
  // A ZIP's central directory and end record sit at the end of the file, so cutting off the second
  // half removes the part a reader starts from.
  truncated.resize(truncated.size() / 2);
  EXPECT_TRUE(text_of(truncated).starts_with("bundle: ")) << text_of(truncated);
}

// A deflated entry whose headers declare 1000 bytes but whose data inflates
// to 64 MiB: the read stops one byte past the declared size, so the memory
// taken follows the declaration, not the data.
TEST(SessionBundle, EntriesAreReadNoFurtherThanDeclared) {
  REQUIRE_PYTHON();
  TempDir dir;
  auto f = write_inputs(dir, session_text({"a.wav"}));
  // The uncompressed size is kept twice, at offset 22 of the local header and at offset 24 of the
  // central record, and both are set to 1000. a.wav was added last, so `rfind` lands on its
  // headers.
  auto bomb = make_zip(dir, "put('Song.ostp', " + shell_quote(f.session.string()) + ")\n"
                            "z.writestr('a.wav', bytes(64 << 20), zipfile.ZIP_DEFLATED)\n",
                       "import struct\n"
                       "data = bytearray(open(out, 'rb').read())\n"
                       "local = data.rfind(b'PK\\x03\\x04')\n"
                       "central = data.rfind(b'PK\\x01\\x02')\n"
                       "data[local + 22:local + 26] = struct.pack('<I', 1000)\n"
                       "data[central + 24:central + 28] = struct.pack('<I', 1000)\n"
                       "open(out, 'wb').write(data)\n");
  // Zeros deflate by roughly a thousand to one, so 64 MiB shrink to well under 1 MiB. This guards
  // the premise that the archive itself is small beside what it inflates to.
  ASSERT_LT(bomb.size(), 1u << 20);
  // The open runs in a child process so that its memory growth is measured apart from what earlier
  // tests took.
  const auto report = test::run_in_child([&] {
    Engine engine(model::default_session());
    auto r = open_session_bundle(engine, "b.ostpz", bomb);
    return r ? std::string("opened") : r.error().text();
  });
  ASSERT_TRUE(report.finished);
  EXPECT_EQ(report.result, "bundle: a.wav: the data is longer than declared");
  // The bound lies far below 64 MiB, so inflating the whole entry before checking its length would
  // fail here even if the error text were right.
  EXPECT_LT(report.peak_growth_kib, 16u * 1024) << "peak resident growth in KiB";
}

// The declared sizes of a bundle's files are held against the memory for
// audio before any is extracted, and each member's decoded audio too: a
// bundle past the limit fails and leaves the engine as it was.
TEST(SessionBundle, MembersPastTheMemoryForAudioAreRefused) {
  REQUIRE_PYTHON();
  TempDir dir;
  auto f = write_inputs(dir, session_text({"a.wav"}));
  test::write_bytes(f.a, wav_of(1500000, 0.25f));  // 3 MB of 16-bit samples at 44.1 kHz; 13 MiB while they are decoded and converted
  auto bytes = make_zip(dir, "put('Song.ostp', " + shell_quote(f.session.string()) + ")\n"
                             "put('a.wav', " + shell_quote(f.a.string()) + ")\n");
  Engine engine(model::default_session());
  const auto before = engine.snapshot();
  // Taken before any attempt, so that `refused` can show that a failed open gives back all the
  // audio memory it had claimed.
  const std::uint64_t base = platform::audio_memory_held();
  auto refused = [&](std::uint64_t room_mib) {
    AudioMemoryRoom room(room_mib << 20);
    auto r = open_session_bundle(engine, "b.ostpz", bytes);
    EXPECT_EQ(engine.snapshot(), before);
    EXPECT_EQ(platform::audio_memory_held(), base);
    return r ? std::string("opened") : r.error().text();
  };
  const std::string rest = " of memory for its samples; the program may hold ";
  // The two limits stop the open at different stages. With 2 MiB the declared sizes alone, about
  // 2.9 MiB rounded up to 3, are too much. With 8 MiB they fit, and the open fails later, when
  // a.wav needs 13 MiB to be decoded; that error names the member.
  EXPECT_TRUE(refused(2).starts_with("bundle: its content needs 3 MiB" + rest)) << refused(2);
  EXPECT_TRUE(refused(8).starts_with("b.ostpz: a.wav needs 13 MiB" + rest)) << refused(8);
  auto opened = open_session_bundle(engine, "b.ostpz", bytes);
  ASSERT_TRUE(opened) << opened.error().text();
}

TEST(SessionBundle, PlainSessionFilesAndCodePage437) {
  TempDir dir;
  const std::string text = session_text({"a.wav"}, {"m.mov"});
  Engine engine(model::default_session());
  // Bytes that are plain session text open as well. There is no archive to search, so all the
  // media are missing, and the document name keeps only the stem of the path, with the bundle's
  // extension.
  auto plain = open_session_bundle(engine, "/some/where/Plain Song.ostp",
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (std::vector<std::string>{"a.wav", "m.mov"}));
  EXPECT_EQ(engine.document_name(), "Plain Song.ostpz");

  const std::vector<std::uint8_t> latin = {'{', 0xE9, '}'};
  EXPECT_EQ(open_session_bundle(engine, "odd.ostp", latin).error().text(), "odd.ostp: not a Ostrel session");
  // No bytes at all are reported as bad session text, not as a damaged archive.
  EXPECT_TRUE(open_session_bundle(engine, "", std::span<const std::uint8_t>()).error().text().starts_with(
      ": not a Ostrel session: "));
  // `..` has no usable stem, so the name falls back to Untitled.
  ASSERT_TRUE(open_session_bundle(engine, "..", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(engine.document_name(), "Untitled.ostpz");

  // ASCII passes through unchanged; 80, 8E, E1 and FF become Ç, Ä, ß and the no-break space.
  EXPECT_EQ(cp437_to_utf8("A\x80\x8E\xE1\xFF"), "A\xC3\x87\xC3\x84\xC3\x9F\xC2\xA0");
  // Every upper byte against Python's own code page table.
  if (!ostrel::test::have_python_modules("codecs")) return;
  std::string all;
  // `b` is an int because an 8-bit counter would wrap from FF to 0 and the loop would never end.
  for (int b = 0x80; b <= 0xFF; ++b) all += char(b);
  // Writing to `sys.stdout.buffer` sends the UTF-8 bytes as they are, whatever encoding the locale
  // gives standard output.
  const std::string oracle =
      python_output("import sys; sys.stdout.buffer.write(bytes(range(0x80, 0x100)).decode('cp437').encode('utf-8'))");
  EXPECT_EQ(cp437_to_utf8(all), oracle);
}

}  // namespace
}  // namespace session_bundle_test
}  // namespace ostrel::engine
