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
#include <memory>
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

// A 16-bit PCM WAV of silence, `seconds` long at 48 kHz, written sparse: the
// header, then a hole as long as the samples.
void write_sparse_wav(const fs::path& file, std::uint32_t channels, std::uint64_t seconds) {
  const std::uint64_t data = seconds * 48000 * channels * 2;
  auto le = [](std::ofstream& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, channels, 2);
    le(out, 48000, 4);
    le(out, 48000 * channels * 2, 4);
    le(out, channels * 2, 2);
    le(out, 16, 2);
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
         text.find(" of memory for its samples; the program may hold 1.0 GiB (OSTREL_MEMORY_LIMIT_MIB) and holds ") !=
             std::string::npos;
}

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

  ostrel::model::Session s = ostrel::model::default_session();
  ostrel::model::Source src;
  src.id = *s.new_id();
  src.name = "silence";
  src.path = "silence.flac";
  s.sources.push_back(src);
  ostrel::test::write_text(exports_ / "long.ostp", *ostrel::model::session_to_json(s));
  json opened = ctl("session.open", {{"path", (exports_ / "long.ostp").string()}});
  EXPECT_TRUE(names_the_limit(opened, flac.string())) << opened.dump();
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
  // out, holding it meanwhile.
  const std::uint64_t bound = fresh + fresh / 5;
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
      ResidentPeak burst(program);
      std::this_thread::sleep_for(5s);
      peak = burst.peak();
    }
    ResidentPeak waiting(program);
    std::this_thread::sleep_for(3s);
    held = waiting.peak();
  }
  const std::uint64_t after = settled_resident_below(start + start / 10);
  const std::uint64_t replies = 16 * (10 * kMiB + 512 * 1024);
  EXPECT_LT(held, start + replies + 48 * kMiB)
      << "start " << (start >> 20) << " MiB, while they wait " << (held >> 20) << " MiB";
  EXPECT_LT(peak, start + replies + 512 * kMiB)
      << "start " << (start >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  EXPECT_LT(after, start + start / 10) << "start " << (start >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace e2e_memory_test
