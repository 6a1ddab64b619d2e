/*
 * One background thread moves a bounded queue of timestamped lines into a DailyLogFile. push
 * appends under the mutex and wakes the thread. run swaps the whole queue out, writes it with the
 * lock released, then adds the count to done_ and signals written_. drain waits on written_ until
 * done_ reaches the accepted_ count it saw. The destructor sets stopping_ and joins the thread
 * once run has emptied the queue.
 */
#include "logging/log_writer.hpp"

#include <system_error>

namespace qm {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t utc_day(UtcTime time) {
    const auto m = time.micros();
    // This is floor division. For -1 microseconds, (-1 - 86400000000 + 1) / 86400000000 = -1, the
    // day before the epoch, where plain division would give 0.
    return m >= 0 ? m / kMicrosPerDay : (m - kMicrosPerDay + 1) / kMicrosPerDay;
}

} // namespace

LogWriter::LogWriter(std::unique_ptr<DailyLogFile> file, std::size_t capacity)
    : file_(std::move(file))
    , capacity_(capacity) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool LogWriter::start() {
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool LogWriter::push(UtcTime time, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back({time, std::move(line)});
        ++accepted_;
    }
    wake_.notify_one();
    return true;
}

bool LogWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Only lines accepted up to this moment are waited for; lines pushed during the wait do not
    // extend it.
    const auto target = accepted_;
    return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void LogWriter::run() {
    std::deque<Entry> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // This return is reached only when stopping with an empty queue, so lines pushed before
        // the destructor are still written.
        if (queue_.empty()) return; // stopping, and everything is written
        batch.swap(queue_);
        lock.unlock();
        const auto count = batch.size();
        write_batch(batch);
        batch.clear();
        lock.lock();
        done_ += count;
        written_.notify_all();
    }
}

void LogWriter::write_batch(std::deque<Entry>& batch) {
    // Lines of one day go out in one write.
    std::string buffer;
    std::size_t i = 0;
    while (i < batch.size()) {
        const auto day = utc_day(batch[i].time);
        const UtcTime time = batch[i].time;
        buffer.clear();
        // Consecutive entries of the same UTC day are joined, and the first entry's time chooses
        // the file, so a batch that crosses midnight makes two appends.
        for (; i < batch.size() && utc_day(batch[i].time) == day; ++i)
            buffer += batch[i].line;
        file_->append(time, buffer);
    }
}

} // namespace qm
