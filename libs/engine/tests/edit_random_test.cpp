// Seeded random edit runs in Slip and Shuffle, each step checked against a
// per-sample model of every track (which source frame plays at each sample)
// and the playlist invariants; undoing every step restores the session file
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "edit_session.hpp"
#include "ostrel/model/session_file.hpp"

namespace edit_random_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::offset_of;
using ostrel::engine::testing::run;
namespace model = ostrel::model;

namespace {

// Negative, so it cannot equal the tape value of a listed source, where source number and frame
// are both zero or more.
constexpr std::int64_t kSilent = -1;
// Larger than kFrames, so one number holds both parts: frame 345 of source 2 is 2000345, and %
// kSourceStride gives back 345. Consecutive frames differ by exactly 1, which edit.heal in step
// relies on.
constexpr std::int64_t kSourceStride = 1000000;
constexpr std::int64_t kFrames = 100000;

// What plays at each sample of a track: source number × stride + frame.
using Tape = std::vector<std::int64_t>;

// Reading past the end gives silence, so a tape's length carries no meaning of its own. The index
// must not be negative.
std::int64_t at(const Tape& t, std::int64_t i) { return i < static_cast<std::int64_t>(t.size()) ? t[i] : kSilent; }
void put(Tape& t, std::int64_t i, std::int64_t v) {
  // Writing kSilent past the end grows the tape too, which raises end_of and so widens the
  // positions step can draw.
  if (i >= static_cast<std::int64_t>(t.size())) t.resize(i + 1, kSilent);
  t[i] = v;
}
Tape slice(const Tape& t, std::int64_t a, std::int64_t b) {
  // The result is b - a samples long even where the range runs past the tape, so clipboard and
  // repeat lengths keep their trailing silence.
  Tape out;
  for (std::int64_t i = a; i < b; ++i) out.push_back(at(t, i));
  return out;
}
void remove(Tape& t, std::int64_t a, std::int64_t b) {
  Tape out = slice(t, 0, a);
  for (std::int64_t i = b; i < static_cast<std::int64_t>(t.size()); ++i) out.push_back(t[i]);
  t = out;
}
void insert(Tape& t, std::int64_t a, const Tape& seg) {
  // slice pads with silence when a lies past the end, so seg still lands exactly at a.
  Tape out = slice(t, 0, a);
  out.insert(out.end(), seg.begin(), seg.end());
  for (std::int64_t i = a; i < static_cast<std::int64_t>(t.size()); ++i) out.push_back(t[i]);
  t = out;
}
// Clips placed over the tape: silent parts of the segment leave it alone.
void overlay(Tape& t, std::int64_t a, const Tape& seg) {
  // Laying {7, kSilent, 9} over {1, 2, 3} gives {7, 2, 9}.
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != kSilent) put(t, a + static_cast<std::int64_t>(i), seg[i]);
  }
}

// Clip bounds copied by value before a command runs, so the model can still use them once the
// command has changed the session. The end is exclusive.
struct Span {
  std::int64_t start, end;
  std::uint64_t id;
};

std::vector<Span> clip_spans(const model::Session& s, std::uint64_t track) {
  std::vector<Span> out;
  for (const auto& c : s.track_by_id(track)->playlists[0].clips) out.push_back({c.start, c.end(), c.id});
  return out;
}

// Tapes use the position in s.sources, not the id, so the values hold only while that list keeps
// its order.
std::int64_t source_number(const model::Session& s, std::uint64_t source) {
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    if (s.sources[i].id == source) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// The playlist rules and the tape, checked against the session.
void check(const model::Session& s, const std::map<std::uint64_t, Tape>& tapes, const std::string& where) {
  // One set for the whole session: an id may not recur in another playlist or on another track.
  std::set<std::uint64_t> ids;
  for (const auto& t : s.tracks) {
    for (const auto& p : t.playlists) {
      for (const auto& c : p.clips) {
        ASSERT_TRUE(ids.insert(c.id).second) << where << ": id " << c.id << " twice";
        ASSERT_LT(c.id, s.next_id) << where;
        ASSERT_GE(c.length, 1) << where;
        ASSERT_LE(c.length, std::int64_t{1} << 40) << where;
        ASSERT_GE(offset_of(c), 0) << where;
      }
    }
    const auto& clips = t.playlists[t.active_playlist].clips;
    for (std::size_t i = 1; i < clips.size(); ++i) {
      auto key = [](const model::Clip& c) { return std::pair{c.start, c.id}; };
      ASSERT_LE(key(clips[i - 1]), key(clips[i])) << where << ": order";
      // Ends are exclusive, so a clip ending at 500 and one starting at 500 pass.
      ASSERT_LE(clips[i - 1].end(), clips[i].start) << where << ": overlap";
    }
    // Rebuilds the tape from the clips alone. A clip of source 1 at 200 with offset 30 puts
    // 1000035 at sample 205; put leaves the gaps silent.
    Tape got;
    for (const auto& c : clips) {
      auto src = source_number(s, std::get<model::AudioContent>(c.content).source);
      for (std::int64_t x = c.start; x < c.end(); ++x) put(got, x, src * kSourceStride + offset_of(c) + (x - c.start));
    }
    Tape want = tapes.at(t.id);
    // Both copies are padded to the longer length, so trailing silence on one side does not count
    // as a difference.
    std::size_t n = std::max(got.size(), want.size());
    got.resize(n, kSilent);
    want.resize(n, kSilent);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], want[i]) << where << ": track " << t.id << " sample " << i;
    }
  }
}

// The state of one seeded run: the starting session, the expected tape of each track, the model's
// clipboard and the random source. step must change tapes and clipboard in line with each command
// it sends.
struct Run {
  EditSession es;
  std::vector<std::uint64_t> tracks;
  std::map<std::uint64_t, Tape> tapes;
  // Empty until the first cut or copy. A copied range of pure silence still counts as a clipboard.
  std::optional<Tape> clipboard;
  std::mt19937_64 rng;
  bool shuffle;

  Run(std::uint64_t seed, bool shuffle_mode) : rng(seed), shuffle(shuffle_mode) {
    es.s.edit.edit_mode = shuffle ? model::EditMode::Shuffle : model::EditMode::Slip;
    // All six sources must exist before clips are placed, because a clip on either track may draw
    // any index from 0 to 5.
    for (int k = 0; k < 2; ++k) {
      auto t = es.track();
      tracks.push_back(t);
      tapes[t] = {};
      for (int j = 0; j < 3; ++j) es.source(kFrames);
    }
    for (auto t : tracks) {
      std::int64_t pos = pick(0, 200);
      for (int j = 0; j < 3; ++j) {
        std::int64_t len = pick(50, 600);
        auto src = es.s.sources[static_cast<std::size_t>(pick(0, 5))].id;
        std::int64_t off = pick(0, 5000);
        es.add(t, pos, len, src, off);
        for (std::int64_t x = 0; x < len; ++x)
          put(tapes[t], pos + x, source_number(es.s, src) * kSourceStride + off + x);
        // A gap of 0 leaves two clips touching, a larger one leaves silence, and the clips never
        // overlap.
        pos += len + pick(0, 300);
      }
    }
  }

  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    // Both bounds are included and hi must not be below lo. Plain modulo on mt19937_64 gives the
    // same sequence with every standard library, which std::uniform_int_distribution does not
    // promise.
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  std::int64_t end_of(std::uint64_t t) const { return static_cast<std::int64_t>(tapes.at(t).size()); }
};

// Runs a command that must succeed.
void must(Engine& e, std::string_view id, const Json& params) {
  auto r = run(e, id, params);
  // A string result starting with "!" counts as failure. ADD_FAILURE is not fatal, so the run goes
  // on and check still compares the tape.
  if (r.is_string() && r.get<std::string>().starts_with("!")) ADD_FAILURE() << id << " " << params.dump() << ": " << r;
}

// One random command on `e`, with the model's prediction applied to `r`.
// Returns the command id for messages.
std::string step(Run& r, Engine& e) {
  auto t = r.tracks[static_cast<std::size_t>(r.pick(0, 1))];
  Tape& tape = r.tapes[t];
  // The range holds 1 to 600 samples and may start up to 200 past the tape's end, so commands also
  // meet empty stretches. Each pick advances the generator, so an added or dropped draw changes
  // the later steps of a seed.
  std::int64_t a = r.pick(0, r.end_of(t) + 200), b = a + r.pick(1, 600);
  const model::Session& s = e.session();
  // Taken before the command, since the predictions below need the old clip bounds.
  auto spans = clip_spans(s, t);
  Json tr = Json::array({t});
  switch (r.pick(0, 12)) {
    case 0: {  // cut
      must(e, "edit.cut", {{"tracks", tr}, {"start", a}, {"end", b}});
      r.clipboard = slice(tape, a, b);
      if (r.shuffle) {
        remove(tape, a, b);
      } else {
        for (std::int64_t i = a; i < b; ++i) put(tape, i, kSilent);
      }
      return "edit.cut";
    }
    case 1:
      must(e, "edit.copy", {{"tracks", tr}, {"start", a}, {"end", b}});
      r.clipboard = slice(tape, a, b);
      return "edit.copy";
    case 2: {
      if (!r.clipboard) return "none";
      must(e, "edit.paste", {{"tracks", tr}, {"at", a}});
      // Shuffle first opens room for the whole clipboard, silence included, so the overlay covers
      // nothing. In Slip the overlay falls on what is already there.
      if (r.shuffle) insert(tape, a, Tape(r.clipboard->size(), kSilent));
      overlay(tape, a, *r.clipboard);
      return "edit.paste";
    }
    case 3:
      must(e, "edit.clear", {{"tracks", tr}, {"start", a}, {"end", b}});
      if (r.shuffle) {
        remove(tape, a, b);
      } else {
        for (std::int64_t i = a; i < b; ++i) put(tape, i, kSilent);
      }
      return "edit.clear";
    case 4: {
      // Copied before the tape changes; the copy starts at b, so 100 to 250 repeats at 250 to 400.
      Tape seg = slice(tape, a, b);
      must(e, "edit.duplicate", {{"tracks", tr}, {"start", a}, {"end", b}});
      if (r.shuffle) insert(tape, b, Tape(seg.size(), kSilent));
      overlay(tape, b, seg);
      return "edit.duplicate";
    }
    case 5:
      must(e, "edit.insert_silence", {{"tracks", tr}, {"start", a}, {"end", b}});
      if (r.shuffle) {
        insert(tape, a, Tape(static_cast<std::size_t>(b - a), kSilent));
      } else {
        for (std::int64_t i = a; i < b; ++i) put(tape, i, kSilent);
      }
      return "edit.insert_silence";
    case 6:
      must(e, "edit.separate", {{"tracks", tr}, {"at", a}});
      // A split changes no sample, so the tape stays as it is and check proves that the pieces
      // kept the right offsets.
      return "edit.separate";
    case 7: {
      must(e, "edit.heal", {{"tracks", tr}, {"start", a}, {"end", b}});
      // Silent gaps between pieces that continue one source are filled.
      for (std::size_t i = 1; i < spans.size(); ++i) {
        std::int64_t g0 = spans[i - 1].end, g1 = spans[i].start;
        // A piece joined to one before it extends that piece.
        std::int64_t left = at(tape, g0 - 1), right = at(tape, g1);
        if (left == kSilent || right == kSilent || !(g1 <= b && g0 >= a)) continue;
        // With left 1000099 at sample 499 and a gap from 500 to 520, right must be 1000120: the
        // difference 21 equals 520 - 500 + 1. The gap then gets 1000100 to 1000119. Touching
        // pieces differ by 1 and fill nothing.
        if (right - left != g1 - g0 + 1) continue;
        for (std::int64_t x = g0; x < g1; ++x) put(tape, x, left + (x - g0) + 1);
      }
      return "edit.heal";
    }
    case 8:
      must(e, "edit.trim_to_selection", {{"tracks", tr}, {"start", a}, {"end", b}});
      for (const auto& c : spans) {
        std::int64_t lo = std::max(c.start, a), hi = std::min(c.end, b);
        // Clips wholly outside the selection are left alone; a clip that reaches into it loses
        // only its parts outside.
        if (lo >= hi) continue;
        for (std::int64_t x = c.start; x < lo; ++x) put(tape, x, kSilent);
        for (std::int64_t x = hi; x < c.end; ++x) put(tape, x, kSilent);
      }
      return "edit.trim_to_selection";
    case 9: {  // shift one clip; it covers what lies at its new place
      if (spans.empty()) return "none";
      const Span& c = spans[static_cast<std::size_t>(r.pick(0, static_cast<std::int64_t>(spans.size()) - 1))];
      std::int64_t d = r.pick(-c.start, 800);
      must(e, "edit.shift", {{"clips", {c.id}}, {"by", d}});
      // Copy, blank, then write: the new place may overlap the old one, so another order would
      // lose samples. Both modes use this prediction, with no ripple.
      Tape seg = slice(tape, c.start, c.end);
      for (std::int64_t x = c.start; x < c.end; ++x) put(tape, x, kSilent);
      for (std::size_t i = 0; i < seg.size(); ++i) put(tape, c.start + d + static_cast<std::int64_t>(i), seg[i]);
      return "edit.shift";
    }
    case 10: {  // move: in Shuffle the clip lands on the nearest edge of the closed-up rest
      if (spans.empty() || !r.shuffle) return "none";
      std::size_t k = static_cast<std::size_t>(r.pick(0, static_cast<std::int64_t>(spans.size()) - 1));
      const Span c = spans[k];
      std::int64_t d = r.pick(-c.start, 1500);
      must(e, "edit.move_clips", {{"clips", {c.id}}, {"by", d}});
      const std::int64_t len = c.end - c.start;
      std::vector<std::int64_t> edges;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i == k) continue;
        // Clips behind the moved one slide left by its length once it is lifted out, so the edges
        // are measured in the closed-up track.
        std::int64_t shift = spans[i].start >= c.end ? -len : 0;
        edges.push_back(spans[i].start + shift);
        edges.push_back(spans[i].end + shift);
      }
      // With no other clip there are no edges, and the clip lands at 0.
      std::int64_t want = c.start + d, m = 0;
      if (!edges.empty()) {
        std::sort(edges.begin(), edges.end());
        m = edges[0];
        for (auto x : edges) {
          // The strict comparison over sorted edges gives a tie to the earlier edge. With clips
          // 0-100, 150-250 and 300-400, lifting the middle one leaves edges 0, 100, 200 and 300; a
          // want of 250 lands on 200.
          if (std::llabs(x - want) < std::llabs(m - want)) m = x;
        }
      }
      Tape seg = slice(tape, c.start, c.end);
      // Must come before the insert, because m is a position in the track without this clip.
      remove(tape, c.start, c.end);
      insert(tape, m, seg);
      return "edit.move_clips";
    }
    case 11: {  // trim one clip's end (Shuffle ripples the rest) or, in Slip, its start
      if (spans.empty()) return "none";
      std::size_t k = static_cast<std::size_t>(r.pick(0, static_cast<std::int64_t>(spans.size()) - 1));
      const Span c = spans[k];
      std::int64_t first = at(tape, c.start) % kSourceStride;  // the file frame at the clip's start
      std::int64_t next = k + 1 < spans.size() ? spans[k + 1].start : INT64_MAX;
      std::int64_t prev = k > 0 ? spans[k - 1].end : 0;
      // Timeline positions where the whole source would begin and end if the clip were fully
      // extended. A clip at 3000 playing frame 1200 gives 1800 and 101800; file_begin can be
      // negative.
      std::int64_t file_begin = c.start - first, file_end = c.start - first + kFrames;
      // The source number times the stride, so the value at position x is base + (x - file_begin).
      std::int64_t base = at(tape, c.start) - first;
      if (r.shuffle || r.pick(0, 1) == 0) {
        std::int64_t wanted = c.start + r.pick(-200, (c.end - c.start) + 400);
        must(e, "edit.trim_clip", {{"clip", c.id}, {"end", wanted}});
        std::int64_t ceiling = r.shuffle ? INT64_MAX : std::max(c.end, next);
        // The end stops at the source's end, in Slip also at the next clip, and at least one
        // sample stays. For a clip 1000-1400 with the next at 1500, a wanted 1700 gives 1500 in
        // Slip and a wanted 900 gives 1001.
        std::int64_t ne = std::max(std::min({ceiling, std::max(file_end, c.end), wanted}), c.start + 1);
        if (r.shuffle) {
          if (ne < c.end) {
            remove(tape, ne, c.end);
          } else {
            Tape more;
            for (std::int64_t x = c.end; x < ne; ++x) more.push_back(base + (x - file_begin));
            insert(tape, c.end, more);
          }
        } else {
          // At most one of these two loops runs: the first silences a shortened tail, the second
          // reveals more of the source.
          for (std::int64_t x = ne; x < c.end; ++x) put(tape, x, kSilent);
          for (std::int64_t x = c.end; x < ne; ++x) put(tape, x, base + (x - file_begin));
        }
      } else {
        std::int64_t wanted = c.start + r.pick(-400, c.end - c.start);
        must(e, "edit.trim_clip", {{"clip", c.id}, {"start", wanted}});
        std::int64_t floor = std::max<std::int64_t>(0, std::min(c.start, prev));
        // The start cannot pass 0, the previous clip's end or the source's first frame. With start
        // 900, prev 600 and file_begin 750, a wanted 500 gives 750.
        floor = std::max(floor, std::min(c.start, file_begin));
        std::int64_t ns = std::min(std::max(wanted, floor), c.end - 1);
        for (std::int64_t x = c.start; x < ns; ++x) put(tape, x, kSilent);
        for (std::int64_t x = ns; x < c.start; ++x) put(tape, x, base + (x - file_begin));
      }
      return "edit.trim_clip";
    }
    default: {
      std::int64_t n = r.pick(1, 3);
      Tape seg = slice(tape, a, b);
      must(e, "edit.repeat", {{"count", n}, {"tracks", tr}, {"start", a}, {"end", b}});
      // Copy i starts at a + (b - a) * i, right behind the one before. seg was taken before the
      // first write, so each copy repeats the original range.
      for (std::int64_t i = 1; i <= n; ++i) {
        if (r.shuffle) insert(tape, a + (b - a) * i, Tape(seg.size(), kSilent));
        overlay(tape, a + (b - a) * i, seg);
      }
      return "edit.repeat";
    }
  }
}

void random_runs(bool shuffle) {
  for (std::uint64_t seed = 1; seed <= 25; ++seed) {
    Run r(seed, shuffle);
    Engine e(r.es.s);
    const std::string start = *model::session_to_json(e.session());
    check(e.session(), r.tapes, "start");
    for (int i = 0; i < 40; ++i) {
      std::string id = step(r, e);
      check(e.session(), r.tapes, "seed " + std::to_string(seed) + " step " + std::to_string(i) + " " + id);
      // A fatal assertion inside check only leaves check itself, so the run has to be stopped
      // here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    while (!e.undo_stack().empty()) ASSERT_TRUE(e.undo());
    // Comparing the saved text also catches leftovers the tape cannot show, such as a split that
    // was not joined again.
    EXPECT_EQ(*model::session_to_json(e.session()), start) << "seed " << seed;
  }
}

}  // namespace

TEST(EditRandomRuns, SlipMatchesTheTapeModel) { random_runs(false); }
TEST(EditRandomRuns, ShuffleMatchesTheTapeModel) { random_runs(true); }
}  // namespace edit_random_test
