#pragma once
// The price quote of a dry run: a unit price from the price list, the estimate, and whether the
// balance covers it. Never an undefined float-to-integer conversion: estimates saturate.
#include <cstdint>
#include <optional>
#include <vector>

#include "api/records.hpp"
#include "util/json.hpp"

namespace qm::localapi {

struct Quote {
    KeyType key_type = KeyType::NORMAL;
    std::uint32_t quantity = 1;
    std::uint32_t duration = 1;
    double unit_price = 0;
    std::uint64_t estimated_total = 0;
    std::optional<double> balance;
    std::optional<bool> enough_balance;
};

// The row of the type with the smallest duration above 0 and a finite unit price sets the unit
// price; nothing when there is none.
std::optional<Quote> make_quote(const std::vector<PricingItem>& pricing, KeyType type, std::uint32_t quantity,
                                std::uint32_t duration, std::optional<double> balance);

// ceil(unit × duration − 1e-9), at least 0, at most the 64-bit maximum.
std::uint64_t price_per_key(double unit_price, std::uint32_t duration);

OrderedJson to_json(const Quote& quote);

} // namespace qm::localapi
