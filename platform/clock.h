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
  // Seconds since an arbitrary start, never going back: silence, throughput.
  virtual int64_t monotonic_seconds() = 0;
  virtual int64_t monotonic_ms() = 0;
  // Seconds since the epoch: dates, the clock check, ages of files.
  virtual time_t wall_seconds() = 0;
};

// steady_clock and time(); never destroyed.
Clock& system_clock();

}  // namespace norrel
