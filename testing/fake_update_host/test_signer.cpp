/*
 * Makes minisign-style signatures with an Ed25519 key generated through OpenSSL when the signer is
 * built. Key wraps the OpenSSL key and yields 64-byte signatures. sign builds the signature line
 * from a two-byte algorithm tag, the 8-byte key id and the signature, then a global signature over
 * that signature plus the trusted comment. public_key_file lays out the key the same way, with
 * "Ed", the id and the 32-byte public key.
 */
#include "test_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

#include "util/base64.hpp"

namespace qm::testing {
namespace {

// A view of the string's bytes without a copy; it is valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the bytes last to first in upper-case hex: id bytes 01 02 … 08 give "0807060504030201".
std::string hex_id(const TestSigner::KeyId& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(kHex[*it >> 4]);
        out.push_back(kHex[*it & 15]);
    }
    return out;
}

} // namespace

struct TestSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }

    // With no digest given, EVP_DigestSign signs the message in one shot, as Ed25519 requires; any
    // failure, or a size other than 64, throws.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<std::uint8_t> out(64);
        std::size_t size = out.size();
        const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                        EVP_DigestSign(ctx, out.data(), &size, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok || size != 64) throw std::runtime_error("Ed25519 signing failed");
        return out;
    }
};

std::string SignatureText::text() const {
    return "untrusted comment: " + untrusted_comment + "\n" + signature_line + "\n" +
           "trusted comment: " + trusted_comment + "\n" + global_line + "\n";
}

std::string SignatureText::base64() const {
    return base64_encode(bytes_of(text()));
}

// Delegates with a random 8-byte key id.
TestSigner::TestSigner()
    : TestSigner([] {
        KeyId id{};
        RAND_bytes(id.data(), static_cast<int>(id.size()));
        return id;
    }()) {}

TestSigner::TestSigner(KeyId key_id)
    : key_id_(key_id)
    , key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_->pkey) throw std::runtime_error("Ed25519 key generation failed");
}

TestSigner::~TestSigner() = default;
TestSigner::TestSigner(TestSigner&&) noexcept = default;
TestSigner& TestSigner::operator=(TestSigner&&) noexcept = default;

// The decoded key is 42 bytes: 2 for "Ed", 8 for the id and 32 for the public key.
std::string TestSigner::public_key_file() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    std::array<std::uint8_t, 32> pk{};
    std::size_t size = pk.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, pk.data(), &size);
    raw.insert(raw.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key " + hex_id(key_id_) + "\n" +
           base64_encode(raw) + "\n";
}

std::string TestSigner::pubkey_base64() const {
    return base64_encode(bytes_of(public_key_file()));
}

SignatureText TestSigner::sign(std::span<const std::uint8_t> file, std::string trusted_comment,
                               bool prehashed) const {
    std::vector<std::uint8_t> signature;
    // Prehashed signs the BLAKE2b-512 digest of the file and tags the line "ED"; otherwise the
    // file itself is signed, tagged "Ed".
    if (prehashed) {
        std::array<std::uint8_t, 64> digest{};
        unsigned int size = 0;
        EVP_Digest(file.data(), file.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
        signature = key_->sign(digest);
    } else {
        signature = key_->sign(file);
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    SignatureText out;
    out.signature_line = base64_encode(line);
    out.trusted_comment = std::move(trusted_comment);
    out.global_line = global_line_for(out, out.trusted_comment);
    return out;
}

SignatureText TestSigner::sign(std::string_view file, std::string trusted_comment,
                               bool prehashed) const {
    return sign(bytes_of(file), std::move(trusted_comment), prehashed);
}

// Only the version varies; the timestamp and file name in the comment are fixed.
std::string TestSigner::sign_release(std::string_view file, std::string_view version) const {
    return sign(file, "timestamp:1765700000\tfile:quillmark\tversion:" + std::string(version))
        .base64();
}

std::string TestSigner::global_line_for(const SignatureText& signature,
                                        std::string_view comment) const {
    auto line = base64_decode(signature.signature_line);
    // 74 bytes are 2 for the tag, 8 for the id and 64 for the signature. Skipping the first 10
    // bytes leaves the signature, to which the comment is appended, so a test can sign a comment
    // other than the one shown.
    if (!line || line->size() != 74) throw std::runtime_error("not a signature line");
    std::vector<std::uint8_t> message(line->begin() + 10, line->end());
    auto c = bytes_of(comment);
    message.insert(message.end(), c.begin(), c.end());
    return base64_encode(key_->sign(message));
}

} // namespace qm::testing
