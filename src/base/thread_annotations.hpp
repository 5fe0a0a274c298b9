#pragma once

// Clang's thread-safety annotations, and a mutex and a thread role they understand. Under clang
// with -Wthread-safety (the fuzz and tsan builds) a member marked GUARDED_BY(mutex_) read or
// written without the lock, or a function marked REQUIRES(loop_thread_) called from elsewhere, is
// a compile error; under g++ the annotations are empty.
//
//   base::Mutex mutex_;
//   std::deque<Job> queue_ GUARDED_BY(mutex_);
//   void start_worker_locked() REQUIRES(mutex_);
//   { base::MutexLock lock(mutex_); queue_.push_back(job); }
//
// A condition variable waits on `lock.native()`; write the wait as a loop in the annotated
// function (`while (!ready_) cv_.wait(lock.native());`) so the analysis sees the reads.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define VESSA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESSA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VESSA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VESSA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VESSA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VESSA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VESSA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VESSA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESSA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESSA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VESSA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VESSA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VESSA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VESSA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vessa::base {

// std::mutex with the capability annotation.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For MutexLock only: the analysis tracks the Mutex, the standard library the std::mutex.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let a loop give it up around slow work.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // What a std::condition_variable waits on.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The role of one thread (a loop thread, a timer thread): code that only that thread may run is
// marked REQUIRES(role). The thread claims the role once with `bind_to_current()`; `check()`
// then stops the program when another thread runs such code, which the analysis cannot see
// through callbacks.
class CAPABILITY("thread role") ThreadRole {
 public:
  explicit ThreadRole(const char* name) : name_(name) {}

  void bind_to_current() ASSERT_CAPABILITY(this) { owner_.store(std::this_thread::get_id()); }
  void check() const ASSERT_CAPABILITY(this) {
    if (owner_.load() != std::this_thread::get_id()) {
      std::fprintf(stderr, "code of the %s ran on another thread\n", name_);
      std::abort();
    }
  }

 private:
  const char* name_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vessa::base
