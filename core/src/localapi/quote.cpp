/*
 * Builds the quote a dry run returns from the price list. make_quote picks one row of the
 * requested type and divides its price by its duration to get a unit price. price_per_key rounds
 * unit × duration up to a whole amount, and make_quote multiplies that by the quantity, saturating
 * on overflow, then compares the total with the balance. to_json writes the result, with null
 * where the balance is unknown.
 */
#include "localapi/quote.hpp"

#include <cmath>
#include <limits>

namespace qm::localapi {

std::uint64_t price_per_key(double unit_price, std::uint32_t duration) {
    // 1e-9 is taken off before rounding up, so a product that lands a hair above a whole number
    // because of float error (for example 20.0000000000004) rounds to 20, not 21. A real fraction
    // still rounds up: 1.5 × 3 = 4.5 gives 5.
    const double raw = std::ceil(unit_price * static_cast<double>(duration) - 1e-9);
    if (!(raw > 0)) return 0; // negative, zero and NaN
    // 2^64 as a double; anything at or above it (infinity included) saturates.
    if (raw >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(raw);
}

std::optional<Quote> make_quote(const std::vector<PricingItem>& pricing, KeyType type, std::uint32_t quantity,
                                std::uint32_t duration, std::optional<double> balance) {
    const std::string_view name = key_type_name(type);
    const PricingItem* best = nullptr;
    for (const auto& row : pricing) {
        // `!(row.duration > 0)` also skips a NaN duration. Rows whose price / duration is not
        // finite are skipped as well.
        if (row.key_type != name || !(row.duration > 0)) continue;
        if (!std::isfinite(row.price / row.duration)) continue;
        // The smallest positive duration wins, and on a tie the earlier row is kept.
        if (!best || row.duration < best->duration) best = &row;
    }
    if (!best) return std::nullopt;
    Quote q;
    q.key_type = type;
    q.quantity = quantity;
    q.duration = duration;
    q.unit_price = best->price / best->duration;
    const std::uint64_t per_key = price_per_key(q.unit_price, duration);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturating multiply: if per_key exceeds max / quantity, the product would overflow, so the
    // total becomes the maximum. Quantity 0 gives 0.
    q.estimated_total = (quantity != 0 && per_key > max / quantity) ? max : per_key * quantity;
    q.balance = balance;
    // A 1e-9 tolerance counts a balance of 99.9999999999 as covering a total of 100. Without a
    // balance, enough_balance stays empty and is written as null.
    if (balance) q.enough_balance = *balance + 1e-9 >= static_cast<double>(q.estimated_total);
    return q;
}

OrderedJson to_json(const Quote& quote) {
    OrderedJson out = OrderedJson::object();
    out["keyType"] = key_type_name(quote.key_type);
    out["quantity"] = quote.quantity;
    out["duration"] = quote.duration;
    out["durationUnit"] = quote.key_type == KeyType::VIP_1H ? "hour" : "day";
    out["unitPrice"] = quote.unit_price;
    out["estimatedTotal"] = quote.estimated_total;
    out["balance"] = or_null(quote.balance);
    out["enoughBalance"] = or_null(quote.enough_balance);
    return out;
}

} // namespace qm::localapi
