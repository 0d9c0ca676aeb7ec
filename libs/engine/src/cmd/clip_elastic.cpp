// Elastic Time: clips stretched by a ratio (rendered with the pitch kept on
// tracks with an elastic mode, vari-speed elsewhere) and unwarped again.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "clip_handlers.hpp"
#include "edit_common.hpp"
#include "ostrel/engine/clip_stretch.hpp"

namespace ostrel::engine::cmd {

namespace {

// Stretches clips by a ratio and undoes it again, with the unwarped source, offset and length kept
// as numbers in the session's edit values. clip_elastic_properties either sets a clip's stretch
// field or renders a new source, saving those numbers at the first render. unwarped_content reads
// them back for later renders and for clip_remove_warp, which restores the clip and erases the
// keys. This array must name every suffix that is written, or removal would leave keys behind.
constexpr const char* kSuffixes[] = {"src", "off", "len", "ratio"};

std::string elastic_key(std::uint64_t clip, std::string_view suffix) {
  return fmt::format("elastic.{}.{}", clip, suffix);
}

// A missing key stays distinct from a stored 0, which is a valid offset.
std::optional<double> stored(const model::EditState& edit, std::uint64_t clip, std::string_view suffix) {
  auto it = edit.values.find(elastic_key(clip, suffix));
  if (it == edit.values.end()) return std::nullopt;
  return it->second;
}

// Toward zero and saturating; NaN gives 0.
std::uint64_t to_u64(double v) {
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(v > 0.0)) return 0;
  // This is 2^64, which a double holds exactly; casting a value outside the integer's range would
  // be undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}
std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// The track's elastic mode renders unless it is absent or vari-speed.
bool renders(const model::Track& t) { return t.elastic && *t.elastic != "varispeed"; }

// A clip length within the playlist rule, 1 .. 2^40.
std::int64_t clip_length(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, kPositionLimit); }

// Fades and the sync point kept inside a new length, as `Clip::set_end` does.
void fit_to_length(model::Clip& c) {
  // With a new length of 1000, a fade of 1500 shrinks to 1000 and a sync point at 1000 goes back
  // to 0.
  c.fade_in.len = std::clamp<std::int64_t>(c.fade_in.len, 0, c.length);
  c.fade_out.len = std::clamp<std::int64_t>(c.fade_out.len, 0, c.length);
  if (c.sync_point >= c.length) c.sync_point = 0;
}

}  // namespace

std::optional<UnwarpedContent> unwarped_content(const model::Session& s, std::uint64_t clip_id) {
  auto src = stored(s.edit, clip_id, "src");
  if (!src) return std::nullopt;
  const std::uint64_t source = to_u64(*src);
  if (!s.source_by_id(source)) return std::nullopt;
  auto off = stored(s.edit, clip_id, "off");
  auto len = stored(s.edit, clip_id, "len");
  // An incomplete set counts as never rendered, so the next render saves it anew.
  if (!off || !len) return std::nullopt;
  return UnwarpedContent{source, to_i64(*off), to_i64(*len)};
}

CommandResult clip_elastic_properties(Engine& e, const Json& p) {
  constexpr std::string_view id = "clip.elastic_properties";
  auto ids_arg = resolve_clips_arg(e, id, p);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  double ratio = param_number(p, "ratio").value_or(1.0);
  // Must precede the clamp, which lets NaN through.
  if (!std::isfinite(ratio)) ratio = 1.0;
  model::Session& s = e.session_mut();
  ratio = std::clamp(ratio, 0.05, 20.0);

  std::uint64_t rendered = 0;
  for (std::uint64_t clip_id : ids) {
    auto found = s.clip_by_id(clip_id);
    if (!found) continue;
    const std::uint64_t track = found->track_id;
    const model::Track* t = s.track_by_id(track);
    // Ratios never compound: each rendering starts from the unwarped clip.
    model::Clip d = *found->clip;
    // With 48000 unwarped samples, ratio 2 followed by 1.5 gives 72000 samples, not 144000.
    const auto unwarped = unwarped_content(s, clip_id);
    if (unwarped) {
      d.content = model::AudioContent{unwarped->source, unwarped->offset};
      d.length = clip_length(unwarped->length);
      d.stretch = 1.0;
    }
    if (!t || !renders(*t) || !std::holds_alternative<model::AudioContent>(d.content)) {
      found->clip->stretch = ratio;
      continue;
    }
    // Five samples at ratio 0.05 would round to 0, so one sample is the floor.
    const std::int64_t target = std::max<std::int64_t>(saturating_round(static_cast<double>(d.length) * ratio), 1);
    auto source = stretch_clip_to_length(s, id, d, target);
    if (!source) return tl::unexpected(source.error());
    // No source and no error leaves the clip and its keys as they were.
    if (!*source) continue;
    // Later renders keep the first values. They are stored as doubles, exact for whole numbers up
    // to 2^53.
    if (!unwarped) {
      const auto& audio = std::get<model::AudioContent>(d.content);
      s.edit.values[elastic_key(clip_id, "src")] = static_cast<double>(audio.source);
      s.edit.values[elastic_key(clip_id, "off")] = static_cast<double>(audio.offset);
      s.edit.values[elastic_key(clip_id, "len")] = static_cast<double>(d.length);
    }
    s.edit.values[elastic_key(clip_id, "ratio")] = ratio;
    model::Clip stretched = d;
    // The new source already contains the stretch and starts at the clip's start, hence offset 0
    // and stretch 1.0 below.
    stretched.content = model::AudioContent{**source, 0};
    stretched.length = target;
    stretched.stretch = 1.0;
    fit_to_length(stretched);
    replace_clip(s, track, clip_id, std::move(stretched));
    ++rendered;
  }
  Json out = Json::object();
  out["ratio"] = ratio;
  out["rendered"] = rendered;
  return out;
}

CommandResult clip_remove_warp(Engine& e, const Json& p) {
  // An id whose clip is gone still has its stored keys removed, so a deleted
  // clip leaves nothing behind in the session's values.
  auto ids_arg = resolve_clips_arg(e, "clip.remove_warp", p, UnknownClipIds::Keep);
  if (!ids_arg) return tl::unexpected(ids_arg.error());
  const std::vector<std::uint64_t> ids = std::move(*ids_arg);
  model::Session& s = e.session_mut();
  std::uint64_t restored = 0;
  for (std::uint64_t clip_id : ids) {
    // Read before the keys are erased at the end of the round.
    const auto unwarped = unwarped_content(s, clip_id);
    if (model::Clip* c = s.find_clip(clip_id)) {
      // Also resets clips that only had the field set; these don't count as restored.
      c->stretch = 1.0;
      if (unwarped) {
        c->content = model::AudioContent{unwarped->source, unwarped->offset};
        c->length = clip_length(unwarped->length);
        fit_to_length(*c);
        ++restored;
      }
    }
    for (const char* suffix : kSuffixes) s.edit.values.erase(elastic_key(clip_id, suffix));
  }
  Json out = Json::object();
  out["restored"] = restored;
  return out;
}

}  // namespace ostrel::engine::cmd
