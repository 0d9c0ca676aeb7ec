/*
 * Gives the modal dialog its deep-copying json holder and the names its open alternative goes by.
 * The holder keeps a json behind a pointer that is never left null, so a command's parameters can
 * be stored and moved along with a dialog or a pending command. The names come from visiting the
 * dialog's variant: a fixed identifier for code, and a title for the window. The dispatcher reads
 * both each frame it draws a dialog, the title for the popup and the identifier for the authority
 * the dialog runs under.
 */
#include "ostrel/ui_shell/modal_dialog.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::ui_shell {

// A default json is null, so an empty holder has a value to read rather than a null pointer.
JsonValueCopy::JsonValueCopy() : value_(std::make_unique<nlohmann::json>()) {}
// The json is copied whole: the dispatcher stores a body's `save_then` parameters this way, and
// that body ends with the frame while the pending command waits for the save.
JsonValueCopy::JsonValueCopy(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValueCopy::JsonValueCopy(const JsonValueCopy& other) : value_(std::make_unique<nlohmann::json>(other.get())) {}
JsonValueCopy& JsonValueCopy::operator=(const JsonValueCopy& other) {
  // The new json is built before the old one is freed, so a copy that throws leaves value_ as it
  // was.
  if (this != &other) value_ = std::make_unique<nlohmann::json>(other.get());
  return *this;
}
// A moved-from copy still holds a value (null), so get() stays valid.
JsonValueCopy::JsonValueCopy(JsonValueCopy&& other) noexcept : value_(std::move(other.value_)) {
  other.value_ = std::make_unique<nlohmann::json>();
}
// Swapping needs no allocation and leaves both sides with a json: `other` ends up with this
// holder's old value, not null.
JsonValueCopy& JsonValueCopy::operator=(JsonValueCopy&& other) noexcept {
  if (this != &other) std::swap(value_, other.value_);
  return *this;
}
// Defined here, where the json type is complete, as unique_ptr needs in order to delete it.
JsonValueCopy::~JsonValueCopy() = default;

namespace {

// Merges the call operators of several lambdas into one object, so std::visit picks the lambda by
// the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Every branch returns a view of a string literal, so the result outlives the dialog. A group
// dialog has two names: with `modify` set it is "modify_group", and its authority key in the
// dispatcher becomes "dialog:modify_group".
std::string_view ModalDialog::kind_name() const {
  // There is no catch-all lambda: an alternative added to the variant doesn't compile until it is
  // named here and in title().
  return std::visit(Overload{
                        [](const modal::NewTracks&) -> std::string_view { return "new_tracks"; },
                        [](const modal::NewSession&) -> std::string_view { return "new_session"; },
                        [](const modal::Bounce&) -> std::string_view { return "bounce"; },
                        [](const modal::RenameTrack&) -> std::string_view { return "rename_track"; },
                        [](const modal::RenameClip&) -> std::string_view { return "rename_clip"; },
                        [](const modal::RenameMarker&) -> std::string_view { return "rename_marker"; },
                        [](const modal::ClearClips&) -> std::string_view { return "clear_clips"; },
                        [](const modal::Path&) -> std::string_view { return "path"; },
                        [](const modal::Number&) -> std::string_view { return "number"; },
                        [](const modal::Text&) -> std::string_view { return "text"; },
                        [](const modal::TempoChange&) -> std::string_view { return "tempo_change"; },
                        [](const modal::Spot&) -> std::string_view { return "spot"; },
                        [](const modal::Fades&) -> std::string_view { return "fades"; },
                        [](const modal::StripSilence&) -> std::string_view { return "strip_silence"; },
                        [](const modal::Group& g) -> std::string_view { return g.modify ? "modify_group" : "group"; },
                        [](const modal::SessionSetup&) -> std::string_view { return "session"; },
                        [](const modal::ScoreSetup&) -> std::string_view { return "score_setup"; },
                        [](const modal::SaveChanges&) -> std::string_view { return "save_changes"; },
                        [](const modal::ScrollToTrack&) -> std::string_view { return "scroll_to_track"; },
                    },
                    as_variant());
}

// The text may vary or repeat between dialogs, since the dispatcher appends "###ostrel_dialog" and
// the toolkit takes the popup's ID from that part alone.
std::string ModalDialog::title() const {
  // The spelled-out return type matters here: literals and string members would otherwise give the
  // lambdas different result types, which std::visit rejects.
  return std::visit(Overload{
                        [](const modal::NewTracks&) -> std::string { return "New Tracks"; },
                        [](const modal::NewSession&) -> std::string { return "New Session"; },
                        [](const modal::Bounce&) -> std::string { return "Bounce Mix"; },
                        [](const modal::RenameTrack&) -> std::string { return "Rename Track"; },
                        [](const modal::RenameClip&) -> std::string { return "Rename Clip"; },
                        [](const modal::RenameMarker&) -> std::string { return "Rename Marker"; },
                        [](const modal::ClearClips&) -> std::string { return "Clear"; },
                        [](const modal::Path& p) -> std::string { return p.title; },
                        [](const modal::Number& n) -> std::string { return n.label; },
                        [](const modal::Text& t) -> std::string { return t.label; },
                        [](const modal::TempoChange&) -> std::string { return "Tempo Change (BPM)"; },
                        [](const modal::Spot&) -> std::string { return "Spot"; },
                        [](const modal::Fades&) -> std::string { return "Fades"; },
                        [](const modal::StripSilence&) -> std::string { return "Strip Silence"; },
                        [](const modal::Group& g) -> std::string { return g.modify ? "Modify Group" : "Create Group"; },
                        [](const modal::SessionSetup&) -> std::string { return "Session Setup"; },
                        [](const modal::ScoreSetup&) -> std::string { return "Score Setup"; },
                        [](const modal::SaveChanges& s) -> std::string {
                          // The held command decides the wording: "session.revert" asks as "Revert
                          // to Saved", while "session.open", say, gives "Unsaved Changes".
                          return s.command == "session.revert" ? "Revert to Saved" : "Unsaved Changes";
                        },
                        [](const modal::ScrollToTrack&) -> std::string { return "Scroll to Track"; },
                    },
                    as_variant());
}

// Nothing when no dialog is held, which is also the state of `app.dialog` while a body is drawn,
// as the dispatcher moves the dialog out first.
std::optional<std::string_view> dialog_kind_name(const std::optional<ModalDialog>& dialog) {
  if (!dialog) return std::nullopt;
  return dialog->kind_name();
}

}  // namespace ostrel::ui_shell
