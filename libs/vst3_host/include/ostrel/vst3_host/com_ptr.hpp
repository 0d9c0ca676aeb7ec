#pragma once
// An owned reference to a VST3 interface: release on destruction.
#include <utility>

#include "ostrel/vst3_host/ffi.hpp"

namespace ostrel::vst3_host {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p) p->addRef();
    return adopt(p);
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() { return std::exchange(p_, nullptr); }

  // Asks the object for interface I; empty when it has none.
  template <class I>
  ComPtr<I> query() const {
    if (!p_) return {};
    void* out = nullptr;
    if (p_->queryInterface(ffi::uid_chars(I::iid), &out) != ffi::kResultOk || out == nullptr) return {};
    return ComPtr<I>::adopt(static_cast<I*>(out));
  }

 private:
  T* p_ = nullptr;
};

}  // namespace ostrel::vst3_host
