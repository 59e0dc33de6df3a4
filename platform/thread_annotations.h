// Lock annotations that clang checks (-Wthread-safety), and a mutex that
// carries them: libstdc++'s std::mutex has none, so code that wants its locks
// checked uses Mutex and MutexLock. Under other compilers the macros vanish.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NORREL_TSA(x) __attribute__((x))
#else
#define NORREL_TSA(x)
#endif

#define CAPABILITY(x) NORREL_TSA(capability(x))
#define SCOPED_CAPABILITY NORREL_TSA(scoped_lockable)
#define GUARDED_BY(x) NORREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NORREL_TSA(pt_guarded_by(x))
#define REQUIRES(...) NORREL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NORREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NORREL_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) NORREL_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NORREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NORREL_TSA(no_thread_safety_analysis)

namespace norrel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For condition variables, which want the std::mutex itself.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace norrel
