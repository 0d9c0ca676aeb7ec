// The status line's standing failures and the life of its last message.
#include "ostrel/ui_shell/status_news.hpp"

namespace ostrel::ui_shell {

void apply_status_event(StatusNews& news, std::string& message, StatusEvent event, std::string_view text) {
  const bool told = !news.told.empty() && message == news.told;
  switch (event) {
    case StatusEvent::AutosaveFailed: news.autosave_failure = text; break;
    case StatusEvent::AutosaveMended: news.autosave_failure.clear(); break;
    case StatusEvent::SettingsFailed: news.settings_failure = text; break;
    case StatusEvent::SettingsSaved: news.settings_failure.clear(); break;
    case StatusEvent::SessionSaved:
      // The saved file holds what the autosave was failing to keep.
      news.autosave_failure.clear();
      if (told && news.life == NewsLife::UntilSaved) message.clear();
      break;
    case StatusEvent::SessionReplaced:
      news.autosave_failure.clear();
      if (!(told && news.life == NewsLife::Lasting)) message.clear();
      break;
  }
}

NewsLife failure_life(std::string_view id) {
  // A copy or a template written elsewhere is not the session's save: a later
  // save does not make it.
  return id == "session.save" || id == "session.save_as" ? NewsLife::UntilSaved : NewsLife::Session;
}

void tell_status(StatusNews& news, std::string& message, std::string text, NewsLife life) {
  news.told = text;
  news.life = life;
  message = std::move(text);
}

std::string status_line_text(const StatusNews& news, std::string_view message) {
  std::string out;
  for (std::string_view part : {std::string_view(news.autosave_failure), std::string_view(news.settings_failure), message}) {
    if (part.empty()) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  }
  return out;
}

}  // namespace ostrel::ui_shell
