#pragma once
// State a widget keeps from one frame to the next, keyed by the widget's id
// and the record's type: one id holds one value of each type, and a lookup
// for one type never sees another. Values are copied in and out; records
// that hold large lists hold them through shared pointers so copies stay
// cheap. Never saved.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

namespace ostrel::ui_shell {

class WidgetMemory {
 public:
  using Id = std::uint64_t;

  template <class T>
  std::optional<T> get(Id id) const {
    auto it = entries_.find(Key{id, std::type_index(typeid(T))});
    if (it == entries_.end()) return std::nullopt;
    return *static_cast<const T*>(it->second.get());
  }

  template <class T>
  void insert(Id id, T value) {
    entries_[Key{id, std::type_index(typeid(T))}] = std::make_shared<T>(std::move(value));
  }

  // The stored value, made by `make()` first when there is none.
  template <class T, class Make>
  T& get_or_insert_with(Id id, Make&& make) {
    auto& slot = entries_[Key{id, std::type_index(typeid(T))}];
    if (!slot) slot = std::make_shared<T>(make());
    return *static_cast<T*>(slot.get());
  }

  template <class T>
  void remove(Id id) {
    entries_.erase(Key{id, std::type_index(typeid(T))});
  }

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<Id, std::type_index>;
  std::map<Key, std::shared_ptr<void>> entries_;
};

}  // namespace ostrel::ui_shell
