// Threads under a process limit that lets only a few start: a refused start
// is an answer, not an error, and a joined thread leaves its place at once,
// so the next start finds it however busy the machine is. Each limit runs
// in a process of its own, as a user id no other process has (the limit
// counts every process of the user, and root is not held to it).
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/child_role.hpp"

namespace thread_test {
namespace {

using ostrel::platform::threads_could_start;
using ostrel::platform::WorkerThreads;

// A thread body that runs until its flag is set.
struct Held {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body() const {
    return [done = done] { done->wait(false); };
  }
  void end() const {
    done->store(true);
    done->notify_all();
  }
};

// The child: "{limit} {user id}". Its exit status tells what it saw: 0 when
// every expectation held, else the number of the first that did not.
int threads_at_limit(const std::string& arg) {
  std::istringstream in(arg);
  rlim_t limit = 0;
  uid_t uid = 0;
  in >> limit >> uid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 10;
  const rlimit nproc{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 11;
  const std::size_t room = limit - 1;  // beside this thread
  if (!threads_could_start(room)) return 1;
  if (threads_could_start(room + 1)) return 2;
  std::vector<Held> held(room);
  WorkerThreads threads;
  for (const Held& h : held)
    if (!threads.start(h.body())) return 3;
  std::error_code why;
  if (threads.start([] {}, &why) || why != std::errc::resource_unavailable_try_again) return 4;
  // The place of a joined thread is free at once, every time.
  for (int round = 0; room > 0 && round < 2000; ++round) {
    held.back().end();
    threads.join_last();
    held.back() = Held{};
    if (!threads.start(held.back().body())) return 5;
  }
  for (const Held& h : held) h.end();
  threads.join_all();
  if (!threads_could_start(room)) return 6;
  return 0;
}
const ostrel::test::ChildRole kThreadsAtLimit("threads-at-limit", threads_at_limit);

TEST(WorkerThreads, ARefusedStartIsAnAnswerAndAJoinedThreadLeavesItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is set for a user of its own, which needs root";
  const uid_t user = ostrel::test::unused_user_id();
  for (const rlim_t limit : {rlim_t{1}, rlim_t{2}, rlim_t{4}}) {
    SCOPED_TRACE(testing::Message() << "at most " << limit << " threads");
    const pid_t pid = ostrel::test::spawn_child("threads-at-limit", std::to_string(limit) + " " + std::to_string(user));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expectation " << WEXITSTATUS(status) << " failed";
  }
}

}  // namespace
}  // namespace thread_test
