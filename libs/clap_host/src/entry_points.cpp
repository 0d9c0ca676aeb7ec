/*
 * Maps ids made of "clap:" and a factory id to descriptors and prepared plug-ins, and serves the
 * list of installed ones. A lookup checks the form of the id, then the shared registry under its
 * lock, and releases that lock before describe creates an instance. The list is filled on first
 * need; a rescan discards it together with the failure marks. The last function supplies the X11
 * windows that hold embedded editors.
 */
#include <mutex>

#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/clap_host/plugin.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_window/editor_window.hpp"
#include "registry_state.hpp"

namespace ostrel::clap_host {

namespace {

// An editor host window on the editor windows' X11 connection; destroyed
// with this object (on the main thread, where teardown runs).
class X11EditorHostWindow final : public EditorHostWindow {
 public:
  explicit X11EditorHostWindow(plugin_window::WindowId id) : id_(id) {}
  ~X11EditorHostWindow() override { plugin_window::destroy_editor_window(id_); }
  unsigned long native_handle() const override {
    // A window that no longer exists gives 0 instead of its old id, so a stale handle is not
    // passed on.
    return plugin_window::editor_window_alive(id_) ? static_cast<unsigned long>(id_) : 0;
  }
  bool visible() const override { return plugin_window::editor_window_visible(id_); }
  void show() override { plugin_window::show_editor_window(id_); }
  void resize(std::uint32_t width, std::uint32_t height) override {
    plugin_window::resize_editor_window(id_, width, height);
  }

 private:
  plugin_window::WindowId id_;
};

}  // namespace

std::optional<std::string_view> strip_id(std::string_view id) {
  // The prefix has five characters, so six is the shortest id that names something: "clap:" is
  // refused and "clap:a" gives "a".
  if (id.size() < 6 || !id.starts_with("clap:")) return std::nullopt;
  const std::string_view rest = id.substr(5);
  // CLAP factories take ids as C strings, so an id with a NUL inside would be cut short and could
  // match another plug-in.
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) {
  if (!strip_id(id)) return nullptr;
  auto described = describe(id);
  if (!described) {
    platform::log_warn(kLogTarget, described.error().to_string());
    return nullptr;
  }
  auto plugin = std::make_unique<ClapPlugin>(std::move(described->instance), *described->descriptor);
  // The plug-in is returned prepared for 48 kHz, 1024 frames and two channels; a caller with other
  // settings must prepare it again.
  plugin->prepare(48000.0f, 1024, 2);
  return plugin;
}

const dsp::PluginDescriptor* descriptor(std::string_view id) {
  auto found = find_descriptor(id);
  return found ? *found : nullptr;
}

tl::expected<const dsp::PluginDescriptor*, ClapError> find_descriptor(std::string_view id) {
  const auto factory_id = strip_id(id);
  if (!factory_id) return tl::unexpected(ClapError::not_found(std::string(id)));
  auto& r = detail::registry();
  {
    std::lock_guard lock(r.lock);
    // A known descriptor wins over a failure mark, so an id described once stays available even if
    // it failed later.
    if (auto it = r.descriptors.find(id); it != r.descriptors.end()) return it->second;
    if (r.failed.contains(id)) return tl::unexpected(ClapError::create(std::string(*factory_id), "failed before"));
  }
  auto described = describe(id);
  if (!described) return tl::unexpected(std::move(described.error()));
  // The temporary instance goes at once; the descriptor stays.
  return described->descriptor;
}

std::vector<ClapPluginInfo> plugins() {
  auto& r = detail::registry();
  std::lock_guard lock(r.lock);
  return detail::ensure_scanned(r);
}

std::optional<std::vector<ClapPluginInfo>> cached_plugins() {
  auto& r = detail::registry();
  std::lock_guard lock(r.lock);
  return r.plugins;
}

std::vector<ClapPluginInfo> rescan() {
  auto& r = detail::registry();
  std::lock_guard lock(r.lock);
  // Reset, clearing and the new scan share one hold of the lock, so other callers never see the
  // list half renewed. Descriptors are left alone because plug-ins keep pointers to them.
  r.plugins.reset();
  r.failed.clear();
  return detail::ensure_scanned(r);
}

EditorWindowFactory x11_editor_window_factory() {
  return [](std::string_view title, std::uint32_t width,
            std::uint32_t height) -> tl::expected<std::unique_ptr<EditorHostWindow>, std::string> {
    auto id = plugin_window::create_editor_window(plugin_window::kClapEditorWindow, title, width, height);
    if (!id) return tl::unexpected(id.error());
    return std::make_unique<X11EditorHostWindow>(*id);
  };
}

}  // namespace ostrel::clap_host
