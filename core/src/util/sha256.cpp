#include "util/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qm {

Sha256Digest sha256_of(std::string_view bytes) {
    // Fetched once: a fetch per digest costs more than the digest of a short text.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Sha256Digest digest{};
    if (!sha256 || !EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, sha256, nullptr))
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

} // namespace qm
