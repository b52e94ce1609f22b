#pragma once

#include "base/error.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace quorlane {

class Context;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Time and sleeping, behind one interface so tests never wait for real back-off.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;             // monotonic, for deadlines and elapsed times
  virtual WallTime wallNow() const = 0;          // for time stamps shown to people
  virtual void sleepFor(Duration duration) = 0;  // not cut short by anything
  // Waits for `duration` or until `ctx` ends, whichever comes first; the error is ctx's own.
  virtual Status wait(const Context& ctx, Duration duration) = 0;
};

Clock& realClock();

// A clock that only moves when told to, or when something sleeps or waits on it.
class FakeClock : public Clock {
 public:
  TimePoint now() const override;
  WallTime wallNow() const override;
  void sleepFor(Duration duration) override;
  Status wait(const Context& ctx, Duration duration) override;

  void advance(Duration duration);
  // Every duration passed to sleepFor or wait, in call order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace quorlane
