/*
 * Finds which parts of a frame differ from the last kept one and can cut the draw lists down to
 * those parts. changed() folds a digest of every triangle it can place into the screen tiles the
 * triangle may touch, compares the tiles with those of the kept frame, and build_regions() joins
 * the differing ones into rectangles. restricted() works from the spans, scissors and tile map
 * that changed() leaves in the members, so it must follow a changed() call on the same draw data
 * with for_restricting set. keep() makes the new digests the base of the next comparison; it
 * touches nothing restricted() reads, so those two may run in either order.
 */
#include "ostrel/ui_shell/frame_damage.hpp"

#include <algorithm>
#include <cassert>
#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>

namespace ostrel::ui_shell {

namespace {

constexpr std::uint64_t kTileSeed = 0x6a09e667f3bcc908ull;
constexpr std::uint64_t kStateSeed = 0xbb67ae8584caa73bull;

// A 64-bit finaliser: every input bit reaches every output bit.
inline std::uint64_t fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
// Not symmetric: swapping h and v gives another result, so chained calls record order. fmix() maps
// zero to zero, and the added constant keeps a zero v from dropping out.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return fmix(h ^ fmix(v + 0x9e3779b97f4a7c15ull)); }

// Exact bit patterns are packed, not values. 0.0 and -0.0 therefore count as different, which
// costs a redraw at worst, and a NaN with unchanged bits compares equal to itself.
inline std::uint64_t bits(float a, float b) {
  return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(a)) |
         (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(b)) << 32);
}

std::uint64_t rect_bits(const PixelRect& r) {
  return mix(static_cast<std::uint32_t>(r.x0) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.y0)) << 32),
             static_cast<std::uint32_t>(r.x1) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.y1)) << 32));
}

// The renderer casts floats to int; values far outside any framebuffer are
// held where that cast is defined and still lands outside it.
inline float held(float v) {
  // std::clamp would hand a NaN straight back, and casting that to int is undefined. Infinities
  // need no case of their own, as the clamp brings them to the limits.
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, -1.0e9f, 1.0e9f);
}

// floor() of a held value without a library call.
constexpr int kUnknown = INT32_MIN;  // a vertex position that is not a number

inline int floor_int(float v) {
  // The cast truncates towards zero, which is one too high for negative fractions: -0.5 becomes 0,
  // is found to be less than 0, and yields -1. 2.7 stays at 2.
  const int i = static_cast<int>(v);
  return v < static_cast<float>(i) ? i - 1 : i;
}

}  // namespace

// A result that is empty comes back as the default rectangle, so callers never see one with
// crossed edges.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  return r.empty() ? PixelRect{} : r;
}

// Gives the framebuffer pixels, counted from the top, that the renderer will let a command draw
// to. The truncations must match the renderer's step for step, since both the digests and the
// restricted clip boxes rest on this result.
PixelRect renderer_scissor(const ImVec4& clip, ImVec2 display_pos, ImVec2 scale, int fb_width, int fb_height) {
  // The renderer's own steps: project, drop an empty box, cast to int.
  const ImVec2 clip_min(held((clip.x - display_pos.x) * scale.x), held((clip.y - display_pos.y) * scale.y));
  const ImVec2 clip_max(held((clip.z - display_pos.x) * scale.x), held((clip.w - display_pos.y) * scale.y));
  if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) return {};
  const long x = static_cast<int>(clip_min.x);
  // Position and size are truncated separately, so fractions can shift the box. With a height of
  // 600 and a clip from 100.4 to 200.6, y is 399 and h is 100, which gives rows 101 to 201 from
  // the top and not 100 to 200.
  const long y = static_cast<int>(static_cast<float>(fb_height) - clip_max.y);  // rows from the bottom
  const long w = static_cast<int>(clip_max.x - clip_min.x);
  const long h = static_cast<int>(clip_max.y - clip_min.y);
  const PixelRect box{static_cast<int>(std::clamp<long>(x, -2000000000L, 2000000000L)),
                      static_cast<int>(std::clamp<long>(fb_height - y - h, -2000000000L, 2000000000L)),
                      static_cast<int>(std::clamp<long>(x + w, -2000000000L, 2000000000L)),
                      static_cast<int>(std::clamp<long>(fb_height - y, -2000000000L, 2000000000L))};
  return intersect(box, PixelRect{0, 0, fb_width, fb_height});
}

// The inverse of renderer_scissor() for whole pixel boxes. At scale 1, position 0 and height 100,
// the box 10..20 on both axes becomes x 10.25..20.5 and y 9.5..19.75. Truncation then gives x 10,
// width 10, bottom row 80 and height 10, which is 10..20 again. The y offsets are mirrored because
// rows are counted from the bottom there.
ImVec4 clip_for_scissor(const PixelRect& r, ImVec2 display_pos, ImVec2 scale) {
  // Offsets of a quarter pixel keep the renderer's truncations on the
  // intended whole pixels whatever the rounding of the scale.
  const float x0 = (static_cast<float>(r.x0) + 0.25f) / scale.x + display_pos.x;
  const float x1 = (static_cast<float>(r.x1) + 0.5f) / scale.x + display_pos.x;
  const float y0 = (static_cast<float>(r.y0) - 0.5f) / scale.y + display_pos.y;
  const float y1 = (static_cast<float>(r.y1) - 0.25f) / scale.y + display_pos.y;
  return ImVec4(x0, y0, x1, y1);
}

FrameDamage::FrameDamage() = default;
FrameDamage::~FrameDamage() = default;

// The returned vector belongs to this object and is rewritten by the next call. An empty result
// means nothing needs drawing. Pass for_restricting as false when restricted() will not be called;
// the span of each triangle is then not stored.
const std::vector<PixelRect>& FrameDamage::changed(const ImDrawData& data, const std::array<float, 4>& clear_color,
                                                   std::span<const ImTextureID> pictures, bool for_restricting) {
  regions_.clear();
  restrictable_ = for_restricting;
  whole_ = false;
  const int fb_w = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
  const int fb_h = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
  next_.clear = clear_color;
  next_.fb_w = fb_w;
  next_.fb_h = fb_h;
  next_.pos = data.DisplayPos;
  next_.scale = data.FramebufferScale;
  // Tile coordinates are stored in 16 bits in TileSpan, including the exclusive end, so neither
  // axis may have more than 65535 tiles.
  if (fb_w <= 0 || fb_h <= 0 || fb_w > 65535 * kTile || fb_h > 65535 * kTile) {
    // Nothing is drawn into an empty framebuffer; a later one starts whole.
    next_.tiles.clear();
    tiles_x_ = tiles_y_ = 0;
    valid_ = false;
    return regions_;
  }
  // Rounded up, so a partly filled last column or row gets its own tile: a width of 2 * kTile + 1
  // needs 3.
  tiles_x_ = (fb_w + kTile - 1) / kTile;
  tiles_y_ = (fb_h + kTile - 1) / kTile;
  const std::size_t n = static_cast<std::size_t>(tiles_x_) * static_cast<std::size_t>(tiles_y_);
  next_.tiles.assign(n, kTileSeed);
  dirty_.assign(n, 0);
  // These values are not part of the tile digests. Vertices are hashed before projection and an
  // untouched tile holds just the seed, so a new scale, position or clear colour would otherwise
  // go unnoticed.
  bool all = !valid_ || kept_.fb_w != fb_w || kept_.fb_h != fb_h || kept_.clear != clear_color ||
             kept_.pos.x != data.DisplayPos.x || kept_.pos.y != data.DisplayPos.y ||
             kept_.scale.x != data.FramebufferScale.x || kept_.scale.y != data.FramebufferScale.y ||
             kept_.tiles.size() != n;
  const PixelRect screen{0, 0, fb_w, fb_h};

  const int lists = std::max(0, data.CmdListsCount);
  spans_.resize(static_cast<std::size_t>(lists));
  scissors_.resize(static_cast<std::size_t>(lists));
  for (int l = 0; l < lists; ++l) {
    const ImDrawList* list = data.CmdLists[l];
    auto& spans = spans_[static_cast<std::size_t>(l)];
    auto& scissors = scissors_[static_cast<std::size_t>(l)];
    // An x1 of 0 marks a triangle that reaches no tile. Real spans end at 1 or more, so the two
    // cannot be confused.
    if (for_restricting) spans.assign(static_cast<std::size_t>(list->IdxBuffer.Size / 3), TileSpan{0, 0, 0, 0});
    scissors.assign(static_cast<std::size_t>(list->CmdBuffer.Size), PixelRect{});
    // Each vertex once: its digest and the pixel holding it.
    const int vn = list->VtxBuffer.Size;
    vertices_.resize(static_cast<std::size_t>(vn));
    for (int v = 0; v < vn; ++v) {
      const ImDrawVert& d = list->VtxBuffer.Data[v];
      VertexNote& note = vertices_[static_cast<std::size_t>(v)];
      note.digest =
          fmix(bits(d.pos.x, d.pos.y) * 0x9e3779b97f4a7c15ull ^ (bits(d.uv.x, d.uv.y) * 0xd6e8feb86659fd93ull + d.col));
      const float x = (d.pos.x - data.DisplayPos.x) * data.FramebufferScale.x;
      const float y = (d.pos.y - data.DisplayPos.y) * data.FramebufferScale.y;
      // If either coordinate is not finite, both are marked unknown, which lets the triangle loop
      // test x alone. Held values stay within a billion of zero, so no real position equals
      // kUnknown.
      const bool known = std::isfinite(x) && std::isfinite(y);
      note.x = known ? floor_int(held(x)) : kUnknown;
      note.y = known ? floor_int(held(y)) : kUnknown;
    }
    std::uint64_t state = kStateSeed;
    for (int ci = 0; ci < list->CmdBuffer.Size; ++ci) {
      const ImDrawCmd& cmd = list->CmdBuffer.Data[ci];
      if (cmd.UserCallback != nullptr) {
        // What a callback sets holds for the commands after it, up to a reset.
        state = cmd.UserCallback == ImDrawCallback_ResetRenderState
                    ? kStateSeed
                    : mix(mix(state, reinterpret_cast<std::uintptr_t>(cmd.UserCallback)),
                          reinterpret_cast<std::uintptr_t>(cmd.UserCallbackData));
        continue;
      }
      const PixelRect s = renderer_scissor(cmd.ClipRect, data.DisplayPos, data.FramebufferScale, fb_w, fb_h);
      scissors[static_cast<std::size_t>(ci)] = s;
      if (s.empty() || cmd.ElemCount < 3) continue;
      // Spans are filed under the index offset divided by three, so a command has to start on a
      // whole triangle and stay inside the index buffer.
      if (cmd.IdxOffset % 3 != 0 || cmd.IdxOffset + cmd.ElemCount > static_cast<unsigned>(list->IdxBuffer.Size)) {
        // Not laid out as the toolkit lays out its lists: no region can be
        // told apart, so the frame is drawn whole.
        all = true;
        continue;
      }
      // Texture, scissor and callback state go into the digest of each triangle of the command, so
      // a change in one of them marks the tiles those triangles reach.
      const std::uint64_t command = mix(mix(state, reinterpret_cast<std::uintptr_t>(cmd.TextureId)), rect_bits(s));
      // The digest holds the texture's id and not its contents. Tiles reached by a listed picture
      // are therefore marked dirty even when their digest is unchanged.
      const bool picture = std::find(pictures.begin(), pictures.end(), cmd.TextureId) != pictures.end();
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      const unsigned triangles = cmd.ElemCount / 3;
      TileSpan* out = for_restricting ? spans.data() + cmd.IdxOffset / 3 : nullptr;
      // Neighbouring triangles mostly reach the same tiles: their digests
      // are folded together and each run is added to its tiles once.
      TileSpan run{0, 0, 0, 0};
      std::uint64_t run_digest = 0;
      auto add_run = [&] {
        if (run.x1 == 0) return;
        for (int ty = run.y0; ty < run.y1; ++ty) {
          std::uint64_t* row = next_.tiles.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(tiles_x_);
          // Multiplying after each run keeps the order of drawing in the digest.
          for (int tx = run.x0; tx < run.x1; ++tx) row[tx] = (row[tx] ^ fmix(run_digest)) * 0xc4ceb9fe1a85ec53ull;
          if (picture) {
            std::uint8_t* d = dirty_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(tiles_x_);
            std::fill(d + run.x0, d + run.x1, std::uint8_t{1});
          }
        }
      };
      for (unsigned t = 0; t < triangles; ++t, idx += 3) {
        const unsigned a = cmd.VtxOffset + idx[0], b = cmd.VtxOffset + idx[1], c = cmd.VtxOffset + idx[2];
        // The whole scissor box is the fallback when an index is out of range or a corner has no
        // known position. Otherwise the corners narrow it: x from 10.2 to 12.7 gives pixels 10 up
        // to, but not including, 13.
        PixelRect box = s;
        std::uint64_t h = command;
        if (a < static_cast<unsigned>(vn) && b < static_cast<unsigned>(vn) && c < static_cast<unsigned>(vn)) {
          const VertexNote& va = vertices_[a];
          const VertexNote& vb = vertices_[b];
          const VertexNote& vc = vertices_[c];
          // Every pixel whose centre the triangle can hold, and a pixel more.
          if (std::min({va.x, vb.x, vc.x}) != kUnknown)
            box = intersect(PixelRect{std::min({va.x, vb.x, vc.x}), std::min({va.y, vb.y, vc.y}),
                                      std::max({va.x, vb.x, vc.x}) + 1, std::max({va.y, vb.y, vc.y}) + 1},
                            s);
          // The rotations tell the corners apart. A plain XOR would give the same digest for any
          // corner order, and two equal corners would cancel out.
          h ^= va.digest ^ std::rotl(vb.digest, 21) ^ std::rotl(vc.digest, 42);
        } else {
          h = mix(h, 0xdeadull);  // an index past the vertices: the renderer's business, drawn where it may land
        }
        if (box.empty()) continue;
        // Inside the framebuffer: no negative coordinates.
        const TileSpan span{static_cast<std::uint16_t>(static_cast<unsigned>(box.x0) / kTile),
                            static_cast<std::uint16_t>(static_cast<unsigned>(box.y0) / kTile),
                            static_cast<std::uint16_t>(static_cast<unsigned>(box.x1 - 1) / kTile + 1),
                            static_cast<std::uint16_t>(static_cast<unsigned>(box.y1 - 1) / kTile + 1)};
        if (out != nullptr) out[t] = span;
        // Grouping affects the digest: the same triangles split into two runs by one drawn
        // elsewhere hash differently from a single run. That can cause a needless redraw but does
        // not hide a change.
        if (span.x0 == run.x0 && span.y0 == run.y0 && span.x1 == run.x1 && span.y1 == run.y1) {
          run_digest = (run_digest ^ h) * 0x9e3779b97f4a7c15ull;
        } else {
          add_run();
          run = span;
          run_digest = h * 0x9e3779b97f4a7c15ull;
        }
      }
      // The last run is still pending when the loop ends; without this call its triangles would be
      // missing from the tiles.
      add_run();
    }
  }
  // Leaving only after the loop means next_ already holds this frame's tile digests for keep() to
  // take over.
  if (all) {
    whole_ = true;
    regions_.push_back(screen);
    return regions_;
  }
  // The size check above guarantees that kept_ has n tiles here. A triangle that moved changes
  // both the tiles it left and the tiles it entered, so its old place is repainted too.
  for (std::size_t i = 0; i < n; ++i) dirty_[i] = static_cast<std::uint8_t>(dirty_[i] | (next_.tiles[i] != kept_.tiles[i]));
  build_regions();
  long area = 0;
  for (const PixelRect& r : regions_) area += r.area();
  // The regions do not overlap, so the sum counts each pixel once. After the replacement the tile
  // map no longer matches regions_, and whole_ keeps restricted() from reading it.
  if (static_cast<int>(regions_.size()) > kMaxRegions ||
      static_cast<double>(area) > kWholeShare * static_cast<double>(screen.area())) {
    regions_.assign(1, screen);
    whole_ = true;
  }
  return regions_;
}

// Rectangles are numbered in the order they are found and appended to regions_ in that order. As
// changed() has emptied regions_ first, the numbers in region_of_tile_ are indices into it.
void FrameDamage::build_regions() {
  // Runs of changed tiles in each row; a run below one of the same columns
  // lengthens its rectangle.
  const std::size_t n = dirty_.size();
  region_of_tile_.assign(n, -1);
  std::vector<int> above(static_cast<std::size_t>(tiles_x_), -1), here(static_cast<std::size_t>(tiles_x_), -1);
  std::vector<std::array<int, 4>> rects;  // tiles: x0, y0, x1, y1
  for (int ty = 0; ty < tiles_y_; ++ty) {
    std::fill(here.begin(), here.end(), -1);
    const std::uint8_t* row = dirty_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(tiles_x_);
    int tx = 0;
    while (tx < tiles_x_) {
      if (row[tx] == 0) {
        ++tx;
        continue;
      }
      const int a = tx;
      while (tx < tiles_x_ && row[tx] != 0) ++tx;
      // A run's rectangle is noted at its first column only, so the left edges match by lookup and
      // the right edge is compared. Columns 2 to 5 dirty in rows 0 and 1 make one rectangle; if
      // row 1 reached column 6, it would start a second.
      int r = above[static_cast<std::size_t>(a)];
      if (r >= 0 && rects[static_cast<std::size_t>(r)][2] == tx && rects[static_cast<std::size_t>(r)][3] == ty) {
        rects[static_cast<std::size_t>(r)][3] = ty + 1;
      } else {
        r = static_cast<int>(rects.size());
        rects.push_back({a, ty, tx, ty + 1});
      }
      here[static_cast<std::size_t>(a)] = r;
      if (r <= INT16_MAX)
        std::fill(region_of_tile_.begin() + static_cast<std::ptrdiff_t>(ty * tiles_x_ + a),
                  region_of_tile_.begin() + static_cast<std::ptrdiff_t>(ty * tiles_x_ + tx), static_cast<std::int16_t>(r));
    }
    std::swap(above, here);
  }
  // Tiles in the last column or row may reach past the framebuffer, so the far edges are cut to
  // its size.
  const int fb_w = next_.fb_w, fb_h = next_.fb_h;
  for (const auto& t : rects)
    regions_.push_back(PixelRect{t[0] * kTile, t[1] * kTile, std::min(fb_w, t[2] * kTile), std::min(fb_h, t[3] * kTile)});
}

// The result is owned by this object and reused by the next call. For a whole frame it points at
// the caller's own lists, which must then outlive its use; with no regions it holds no lists at
// all.
ImDrawData& FrameDamage::restricted(const ImDrawData& data) {
  assert(restrictable_ && "changed() was told the frame would not be restricted");
  out_.Valid = data.Valid;
  out_.DisplayPos = data.DisplayPos;
  out_.DisplaySize = data.DisplaySize;
  out_.FramebufferScale = data.FramebufferScale;
  if (whole_ || regions_.empty()) {
    out_.CmdLists = whole_ ? data.CmdLists : nullptr;
    out_.CmdListsCount = whole_ ? data.CmdListsCount : 0;
    out_.TotalIdxCount = whole_ ? data.TotalIdxCount : 0;
    out_.TotalVtxCount = whole_ ? data.TotalVtxCount : 0;
    return out_;
  }
  const int lists = std::max(0, data.CmdListsCount);
  while (static_cast<int>(lists_.size()) < lists) lists_.push_back(std::make_unique<ImDrawList>(nullptr));
  list_ptrs_.clear();
  buckets_.resize(regions_.size());
  // Each triangle gets a serial number that runs on across commands and lists. A triangle over six
  // tiles of one region finds its own serial after the first tile and is added to that region
  // once.
  last_triangle_.assign(regions_.size(), -1);
  std::int32_t serial = 0;
  int total_idx = 0, total_vtx = 0;
  for (int l = 0; l < lists; ++l) {
    const ImDrawList* in = data.CmdLists[l];
    ImDrawList* out = lists_[static_cast<std::size_t>(l)].get();
    out->Flags = in->Flags;
    // All vertices are copied, even unused ones, so the original indices and vertex offsets stay
    // valid without renumbering.
    out->VtxBuffer.resize(in->VtxBuffer.Size);
    if (in->VtxBuffer.Size > 0)
      std::memcpy(out->VtxBuffer.Data, in->VtxBuffer.Data, static_cast<std::size_t>(in->VtxBuffer.Size) * sizeof(ImDrawVert));
    out->IdxBuffer.resize(0);
    out->CmdBuffer.resize(0);
    const auto& spans = spans_[static_cast<std::size_t>(l)];
    const auto& scissors = scissors_[static_cast<std::size_t>(l)];
    for (int ci = 0; ci < in->CmdBuffer.Size; ++ci) {
      const ImDrawCmd& cmd = in->CmdBuffer.Data[ci];
      if (cmd.UserCallback != nullptr) {
        // Render state changes replay in place: every region's draws of the
        // commands between two callbacks sit between them too.
        ImDrawCmd c = cmd;
        c.IdxOffset = static_cast<unsigned>(out->IdxBuffer.Size);
        c.ElemCount = 0;
        out->CmdBuffer.push_back(c);
        continue;
      }
      const PixelRect s = scissors[static_cast<std::size_t>(ci)];
      // The same test as in changed(), so spans are read only for commands whose spans were
      // written there.
      if (s.empty() || cmd.ElemCount < 3) continue;
      touched_.clear();
      const ImDrawIdx* idx = in->IdxBuffer.Data + cmd.IdxOffset;
      const TileSpan* span = spans.data() + cmd.IdxOffset / 3;
      const unsigned triangles = cmd.ElemCount / 3;
      for (unsigned t = 0; t < triangles; ++t, ++serial) {
        const TileSpan& sp = span[t];
        if (sp.x1 == 0) continue;
        for (int ty = sp.y0; ty < sp.y1; ++ty) {
          const std::int16_t* row = region_of_tile_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(tiles_x_);
          for (int tx = sp.x0; tx < sp.x1; ++tx) {
            const int r = row[tx];
            if (r < 0 || last_triangle_[static_cast<std::size_t>(r)] == serial) continue;
            last_triangle_[static_cast<std::size_t>(r)] = serial;
            auto& bucket = buckets_[static_cast<std::size_t>(r)];
            // An empty bucket means this is the region's first triangle in the command. That holds
            // because each touched bucket is cleared below before the next command starts.
            if (bucket.empty()) touched_.push_back(static_cast<std::int16_t>(r));
            bucket.insert(bucket.end(), idx + 3 * t, idx + 3 * t + 3);
          }
        }
      }
      // One command is written per touched region, with its triangles in their original order.
      // Regions share no pixels, so a translucent triangle that spans two of them is still blended
      // once at each pixel.
      for (const std::int16_t r : touched_) {
        auto& bucket = buckets_[static_cast<std::size_t>(r)];
        const PixelRect box = intersect(s, regions_[static_cast<std::size_t>(r)]);
        if (!box.empty()) {
          ImDrawCmd c = cmd;
          c.ClipRect = clip_for_scissor(box, data.DisplayPos, data.FramebufferScale);
          c.IdxOffset = static_cast<unsigned>(out->IdxBuffer.Size);
          c.ElemCount = static_cast<unsigned>(bucket.size());
          out->CmdBuffer.push_back(c);
          const int at = out->IdxBuffer.Size;
          out->IdxBuffer.resize(at + static_cast<int>(bucket.size()));
          std::memcpy(out->IdxBuffer.Data + at, bucket.data(), bucket.size() * sizeof(ImDrawIdx));
        }
        bucket.clear();
      }
    }
    total_idx += out->IdxBuffer.Size;
    total_vtx += out->VtxBuffer.Size;
    list_ptrs_.push_back(out);
  }
  // The pointer is taken after the last push_back, since growing the vector may move its storage.
  out_.CmdLists = list_ptrs_.data();
  out_.CmdListsCount = static_cast<int>(list_ptrs_.size());
  out_.TotalIdxCount = total_idx;
  out_.TotalVtxCount = total_vtx;
  return out_;
}

// Call it once for each changed(): the swap leaves the older frame in next_, and a second call
// would bring it back as the base. Without a call, the next frame is compared with the one kept
// before. An empty tile list leaves valid_ false, so the following frame is drawn whole.
void FrameDamage::keep() {
  std::swap(kept_, next_);
  valid_ = !kept_.tiles.empty();
}

}  // namespace ostrel::ui_shell
