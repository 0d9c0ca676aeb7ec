#pragma once
// The menus' texts, gathered so the font atlas holds their glyphs from the
// start: opening a menu never waits for the atlas. (Every other text's
// characters reach the atlas as it is drawn.)
#include <array>
#include <string>
#include <string_view>

namespace ostrel::ui_shell {

inline constexpr std::array<std::string_view, 10> kTopLevelMenus = {
    "文件", "编辑", "视图", "音轨", "剪辑", "事件", "离线效果", "选项", "设置", "窗口"};

// The top-level menus, the menu items and their paths, concatenated.
std::string program_texts();

}  // namespace ostrel::ui_shell
