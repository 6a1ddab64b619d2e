#pragma once
// The bearer token as the server sees it: the control side replaces it, the guard reads it once
// per /v1 request, so a new token counts from the next request on. The stored token's digest is
// kept beside it, so a request hashes only the token it presents.
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/sha256.hpp"

namespace qm::localapi {

using TokenDigest = Sha256Digest;

// SHA-256 of the token's bytes.
TokenDigest token_digest(std::string_view token);
// All 32 bytes compared without stopping early.
bool digests_match(const TokenDigest& a, const TokenDigest& b);

class TokenCache {
public:
    TokenCache() = default;
    explicit TokenCache(std::string token) { set(std::move(token)); }

    std::string get() const {
        std::shared_lock lock(mutex_);
        return token_;
    }
    void set(std::string token) {
        const TokenDigest digest = token_digest(token);
        std::unique_lock lock(mutex_);
        token_.swap(token);
        digest_ = digest;
    }
    // token_matches with the stored token: an empty one matches nothing.
    bool matches(std::string_view presented) const {
        const TokenDigest theirs = token_digest(presented);
        std::shared_lock lock(mutex_);
        if (token_.empty()) return false;
        return digests_match(digest_, theirs);
    }

private:
    mutable std::shared_mutex mutex_;
    std::string token_;
    TokenDigest digest_{};
};

} // namespace qm::localapi
