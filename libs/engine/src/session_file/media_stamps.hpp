#pragma once
// Which media files on the disk are known to hold which decoded audio, as
// they were when the audio was read from them or written into them: their
// identity, length and modification time. A save leaves a media file in
// place only while it is still that file; one cut short, rewritten or
// swapped since is no longer known to hold the audio in memory.
#include <sys/stat.h>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Notes that the file described by `st` (as its open or write left it)
// holds `audio`.
void note_file_holds(const model::SharedSourceAudio& audio, const struct stat& st);

enum class FileHolds {
  Unknown,  // nothing was ever noted for this audio
  AsNoted,  // the file is one noted for it, unchanged since
  Changed,  // the file is not, or no longer, one that was noted
};

// Whether the file described by `st` (looked at now) still holds `audio`.
FileHolds file_holds(const model::SharedSourceAudio& audio, const struct stat& st);

}  // namespace ostrel::engine
