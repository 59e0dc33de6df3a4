// Wall-clock and monotonic time, so that tests can set both.
//
// Thread contract: implementations are safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace norrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Since an arbitrary start, never going back: silence, throughput, waits.
  virtual int64_t monotonic_ns() = 0;
  virtual int64_t monotonic_ms() = 0;
  virtual int64_t monotonic_seconds() = 0;
  // Since the epoch (UTC): dates, the clock check, ages of files, the log's day.
  virtual int64_t wall_ms() = 0;
  virtual time_t wall_seconds() = 0;
};

// steady_clock, system_clock and time(); never destroyed.
Clock& system_clock();

}  // namespace norrel
