#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qm::testing {

// A TCP port that was free on `address` a moment ago, from outside the kernel's ephemeral range.
std::uint16_t free_port(const std::string& address = "127.0.0.1");

// A loopback port that refuses every connection for as long as this object lives: the socket is
// bound (so no other test can take the port) but never listens, so connects get a reset.
class RefusingPort {
public:
    explicit RefusingPort(const std::string& address = "127.0.0.1");
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Polls until something accepts connections on address:port.
bool wait_for_port(const std::string& address, std::uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls until process `pid` itself listens on address:port. A port from free_port can be taken
// by another test's server before the program binds it; a plain connect would then reach that
// server and the test would talk to the wrong peer.
bool wait_for_listener(pid_t pid, const std::string& address, std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace qm::testing
