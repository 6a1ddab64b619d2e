#pragma once
// The local API's listener on 127.0.0.1: one coroutine per connection, each on a strand of its
// own, answering pipelined requests in order. Stopping closes the port at once and lets the
// requests in progress finish; aborting ends every connection now.
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "localapi/backend.hpp"
#include "localapi/server_state.hpp"
#include "localapi/token_cache.hpp"
#include "util/result.hpp"

namespace qm::localapi {

struct ServerLimits {
    std::size_t head_bytes = 16 * 1024;
    std::chrono::milliseconds head{30'000};  // a request head, once its first byte came
    std::chrono::milliseconds body{30'000};  // a body a handler reads, and writing the answer
    std::chrono::milliseconds idle{60'000};  // waiting for the next request
    std::size_t drain_bytes = 1024 * 1024;  // an unread body is read away up to this much
    std::chrono::milliseconds drain{2'000};  // and for at most this long before closing
    std::chrono::milliseconds accept_retry{200}; // pause after a passing shortage of descriptors
};

class ServerCore;

class ServerHandle {
public:
    explicit ServerHandle(std::shared_ptr<ServerCore> core);
    ServerHandle(ServerHandle&&) noexcept = default;
    ServerHandle& operator=(ServerHandle&& other) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    // Stops the server as `stop` does.
    ~ServerHandle();

    std::uint16_t port() const;

    // Closes the port now; requests in progress get their answers, idle connections close.
    // Returns at once.
    void stop();
    // Ends every connection now (the owner's last resort when a request hangs).
    void abort();
    // True once the listener and every connection have ended.
    bool ended() const;
    // Waits for the end at most `limit`; true when it came. Blocks the calling thread.
    bool wait_ended_for(std::chrono::milliseconds limit) const;
    // The same from a coroutine.
    boost::asio::awaitable<bool> async_wait_ended(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<ServerCore> core_;
};

// Whether a listener with the server's own socket options binds on 127.0.0.1:`port` now; the test
// listener is closed at once.
bool can_listen_on(std::uint16_t port);

// Binds 127.0.0.1:`port` (0 lets the system pick) and starts serving on `executor`. Fails with
// the operating system's error of the bind, unchanged.
Result<ServerHandle, std::error_code> start_server(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<LocalApiBackend> backend,
                                                   std::shared_ptr<TokenCache> token,
                                                   std::uint16_t port, ServerLimits limits = {});

} // namespace qm::localapi
