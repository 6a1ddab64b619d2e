#pragma once
// The state's mutexes, each with a rank. A thread may only take a lock ranked above every lock it
// already holds, which is the state's lock order; builds with QM_CHECK_LOCK_ORDER end the
// process at the first lock taken out of order instead of waiting for the deadlock.
#include <mutex>

namespace qm {

enum class LockRank : unsigned {
    StatusSend = 0,   // a status is built and sent under it, so statuses reach the page in order
    KeyListOrder = 1, // orders the stores of overlapping key-list refreshes
    Keys = 2,         // never taken while `Running` is held
    Running = 3,
    Settings = 4,
    SystemProxyKey = 5,
    Leaf = 8, // expiry notices, pending update and the like: nothing is taken inside them
};

class RankedMutex {
public:
    explicit RankedMutex(LockRank rank)
        : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock();
    void unlock();
    LockRank rank() const { return rank_; }

private:
    std::mutex mutex_;
    LockRank rank_;
};

// A value reachable only while its mutex is held.
template <class T> class Locked {
public:
    Locked(RankedMutex& mutex, T& value)
        : lock_(mutex)
        , value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    std::unique_lock<RankedMutex> lock_;
    T* value_;
};

template <class T> class Guarded {
public:
    explicit Guarded(LockRank rank, T value = T())
        : mutex_(rank)
        , value_(std::move(value)) {}
    Locked<T> lock() { return Locked<T>(mutex_, value_); }

private:
    RankedMutex mutex_;
    T value_;
};

} // namespace qm
