#include "ostrel/platform/termination_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace termination_signals_test {

using namespace ostrel::platform;

namespace {

// Runs `body` in a child process (signals and their note are process-wide);
// the child's wait status.
int in_child(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::atomic<int> g_woken{0};

// Exit codes tell the parent what the child saw.
void noted_and_woken() {
  {
    TerminationSignals signals([] { ++g_woken; });
    if (termination_signal_received()) ::_exit(2);
    ::raise(SIGTERM);  // the process goes on
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_woken == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_woken == 0) ::_exit(3);
    if (termination_signal_received() != SIGTERM) ::_exit(4);
    ::raise(SIGHUP);  // another kind: noted, the first stays
    if (termination_signal_received() != SIGTERM) ::_exit(5);
  }
  // Without them the default action is back.
  ::raise(SIGHUP);
  ::_exit(6);
}

void asked_twice() {
  TerminationSignals signals([] {});
  ::raise(SIGINT);
  ::raise(SIGINT);
  ::_exit(7);
}

}  // namespace

TEST(TerminationSignals, ASignalIsNotedAndWakesTheLoopAndTheHandlersGoBack) {
  const int status = in_child(noted_and_woken);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(TerminationSignals, TheSameSignalTwiceEndsTheProcess) {
  const int status = in_child(asked_twice);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace termination_signals_test
