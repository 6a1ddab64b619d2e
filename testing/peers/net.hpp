#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qm::testing {

// A TCP port that was free on `address` a moment ago (the kernel picks it).
std::uint16_t free_port(const std::string& address = "127.0.0.1");

// Polls until something accepts connections on address:port.
bool wait_for_port(const std::string& address, std::uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace qm::testing
