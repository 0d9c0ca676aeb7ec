// Removing, copying, splitting and committing tracks: deletion repairs what
// pointed at the removed tracks, copies and splits give their clips new ids
// with the clip effects of the originals, commits render through the mixer.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/track_commit.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "ostrel/platform/heap.hpp"
#include "track_handlers.hpp"

namespace ostrel::engine::cmd {

namespace {

using trk::refuse;
using Route = model::Route;

// One split copies at most this many samples over all channels.
constexpr std::uint64_t kSplitSampleLimit = std::uint64_t{1} << 30;

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The nearest folder above `folder` that stays; none when the chain ends.
std::optional<std::uint64_t> surviving_parent(const model::Session& s, std::span<const std::uint64_t> removed,
                                              std::uint64_t folder) {
  // Worked case: folder A holds B, B holds C, and B and C are removed. Asked about C, the walk
  // starts at B, finds it in the removed list, steps to A and returns A.
  const model::Track* f = s.track_by_id(folder);
  std::optional<std::uint64_t> p = f ? f->folder : std::nullopt;
  // The step bound ends the walk even if folder links should form a loop.
  for (int step = 0; step < kMaxFolderDepth && p && contains(removed, *p); ++step) {
    const model::Track* t = s.track_by_id(*p);
    p = t ? t->folder : std::nullopt;
  }
  // An id that no track carries counts as no parent, so the caller puts the track at top level.
  if (p && !s.track_by_id(*p)) return std::nullopt;
  return p;
}

// A replacement that names another retired bus is followed to that bus's
// replacement, so no route is left on a removed bus (two folders can share
// a bus whose names differ only in letter case).
Route settle(Route r, const std::map<std::uint64_t, Route>& retired) {
  // With n retired busses a chain can take at most n distinct hops, and the extra pass lets the
  // last hop be checked and returned. Leaving the loop therefore means the replacements form a
  // circle, and the main output is used instead.
  for (std::size_t step = 0; step <= retired.size(); ++step) {
    if (r.kind != Route::Kind::Bus) return r;
    auto it = retired.find(r.bus);
    if (it == retired.end()) return r;
    r = it->second;
  }
  return Route::main();
}

}  // namespace

// Works in two phases. Everything that depends on the removed folders is worked out while they are
// still in the session; then the kept tracks are relinked, the removed ones erased and the retired
// busses taken out. Erasing first would make surviving_parent find nothing and send every orphan
// to top level.
CommandResult track_delete(Engine& e, const Json& p) {
  auto resolved = resolve_tracks_arg(e, "track.delete", p);
  if (!resolved) return tl::unexpected(resolved.error());
  const std::vector<std::uint64_t>& removed = *resolved;
  model::Session& s = e.session_mut();

  std::vector<std::pair<std::uint64_t, Route>> retired;
  for (std::uint64_t id : removed) {
    if (auto r = member_route_after_folder_removal(s, removed, id)) retired.push_back(*r);
  }
  // A kept track whose direct folder is being removed, with its new folder and the input busses of
  // the old and new folders.
  struct Orphan {
    std::uint64_t track;
    std::optional<std::uint64_t> parent, old_bus, new_bus;
  };
  std::vector<Orphan> orphans;
  for (const auto& t : s.tracks) {
    if (contains(removed, t.id) || !t.folder || !contains(removed, *t.folder)) continue;
    auto parent = surviving_parent(s, removed, *t.folder);
    orphans.push_back({t.id, parent, track_input_bus(s, *t.folder),
                       parent ? track_input_bus(s, *parent) : std::nullopt});
  }

  for (const auto& o : orphans) {
    // No track has been added or erased since the orphans were gathered, so this lookup finds its
    // track.
    model::Track* t = s.track_by_id(o.track);
    t->folder = o.parent;
    auto& out = t->mixer.output;
    // An output is redirected if it fed the old folder's bus; one routed elsewhere stays. With old
    // bus 7 and new bus 3, an output on 7 moves to 3 and an output on 12 is left alone. Without a
    // new bus the track goes to the main output.
    if (o.old_bus && out.kind == Route::Kind::Bus && out.bus == *o.old_bus) {
      out = o.new_bus ? Route::to_bus(*o.new_bus) : Route::main();
    }
  }
  std::erase_if(s.tracks, [&](const model::Track& t) { return contains(removed, t.id); });
  std::erase_if(s.edit.selected_tracks, [&](std::uint64_t id) { return contains(removed, id); });
  // A group that loses its last member stays in the session, empty.
  for (auto& g : s.groups) std::erase_if(g.members, [&](std::uint64_t id) { return contains(removed, id); });

  std::map<std::uint64_t, Route> replacement;
  // If a bus is listed twice, emplace keeps the first route. The loop below also meets that entry
  // first, so by the second one no track refers to the bus any more.
  for (const auto& [bus, route] : retired) replacement.emplace(bus, route);
  for (const auto& [bus, route] : retired) {
    const Route to = settle(route, replacement);
    remove_bus_by_id(s.busses, bus);
    for (auto& t : s.tracks) {
      auto& m = t.mixer;
      // The three kinds of reference end differently: an input from the retired bus becomes none,
      // an output follows the settled replacement, and a send is cleared, not redirected.
      if (m.input.kind == Route::Kind::Bus && m.input.bus == bus) m.input = Route::none();
      if (m.output.kind == Route::Kind::Bus && m.output.bus == bus) m.output = to;
      for (auto& send : m.sends) {
        if (send && send->target.kind == Route::Kind::Bus && send->target.bus == bus) send.reset();
      }
    }
  }
  return Json{{"deleted", removed.size()}};
}

CommandResult track_duplicate(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.duplicate", p);
  if (!targets) return tl::unexpected(targets.error());
  const bool playlists = param_bool_or(p, "playlists", true);
  const bool automation = param_bool_or(p, "automation", true);
  const bool inserts = param_bool_or(p, "inserts", true);
  const bool sends = param_bool_or(p, "sends", true);

  model::Session& s = e.session_mut();
  std::vector<std::uint64_t> copies;
  for (std::uint64_t source : *targets) {
    // Looked up again for each source, because the insert at the end of the previous pass can move
    // the tracks in memory.
    const model::Track* src = s.track_by_id(source);
    if (!src) continue;
    // The copy starts with every field of the source, including its parent folder, so it lands in
    // the same folder. What must differ is replaced below.
    model::Track copy = *src;
    auto id = trk::new_id(s);
    if (!id) return tl::unexpected(id.error());
    copy.id = *id;
    copy.name = s.unique_track_name(fmt::format("{}.dup", src->name));
    for (auto& playlist : copy.playlists) {
      // The playlists themselves stay, emptied of clips, so the copy has as many as the source.
      if (!playlists) {
        playlist.clips.clear();
        continue;
      }
      for (auto& clip : playlist.clips) {
        auto clip_id = trk::new_id(s);
        if (!clip_id) return tl::unexpected(clip_id.error());
        // Effects are looked up by clip id, so this must run while clip.id still holds the
        // source's id.
        copy_clip_effects(s.edit, clip.id, *clip_id);
        clip.id = *clip_id;
      }
    }
    if (!automation) copy.automation.clear();
    // Slots are emptied in place, which keeps their number and positions; the sends below are
    // treated the same way.
    if (!inserts) {
      for (auto& slot : copy.mixer.inserts) slot.reset();
    }
    if (!sends) {
      for (auto& slot : copy.mixer.sends) slot.reset();
    }
    // A routing folder's copy sums its own members, not the source's.
    if (copy.kind == model::TrackKind::Folder && copy.mixer.input.kind == Route::Kind::Bus) {
      auto bus = trk::new_id(s);
      if (!bus) return tl::unexpected(bus.error());
      s.busses.push_back(model::Bus{*bus, folder_bus_name(s.busses, copy.name, std::nullopt),
                                    copy.format});
      copy.mixer.input = Route::to_bus(*bus);
    }
    // Below the source and everything it holds, so a folder keeps its run.
    auto& tracks = s.tracks;
    // Example: a folder at index 2 with nested tracks at 3 and 4 moves the position on to 5, and
    // the copy goes in there. Inserting at 3 would put it between the folder and its contents.
    auto at = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == source; });
    if (at != tracks.end()) {
      ++at;
      while (at != tracks.end() && is_nested_in(tracks, *at, source)) ++at;
    }
    tracks.insert(at, std::move(copy));
    copies.push_back(*id);
  }
  // The copies replace the former selection.
  s.edit.selected_tracks = copies;
  return Json{{"tracks", copies}};
}

// Adds one mono track per channel of each target and leaves the source track as it is. Targets
// that are not audio, or are already mono, are skipped without an error, so the returned list can
// be empty.
CommandResult track_split_into_mono(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.split_into_mono";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  std::vector<std::uint64_t> made;
  // Maps a source id and decoded channel to the mono source made from it. Clips that share a
  // source, even on different target tracks, then share one extracted copy.
  std::map<std::pair<std::uint64_t, std::size_t>, std::uint64_t> extracted;
  // Runs over the whole request, not per track, and counts just the samples really copied; hits in
  // the map above add nothing.
  std::uint64_t copied = 0;

  for (std::uint64_t target : *targets) {
    const model::Track* found = s.track_by_id(target);
    if (!found || found->kind != model::TrackKind::Audio || found->format.layout == model::ChannelFormat::Layout::Mono) {
      continue;
    }
    // Name, format and clips are copied out because add_track below grows the track list and can
    // leave `found` dangling.
    const std::string track_name = found->name;
    const model::ChannelFormat format = found->format;
    const auto source_clips = active_clips(*found);
    const std::vector<model::Clip> originals(source_clips.begin(), source_clips.end());
    const std::uint32_t channels = format.channels();

    for (std::uint32_t c = 0; c < channels; ++c) {
      // A stereo track "Vox" gives "Vox.L" and "Vox.R"; other layouts count from one, so channel 0
      // gets ".1".
      const std::string suffix =
          format.layout == model::ChannelFormat::Layout::Stereo ? (c == 0 ? "L" : "R") : std::to_string(c + 1);
      auto track = trk::add_track(s, model::TrackKind::Audio, model::ChannelFormat::Layout::Mono,
                                  fmt::format("{}.{}", track_name, suffix));
      if (!track) return tl::unexpected(track.error());

      // Each channel starts from the untouched originals, so the effects copied below come from
      // the source clips and not from the previous channel's copies.
      std::vector<model::Clip> clips = originals;
      for (auto& clip : clips) {
        auto clip_id = trk::new_id(s);
        if (!clip_id) return tl::unexpected(clip_id.error());
        copy_clip_effects(s.edit, clip.id, *clip_id);
        clip.id = *clip_id;
        // Clips with other content keep it unchanged and just get a new id and name.
        if (auto* audio = std::get_if<model::AudioContent>(&clip.content)) {
          auto cached = s.source_audio.find(audio->source);
          if (cached == s.source_audio.end() || !cached->second) {
            return refuse(id, fmt::format("audio unavailable for clip `{}`", clip.name));
          }
          const auto& decoded = cached->second->audio.channels;
          if (decoded.empty()) return refuse(id, fmt::format("audio has no channels for clip `{}`", clip.name));
          // A source with a single channel is shared as it stands, with no samples copied.
          if (decoded.size() > 1) {
            // A source may have fewer channels than the track, so the index wraps: with two
            // decoded channels, c = 2 reads channel 0 again and reuses the copy made for c = 0.
            const std::size_t channel = c % decoded.size();
            const auto key = std::pair{audio->source, channel};
            if (auto hit = extracted.find(key); hit != extracted.end()) {
              audio->source = hit->second;
            } else {
              // The sum is held at one above the limit, which is enough to fail the next test. A
              // total of exactly 2^30 samples still passes.
              copied = std::min(copied + decoded[channel].size(), kSplitSampleLimit + 1);
              if (copied > kSplitSampleLimit) return refuse(id, "split would copy too much audio");
              const model::Source* record = s.source_by_id(audio->source);
              const std::string stem = record ? record->name : clip.name;
              const std::int64_t time_reference = record ? record->time_reference : 0;
              // Reserved before the samples are copied, so a refusal comes before the large
              // allocation. The hold then moves into the stored audio.
              auto hold = reserve_render_memory(fmt::format("the mono copy of `{}`", stem), decoded[channel].size());
              if (!hold) return tl::unexpected(hold.error());
              audio_io::DecodedAudio mono;
              // The samples are taken over without rate conversion, so the decoded audio has to be
              // at the session's rate already.
              mono.sample_rate = s.sample_rate;
              mono.channels.push_back(  // the one copy of the samples
                  platform::copied_buffer(std::span<const float>(decoded[channel])));
              const std::string wanted = fmt::format("{}.{}.wav", stem, suffix);
              // Picking an overview by channel is valid when there is one per decoded channel;
              // otherwise the samples are stored without one.
              const auto& peaks = cached->second->peaks;
              // The channel's overview is already built; a new one would be the same.
              auto stored = peaks.size() == decoded.size()
                                ? store_rendered_audio(s, wanted,
                                                       model::make_source_audio(std::move(mono), {peaks[channel]},
                                                                                std::move(*hold)),
                                                       std::nullopt, model::FileFormat::Wav)
                                : store_rendered_audio(s, wanted, std::move(mono), std::nullopt,
                                                       model::FileFormat::Wav, std::move(*hold));
              if (!stored) return tl::unexpected(stored.error());
              // Storing takes no time reference, so the original's is put on the new source record
              // afterwards.
              for (auto& src : s.sources) {
                if (src.id == *stored) src.time_reference = time_reference;
              }
              extracted.emplace(key, *stored);
              audio->source = *stored;
            }
          }
        }
        clip.name = fmt::format("{}.{}", clip.name, suffix);
      }
      // Fetched by id after the clips are done; the track was added above, so it exists.
      model::Track& t = *s.track_by_id(*track);
      t.mixer.pan = {c == 0 ? -1.0f : 1.0f};
      if (model::Playlist* playlist = t.active()) playlist->clips = std::move(clips);
      made.push_back(*track);
    }
  }
  return Json{{"tracks", made}};
}

CommandResult track_commit(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.commit", p);
  if (!targets) return tl::unexpected(targets.error());
  // Every render is held until the request ends: the whole request is
  // checked before the first one starts.
  if (auto fits = check_commit_request(e, *targets); !fits) return tl::unexpected(fits.error());
  std::vector<std::uint64_t> made;
  for (std::uint64_t t : *targets) {
    auto committed = commit_track_render(e, t);
    if (!committed) return tl::unexpected(committed.error());
    // A commit can succeed without yielding a track id; such a target is left out of the result.
    if (*committed) made.push_back(**committed);
  }
  return Json{{"tracks", made}};
}

}  // namespace ostrel::engine::cmd
