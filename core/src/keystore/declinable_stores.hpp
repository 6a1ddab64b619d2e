#pragma once
// The keychain's two stores for one run, for as long as the person lets the keychain keep them.
// A write whose prompt the person declined (a locked keyring left shut, a new keyring not made)
// moves both stores into memory for the rest of the run, as a start-up without a keychain does:
// the write then holds in memory, and the keyring is not asked again in this run.
#include <memory>

#include "keystore/keystore.hpp"

namespace qm {

struct DeclinableStores {
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<SecretStore> secrets;
};

DeclinableStores make_declinable_stores(std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<SecretStore> secrets);

} // namespace qm
