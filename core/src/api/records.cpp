/*
 * Reads the service's JSON replies into the record structs, and writes those records back as
 * ordered JSON. Field helpers throw the file-local Mismatch on a missing or mistyped value.
 * guarded, wrapped around every public reader, turns that into a Parse ApiError made of the
 * invalid-data prefix plus the mismatch text, so the first bad field ends the read. list_of runs
 * an item reader over an array, and one failing element fails the whole list. The writers use opt
 * so that an absent optional member is emitted as JSON null.
 */
#include "api/records.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/utf8.hpp"

namespace qm {
namespace {

// Thrown only inside this file, caught by the public readers.
struct Mismatch {
    // The text after the invalid-data prefix, e.g. "`id`: expected integer, got string".
    std::string what;
};

[[noreturn]] void mismatch(std::string what) {
    throw Mismatch{std::move(what)};
}

// Whatever kind is not matched above is reported as "object".
std::string type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

// A value as an error text shows it: cut short, since the reply may hold anything.
std::string shown(std::string_view text) {
    // A value that fits within the kept prefix is returned unchanged; a longer one is cut and gets
    // an ellipsis.
    constexpr std::size_t kShownCharacters = 48;
    const std::string_view kept = utf8_prefix(text, kShownCharacters);
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "…";
}

// Null for an absent member. Callers run expect_object first, so obj is an object here.
const Json* member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

void expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) mismatch(std::string(what) + ": expected object, got " + type_name(v));
}

// The fallback covers only an absent member. A present member must be a string even when a
// fallback exists, so JSON null fails here, unlike opt_text.
std::string text(const Json& obj, const char* name,
                 std::optional<std::string> fallback = std::nullopt) {
    const Json* v = member(obj, name);
    if (!v) {
        if (fallback) return *fallback;
        mismatch(std::string("missing field `") + name + "`");
    }
    if (!v->is_string())
        mismatch(std::string("`") + name + "`: expected string, got " + type_name(*v));
    return v->get<std::string>();
}

// Absent and null both read as none; a present value of another type still fails.
std::optional<std::string> opt_text(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string())
        mismatch(std::string("`") + name + "`: expected string, got " + type_name(*v));
    return v->get<std::string>();
}

// Signed integers pass through. Unsigned ones pass only up to INT64_MAX, so 9223372036854775808
// fails as out of range. Any float, even 3.0, is reported as "fraction". Every path returns a
// value or throws, which lets integer dereference the result.
std::optional<std::int64_t> integer_value(const Json& v, const char* name) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        mismatch(std::string("`") + name + "`: integer out of range");
    }
    mismatch(std::string("`") + name + "`: expected integer, got " +
             (v.is_number() ? "fraction" : type_name(v)));
}

std::int64_t integer(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v) mismatch(std::string("missing field `") + name + "`");
    return *integer_value(*v, name);
}

// Absent or null reads as none; otherwise the same rules as integer apply.
std::optional<std::int64_t> opt_integer(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || v->is_null()) return std::nullopt;
    return integer_value(*v, name);
}

// The fallback applies only when the member is absent; a null fails.
bool boolean(const Json& obj, const char* name, bool fallback) {
    const Json* v = member(obj, name);
    if (!v) return fallback;
    if (!v->is_boolean())
        mismatch(std::string("`") + name + "`: expected boolean, got " + type_name(*v));
    return v->get<bool>();
}

std::optional<bool> opt_boolean(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean())
        mismatch(std::string("`") + name + "`: expected boolean, got " + type_name(*v));
    return v->get<bool>();
}

// Decimal with optional sign, fraction and exponent; nothing else (no "inf", no hex).
std::optional<double> parse_decimal(std::string_view s) {
    s = utf8_trim(s);
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    // from_chars takes no leading '+', so it is dropped here; "+-5" is refused outright.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    // Only digits, '.', e/E and signs pass, so "inf", "nan" and "0x1A" never reach from_chars.
    for (char c : digits) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '-' || c == '+'))
            return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed: "1.5-2" parses 1.5 and then fails here. Out-of-range or
    // non-finite results are refused too.
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Null reads as 0, and a number as its double. A string is read by parse_decimal, so "12.5" gives
// 12.5. A boolean, array or object fails, showing its shortened dump.
double lenient_value(const Json& v, const char* name) {
    if (v.is_null()) return 0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (auto d = parse_decimal(v.get_ref<const std::string&>())) return *d;
        mismatch(std::string("`") + name + "`: invalid number \"" +
                 shown(v.get_ref<const std::string&>()) + "\"");
    }
    mismatch(std::string("`") + name + "`: expected number, got " + shown(dump_json(v)));
}

// The fallback applies only to an absent member; a present null still reads as 0 through
// lenient_value.
double lenient(const Json& obj, const char* name, std::optional<double> fallback) {
    const Json* v = member(obj, name);
    if (!v) {
        if (fallback) return *fallback;
        mismatch(std::string("missing field `") + name + "`");
    }
    return lenient_value(*v, name);
}

// Never throws: absent, null, booleans, arrays, objects and unreadable strings all give none, so a
// malformed bonusAmount simply drops out.
std::optional<double> opt_lenient(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return parse_decimal(v->get_ref<const std::string&>());
    return std::nullopt;
}

// Only Mismatch is caught; any other exception reaches the caller.
template <class F> auto guarded(F&& f) -> Result<decltype(f()), ApiError> {
    try {
        return f();
    } catch (const Mismatch& m) {
        return std::unexpected(
            ApiError(ApiErrorKind::Parse, std::string(api_messages::kInvalidData) + m.what));
    }
}

// A non-array fails; an empty array gives an empty vector. The first bad element aborts the whole
// list with its own message.
template <class T, class ReadOne> std::vector<T> list_of(const Json& v, ReadOne read_one) {
    if (!v.is_array()) mismatch("expected array, got " + type_name(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v)
        out.push_back(read_one(element));
    return out;
}

// id and proxyKey are required; isActive defaults to false only when absent.
KeyItem key_item(const Json& v) {
    expect_object(v, "key");
    KeyItem k;
    k.id = integer(v, "id");
    k.proxy_key = text(v, "proxyKey");
    k.key_type = opt_text(v, "keyType");
    k.is_active = boolean(v, "isActive", false);
    k.expired_at = opt_text(v, "expiredAt");
    k.created_at = opt_text(v, "createdAt");
    k.note = opt_text(v, "note");
    k.current_proxy = opt_text(v, "currentProxy");
    k.current_province = opt_text(v, "currentProvince");
    k.proxy_expired_at = opt_text(v, "proxyExpiredAt");
    return k;
}

// duration and price are required but may be numbers, numeric strings or null (read as 0); id may
// be missing.
PricingItem pricing_item(const Json& v) {
    expect_object(v, "price");
    PricingItem p;
    p.id = opt_integer(v, "id");
    p.key_type = text(v, "keyType");
    p.duration = lenient(v, "duration", std::nullopt);
    p.price = lenient(v, "price", std::nullopt);
    return p;
}

Province province(const Json& v) {
    expect_object(v, "province");
    return Province{integer(v, "id"), text(v, "name")};
}

// amount is required and read leniently; bonusAmount never fails the record.
DepositItem deposit_item(const Json& v) {
    expect_object(v, "deposit");
    DepositItem d;
    d.id = integer(v, "id");
    d.amount = lenient(v, "amount", std::nullopt);
    d.bonus_amount = opt_lenient(v, "bonusAmount");
    d.deposit_type = opt_text(v, "depositType");
    d.status = opt_text(v, "status");
    d.description = opt_text(v, "description");
    d.created_at = opt_text(v, "createdAt");
    return d;
}

// An empty optional becomes JSON null, a set one its value.
OrderedJson opt(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
template <class T> OrderedJson opt(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

} // namespace

// An empty optional compares unequal to both literals, so it gives NORMAL.
KeyType parse_key_type(const std::optional<std::string>& text) {
    if (text == "VIP") return KeyType::VIP;
    if (text == "VIP_1H") return KeyType::VIP_1H;
    return KeyType::NORMAL;
}

// NORMAL, and any value outside the enum, return "NORMAL".
std::string_view key_type_name(KeyType type) {
    switch (type) {
    case KeyType::VIP:
        return "VIP";
    case KeyType::VIP_1H:
        return "VIP_1H";
    case KeyType::NORMAL:
        break;
    }
    return "NORMAL";
}

Result<KeyItem, ApiError> read_key_item(const Json& value) {
    return guarded([&] { return key_item(value); });
}

Result<std::vector<KeyItem>, ApiError> read_key_list(const Json& value) {
    return guarded([&] { return list_of<KeyItem>(value, key_item); });
}

// Every member is optional, so {} reads as an all-empty ProxyInfo. Only a non-object reply or a
// mistyped present member fails.
Result<ProxyInfo, ApiError> read_proxy_info(const Json& value) {
    return guarded([&] {
        expect_object(value, "proxy");
        ProxyInfo p;
        p.proxy = opt_text(value, "proxy");
        p.vip = opt_boolean(value, "vip");
        p.can_change_at = opt_text(value, "canChangeAt");
        p.province = opt_text(value, "province");
        p.province_id = opt_integer(value, "provinceId");
        p.key_type = opt_text(value, "keyType");
        p.message = opt_text(value, "message");
        return p;
    });
}

// id is required; balance is 0.0 when absent and 0 when null.
Result<UserInfo, ApiError> read_user_info(const Json& value) {
    return guarded([&] {
        expect_object(value, "user");
        UserInfo u;
        u.id = integer(value, "id");
        u.user_name = opt_text(value, "userName");
        u.email = opt_text(value, "email");
        u.show_name = opt_text(value, "showName");
        u.balance = lenient(value, "balance", 0.0);
        u.phone_number = opt_text(value, "phoneNumber");
        u.avatar = opt_text(value, "avatar");
        u.payment_code = opt_text(value, "paymentCode");
        u.created_at = opt_text(value, "createdAt");
        u.api_key = opt_text(value, "apiKey");
        return u;
    });
}

Result<std::vector<PricingItem>, ApiError> read_pricing_list(const Json& value) {
    return guarded([&] { return list_of<PricingItem>(value, pricing_item); });
}

Result<std::vector<Province>, ApiError> read_province_list(const Json& value) {
    return guarded([&] { return list_of<Province>(value, province); });
}

// Absent text members become empty strings, but a present null still fails.
Result<BankInfo, ApiError> read_bank_info(const Json& value) {
    return guarded([&] {
        expect_object(value, "bank info");
        BankInfo b;
        b.bank_name = text(value, "bankName", "");
        b.bank_short_name = text(value, "bankShortName", "");
        b.account_number = text(value, "accountNumber", "");
        b.account_holder = text(value, "accountHolder", "");
        b.is_maintenance = boolean(value, "isMaintenance", false);
        return b;
    });
}

// data must be present and an array; meta is copied as it is, or null when absent.
Result<DepositPage, ApiError> read_deposit_page(const Json& value) {
    return guarded([&] {
        expect_object(value, "page");
        const Json* data = member(value, "data");
        if (!data) mismatch("missing field `data`");
        DepositPage page;
        page.data = list_of<DepositItem>(*data, deposit_item);
        const Json* meta = member(value, "meta");
        page.meta = meta ? *meta : Json(nullptr);
        return page;
    });
}

OrderedJson to_json(const KeyItem& v) {
    return OrderedJson{{"id", v.id},
                {"proxyKey", v.proxy_key},
                {"keyType", opt(v.key_type)},
                {"isActive", v.is_active},
                {"expiredAt", opt(v.expired_at)},
                {"createdAt", opt(v.created_at)},
                {"note", opt(v.note)},
                {"currentProxy", opt(v.current_proxy)},
                {"currentProvince", opt(v.current_province)},
                {"proxyExpiredAt", opt(v.proxy_expired_at)}};
}

OrderedJson to_json(const ProxyInfo& v) {
    return OrderedJson{{"proxy", opt(v.proxy)},
                {"vip", opt(v.vip)},
                {"canChangeAt", opt(v.can_change_at)},
                {"province", opt(v.province)},
                {"provinceId", opt(v.province_id)},
                {"keyType", opt(v.key_type)},
                {"message", opt(v.message)}};
}

OrderedJson to_json(const UserInfo& v) {
    return OrderedJson{{"id", v.id},
                {"userName", opt(v.user_name)},
                {"email", opt(v.email)},
                {"showName", opt(v.show_name)},
                {"balance", v.balance},
                {"phoneNumber", opt(v.phone_number)},
                {"avatar", opt(v.avatar)},
                {"paymentCode", opt(v.payment_code)},
                {"createdAt", opt(v.created_at)}};
}

// An absent id is written as null.
OrderedJson to_json(const PricingItem& v) {
    return OrderedJson{
        {"id", opt(v.id)}, {"keyType", v.key_type}, {"duration", v.duration}, {"price", v.price}};
}

OrderedJson to_json(const Province& v) {
    return OrderedJson{{"id", v.id}, {"name", v.name}};
}

OrderedJson to_json(const BankInfo& v) {
    return OrderedJson{{"bankName", v.bank_name},
                {"bankShortName", v.bank_short_name},
                {"accountNumber", v.account_number},
                {"accountHolder", v.account_holder},
                {"isMaintenance", v.is_maintenance}};
}

OrderedJson to_json(const DepositItem& v) {
    return OrderedJson{{"id", v.id},
                {"amount", v.amount},
                {"bonusAmount", opt(v.bonus_amount)},
                {"depositType", opt(v.deposit_type)},
                {"status", opt(v.status)},
                {"description", opt(v.description)},
                {"createdAt", opt(v.created_at)}};
}

OrderedJson to_json(const DepositPage& v) {
    // Starts as an array, so an empty page writes "data": [] rather than null.
    OrderedJson data = OrderedJson::array();
    for (const auto& d : v.data)
        data.push_back(to_json(d));
    return OrderedJson{{"data", std::move(data)}, {"meta", v.meta}};
}

} // namespace qm
