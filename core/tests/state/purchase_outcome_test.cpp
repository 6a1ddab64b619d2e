/*
 * Table-driven checks of how a failed charge is judged. `outcome_unknown` and `may_have_charged`
 * classify the error alone. `check_purchase` and `check_renewal` then combine that error with the
 * account's key lists from before and after the request to reach a `ChargeVerdict`.
 */
#include <gtest/gtest.h>

#include "state/purchase_outcome.hpp"

namespace qm {
namespace {

// Builds an error with an optional HTTP status and service error code, the two fields the cases
// vary besides kind and message.
AppError error(const char* kind, const char* message, std::optional<std::uint16_t> status = std::nullopt,
               std::optional<std::string> code = std::nullopt) {
    AppError e(kind, message);
    e.status = status;
    e.code = std::move(code);
    return e;
}

// Whether the service may have acted on a charge that failed: whatever answered in its place (no
// answer, a gateway's page, a success that does not read) leaves it open; its own refusal does
// not, though its own 5xx is still looked for in the key list.
TEST(PurchaseOutcome, WhatAnsweredInTheServicesPlace) {
    const char* trouble = "Máy chủ đang gặp sự cố, vui lòng thử lại sau.";
    // `unknown` is the expected `outcome_unknown`, and `looked_for` the expected
    // `may_have_charged`. In the cases, an error that leaves the outcome unknown is always also
    // looked for in the key list.
    const struct {
        const char* name;
        AppError error;
        bool unknown;
        bool looked_for;
    } cases[] = {
        {"no answer in time", error("network", "Máy chủ phản hồi quá lâu. Kiểm tra mạng và thử lại."), true, true},
        {"a success answer that does not read", error("parse", "Phản hồi từ máy chủ không hợp lệ."), true, true},
        {"a web page in place of a success answer", error("blocked", "Máy chủ trả về trang web thay vì dữ liệu."),
         true, true},
        {"a gateway's 502 page", error("http", trouble, 502), true, true},
        {"a gateway's 504 page", error("http", trouble, 504), true, true},
        {"a 502 that even reads like the service's", error("http", "Bad Gateway", 502), true, true},
        {"a 500 without the service's body", error("http", trouble, 500), true, true},
        {"a 404 page of some other server", error("http", "Không tìm thấy dữ liệu.", 404), true, true},
        {"a 413 page of some other server", error("http", "Lỗi 413", 413), true, true},
        {"the service's own 500", error("http", "Lỗi hệ thống, vui lòng thử lại sau.", 500), false, true},
        {"the service's body with a code but no message", error("http", trouble, 500, "INTERNAL"), false, true},
        {"the service's own 400 with its code", error("http", "Thời hạn không hợp lệ.", 400, "INVALID_DURATION"),
         false, false},
        {"short of money", error("insufficientBalance", "Số dư không đủ.", 400), false, false},
        {"too fast", error("rateLimited", "Bạn thao tác quá nhanh, vui lòng đợi.", 429), false, false},
        {"an anti-bot page in front of the service", error("blocked", "Kết nối tới Quillmark đang bị chặn.", 503),
         false, true},
        {"refused before sending", error("notLoggedIn", "Bạn cần đăng nhập."), false, false},
    };
    // `SCOPED_TRACE` adds the case name to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_unknown(c.error), c.unknown);
        EXPECT_EQ(may_have_charged(c.error), c.looked_for);
    }
}

// A listed key with only id, type and expiry set. These are the fields the verdicts compare.
KeyItem listed(std::int64_t id, std::string type = "NORMAL", std::string expiry = "2027-01-01T00:00:00Z") {
    KeyItem key;
    key.id = id;
    key.key_type = std::move(type);
    key.expired_at = std::move(expiry);
    return key;
}

// The verdict of the key lists, for an answer lost (`lost`) and for the service's own 500.
TEST(PurchaseOutcome, WhatTheKeyListsTell) {
    const AppError lost = error("network", "Máy chủ phản hồi quá lâu.");
    const AppError own_500 = error("http", "Hệ thống đang bảo trì.", 500);
    // Each `AccountKeys` pairs an optional account id with an optional key list. `nullopt` in
    // either place means that part could not be read.
    const AccountKeys before{1001, std::vector{listed(1), listed(2, "VIP")}};
    const AccountKeys unread{1001, std::nullopt};
    const AccountKeys unknown_account{std::nullopt, std::vector{listed(1), listed(2, "VIP"), listed(3)}};
    const AccountKeys one_new{1001, std::vector{listed(1), listed(2, "VIP"), listed(3)}};
    const AccountKeys one_new_of_another_type{1001, std::vector{listed(1), listed(2, "VIP"), listed(4, "VIP")}};
    // Read as the rest of the client reads a key's type: an unknown spelling is a NORMAL key.
    const AccountKeys one_new_spelled_otherwise{1001, std::vector{listed(1), listed(2, "VIP"), listed(3, "normal")}};
    const AccountKeys two_new{1001, std::vector{listed(1), listed(2, "VIP"), listed(3), listed(5)}};
    const AccountKeys another_account{2002, std::vector{listed(1), listed(2, "VIP"), listed(3)}};
    // Rows hold references to the named lists above, which outlive both loops.
    struct Row {
        const char* name;
        const AppError& error;
        const AccountKeys& before;
        const AccountKeys& after;
        ChargeVerdict verdict;
    };
    // A new key of the ordered type counts as made even after a lost answer. An unchanged list is
    // `NotMade` only after the service's own 500. Surplus keys, unread lists or a different or
    // unknown account give `Unknown`.
    const Row purchases[] = {
        {"one new key, as ordered", lost, before, one_new, ChargeVerdict::Made},
        {"nothing new after the service's own 500", own_500, before, before, ChargeVerdict::NotMade},
        {"nothing new after a lost answer", lost, before, before, ChargeVerdict::Unknown},
        {"one new key, its type spelled otherwise", own_500, before, one_new_spelled_otherwise,
         ChargeVerdict::Made},
        {"a new key of another type only", own_500, before, one_new_of_another_type, ChargeVerdict::NotMade},
        {"more new keys than ordered", own_500, before, two_new, ChargeVerdict::Unknown},
        {"the list after did not load", own_500, before, unread, ChargeVerdict::Unknown},
        {"the list before did not load", own_500, unread, one_new, ChargeVerdict::Unknown},
        {"the list after is another account's", own_500, before, another_account, ChargeVerdict::Unknown},
        {"the account after could not be told", own_500, before, unknown_account, ChargeVerdict::Unknown},
    };
    for (const auto& c : purchases) {
        SCOPED_TRACE(c.name);
        // 1001 is the account both lists must belong to. `"NORMAL"` and 1 are the type and number
        // of keys looked for.
        EXPECT_EQ(check_purchase(c.error, 1001, c.before, c.after, "NORMAL", 1).verdict, c.verdict);
    }

    // Key 1's expiry is one month later than in `before`. Only that change marks the renewal as
    // made.
    const AccountKeys renewed{1001, std::vector{listed(1, "NORMAL", "2027-02-01T00:00:00Z"), listed(2, "VIP")}};
    const AccountKeys gone{1001, std::vector{listed(2, "VIP")}};
    const Row renewals[] = {
        {"a later expiry", lost, before, renewed, ChargeVerdict::Made},
        {"the same expiry after the service's own 500", own_500, before, before, ChargeVerdict::NotMade},
        {"the same expiry after a lost answer", lost, before, before, ChargeVerdict::Unknown},
        {"the key gone from the list", own_500, before, gone, ChargeVerdict::Unknown},
        {"the list before did not load", own_500, unread, renewed, ChargeVerdict::Unknown},
        {"the list after is another account's", own_500, before, another_account, ChargeVerdict::Unknown},
    };
    for (const auto& c : renewals) {
        SCOPED_TRACE(c.name);
        // The renewal is judged on key 1 alone. Key 1 missing from `after` gives `Unknown`, not
        // `NotMade`.
        EXPECT_EQ(check_renewal(c.error, 1001, c.before, c.after, 1).verdict, c.verdict);
    }
}

} // namespace
} // namespace qm
