// Frame times of the real program over big sessions, and the time of Clip
// Effects > Render over many clips: each program (this build's and, with
// --base, another build of the program, for figures before and after a
// change) is started under a virtual X server of its own and driven over
// its control port, one scenario per start. A frame is the round trip of
// the next `ui.inspect` after a change (a zoom, a scroll): the
// request waits for the frame being drawn. An idle program draws nothing.
//   - MIDI editor over a clip of 50,000 and of 250,000 short notes, the
//     roll scrolling a row each frame: frames, then frames after Ctrl+A
//     (all notes selected; the first one is the Ctrl+A frame);
//   - the Edit window with a clip of 1,000,000 notes (a MIDI file named on
//     the command line) zoomed to show all of it: the frame after each zoom
//     between two such views;
//   - 100,000 markers (Ruler Lines on) all in view: the frame after each
//     zoom between two such views;
//   - Clip Effects > Render over the demo's clips separated on the grid and
//     duplicated to 8,784 and 17,568 clips: a Nudge of all of them, the
//     command's time, then the
//     same render from the menu while a second connection asks for frames
//     (the longest wait for one, and whether the progress window showed).
// The sessions are written into a temporary folder as session files. Each
// zoom measured follows a first one, so the glyphs of new labels are in the
// font atlas already (a one-time cost of any zoom).
// Run in the release build:
//   ostrel_bench_big_session [--base PROGRAM] [--frames N] [--only NAME]...
// NAME: midi50k midi250k edit1m markers render.
//   ostrel_bench_big_session --write FOLDER
// only writes the sessions (midi50k.ostp, midi250k.ostp, markers.ostp) and
// the MIDI file (edit1m.mid) into FOLDER, to look at them in the program. Prints median and slowest
// frame of each side, and the ratio of the medians; a frame over 100 ms or
// a render of 17,568 clips over 10 s is marked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <nlohmann/json.hpp>

#include "big_sessions.hpp"
#include "e2e_support.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- sessions ----

constexpr std::int64_t kNoteStep = 30;      // ticks between note starts: a 128th
constexpr std::int64_t kFileNoteStep = 20;  // in the MIDI file: its million notes fit the widest zoom

// One MIDI track with one clip of `notes` short notes, each two steps long.
model::Session midi_session(std::int64_t notes) { return ostrel_bench::midi_session(notes, kNoteStep, 2); }

// `count` markers an eighth of a second apart over one track.
model::Session marker_session(std::int64_t count) { return ostrel_bench::marker_session(count, 6000, 1); }

// A Standard MIDI File (format 0, 960 ticks a quarter) of `notes` notes as
// midi_session lays them out: a session file of a million notes would pass
// the 256 MiB a session file may hold, a MIDI file holds them in 6 MB.
fs::path write_midi_file(std::int64_t notes, const fs::path& file) {
  std::string track;
  auto vlq = [&](std::uint32_t v) {
    char b[5];
    int n = 0;
    b[n++] = static_cast<char>(v & 0x7f);
    while (v >>= 7) b[n++] = static_cast<char>(0x80 | (v & 0x7f));
    while (n > 0) track.push_back(b[--n]);
  };
  std::int64_t now = 0;
  auto event = [&](std::int64_t at, int pitch, int velocity) {
    vlq(static_cast<std::uint32_t>(at - now));
    now = at;
    track.push_back(static_cast<char>(0x90));
    track.push_back(static_cast<char>(pitch));
    track.push_back(static_cast<char>(velocity));
  };
  auto pitch_of = [](std::int64_t k) { return static_cast<int>(36 + (k * 7) % 48); };
  for (std::int64_t k = 0; k < notes; ++k) {
    // The note two before ends where this one starts.
    if (k >= 2) event(k * kFileNoteStep, pitch_of(k - 2), 0);
    event(k * kFileNoteStep, pitch_of(k), static_cast<int>(40 + k % 88));
  }
  for (std::int64_t k = std::max<std::int64_t>(notes - 2, 0); k < notes; ++k)
    event(k * kFileNoteStep + 2 * kFileNoteStep, pitch_of(k), 0);
  track += std::string("\x00\xff\x2f\x00", 4);
  std::string out = std::string("MThd\0\0\0\x06\0\0\0\x01\x03\xc0", 14) + "MTrk";
  const auto size = static_cast<std::uint32_t>(track.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  std::ofstream(file, std::ios::binary) << out << track;
  return file;
}

fs::path write_session(const model::Session& s, const fs::path& file) {
  auto text = model::session_to_json(s);
  if (!text) {
    std::fprintf(stderr, "session not written\n");
    std::exit(1);
  }
  std::ofstream(file, std::ios::binary) << *text;
  return file;
}

// ---- the program ----

struct Running {
  Child child;
  std::optional<Conn> conn;
  int port = 0;
  int next_id = 1;

  std::optional<Json> call(const std::string& method, Json params = Json::object(),
                           std::chrono::milliseconds timeout = 600s) {
    Json req{{"id", next_id++}, {"method", method}, {"params", std::move(params)}};
    if (!conn->send(req.dump() + "\n")) return std::nullopt;
    auto line = conn->line(timeout);
    if (!line) return std::nullopt;
    Json reply = Json::parse(*line, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) {
      std::fprintf(stderr, "%s failed: %s\n", method.c_str(), line->substr(0, 400).c_str());
      return std::nullopt;
    }
    return reply["result"];
  }
  std::optional<Json> command(const std::string& id, Json params = Json::object()) {
    return call("command", Json{{"command", id}, {"params", std::move(params)}});
  }
  // One frame: the round trip of the next inspection.
  double frame() {
    const auto t = Clock::now();
    (void)call("ui.inspect");
    return ms_since(t);
  }
  std::optional<std::uint64_t> resident() {
    const auto pid = program_pid(child.pgid());
    return pid ? resident_bytes(*pid) : std::nullopt;
  }
};

std::unique_ptr<Running> start(const std::string& program, const fs::path& dir, std::vector<std::string> args) {
  auto r = std::make_unique<Running>();
  fs::remove_all(dir / "config");
  fs::create_directories(dir / "config");
  std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", program, "--no-audio",
                                   "--control", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!r->child.start(argv, {{"OSTREL_CONFIG_DIR", (dir / "config").string()}}, dir / "stderr.txt")) return nullptr;
  auto port = r->child.wait_for_line("OSTREL_CONTROL_PORT=", 300s);
  if (!port) return nullptr;
  r->port = std::stoi(*port);
  r->conn.emplace(r->port);
  // Answered once the session named on the command line has opened.
  if (!r->call("command", Json{{"command", "engine.history"}}, 600s)) return nullptr;
  return r;
}

void stop(std::unique_ptr<Running>& r) {
  if (!r) return;
  (void)r->conn->send(R"({"id":0,"method":"app.quit"})" "\n");
  if (!r->child.wait_exit(30s)) r->child.kill_now();
  r.reset();
}

// ---- figures ----

struct Frames {
  std::vector<double> ms;
  double median() const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

double worst_ours = 0;

void print_line(const char* what, const std::optional<Frames>& base, const Frames& ours) {
  worst_ours = std::max(worst_ours, ours.slowest());
  if (base)
    std::printf("%-46s base median %9.1f ms slowest %9.1f | ours median %7.1f ms slowest %7.1f | ratio %7.1fx%s\n",
                what, base->median(), base->slowest(), ours.median(), ours.slowest(),
                base->median() / std::max(ours.median(), 1e-3), ours.slowest() > 100 ? "  OVER 100 ms" : "");
  else
    std::printf("%-46s ours median %7.1f ms slowest %7.1f%s\n", what, ours.median(), ours.slowest(),
                ours.slowest() > 100 ? "  OVER 100 ms" : "");
  std::fflush(stdout);
}

Frames frames(Running& r, int n) {
  Frames f;
  for (int i = 0; i < n; ++i) f.ms.push_back(r.frame());
  return f;
}

// The frame that shows a change: an idle program draws nothing new, so each
// figure is the longest of the next five round trips after a request
// (queued input plays one event a frame, from the frame after the one that
// takes the request). The program puts frames on the screen at most every
// 15 ms: after a pause the changed frame goes to the screen at once,
// within its round trip.
double frame_after(Running& r, const std::string& method, const Json& params) {
  std::this_thread::sleep_for(40ms);
  if (!r.call(method, params)) return 1e9;
  double longest = 0;
  for (int i = 0; i < 5; ++i) longest = std::max(longest, r.frame());
  return longest;
}

// ---- scenarios ----

struct Rect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The widget labelled `label` in the program's widget list.
std::optional<Rect> widget(Running& r, const std::string& label) {
  auto ui = r.call("ui.inspect", Json{{"widgets", true}});
  if (!ui || !ui->contains("widgets")) return std::nullopt;
  for (const auto& w : (*ui)["widgets"]) {
    if (w.value("label", "") != label || !w.contains("rect")) continue;
    const auto& rc = w["rect"];
    if (rc.is_array() && rc.size() == 4) return Rect{rc[0].get<double>(), rc[1].get<double>(), rc[2].get<double>(), rc[3].get<double>()};
    if (rc.is_object())
      return Rect{rc.value("left", 0.0), rc.value("top", 0.0), rc.value("right", 0.0), rc.value("bottom", 0.0)};
  }
  return std::nullopt;
}

struct MidiFigures {
  Frames plain, all;
};

// The piano roll's rectangle, found once over a clip of a few notes (the
// layout is the same for every start).
std::optional<Rect> roll_rect(const std::string& program, const fs::path& dir) {
  const fs::path file = write_session(midi_session(16), dir / "roll.ostp");
  auto r = start(program, dir, {file.string()});
  if (!r) return std::nullopt;
  std::optional<Rect> roll;
  if (r->command("window.midi_editor", Json{{"value", true}})) {
    (void)r->frame();
    roll = widget(*r, "Piano roll");
  }
  stop(r);
  return roll;
}

std::optional<MidiFigures> midi_editor(const std::string& program, const fs::path& dir, const fs::path& file,
                                       const Rect& roll, int n) {
  auto r = start(program, dir, {file.string()});
  if (!r) return std::nullopt;
  MidiFigures out;
  const double x = (roll.left + roll.right) / 2, y = (roll.top + roll.bottom) / 2;
  if (!r->command("window.midi_editor", Json{{"value", true}}) || !r->call("ui.move", Json{{"x", x}, {"y", y}})) {
    stop(r);
    return std::nullopt;
  }
  (void)frames(*r, 3);  // the editor opens
  // The roll scrolls a row up or down each frame.
  auto moves = [&](int count) {
    Frames f;
    for (int i = 0; i < count; ++i)
      f.ms.push_back(frame_after(*r, "ui.scroll", Json{{"x", x}, {"y", y}, {"dy", i % 2 ? 9 : -9}}));
    return f;
  };
  out.plain = moves(n);
  out.all.ms.push_back(frame_after(*r, "ui.key", Json{{"key", "A"}, {"ctrl", true}}));
  const Frames after = moves(n - 1);
  out.all.ms.insert(out.all.ms.end(), after.ms.begin(), after.ms.end());
  if (auto rss = r->resident()) std::printf("    (resident %.0f MiB)\n", static_cast<double>(*rss) / (1 << 20));
  stop(r);
  return out;
}

// The first frame after `zoom`, then n more.
std::optional<Frames> after_zoom(const std::string& program, const fs::path& dir, const fs::path& file,
                                 double samples_per_px, int n) {
  auto r = start(program, dir, {file.string()});
  if (!r) return std::nullopt;
  // A first zoom out: what a zoom shows the first time (the glyphs of its
  // labels into the font atlas) is paid there.
  if (!r->command("view.zoom_set", Json{{"samples_per_px", samples_per_px * 1.25}})) {
    stop(r);
    return std::nullopt;
  }
  (void)frames(*r, 3);
  // Then zooms between two wide views, each drawn once.
  Frames f;
  for (int i = 0; i <= n; ++i)
    f.ms.push_back(frame_after(*r, "command",
                               Json{{"command", "view.zoom_set"},
                                    {"params", {{"samples_per_px", samples_per_px * (i % 2 ? 1.05 : 1.0)}}}}));
  if (auto rss = r->resident()) std::printf("    (resident %.0f MiB)\n", static_cast<double>(*rss) / (1 << 20));
  stop(r);
  return f;
}

struct RenderFigures {
  std::size_t clips = 0;
  double nudge_ms = 0;  // Nudge of all the clips, before the render
  double command_ms = 0;
  double menu_ms = 0;      // from the menu item to the render's undo step
  double longest_wait = 0;  // for a frame while it ran from the menu
  bool progress_seen = false;
  bool command_timed_out = false, menu_timed_out = false;
};

// The demo's clips separated on the grid, duplicated `doublings` times.
bool many_clips(Running& r, int doublings) {
  if (!r.command("edit.select_all") || !r.command("edit.separate_on_grid")) return false;
  for (int i = 0; i < doublings; ++i)
    if (!r.command("edit.select_all") || !r.command("edit.duplicate")) return false;
  return static_cast<bool>(r.command("edit.select_all"));
}

std::size_t clip_count(Running& r) {
  auto s = r.command("session.inspect", Json{{"detail", "full"}});
  std::size_t n = 0;
  if (s && s->contains("tracks"))
    for (const auto& t : (*s)["tracks"])
      if (t.contains("clips")) n += t["clips"].size();
  return n;
}

std::optional<RenderFigures> clip_render(const std::string& program, const fs::path& dir, int doublings) {
  RenderFigures out;
  {
    auto r = start(program, dir, {"--demo"});
    if (!r || !many_clips(*r, doublings)) return std::nullopt;
    out.clips = clip_count(*r);
    const auto n0 = Clock::now();
    if (!r->command("edit.nudge", Json{{"direction", 1}})) return std::nullopt;
    out.nudge_ms = ms_since(n0);
    const auto t = Clock::now();
    // A request not answered within 90 s gets the control server's
    // "timeout": the render took longer.
    if (!r->command("clip.effects_render")) out.command_timed_out = true;
    out.command_ms = ms_since(t);
    if (out.command_timed_out) r->child.kill_now();
    stop(r);
  }
  {
    // From the menu, while a second client asks for frames all along.
    auto r = start(program, dir, {"--demo"});
    if (!r || !many_clips(*r, doublings)) return std::nullopt;
    const auto history = r->command("engine.history");
    const std::size_t steps = history && history->contains("undo") ? (*history)["undo"].size() : 0;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      Running w;
      w.conn.emplace(r->port);
      while (!done) {
        const auto f = Clock::now();
        auto ui = w.call("ui.inspect", Json{{"widgets", true}}, 200s);
        out.longest_wait = std::max(out.longest_wait, ms_since(f));
        if (ui && ui->dump().find("Rendering clips") != std::string::npos) out.progress_seen = true;
        if (!ui) break;
      }
    });
    const auto t = Clock::now();
    if (r->call("ui.menu.invoke", Json{{"path", "剪辑 > Clip Effects > Render"}}, 200s)) {
      for (;;) {
        auto h = r->command("engine.history");
        if (!h || (h->contains("undo") && (*h)["undo"].size() > steps)) break;
        std::this_thread::sleep_for(10ms);
      }
    } else {
      out.menu_timed_out = true;
    }
    out.menu_ms = ms_since(t);
    done = true;
    watcher.join();
    if (out.menu_timed_out) r->child.kill_now();
    stop(r);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> base;
  std::string program = OSTREL_EXE;
  int n = 5;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--write" && i + 1 < argc) {
      const fs::path out = argv[++i];
      fs::create_directories(out);
      write_session(midi_session(50000), out / "midi50k.ostp");
      write_session(midi_session(250000), out / "midi250k.ostp");
      write_midi_file(1000000, out / "edit1m.mid");
      write_session(marker_session(100000), out / "markers.ostp");
      return 0;
    }
    if (a == "--base" && i + 1 < argc) base = argv[++i];
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--frames" && i + 1 < argc) n = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only.insert(argv[++i]);
  }
  auto wanted = [&](const char* name) { return only.empty() || only.count(name); };
  if (!program_on_path("xvfb-run")) {
    std::fprintf(stderr, "xvfb-run is not installed\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("ostrel-big-session-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("Big sessions in the program under Xvfb (1920x1200), frame = the next ui.inspect round trip, %d "
              "frames each\nours: %s\nbase: %s\n",
              n, program.c_str(), base ? base->c_str() : "(none)");
  // The base program is slow on these: fewer frames there.
  const int base_n = std::min(n, 3);

  if (wanted("midi50k") || wanted("midi250k")) {
    const auto roll = roll_rect(program, dir);
    if (!roll) {
      std::fprintf(stderr, "no piano roll found\n");
      return 1;
    }
    for (std::int64_t count : {std::int64_t{50000}, std::int64_t{250000}}) {
      if (!wanted(count == 50000 ? "midi50k" : "midi250k")) continue;
      const fs::path file = write_session(midi_session(count), dir / "midi.ostp");
      std::optional<MidiFigures> before;
      if (base) before = midi_editor(*base, dir, file, *roll, base_n);
      const auto ours = midi_editor(program, dir, file, *roll, n);
      if (!ours) {
        std::fprintf(stderr, "MIDI editor run failed\n");
        return 1;
      }
      const std::string what = "MIDI editor, " + std::to_string(count) + " notes";
      print_line(what.c_str(), before ? std::optional(before->plain) : std::nullopt, ours->plain);
      print_line((what + ", all selected").c_str(), before ? std::optional(before->all) : std::nullopt, ours->all);
    }
  }
  if (wanted("edit1m")) {
    const std::int64_t count = 1000000;
    const fs::path file = write_midi_file(count, dir / "notes.mid");
    // The whole clip across the timeline (about 740 points in the window's
    // 1600 x 1000).
    const double spp = static_cast<double>((count + 2) * kFileNoteStep * 25) / 700.0;
    std::optional<Frames> before;
    if (base) before = after_zoom(*base, dir, file, spp, base_n);
    const auto ours = after_zoom(program, dir, file, spp, n);
    if (!ours) return 1;
    print_line("Edit, 1,000,000-note clip, after a zoom", before, *ours);
  }
  if (wanted("markers")) {
    const std::int64_t count = 100000;
    const fs::path file = write_session(marker_session(count), dir / "markers.ostp");
    const double spp = static_cast<double>(count * 6000) / 700.0;
    std::optional<Frames> before;
    if (base) before = after_zoom(*base, dir, file, spp, base_n);
    const auto ours = after_zoom(program, dir, file, spp, n);
    if (!ours) return 1;
    print_line("100,000 markers in view, after a zoom", before, *ours);
  }
  bool render_over = false;
  if (wanted("render")) {
    std::printf("Clip Effects > Render (command round trip; from the menu: until its undo step, longest wait for a "
                "frame meanwhile)\n");
    for (int doublings : {2, 3}) {
      auto line = [&](const char* who, const RenderFigures& f) {
        std::printf("  %-5s %6zu clips: nudge of all %8.1f ms | command %s%9.1f ms (%.3f ms a clip) | menu %s%9.1f ms, "
                    "longest frame wait %8.1f ms, progress window %s\n",
                    who, f.clips, f.nudge_ms, f.command_timed_out ? "over " : "", f.command_ms,
                    f.command_ms / static_cast<double>(std::max<std::size_t>(f.clips, 1)),
                    f.menu_timed_out ? "over " : "", f.menu_ms, f.longest_wait, f.progress_seen ? "shown" : "not shown");
        std::fflush(stdout);
      };
      if (base) {
        if (auto b = clip_render(*base, dir, doublings)) line("base", *b);
      }
      const auto ours = clip_render(program, dir, doublings);
      if (!ours) {
        std::fprintf(stderr, "render run failed\n");
        return 1;
      }
      line("ours", *ours);
      if (doublings == 3 && ours->command_ms > 10000) render_over = true;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("slowest frame of ours %.1f ms: %s%s\n", worst_ours, worst_ours < 100 ? "under 100 ms" : "OVER 100 ms",
              render_over ? "; the larger render took over 10 s" : "");
  return 0;
}
