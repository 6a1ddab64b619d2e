// Top-up details with the transfer QR, the deposit history, provinces and gift codes.
#include <array>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "api/qr_image.hpp"
#include "localapi/request_reading.hpp"
#include "localapi/routes.hpp"
#include "localapi/topup.hpp"
#include "util/ascii.hpp"

namespace qm::localapi {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// These are the bounds of the amount query. A given amount outside [5000, 1000000000] gets
// INVALID_AMOUNT, while an absent amount is allowed.
constexpr std::uint64_t kMinTopup = 5000;
constexpr std::uint64_t kMaxTopup = 1'000'000'000;

// There is one string field, "code", and GiftBody::from moves f[0].text out, which relies on that
// single position.
constexpr std::array kGiftFields{FieldSpec{"code", FieldKind::String, true, false}};

struct GiftBody {
    std::string code;
    static const RecordSpec& spec() {
        static const RecordSpec s{"GiftBody", kGiftFields};
        return s;
    }
    static GiftBody from(std::vector<FieldValue>& f) { return {std::move(f[0].text)}; }
};

// ASCII letters, digits and `kept` stay; a space becomes '+' when `space_as_plus`; every other
// byte is percent-encoded.
std::string percent_encode(std::string_view text, std::string_view kept, bool space_as_plus) {
    // Each byte is split into two nibbles, and each nibble indexes this table: a space without
    // space_as_plus gives "%20", and 0xC3 gives "%C3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The cast to unsigned char makes bytes above 0x7F shift to nibble values 12 to 15 instead
        // of using a negative char.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            kept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else if (space_as_plus && b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

} // namespace

std::string form_urlencode(std::string_view text) {
    // Letters, digits and "*-._" stay and a space becomes '+': "Goi DV" gives "Goi+DV", and "a&b"
    // gives "a%26b".
    return percent_encode(text, "*-._", true);
}

std::optional<std::string> build_qr_url(const BankInfo& bank, std::uint64_t amount, std::string_view transfer_content) {
    // If either part were empty, the image path would lack a bank or an account, so no address is
    // built.
    if (bank.bank_short_name.empty() || bank.account_number.empty()) return std::nullopt;
    std::string bank_code(bank.bank_short_name);
    // The bank code is lowercased before encoding, but the account number is encoded as given.
    for (char& c : bank_code)
        c = ascii_lower(c);
    // Encoded, neither can end or leave the path segment, and every byte has a spelling, so the
    // address always parses.
    return fmt::format("{}/image/{}-{}-compact2.png?amount={}&addInfo={}&accountName={}", kQrImageOrigin,
                       percent_encode(bank_code, "-._~", false), percent_encode(bank.account_number, "-._~", false), amount,
                       form_urlencode(transfer_content), form_urlencode(bank.account_holder));
}

awaitable<Response> get_topup(const ServerState& state, RouteRequest& request) {
    static constexpr std::array<std::string_view, 1> kNames{"amount"};
    auto pairs = read_query_pairs(request.query, kNames);
    if (!pairs) co_return std::move(pairs.error()).into_response();
    std::optional<std::uint64_t> amount;
    for (const auto& [_, value] : *pairs) {
        // Each occurrence replaces the one before, so "amount=6000&amount=7000" keeps 7000; a
        // value that is not a number ends the request with the query error.
        auto n = query_unsigned(value, UINT64_MAX);
        if (!n) co_return std::move(n.error()).into_response();
        amount = *n;
    }
    // amount=4999 gives 400 here. With no amount the check is skipped, and no QR is built either.
    if (amount && (*amount < kMinTopup || *amount > kMaxTopup))
        co_return LocalApiError::make(400, "INVALID_AMOUNT", "amount tối thiểu 5000đ.").into_response();

    // The && operator runs both backend calls concurrently and waits for both; the bank error is
    // checked before the account error.
    auto [bank, account] = co_await (state.backend->bank_info() && state.backend->account());
    if (!bank) co_return std::move(bank.error()).into_response();
    if (!account) co_return std::move(account.error()).into_response();
    std::optional<std::string> content;
    // The transfer content needs a non-empty payment code. Without one there is no content, so no
    // QR.
    if (account->payment_code && !account->payment_code->empty())
        content = "Mua Goi DV QUILLMARK " + *account->payment_code;
    std::optional<std::string> qr;
    // A QR needs an amount, the content and a bank that is not under maintenance. Even then
    // build_qr_url may give nothing, which is written as null.
    if (amount && content && !bank->is_maintenance) qr = build_qr_url(*bank, *amount, *content);

    OrderedJson out = OrderedJson::object();
    out["bankName"] = bank->bank_name;
    out["bankShortName"] = bank->bank_short_name;
    out["accountNumber"] = bank->account_number;
    out["accountHolder"] = bank->account_holder;
    out["isMaintenance"] = bank->is_maintenance;
    // or_null writes JSON null for an absent optional, so each of these keys is present in every
    // reply.
    out["transferContent"] = or_null(content);
    out["minAmount"] = kMinTopup;
    out["amount"] = or_null(amount);
    out["qrUrl"] = or_null(qr);
    out["balance"] = account->balance;
    co_return json_response(out);
}

awaitable<Response> list_deposits(const ServerState& state, RouteRequest& request) {
    static constexpr std::array<std::string_view, 2> kNames{"page", "limit"};
    auto pairs = read_query_pairs(request.query, kNames);
    if (!pairs) co_return std::move(pairs.error()).into_response();
    std::uint64_t page = 1;
    std::uint64_t limit = 20;
    for (const auto& [name, value] : *pairs) {
        // The parser caps page and limit at UINT32_MAX, so the casts in the backend call cannot
        // truncate.
        auto n = query_unsigned(value, UINT32_MAX);
        if (!n) co_return std::move(n.error()).into_response();
        (name == "page" ? page : limit) = *n;
    }
    // Zero becomes 1 for both values, and limit is clamped to 100: limit=500 gives 100, and
    // limit=0 gives 1.
    page = std::max<std::uint64_t>(page, 1);
    limit = std::clamp<std::uint64_t>(limit, 1, 100);
    auto deposits = co_await state.backend->deposits(static_cast<std::uint32_t>(page), static_cast<std::uint32_t>(limit));
    if (!deposits) co_return std::move(deposits.error()).into_response();
    OrderedJson data = OrderedJson::array();
    for (const auto& item : deposits->data)
        data.push_back(deposit_json(item));
    // `meta` is the service's object, written with its members in byte order.
    co_return text_response(fmt::format(R"({{"data":{},"meta":{}}})", dump_json(data), dump_json(deposits->meta)),
                            "application/json");
}

awaitable<Response> list_provinces(const ServerState& state, RouteRequest&) {
    auto provinces = co_await state.backend->provinces();
    if (!provinces) co_return std::move(provinces.error()).into_response();
    OrderedJson out = OrderedJson::array();
    for (const auto& p : *provinces)
        out.push_back(province_json(p));
    co_return json_response(out);
}

awaitable<Response> redeem_gift_code(const ServerState& state, RouteRequest& request) {
    auto body = co_await read_json_body<GiftBody>(request);
    if (!body) co_return std::move(body.error()).into_response();
    // Unicode whitespace is trimmed before the length check. size() counts the bytes of the
    // trimmed code, so 64 is a byte limit.
    auto [code, chars] = trim_unicode_space(body->code);
    if (code.empty() || code.size() > 64)
        co_return LocalApiError::make(400, "INVALID_CODE", "Gift code không hợp lệ.").into_response();
    auto reply = co_await state.backend->redeem_gift(std::move(code));
    if (!reply) co_return std::move(reply.error()).into_response();
    // The account is fetched after the redeem so the balance reflects it. A failure here does not
    // fail the request; it only makes balance null.
    auto account = co_await state.backend->account();
    // A reply that is not an object is wrapped as {"result": reply}, so the balance key can be
    // added to it.
    Json out = reply->is_object() ? std::move(*reply) : Json{{"result", std::move(*reply)}};
    // A NaN or infinite balance is written as null, the same as a failed account call.
    out["balance"] = account && std::isfinite(account->balance) ? Json(account->balance) : Json(nullptr);
    co_return json_response(out);
}

} // namespace qm::localapi
