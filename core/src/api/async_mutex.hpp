#pragma once
// A mutex that coroutines await instead of blocking their thread. Waiters get it in order.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace qm {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m)
            : m_(m) {}
        Guard(Guard&& o) noexcept
            : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    boost::asio::awaitable<Guard> lock();

    // How many wait for the lock now; for tests that hold one side of a race.
    std::size_t waiting() {
        std::lock_guard lk(mutex_);
        return waiters_.size();
    }

private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

} // namespace qm
