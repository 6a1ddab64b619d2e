#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// RFC 4648 section 5, without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// RFC 4648 section 4, with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Accepts the standard alphabet with or without padding; nothing else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace qm
