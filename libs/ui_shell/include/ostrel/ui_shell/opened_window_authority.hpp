#pragma once
// What a window, dialog or browser may reach when work with a limited file
// authority opened it.
#include <optional>
#include <string_view>

#include "ostrel/engine/file_access.hpp"

namespace ostrel::ui_shell {

class UiApp;

// Made right after a window's Begin, held while its body is drawn: a window
// that a control request without the token (or input it queued) opened
// reads, lists and writes with that request's authority, however the frame
// itself acts, until a person clicks, scrolls or types in it; from that frame
// on it acts with the person's. Windows a person opened are left alone.
class OpenedWindowAuthority {
 public:
  OpenedWindowAuthority(UiApp& app, std::string_view key);
  OpenedWindowAuthority(const OpenedWindowAuthority&) = delete;
  OpenedWindowAuthority& operator=(const OpenedWindowAuthority&) = delete;

 private:
  std::optional<engine::ScopedThreadPolicy> scope_;
};

}  // namespace ostrel::ui_shell
