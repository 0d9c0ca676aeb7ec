// Hosted plug-in instances for playback: made, kept and released on the UI
// thread as snapshots change, sent with the snapshot, and reached by slot
// for their editors and states.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/platform/log.hpp"
#include "playback_impl.hpp"

namespace ostrel::playback {
namespace {

// Converts the slot to the 64-bit type SlotKey uses, so keys built from a snapshot compare equal
// to those built from the track and slot arguments of the methods below.
SlotKey key_of(const mix::PluginSlot& need) { return SlotKey{need.track, static_cast<std::uint64_t>(need.slot)}; }

// Null when the track is gone, it has no instrument, the slot lies past the inserts, or the insert
// there is empty. The pointer leads into the session itself, so it holds only while that track's
// inserts stay as they are.
model::Insert* insert_at(model::Session& session, const SlotKey& key) {
  model::Track* track = session.track_by_id(key.track);
  if (track == nullptr) return nullptr;
  // Answered before the range check: this slot value marks the track's instrument and is not an
  // index into the inserts.
  if (key.slot == kInstrumentSlot) return track->instrument ? &*track->instrument : nullptr;
  if (key.slot >= track->mixer.inserts.size()) return nullptr;
  auto& insert = track->mixer.inserts[static_cast<std::size_t>(key.slot)];
  return insert ? &*insert : nullptr;
}

// An empty state is stored as none.
void remember_state(InstanceInfo& info, const std::vector<std::uint8_t>& bytes) {
  // An optional holding an empty vector does not equal an empty optional, and
  // sync_plugin_instances compares the two to decide whether an instance is kept.
  if (bytes.empty()) {
    info.state.reset();
  } else {
    info.state = bytes;
  }
}

}  // namespace

// The caller holds registry_mutex. A slot without entries is fine. The key must not refer to the
// one inside a map, since the first erase would destroy it while the later lines still read it.
void PluginRegistry::release_instance(const SlotKey& key) {
  instances.erase(key);
  states.erase(key);
  refused_state.erase(key);
  if (auto found = editors.find(key); found != editors.end()) {
    if (found->second) found->second->close_editor();
    editors.erase(found);
  }
}

void PluginRegistry::release_all() {
  // The keys are copied first because release_instance erases from the map this loop walks.
  std::vector<SlotKey> keys;
  for (const auto& [key, info] : instances) keys.push_back(key);
  for (const auto& key : keys) release_instance(key);
  // Catches editors whose slot has no entry in instances, which the loop above does not reach.
  for (auto& [key, ui] : editors)
    if (ui) ui->close_editor();
  editors.clear();
  states.clear();
  refused_state.clear();
}

// Clears the UI side's records and sends nothing to the render side. With no record left to match,
// the next sync_plugin_instances makes each needed plug-in anew.
void Playback::forget_plugin_instances() {
  Impl& m = *impl_;
  std::lock_guard lock(m.registry_mutex);
  m.registry.release_all();
}

// Compares the snapshot's plug-in slots with the registry: slots no longer needed are released,
// matching ones stay as they are, and the rest are made here and sent along with the snapshot.
void Playback::sync_plugin_instances(SharedSession snapshot) {
  if (!snapshot) return;
  Impl& m = *impl_;
  std::vector<mix::InstalledInstance> made;
  {
    std::lock_guard lock(m.registry_mutex);
    PluginRegistry& reg = m.registry;
    // Runs with registry_mutex held, which is not recursive, so drain_returns must not lock it.
    m.drain_returns();

    const auto rate = static_cast<float>(snapshot->sample_rate);
    // Instances are made for one rate, so a change drops them all: going from 44100 to 48000
    // differs by 3900 and releases every slot, while a difference of 0.5 or less counts as the
    // same rate.
    if (std::fabs(rate - reg.rate) > 0.5f) {
      std::vector<SlotKey> keys;
      for (const auto& [key, info] : reg.instances) keys.push_back(key);
      for (const auto& key : keys) reg.release_instance(key);
      reg.rate = rate;
    }

    const auto needs = mix::plugin_slots(*snapshot);
    std::vector<SlotKey> stale;
    for (const auto& [key, info] : reg.instances) {
      const bool needed = std::any_of(needs.begin(), needs.end(), [&](const auto& n) { return key_of(n) == key; });
      if (!needed) stale.push_back(key);
    }
    for (const auto& key : stale) reg.release_instance(key);

    for (const auto& need : needs) {
      const SlotKey key = key_of(need);
      if (const auto found = reg.instances.find(key); found != reg.instances.end()) {
        const InstanceInfo& info = found->second;
        // All three must match to keep the instance. A slot recorded with 2 channels and now
        // needed with 1 is made again, as is one whose stored bytes differ.
        if (info.plugin_id == need.plugin && info.channels == need.channels && info.state == need.state) continue;
      }
      // Clears the old editor, state handle and refusal mark too, so a replacement without an
      // editor does not inherit the previous plug-in's.
      reg.release_instance(key);
      std::optional<std::span<const std::uint8_t>> state;
      // The span borrows the bytes held by needs, which outlives the call below.
      if (need.state) state = std::span<const std::uint8_t>(*need.state);
      auto result = mix::instantiate_plugin(need.plugin, state, reg.rate, static_cast<std::uint32_t>(kRenderBlock),
                                            static_cast<std::uint32_t>(need.channels));
      if (const platform::Logger* logger = platform::current_logger();
          logger != nullptr && logger->enabled(platform::LogLevel::Debug, kLogTarget)) {
        platform::log_debug(kLogTarget, fmt::format("plugin instance for TrackId({}) slot {}: {} ({} ch, created: {})",
                                                    key.track, key.slot, need.plugin, need.channels,
                                                    result.has_value()));
      }
      // Recorded even without an instance: it is not tried again until its
      // id, channels, state or the rate change.
      InstanceInfo info{need.plugin, need.channels, need.state, {}};
      // A failed slot gets no editor or state handle and adds nothing to made, so the snapshot
      // goes out without an instance for it.
      if (!result || !result->instance) {
        reg.instances[key] = std::move(info);
        continue;
      }
      auto& instance = result->instance;
      info.name = std::string(instance->descriptor().name);
      reg.instances[key] = std::move(info);
      // Both handles are taken before the instance moves into made; afterwards the UI side reaches
      // the plug-in through them.
      if (auto ui = instance->ui_handle()) {
        // Loading the stored state is no change of the user's.
        (void)ui->take_state_dirty();
        reg.editors[key] = std::move(ui);
      }
      if (auto saver = instance->state_handle()) reg.states[key] = std::move(saver);
      // The plug-in did not take its stored state, so saving it now would replace the stored bytes
      // with something else. The mark keeps the slot out of saves until its editor is opened or
      // the slot is released.
      if (result->state_rejected) reg.refused_state.insert(key);
      made.push_back(mix::InstalledInstance{need.plugin, std::move(instance), need.track, need.slot, need.channels});
    }
  }
  // Queued after the lock is released, and also when made is empty, since the session may have
  // changed in other ways.
  m.enqueue_session(std::move(snapshot), std::move(made));
}

bool Playback::has_plugin_ui(std::uint64_t track, std::uint64_t slot) {
  std::lock_guard lock(impl_->registry_mutex);
  return impl_->registry.editors.count(SlotKey{track, slot}) != 0;
}

bool Playback::plugin_editor_open(std::uint64_t track, std::uint64_t slot) {
  std::lock_guard lock(impl_->registry_mutex);
  const auto found = impl_->registry.editors.find(SlotKey{track, slot});
  return found != impl_->registry.editors.end() && found->second->editor_open();
}

tl::expected<void, std::string> Playback::open_plugin_editor(std::uint64_t track, std::uint64_t slot) {
  std::lock_guard lock(impl_->registry_mutex);
  PluginRegistry& reg = impl_->registry;
  const SlotKey key{track, slot};
  const auto found = reg.editors.find(key);
  if (found == reg.editors.end()) return tl::unexpected(std::string("this plugin has no editor (or it is not loaded)"));
  const auto info = reg.instances.find(key);
  // If opening fails, the refusal mark below stays and the stored state remains protected.
  auto opened = found->second->open_editor(info != reg.instances.end() ? info->second.name : std::string());
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // From now on what the user sets in the editor is what counts.
  reg.refused_state.erase(key);
  return {};
}

// The handle stays registered, so the editor can be opened again.
void Playback::close_plugin_editor(std::uint64_t track, std::uint64_t slot) {
  std::lock_guard lock(impl_->registry_mutex);
  const auto found = impl_->registry.editors.find(SlotKey{track, slot});
  if (found != impl_->registry.editors.end()) found->second->close_editor();
}

void Playback::close_all_plugin_editors() {
  std::lock_guard lock(impl_->registry_mutex);
  for (auto& [key, ui] : impl_->registry.editors) ui->close_editor();
}

bool Playback::any_editor_open() {
  std::lock_guard lock(impl_->registry_mutex);
  for (const auto& [key, ui] : impl_->registry.editors)
    if (ui->editor_open()) return true;
  return false;
}

void Playback::set_editor_param(std::uint64_t track, std::uint64_t slot, std::string_view param_id, float value) {
  std::lock_guard lock(impl_->registry_mutex);
  const auto found = impl_->registry.editors.find(SlotKey{track, slot});
  if (found != impl_->registry.editors.end()) found->second->set_param(param_id, value);
}

std::optional<std::string> Playback::param_value_text(std::uint64_t track, std::uint64_t slot,
                                                      std::string_view param_id, float value) {
  std::lock_guard lock(impl_->registry_mutex);
  const auto found = impl_->registry.editors.find(SlotKey{track, slot});
  if (found == impl_->registry.editors.end()) return std::nullopt;
  return found->second->value_text(param_id, value);
}

// Asking clears the marks, so the caller has to act on the returned slots: a second call reports
// only what changed in between.
std::vector<SlotKey> Playback::take_dirty_plugins() {
  std::lock_guard lock(impl_->registry_mutex);
  std::vector<SlotKey> dirty;
  // Every handle is asked, so every mark is cleared.
  for (auto& [key, ui] : impl_->registry.editors)
    if (ui->take_state_dirty()) dirty.push_back(key);
  return dirty;
}

std::vector<ParamChange> Playback::poll_editor_changes() {
  std::lock_guard lock(impl_->registry_mutex);
  // Polling also moves the command queue along. As in sync_plugin_instances, the mutex is already
  // held, so pump must not lock it.
  impl_->pump();
  std::vector<ParamChange> changes;
  for (auto& [key, ui] : impl_->registry.editors)
    for (auto& [id, value] : ui->take_param_changes())
      changes.push_back(ParamChange{std::move(id), key.track, key.slot, value});
  return changes;
}

std::vector<SavedState> Playback::all_plugin_states() {
  std::lock_guard lock(impl_->registry_mutex);
  std::vector<SavedState> out;
  for (const auto& [key, saver] : impl_->registry.states) {
    // Leaves out slots whose stored state was refused; a slot whose save yields nothing is skipped
    // as well.
    if (impl_->registry.refused_state.count(key) != 0) continue;
    if (auto bytes = saver->save_state()) out.push_back(SavedState{key, std::move(*bytes)});
  }
  return out;
}

// Results follow the order of the states map, not that of keys, and a key given twice yields one
// entry.
std::vector<SavedState> Playback::save_plugin_states(std::span<const SlotKey> keys) {
  std::lock_guard lock(impl_->registry_mutex);
  std::vector<SavedState> out;
  for (const auto& [key, saver] : impl_->registry.states) {
    if (impl_->registry.refused_state.count(key) != 0) continue;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    if (auto bytes = saver->save_state()) out.push_back(SavedState{key, std::move(*bytes)});
  }
  return out;
}

// Writes the bytes into both the session and the registry record, so a later snapshot of that
// session matches and the running instance is kept. Returns how many were written: of three
// states, one whose slot now holds another plug-in is skipped, giving 2.
std::size_t Playback::store_plugin_states(model::Session& session, std::span<const SavedState> states) {
  std::lock_guard lock(impl_->registry_mutex);
  std::size_t stored = 0;
  for (const auto& saved : states) {
    const auto info = impl_->registry.instances.find(saved.key);
    model::Insert* insert = insert_at(session, saved.key);
    // Only into the insert that still holds the plug-in the state came from.
    if (insert == nullptr || info == impl_->registry.instances.end() || insert->plugin != info->second.plugin_id)
      continue;
    insert->set_state_bytes(saved.bytes);
    remember_state(info->second, saved.bytes);
    ++stored;
  }
  return stored;
}

// Updates only the registry's side, for bytes the caller has put into a session itself. No plug-in
// id is checked here, and slots without a record are skipped.
void Playback::note_stored_states(std::span<const SavedState> states) {
  std::lock_guard lock(impl_->registry_mutex);
  for (const auto& saved : states)
    if (const auto info = impl_->registry.instances.find(saved.key); info != impl_->registry.instances.end())
      remember_state(info->second, saved.bytes);
}

// Also answers for a plug-in that could not be made, since its record is kept.
std::optional<std::string> Playback::plugin_at(const SlotKey& key) {
  std::lock_guard lock(impl_->registry_mutex);
  const auto info = impl_->registry.instances.find(key);
  if (info == impl_->registry.instances.end()) return std::nullopt;
  return info->second.plugin_id;
}

}  // namespace ostrel::playback
