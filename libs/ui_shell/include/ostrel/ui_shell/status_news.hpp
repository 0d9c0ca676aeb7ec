#pragma once
#include <string>
#include <string_view>

namespace ostrel::ui_shell {

// How long the last message of the status line stands.
enum class NewsLife {
  Session,     // news of the open session: ends when another session replaces it
  UntilSaved,  // asks for a save ("Save it to keep the changes."): ends with that save too
  Lasting,     // not about the session (a device, the settings file): ends when another message comes
};

// What the status line holds beside the session's facts: the failures that
// stand while they hold (the autosave's, the settings file's) and the last
// message. The last message itself is the UiState's `status`; one set there
// directly, not through `tell_status`, is news of the open session.
struct StatusNews {
  std::string autosave_failure;
  std::string settings_failure;
  std::string told;  // the last message given through `tell_status`, which `life` belongs to
  NewsLife life = NewsLife::Session;
};

enum class StatusEvent {
  AutosaveFailed,   // `text`: the failure as shown
  AutosaveMended,   // a write succeeded, or nothing is left for the autosave to keep
  SettingsFailed,   // `text`: the failure as shown
  SettingsSaved,
  SessionSaved,     // saved with nothing left unsaved
  SessionReplaced,  // another session (new, opened, recovered, reverted) is open now
};

// What one event leaves of the standing failures and the last message.
void apply_status_event(StatusNews& news, std::string& message, StatusEvent event, std::string_view text = {});

// How long the failure of the command `id` stands: a failed save of the
// session until the session is saved, any other as news of the session.
NewsLife failure_life(std::string_view id);

// Makes `text` the last message, standing for `life`.
void tell_status(StatusNews& news, std::string& message, std::string text, NewsLife life);

// The status line's text: the failures that hold, then the last message,
// joined with " · "; a failure is never hidden by a message nor a message by
// a failure.
std::string status_line_text(const StatusNews& news, std::string_view message);

}  // namespace ostrel::ui_shell
