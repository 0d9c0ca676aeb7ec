#include "ostrel/ui_shell/control.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/ui_shell/edit/status_line.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/shell_pieces.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;

namespace {

std::atomic<std::uint64_t> g_screenshot_counter{1};

using MethodResult = tl::expected<Json, std::string>;

const Json& member(const Json& params, const char* key) {
  static const Json absent;
  if (!params.is_object()) return absent;
  auto it = params.find(key);
  return it == params.end() ? absent : *it;
}

std::optional<float> number_f32(const Json& params, const char* key) {
  const Json& v = member(params, key);
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.get<double>());
}

std::optional<std::uint64_t> non_negative_integer(const Json& params, const char* key) {
  const Json& v = member(params, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Whether `text` names `root` or a path inside it, once "." and ".." are
// resolved as written.
bool names_folder(std::string_view text, const std::filesystem::path& root) {
  const std::string& r = root.native();
  if (text.size() < r.size() || text.compare(0, r.size(), r) != 0) return false;
  if (text.size() > r.size() && text[r.size()] != '/') return false;
  const std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
  const std::filesystem::path rel = normal.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// A fresh settings folder has no `Exports`, the one folder a client without
// the token may write to; it is made when a request names a path in it, so
// the first screenshot or export there does not fail for want of it.
void make_exports_folder_if_named(const UiApp& app, const Json& params) {
  if (!app.exports_dir || !app.exports_dir->is_absolute()) return;
  const std::filesystem::path root = app.exports_dir->lexically_normal();
  std::vector<const Json*> todo{&params};
  bool named = false;
  while (!todo.empty() && !named) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      named = names_folder(j->get_ref<const std::string&>(), root);
    } else if (j->is_structured()) {
      for (const Json& child : *j) todo.push_back(&child);
    }
  }
  if (!named) return;
  std::error_code ec;
  if (std::filesystem::create_directory(root, ec); ec)
    platform::log_warn("ostrel_ui_shell", fmt::format("{}: {}", engine::display_path(root), ec.message()));
}

bool flag(const Json& params, const char* key) {
  const Json& v = member(params, key);
  return v.is_boolean() && v.get<bool>();
}

Modifiers modifiers_of(const Json& params) {
  Modifiers m;
  m.alt = flag(params, "alt");
  m.shift = flag(params, "shift");
  const Json& cmd = member(params, "cmd");
  m.command = (cmd.is_boolean() && cmd.get<bool>()) ? true : flag(params, "command");
  m.ctrl = flag(params, "ctrl") || m.command;
  m.mac_cmd = false;
  return m;
}

std::uint32_t steps_of(const Json& params) {
  auto s = non_negative_integer(params, "steps");
  if (!s) return 8;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*s, 1, 200));
}

// Requests that carried the control token act with the user's full file
// authority, as a menu command does; others read and write only the folders
// of the remote policy.
FileAuthority request_authority(UiApp& app, const ControlRequest& request) {
  if (request.full_authority) return FileAuthority::person();
  return FileAuthority::limited(app.remote_file_policy());
}

// The window a request's input or picture is for: "window" is "main" (the
// default) or "mix", the Mix window while it has a window of its own.
tl::expected<InputWindow, std::string> request_window(const UiApp& app, const GuiContext& ctx, const Json& params) {
  const Json& w = member(params, "window");
  if (w.is_null()) return InputWindow::Main;
  if (w == "main") return InputWindow::Main;
  if (w != "mix") return tl::unexpected(fmt::format("`window` must be \"main\" or \"mix\", not {}", w.dump()));
  // Opened by `window.mix_separate` earlier in this frame, it is shown
  // before the input plays.
  if (!app.ui_state.mix_separate || !ctx.viewports_supported())
    return tl::unexpected(std::string("the Mix window is not open in a window of its own"));
  return InputWindow::Mix;
}

// The events play one a frame; each frame acts with the authority of the
// request whose events it plays.
MethodResult queue_events(UiApp& app, const ControlRequest& request, std::vector<InputEvent> events,
                          InputWindow window) {
  if (app.synthetic_input.size() + events.size() > kMaxSyntheticInput)
    return tl::unexpected(fmt::format("too much synthetic input queued (at most {} events)", kMaxSyntheticInput));
  const FileAuthority authority = request_authority(app, request);
  for (auto& e : events) app.synthetic_input.push_back(QueuedInput{std::move(e), authority, window});
  return Json::object();
}

// A coordinate, count, key or flag of an input method that is present (not
// null) with another type is refused, as a command refuses its parameters:
// read as absent it would click at 0, 0 and answer ok.
std::optional<std::string> wrong_input_type(std::string_view method, const Json& p) {
  enum class Type : std::uint8_t { Number, Count, Steps, Text, Flag };
  struct Key {
    std::string_view key;
    Type type;
  };
  static constexpr Key kKeys[] = {
      {"x", Type::Number},      {"y", Type::Number},    {"alt", Type::Flag},     {"ctrl", Type::Flag},
      {"shift", Type::Flag},    {"cmd", Type::Flag},    {"command", Type::Flag}, {"count", Type::Count},
      {"button", Type::Text},   {"to_x", Type::Number}, {"to_y", Type::Number},  {"steps", Type::Steps},
      {"dx", Type::Number},     {"dy", Type::Number},   {"unit", Type::Text},    {"key", Type::Text},
      {"text", Type::Text},
  };
  // What each method reads besides the pointer position and the modifiers.
  static const std::map<std::string_view, std::vector<std::string_view>> kOwn = {
      {"ui.move", {}},
      {"ui.click", {"count", "button"}},
      {"ui.drag", {"to_x", "to_y", "steps"}},
      {"ui.scroll", {"dx", "dy", "steps", "unit"}},
      {"ui.zoom", {"steps"}},
      {"ui.key", {"key"}},
      {"ui.text", {"text"}},
      {"ui.drop", {}},
  };
  const auto own = kOwn.find(method);
  if (own == kOwn.end()) return std::nullopt;
  const bool modifiers = method != "ui.drop";
  for (const Key& k : kKeys) {
    const bool read = k.key == "x" || k.key == "y" || (k.type == Type::Flag && modifiers) ||
                      std::find(own->second.begin(), own->second.end(), k.key) != own->second.end();
    const Json& v = member(p, std::string(k.key).c_str());
    if (!read || v.is_null()) continue;
    const char* wanted = nullptr;
    switch (k.type) {
      case Type::Number: wanted = v.is_number() ? nullptr : "a number"; break;
      // A click count is a non-negative integer; negative and fractional
      // steps count as absent.
      case Type::Count: wanted = non_negative_integer(p, std::string(k.key).c_str()) ? nullptr : "a non-negative integer"; break;
      case Type::Steps: wanted = v.is_number() ? nullptr : "a non-negative integer"; break;
      case Type::Text: wanted = v.is_string() ? nullptr : "a string"; break;
      case Type::Flag: wanted = v.is_boolean() ? nullptr : "true or false"; break;
    }
    if (wanted)
      return engine::CommandError::bad_params(std::string(method), fmt::format("`{}` must be {}", k.key, wanted)).text();
  }
  return std::nullopt;
}

MethodResult input_method(UiApp& app, GuiContext& ctx, const ControlRequest& request, std::string_view method,
                          const Json& p) {
  if (auto wrong = wrong_input_type(method, p)) return tl::unexpected(std::move(*wrong));
  const auto window = request_window(app, ctx, p);
  if (!window) return tl::unexpected(window.error());
  const float x = number_f32(p, "x").value_or(0.0f);
  const float y = number_f32(p, "y").value_or(0.0f);
  const Modifiers mods = modifiers_of(p);
  std::vector<InputEvent> ev;
  if (method == "ui.move") {
    ev.push_back(InputEvent::pointer_moved(x, y));
  } else if (method == "ui.click") {
    const Json& b = member(p, "button");
    PointerButton button = (b.is_string() && (b == "secondary" || b == "right")) ? PointerButton::Secondary
                                                                                  : PointerButton::Primary;
    std::uint64_t count = std::clamp<std::uint64_t>(non_negative_integer(p, "count").value_or(1), 1, 3);
    ev.push_back(InputEvent::pointer_moved(x, y));
    for (std::uint64_t i = 0; i < count; ++i) {
      ev.push_back(InputEvent::pointer_button(x, y, button, true, mods));
      ev.push_back(InputEvent::pointer_button(x, y, button, false, mods));
    }
  } else if (method == "ui.drag") {
    const float tx = number_f32(p, "to_x").value_or(0.0f);
    const float ty = number_f32(p, "to_y").value_or(0.0f);
    const std::uint32_t steps = steps_of(p);
    ev.push_back(InputEvent::pointer_moved(x, y));
    ev.push_back(InputEvent::pointer_button(x, y, PointerButton::Primary, true, mods));
    for (std::uint32_t j = 1; j <= steps; ++j) {
      float f = static_cast<float>(j) / static_cast<float>(steps);
      ev.push_back(InputEvent::pointer_moved(x + (tx - x) * f, y + (ty - y) * f));
    }
    ev.push_back(InputEvent::pointer_button(tx, ty, PointerButton::Primary, false, mods));
  } else if (method == "ui.scroll") {
    const std::uint32_t steps = steps_of(p);
    const Json& u = member(p, "unit");
    const WheelUnit unit = (u.is_string() && u == "line") ? WheelUnit::Line : WheelUnit::Point;
    float dx = static_cast<float>(std::clamp<double>(member(p, "dx").is_number() ? member(p, "dx").get<double>() : 0.0,
                                                     -100000.0, 100000.0)) / static_cast<float>(steps);
    float dy = static_cast<float>(std::clamp<double>(member(p, "dy").is_number() ? member(p, "dy").get<double>() : 0.0,
                                                     -100000.0, 100000.0)) / static_cast<float>(steps);
    ev.push_back(InputEvent::pointer_moved(x, y));
    if (unit == WheelUnit::Point) ev.push_back(InputEvent::wheel(0, 0, unit, WheelPhase::Start, mods));
    for (std::uint32_t j = 0; j < steps; ++j) ev.push_back(InputEvent::wheel(dx, dy, unit, WheelPhase::Move, mods));
    if (unit == WheelUnit::Point) ev.push_back(InputEvent::wheel(0, 0, unit, WheelPhase::End, mods));
  } else if (method == "ui.zoom") {
    const Json& f = member(p, "factor");
    if (!f.is_number() || !(f.get<double>() > 0.0)) return tl::unexpected(std::string("ui.zoom needs a positive factor (> 1 zooms in)"));
    const std::uint32_t steps = steps_of(p);
    double factor = std::clamp(f.get<double>(), 0.001, 1000.0);
    float per_step = static_cast<float>(std::pow(factor, 1.0 / steps));
    ev.push_back(InputEvent::pointer_moved(x, y));
    for (std::uint32_t j = 0; j < steps; ++j) ev.push_back(InputEvent::zoom_event(per_step));
  } else if (method == "ui.key") {
    const Json& k = member(p, "key");
    std::string name = k.is_string() ? k.get<std::string>() : std::string();
    auto key = resolve_key_name(name);
    if (!key) return tl::unexpected(fmt::format("unknown key `{}`", platform::quoted_text(name)));
    ev.push_back(InputEvent::key_event(*key, true, mods));
    // The modifiers are let go with the key: nothing releases them later,
    // and Ctrl held on would keep the text fields from taking the next
    // typed text (and turn the next scroll into a zoom).
    ev.push_back(InputEvent::key_event(*key, false, Modifiers{}));
  } else {  // ui.text
    const Json& t = member(p, "text");
    ev.push_back(InputEvent::text_event(t.is_string() ? t.get<std::string>() : std::string()));
  }
  return queue_events(app, request, std::move(ev), *window);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

MethodResult engine_commands(UiApp& app, const Json& params) {
  auto r = app.run_command("engine.commands", params, false);
  if (!r) return tl::unexpected(std::move(r.error()));
  Json result = std::move(*r);
  if (!result.is_array()) return result;
  const Json& f = member(params, "filter");
  std::optional<std::string> filter;
  if (f.is_string()) filter = lower_ascii(f.get<std::string>());
  for (const auto& c : UI_COMMANDS) {
    if (filter) {
      if (lower_ascii(std::string(c.id)).find(*filter) == std::string::npos &&
          lower_ascii(std::string(c.label)).find(*filter) == std::string::npos)
        continue;
    }
    Json row = Json::object();
    row["id"] = c.id;
    row["label"] = c.label;
    row["menu"] = c.menu;
    row["shortcut"] = c.shortcut ? Json(*c.shortcut) : Json(nullptr);
    row["enabled"] = true;
    row["params"] = "{}";
    result.push_back(std::move(row));
  }
  return result;
}

MethodResult run_remote_command(UiApp& app, const ControlRequest& request, std::string_view id, Json params) {
  engine::ScopedThreadPolicy scope(request_authority(app, request).thread_policy());
  const bool outer = std::exchange(app.control_request_running, true);
  auto result = app.run_command(id, std::move(params));
  app.control_request_running = outer;
  return result;
}

MethodResult command_method(UiApp& app, const ControlRequest& request, const Json& params) {
  std::string id;
  if (params.is_object()) {
    auto it = params.find("command");
    if (it == params.end()) it = params.find("id");
    if (it != params.end() && it->is_string()) id = it->get<std::string>();
  }
  Json cmd_params = Json::object();
  if (params.is_object()) {
    auto it = params.find("params");
    if (it != params.end()) cmd_params = *it;
  }
  return run_remote_command(app, request, id, std::move(cmd_params));
}

// The command id a request runs, when it is a command method.
std::string_view command_id_of(const ControlRequest& request) {
  const Json& params = request.parameters();
  if (request.method == "ui.set") return "ui.set";
  if ((request.method != "command" && request.method != "engine.execute") || !params.is_object()) return {};
  auto it = params.find("command");
  if (it == params.end()) it = params.find("id");
  return it != params.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// Requests that may change what ui.json stores: UI commands and menu items.
bool may_change_settings(const ControlRequest& request) {
  if (request.method == "ui.menu.invoke") return true;
  const std::string_view id = command_id_of(request);
  return !id.empty() && std::any_of(UI_COMMANDS.begin(), UI_COMMANDS.end(), [&](const auto& c) { return c.id == id; });
}

// Files dropped on the window at a point, as a file manager's drag would
// drop them: {"paths": [absolute paths], "x"?, "y"?}. Each file must be
// readable under the request's file authority; the drop is handled before
// the next frame is drawn, aimed at the drop zones of the last one.
MethodResult drop_method(UiApp& app, GuiContext& ctx, const ControlRequest& request, const Json& p) {
  constexpr std::size_t kMaxDropPaths = 64;
  if (auto wrong = wrong_input_type("ui.drop", p)) return tl::unexpected(std::move(*wrong));
  const auto window = request_window(app, ctx, p);
  if (!window) return tl::unexpected(window.error());
  const Json& paths = member(p, "paths");
  if (!paths.is_array() || paths.empty() || paths.size() > kMaxDropPaths)
    return tl::unexpected(fmt::format("ui.drop needs `paths`: a list of 1 to {} absolute file paths", kMaxDropPaths));
  const auto x = number_f32(p, "x"), y = number_f32(p, "y");
  if (x.has_value() != y.has_value() || (x && (!std::isfinite(*x) || !std::isfinite(*y))))
    return tl::unexpected(std::string("ui.drop takes both `x` and `y` (finite numbers) or neither"));
  if (app.synthetic_drops.size() >= kMaxPendingScreenshots)
    return tl::unexpected(fmt::format("too many drops pending (at most {})", kMaxPendingScreenshots));
  UiApp::FileDrop drop;
  drop.authority = request_authority(app, request);
  drop.window = *window;
  engine::ScopedThreadPolicy scope(drop.authority.thread_policy());
  for (const Json& path : paths) {
    if (!path.is_string() || path.get_ref<const std::string&>().empty() || path.get_ref<const std::string&>()[0] != '/')
      return tl::unexpected(fmt::format("ui.drop paths must be absolute: {}", platform::quoted_text(path.dump())));
    if (auto c = engine::check_read_access(path.get<std::string>()); !c) return tl::unexpected(c.error());
    drop.paths.push_back(path.get<std::string>());
  }
  if (x) drop.pointer = std::array<float, 2>{*x, *y};
  app.synthetic_drops.push_back(std::move(drop));
  return Json::object();
}

MethodResult screenshot_method(UiApp& app, GuiContext& ctx, const ControlRequest& request) {
  const auto window = request_window(app, ctx, request.parameters());
  if (!window) return tl::unexpected(window.error());
  const Json& p = member(request.parameters(), "path");
  std::optional<std::string> path;
  const FileAuthority authority = request_authority(app, request);
  if (p.is_string()) {
    path = p.get<std::string>();
    if (path->empty() || (*path)[0] != '/')
      return tl::unexpected(fmt::format("screenshot path must be absolute: {}", platform::quoted_text(*path)));
    // Refused now rather than frames later; the write checks again.
    engine::ScopedThreadPolicy scope(authority.thread_policy());
    if (auto c = engine::check_write_access(*path); !c) return tl::unexpected(c.error());
  }
  if (app.pending_screenshots.size() >= kMaxPendingScreenshots)
    return tl::unexpected(fmt::format("too many screenshots pending (at most {})", kMaxPendingScreenshots));
  PendingScreenshot s;
  s.reply = request.reply;
  s.path = std::move(path);
  s.authority = authority;
  s.window = *window;
  s.request_number = g_screenshot_counter.fetch_add(1);
  app.pending_screenshots.push_back(std::move(s));
  ctx.request_repaint();
  return Json(nullptr);  // deferred
}

Json inspect_reply(const UiApp& app, const GuiContext& ctx) {
  Json out = app.inspect_ui(ctx);
  // The Edit timeline's geometry, so a client can aim clicks and drags.
  auto layout = edit_layout_to_json(app.edit_view);
  out["edit_layout"] = layout ? std::move(*layout) : Json(nullptr);
  return out;
}

MethodResult menu_invoke(UiApp& app, const ControlRequest& request, const Json& params) {
  const Json& path_v = member(params, "path");
  std::string path = path_v.is_string() ? path_v.get<std::string>() : std::string();
  const Json& id_v = member(params, "id");
  std::string id;
  if (id_v.is_string()) {
    id = id_v.get<std::string>();
  } else {
    const auto bindings = menu_command_bindings();
    auto found = engine::menu_alias_table(path, bindings);
    if (!found) return tl::unexpected(unbound_menu_item_text(path));
    id = std::string(*found);
  }
  // Exactly as a click on the item, under the request's file authority.
  engine::ScopedThreadPolicy scope(request_authority(app, request).thread_policy());
  // A dialog that may not open now is the request's refusal, not a success
  // naming a dialog that never shows.
  const auto refused = command_dialog_refusal(app, id);
  const bool outer = std::exchange(app.control_request_running, true);
  invoke_menu_command(app, id, path);
  app.control_request_running = outer;
  if (refused) return tl::unexpected(*refused);
  Json out = Json::object();
  out["invoked"] = id;
  if (const auto name = app.shown_dialog_name()) out["dialog"] = std::string(*name);  // the dialog open now
  else out["dialog"] = nullptr;
  return out;
}

}  // namespace

Json control_ok_reply(Json value) {
  Json r = Json::object();
  r["ok"] = true;
  r["result"] = std::move(value);
  return r;
}

Json control_error_reply(std::string_view text) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = std::string(text);
  return r;
}

std::optional<Json> handle_control_request(UiApp& app, GuiContext& ctx, const ControlRequest& request) {
  const std::string& m = request.method;
  const Json& params = request.parameters();
  // Every method acts with the request's own authority, not with that of
  // the input the frame plays.
  const FileAuthority authority = request_authority(app, request);
  engine::ScopedThreadPolicy scope(authority.thread_policy());
  make_exports_folder_if_named(app, params);
  // What the request opens (a command, a menu item, a show flag) keeps its
  // authority after the request has ended.
  struct NoteOpened {
    UiApp& app;
    const FileAuthority& authority;
    std::vector<std::string> before;
    ~NoteOpened() {
      if (!authority.full) app.note_opened_windows(before, authority);
    }
  } note{app, authority, authority.full ? std::vector<std::string>{} : app.open_window_keys()};
  MethodResult r;
  if (m == "command" || m == "engine.execute") {
    r = command_method(app, request, params);
  } else if (m == "ui.set") {
    r = run_remote_command(app, request, "ui.set", params);
  } else if (m == "engine.commands") {
    r = engine_commands(app, params);
  } else if (m == "session.inspect" || m == "document.inspect") {
    const Json& d = member(params, "detail");
    Json p = Json::object();
    if (d.is_string() && d == "full") p["detail"] = "full";
    r = app.run_command("session.inspect", std::move(p), false);
  } else if (m == "ui.inspect") {
    if (flag(params, "widgets")) {
      // Answered once the next frame has been drawn and has described its
      // controls.
      if (app.widget_inspections.size() >= kMaxPendingScreenshots)
        return control_error_reply(fmt::format("too many widget inspections pending (at most {})", kMaxPendingScreenshots));
      app.widget_inspections.push_back(request.reply);
      ctx.request_repaint();
      return std::nullopt;
    }
    r = inspect_reply(app, ctx);
  } else if (m == "engine.parity") {
    const auto bindings = menu_command_bindings();
    r = engine::parity_report(bindings);
  } else if (m == "ui.menu.list") {
    r = menu_list_reply();
  } else if (m == "ui.menu.invoke") {
    r = menu_invoke(app, request, params);
  } else if (m == "app.quit") {
    app.quit_confirmed = true;
    app.quit_keeps_autosave = true;  // nobody was asked about unsaved work
    r = Json::object();
  } else if (m == "ui.click" || m == "ui.move" || m == "ui.drag" || m == "ui.scroll" || m == "ui.zoom" ||
             m == "ui.key" || m == "ui.text") {
    r = input_method(app, ctx, request, m, params);
  } else if (m == "ui.drop") {
    r = drop_method(app, ctx, request, params);
  } else if (m == "ui.screenshot") {
    r = screenshot_method(app, ctx, request);
    if (r) return std::nullopt;
  } else {
    r = tl::unexpected(fmt::format("unknown method `{}`", platform::quoted_text(m)));
  }
  return r ? control_ok_reply(std::move(*r)) : control_error_reply(r.error());
}

void drain_control_requests(UiApp& app, GuiContext& ctx) {
  if (!app.control_rx) return;
  // The receiver goes back into the app however the loop ends.
  struct PutBack {
    UiApp& app;
    std::optional<ControlReceiver> rx;
    ~PutBack() { app.control_rx = std::move(rx); }
  } held{app, std::move(app.control_rx)};
  app.control_rx.reset();
  int handled = 0;
  while (handled < kMaxRequestsPerFrame) {
    auto request = held.rx->try_recv();
    if (!request) break;
    ++handled;
    std::optional<Json> reply;
    try {
      reply = handle_control_request(app, ctx, *request);
    } catch (const std::exception& e) {
      // One failed method costs its own reply, not the requests behind it.
      platform::log_error("ostrel_ui_shell", fmt::format("panic: control method `{}` failed: {}", request->method, e.what()));
      reply = control_error_reply(fmt::format("internal error in `{}`: {}", request->method, e.what()));
    }
    if (!reply) continue;
    // A changed setting is acknowledged once ui.json holds it (or its save
    // failed), so a client that sees the reply can rely on the file.
    if (may_change_settings(*request) && app.note_settings_request()) {
      app.replies_awaiting_save.push_back({request->reply, std::make_shared<Json>(std::move(*reply))});
      continue;
    }
    request->reply.send(std::move(*reply));
  }
  if (handled > 0) ctx.request_repaint();
}

tl::expected<std::string, std::string> encode_screenshot_png(const Picture& picture) {
  const std::uint64_t w = picture.width, h = picture.height;
  if (w > std::numeric_limits<std::uint32_t>::max() || h > std::numeric_limits<std::uint32_t>::max())
    return tl::unexpected(std::string("number too large to fit in target type"));
  if (w == 0 || h == 0 || w > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4) ||
      h > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) || picture.rgba.size() < w * 4 * h)
    return tl::unexpected(std::string("bad image size"));
  std::string out;
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (stbi_write_png_to_func(sink, &out, static_cast<int>(w), static_cast<int>(h), 4, picture.rgba.data(),
                             static_cast<int>(w * 4)) == 0)
    return tl::unexpected(std::string("the PNG encoder failed"));
  return out;
}

tl::expected<void, std::string> write_screenshot_file(const std::string& path, std::string_view bytes) {
  if (path.empty() || path[0] != '/')
    return tl::unexpected(fmt::format("screenshot path must be absolute: {}", platform::quoted_text(path)));
  // The same checked write as commands that write files: the policy in force
  // on this thread, no link followed, no FIFO or device, an existing file
  // keeps its mode.
  auto w = engine::write_file_checked(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!w) return tl::unexpected(w.error().text());
  return {};
}

void answer_widget_inspections(UiApp& app, const GuiContext& ctx, std::vector<DescribedWidget> widgets) {
  if (app.widget_inspections.empty()) return;
  Json list = Json::array();
  auto num = [](float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); };
  for (auto& w : widgets) {
    Json o = Json::object();
    o["id"] = w.id;
    o["kind"] = std::string(widget_kind_name(w.description.kind));
    o["label"] = std::move(w.description.label);
    o["enabled"] = w.description.enabled;
    o["selected"] = w.description.selected ? Json(*w.description.selected) : Json(nullptr);
    // Controls that hold a number say which it is, what it may be and how
    // one step moves it: what an accessibility layer would be told.
    if (w.description.value) {
      o["value"] = num(static_cast<float>(*w.description.value));
      if (w.description.range)
        o["range"] = Json::array({num(static_cast<float>(w.description.range->first)),
                                  num(static_cast<float>(w.description.range->second))});
      if (w.description.step) o["step"] = num(static_cast<float>(*w.description.step));
      if (!w.description.orientation.empty()) o["orientation"] = w.description.orientation;
    }
    o["rect"] = Json::array({num(w.rect.left), num(w.rect.top), num(w.rect.right), num(w.rect.bottom)});
    o["window"] = w.window == InputWindow::Mix ? "mix" : "main";
    list.push_back(std::move(o));
  }
  Json out = inspect_reply(app, ctx);
  out["widgets"] = std::move(list);
  auto waiting = std::exchange(app.widget_inspections, {});
  for (auto& reply : waiting) reply.send(control_ok_reply(out));
}

void finish_pending_screenshots(UiApp& app, GuiContext& ctx) {
  if (app.pending_screenshots.empty()) return;
  std::map<std::uint64_t, std::shared_ptr<const Picture>> pictures;
  for (const auto& e : ctx.frame_events())
    if (e.kind == InputEvent::Kind::Screenshot && e.picture) pictures[e.user_value] = e.picture;
  std::vector<PendingScreenshot> pending;
  pending.swap(app.pending_screenshots);
  std::vector<PendingScreenshot> kept;
  for (auto& rec : pending) {
    if (auto it = pictures.find(rec.request_number); it != pictures.end()) {
      const Picture& pic = *it->second;
      auto png = encode_screenshot_png(pic);
      Json reply;
      if (!png) {
        reply = control_error_reply(png.error());
      } else if (rec.path) {
        engine::ScopedThreadPolicy scope(rec.authority.thread_policy());
        auto w = write_screenshot_file(*rec.path, *png);
        reply = w ? control_ok_reply(Json{{"path", *rec.path}, {"width", pic.width}, {"height", pic.height}})
                  : control_error_reply(w.error());
      } else {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
        reply = control_ok_reply(
            Json{{"png_base64", model::base64_encode(bytes)}, {"width", pic.width}, {"height", pic.height}});
      }
      rec.reply.send(std::move(reply));
      continue;
    }
    ++rec.frames_waited;
    if (rec.window == InputWindow::Mix && (rec.requested ? !ctx.viewport_size(kMixViewportId) : !app.ui_state.mix_separate)) {
      rec.reply.send(control_error_reply("the Mix window closed before its picture was taken"));
      continue;
    }
    if (rec.frames_waited >= 3 && !rec.requested) {
      if (rec.window == InputWindow::Mix) {
        if (!ctx.request_viewport_screenshot(kMixViewportId, rec.request_number)) {
          rec.reply.send(control_error_reply("the Mix window closed before its picture was taken"));
          continue;
        }
      } else {
        ctx.request_screenshot(rec.request_number);
      }
      rec.requested = true;
    }
    if (rec.frames_waited > rec.frame_limit) {
      rec.reply.send(control_error_reply("no frame was presented (is the window visible?)"));
      continue;
    }
    kept.push_back(std::move(rec));
  }
  // Requests that arrived while this ran stay behind the older ones.
  for (auto& r : app.pending_screenshots) kept.push_back(std::move(r));
  app.pending_screenshots = std::move(kept);
  ctx.request_repaint();
}

}  // namespace ostrel::ui_shell
