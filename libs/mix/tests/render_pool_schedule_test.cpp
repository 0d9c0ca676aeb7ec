// The render pool's workers and the scheduling of the thread that runs the
// jobs: the kernel's own answer, asked inside each task and of each
// worker thread, is the oracle. Where the system's real-time service is
// asked, a stand-in for it answers on a private bus of the real D-Bus daemon.
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if OSTREL_HAVE_DBUS
#include <dbus/dbus.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/mix/render_pool.hpp"
#include "ostrel/test_support/captured_log.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/test_support/nice_capability.hpp"

namespace ostrel::mix {
namespace render_pool_schedule_test {
namespace {

using Schedule = RenderPool::Schedule;

constexpr int kPriority = 10;

// What one task saw of the thread it ran on.
struct Seen {
  pthread_t thread{};
  Schedule schedule;
};

struct Job {
  std::array<Seen, 12> seen{};
};

Schedule own_schedule() {
  sched_param p{};
  const int policy = sched_getscheduler(0);
  sched_getparam(0, &p);
  return {policy & ~SCHED_RESET_ON_FORK, p.sched_priority};
}

// The kernel thread ids of the worker threads ("ostrel-mix-<n>") of this
// process, in the order of the thread list.
std::vector<pid_t> worker_tids() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("ostrel-mix-"))
      out.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return out;
}

// The schedule of every worker thread as the kernel reports it.
std::vector<Schedule> worker_schedules() {
  std::vector<Schedule> out;
  for (const pid_t tid : worker_tids()) {
    sched_param p{};
    const int policy = sched_getscheduler(tid);
    sched_getparam(tid, &p);
    out.push_back({policy & ~SCHED_RESET_ON_FORK, p.sched_priority});
  }
  return out;
}

void record_task(void* context, std::size_t i) {
  // Long enough for the workers to wake and take their share; asleep, so
  // that a worker sharing the caller's only core gets to run meanwhile.
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  static_cast<Job*>(context)->seen[i] = Seen{pthread_self(), own_schedule()};
}

// Runs jobs from a thread at SCHED_FIFO `kPriority`: first until every
// worker reports `until` (at most 20 s: a loaded machine may keep a worker
// from waking for a while), then `jobs` more, whose tasks are recorded, and
// more until a worker took a task (within those 20 s).
// Gives the reason when the system refuses the class to the calling thread.
struct FifoRun {
  std::optional<std::string> refused;
  std::vector<Seen> on_workers;
  std::size_t on_caller = 0;
};

// Runs `body` on a new thread at SCHED_FIFO `kPriority`; the reason when
// the system refuses that class.
template <class Body>
std::optional<std::string> on_fifo_thread(Body body) {
  std::optional<std::string> refused;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = kPriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); err != 0) {
      refused = std::strerror(err);
      return;
    }
    body();
  }).join();
  return refused;
}

FifoRun run_from_fifo_thread(RenderPool& pool, std::optional<Schedule> until, int jobs) {
  FifoRun out;
  out.refused = on_fifo_thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (until && worker_schedules() != std::vector<Schedule>(pool.workers(), *until) &&
           std::chrono::steady_clock::now() < deadline) {
      Job job;
      pool.run(job.seen.size(), &record_task, &job);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int j = 0; j < jobs || (out.on_workers.empty() && std::chrono::steady_clock::now() < deadline); ++j) {
      Job job;
      pool.run(job.seen.size(), &record_task, &job);
      for (const Seen& s : job.seen) {
        if (pthread_equal(s.thread, pthread_self())) {
          ++out.on_caller;
        } else {
          out.on_workers.push_back(s);
        }
      }
    }
  });
  return out;
}

// A real-time audio thread must never wait on a worker that ordinary work
// can pre-empt: the workers take its class and priority.
TEST(RenderPoolSchedule, WorkersTakeTheRealTimeClassAndPriorityOfTheCaller) {
  RenderPool pool(3);
  const FifoRun run = run_from_fifo_thread(pool, Schedule{SCHED_FIFO, kPriority}, 40);
  if (run.refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *run.refused;
  EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, Schedule{SCHED_FIFO, kPriority}));
  ASSERT_FALSE(run.on_workers.empty()) << "the workers took part";
  for (const Seen& s : run.on_workers) EXPECT_EQ(s.schedule, (Schedule{SCHED_FIFO, kPriority}));

  // An ordinary caller afterwards (a silent clock): the workers follow it
  // back, and a worker still at the old class takes no task meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int j = 0; j < 40 || (worker_schedules() != std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}) &&
                             std::chrono::steady_clock::now() < deadline);
       ++j) {
    Job job;
    pool.run(job.seen.size(), &record_task, &job);
    for (const Seen& s : job.seen) EXPECT_EQ(s.schedule, (Schedule{SCHED_OTHER, 0}));
  }
  EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}));
}

using ostrel::test::drop_own_nice_capability;

// A pool of three workers without the right to a real-time class of their
// own, as where a sound server made the audio thread real-time: no
// CAP_SYS_NICE, and RLIMIT_RTPRIO 0 for as long as the value lives.
struct PoolWithoutRealtimeRight {
  PoolWithoutRealtimeRight() {
    EXPECT_EQ(getrlimit(RLIMIT_RTPRIO, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    EXPECT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    std::thread([&] {
      dropped = drop_own_nice_capability();
      pool.emplace(3);
    }).join();
  }
  ~PoolWithoutRealtimeRight() {
    pool.reset();
    setrlimit(RLIMIT_RTPRIO, &old);
  }
  rlimit old{};
  bool dropped = false;
  std::optional<RenderPool> pool;
};

// The kernel's priority of the calling thread as /proc shows it: -1 minus
// the real-time priority at a real-time class (one lent by a
// priority-inheritance wait too), 20 plus the nice value otherwise.
int kernel_priority() {
  std::ifstream in("/proc/thread-self/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18; ++i) rest >> field;
  return std::stoi(field);
}

struct LentJob {
  pthread_t caller{};
  std::array<Seen, 12> seen{};
  std::array<int, 12> priority{};
};

// On a worker the task runs until the caller waits for it, which shows as
// the caller's priority lent to the worker (at most 20 s: a loaded machine
// may keep the caller from reaching its wait for a while). On the caller
// it sleeps a moment, so that a worker sharing its only core can start.
void lent_task(void* context, std::size_t i) {
  auto& job = *static_cast<LentJob*>(context);
  int priority = kernel_priority();
  if (pthread_equal(pthread_self(), job.caller)) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (priority >= 0 && std::chrono::steady_clock::now() < deadline) priority = kernel_priority();
  }
  job.seen[i] = Seen{pthread_self(), own_schedule()};
  job.priority[i] = priority;
}

// Workers the system refuses the caller's class, directly and through its
// real-time service, say so once and still take tasks; a task the caller
// has to wait for runs at the caller's priority meanwhile, so ordinary work
// cannot hold the block up.
TEST(RenderPoolSchedule, WorkersRefusedTheCallersClassHelpAndRunAtItsPriorityWhileAwaited) {
  ostrel::test::warnings_log().take();
  ostrel::test::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus");
  PoolWithoutRealtimeRight made;
  ASSERT_TRUE(made.dropped);
  RenderPool& pool = *made.pool;
  std::size_t jobs = 0, tasks = 0;
  std::vector<std::pair<Schedule, int>> on_workers;
  bool complete = true;
  const auto refused = on_fifo_thread([&] {
    // Until a worker took a task and every worker has tried (at most 20 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((on_workers.empty() || pool.priority().refused != 3) && std::chrono::steady_clock::now() < deadline) {
      LentJob job;
      job.caller = pthread_self();
      pool.run(job.seen.size(), &lent_task, &job);
      ++jobs;
      for (std::size_t i = 0; i < job.seen.size(); ++i) {
        const Seen& s = job.seen[i];
        if (pthread_equal(s.thread, pthread_t{})) complete = false;
        ++tasks;
        if (!pthread_equal(s.thread, pthread_self())) on_workers.emplace_back(s.schedule, job.priority[i]);
      }
    }
  });
  if (refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *refused;
  EXPECT_TRUE(complete) << "every task of every job ran";
  EXPECT_EQ(tasks, jobs * 12);
  for (const Schedule& s : worker_schedules()) EXPECT_EQ(s, (Schedule{SCHED_OTHER, 0}));
  EXPECT_EQ(pool.priority(), (RenderPool::Priority{3, 0, 3, true}));
  ASSERT_FALSE(on_workers.empty()) << "the tasks spread across the threads";
  for (const auto& [schedule, priority] : on_workers) {
    EXPECT_EQ(schedule, (Schedule{SCHED_OTHER, 0}));
    EXPECT_EQ(priority, -1 - kPriority) << "the caller lent its priority while it waited";
  }
  std::size_t told = 0;
  for (const std::string& line : ostrel::test::warnings_log().take())
    if (line.starts_with("render workers stay at ordinary priority")) ++told;
  EXPECT_EQ(told, 1u);
}

#if OSTREL_HAVE_DBUS
// A stand-in for the system's real-time service on a private bus of the
// real D-Bus daemon: it gives round-robin priorities up to kMost, and only
// to a process whose RLIMIT_RTTIME is within kRtTimeMax, as the service
// does, and remembers what it was asked.
class RealtimeServiceStandIn {
 public:
  static constexpr int kMost = 5;
  static constexpr std::int64_t kRtTimeMax = std::int64_t{3600} * 1000 * 1000;

  explicit RealtimeServiceStandIn(const std::filesystem::path& dir) {
    address = "unix:path=" + (dir / "bus").string();
    ostrel::test::write_text(dir / "bus.conf",
                             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>custom</type><listen>" + address +
                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    const std::string config = "--config-file=" + (dir / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
    // Its notes about limits it may not raise go nowhere.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&daemon_, "dbus-daemon", &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      daemon_ = 0;
      return;
    }
    // The daemon listens once its socket is there (at most 20 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (conn_ == nullptr && std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir / "bus")) conn_ = connect();
      if (conn_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (conn_ == nullptr) return;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_bus_request_name(conn_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&err);
      return;
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~RealtimeServiceStandIn() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return serving_.joinable(); }
  // (thread id, priority) of every request.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string address;
  // Leaves every request for a real-time thread unanswered.
  std::atomic<bool> silent{false};

 private:
  DBusConnection* connect() {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (c == nullptr) {
      dbus_error_free(&err);
      return nullptr;
    }
    if (!dbus_bus_register(c, &err)) {
      dbus_error_free(&err);
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return nullptr;
    }
    return c;
  }

  void serve() {
    while (!stop_ && dbus_connection_read_write(conn_, 20)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        answer(m);
        dbus_message_unref(m);
      }
    }
  }

  void answer(DBusMessage* m) {
    DBusMessage* reply = nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      const char* iface = nullptr;
      const char* name = nullptr;
      if (dbus_message_get_args(m, &err, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        reply = dbus_message_new_method_return(m);
        DBusMessageIter it, variant;
        dbus_message_iter_init_append(reply, &it);
        if (std::string_view(name) == "RTTimeUSecMax") {
          const dbus_int64_t v = kRtTimeMax;
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &variant);
          dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &v);
        } else {
          const dbus_int32_t v = std::string_view(name) == "MaxRealtimePriority" ? kMost : -11;
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &variant);
          dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &v);
        }
        dbus_message_iter_close_container(&it, &variant);
      }
    } else if (dbus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
      dbus_uint64_t thread = 0;
      dbus_uint32_t priority = 0;
      if (dbus_message_get_args(m, &err, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)) {
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(thread, priority);
        }
        if (silent) return;  // a service that hangs: the caller's time-out answers
        rlimit limit{};
        sched_param p{};
        p.sched_priority = static_cast<int>(priority);
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max > static_cast<rlim_t>(kRtTimeMax) ||
            static_cast<int>(priority) > kMost) {
          reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "not within the limits");
        } else if (sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &p) != 0) {
          reply = dbus_message_new_error(m, DBUS_ERROR_FAILED, std::strerror(errno));
        } else {
          reply = dbus_message_new_method_return(m);
        }
      }
    } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
      reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown");
    }
    if (dbus_error_is_set(&err)) {
      if (reply == nullptr) reply = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, err.message);
      dbus_error_free(&err);
    }
    if (reply != nullptr) {
      dbus_connection_send(conn_, reply, nullptr);
      dbus_connection_flush(conn_);
      dbus_message_unref(reply);
    }
  }

  pid_t daemon_ = 0;
  DBusConnection* conn_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> requests_;
};

// Workers without the right to the caller's class ask the system's
// real-time service, which grants its own class (round robin) at no more
// than its highest priority; the workers then render at it, and go back to
// the ordinary class with an ordinary caller.
TEST(RenderPoolSchedule, WorkersRefusedTheCallersClassGetItFromTheSystemsRealTimeService) {
  if (!ostrel::test::have_oracle_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  ostrel::test::TempDir dir;
  RealtimeServiceStandIn service(dir.path());
  ASSERT_TRUE(service.ready()) << "a private bus with the stand-in service";
  ostrel::test::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", service.address);
  rlimit rttime{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rttime), 0);
  {
    PoolWithoutRealtimeRight made;
    ASSERT_TRUE(made.dropped);
    RenderPool& pool = *made.pool;
    const Schedule granted{SCHED_RR, RealtimeServiceStandIn::kMost};
    const FifoRun run = run_from_fifo_thread(pool, granted, 20);
    if (run.refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *run.refused;
    EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, granted));
    std::set<std::uint64_t> asked;
    for (const auto& [thread, priority] : service.requests()) {
      asked.insert(thread);
      EXPECT_EQ(priority, static_cast<std::uint32_t>(RealtimeServiceStandIn::kMost));
    }
    std::set<std::uint64_t> workers;
    for (const pid_t tid : worker_tids()) workers.insert(static_cast<std::uint64_t>(tid));
    EXPECT_EQ(asked, workers) << "each worker asked for itself";
    rlimit lowered{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &lowered), 0);
    EXPECT_LE(lowered.rlim_max, static_cast<rlim_t>(RealtimeServiceStandIn::kRtTimeMax));
    EXPECT_EQ(pool.priority(), (RenderPool::Priority{3, 3, 0, true}));
    ASSERT_FALSE(run.on_workers.empty()) << "the workers took part";
    for (const Seen& s : run.on_workers) EXPECT_EQ(s.schedule, granted);

    // An ordinary caller afterwards: the workers leave the class the service
    // gave, which they may do without the right to real-time scheduling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker_schedules() != std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}) &&
           std::chrono::steady_clock::now() < deadline) {
      Job job;
      pool.run(job.seen.size(), &record_task, &job);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}));
  }
  setrlimit(RLIMIT_RTTIME, &rttime);
}

// A service that leaves the request unanswered is given up on after a bound,
// and the pool's other workers do not queue behind it: ending a pool never
// waits on the service once per worker.
TEST(RenderPoolSchedule, AServiceThatDoesNotAnswerIsAskedOncePerPool) {
  if (!ostrel::test::have_oracle_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  ostrel::test::TempDir dir;
  RealtimeServiceStandIn service(dir.path());
  ASSERT_TRUE(service.ready()) << "a private bus with the stand-in service";
  service.silent = true;
  ostrel::test::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", service.address);
  rlimit rttime{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rttime), 0);
  {
    PoolWithoutRealtimeRight made;
    ASSERT_TRUE(made.dropped);
    RenderPool& pool = *made.pool;
    const auto refused = on_fifo_thread([&] {
      // Until every worker has tried (at most 20 s on a loaded machine).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (pool.priority().refused != 3 && std::chrono::steady_clock::now() < deadline) {
        Job job;
        pool.run(job.seen.size(), &record_task, &job);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *refused;
    EXPECT_EQ(pool.priority(), (RenderPool::Priority{3, 0, 3, true}));
    EXPECT_EQ(service.requests().size(), 1u) << "one worker asked; the others took its answer";
  }
  setrlimit(RLIMIT_RTTIME, &rttime);
}
#endif

}  // namespace
}  // namespace render_pool_schedule_test
}  // namespace ostrel::mix
