// Locks that clang's thread-safety analysis can follow (-Wthread-safety, in
// the clang build): a capability type for each kind of lock and scoped
// holders, so "guarded by" is checked by the compiler rather than trusted.
// Under other compilers the annotations are empty.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define FERNGATE_TSA(x) __attribute__((x))
#else
#define FERNGATE_TSA(x)
#endif
#define FERNGATE_GUARDED_BY(m) FERNGATE_TSA(guarded_by(m))

namespace ferngate::net {

// A reader-writer lock.
class FERNGATE_TSA(capability("mutex")) SharedMutex {
 public:
  void lock() FERNGATE_TSA(acquire_capability()) { m.lock(); }
  void unlock() FERNGATE_TSA(release_capability()) { m.unlock(); }
  void lockShared() FERNGATE_TSA(acquire_shared_capability()) { m.lock_shared(); }
  void unlockShared() FERNGATE_TSA(release_shared_capability()) { m.unlock_shared(); }

 private:
  std::shared_mutex m;
};

// Holds a SharedMutex exclusively for its scope.
class FERNGATE_TSA(scoped_lockable) WriteLock {
 public:
  explicit WriteLock(SharedMutex& m) FERNGATE_TSA(acquire_capability(m)) : mutex(m) { m.lock(); }
  ~WriteLock() FERNGATE_TSA(release_capability()) { mutex.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mutex;
};

// Holds a SharedMutex shared for its scope.
class FERNGATE_TSA(scoped_lockable) ReadLock {
 public:
  explicit ReadLock(SharedMutex& m) FERNGATE_TSA(acquire_shared_capability(m)) : mutex(m) {
    m.lockShared();
  }
  ~ReadLock() FERNGATE_TSA(release_capability()) { mutex.unlockShared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mutex;
};

// A plain lock and its scoped holder.
class FERNGATE_TSA(capability("mutex")) Mutex {
 public:
  void lock() FERNGATE_TSA(acquire_capability()) { m.lock(); }
  void unlock() FERNGATE_TSA(release_capability()) { m.unlock(); }

 private:
  std::mutex m;
};

class FERNGATE_TSA(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& m) FERNGATE_TSA(acquire_capability(m)) : mutex(m) { m.lock(); }
  ~MutexLock() FERNGATE_TSA(release_capability()) { mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace ferngate::net
