#pragma once
// Audio that engine operations produce (renders, takes, imports) becomes an
// unsaved source whose samples live in the session until the next save, and
// clips are exported as WAV files into a folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/engine/command_error.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Brings the audio to the session rate (a rate of 0 is kept), builds its
// waveform overview and registers it with `add_unsaved_source` (through the
// overload below, which does the storing for both). Fails only
// when the id counter is exhausted or the conversion would be too long.
// `hold` is what the render took of the memory for audio beforehand
// (`reserve_render_memory`); the new source keeps it.
tl::expected<std::uint64_t, CommandError> store_rendered_audio(model::Session& session, std::string_view name,
                                                               audio_io::DecodedAudio audio,
                                                               std::optional<std::string> path,
                                                               model::FileFormat format,
                                                               platform::AudioMemoryHold hold = {});
// The same for audio wrapped with its overview already (`make_source_audio`,
// which callers may run on threads of their own, side by side): at the
// session rate or a rate of 0 it is stored as it is, shared and not copied;
// at another rate a converted copy with its own overview is stored.
tl::expected<std::uint64_t, CommandError> store_rendered_audio(model::Session& session, std::string_view name,
                                                               model::SharedSourceAudio audio,
                                                               std::optional<std::string> path,
                                                               model::FileFormat format);

// Takes the memory for audio that `samples` samples (all channels together,
// at the session rate) will hold once rendered, before they are rendered.
// Refused with `Failed` "{what} needs 0.8 GiB of memory for its samples; the
// program may hold ..." when that would pass the program's limit.
tl::expected<platform::AudioMemoryHold, CommandError> reserve_render_memory(std::string_view what,
                                                                            std::uint64_t samples);

// Appends an unsaved source holding `audio` (already at the session rate)
// under a new id. Without a path it gets "Audio Files/<stem>.wav", or
// "Audio Files/<stem>-<n>.wav" with the smallest free n from 2, judged by
// the paths of the session's sources (not by files on disk).
tl::expected<std::uint64_t, CommandError> add_unsaved_source(model::Session& session, std::string_view name,
                                                             model::SharedSourceAudio audio,
                                                             std::optional<std::string> path,
                                                             model::FileFormat format);

// The paths `add_unsaved_source` gives sources without one, handed out one
// after another: each `take` answers as that rule would with the sources
// taken so far added, without walking the session's sources again.
class AudioPathNumbers {
 public:
  explicit AudioPathNumbers(const model::Session& session);
  // "Audio Files/<stem>.wav" or "Audio Files/<stem>-<n>.wav" for the
  // source name (cleaned into a file stem), now counted as taken.
  std::string take(std::string_view source_name);

 private:
  struct Numbers {
    std::set<std::uint64_t> used;
    std::uint64_t lowest_free = 2;
  };
  std::unordered_map<std::string, Numbers> taken_;
};

// The file stem of `name` taken as a path ("/" and "\" both separate): "Vox
// 1.2" gives "Vox 1", "Drums/Kick: in" gives "Kick: in"; a name without a
// last component (empty, ending in "..") comes back unchanged.
std::string source_name_from(std::string_view name);

// Writes each clip (looked up on the active playlists, in track order) as a
// 24-bit WAV named after the clip into `folder`, rendering its track over the
// clip's range; ids on no active playlist are skipped. Each render is held
// from the memory for audio (refused with the budget's text before it
// renders) and streamed into its file. Returns the number of files written.
// Without a renderer the track is heard through
// `render_track_clips`, the offline render of the mix.
tl::expected<std::uint64_t, CommandError> export_clips(const model::Session& session,
                                                       std::span<const std::uint64_t> clip_ids,
                                                       const std::filesystem::path& folder);
tl::expected<std::uint64_t, CommandError> export_clips(const model::Session& session,
                                                       std::span<const std::uint64_t> clip_ids,
                                                       const std::filesystem::path& folder,
                                                       const ClipRenderer& render);

}  // namespace ostrel::engine
