/*
 * Makes and removes fades over a time range on a track's active playlist, and merges the MIDI of a
 * range into one clip. The two fade functions walk neighbouring clips by index, so they sort the
 * playlist before they start and again once they have moved clip edges. Crossfades are made by
 * letting two touching clips overlap, and removed by cutting that overlap in its middle.
 */
#include "ostrel/engine/clip_fades.hpp"

#include <algorithm>

#include "edit/clip_edit_detail.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/clip_trims.hpp"
#include "ostrel/midi/smf.hpp"

namespace ostrel::engine {

namespace {

using detail::active_playlist;
using detail::kLimit;
using detail::sat_add;
using detail::sat_sub;

model::Fade fade(std::int64_t len, model::FadeShape shape) { return model::Fade{len, shape, 0.0f}; }

bool is_midi(const model::Clip& c) { return std::holds_alternative<model::MidiContent>(c.content); }

}  // namespace

std::size_t create_fades(model::Session& session, std::uint64_t track, std::int64_t s, std::int64_t e,
                         model::FadeShape shape) {
  model::Playlist* p = active_playlist(session, track);
  if (!(s < e) || !p) return 0;
  p->sort_clips();
  auto& clips = p->clips;
  // Material after each clip's end, in timeline samples; may be negative.
  std::vector<std::int64_t> handle(clips.size(), 0);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // A clip without a source span keeps a handle of 0 and is not lengthened.
    if (auto span = clip_source_span(session, clips[i])) handle[i] = sat_sub(span->end, clips[i].end());
  }
  std::vector<bool> crossfaded(clips.size(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
    model::Clip& l = clips[i];
    model::Clip& r = clips[i + 1];
    const std::int64_t j = l.end();
    // Only clips that touch exactly, with the joint strictly inside the range, are crossfaded.
    if (j != r.start || !(s < j && j < e)) continue;
    // h and o are how far the range reaches into the left and right clip. With clips 0 to 100 and
    // 100 to 200 and the range 80 to 130, h is 20 and o is 30. If the left clip has 10 samples of
    // handle and the right one 50 before its start, x is 10 and d is 20: the left clip grows to
    // 110 with a fade-out of 30, and the right one is trimmed to start at 80 with a fade-in of 50.
    std::int64_t h = sat_sub(j, std::max(s, l.start));
    std::int64_t o = sat_sub(std::min(r.end(), e), j);
    std::int64_t d = is_midi(r) ? 0 : std::max<std::int64_t>(0, std::min(clip_offset_on_timeline(r), h));
    std::int64_t x = std::max<std::int64_t>(0, std::min(handle[i], o));
    l.length = std::min(sat_add(l.length, x), kLimit);
    l.fade_out = fade(std::min(l.length, sat_add(h, x)), shape);
    r.trim_start(sat_sub(r.start, d));
    r.fade_in = fade(std::min(r.length, sat_add(o, d)), shape);
    // Both clips are marked so that the second pass does not replace their new fades.
    crossfaded[i] = crossfaded[i + 1] = true;
    ++count;
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (crossfaded[i]) continue;
    model::Clip& c = clips[i];
    // A clip that runs out of the range on the right fades in up to the range's end: for clip 50
    // to 200 and range 0 to 100 that is 50 samples. The branch below mirrors this at the range's
    // start. A clip wholly inside the range gets neither.
    if (s <= c.start && c.start < e && c.end() > e) {
      c.fade_in = fade(sat_sub(e, c.start), shape);
      ++count;
    } else if (c.start < s && s < c.end() && c.end() <= e) {
      c.fade_out = fade(sat_sub(c.end(), s), shape);
      ++count;
    }
  }
  p->sort_clips();
  return count;
}

std::size_t delete_fades(model::Session& session, std::uint64_t track, std::int64_t s, std::int64_t e) {
  model::Playlist* p = active_playlist(session, track);
  if (!p) return 0;
  p->sort_clips();
  auto& clips = p->clips;
  std::vector<bool> touched(clips.size(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    model::Clip& c = clips[i];
    // A range of zero width picks the clips under that position, any other range the clips it
    // overlaps.
    touched[i] = s == e ? (c.start <= s && s < c.end()) : (c.start < e && c.end() > s);
    if (!touched[i]) continue;
    if (c.fade_in.len > 0 || c.fade_out.len > 0) ++count;
    c.fade_in = model::Fade{};
    c.fade_out = model::Fade{};
  }
  for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
    model::Clip& l = clips[i];
    model::Clip& r = clips[i + 1];
    // A clip nested inside its neighbour is no crossfade: cutting at the
    // middle of the overlap would delete the outer clip's tail.
    if (!(touched[i] || touched[i + 1]) || !(r.start < l.end()) || !(r.end() > l.end())) continue;
    // For a left clip ending at 120 and a right one starting at 100 the cut falls at 110. The next
    // line keeps it at least one sample after the left clip's start, so that clip never becomes
    // empty.
    std::int64_t mid = sat_add(r.start, sat_sub(l.end(), r.start) / 2);
    mid = std::max(std::clamp(mid, -kLimit, kLimit), sat_add(l.start, 1));
    l.length = std::min(sat_sub(mid, l.start), kLimit);
    if (l.sync_point < 0 || l.sync_point >= l.length) l.sync_point = 0;
    // The left clip may be untouched itself and still carry fades, which must fit its shorter
    // length.
    l.fade_in.len = std::clamp<std::int64_t>(l.fade_in.len, 0, l.length);
    l.fade_out.len = std::clamp<std::int64_t>(l.fade_out.len, 0, l.length);
    r.trim_start(mid);
  }
  p->sort_clips();
  return count;
}

bool consolidate_range(model::Session& session, std::uint64_t track, std::int64_t s, std::int64_t e) {
  const model::Track* t = session.track_by_id(track);
  if (!t || (t->kind != model::TrackKind::Midi && t->kind != model::TrackKind::Instrument)) return false;
  const std::uint32_t rate = session.sample_rate;
  const std::int64_t base = ticks_at(session.tempo, rate, s);
  model::Sequence merged;
  for (const auto& copy : copy_range(session, track, s, e)) {
    if (copy.muted) continue;
    const auto* midi = std::get_if<model::MidiContent>(&copy.content);
    if (!midi) continue;
    std::int64_t from = sat_add(s, copy.start);
    std::int64_t a = ticks_at(session.tempo, rate, from);
    std::int64_t b = ticks_at(session.tempo, rate, sat_add(from, copy.length));
    // m is where the clip begins in ticks from the range's start, and span is its length in ticks.
    // With m 960 and span 960, a note at 900 of length 200 lands at 1860 and is cut to 60.
    std::int64_t m = sat_sub(a, base);
    std::int64_t span = sat_sub(b, a);
    for (const auto& n : midi->sequence.notes) {
      if (n.start < 0 || n.start >= span) continue;
      model::Note note = n;
      note.start = sat_add(m, n.start);
      note.length = std::min(n.length, sat_sub(span, n.start));
      merged.notes.push_back(note);
    }
    for (const auto& ev : midi->sequence.ctrls) {
      if (ev.tick < 0 || ev.tick >= span) continue;
      model::CtrlEvent c = ev;
      c.tick = sat_add(m, ev.tick);
      merged.ctrls.push_back(c);
    }
  }
  // Events were appended clip by clip, so they need not be in time order yet.
  midi::sort_sequence(merged);
  auto id = session.new_id();
  if (!id) return false;
  model::Clip clip;
  clip.id = *id;
  clip.name = t->name;
  clip.start = s;
  clip.length = std::clamp<std::int64_t>(sat_sub(e, s), 1, kLimit);
  clip.content = model::MidiContent{std::move(merged)};
  // The clip is placed even when no notes or controllers were found in the range.
  place_clip(session, track, std::move(clip));
  return true;
}

}  // namespace ostrel::engine
