/*
 * Parses minisign public keys and signatures, both as plain text and wrapped once more in base64,
 * and checks them with OpenSSL's Ed25519 and BLAKE2b-512. `verify_release` chains the steps in
 * order. It parses the signature, compares key ids, and checks the file signature over the file or
 * its digest. It then checks the global signature over the signature bytes plus the trusted
 * comment. Only after that does it require the comment's single `version:` field to equal the
 * expected version, so the version is read from text the key has already vouched for.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <vector>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace qm::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their ends; a last line end is optional, a CR before it is not accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // Only one final newline is dropped, so "a\nb\n" gives two lines. "a\nb\n\n" gives a third,
    // empty line, which then fails the callers' line-count checks.
    if (text.ends_with('\n')) text.remove_suffix(1);
    for (;;) {
        auto nl = text.find('\n');
        // With `npos`, `substr` takes the rest of the text as the last line.
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

// A view over the string's own bytes with no copy, valid only while `s` lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
    // The `unique_ptr` deleters free the key and context on every return path. A null key from the
    // raw import counts as a failed verification.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 here is one-shot: no digest is named at init, and the whole message goes to
    // `EVP_DigestVerify` in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only a return of 1 means valid. Both 0 (mismatch) and negative errors give false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int size = 0;
    // The length check means that any digest size other than 64 bytes counts as failure.
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
        size != out.size())
        return std::nullopt;
    return out;
}

// The base64 layer must decode to valid UTF-8 before the text is split into lines.
Result<std::string, Failure> decode_text(std::string_view base64, std::string_view what) {
    auto decoded = base64_decode(base64);
    if (!decoded) return fail(std::string(what) + " is not valid base64");
    std::string text(decoded->begin(), decoded->end());
    if (!utf8_valid(text)) return fail(std::string(what) + " is not valid text");
    return text;
}

} // namespace

// Walks the bytes from last to first, two upper-case nibbles each. The id 01 02 03 04 05 06 07 08
// becomes "0807060504030201".
std::string key_id_hex(const KeyId& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(kHex[*it >> 4]);
        out.push_back(kHex[*it & 15]);
    }
    return out;
}

Result<MinisignKey, Failure> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 2) return fail("public key file must have two lines");
    if (!lines[0].starts_with(kUntrusted)) return fail("public key file lacks its comment line");
    auto raw = base64_decode(lines[1]);
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
    if (!raw || raw->size() != 2 + 8 + 32) return fail("public key line is not a minisign key");
    // Keys accept only "Ed"; the "ED" and "Ed" distinction applies only to signatures.
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("public key is not an Ed25519 key");
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

Result<MinisignKey, Failure> parse_public_key(std::string_view pubkey_base64) {
    auto text = decode_text(pubkey_base64, "public key");
    if (!text) return std::unexpected(text.error());
    return parse_public_key_file(*text);
}

Result<MinisignSignature, Failure> parse_signature_text(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4) return fail("signature must have four lines");
    if (!lines[0].starts_with(kUntrusted)) return fail("signature lacks its untrusted comment");
    auto raw = base64_decode(lines[1]);
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 2 + 8 + 64) return fail("signature line is malformed");
    MinisignSignature sig;
    // "ED" marks a signature over the BLAKE2b-512 digest, "Ed" one over the raw file, and any
    // other pair is refused.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return fail("unknown signature algorithm");
    }
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    if (!lines[2].starts_with(kTrusted)) return fail("signature lacks its trusted comment");
    // The text after the prefix is kept byte for byte, because the global signature is checked
    // over exactly these bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    // The global signature line carries no algorithm or key id header, only the 64 raw bytes.
    if (!global || global->size() != 64) return fail("global signature is malformed");
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

Result<MinisignSignature, Failure> parse_signature(std::string_view signature_base64) {
    auto text = decode_text(signature_base64, "signature");
    if (!text) return std::unexpected(text.error());
    return parse_signature_text(*text);
}

// Splits on tabs. "timestamp:1\tfile:x\tversion:1.2.3" yields "1.2.3"; two `version:` fields fail,
// and "version:" alone yields an empty string.
Result<std::string, Failure> signed_version(const MinisignSignature& signature) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string> found;
    std::string_view rest = signature.trusted_comment;
    for (;;) {
        auto tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        if (field.starts_with(kField)) {
            if (found) return fail("signature states more than one version");
            found = std::string(field.substr(kField.size()));
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (!found) return fail("signature does not state the version it was signed for");
    return *found;
}

SignatureResult check_signature_claims(const MinisignSignature& signature, const MinisignKey& key,
                                       std::string_view version) {
    if (signature.key_id != key.key_id)
        return fail("signed with another key (" + key_id_hex(signature.key_id) + ")");
    auto stated = signed_version(signature);
    if (!stated) return std::unexpected(stated.error());
    // Exact byte comparison, so "1.2.3" and "v1.2.3" do not match.
    if (*stated != version)
        return fail("signed for version " + *stated + ", not " + std::string(version));
    return {};
}

SignatureResult verify_minisign(std::span<const std::uint8_t> file,
                                const MinisignSignature& signature, const MinisignKey& key) {
    // Comparing key ids first means a signature from another key gets a clear message instead of
    // "does not match".
    if (signature.key_id != key.key_id)
        return fail("signed with another key (" + key_id_hex(signature.key_id) + ")");
    bool file_ok = false;
    if (signature.prehashed) {
        auto digest = blake2b512(file);
        if (!digest) return fail("cannot hash the file");
        file_ok = ed25519_verify(key.public_key, *digest, signature.signature);
    } else {
        file_ok = ed25519_verify(key.public_key, file, signature.signature);
    }
    if (!file_ok) return fail("signature does not match the file");
    // The global message is the 64 signature bytes followed by the comment bytes. A 20-byte
    // comment gives 84 bytes.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    auto comment = bytes_of(signature.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key.public_key, global, signature.global_signature))
        return fail("trusted comment does not match its signature");
    return {};
}

// The claims are checked only after both signatures verify, so the version compared comes from an
// authenticated comment.
SignatureResult verify_release(std::span<const std::uint8_t> file,
                               std::string_view signature_base64, const MinisignKey& key,
                               std::string_view version) {
    auto signature = parse_signature(signature_base64);
    if (!signature) return std::unexpected(signature.error());
    if (auto verified = verify_minisign(file, *signature, key); !verified) return verified;
    return check_signature_claims(*signature, key, version);
}

} // namespace qm::updater
