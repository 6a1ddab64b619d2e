/*
 * Checks how AppError is built from an ApiError, from a SysProxyError, and directly from a kind
 * and a message or format string, and how to_json with dump_json renders it. The ApiError cases
 * pair each kind with the kind text it must produce and set every optional field, then a bare
 * error shows unset fields rendered as null. The SysProxyError cases map Io, Apply and Helper to
 * one shared kind and take the message from display().
 */
#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "state/app_error.hpp"
#include "sysproxy/sys_proxy_error.hpp"

namespace qm {
namespace {

// can_change_at is set on the ApiError but is neither checked on the AppError nor present in the
// expected JSON; that is the time the test name says is dropped.
TEST(AppError, FromApiErrorKeepsEverythingButTheChangeTime) {
    const std::vector<std::pair<ApiErrorKind, const char*>> kinds = {
        {ApiErrorKind::Network, "network"},
        {ApiErrorKind::Http, "http"},
        {ApiErrorKind::Unauthorized, "unauthorized"},
        {ApiErrorKind::SessionExpired, "sessionExpired"},
        {ApiErrorKind::NotLoggedIn, "notLoggedIn"},
        {ApiErrorKind::Blocked, "blocked"},
        {ApiErrorKind::RateLimited, "rateLimited"},
        {ApiErrorKind::InsufficientBalance, "insufficientBalance"},
        {ApiErrorKind::Parse, "parse"},
    };
    for (const auto& [kind, name] : kinds) {
        ApiError e(kind, "Thông báo lỗi");
        e.status = 429;
        e.retry_after = 17;
        e.code = "SOME_CODE";
        e.can_change_at = "2026-12-14T12:00:00Z";
        const AppError a = AppError::from(e);
        EXPECT_EQ(a.kind, name);
        EXPECT_EQ(a.message, "Thông báo lỗi");
        EXPECT_EQ(a.status, 429);
        EXPECT_EQ(a.retry_after, 17u);
        EXPECT_EQ(a.code, "SOME_CODE");
        // The JSON keys come out in the order kind, message, status, retryAfter, code, with
        // retry_after written as retryAfter.
        EXPECT_EQ(
            dump_json(to_json(a)),
            std::string(R"({"kind":")") + name +
                R"(","message":"Thông báo lỗi","status":429,"retryAfter":17,"code":"SOME_CODE"})");
    }
    // Absent values stay absent.
    const AppError bare = AppError::from(ApiError(ApiErrorKind::Network, "x"));
    EXPECT_EQ(dump_json(to_json(bare)),
              R"({"kind":"network","message":"x","status":null,"retryAfter":null,"code":null})");
}

TEST(AppError, FromSysProxyError) {
    using K = SysProxyError::Kind;
    const std::vector<std::pair<SysProxyError, const char*>> cases = {
        {{K::Io, "disk full"}, "systemProxy"},   {{K::Apply, "refused"}, "systemProxy"},
        {{K::Helper, "crashed"}, "systemProxy"}, {{K::Unsupported, "no schema"}, "unsupported"},
        {{K::NeedsHelper, ""}, "needsHelper"},
    };
    for (const auto& [error, kind] : cases) {
        const AppError a = AppError::from(error);
        EXPECT_EQ(a.kind, kind);
        EXPECT_EQ(a.message, error.display());
        // A proxy error leaves status, retry_after and code all unset.
        EXPECT_FALSE(a.status || a.retry_after || a.code);
    }
    // Pins the display() text of Apply, which puts a fixed prefix before the detail.
    EXPECT_EQ(AppError::from(SysProxyError{K::Apply, "refused"}).message,
              "lỗi đặt proxy hệ thống: refused");
}

TEST(AppError, BuiltFromAMessageOrAFormat) {
    const AppError plain("notFound", "Không tìm thấy key này trong tài khoản.");
    EXPECT_EQ(
        dump_json(to_json(plain)),
        R"({"kind":"notFound","message":"Không tìm thấy key này trong tài khoản.","status":null,"retryAfter":null,"code":null})");
    // The trailing argument fills the {} placeholder, so 21001 lands in the message.
    const AppError formatted("port", "Cổng {} đang bận.", 21001);
    EXPECT_EQ(formatted.message, "Cổng 21001 đang bận.");
}

} // namespace
} // namespace qm
