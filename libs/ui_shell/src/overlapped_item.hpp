#pragma once
// A background item that later items (buttons, fields) sit on, as the
// track header's background under its toggles. UI thread, inside a toolkit
// frame, after `ImGui::ItemAdd` of the item.
#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell {

// The toolkit's button behaviour for `id` with later items allowed to take
// the pointer over it. While an item above it held the pointer in the last
// frame, the background takes no hover of its own, so that item's hover
// timer (and with it its tooltip's delay) runs on instead of starting again
// every frame.
bool background_button_behavior(const ImRect& bb, ImGuiID id, bool* hovered, bool* held, ImGuiButtonFlags flags);

}  // namespace ostrel::ui_shell
