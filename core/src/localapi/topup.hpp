#pragma once
// The bank-transfer QR image address of a top-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"

namespace qm::localapi {

// The WHATWG application/x-www-form-urlencoded serializer of one name or value.
std::string form_urlencode(std::string_view text);

// "https://<QR host>/image/<bank>-<account>-compact2.png?amount=..&addInfo=..&accountName=..";
// nothing when the bank code or account is empty or would not stay one path segment.
std::optional<std::string> build_qr_url(const BankInfo& bank, std::uint64_t amount, std::string_view transfer_content);

} // namespace qm::localapi
