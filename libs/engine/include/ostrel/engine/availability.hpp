#pragma once
#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

// The shared availability checks; each refuses with its reason text.
Availability require_tracks(const Engine& engine);          // "the session has no tracks"
Availability require_clipboard(const Engine& engine);       // "the clipboard is empty"
Availability require_selection(const Engine& engine);       // "nothing is selected"
Availability require_edit_selection(const Engine& engine);  // "make an edit selection first"
Availability require_undo(const Engine& engine);            // "nothing to undo"
Availability require_redo(const Engine& engine);            // "nothing to redo"
Availability require_saved_session(const Engine& engine);   // "the session has not been saved"
Availability require_clip_list_selection(const Engine& engine);  // "select clips or files in the Clip List"

}  // namespace ostrel::engine
