// Painting of one clip in a lane: body, name bar, waveform or MIDI notes,
// gain line and badge, fades and their handles, marks and the lock.
#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>

#include "edit_internal.hpp"
#include "edit_paint.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/ui_shell/edit/lane_extras.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/view_culling.hpp"
#include "ostrel/engine/engine.hpp"
#include "painters/mesh_draw.hpp"
#include "painters/pixel_marks.hpp"

namespace ostrel::ui_shell {

using edit_paint::col;

namespace {

using Rgb3 = std::array<std::uint8_t, 3>;

constexpr ImU32 kClipOutline = IM_COL32(10, 10, 10, 255);

// Every channel, alpha included, times k: the colour made k times as
// opaque, premultiplied.
ImU32 scaled(Rgb3 c, float k, std::uint8_t alpha = 255) {
  // Adding 0.5 before truncating rounds to nearest, and the limits stop a k above 1 from wrapping.
  // With k 0.45 a channel of 200 becomes 90 and an alpha of 255 becomes 115.
  auto f = [k](float v) { return static_cast<std::uint8_t>(std::min(std::max(v * k + 0.5f, 0.0f), 255.0f)); };
  return col(f(c[0]), f(c[1]), f(c[2]), f(alpha));
}

// The waveform painter reads the audio side's peak pyramid; the session
// keeps the same levels as its overview. Converted once per source audio,
// which also keeps the columns read from it while the view stays put.
struct SourcePaintCache {
  // Weak, so the cache does not keep released audio alive, and it tells whether the entry still
  // belongs to the object at the key's address.
  std::weak_ptr<const model::SourceAudio> owner;
  std::vector<audio_io::WaveformPeaks> peaks;
  WaveColumnCache columns;
};

// One map shared by every caller and used without a lock, so the calls have to come from one
// thread at a time.
std::unordered_map<const model::SourceAudio*, SourcePaintCache>& paint_caches() {
  static std::unordered_map<const model::SourceAudio*, SourcePaintCache> cache;
  return cache;
}

// Returns the entry for this audio, converting its peaks on a miss. The reference stays good while
// other entries come and go, until this entry itself is erased or replaced after its audio is
// released.
SourcePaintCache& paint_cache_of(const model::SharedSourceAudio& audio) {
  auto& cache = paint_caches();
  auto it = cache.find(audio.get());
  // The address alone is not proof: new audio can be allocated where released audio lay. Comparing
  // the locked owner catches that, and the entry is then rebuilt below.
  if (it != cache.end() && it->second.owner.lock() == audio) return it->second;
  // Dead entries are swept on a miss, so a hit costs one lookup.
  std::erase_if(cache, [](const auto& e) { return e.second.owner.expired(); });
  SourcePaintCache e{audio, {}, {}};
  for (const auto& ov : audio->peaks) {
    audio_io::WaveformPeaks p;
    p.sample_count = ov.frames;
    for (const auto& level : ov.levels) {
      auto& out = p.levels.emplace_back();
      out.reserve(level.size());
      for (const auto& v : level) out.push_back({v.min, v.max, v.sum_squares});
    }
    e.peaks.push_back(std::move(p));
  }
  return cache.insert_or_assign(audio.get(), std::move(e)).first->second;
}

// The span points into the cache entry and must not be kept beyond it.
std::span<const audio_io::WaveformPeaks> peaks_of(const model::SharedSourceAudio& audio) {
  return paint_cache_of(audio).peaks;
}

// The notes as bars; only those that show are drawn: per pitch and pixel
// column the last bar over it (bars of one pitch share their height).
void paint_midi_notes(const UiApp& app, ImDrawList* dl, const model::Session& session,
                      const timebase::TempoIndex& tempo, const model::Clip& clip, float lane_origin, float ct, float cb, float vl, float vr, bool cut, bool selected, bool light,
                      Rgb3 ink) {
  // std::get throws for other content, so the caller checks for MIDI first.
  const auto& notes = std::get<model::MidiContent>(clip.content).sequence.notes;
  if (notes.empty()) return;
  const engine::SessionRef snapshot = app.engine().snapshot();
  std::shared_ptr<const NoteIndex> index;
  // Short note lists are drawn directly and need no index. The snapshot is passed on only if it is
  // the very session being painted; otherwise the index is asked for without one.
  if (notes.size() >= kIndexedNotes) index = note_index(snapshot.get() == &session ? snapshot : nullptr, clip);
  int lo = 0, span = 0;
  if (index) {
    // Two pitches of margin on each side: notes from 60 to 72 give lo 58 and a span of 74 - 58 =
    // 16. The span is at least 1.
    lo = std::max(index->lowest_pitch - 2, 0);
    span = std::max(std::min(index->highest_pitch + 2, 255) - lo, 1);
  } else {
    const auto range = midi_pitch_range(std::get<model::MidiContent>(clip.content).sequence);
    lo = range[0];
    span = range[1];
  }
  const model::ZoomState& z = session.edit.zoom;
  // Notes lie where they sound: the clip's start tick and each note's
  // ticks go through the tempo map, tempo changes included.
  const std::int64_t start_tick = tempo.sample_to_tick(clip.start);
  const std::int64_t end = clip.end();
  auto x_at = [&](std::int64_t sample) {
    return static_cast<float>(lane_x(sample, z.scroll, z.samples_per_px, lane_origin));
  };
  auto start_sample = [&](std::int64_t tick) { return tempo.tick_to_sample(platform::sat_add(start_tick, tick)); };
  // A note that runs past the clip's end stops there.
  auto end_sample = [&](std::int64_t tick) { return std::min<std::int64_t>(start_sample(tick), end); };
  const float ppp = display_pixels_per_point();
  auto paint = [&](const model::Note& note) {
    float x0 = x_at(start_sample(note.start));
    // A short note still gets 2 points of width, and the map given to keep_topmost_notes below
    // uses the same minimum. The two must agree, or notes are kept or dropped by a width they are
    // not drawn with.
    float x1 = std::max(x_at(end_sample(platform::sat_add(note.start, note.length))), x0 + 2.0f);
    if (x1 < vl || x0 > vr) return;
    // For a small clip's piece the bar may not leave the columns that piece owns.
    if (cut) {
      x0 = std::max(x0, vl);
      x1 = std::min(x1, vr);
    }
    const auto [cy, half] = midi_bar_y(note.pitch, lo, span, ct, cb);
    ImU32 c;
    // Selected clips have dark notes. In the light theme velocity raises the green channel;
    // otherwise it scales the ink from half strength at 0 to full strength at 127.
    if (selected) c = col(16, 16, 16);
    else if (light) c = col(20, static_cast<std::uint8_t>(std::min(note.velocity + 20, 255)), 40);
    else c = scaled(ink, static_cast<float>(note.velocity) / 254.0f + 0.5f, 255 * 1);
    // A bar too small for its rounding to show goes on whole pixels, without
    // the soft edge's fringe of thin triangles; bars of one height keep it.
    if (shows_rounding(x1 - x0, 2 * half)) dl->AddRectFilled(ImVec2(x0, cy - half), ImVec2(x1, cy + half), c, 1.0f);
    else fill_pixels(dl, pixel_span(x0, x1, ppp), pixel_run(cy - half, 2 * half, ppp), ppp, c);
  };
  // Without an index each note is painted in list order, so later ones land on top.
  if (!index) {
    for (const auto& note : notes) paint(note);
    return;
  }
  float left = vl, right = vr;
  // Narrowing to the current clip rectangle limits the columns, and with them the notes
  // considered, to what can show.
  if (!dl->_ClipRectStack.empty()) {
    left = std::max(left, dl->_ClipRectStack.back().x);
    right = std::min(right, dl->_ClipRectStack.back().z);
  }
  const PixelColumns columns = PixelColumns::across(left, right, display_pixels_per_point());
  const NoteXMap map{[&](std::int64_t tick) { return static_cast<double>(x_at(start_sample(tick))); },
                     [&](std::int64_t tick) { return static_cast<double>(x_at(end_sample(tick))); }, 2.0};
  // The buffer keeps its capacity between calls and is emptied before each use.
  static thread_local std::vector<std::uint32_t> kept;
  kept.clear();
  for (std::size_t p = 0; p < index->by_pitch.size(); ++p) {
    const auto& row = index->by_pitch[p];
    // Pitches are thinned one at a time because a later note of the same pitch fully hides an
    // earlier one in a column, which does not hold between different heights.
    if (row.empty()) continue;
    keep_topmost_notes(notes, row, indexed_row(*index, p), map, columns, kept);
  }
  // Bars of neighbouring pitches may overlap: drawn in the notes' order.
  std::sort(kept.begin(), kept.end());
  for (std::uint32_t i : kept) paint(notes[i]);
}

// Draws the fade's curve as a polyline from xs to xe. The number of segments follows the curve's
// size in pixels, and points that hardly bend the line are then dropped.
void paint_fade(ImDrawList* dl, const model::Fade& fade, bool fade_in, float xs, float xe, float ct, float cb) {
  // A fade wholly outside the clip rect leaves no pixel.
  if (!dl->_ClipRectStack.empty()) {
    const ImVec4& r = dl->_ClipRectStack.back();
    // The margin of 2 points more than covers half of the 1.2 point stroke.
    if (std::max(xs, xe) + 2.0f < r.x || std::min(xs, xe) - 2.0f > r.z || cb + 2.0f < r.y || ct - 2.0f > r.w) return;
  }
  const float ppp = display_pixels_per_point();
  const int n = fade_curve_segments(xs, xe, cb - ct, ppp);
  const auto pts = fade_curve_points(n, 0, n, xs, xe, ct, cb, fade_in, fade.shape, fade.curvature);
  static thread_local std::vector<ImVec2> v, kept;
  v.clear();
  for (const auto& p : pts) v.emplace_back(p.x, p.y);
  // Points a tenth of a pixel off a straight run change nothing one can see
  // and each costs a segment of triangles.
  simplify_polyline(v, 0.1f / ppp, kept);
  dl->AddPolyline(kept.data(), static_cast<int>(kept.size()), col(90, 90, 90, 90), ImDrawFlags_None, 1.2f);
}

// The clip just before `clip` in the playlist that holds it, when it
// reaches past `clip`'s start. The active playlist is searched by start when
// `sorted`; other playlists (the playlist lanes) are scanned.
const model::Clip* previous_overlapping(const model::Track& track, bool sorted, const model::Clip& clip) {
  // Looks at the direct neighbour in list order and at no clip further back.
  const model::Clip* previous = nullptr;
  const model::Playlist* active = track.active();
  bool found = false;
  if (active && sorted && !active->clips.empty()) {
    const auto& v = active->clips;
    // Needs the active clips sorted by start. The search lands on the first clip with this start,
    // and the loop after it walks through clips sharing that start until the id matches.
    auto it = std::lower_bound(v.begin(), v.end(), clip.start,
                               [](const model::Clip& c, std::int64_t s) { return c.start < s; });
    while (it != v.end() && it->id != clip.id && it->start == clip.start) ++it;
    // A miss means the clip is not in the active playlist; found stays false and the scan below
    // takes over.
    if (it != v.end() && it->id == clip.id) {
      found = true;
      if (it != v.begin()) previous = &*(it - 1);
    }
  }
  // The scan ends at the playlist holding this id, even when the clip is its first and has no
  // predecessor.
  for (std::size_t p = 0; !found && p < track.playlists.size(); ++p) {
    const auto& v = track.playlists[p].clips;
    for (std::size_t i = 0; i < v.size() && !found; ++i) {
      if (v[i].id != clip.id) continue;
      found = true;
      if (i > 0) previous = &v[i - 1];
    }
  }
  // Touching is not overlapping: a neighbour that ends at 1000 is dropped for a clip that starts
  // at 1000.
  if (previous && previous->end() <= clip.start) previous = nullptr;
  return previous;
}

// The session's selected clips and whether the lane's track is selected,
// looked up once a lane: a clip's lookup is a binary search, so a lane of
// thousands of selected clips stays quick.
class LaneSelection {
 public:
  // Sorts its own copy of the ids, which the binary search in contains relies on. It reflects the
  // selection at construction, so a changed selection needs a new object.
  LaneSelection(const model::EditState& edit, const model::Track& track)
      : clips_(edit.selected_clips),
        track_(std::find(edit.selected_tracks.begin(), edit.selected_tracks.end(), track.id) !=
               edit.selected_tracks.end()) {
    std::sort(clips_.begin(), clips_.end());
  }
  bool contains(const model::EditState& edit, const model::Clip& clip) const {
    // A clip counts as selected by its id, or when its track is selected and a non-empty time
    // selection covers it whole. A selection of 100 to 200 includes a clip at 120 to 200 but not
    // one at 120 to 201.
    return std::binary_search(clips_.begin(), clips_.end(), clip.id) ||
           (track_ && edit.selection.start < edit.selection.end && edit.selection.start <= clip.start &&
            edit.selection.end >= clip.end());
  }

 private:
  std::vector<std::uint64_t> clips_;
  bool track_ = false;
};

// Where a clip lies in its lane and the colours it is drawn in.
struct ClipLook {
  float x0 = 0, x1 = 0;  // the body, at least a point wide
  float vl = 0, vr = 0;  // what of it the content may cover
  float t = 0, b = 0, ct = 0, cb = 0, h = 0;
  bool name_bar = false, selected = false;
  bool cut = false;      // nothing of it goes past vl and vr (a small clip's columns)
  LaneTint tint;
  // The opacity factor given to scaled for the body and the channel dividers.
  float body_k = 1.0f;
  Rgb3 ink{};
  ImU32 body = 0, bar = 0;
};

// Works out geometry and colours without drawing, so paint_clip and the small-clip path of
// paint_lane_clips paint from the same values.
ClipLook clip_look(const model::Session& session, const model::Track& track, const model::Clip& clip,
                   float lane_origin, const EditRect& lane, bool automation_view, const LaneSelection& selection) {
  const model::EditState& edit = session.edit;
  const model::ZoomState& z = edit.zoom;
  ClipLook k;
  auto x_of = [&](std::int64_t p) { return static_cast<float>(lane_x(p, z.scroll, z.samples_per_px, lane_origin)); };
  const std::int64_t end = clip.end();
  k.x0 = x_of(clip.start);
  // Even a clip narrower than a point stays visible.
  k.x1 = std::max(x_of(end), k.x0 + 1.0f);
  k.vl = std::max(k.x0, lane.left);
  k.vr = std::min(k.x1, lane.right);
  k.t = lane.top;
  k.b = lane.bottom;
  // Lanes under 40 points have no name bar. With top 0, bottom 60 and a bar, the content runs from
  // 14 to 59 and h is 45; without it, from 1 to 59.
  k.name_bar = k.b - k.t >= 40 && edit.has_flag("view.clip.name");
  k.ct = k.t + 1 + (k.name_bar ? 13.0f : 0.0f);
  k.cb = k.b - 1;
  k.h = k.cb - k.ct;
  k.selected = selection.contains(edit, clip);
  // The clip's own colour wins over the track's.
  k.tint = tinted_lane_color(clip.color.value_or(track.color), k.selected, light_theme());
  k.ink = k.tint.contrast;
  // Automation views and muted clips fade the body and replace the ink with grey, so the content
  // recedes.
  if (automation_view || clip.muted) {
    k.body_k = 0.45f;
    k.ink = {70, 70, 70};
  }
  // Multiplies with the dimming above: a muted clip with transparency on ends at 0.45 * 0.55,
  // about 0.25.
  if (edit.has_flag("view.clip.transparency")) k.body_k *= 0.55f;
  k.body = scaled(k.tint.body, k.body_k);
  k.bar = clip.muted ? col(70, 70, 70) : col(k.tint.edge);
  return k;
}

// Everything of a clip over its body and name bar; the content stays
// between `look.vl` and `look.vr`.
void paint_clip_inside(UiApp& app, ImDrawList* dl, const model::Session& session, const timebase::TempoIndex& tempo,
                       const model::Track& track, bool sorted, const model::Clip& clip, float lane_origin,
                       const EditRect& lane, bool automation_view, const ClipLook& look) {
  const model::EditState& edit = session.edit;
  const model::ZoomState& z = edit.zoom;
  const bool light = light_theme();
  auto x_of = [&](std::int64_t p) { return static_cast<float>(lane_x(p, z.scroll, z.samples_per_px, lane_origin)); };
  const std::int64_t end = clip.end();
  const float x0 = look.x0, x1 = look.x1, vl = look.vl, vr = look.vr;
  const float t = look.t, b = look.b, ct = look.ct, cb = look.cb, h = look.h;
  const bool name_bar = look.name_bar, selected = look.selected;
  const LaneTint& tint = look.tint;
  const float body_k = look.body_k;
  const Rgb3 ink = look.ink;
  const ImU32 body_col = look.body;

  // 3. Fades with the preview of a fade drag.
  model::Fade fade_in = clip.fade_in, fade_out = clip.fade_out;
  bool curve_drag_in = false, curve_drag_out = false;
  if (!automation_view && app.timeline_drag) {
    if (const auto* d = std::get_if<drag::FadeLength>(&*app.timeline_drag); d && d->clip == clip.id) {
      model::Fade& f = d->side == FadeSide::In ? fade_in : fade_out;
      // Keeps the dragged edge within the clip and the fade at least one sample long. For a clip
      // from 1000 to 5000 and a boundary of 6000, a fade-in gets length 4000; a fade-out stops at
      // 4999 and gets length 1. The inner max keeps the clamp's bounds in order for an empty clip.
      const std::int64_t p = d->side == FadeSide::In ? std::clamp(d->boundary, clip.start + 1, std::max(end, clip.start + 1))
                                                     : std::clamp(d->boundary, clip.start, std::max(end - 1, clip.start));
      // A fade pulled out of nothing has no shape of its own yet, so the preview gives it an S
      // curve.
      if (f.len == 0) {
        f.shape = model::FadeShape::SCurve;
        f.curvature = 0;
      }
      f.len = d->side == FadeSide::In ? p - clip.start : end - p;
    } else if (const auto* c = std::get_if<drag::FadeCurvature>(&*app.timeline_drag); c && c->clip == clip.id) {
      (c->side == FadeSide::In ? fade_in : fade_out).curvature = c->curvature;
      (c->side == FadeSide::In ? curve_drag_in : curve_drag_out) = true;
    }
  }
  // The waveform painter takes a whole clip, so changed fades need an altered copy. It is made
  // only when a fade differs, which spares the usual frame a copy of the clip. It has to live
  // until the painter has used it.
  model::Clip preview_copy;
  const model::Clip* shown = &clip;
  if (fade_in != clip.fade_in || fade_out != clip.fade_out) {
    preview_copy = clip;
    preview_copy.fade_in = fade_in;
    preview_copy.fade_out = fade_out;
    shown = &preview_copy;
  }

  // 4. Content.
  if (track.view != "blocks") {
    if (const auto* audio = std::get_if<model::AudioContent>(&clip.content)) {
      const auto it = session.source_audio.find(audio->source);
      // A source missing from the session and one present without audio are shown alike.
      if (it == session.source_audio.end() || !it->second) {
        edit_paint::text_at(dl, FontFamily::Proportional, 10, (x0 + x1) / 2, (ct + cb) / 2, col(220, 120, 120),
                            "media offline", edit_paint::Align::Center);
      } else if (vr > vl && h > 2) {
        const ImVec4 r = edit_paint::clip_of(EditRect{vl, ct, vr, cb}, dl);
        const std::size_t fmt_channels = track.format.channels();
        const WavePainter painter{r.x, r.y, r.z, r.w, display_pixels_per_point()};
        const WaveView view{z.samples_per_px, z.scroll, z.waveform_zoom, lane_origin};
        const WaveOptions options{edit.has_flag("waveform.rectified"), edit.has_flag("waveform.power"),
                                  edit.has_flag("waveform.outlines")};
        const auto ink_rgb = mix::rgb(ink[0], ink[1], ink[2]);
        // Fetched once, because both the peaks and the remembered columns of this source go into
        // the painter.
        SourcePaintCache& source_cache = paint_cache_of(it->second);
        paint_clip_waveform(painter, view, options, *shown, it->second->audio.channels, source_cache.peaks,
                            fmt_channels, ct, cb, ink_rgb, &source_cache.columns);
        // Channels drawn are the fewer of the track's and the source's, but at least 1 so the
        // division below is defined. Two channels in a height of 90 put one divider 45 points
        // below ct.
        const std::size_t n = std::max<std::size_t>(std::min(fmt_channels, it->second->peaks.size()), 1);
        for (std::size_t i = 1; i < n; ++i) {
          const float y = ct + static_cast<float>(i) * h / static_cast<float>(n);
          dl->AddLine(ImVec2(vl, y), ImVec2(vr, y), scaled(tint.body, body_k * 0.7f));
        }
      }
    } else if (std::holds_alternative<model::MidiContent>(clip.content)) {
      paint_midi_notes(app, dl, session, tempo, clip, lane_origin, ct, cb, vl, vr, look.cut, selected, light, ink);
    }
  }

  // 5. The waveform of an overlapped previous clip, over this one's start.
  const model::Clip* previous = previous_overlapping(track, sorted, clip);
  // Drawn after this clip's own content, so the earlier clip's waveform shows through where the
  // two overlap.
  if (previous && edit.has_flag("waveform.overlapped_crossfades") && track.view != "blocks") {
    const auto* paudio = std::get_if<model::AudioContent>(&previous->content);
    // A MIDI neighbour gives the end iterator, so the test below rejects it along with a missing
    // source.
    const auto it = paudio ? session.source_audio.find(paudio->source) : session.source_audio.end();
    // Stops at the earliest of the neighbour's end, this clip's end and the visible edge.
    const float right = std::min({x_of(previous->end()), x1, vr});
    if (it != session.source_audio.end() && it->second && right > vl && h > 2) {
      mix::Color under_ink{70, 70, 70, 255};
      if (!automation_view && !previous->muted) {
        const Rgb3 c = tinted_lane_color(previous->color.value_or(track.color), false, light).contrast;
        // Six tenths of colour and alpha together, as the ink is premultiplied: 200 becomes 120
        // and the alpha of 255 becomes 153.
        auto k = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(v * 0.6f + 0.5f, 255.0f)); };
        under_ink = mix::Color{k(c[0]), k(c[1]), k(c[2]), k(255)};
      }
      const ImVec4 r = edit_paint::clip_of(EditRect{vl, ct, right, cb}, dl);
      const WavePainter painter{r.x, r.y, r.z, r.w, display_pixels_per_point()};
      const WaveView view{z.samples_per_px, z.scroll, z.waveform_zoom, lane_origin};
      const WaveOptions options{edit.has_flag("waveform.rectified"), edit.has_flag("waveform.power"),
                                edit.has_flag("waveform.outlines")};
      paint_clip_waveform(painter, view, options, *previous, it->second->audio.channels, peaks_of(it->second),
                          track.format.channels(), ct, cb, under_ink);
    }
  }

  // 6. Clip gain line.
  if (edit.has_flag("view.clip.gain_line") && h > 12) {
    const ImU32 gc = col(170, 170, 170, 170);
    if (!clip.gain_env.empty()) {
      std::vector<ImVec2> pts;
      // Holds the first value back to the clip's left edge, as the last is held to the right one
      // after the loop. The clip's gain is added to each point, so -6 in the envelope with a clip
      // gain of 2 is drawn at -4.
      pts.emplace_back(x0, clip_gain_y(clip.gain_env.front().value + clip.gain_db, b, h));
      for (const auto& p : clip.gain_env)
        pts.emplace_back(x_of(platform::sat_add(clip.start, p.at)), clip_gain_y(p.value + clip.gain_db, b, h));
      pts.emplace_back(x1, clip_gain_y(clip.gain_env.back().value + clip.gain_db, b, h));
      dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), gc, ImDrawFlags_None, 1.0f);
      // Skips the two vertices added at the edges, which are not points of the envelope.
      for (std::size_t i = 1; i + 1 < pts.size(); ++i) dl->AddCircleFilled(pts[i], 2.5f, gc);
    } else if (std::fabs(clip.gain_db) > 0.01f || track.view == "clip_gain") {
      // Without an envelope the line is flat. It appears when the gain is not near zero, or in the
      // clip gain view even at zero.
      const float y = clip_gain_y(clip.gain_db, b, h);
      dl->AddLine(ImVec2(x0, y), ImVec2(x1, y), gc);
    }
  }
  // 7. Clip gain badge.
  if (std::holds_alternative<model::AudioContent>(clip.content) && !automation_view && b - t >= 30 &&
      (edit.has_flag("view.clip.gain_info") || std::fabs(clip.gain_db) > 0.01f) &&
      std::min(x_of(end), lane.right) - vl >= 48) {
    // clip_gain_badge_at tests this same place, from 4 to 13 points right of the visible edge and
    // 16 to 3 points above the bottom. Move both together, with the conditions above.
    const float xl = vl + 4;
    const ImU32 bc = col(200, 200, 200, 200);
    dl->AddLine(ImVec2(xl + 4.5f, b - 16), ImVec2(xl + 4.5f, b - 3), bc);
    dl->AddRectFilled(ImVec2(xl, b - 9), ImVec2(xl + 9, b - 6), bc, 1.0f);
    edit_paint::text_at(dl, FontFamily::Proportional, 9.5f, xl + 12, b - 9.5f, bc, clip_gain_text(clip.gain_db));
  }

  // 8. Fade curves and curve handles.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  auto fade_and_handle = [&](const model::Fade& f, bool is_in, bool dragging) {
    // No length means neither a curve nor a handle.
    if (f.len <= 0) return;
    // A fade-in hangs on the clip's start and a fade-out on its end; the outer side uses the
    // body's own edge, so the curve meets it.
    const float xs = is_in ? x0 : x_of(platform::sat_sub(end, f.len));
    const float xe = is_in ? x_of(platform::sat_add(clip.start, f.len)) : x1;
    paint_fade(dl, f, is_in, xs, xe, ct, cb);
    // The curve is drawn before this test. The handle needs the smart tool, a view that is not
    // automation and a fade at least 32 points wide.
    if (automation_view || edit.tool != model::Tool::Smart || model::AutoParam::parse(track.view) ||
        std::fabs(xe - xs) < 32)
      return;
    const float hx = (xs + xe) / 2;
    // Half of an 8 point handle, or less when the content is lower than that.
    const float hh = std::min(std::max(h, 0.0f), 8.0f) / 2;
    // Puts the handle on the curve at its midpoint: with ct 10, cb 50 and a gain of 0.5 it lies at
    // 30. The clamp keeps it inside the content, and the max in its upper bound keeps the bounds
    // in order when there is no height.
    const float hy = std::clamp(cb - static_cast<float>(fade_gain(0.5, f.shape, f.curvature)) * h, ct + hh, std::max(cb - hh, ct + hh));
    // A handle whose centre is hidden is left out, not moved to the edge.
    if (hx < vl || hx > vr || hy < ct || hy > cb) return;
    // Lit within 8 points of the pointer in each direction, and throughout its own drag, even when
    // the pointer strays.
    const bool hot = (std::fabs(mouse.x - hx) <= 8 && std::fabs(mouse.y - hy) <= 8) || dragging;
    dl->AddCircleFilled(ImVec2(hx, hy), 3.5f, body_col);
    dl->AddCircle(ImVec2(hx, hy), 3.5f, hot ? col(230, 230, 230, 230) : col(200, 200, 200, 200), 0, 1.0f);
  };
  fade_and_handle(fade_in, true, curve_drag_in);
  fade_and_handle(fade_out, false, curve_drag_out);

  // 9. The fade-out of an overlapped previous clip (crossfade partner).
  const model::Playlist* pl = track.active();
  // This clip's body was painted over the neighbour, so the neighbour's fade-out is drawn again
  // here to show both halves of the crossfade.
  if (previous && previous->fade_out.len > 0) {
    const std::int64_t pend = previous->end();
    paint_fade(dl, previous->fade_out, false, x_of(platform::sat_sub(pend, previous->fade_out.len)), x_of(pend), ct, cb);
  }

  // 10. Rating, 11. sync point, 12. time label, 13. effects badge.
  if (edit.has_flag("view.clip.rating") && clip.rating > 0 && name_bar) {
    // At most five stars, ending 18 points from the right edge so that the lock, centred 10 points
    // from it in the same row, has room.
    std::string stars;
    for (int i = 0; i < std::min<int>(clip.rating, 5); ++i) stars += "\xe2\x98\x85";
    edit_paint::text_at(dl, FontFamily::Proportional, 9, x1 - 18, t + 8, col(16, 16, 16), stars,
                        edit_paint::Align::Right);
  }
  if (edit.has_flag("view.clip.sync_point") && clip.sync_point > 0) {
    // The sync point counts from the clip's start; zero draws no mark.
    const float sx = x_of(platform::sat_add(clip.start, clip.sync_point));
    dl->AddTriangleFilled(ImVec2(sx - 4, b - 2), ImVec2(sx + 4, b - 2), ImVec2(sx, b - 8), col(255, 255, 255));
    dl->AddLine(ImVec2(sx, ct), ImVec2(sx, cb), col(90, 90, 90, 90));
  }
  if (b - t - 2 > 30) {
    // One label at most: the current position wins over the source time when both are switched on,
    // and an empty label draws nothing.
    std::string label;
    if (edit.has_flag("view.clip.time.current")) {
      label = timebase::format_position(clip.start, edit.main_counter, tempo, session.frame_rate,
                                        session.timecode_start, session.feet_frames_start());
    } else if (edit.has_flag("view.clip.time.original") || edit.has_flag("view.clip.time.user")) {
      label = clip_source_time_text(session, clip).value_or(std::string());
    }
    if (!label.empty()) {
      const ImVec4 r = edit_paint::clip_of(EditRect{vl, t + 1, vr, b - 1}, dl);
      edit_paint::text_at(dl, FontFamily::Proportional, 9, vl + 4, b - 8, col(16, 16, 16), label,
                          edit_paint::Align::Left, &r);
    }
  }
  if (edit.has_flag("view.clip.effects_status")) {
    // The keys are ordered, so if the first one not below the prefix does not start with it, none
    // does. The closing dot keeps clip 1 from matching an entry of clip 12.
    const std::string prefix = fmt::format("clip_fx.{}.", clip.id);
    auto it = edit.values.lower_bound(prefix);
    if (it != edit.values.end() && it->first.starts_with(prefix))
      edit_paint::text_at(dl, FontFamily::Bold, 9, x1 - 6, b - 8, col(250, 230, 120), "FX", edit_paint::Align::Right);
  }

  // 14. Overlap shadows.
  if (edit.has_flag("view.clip.overlap_shadows") && pl) {
    auto shade = [&](const model::Clip& o) {
      // Shades the stretch under a clip that starts inside this one. A clip with the same start
      // casts no shadow, nor does the clip itself.
      if (o.id == clip.id || !(o.start > clip.start && o.start < end)) return;
      dl->AddRectFilled(ImVec2(x_of(o.start), t + 1), ImVec2(x_of(std::min(o.end(), end)), b - 1), col(0, 0, 0, 70));
    };
    // With sorted clips the walk begins just after this start and stops at the clip's end;
    // otherwise the whole playlist is tried.
    if (sorted) {
      auto it = std::upper_bound(pl->clips.begin(), pl->clips.end(), clip.start,
                                 [](std::int64_t s, const model::Clip& c) { return s < c.start; });
      for (; it != pl->clips.end() && it->start < end; ++it) shade(*it);
    } else {
      for (const auto& o : pl->clips) shade(o);
    }
  }

  // 15. Lock.
  if (clip.edit_locked || clip.time_locked)
    edit_paint::text_at(dl, FontFamily::Proportional, 9, x1 - 10, t + 8, col(255, 255, 255), "\U0001F512",
                        edit_paint::Align::Center);
}

// Computes the look once, paints body, outline and name bar across the clip's full width, then
// leaves the rest to paint_clip_inside. That order matters, because the content is drawn over the
// body.
void paint_clip(UiApp& app, ImDrawList* dl, const model::Session& session, const timebase::TempoIndex& tempo,
                const model::Track& track, bool sorted, const model::Clip& clip, float lane_origin,
                const EditRect& lane, bool automation_view, const LaneSelection& selection) {
  const ClipLook look = clip_look(session, track, clip, lane_origin, lane, automation_view, selection);
  const float x0 = look.x0, x1 = look.x1, t = look.t, b = look.b;

  // 1. Body and 2. name bar.
  dl->AddRectFilled(ImVec2(x0, t + 1), ImVec2(x1, b - 1), look.body, 2.0f);
  dl->AddRect(ImVec2(x0, t + 1), ImVec2(x1, b - 1), kClipOutline, 2.0f, ImDrawFlags_None, 1.0f);
  if (look.name_bar) {
    // Covers the 13 points that clip_look leaves free above ct.
    dl->AddRectFilled(ImVec2(x0, t + 1), ImVec2(x1, t + 14), look.bar, 2.0f, ImDrawFlags_RoundCornersTop);
    // The name starts at the visible edge, so it stays readable when the clip begins off screen,
    // and is left out when 6 points or fewer show.
    if (look.vr - look.vl > 6) {
      const ImVec4 clip_rect = edit_paint::clip_of(EditRect{look.vl, t + 1, look.vr, t + 14}, dl);
      edit_paint::text_at(dl, FontFamily::Bold, 10.5f, look.vl + 4, t + 7.5f, col(12, 12, 12), clip.name,
                          edit_paint::Align::Left, &clip_rect);
    }
  }
  paint_clip_inside(app, dl, session, tempo, track, sorted, clip, lane_origin, lane, automation_view, look);
}

}  // namespace

// Paints the clips in list order, later ones on top. Unless they are wanted as drawn, clips too
// small to show rounded corners are first reduced to the pixel columns that no later clip covers,
// then painted in batches between the larger ones.
void paint_lane_clips(UiApp& app, ImDrawList* dl, const model::Session& session, const timebase::TempoIndex& tempo,
                      const model::Track& track, bool sorted, std::span<const model::Clip> clips, float lane_origin,
                      const EditRect& lane, bool automation_view, SmallClips small) {
  const model::ZoomState& z = session.edit.zoom;
  const std::int64_t a = z.scroll;
  // The sample at the lane's right edge: 800 points at 256 samples per point add 204800 to the
  // scroll.
  const std::int64_t b = z.scroll + static_cast<std::int64_t>(std::llround((lane.right - lane_origin) * z.samples_per_px));
  // A clip that merely touches an edge does not show. The min and max keep the test valid when the
  // right edge lies left of the origin.
  auto shows = [&](const model::Clip& c) { return c.start < std::max(a, b) && c.end() > std::min(a, b); };
  const LaneSelection selection(session.edit, track);
  // The plain path: each clip in view is painted whole, with no batching.
  if (small == SmallClips::AsDrawn) {
    for (const auto& c : clips)
      if (shows(c)) paint_clip(app, dl, session, tempo, track, sorted, c, lane_origin, lane, automation_view, selection);
    return;
  }
  const float ppp = display_pixels_per_point();
  float left = lane.left, right = lane.right;
  if (!dl->_ClipRectStack.empty()) {
    left = std::max(left, dl->_ClipRectStack.back().x);
    right = std::min(right, dl->_ClipRectStack.back().z);
  }
  const PixelColumns columns = PixelColumns::across(left, right, ppp);
  const float body_top = lane.top + 1, body_bottom = lane.bottom - 1;
  // Refers to clips, pieces and looks by index, since a pointer into the vectors would break when
  // they grow.
  struct Shown {
    std::uint32_t clip;
    float x0, x1;
    bool small;
    std::uint32_t first_piece = 0, pieces = 0;  // into `pieces`
    std::uint32_t look = 0;                      // into `looks`, for a small clip that shows
  };
  struct Piece {
    std::size_t first, last;  // columns
  };
  // These buffers outlive the call to keep their capacity and are refilled each time, so a nested
  // call on the same thread would overwrite them.
  static thread_local std::vector<Shown> shown;
  static thread_local std::vector<Piece> pieces;
  static thread_local std::vector<ClipLook> looks;
  static thread_local std::vector<std::uint32_t> open;  // open[c]: the first unclaimed column at or after c (union-find)
  shown.clear();
  pieces.clear();
  looks.clear();
  auto x_of = [&](std::int64_t p) { return static_cast<float>(lane_x(p, z.scroll, z.samples_per_px, lane_origin)); };
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const model::Clip& c = clips[i];
    if (!shows(c)) continue;
    // The same edges as in clip_look; if they differed, a clip would claim other columns than it
    // is drawn in.
    const float x0 = x_of(c.start), x1 = std::max(x_of(c.end()), x0 + 1.0f);
    shown.push_back({static_cast<std::uint32_t>(i), x0, x1, !shows_rounding(x1 - x0, body_bottom - body_top)});
  }
  // Topmost first, each clip claims the columns it covers; a small clip
  // keeps the runs of them no later clip covers: all of it that shows.
  open.resize(columns.count + 1);
  // At first each column points to itself, which means unclaimed. The extra last entry is not
  // claimed by any clip, so a search past the final free column ends there.
  for (std::size_t c = 0; c <= columns.count; ++c) open[c] = static_cast<std::uint32_t>(c);
  auto next_open = [&](std::size_t c) {
    // Finds the free column first, then points each entry on the way straight at it, so later
    // searches over a claimed stretch are short.
    std::size_t r = c;
    while (open[r] != r) r = open[r];
    while (open[c] != r) {
      const std::size_t up = open[c];
      open[c] = static_cast<std::uint32_t>(r);
      c = up;
    }
    return r;
  };
  // Larger clips claim columns too, without storing pieces, so small clips beneath them lose those
  // columns.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const auto [first, last] = columns.covered(it->x0, it->x1);
    it->first_piece = static_cast<std::uint32_t>(pieces.size());
    // Walks the free runs within the clip's columns; run ends are exclusive. If a later clip took
    // columns 4 and 5, one covering 2 up to 9 keeps 2 to 4 and 6 to 9, and afterwards the whole
    // stretch is claimed.
    for (std::size_t c = next_open(first); c < last;) {
      std::size_t e = c;
      while (e < last && open[e] == e) {
        open[e] = static_cast<std::uint32_t>(e + 1);
        ++e;
      }
      if (it->small) pieces.push_back({c, e});
      c = next_open(e);
    }
    it->pieces = static_cast<std::uint32_t>(pieces.size()) - it->first_piece;
  }

  // Small clips go in runs between the others: their bodies as one row of
  // whole-pixel boxes, then their name bars, then what each shows over them,
  // each cut to the columns the clip keeps.
  const PixelSpan bar_rows = pixel_span(body_top, lane.top + 14, ppp);
  BoxRow boxes;
  bool started = false;
  std::size_t run_from = 0;
  auto piece_x = [&](std::size_t c) { return static_cast<float>(columns.left + static_cast<double>(c) * columns.width); };
  // Draws the small clips gathered from run_from up to, but not including, to. All bodies come
  // first, then all bars, then the contents, so no body covers a neighbour's content.
  auto flush = [&](std::size_t to) {
    if (!started) return;
    boxes.draw(dl, kClipOutline);
    started = false;
    // Name bars: one quad per run of columns of one colour.
    PixelSpan run{};
    ImU32 run_colour = 0;
    const int first_pixel = static_cast<int>(std::lround(columns.left * static_cast<double>(ppp)));
    for (std::size_t k = run_from; k < to; ++k) {
      const Shown& s = shown[k];
      // Such clips were given no look; their index would point at another clip's.
      if (!s.small || s.pieces == 0) continue;
      const ClipLook& look = looks[s.look];
      for (std::uint32_t p = 0; p < s.pieces && look.name_bar; ++p) {
        const Piece& piece = pieces[s.first_piece + p];
        const PixelSpan x{first_pixel + static_cast<int>(piece.first), first_pixel + static_cast<int>(piece.last)};
        // Extends the run when the piece has the same colour and touches either side: 10 to 14 and
        // 14 to 17 become 10 to 17. A colour change or a gap draws the run and starts another.
        if (run_colour == look.bar && (run.last == x.first || run.first == x.last)) {
          run = {std::min(run.first, x.first), std::max(run.last, x.last)};
          continue;
        }
        // On the first piece the run is still empty.
        fill_pixels(dl, run, bar_rows, ppp, run_colour);
        run = x;
        run_colour = look.bar;
      }
    }
    fill_pixels(dl, run, bar_rows, ppp, run_colour);
    for (std::size_t k = run_from; k < to; ++k) {
      const Shown& s = shown[k];
      if (!s.small || s.pieces == 0) continue;
      // A copy, because each piece narrows vl and vr and the clip's edges must stay as they were
      // for the next one.
      ClipLook look = looks[s.look];
      for (std::uint32_t p = 0; p < s.pieces; ++p) {
        const Piece& piece = pieces[s.first_piece + p];
        // A column can begin before the clip does, so the piece is also held within the clip's own
        // edges.
        look.vl = std::max(look.x0, piece_x(piece.first));
        look.vr = std::min(look.x1, piece_x(piece.last));
        look.cut = true;
        // Runs once for each piece, so a clip covered in its middle has its content painted twice,
        // cut to a different side each time.
        paint_clip_inside(app, dl, session, tempo, track, sorted, clips[s.clip], lane_origin, lane, automation_view,
                          look);
      }
    }
  };
  for (std::size_t k = 0; k < shown.size(); ++k) {
    Shown& s = shown[k];
    if (!s.small) {
      // Small clips gathered so far lie beneath this one, so they have to be drawn before it.
      flush(k);
      paint_clip(app, dl, session, tempo, track, sorted, clips[s.clip], lane_origin, lane, automation_view, selection);
      continue;
    }
    // Later clips cover it completely, so no look is computed for it.
    if (s.pieces == 0) continue;
    if (!started) {
      boxes.start(columns, pixel_span(body_top, body_bottom, ppp), outline_pixels(ppp), ppp);
      started = true;
      run_from = k;
    }
    // Set just before the look is stored, so it is the index the new entry gets and flush can find
    // it again.
    s.look = static_cast<std::uint32_t>(looks.size());
    looks.push_back(clip_look(session, track, clips[s.clip], lane_origin, lane, automation_view, selection));
    boxes.add(s.x0, s.x1, looks.back().body);
  }
  // The last run has no larger clip after it to set it off.
  flush(shown.size());
}

// Frees the converted peaks of audio that no longer exists. Without this call they stay until
// paint_cache_of next meets a source it does not hold.
void forget_released_waveforms() {
  std::erase_if(paint_caches(), [](const auto& e) { return e.second.owner.expired(); });
}

}  // namespace ostrel::ui_shell
