// The program's memory under big and hostile data, read from /proc: the
// memory for audio refuses imports, opens and bounces that would pass it
// before they decode or render; memory freed by a replaced session or by
// control clients that never read goes back to the system.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_support.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_memory_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A 16-bit PCM WAV of silence (32-bit float with `floats`), `seconds` long
// at 48 kHz, written sparse: the header, then a hole as long as the samples.
void write_sparse_wav(const fs::path& file, std::uint32_t channels, std::uint64_t seconds, bool floats = false) {
  const std::uint32_t bytes = floats ? 4 : 2;
  const std::uint64_t data = seconds * 48000 * channels * bytes;
  auto le = [](std::ofstream& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    le(out, 16, 4);
    le(out, floats ? 3 : 1, 2);
    le(out, channels, 2);
    le(out, 48000, 4);
    le(out, 48000 * channels * bytes, 4);
    le(out, channels * bytes, 2);
    le(out, 8 * bytes, 2);
    out.write("data", 4);
    le(out, data, 4);
  }
  fs::resize_file(file, 44 + data);
}

// The largest resident size of a process while it lives, sampled from /proc.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid) : thread_([this, pid] {
    while (!stop_) {
      if (auto rss = resident_bytes(pid)) peak_ = std::max<std::uint64_t>(peak_, *rss);
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~ResidentPeak() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// A program started with `env`, and its resident memory.
class MemoryFixture : public CtlFixture {
 protected:
  MemoryFixture(const std::string& name, std::vector<std::string> tools,
                std::vector<std::pair<std::string, std::string>> env)
      : CtlFixture(name, std::move(tools)) {
    start_options_.env = std::move(env);
  }
  std::size_t track_count() { return ok("session.inspect")["tracks"].size(); }
  // A session file at `file` whose one source is the audio file `source`
  // (beside it), named `name`.
  static void write_session_of_one_source(const fs::path& file, const std::string& name, const std::string& source) {
    ostrel::model::Session s = ostrel::model::default_session();
    ostrel::model::Source src;
    src.id = *s.new_id();
    src.name = name;
    src.path = source;
    s.sources.push_back(src);
    ostrel::test::write_text(file, *ostrel::model::session_to_json(s));
  }
  pid_t pid() {
    auto p = program_.pid();
    EXPECT_TRUE(p.has_value());
    return p.value_or(0);
  }
  // The resident size once the program has drawn a few frames and handed
  // back what it freed (it does so at the end of a frame).
  std::uint64_t settled_resident() {
    const pid_t program = pid();
    std::uint64_t least = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(300ms);
      call("ui.inspect");
      least = std::min(least, resident_bytes(program).value_or(UINT64_MAX));
    }
    return least;
  }
  // The same, again until it is below `bound` (what is let go may take a
  // moment on a loaded machine), for at most a minute.
  std::uint64_t settled_resident_below(std::uint64_t bound) {
    std::uint64_t r = settled_resident();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         r >= bound && std::chrono::steady_clock::now() < until;)
      r = settled_resident();
    return r;
  }
};

class MemoryLimitTest : public MemoryFixture {
 protected:
  MemoryLimitTest() : MemoryFixture("ostrel-e2e-memory", {"ffmpeg"}, {{"OSTREL_MEMORY_LIMIT_MIB", "1024"}}) {}
};

bool names_the_limit(const json& reply, const std::string& what) {
  const std::string text = reply.value("error", std::string());
  return reply["ok"] == false && text.rfind(what + " needs ", 0) == 0 &&
         text.find(" of memory for its samples; the program may hold 1.00 GiB (OSTREL_MEMORY_LIMIT_MIB) and holds ") !=
             std::string::npos;
}

// Said after a refusal while a session opens.
constexpr std::string_view kOpenSessionCounted = "; the open session's audio counts until the new one is open";

// With a limit of 1 GiB: a 3 MB FLAC of 5 h 50 min of silence (4 GiB once
// decoded) is refused before it is decoded, alone or as the media of a
// session; bounces one after another stop at the limit. Nothing is added by
// a refusal, and the program stays far below the sizes it would reach.
TEST_F(MemoryLimitTest, ImportsOpensAndBouncesStopAtTheLimit) {
  const fs::path flac = exports_ / "silence.flac";
  ASSERT_TRUE(ostrel::test::run("ffmpeg -v error -f lavfi -i anullsrc=r=48000:cl=mono -t 21000 " +
                                ostrel::test::shell_quote(flac.string()))
                  .ok());
  ASSERT_LT(fs::file_size(flac), 8 * kMiB);
  const pid_t program = pid();
  ResidentPeak peak(program);
  const std::size_t tracks = track_count();

  json imported = ctl("file.import_audio", {{"path", flac.string()}});
  EXPECT_TRUE(names_the_limit(imported, "silence.flac")) << imported.dump();
  EXPECT_EQ(track_count(), tracks);

  write_session_of_one_source(exports_ / "long.ostp", "silence", "silence.flac");
  json opened = ctl("session.open", {{"path", (exports_ / "long.ostp").string()}});
  EXPECT_TRUE(names_the_limit(opened, flac.string())) << opened.dump();
  EXPECT_TRUE(opened.value("error", std::string()).ends_with(kOpenSessionCounted)) << opened.dump();
  EXPECT_EQ(track_count(), tracks);

  // Eleven minutes of stereo: about 272 MiB held by the source and by each
  // bounce of it; the third bounce would pass 1 GiB.
  write_sparse_wav(exports_ / "eleven.wav", 2, 660);
  const json track = ok("file.import_audio", {{"path", (exports_ / "eleven.wav").string()}})["imported"][0]["track"];
  int bounced = 0;
  json refused;
  for (; bounced < 6; ++bounced) {
    json r = ctl("track.bounce", {{"tracks", {track}}});
    if (r["ok"] != true) {
      refused = r;
      break;
    }
  }
  EXPECT_EQ(bounced, 2);
  EXPECT_TRUE(names_the_limit(refused, "the commit of `eleven`")) << refused.dump();
  EXPECT_EQ(track_count(), tracks + 1 + 2);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's shadow and quarantine come on top.)
  EXPECT_LT(peak.peak(), kGiB + kGiB / 2) << "resident memory sampled while it ran";
#endif
}

// Two imports of 20 minutes of stereo each, made with sox: 0.86 GiB of
// samples, 0.97 GiB with their waveform overviews, under a limit of 1 GiB.
class TwentyMinutesTest : public MemoryFixture {
 protected:
  TwentyMinutesTest()
      : MemoryFixture("ostrel-e2e-memory-twenty", {"sox", "soxi"}, {{"OSTREL_MEMORY_LIMIT_MIB", "1024"}}) {}

  void SetUp() override {
    MemoryFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // A minute repeated: far quicker than synthesising twenty.
    const fs::path minute = exports_ / "minute.wav";
    ASSERT_TRUE(ostrel::test::run("sox -n -r 48000 -c 2 -b 16 " + ostrel::test::shell_quote(minute.string()) +
                                  " synth 60 sine 440 sine 660 vol 0.5")
                    .ok());
    for (const char* name : {"a.wav", "b.wav"}) {
      ASSERT_TRUE(ostrel::test::run("sox " + ostrel::test::shell_quote(minute.string()) + " " +
                                    ostrel::test::shell_quote((exports_ / name).string()) + " repeat 19")
                      .ok());
    }
  }
  json import(const char* name) { return ctl("file.import_audio", {{"path", (exports_ / name).string()}}); }
  // One request on a connection of its own, without starting a client
  // process: the reply line.
  json request_now(const json& message) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(program_.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string line = message.dump() + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buf[4096];
        for (ssize_t n; (reply.empty() || reply.back() != '\n') && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
          reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return json::parse(reply, nullptr, false);
  }
  // A command sent at once, which must succeed.
  void command(const char* id, const json& params) {
    const json reply =
        request_now({{"id", 1}, {"method", "command"}, {"params", {{"command", id}, {"params", params}}}});
    EXPECT_EQ(reply["ok"], true) << id << ": " << reply.dump();
  }
};

std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// Saving holds no copy of the audio it writes: session.save_as streams the
// two imports into their files, raising the program's peak resident memory
// (VmHWM) by less than 150 MiB, where a copy of each file in memory would
// take 440 MiB. The files hold every sample. And an open refused for memory
// meanwhile says what is held to two decimals, 0.97 GiB, not a rounded 1.0
// that reads as the limit reached.
TEST_F(TwentyMinutesTest, SaveAsWritesTheAudioWithoutACopyOfIt) {
  ASSERT_EQ(import("a.wav")["ok"], true);
  ASSERT_EQ(import("b.wav")["ok"], true);

  write_session_of_one_source(exports_ / "Other.ostp", "a", "a.wav");
  const json opened = ctl("session.open", {{"path", (exports_ / "Other.ostp").string()}});
  const std::string refused = opened.value("error", std::string());
  EXPECT_NE(refused.find("; the program may hold 1.00 GiB (OSTREL_MEMORY_LIMIT_MIB) and holds 0.97 GiB" +
                         std::string(kOpenSessionCounted)),
            std::string::npos)
      << opened.dump();

  const pid_t program = pid();
  (void)settled_resident();
  // The peak from here on: the high-water mark starts again at what is
  // resident now.
  std::ofstream("/proc/" + std::to_string(program) + "/clear_refs") << "5";
  const std::uint64_t before = status_bytes(program, "VmHWM");
  ASSERT_GT(before, 0u);
  const json saved = ok("session.save_as", {{"path", (exports_ / "Big.ostp").string()}});
  const std::uint64_t peak = status_bytes(program, "VmHWM");
  EXPECT_EQ(saved["audio_files_written"], 2);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's quarantine comes on top.)
  // The kernel brings the high-water mark up to date lazily, so it may read
  // a little below the value read before: the save then raised it by 0.
  const std::uint64_t raised = peak > before ? peak - before : 0;
  EXPECT_LT(raised, 150 * kMiB) << "peak resident " << (before >> 20) << " MiB before the save, "
                                << (peak >> 20) << " MiB during it";
#endif
  for (const char* name : {"a.wav", "b.wav"}) {
    const std::string file = ostrel::test::shell_quote((exports_ / "Audio Files" / name).string());
    EXPECT_EQ(ostrel::test::run("soxi -s " + file).out, "57600000\n") << name;
    EXPECT_EQ(ostrel::test::run("soxi -c " + file).out, "2\n") << name;
    EXPECT_EQ(ostrel::test::run("soxi -e " + file).out, "Floating Point PCM\n") << name;
  }
}

// Import twice (0.97 GiB), undo both, add a marker: the redo steps go, and
// with them their audio from the memory for audio before the next command
// runs, although the autosave may still be writing it out. So an import
// sent at once fits.
TEST_F(TwentyMinutesTest, DroppedRedoStepsMakeRoomForTheNextCommand) {
  // One after another as fast as a script sends them.
  command("file.import_audio", {{"path", (exports_ / "a.wav").string()}});
  command("file.import_audio", {{"path", (exports_ / "b.wav").string()}});
  command("edit.undo", json::object());
  command("edit.undo", json::object());
  command("markers.add", json::object());
  command("file.import_audio", {{"path", (exports_ / "a.wav").string()}});
}

// The same after a save in between: what only the saved session held (its
// audio is in the saved files) counts no more once the redo steps go, so the
// import fits again.
TEST_F(TwentyMinutesTest, AudioOnlyTheSavedSessionHeldMakesRoom) {
  command("file.import_audio", {{"path", (exports_ / "a.wav").string()}});
  command("file.import_audio", {{"path", (exports_ / "b.wav").string()}});
  command("session.save_as", {{"path", (exports_ / "Saved.ostp").string()}});
  command("edit.undo", json::object());
  command("edit.undo", json::object());
  command("markers.add", json::object());
  command("file.import_audio", {{"path", (exports_ / "a.wav").string()}});
}

// FLAC files of 48 kHz stereo 24-bit digital silence, made by the reference
// encoder, under a limit of 256 MiB.
class DeclaredLengthTest : public MemoryFixture {
 protected:
  DeclaredLengthTest()
      : MemoryFixture("ostrel-e2e-memory-declared", {"flac"}, {{"OSTREL_MEMORY_LIMIT_MIB", "256"}}) {}

  // `seconds` long; its STREAMINFO then declares `declared` frames (0:
  // "unknown") when given.
  fs::path silent_flac(const std::string& name, std::uint64_t seconds,
                       std::optional<std::uint64_t> declared = std::nullopt) {
    const fs::path file = exports_ / name;
    EXPECT_TRUE(ostrel::test::run("head -c " + std::to_string(seconds * 48000 * 6) +
                                  " /dev/zero | flac -s --force-raw-format --endian=little --sign=signed "
                                  "--channels=2 --bps=24 --sample-rate=48000 -o " +
                                  ostrel::test::shell_quote(file.string()) + " -")
                    .ok());
    if (declared) {
      std::string bytes = ostrel::test::read_text(file);
      EXPECT_EQ(bytes.substr(0, 4), "fLaC");
      bytes[21] = static_cast<char>((bytes[21] & 0xF0) | ((*declared >> 32) & 0x0F));
      for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>(*declared >> (24 - 8 * i));
      ostrel::test::write_text(file, bytes);
    }
    return file;
  }
};

// Two imports of four minutes (99 MiB held each with their overviews) both
// fit, each counted once: a refused import then says the program holds
// 0.19 GiB. Ten minutes that declare no length, or one second, are refused
// where the room left runs out, the program's peak resident memory (VmHWM)
// growing by that room and the decoder's buffers at most; a minute that
// declares no length imports whole.
TEST_F(DeclaredLengthTest, EachImportCountsOnceAndHiddenLengthsStopAtTheLimit) {
  const fs::path a = silent_flac("a.flac", 240), b = silent_flac("b.flac", 240);
  const fs::path unknown = silent_flac("unknown.flac", 600, 0);
  const fs::path second = silent_flac("one second.flac", 600, 48000);
  const fs::path minute = silent_flac("minute.flac", 60, 0);
  for (const auto& file : {a, b}) ok("file.import_audio", {{"path", file.string()}});

  const pid_t program = pid();
  const std::uint64_t room = 256 * kMiB - 2 * (240 * 48000 * 2 * 9 / 2);
  for (const auto& file : {unknown, second}) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    (void)settled_resident();
    std::ofstream("/proc/" + std::to_string(program) + "/clear_refs") << "5";
    const std::uint64_t before = status_bytes(program, "VmHWM");
    ASSERT_GT(before, 0u);
    const json refused = ctl("file.import_audio", {{"path", file.string()}});
    const std::uint64_t peak = status_bytes(program, "VmHWM");
    const std::string text = refused.value("error", std::string());
    EXPECT_TRUE(text.starts_with(name + " needs ")) << refused.dump();
    EXPECT_TRUE(text.ends_with(" of memory for its samples; the program may hold 0.25 GiB (OSTREL_MEMORY_LIMIT_MIB) "
                               "and holds 0.19 GiB"))
        << refused.dump();
#if !defined(__SANITIZE_ADDRESS__)
    // (Read lazily by the kernel, the mark may come out below `before`.)
    EXPECT_LT(peak > before ? peak - before : 0, room + 64 * kMiB)
        << "peak resident " << (before >> 20) << " MiB before the import, " << (peak >> 20) << " MiB during it";
#endif
  }
  const json imported = ok("file.import_audio", {{"path", minute.string()}})["imported"][0];
  EXPECT_EQ(imported["frames"], 60 * 48000);
  EXPECT_EQ(imported["channels"], 2);
}

// Twenty minutes of stereo (0.48 GiB held with its overview) under a limit
// of 1 GiB, in sparse files: nothing is read from a disk.
class WholeReadTest : public MemoryFixture {
 protected:
  WholeReadTest() : MemoryFixture("ostrel-e2e-memory-whole", {}, {{"OSTREL_MEMORY_LIMIT_MIB", "1024"}}) {}

  // The rise of the peak resident memory (VmHWM) while `work` runs.
  std::uint64_t peak_rise(const std::function<void()>& work) {
    const pid_t program = pid();
    (void)settled_resident();
    std::ofstream("/proc/" + std::to_string(program) + "/clear_refs") << "5";
    const std::uint64_t before = status_bytes(program, "VmHWM");
    EXPECT_GT(before, 0u);
    work();
    const std::uint64_t peak = status_bytes(program, "VmHWM");
    // (Read lazily by the kernel, the mark may come out below `before`.)
    return peak > before ? peak - before : 0;
  }
};

// Mended: a clip group's file was read whole beside its decoded audio.
// A clip group's audio is read as imports read theirs, never held whole
// beside its decoded samples: its import raises the peak by about the audio
// it keeps, and with another twenty minutes already held the program stays
// under the limit and a little.
TEST_F(WholeReadTest, AClipGroupImportHoldsItsAudioOnce) {
  // The group file as the program writes it, its audio then replaced by
  // twenty minutes of 32-bit float.
  write_sparse_wav(exports_ / "short.wav", 2, 1);
  const json clip = ok("file.import_audio", {{"path", (exports_ / "short.wav").string()}})["imported"][0]["clip"];
  ok("file.export_clip_groups", {{"path", (exports_ / "Group").string()}, {"clips", {clip}}});
  std::vector<fs::path> members;
  for (const auto& e : fs::directory_iterator(exports_ / "Group Audio")) members.push_back(e.path());
  ASSERT_EQ(members.size(), 1u);
  write_sparse_wav(members[0], 2, 1200, true);
  write_sparse_wav(exports_ / "a.wav", 2, 1200);
  const json group = {{"path", (exports_ / "Group.osgrp").string()}, {"at", 0}};
  ok("session.new", {{"name", "Fresh"}});
  const std::uint64_t fresh = settled_resident();

  const std::uint64_t alone = peak_rise([&] { ok("file.import_clip_groups", group); });
  RecordProperty("alone_peak_rise_mib", std::to_string(alone >> 20));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(alone, 560 * kMiB) << "a copy of the file's bytes would add 440 MiB";
#endif
  ok("session.new", {{"name", "Fresh"}});
  ok("file.import_audio", {{"path", (exports_ / "a.wav").string()}});
  (void)peak_rise([&] { ok("file.import_clip_groups", group); });
  const std::uint64_t peak = status_bytes(pid(), "VmHWM");
  RecordProperty("held_peak_above_fresh_mib", std::to_string((peak > fresh ? peak - fresh : 0) >> 20));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak > fresh ? peak - fresh : 0, kGiB + 128 * kMiB)
      << "fresh " << (fresh >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
#endif
}

// Mended: the first two were decoded before the third was refused.
// One import of three twenty-minute files (1.45 GiB declared) is refused
// before any of them is decoded: the peak hardly moves, where decoding the
// two that fit would add 0.97 GiB.
TEST_F(WholeReadTest, FilesThatCannotFitTogetherAreRefusedBeforeDecoding) {
  json paths = json::array();
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    write_sparse_wav(exports_ / name, 2, 1200);
    paths.push_back((exports_ / name).string());
  }
  const std::size_t tracks = track_count();
  json refused;
  const std::uint64_t rise = peak_rise([&] { refused = ctl("file.import_audio", {{"paths", paths}}); });
  EXPECT_TRUE(names_the_limit(refused, "c.wav")) << refused.dump();
  EXPECT_TRUE(refused.value("error", std::string()).ends_with(" and holds 0.97 GiB")) << refused.dump();
  EXPECT_EQ(track_count(), tracks);
  RecordProperty("peak_rise_mib", std::to_string(rise >> 20));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rise, 64 * kMiB);
#endif
}

// Eight stereo FLAC files of noise, four minutes each (99 MiB held each
// with its overview, 44 MiB of bytes), as one session under a limit of
// 900 MiB.
class EightFileSessionTest : public MemoryFixture {
 protected:
  EightFileSessionTest()
      : MemoryFixture("ostrel-e2e-memory-eight", {"flac"}, {{"OSTREL_MEMORY_LIMIT_MIB", "900"}}) {}
};

// Mended: parallel loads each read a file whole on room the others used.
// The session opens in parallel, each file read whole only while its bytes
// fit beside the audio every file declared: the peak stays under the limit
// and a little, where holding every file's bytes beside the audio passed it
// by a quarter.
TEST_F(EightFileSessionTest, OpensUnderTheLimitOrIsRefused) {
  const fs::path first = exports_ / "n0.flac";
  ASSERT_TRUE(ostrel::test::run("head -c " + std::to_string(240 * 48000 * 4) +
                                " /dev/urandom | flac -s -0 --force-raw-format --endian=little --sign=signed "
                                "--channels=2 --bps=16 --sample-rate=48000 -o " +
                                ostrel::test::shell_quote(first.string()) + " -")
                  .ok());
  ostrel::model::Session s = ostrel::model::default_session();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "n" + std::to_string(i) + ".flac";
    if (i > 0) fs::copy_file(first, exports_ / name);
    ostrel::model::Source src;
    src.id = *s.new_id();
    src.name = name;
    src.path = name;
    s.sources.push_back(src);
  }
  ostrel::test::write_text(exports_ / "Eight.ostp", *ostrel::model::session_to_json(s));

  const pid_t program = pid();
  const std::uint64_t fresh = settled_resident();
  std::ofstream("/proc/" + std::to_string(program) + "/clear_refs") << "5";
  const json opened = ctl("session.open", {{"path", (exports_ / "Eight.ostp").string()}});
  const std::uint64_t peak = status_bytes(program, "VmHWM");
  RecordProperty("opened", opened["ok"] == true ? "yes" : "refused");
  RecordProperty("peak_above_fresh_mib", std::to_string((peak > fresh ? peak - fresh : 0) >> 20));
  if (opened["ok"] == true) {
    EXPECT_TRUE(opened["result"]["missing"].empty()) << opened.dump();
  } else {
    EXPECT_NE(opened.value("error", std::string()).find(" (OSTREL_MEMORY_LIMIT_MIB) and holds "), std::string::npos)
        << opened.dump();
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak > fresh ? peak - fresh : 0, 900 * kMiB + 128 * kMiB)
      << "fresh " << (fresh >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
#endif
}

class MemoryReturnTest : public MemoryFixture {
 protected:
  MemoryReturnTest() : MemoryFixture("ostrel-e2e-memory-return", {}, {}) {}
};

// A session that held 1 GB of audio, replaced by a new one: the program's
// resident memory comes back near what it was at the start.
TEST_F(MemoryReturnTest, ReplacingASessionGivesItsAudioBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  const std::uint64_t fresh = settled_resident();
  // 32 files of 80 s of stereo: 246 million samples, 1.1 GB with their
  // overviews, in buffers of 15 MB (below the size that gets pages of its
  // own, so they live in the heap).
  json paths = json::array();
  for (int i = 0; i < 32; ++i) {
    const fs::path file = exports_ / ("part" + std::to_string(i) + ".wav");
    write_sparse_wav(file, 2, 80);
    paths.push_back(file.string());
  }
  ok("file.import_audio", {{"paths", paths}});
  const std::uint64_t holding = settled_resident();
  EXPECT_GT(holding, fresh + 900 * kMiB);
  ok("session.new", {{"name", "Fresh"}});
  // The autosave of the replaced session may still be writing its audio
  // out, holding it meanwhile. What stays above the start is what a busy
  // machine's threads and frames keep (a few tens of MiB), never the audio:
  // one file alone is 15 MB, the session 1.1 GB.
  const std::uint64_t bound = fresh + std::max<std::uint64_t>(fresh / 5, 48 * kMiB);
  const std::uint64_t after = settled_resident_below(bound);
  EXPECT_LT(after, bound) << "fresh " << (fresh >> 20) << " MiB, holding " << (holding >> 20)
                                      << " MiB, after " << (after >> 20) << " MiB";
}

// A client that sends requests whose replies are 10 MB each and never reads
// a byte: its thread sends until the program closes the connection.
class Flooder {
 public:
  Flooder(int port, int requests) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // An unknown method is answered with its name: a 10 MB name, a 10 MB reply.
    thread_ = std::thread([this, requests] {
      const std::string line = R"({"id":1,"method":")" + std::string(10 << 20, 'm') + "\"}\n";
      for (int i = 0; i < requests && connected_; ++i) {
        std::string_view rest = line;
        while (!rest.empty()) {
          const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    });
  }
  ~Flooder() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a send that waits for room
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::thread thread_;
};

// Twenty clients flood 10 MB replies and never read them. While they stay,
// each of the sixteen connections holds the one reply it is writing (and
// the system 512 KiB beside it); while their requests are read, those count
// against the requests' own budget. Once they close, the memory goes back
// to the system.
TEST_F(MemoryReturnTest, ClientsThatNeverReadHoldOnlyTheirReplies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  const pid_t program = pid();
  const std::uint64_t start = settled_resident();
  std::uint64_t peak = 0, held = 0;
  {
    std::vector<std::unique_ptr<Flooder>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<Flooder>(program_.port(), 3));
      ASSERT_TRUE(clients.back()->connected());
    }
    {
      // The burst lasts until the program has read what it will read: its
      // resident size stays within 8 MiB for two seconds (a loaded machine
      // takes longer than an idle one), for at most a minute.
      ResidentPeak burst(program);
      std::this_thread::sleep_for(5s);
      std::vector<std::uint64_t> recent;
      for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        recent.push_back(resident_bytes(program).value_or(0));
        if (recent.size() > 8) recent.erase(recent.begin());
        const auto [low, high] = std::minmax_element(recent.begin(), recent.end());
        if (recent.size() == 8 && *high - *low < 8 * kMiB) break;
        std::this_thread::sleep_for(250ms);
      }
      peak = burst.peak();
    }
    ResidentPeak waiting(program);
    std::this_thread::sleep_for(3s);
    held = waiting.peak();
  }
  // A busy machine's threads and frames keep a little; sixteen 10 MB replies
  // kept would be far more.
  const std::uint64_t let_go = start + std::max<std::uint64_t>(start / 5, 32 * kMiB);
  const std::uint64_t after = settled_resident_below(let_go);
  const std::uint64_t replies = 16 * (10 * kMiB + 512 * 1024);
  EXPECT_LT(held, start + replies + 48 * kMiB)
      << "start " << (start >> 20) << " MiB, while they wait " << (held >> 20) << " MiB";
  EXPECT_LT(peak, start + replies + 512 * kMiB)
      << "start " << (start >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  EXPECT_LT(after, let_go) << "start " << (start >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace e2e_memory_test
