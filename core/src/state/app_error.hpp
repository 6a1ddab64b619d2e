#pragma once
// The error of every state operation and every command, as the page receives it.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/json.hpp"

namespace qm {

struct ApiError;
struct SysProxyError;

struct AppError {
    std::string kind;    // camelCase word: what failed
    std::string message; // Vietnamese text for the user
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> code;
    // A purchase or renewal the service may have made, though it did not say so and its key
    // list could not tell: the rest is what answered in the service's place.
    bool unsure = false;

    AppError(std::string kind_, std::string message_)
        : kind(std::move(kind_))
        , message(std::move(message_)) {}
    template <class Arg, class... Args>
    AppError(std::string kind_, fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args)
        : kind(std::move(kind_))
        , message(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)) {}

    // Same kind name, message, status, code and retry time; `can_change_at` is left behind.
    static AppError from(const ApiError& error);
    // "unsupported", "needsHelper", or "systemProxy"; the message is the error's display text.
    static AppError from(const SysProxyError& error);

    const std::string& display() const { return message; }

    friend bool operator==(const AppError&, const AppError&) = default;
};

// {"kind", "message", "status", "retryAfter", "code"}: all five always, null for none.
OrderedJson to_json(const AppError& error);

} // namespace qm
