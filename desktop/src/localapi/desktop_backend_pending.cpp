// Operations that wait for the state's notes, purchases and port blocks: 501 until they land.
#include "localapi/desktop_backend.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {

using localapi::ApiTask;
using localapi::LocalApiError;

namespace {
LocalApiError pending() {
    return LocalApiError::make(501, "NOT_IMPLEMENTED", "Chức năng này chưa có trong bản này.");
}
} // namespace

ApiTask<localapi::Key> DesktopBackend::set_note(std::int64_t, std::string) {
    co_return unexpected(pending());
}
ApiTask<std::vector<localapi::StartOutcome>> DesktopBackend::start_keys(std::vector<std::int64_t>, std::uint16_t) {
    co_return unexpected(pending());
}
ApiTask<std::vector<std::int64_t>> DesktopBackend::buy_keys(KeyType, std::uint32_t, std::uint32_t) {
    co_return unexpected(pending());
}
ApiTask<std::optional<std::string>> DesktopBackend::renew_key(std::int64_t, std::uint32_t) {
    co_return unexpected(pending());
}

} // namespace qm
