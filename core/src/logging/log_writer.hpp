#pragma once
// The queue between the threads that log and the one thread that writes the files. A caller
// never waits for the disk: a line that finds the queue full is dropped and counted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/daily_log_file.hpp"
#include "util/time.hpp"

namespace qm {

inline constexpr std::size_t kLogQueueLines = 128'000;

class LogWriter {
public:
    explicit LogWriter(std::unique_ptr<DailyLogFile> file, std::size_t capacity = kLogQueueLines);
    // Writes what is queued, then stops the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Starts the writer thread; false when it cannot be created. Lines pushed before are kept.
    bool start();
    // Queues one finished line (with its line feed) for the file of `time`'s UTC day. False
    // when the queue was full and the line was dropped.
    bool push(UtcTime time, std::string line);
    // Waits until every line queued before the call is written, at most `limit`. True when all
    // were.
    bool drain(std::chrono::milliseconds limit);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        UtcTime time;
        std::string line;
    };
    void run();
    void write_batch(std::deque<Entry>& batch);

    std::unique_ptr<DailyLogFile> file_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;    // lines queued, or stopping
    std::condition_variable written_; // a batch reached the file
    std::deque<Entry> queue_;
    std::uint64_t accepted_ = 0; // lines ever queued
    std::uint64_t done_ = 0;     // lines ever written (or lost to a write error)
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

} // namespace qm
