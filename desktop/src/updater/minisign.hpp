#pragma once
// minisign signatures: the public key of our releases, the signature text that comes with each
// release, and the checks that tie a downloaded file to both and to the version it claims.
//
// A signature text has four lines: an untrusted comment; the base64 of the algorithm ("ED": the
// file's BLAKE2b-512 is signed, legacy "Ed": the file itself), the 8-byte key id and the 64-byte
// Ed25519 signature; "trusted comment: " and its text; the base64 of the global signature over
// the 64 signature bytes followed by that text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qm::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Every failure here says what is wrong with the key or signature, for logs.
using SignatureResult = Result<void, Failure>;

// The key file's text: an untrusted-comment line and the base64 key line ("Ed", key id, key).
Result<MinisignKey, Failure> parse_public_key_file(std::string_view text);
// The updater's `pubkey`: that file encoded in base64 once more.
Result<MinisignKey, Failure> parse_public_key(std::string_view pubkey_base64);

// The signature text's four lines (the last line end optional).
Result<MinisignSignature, Failure> parse_signature_text(std::string_view text);
// A manifest's `signature`: that text encoded in base64 once more.
Result<MinisignSignature, Failure> parse_signature(std::string_view signature_base64);

// The one `version:` field of the trusted comment's tab-separated fields.
Result<std::string, Failure> signed_version(const MinisignSignature& signature);

// What can be told without the file: made with our key, for `version`.
SignatureResult check_signature_claims(const MinisignSignature& signature, const MinisignKey& key,
                                       std::string_view version);

// The key id, the file's signature and the global signature over the trusted comment.
SignatureResult verify_minisign(std::span<const std::uint8_t> file,
                                const MinisignSignature& signature, const MinisignKey& key);

// All of the above for a downloaded release: our key, this file, this version.
SignatureResult verify_release(std::span<const std::uint8_t> file,
                               std::string_view signature_base64, const MinisignKey& key,
                               std::string_view version);

std::string key_id_hex(const KeyId& id); // as minisign prints it: upper-case, last byte first

} // namespace qm::updater
