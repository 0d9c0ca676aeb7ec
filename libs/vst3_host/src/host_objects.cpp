/*
 * Implements the host's side of the VST3 interfaces: reference-counted objects that a plug-in
 * reaches through queryInterface and gives back through release. The processing code empties and
 * fills the parameter queues and event lists before each block, and the plug-in reads or appends
 * to them while it processes. Edits made in a plug-in's controller travel the other way:
 * performEdit stores them under a lock until take_param_edits collects them. Streams carry state
 * bytes, while the run loop holds the plug-in's timers and descriptors and calls them only when
 * dispatch is run. Storage used during processing is reserved in the constructors, so those paths
 * need not allocate.
 */
#include "ostrel/vst3_host/host_objects.hpp"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostrel::vst3_host {

namespace {
using namespace ffi;

// Plug-ins reach us through a C-level table and may pass null where the
// interface declares a reference; the check must survive optimisation.
__attribute__((noipa)) bool null_address(const volatile void* p) { return p == nullptr; }
template <class T>
bool is_null(T& r) {
  // The address passes through a separate call because a compiler may assume that a reference has
  // an address and fold a direct comparison with null to false.
  return null_address(&r);
}

template <class Self, class I>
tresult answer_one(Self* self, const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (same_uid(iid, FUnknown::iid) || same_uid(iid, I::iid)) {
    self->addRef();
    *obj = static_cast<I*>(self);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// Subtracts in 64 bits, so extreme rectangles cannot overflow: 2147483647 - (-1) is 2147483648,
// which is clamped to 2147483647.
int saturate_diff(int32 a, int32 b) {
  const std::int64_t d = std::int64_t(a) - std::int64_t(b);
  return static_cast<int>(std::clamp<std::int64_t>(d, std::numeric_limits<int32>::min(), std::numeric_limits<int32>::max()));
}
}  // namespace

// Keeps each side within 1 to 16384 whatever the plug-in reports. A rectangle with left 50 and
// right 10 gives -40 and becomes 1 wide; one of 400 by 300 passes unchanged.
std::pair<int, int> editor_size(const ViewRect& r) {
  int w = saturate_diff(r.right, r.left), h = saturate_diff(r.bottom, r.top);
  w = w > 0 ? std::min(w, 16384) : 1;
  h = h > 0 ? std::min(h, 16384) : 1;
  return {w, h};
}

// --- host application ------------------------------------------------------

Vst3HostApplication::Vst3HostApplication() { edits_.reserve(kMaxEdits); }

// This object has two interface bases, so FUnknown is tied to the IHostApplication one: the same
// address must come back for each FUnknown query, as COM-style identity compares it.
tresult Vst3HostApplication::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (same_uid(iid, FUnknown::iid) || same_uid(iid, IHostApplication::iid)) {
    addRef();
    *obj = static_cast<IHostApplication*>(this);
    return kResultOk;
  }
  if (same_uid(iid, IComponentHandler::iid)) {
    addRef();
    *obj = static_cast<IComponentHandler*>(this);
    return kResultOk;
  }
  // The loop is a separate object with its own count, so the reference is added to it and not to
  // the application. host_context sets run_loop; the applications made by instantiate leave it as
  // constructed.
  if (run_loop != nullptr && same_uid(iid, IRunLoop::iid)) {
    run_loop->addRef();
    *obj = run_loop;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// Plug-ins that find the loop through the shared host context register here, and poll_editor
// dispatches it after the loop of the open editor.
Vst3RunLoop& context_run_loop() {
  static Vst3RunLoop* loop = new Vst3RunLoop;  // one reference kept for the run
  return *loop;
}

// Built once, on the first call, and kept for the whole run. The initialiser sets run_loop before
// anyone can see the object, so a plug-in cannot query it half prepared.
Vst3HostApplication& host_context() {
  static Vst3HostApplication* host = [] {
    auto* h = new Vst3HostApplication;
    h->run_loop = &context_run_loop();
    return h;
  }();
  return *host;
}

uint32 Vst3HostApplication::release() {
  // The remaining count is copied to a local because no member may be read once the object has
  // deleted itself. The other release methods here follow the same pattern.
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}

tresult Vst3HostApplication::getName(String128 name) {
  if (name == nullptr) return kInvalidArgument;
  const char16_t text[] = u"Ostrel";
  // The size includes the terminator: six letters and a zero are seven UTF-16 units, 14 bytes,
  // well within the 128 units of a String128.
  std::memcpy(name, text, sizeof text);
  return kResultOk;
}

// Lets a plug-in allocate messages and attribute lists through the host. The new object is handed
// over without addRef, so the caller owns the reference it was created with. Clearing obj first
// means that each later refusal leaves null behind.
tresult Vst3HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (cid == nullptr || iid == nullptr) return kInvalidArgument;
  if (same_uid(cid, IAttributeList::iid)) {
    // The interface is checked before the allocation, so a refusal has nothing to free.
    if (!same_uid(iid, FUnknown::iid) && !same_uid(iid, IAttributeList::iid)) return kResultFalse;
    *obj = static_cast<IAttributeList*>(new Vst3AttributeList);
    return kResultOk;
  }
  if (same_uid(cid, IMessage::iid)) {
    if (!same_uid(iid, FUnknown::iid) && !same_uid(iid, IMessage::iid)) return kResultFalse;
    *obj = static_cast<IMessage*>(new Vst3Message);
    return kResultOk;
  }
  return kResultFalse;
}

// Keeps one pending entry per parameter, the latest value winning: 0.2 and then 0.5 for the same
// id leave a single entry of 0.5 in its first place.
tresult Vst3HostApplication::performEdit(ParamID id, ParamValue value) {
  // std::clamp would let a NaN through, since its comparisons are all false, so non-finite values
  // are dropped first. The plug-in still gets kResultOk.
  if (!std::isfinite(value)) return kResultOk;
  value = std::clamp(value, 0.0, 1.0);
  std::lock_guard lk(edit_lock_);
  for (auto& e : edits_)
    if (e.first == id) {
      e.second = value;
      return kResultOk;
    }
  // A full list drops new ids but still updates those it holds. Staying below the capacity
  // reserved in the constructor keeps this push from allocating under the lock.
  if (edits_.size() < kMaxEdits) edits_.emplace_back(id, value);
  return kResultOk;
}

tresult Vst3HostApplication::restartComponent(int32 flags) {
  // Only the latency flag is recorded; other flags are accepted without effect. setup_processing
  // clears it again once the plug-in is active.
  if (flags & kLatencyChanged) latency_changed.store(true);
  return kResultOk;
}

// Hands over the pending edits in order of first arrival and empties the list.
std::vector<std::pair<ParamID, double>> Vst3HostApplication::take_param_edits() {
  std::vector<std::pair<ParamID, double>> out;
  // Reserving before the lock keeps the allocation out of the time in which performEdit would have
  // to wait.
  out.reserve(kMaxEdits);
  std::lock_guard lk(edit_lock_);
  // The entries are copied rather than moved out as a vector, so edits_ keeps the capacity that
  // performEdit relies on.
  out.assign(edits_.begin(), edits_.end());
  edits_.clear();
  return out;
}

// --- parameter changes -------------------------------------------------------

tresult Vst3ParamQueue::queryInterface(const TUID iid, void** obj) {
  return answer_one<Vst3ParamQueue, IParamValueQueue>(this, iid, obj);
}
uint32 Vst3ParamQueue::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// A queue holds at most one point, so index 0 is the only valid one, and only once count has been
// set.
tresult Vst3ParamQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& v) {
  if (index != 0 || count <= 0 || is_null(sampleOffset) || is_null(v)) return kInvalidArgument;
  sampleOffset = offset;
  v = value;
  return kResultOk;
}
tresult Vst3ParamQueue::addPoint(int32 sampleOffset, ParamValue v, int32& index) {
  offset = sampleOffset;
  value = v;
  count = 1;
  if (!is_null(index)) index = 0;
  return kResultOk;
}

// The whole pool is allocated up front, so claiming a queue during processing only advances used.
Vst3ParamChanges::Vst3ParamChanges() {
  queues_.reserve(kPool);
  for (int i = 0; i < kPool; ++i) queues_.push_back(new Vst3ParamQueue);
}
Vst3ParamChanges::~Vst3ParamChanges() {
  // Released rather than deleted, because a plug-in may still hold a reference to a queue.
  for (auto* q : queues_) q->release();
}
tresult Vst3ParamChanges::queryInterface(const TUID iid, void** obj) {
  return answer_one<Vst3ParamChanges, IParameterChanges>(this, iid, obj);
}
uint32 Vst3ParamChanges::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
IParamValueQueue* Vst3ParamChanges::getParameterData(int32 index) {
  // Queues beyond used still hold values from earlier blocks and must not be visible to the
  // plug-in.
  if (index < 0 || index >= used || index >= kPool) return nullptr;
  return queues_[static_cast<std::size_t>(index)];
}
// Returns the queue already claimed for the id, or claims the next one from the pool. An id thus
// has one queue per block, and writing to it again replaces its point. The result is null when the
// pool is used up, which callers must check. Setting used back to 0 recycles the whole pool.
Vst3ParamQueue* Vst3ParamChanges::queue_for(ParamID id, int32* index) {
  const int32 n = std::min(used, kPool);
  for (int32 i = 0; i < n; ++i)
    if (queues_[static_cast<std::size_t>(i)]->id == id) {
      if (index) *index = i;
      return queues_[static_cast<std::size_t>(i)];
    }
  if (used >= kPool) return nullptr;
  Vst3ParamQueue* q = queues_[static_cast<std::size_t>(used)];
  q->id = id;
  // A recycled queue still carries its former point; the zero hides it until a new one is written.
  q->count = 0;
  if (index) *index = used;
  ++used;
  return q;
}
IParamValueQueue* Vst3ParamChanges::addParameterData(const ParamID& id, int32& index) {
  if (is_null(id)) return nullptr;
  return queue_for(id, is_null(index) ? nullptr : &index);
}

// --- event lists --------------------------------------------------------------

Vst3EventList::Vst3EventList() { events.reserve(kLimit); }
tresult Vst3EventList::queryInterface(const TUID iid, void** obj) {
  return answer_one<Vst3EventList, IEventList>(this, iid, obj);
}
uint32 Vst3EventList::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// Empties the list on the first access in a new block, whoever makes it. The caller must hold
// lock, because events and filled_block_ are plain members; only the block number is read
// atomically. Later calls in the same block find the numbers equal and leave the events alone.
void Vst3EventList::take_for_current_block() {
  const std::uint64_t now = block_.load(std::memory_order_acquire);
  if (filled_block_ == now) return;
  events.clear();  // keeps the capacity
  filled_block_ = now;
}
int32 Vst3EventList::getEventCount() {
  // The lock is only tried, so the audio thread does not wait. A busy list reads as empty.
  std::unique_lock lk(lock, std::try_to_lock);
  if (!lk.owns_lock()) return 0;
  take_for_current_block();
  return static_cast<int32>(std::min<std::size_t>(events.size(), 2147483647u));
}
tresult Vst3EventList::getEvent(int32 index, Event& e) {
  if (is_null(e) || index < 0) return kInvalidArgument;
  std::unique_lock lk(lock, std::try_to_lock);
  if (!lk.owns_lock()) return kInvalidArgument;
  // Needed here too: a plug-in may ask for an event without asking for the count first, and must
  // not get one from an earlier block.
  take_for_current_block();
  if (static_cast<std::size_t>(index) >= events.size()) return kInvalidArgument;
  e = events[static_cast<std::size_t>(index)];
  return kResultOk;
}
tresult Vst3EventList::addEvent(Event& e) {
  if (is_null(e)) return kInvalidArgument;
  std::unique_lock lk(lock, std::try_to_lock);
  if (!lk.owns_lock()) return kResultFalse;
  take_for_current_block();
  // Stopping at the reserved capacity keeps push_back from reallocating during processing.
  if (events.size() >= kLimit) return kResultFalse;
  events.push_back(e);
  return kResultOk;
}

// --- attribute lists and messages -------------------------------------------

tresult Vst3AttributeList::queryInterface(const TUID iid, void** obj) {
  return answer_one<Vst3AttributeList, IAttributeList>(this, iid, obj);
}
uint32 Vst3AttributeList::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// Setting an id replaces whatever it held, of any type. The getters check the stored type, so
// getFloat on an id written by setInt returns kResultFalse and leaves the output alone.
tresult Vst3AttributeList::setInt(AttrID id, int64 value) {
  if (id == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  entries_[id] = std::int64_t{value};
  return kResultOk;
}
tresult Vst3AttributeList::getInt(AttrID id, int64& value) {
  if (id == nullptr || is_null(value)) return kResultFalse;
  std::lock_guard lk(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !std::holds_alternative<std::int64_t>(it->second)) return kResultFalse;
  value = std::get<std::int64_t>(it->second);
  return kResultOk;
}
tresult Vst3AttributeList::setFloat(AttrID id, double value) {
  if (id == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  entries_[id] = value;
  return kResultOk;
}
tresult Vst3AttributeList::getFloat(AttrID id, double& value) {
  if (id == nullptr || is_null(value)) return kResultFalse;
  std::lock_guard lk(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !std::holds_alternative<double>(it->second)) return kResultFalse;
  value = std::get<double>(it->second);
  return kResultOk;
}
tresult Vst3AttributeList::setString(AttrID id, const TChar* string) {
  if (string == nullptr) return kInvalidArgument;
  std::u16string s;
  // Reads up to the terminator or 1048576 units, whichever comes first; longer text is cut there.
  // The copy is made before the lock is taken.
  for (std::size_t i = 0; i < 1048576 && string[i] != 0; ++i) s += string[i];
  if (id == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  entries_[id] = std::move(s);
  return kResultOk;
}
// The size counts bytes, not characters. With sizeInBytes 10 there is room for five units, so at
// most four are copied and the fifth is the terminator. Sizes below 2 are refused, as 0 / 2 - 1
// would wrap to a huge unsigned count.
tresult Vst3AttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) {
  if (id == nullptr || string == nullptr || sizeInBytes < 2) return kInvalidArgument;
  std::lock_guard lk(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !std::holds_alternative<std::u16string>(it->second)) return kResultFalse;
  const auto& s = std::get<std::u16string>(it->second);
  const std::size_t n = std::min<std::size_t>(s.size(), sizeInBytes / 2 - 1);
  std::copy_n(s.data(), n, string);
  string[n] = 0;
  return kResultOk;
}
tresult Vst3AttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
  if (sizeInBytes > 268435456u) return kOutOfMemory;
  std::vector<std::uint8_t> bytes;
  // Null data is stored as an empty attribute, whatever size was given.
  if (data != nullptr) bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + sizeInBytes);
  if (id == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  entries_[id] = std::move(bytes);
  return kResultOk;
}
// Gives out a pointer into the stored bytes, not a copy. The list keeps ownership, and the pointer
// holds only until the id is set again or the list is destroyed.
tresult Vst3AttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
  if (id == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second)) return kResultFalse;
  if (is_null(data) || is_null(sizeInBytes)) return kInvalidArgument;
  const auto& b = std::get<std::vector<std::uint8_t>>(it->second);
  data = b.data();
  sizeInBytes = static_cast<uint32>(std::min<std::size_t>(b.size(), 4294967295u));
  return kResultOk;
}

Vst3Message::Vst3Message() : attributes_(new Vst3AttributeList) {}
// Drops only the message's own reference, so a plug-in that added one to the attribute list can
// keep using it.
Vst3Message::~Vst3Message() { attributes_->release(); }
tresult Vst3Message::queryInterface(const TUID iid, void** obj) { return answer_one<Vst3Message, IMessage>(this, iid, obj); }
uint32 Vst3Message::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// The pointer refers to the message's own string and is good until the next setMessageID or the
// message's end.
FIDString Vst3Message::getMessageID() {
  std::lock_guard lk(lock_);
  return id_.c_str();
}
void Vst3Message::setMessageID(FIDString id) {
  std::lock_guard lk(lock_);
  // Building a std::string from a null pointer is undefined, hence the test.
  id_ = id ? id : "";
}

// --- memory streams --------------------------------------------------------

tresult Vst3MemoryStream::queryInterface(const TUID iid, void** obj) {
  return answer_one<Vst3MemoryStream, IBStream>(this, iid, obj);
}
uint32 Vst3MemoryStream::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
tresult Vst3MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
  std::lock_guard lk(lock_);
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  // A read near the end comes back short: with 10 bytes, position 8 and 4 requested, 2 are left,
  // so 2 are copied and the position becomes 10. At the end the result is still kResultOk with 0
  // bytes, so readers must look at the count.
  const std::int64_t left = position_ >= size ? 0 : size - std::max<std::int64_t>(position_, 0);
  const std::int64_t n = std::min<std::int64_t>(std::max<int32>(numBytes, 0), left);
  if (buffer != nullptr && n > 0) {
    std::memcpy(buffer, data_.data() + std::max<std::int64_t>(position_, 0), static_cast<std::size_t>(n));
    position_ = std::max<std::int64_t>(position_, 0) + n;
  }
  if (numBytesRead) *numBytesRead = static_cast<int32>(buffer != nullptr ? n : n);
  return kResultOk;
}
tresult Vst3MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
  std::lock_guard lk(lock_);
  const std::int64_t n = std::max<int32>(numBytes, 0);
  const std::int64_t start = std::max<std::int64_t>(position_, 0);
  // Saturates instead of overflowing, so an impossible end fails the size limit below and nothing
  // is written.
  const std::int64_t end = start > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max() : start + n;
  if (buffer == nullptr || end > kMaxBytes) return kResultFalse;
  // Writing overwrites in place and grows the data only past its end: 4 bytes at position 8 of 10
  // resize it to 12.
  if (end > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(end), 0);
  if (n > 0) std::memcpy(data_.data() + start, buffer, static_cast<std::size_t>(n));
  position_ = end;
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}
tresult Vst3MemoryStream::seek(int64 pos, int32 mode, int64* result) {
  std::lock_guard lk(lock_);
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  std::int64_t base;
  switch (mode) {
    case kIBSeekSet: base = 0; break;
    case kIBSeekCur: base = std::max<std::int64_t>(position_, 0); break;
    case kIBSeekEnd: base = size; break;
    default: return kInvalidArgument;
  }
  std::int64_t p;
  // An overflowing sum is pinned to the limit on its own side, and the clamp below then brings it
  // into the data.
  if (__builtin_add_overflow(pos, base, &p)) p = pos > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // The position cannot pass the end, so a later write leaves no gap. With 100 bytes, seeking -20
  // from the end gives 80, and +50 from the end gives 100.
  p = std::clamp<std::int64_t>(p, 0, size);
  position_ = p;
  if (result) *result = p;
  return kResultOk;
}
tresult Vst3MemoryStream::tell(int64* pos) {
  if (pos == nullptr) return kInvalidArgument;
  std::lock_guard lk(lock_);
  *pos = std::max<std::int64_t>(position_, 0);
  return kResultOk;
}
// Moves the bytes out and leaves an empty stream at position 0, ready for reuse.
std::vector<std::uint8_t> Vst3MemoryStream::take_bytes() {
  std::lock_guard lk(lock_);
  position_ = 0;
  return std::exchange(data_, {});
}
// Needed between writing a state and reading it back: writing leaves the position at the end,
// where a reader would get 0 bytes.
void Vst3MemoryStream::rewind() {
  std::lock_guard lk(lock_);
  position_ = 0;
}

// --- run loop and frame ------------------------------------------------------

Vst3RunLoop::~Vst3RunLoop() {
  // Gives back the references taken at registration for whatever was not unregistered.
  for (auto& h : handlers_) h.first->release();
  for (auto& t : timers_) t.handler->release();
}
tresult Vst3RunLoop::queryInterface(const TUID iid, void** obj) { return answer_one<Vst3RunLoop, IRunLoop>(this, iid, obj); }
uint32 Vst3RunLoop::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// Each registration holds its own reference, and one handler may watch several descriptors. A
// single unregisterEventHandler call removes them all.
tresult Vst3RunLoop::registerEventHandler(IEventHandler* handler, FileDescriptor fd) {
  if (handler == nullptr || fd < 0) return kInvalidArgument;
  std::lock_guard lk(lock_);
  handler->addRef();
  handlers_.emplace_back(handler, fd);
  return kResultOk;
}
tresult Vst3RunLoop::unregisterEventHandler(IEventHandler* handler) {
  std::vector<IEventHandler*> gone;
  {
    std::lock_guard lk(lock_);
    for (auto it = handlers_.begin(); it != handlers_.end();)
      if (it->first == handler) {
        gone.push_back(it->first);
        it = handlers_.erase(it);
      } else {
        ++it;
      }
  }
  // Released after the lock is dropped, because the last release runs plug-in code that may call
  // back into this loop.
  for (auto* h : gone) h->release();
  return gone.empty() ? kInvalidArgument : kResultOk;
}
tresult Vst3RunLoop::registerTimer(ITimerHandler* handler, TimerInterval ms) {
  if (handler == nullptr) return kInvalidArgument;
  // A zero interval is raised to 1 ms. The first call comes one full interval after registration.
  const auto interval = std::chrono::milliseconds(std::max<TimerInterval>(ms, 1));
  std::lock_guard lk(lock_);
  handler->addRef();
  timers_.push_back({handler, interval, std::chrono::steady_clock::now() + interval});
  return kResultOk;
}
tresult Vst3RunLoop::unregisterTimer(ITimerHandler* handler) {
  std::vector<ITimerHandler*> gone;
  {
    std::lock_guard lk(lock_);
    for (auto it = timers_.begin(); it != timers_.end();)
      if (it->handler == handler) {
        gone.push_back(it->handler);
        it = timers_.erase(it);
      } else {
        ++it;
      }
  }
  for (auto* h : gone) h->release();
  return gone.empty() ? kInvalidArgument : kResultOk;
}
void Vst3RunLoop::dispatch(std::chrono::steady_clock::time_point now) {
  // Copies first: a handler may register or unregister from its callback.
  std::vector<std::pair<IEventHandler*, int>> handlers;
  std::vector<ITimerHandler*> due;
  {
    std::lock_guard lk(lock_);
    for (auto& h : handlers_) {
      // The extra reference keeps a handler alive if a callback in this pass unregisters it.
      h.first->addRef();
      handlers.push_back(h);
    }
    for (auto& t : timers_)
      if (now >= t.due) {
        // The next time counts from now, not from the missed one, so a late dispatch causes one
        // call and no burst: with a 10 ms interval due at 100 and dispatched at 135, the next is
        // due at 145.
        t.due = now + t.interval;
        t.handler->addRef();
        due.push_back(t.handler);
      }
  }
  for (auto& [h, fd] : handlers) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a check without waiting. Hang-ups and errors count as ready, so
    // the handler learns that its descriptor has closed.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) h->onFDIsSet(fd);
    h->release();
  }
  for (auto* t : due) {
    t->onTimer();
    t->release();
  }
}
std::size_t Vst3RunLoop::timer_count() {
  std::lock_guard lk(lock_);
  return timers_.size();
}
std::size_t Vst3RunLoop::handler_count() {
  std::lock_guard lk(lock_);
  return handlers_.size();
}

Vst3PlugFrame::Vst3PlugFrame(ResizeFn resize) : resize_(std::move(resize)), run_loop_(new Vst3RunLoop) {}
Vst3PlugFrame::~Vst3PlugFrame() { run_loop_->release(); }
tresult Vst3PlugFrame::queryInterface(const TUID iid, void** obj) {
  // The frame answers for its run loop as well, which is where a view on Linux looks for timers
  // and descriptor callbacks.
  if (obj != nullptr && same_uid(iid, IRunLoop::iid)) {
    run_loop_->addRef();
    *obj = static_cast<IRunLoop*>(run_loop_);
    return kResultOk;
  }
  return answer_one<Vst3PlugFrame, IPlugFrame>(this, iid, obj);
}
uint32 Vst3PlugFrame::release() {
  const uint32 n = refs_.sub();
  if (n == 0) delete this;
  return n;
}
// Resizes the window first and then tells the view. The window gets the clamped size, while the
// view gets the rectangle it asked for.
tresult Vst3PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
  if (newSize == nullptr) return kInvalidArgument;
  const auto [w, h] = editor_size(*newSize);
  if (resize_) resize_(w, h);
  if (view) view->onSize(newSize);
  return kResultOk;
}

}  // namespace ostrel::vst3_host
