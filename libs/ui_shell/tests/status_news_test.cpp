// The status line's rule: a failure that stands (the autosave's, the
// settings file's) is shown beside the last message until it no longer
// holds; a message about a session ends when that session is replaced, one
// that asks for a save also with the save, and one about a device or the
// settings stays until another message comes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/ui_shell/status_news.hpp"

namespace ostrel::ui_shell {
namespace {

// One step: an event, a message set directly (`Message`), or one told with
// its life.
struct Step {
  // Selects the replay branch, and with it which of the fields below are read: Event reads event
  // and text, Message reads text alone, Told reads text and life.
  enum Kind { Event, Message, Told } kind;
  StatusEvent event = StatusEvent::AutosaveMended;
  std::string text;
  // A message() step keeps this default, but the replay never passes it on, so how long a directly
  // set text lasts is for the status functions to work out.
  NewsLife life = NewsLife::Session;
};
// The text matters for the failure events, which carry the words to show; events that end
// something leave it empty.
Step ev(StatusEvent e, std::string text = {}) { return {Step::Event, e, std::move(text)}; }
// The empty braces give the event's zero value, which need not be the default declared above; it
// is harmless because Message and Told steps never read it.
Step message(std::string text) { return {Step::Message, {}, std::move(text)}; }
Step told(std::string text, NewsLife life) { return {Step::Told, {}, std::move(text), life}; }

// Replays each case from a blank state and compares the composed line once, after the last step,
// so a wrong state in between shows only if it alters the end result.
TEST(StatusNews, StandingFailuresStandBesideTheLastMessageAndSessionNewsEndsWithItsSession) {
  using enum StatusEvent;
  const std::string disk = "Autosave failed: /a/Audio Files: No space left on device";
  const std::string settings = "Settings could not be saved: Is a directory (os error 21)";
  const std::string recovered = "Recovered \u201cK3\u201d. Save it to keep the changes.";
  const std::string device = "Audio output: \u201cUSB\u201d was disconnected. Plug it back in.";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // The whole line, separators included; an empty string means that nothing may be left showing.
    std::string shown;
  };
  // The parts have a fixed order, autosave failure, settings failure, message, whatever order they
  // arrived in: the case with both failures raises the settings one first and still expects it
  // second. Several cases pair a told message with a later direct one, to show that the old life
  // does not pass to the new text: recovery news is UntilSaved, yet "m" set over it survives
  // SessionSaved, and "m" set over Lasting news is gone after SessionReplaced. The failure_life
  // cases check the life chosen from a command's name: a failed session.save_as ends with a save,
  // a failed session.save_copy does not.
  const Case cases[] = {
      {"a failure alone", {ev(AutosaveFailed, disk)}, disk},
      {"a one-off message after a failure stands beside it",
       {ev(AutosaveFailed, disk), message("import refused")},
       disk + " \u00b7 import refused"},
      {"a failure after a message leaves the message",
       {message("import refused"), ev(AutosaveFailed, disk)},
       disk + " \u00b7 import refused"},
      {"a failure that fails again is shown once", {ev(AutosaveFailed, disk), ev(AutosaveFailed, disk)}, disk},
      {"both failures and a message",
       {ev(SettingsFailed, settings), ev(AutosaveFailed, disk), message("m")},
       disk + " \u00b7 " + settings + " \u00b7 m"},
      {"a freed disk ends the failure, not the message",
       {ev(AutosaveFailed, disk), message("m"), ev(AutosaveMended)},
       "m"},
      {"a save ends the autosave failure", {ev(AutosaveFailed, disk), ev(SessionSaved)}, ""},
      {"a save leaves the settings failure", {ev(SettingsFailed, settings), ev(SessionSaved)}, settings},
      {"a settings save ends its failure only", {ev(AutosaveFailed, disk), ev(SettingsFailed, settings), ev(SettingsSaved)}, disk},
      {"recovery news ends with the save", {told(recovered, NewsLife::UntilSaved), ev(SessionSaved)}, ""},
      {"recovery news ends with another session", {told(recovered, NewsLife::UntilSaved), ev(SessionReplaced)}, ""},
      {"a message since recovery outlives the save",
       {told(recovered, NewsLife::UntilSaved), message("m"), ev(SessionSaved)},
       "m"},
      {"a failed import ends with its session", {message("import refused"), ev(SessionSaved), ev(SessionReplaced)}, ""},
      // Mended: a failed save stayed on the line after a later save succeeded.
      {"a failed save ends with the next save",
       {told("session.save_as: /gone/a.ostp: No such file or directory", failure_life("session.save_as")),
        ev(SessionSaved)},
       ""},
      {"a failed save ends with another session",
       {told("session.save: disk full", failure_life("session.save")), ev(SessionReplaced)},
       ""},
      {"a failed copy outlives the session's save",
       {told("session.save_copy: /gone: No such file or directory", failure_life("session.save_copy")),
        ev(SessionSaved)},
       "session.save_copy: /gone: No such file or directory"},
      {"a failed import outlives the save",
       {told("import refused", failure_life("file.import_audio")), ev(SessionSaved)},
       "import refused"},
      {"a replaced session's autosave failure goes with it", {ev(AutosaveFailed, disk), ev(SessionReplaced)}, ""},
      {"device news outlives the session", {told(device, NewsLife::Lasting), ev(SessionReplaced)}, device},
      {"news set after the replacement stays", {message("old"), ev(SessionReplaced), message("Opened b.ostp")}, "Opened b.ostp"},
      {"a session message in place of lasting news ends with the session",
       {told(device, NewsLife::Lasting), message("m"), ev(SessionReplaced)},
       ""},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what names the failing one.
    SCOPED_TRACE(c.what);
    // Both are made anew for each case, so no standing failure or message leaks into the next.
    StatusNews news;
    std::string status;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        // Takes the status as well as the news, since an event can end the message too:
        // SessionReplaced clears "import refused", while AutosaveMended leaves "m" in place.
        case Step::Event: apply_status_event(news, status, step.event, step.text); break;
        // Written past the news on purpose of the case: nothing tells it that the text changed, so
        // the next event has to cope with a status it was never told about.
        case Step::Message: status = step.text; break;
        case Step::Told: tell_status(news, status, step.text, step.life); break;
      }
    }
    // The status alone is not what the user reads; the standing failures are joined to it here.
    EXPECT_EQ(status_line_text(news, status), c.shown);
  }
}

}  // namespace
}  // namespace ostrel::ui_shell
