/*
 * Stamps each spdlog record with the clock's time, formats it with format_log_line and pushes it
 * to a writer attached once; records written before that are dropped.
 */
#include "logging/redacting_writer.hpp"

#include "logging/log_line.hpp"

namespace qm {

RedactingWriter::RedactingWriter(const Clock& clock)
    : clock_(clock) {}

bool RedactingWriter::attach(std::shared_ptr<LogWriter> writer) {
    // A null writer is refused before the flag is touched, so it leaves attach open; only the
    // first non-null call sets the flag.
    if (!writer || attached_.test_and_set()) return false;
    owner_ = std::move(writer);
    // Stored after owner_ with release ordering, so write's acquire load sees a writer that owner_
    // keeps alive.
    writer_.store(owner_.get(), std::memory_order_release);
    return true;
}

void RedactingWriter::write(spdlog::level::level_enum level, std::string_view message) {
    LogWriter* writer = this->writer();
    if (!writer) return;
    const UtcTime now = clock_.now();
    writer->push(now, format_log_line(now, level, message));
}

void RedactingWriter::log(const spdlog::details::log_msg& msg) {
    write(msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
}

} // namespace qm
