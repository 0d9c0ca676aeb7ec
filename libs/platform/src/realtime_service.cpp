#include "ostrel/platform/realtime_service.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ostrel/platform/realtime_overrun.hpp"

#if OSTREL_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace ostrel::platform {

#if OSTREL_HAVE_DBUS
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int kTimeoutMs = 1000;

std::string system_bus_address() {
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  return "unix:path=/run/dbus/system_bus_socket";
}

std::string error_text(DBusError& err, std::string_view fallback) {
  std::string text = dbus_error_is_set(&err) && err.message != nullptr ? std::string(err.message) : std::string(fallback);
  if (dbus_error_is_set(&err)) dbus_error_free(&err);
  return text;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 1 (a libdbus time-out of 0
// would mean its default of 25 s).
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, kTimeoutMs));
}

// One private connection for the process, opened on first use and again
// after the bus dropped it; every use holds the mutex. The service's limits
// do not change while it runs: they are asked once per connection.
class ServiceBus {
 public:
  tl::expected<int, std::string> make_realtime(pid_t tid, int priority) {
    std::lock_guard lock(mutex_);
    // One bound for the whole exchange, however many messages it takes.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    auto granted = ask(tid, priority, deadline);
    // The bus dropped a connection kept from before (it restarted): once
    // more on a new one, within the same bound.
    if (!granted && had_connection_ && conn_ == nullptr && Clock::now() < deadline)
      granted = ask(tid, priority, deadline);
    return granted;
  }

 private:
  tl::expected<int, std::string> ask(pid_t tid, int priority, Clock::time_point deadline) {
    had_connection_ = conn_ != nullptr;
    if (auto connected = connect(deadline); !connected) return tl::make_unexpected(connected.error());
    if (!highest_) {
      const auto highest = integer_property("MaxRealtimePriority", deadline);
      if (!highest) return tl::make_unexpected(highest.error());
      const auto rttime_max = integer_property("RTTimeUSecMax", deadline);
      if (!rttime_max) return tl::make_unexpected(rttime_max.error());
      highest_ = *highest;
      rttime_max_ = *rttime_max;
    }
    if (*highest_ < 1) return tl::make_unexpected(std::string("the service grants no real-time priority"));
    // The service refuses a process whose threads could hold a core longer
    // than its maximum without blocking. A thread that runs past the lowered
    // limit drops to ordinary priority instead of ending the program.
    if (auto refused = limit_realtime_run(static_cast<rlim_t>(std::max<std::int64_t>(rttime_max_, 2))))
      return tl::make_unexpected(std::move(*refused));
    const int granted = std::clamp(priority, 1, static_cast<int>(std::min<std::int64_t>(*highest_, 99)));
    DBusMessage* m = dbus_message_new_method_call(kService, kPath, kService, "MakeThreadRealtime");
    if (m == nullptr) return tl::make_unexpected(std::string("out of memory"));
    dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    dbus_uint32_t prio = static_cast<dbus_uint32_t>(granted);
    dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, left_ms(deadline), &err);
    dbus_message_unref(m);
    if (reply == nullptr) return tl::make_unexpected(after_failure(err, "no answer"));
    dbus_message_unref(reply);
    return granted;
  }

  tl::expected<void, std::string> connect(Clock::time_point deadline) {
    const std::string address = system_bus_address();
    if (conn_ != nullptr && address_ == address && dbus_connection_get_is_connected(conn_)) return {};
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
      conn_ = nullptr;
    }
    address_ = address;
    highest_.reset();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (c == nullptr) return tl::make_unexpected(fmt::format("no system bus: {}", error_text(err, "unreachable")));
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // The bus's greeting, as dbus_bus_register sends it but within the
    // bound (that call waits up to libdbus's default of 25 s).
    std::optional<std::string> why;
    DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    DBusMessage* reply =
        hello != nullptr ? dbus_connection_send_with_reply_and_block(c, hello, left_ms(deadline), &err) : nullptr;
    if (hello != nullptr) dbus_message_unref(hello);
    const char* name = nullptr;
    if (reply == nullptr) {
      why = error_text(err, "registration refused");
    } else if (!dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
               !dbus_bus_set_unique_name(c, name)) {
      why = error_text(err, "registration refused");
    }
    if (reply != nullptr) dbus_message_unref(reply);
    if (why) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return tl::make_unexpected(fmt::format("no system bus: {}", *why));
    }
    conn_ = c;
    return {};
  }

  // A property of the service as a signed integer (it gives "i" and "x").
  tl::expected<std::int64_t, std::string> integer_property(const char* name, Clock::time_point deadline) {
    DBusMessage* m = dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (m == nullptr) return tl::make_unexpected(std::string("out of memory"));
    const char* iface = kService;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, left_ms(deadline), &err);
    dbus_message_unref(m);
    if (reply == nullptr) return tl::make_unexpected(after_failure(err, "no answer"));
    std::optional<std::int64_t> value;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      DBusMessageIter inner;
      dbus_message_iter_recurse(&it, &inner);
      if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_INT32) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        value = v;
      } else if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_INT64) {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        value = v;
      }
    }
    dbus_message_unref(reply);
    if (!value) return tl::make_unexpected(fmt::format("the service's {} is not a number", name));
    return *value;
  }

  std::string after_failure(DBusError& err, std::string_view fallback) {
    std::string why = error_text(err, fallback);
    if (!dbus_connection_get_is_connected(conn_)) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
      conn_ = nullptr;
    }
    return why;
  }

  std::mutex mutex_;
  DBusConnection* conn_ = nullptr;
  std::string address_;                  // the bus conn_ was opened on
  bool had_connection_ = false;          // the current ask began on a kept one
  std::optional<std::int64_t> highest_;  // MaxRealtimePriority, once asked
  std::int64_t rttime_max_ = 0;          // RTTimeUSecMax, with it
};

}  // namespace

tl::expected<int, std::string> request_realtime_from_service(pid_t tid, int priority) {
  // Kept for the life of the process: workers of later pools use it too.
  static ServiceBus* bus = new ServiceBus();
  return bus->make_realtime(tid, priority);
}
#else
tl::expected<int, std::string> request_realtime_from_service(pid_t, int) {
  return tl::make_unexpected(std::string("built without D-Bus"));
}
#endif

}  // namespace ostrel::platform
