#pragma once
// Opening local ports for many keys at once, on consecutive ports: the plan and its outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct PortAssignment {
    std::int64_t key_id = 0;
    std::uint16_t port = 0;            // the planned port
    std::optional<std::uint16_t> from; // the port it runs on now, when that is another one
    bool running = false;              // its port was open when planned
    friend bool operator==(const PortAssignment&, const PortAssignment&) = default;
};

struct SkippedKey {
    std::int64_t key_id = 0;
    std::string reason; // "Không tìm thấy key" or "Key đã hết hạn"
    friend bool operator==(const SkippedKey&, const SkippedKey&) = default;
};

struct PortPlan {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::vector<PortAssignment> assignments; // in the order of the requested ids
    std::vector<SkippedKey> skipped;
    friend bool operator==(const PortPlan&, const PortPlan&) = default;
};

struct OpenedPort {
    std::int64_t key_id = 0;
    std::uint16_t port = 0;
    friend bool operator==(const OpenedPort&, const OpenedPort&) = default;
};

struct FailedKey {
    std::int64_t key_id = 0;
    std::string message;
    friend bool operator==(const FailedKey&, const FailedKey&) = default;
};

struct OpenPortsResult {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::vector<OpenedPort> opened; // every planned key running at the end, in plan order
    std::vector<FailedKey> failed;  // in the order the failures happened
    std::vector<SkippedKey> skipped;
};

namespace port_texts {
inline constexpr const char* kNotFound = "Không tìm thấy key";
inline constexpr const char* kExpired = "Key đã hết hạn";
} // namespace port_texts

} // namespace qm
