// Memory of the undo history, in the same run beside the history the engine
// kept before it was bounded by memory (200 whole sessions, one per step):
//   1. a session of 200 tracks edited 1,000 times (renames, volume moves,
//      colours, in turn);
//   2. `track.new` run again and again (the session grows by one track a
//      step), the pattern that once took gigabytes.
// For each: undo steps kept, their estimated size, and the process's
// resident memory over the run; beside them the estimated size of the last
// 200 sessions, which a history bounded by steps alone would have held.
//
//   ostrel_undo_bench [track.new steps, default 3000]
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"

namespace {

using ostrel::engine::Engine;
using Json = nlohmann::json;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uint64_t resident_bytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::uint64_t history_bytes(const Engine& e) {
  std::uint64_t n = 0;
  for (const auto& step : e.undo_stack()) n += step.bytes;
  return n;
}

// The estimated sizes of the last 200 sessions, as a steps-only history
// holds them.
struct StepsOnly {
  std::deque<std::uint64_t> sizes;
  std::uint64_t total = 0;
  void push(const Engine& e) {
    sizes.push_back(ostrel::model::estimated_bytes(e.session()));
    total += sizes.back();
    if (sizes.size() > Engine::kDefaultUndoLimit) {
      total -= sizes.front();
      sizes.pop_front();
    }
  }
};

bool run(Engine& e, const char* id, const Json& params) {
  auto r = e.execute(id, params);
  if (!r) fmt::print(stderr, "{}: {}\n", id, r.error().text());
  return r.has_value();
}

void report(const char* what, const Engine& e, const StepsOnly& peer, std::uint64_t rss_before) {
  const std::uint64_t rss = resident_bytes();
  fmt::print("{}\n", what);
  fmt::print("  ours:       {:4} undo steps, {:8.1f} MiB estimated, resident memory {:8.1f} MiB (+{:.1f} MiB)\n",
             e.undo_stack().size(), mib(history_bytes(e)), mib(rss), mib(rss > rss_before ? rss - rss_before : 0));
  fmt::print("  steps only: {:4} undo steps, {:8.1f} MiB estimated\n", peer.sizes.size(), mib(peer.total));
  fmt::print("  bound:      {:.0f} MiB; one session now {:.2f} MiB\n", mib(Engine::kUndoMemoryLimit),
             mib(ostrel::model::estimated_bytes(e.session())));
}

}  // namespace

int main(int argc, char** argv) {
  const int grow_steps = argc > 1 ? std::atoi(argv[1]) : 3000;

  {
    Engine e(ostrel::model::default_session());
    if (!run(e, "track.new", Json{{"count", 200}})) return 1;
    std::vector<std::uint64_t> ids;
    for (const auto& t : e.session().tracks) ids.push_back(t.id);
    const std::uint64_t before = resident_bytes();
    StepsOnly peer;
    for (int i = 0; i < 1000; ++i) {
      const std::uint64_t track = ids[static_cast<std::size_t>(i) % ids.size()];
      bool ok = true;
      switch (i % 3) {
        case 0: ok = run(e, "track.rename", Json{{"track", track}, {"name", fmt::format("Edit {}", i)}}); break;
        case 1: ok = run(e, "mix.volume", Json{{"tracks", Json::array({track})}, {"db", -(i % 40)}}); break;
        default: ok = run(e, "track.color", Json{{"tracks", Json::array({track})}, {"color", i % 16}}); break;
      }
      if (!ok) return 1;
      peer.push(e);
    }
    report("200 tracks, 1000 edits", e, peer, before);
  }
  {
    Engine e(ostrel::model::default_session());
    const std::uint64_t before = resident_bytes();
    StepsOnly peer;
    for (int i = 0; i < grow_steps; ++i) {
      if (!run(e, "track.new", Json::object())) return 1;
      peer.push(e);
    }
    report(fmt::format("track.new {} times", grow_steps).c_str(), e, peer, before);
  }
  return 0;
}
