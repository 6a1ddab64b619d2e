#pragma once
// What is kept for a signed-in user: a session token pair or a user API key.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

struct StoredCredentials {
    struct Session {
        std::string access_token;
        std::string refresh_token;
        friend bool operator==(const Session&, const Session&) = default;
    };
    struct ApiKey {
        std::string api_key;
        friend bool operator==(const ApiKey&, const ApiKey&) = default;
    };

    std::variant<Session, ApiKey> value;

    StoredCredentials(Session s)
        : value(std::move(s)) {}
    StoredCredentials(ApiKey k)
        : value(std::move(k)) {}

    const Session* session() const { return std::get_if<Session>(&value); }
    const ApiKey* api_key() const { return std::get_if<ApiKey>(&value); }

    // "session" or "apiKey".
    std::string_view kind() const { return session() ? "session" : "apiKey"; }

    // {"kind":"session","accessToken":..,"refreshToken":..} or {"kind":"apiKey","apiKey":..},
    // compact, members in that order.
    std::string to_stored_text() const;

    // None for anything that is not a well-formed stored form: not JSON, not an object, a
    // missing, repeated or unknown kind, a missing, repeated or non-string field.
    static std::optional<StoredCredentials> from_stored_text(std::string_view text);

    friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

} // namespace qm
