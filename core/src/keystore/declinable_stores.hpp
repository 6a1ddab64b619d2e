#pragma once
// The keychain's two stores for one run, for as long as the person lets the keychain keep them.
// A write whose prompt the person declined (a locked keyring left shut, a new keyring not made)
// moves both stores into memory for the rest of the run, as a start-up without a keychain does:
// the write then holds in memory, and the keyring is not asked again in this run for what the
// program does by itself. A sign-out and a new local API token are the person's own acts, and ask
// once each all the same: what they leave in the keychain is recorded as replaced, so that no
// later start takes it back, and deleted by the first read of the keychain that needs no prompt. A
// write replaces the entry in every keyring that holds it, as far as that needs no prompt; what
// stays elsewhere is recorded as replaced too. A run whose start could not read the keychain (the
// person declined its prompt, or none answered) starts in memory, knowing nothing of what the
// keychain holds; one that read the session but not the token keeps the token alone in memory (the
// whole run, when the person declined the token's prompt and no session was stored).
#include <memory>
#include <optional>

#include "keystore/keychain_store.hpp"
#include "keystore/keystore.hpp"
#include "keystore/replaced_secrets.hpp"

namespace qm {

class DeclinableShared;

struct DeclinableStores {
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<DeclinableShared> shared;

    // The session the start takes of what its probe read from the keychain: not one the person
    // took back earlier. Once the probe has read the keychain, what they took back is deleted from
    // it where that needs no prompt, and a newer session another keyring holds may be the one
    // taken.
    std::optional<StoredCredentials> usable(std::optional<StoredCredentials> probed) const;
};

// The stores for a run, from what the start-up's probe read: an entry it did not read is not
// known to the run until a read of it works. Never read is not read and empty: a new token would
// then record nothing of the old one, which a later start would take back.
DeclinableStores make_declinable_stores(const KeychainProbe& start,
                                        std::shared_ptr<ReplacedSecrets> replaced);

} // namespace qm
