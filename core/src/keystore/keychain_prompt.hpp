#pragma once
// One keychain call, made on a thread of its own, and the keyring's prompt it may open: asking the
// person, waiting for them, cancelling a call the service does not answer, and withdrawing what
// is left at exit. For the keystore's own files.
#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keystore/keychain_store.hpp"

namespace qm::keychain_detail {

class Call;

// The making thread's connection to the Secret Service, whose prompts move the call's limit.
class Connection {
public:
    explicit Connection(std::shared_ptr<Call> call);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<SecretService*, KeystoreError> open();
    GCancellable* cancellable() const;
    // Takes the error; a cancelled call says why it was cancelled instead.
    KeystoreError error_of(GError* error);
    bool cancelled();
    bool dismissed();
    // What the call did instead of its errand, for the log.
    void gave_way(std::string why);

private:
    std::shared_ptr<Call> call_;
    SecretService* service_ = nullptr;
};

// Makes the call on a thread of its own and waits for it: none once the call has finished, else
// why the caller left it. `body` answers its own failure (none: it worked), for the log of a call
// whose caller left. A `lasting` call goes on once the person answers after its caller left.
std::optional<KeystoreError>
run_call(KeychainLimits limits, std::string what, bool lasting,
         std::function<std::optional<KeystoreError>(Connection&)> body);

// The body gets copies of what it needs: a call left to the person outlives its caller.
template <class T>
Result<T, KeystoreError> call_keychain(KeychainLimits limits, std::string what,
                                       std::function<Result<T, KeystoreError>(Connection&)> body,
                                       bool lasting = false) {
    auto outcome = std::make_shared<std::optional<Result<T, KeystoreError>>>();
    auto left = run_call(
        limits, std::move(what), lasting,
        [outcome, body = std::move(body)](Connection& connection) -> std::optional<KeystoreError> {
            *outcome = body(connection);
            if (**outcome) return std::nullopt;
            return (*outcome)->error();
        });
    if (left) return std::unexpected(std::move(*left));
    return std::move(**outcome);
}

} // namespace qm::keychain_detail
