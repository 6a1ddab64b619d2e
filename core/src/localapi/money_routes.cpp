// Pricing, buying and renewing. Money moves only with the user's permission; a dry run quotes
// without it.
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "localapi/quote.hpp"
#include "localapi/request_reading.hpp"
#include "localapi/routes.hpp"
#include "util/ascii.hpp"

namespace qm::localapi {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Message of the 403 that both buy and renew return when the backend does not allow purchases.
constexpr std::string_view kPurchaseDisabled =
    "API chưa được phép mua/gia hạn key. Bật trong Quillmark: Cài đặt → API → Cho phép mua và gia hạn key.";

// Positions here are the indexes BuyBody::from reads. keyType is required and not nullable; the
// other fields may be absent or null.
constexpr std::array kBuyFields{FieldSpec{"keyType", FieldKind::String, true, false}, FieldSpec{"quantity", FieldKind::U32},
                                FieldSpec{"duration", FieldKind::U32}, FieldSpec{"dryRun", FieldKind::Bool}};
constexpr std::array kRenewFields{FieldSpec{"duration", FieldKind::U32}, FieldSpec{"dryRun", FieldKind::Bool}};

struct BuyBody {
    std::string key_type;
    std::uint32_t quantity = 1;
    std::uint32_t duration = 1;
    bool dry_run = false;
    static const RecordSpec& spec() {
        static const RecordSpec s{"BuyBody", kBuyFields};
        return s;
    }
    // An absent or null field keeps its default (1, 1, false). The reader range-checks U32 fields,
    // so the casts keep the value.
    static BuyBody from(std::vector<FieldValue>& f) {
        BuyBody b;
        b.key_type = std::move(f[0].text);
        if (f[1].present()) b.quantity = static_cast<std::uint32_t>(f[1].u64);
        if (f[2].present()) b.duration = static_cast<std::uint32_t>(f[2].u64);
        b.dry_run = f[3].present() && f[3].boolean;
        return b;
    }
};

struct RenewBody {
    std::uint32_t duration = 1;
    bool dry_run = false;
    static const RecordSpec& spec() {
        static const RecordSpec s{"RenewBody", kRenewFields};
        return s;
    }
    // Same scheme as BuyBody::from: index 0 is duration and index 1 is dryRun; absent or null
    // means the default.
    static RenewBody from(std::vector<FieldValue>& f) {
        RenewBody b;
        if (f[0].present()) b.duration = static_cast<std::uint32_t>(f[0].u64);
        b.dry_run = f[1].present() && f[1].boolean;
        return b;
    }
};

// Trims ASCII whitespace and ignores case, so " vip " reads as VIP; any other text gives nullopt.
std::optional<KeyType> read_key_type(std::string_view text) {
    text = trim_ascii(text);
    if (equals_ignoring_ascii_case(text, "NORMAL")) return KeyType::NORMAL;
    if (equals_ignoring_ascii_case(text, "VIP")) return KeyType::VIP;
    if (equals_ignoring_ascii_case(text, "VIP_1H")) return KeyType::VIP_1H;
    return std::nullopt;
}

// VIP_1H durations count hours; every other type counts days.
std::string_view duration_unit(KeyType type) {
    return type == KeyType::VIP_1H ? "hour" : "day";
}

// A missing or non-finite balance becomes JSON null, since JSON cannot hold NaN or infinity.
OrderedJson balance_or_null(std::optional<double> balance) {
    if (!balance || !std::isfinite(*balance)) return nullptr;
    return *balance;
}

Response invalid_duration() {
    return LocalApiError::make(400, "INVALID_DURATION", "duration phải từ 1 đến 365.").into_response();
}

// The price list and the account are awaited together. A pricing failure refuses the quote, while
// an account failure only drops the balance, leaving enoughBalance null.
awaitable<Response> quote_response(const ServerState& state, KeyType type, std::uint32_t quantity, std::uint32_t duration) {
    auto [pricing, account] = co_await (state.backend->pricing() && state.backend->account());
    if (!pricing) co_return std::move(pricing.error()).into_response();
    const std::optional<double> balance =
        account && std::isfinite(account->balance) ? std::optional(account->balance) : std::nullopt;
    auto quote = make_quote(*pricing, type, quantity, duration, balance);
    // make_quote found no usable row for this type, so the upstream price list is treated as
    // unavailable (502).
    if (!quote)
        co_return LocalApiError::make(502, "PRICING_UNAVAILABLE", "Chưa có bảng giá cho loại key này.").into_response();
    co_return json_response(to_json(*quote));
}

} // namespace

awaitable<Response> get_pricing(const ServerState& state, RouteRequest&) {
    auto pricing = co_await state.backend->pricing();
    if (!pricing) co_return std::move(pricing.error()).into_response();
    OrderedJson out = OrderedJson::array();
    for (const auto& item : *pricing)
        out.push_back(pricing_json(item));
    co_return json_response(out);
}

// Validation order is body, keyType, quantity (1..100), then duration (1..365). The dry-run branch
// comes before the permission check, so quotes work while purchases are disabled but still need
// valid values.
awaitable<Response> buy_keys(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<BuyBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    const auto type = read_key_type(body->key_type);
    if (!type)
        co_return LocalApiError::make(400, "INVALID_KEY_TYPE", "keyType phải là NORMAL, VIP hoặc VIP_1H.").into_response();
    if (body->quantity < 1 || body->quantity > 100)
        co_return LocalApiError::make(400, "INVALID_QUANTITY", "quantity phải từ 1 đến 100.").into_response();
    if (body->duration < 1 || body->duration > 365) co_return invalid_duration();
    if (body->dry_run) co_return co_await quote_response(state, *type, body->quantity, body->duration);
    if (!state.backend->purchases_allowed())
        co_return LocalApiError::make(403, "PURCHASE_DISABLED", kPurchaseDisabled).into_response();

    auto bought = co_await state.backend->buy_keys(*type, body->quantity, body->duration);
    if (!bought) co_return std::move(bought.error()).into_response();
    // The money has moved: from here on the request answers 200 whatever the reads give, and
    // counts what the service sold, not what the reads could show.
    OrderedJson keys = OrderedJson::array();
    // Each bought key is read one at a time, and failed reads are skipped. `keys` can therefore be
    // shorter than keyIds, while count stays what the service reported.
    for (auto id : bought->key_ids) {
        auto key = co_await state.backend->get_key(id);
        if (key) keys.push_back(to_json(*key));
    }
    OrderedJson out = OrderedJson::object();
    out["count"] = bought->count;
    out["keyIds"] = bought->key_ids;
    out["keys"] = std::move(keys);
    out["balance"] = balance_or_null(bought->balance);
    co_return json_response(out);
}

// The key's stored type sets both the price and the duration unit. A type string read_key_type
// does not know falls back to NORMAL.
awaitable<Response> renew_key(const ServerState& state, RouteRequest& request) {
    auto id = parse_key_id(*request.id);
    if (!id) co_return std::move(id.error()).into_response();
    auto body = co_await read_json_body<RenewBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    if (body->duration < 1 || body->duration > 365) co_return invalid_duration();
    auto key = co_await state.backend->get_key(*id);
    if (!key) co_return std::move(key.error()).into_response();
    const KeyType type = read_key_type(key->key_type).value_or(KeyType::NORMAL);
    // A renewal quote is always for quantity 1: the one key named in the path.
    if (body->dry_run) co_return co_await quote_response(state, type, 1, body->duration);
    if (!state.backend->purchases_allowed())
        co_return LocalApiError::make(403, "PURCHASE_DISABLED", kPurchaseDisabled).into_response();

    auto renewed = co_await state.backend->renew_key(*id, body->duration);
    if (!renewed) co_return std::move(renewed.error()).into_response();
    OrderedJson out = OrderedJson::object();
    out["id"] = *id;
    out["duration"] = body->duration;
    out["durationUnit"] = duration_unit(type);
    // expiredAt is null when the service returned no expiry.
    out["expiredAt"] =
        renewed->expired_at ? OrderedJson(*renewed->expired_at) : OrderedJson(nullptr);
    out["balance"] = balance_or_null(renewed->balance);
    co_return json_response(out);
}

} // namespace qm::localapi
