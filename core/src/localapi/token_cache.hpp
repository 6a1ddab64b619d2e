#pragma once
// The bearer token as the server sees it: the control side replaces it, the guard copies it once
// per /v1 request, so a new token counts from the next request on.
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qm::localapi {

class TokenCache {
public:
    TokenCache() = default;
    explicit TokenCache(std::string token)
        : token_(std::move(token)) {}

    std::string get() const {
        std::shared_lock lock(mutex_);
        return token_;
    }
    void set(std::string token) {
        std::unique_lock lock(mutex_);
        token_.swap(token);
    }

private:
    mutable std::shared_mutex mutex_;
    std::string token_;
};

} // namespace qm::localapi
