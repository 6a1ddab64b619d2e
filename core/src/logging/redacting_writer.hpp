#pragma once
// The file sink of every logger: formats and redacts each record on the thread that logs it,
// then hands the line to the writer thread's queue.
#include <atomic>
#include <memory>
#include <spdlog/sinks/sink.h>

#include "logging/log_writer.hpp"
#include "util/time.hpp"

namespace qm {

class RedactingWriter final : public spdlog::sinks::sink {
public:
    explicit RedactingWriter(const Clock& clock = SystemClock::instance());

    // Gives the sink its writer, once; records before that go nowhere. A second writer is
    // refused (false) and stays with the caller.
    bool attach(std::shared_ptr<LogWriter> writer);
    // The attached writer, or null.
    LogWriter* writer() const { return writer_.load(std::memory_order_acquire); }

    // One record: its message, without any formatting of spdlog's.
    void write(spdlog::level::level_enum level, std::string_view message);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    const Clock& clock_;
    std::shared_ptr<LogWriter> owner_;
    std::atomic<LogWriter*> writer_{nullptr};
    std::atomic_flag attached_ = ATOMIC_FLAG_INIT;
};

} // namespace qm
