/*
 * Raises real signals in the test process and checks that the callback given to
 * StopOnSignals::install gets the first one, and that the defaults return after it or when the
 * object goes. Watched carries the signal from the callback to the test through a promise and its
 * future. Signal actions belong to the whole process, so each test has to leave them at their
 * defaults for the next.
 */
#include "base/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

namespace quorlane {
namespace {

void (*actionOf(int signal))(int) {
  // With a null new action, sigaction just reports the current one.
  struct sigaction action {};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

// Installs the handlers and reports the first signal through a future.
struct Watched {
  std::promise<int> stopped;
  std::future<int> stop = stopped.get_future();
  // Declared last, so it is destroyed before the promise that its callback sets.
  std::unique_ptr<StopOnSignals> signals;

  Watched() {
    // A promise takes one value and set_value throws on a second, so the callback may run once per
    // Watched.
    auto installed = StopOnSignals::install([this](int signal) { stopped.set_value(signal); });
    EXPECT_TRUE(installed.ok());
    signals = std::move(installed).value();
  }
  int waitForStop() {
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return stop.get();
  }
};

TEST(StopOnSignals, TheFirstSignalStopsOnTheWatcherThreadAndRestoresTheDefaults) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(actionOf(SIGINT), SIG_DFL);
    {
      Watched watched;
      EXPECT_EQ(watched.signals->received(), 0);
      EXPECT_NE(actionOf(SIGINT), SIG_DFL);
      EXPECT_NE(actionOf(SIGTERM), SIG_DFL);
      EXPECT_NE(actionOf(SIGHUP), SIG_DFL);
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_EQ(watched.waitForStop(), signal);
      EXPECT_EQ(watched.signals->received(), signal);
      // Another signal now would end the process.
      EXPECT_EQ(actionOf(SIGINT), SIG_DFL);
      EXPECT_EQ(actionOf(SIGTERM), SIG_DFL);
      EXPECT_EQ(actionOf(SIGHUP), SIG_DFL);
    }
    EXPECT_EQ(actionOf(SIGINT), SIG_DFL);
    EXPECT_EQ(actionOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(actionOf(SIGHUP), SIG_DFL);
  }
}

TEST(StopOnSignals, WithoutASignalNothingStopsAndTheDefaultsComeBack) {
  {
    Watched watched;
    EXPECT_EQ(watched.signals->received(), 0);
  }
  EXPECT_EQ(actionOf(SIGINT), SIG_DFL);
  EXPECT_EQ(actionOf(SIGTERM), SIG_DFL);
}

TEST(StopOnSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  // The threadsafe style starts the test binary anew for the child instead of running on in a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Watched watched;
        ::raise(SIGTERM);
        watched.waitForStop();
        ::raise(SIGINT);
        std::_Exit(0);  // not reached
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(StopOnSignals, AnIgnoredSignalStaysIgnored) {
  // SIGHUP as under nohup.
  for (const int signal : {SIGINT, SIGHUP}) {
    ::signal(signal, SIG_IGN);
    {
      Watched watched;
      EXPECT_EQ(actionOf(signal), SIG_IGN);
      ::raise(signal);
      EXPECT_EQ(watched.signals->received(), 0);
    }
    // Neither install nor destruction may turn an ignored signal back to its default.
    EXPECT_EQ(actionOf(signal), SIG_IGN);
    ::signal(signal, SIG_DFL);
  }
}

}  // namespace
}  // namespace quorlane
