#pragma once
// Signs files the way minisign does, with a key pair made at run time: release keys never enter
// the repository. The parts of a signature stay open so that tests can spoil any one of them.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::testing {

struct SignatureText {
    std::string untrusted_comment = "signature from minisign secret key";
    std::string signature_line; // base64 of algorithm, key id and signature
    std::string trusted_comment;
    std::string global_line; // base64 of the global signature

    // The four lines, each ending in a line feed.
    std::string text() const;
    // As a manifest carries it: the text in base64.
    std::string base64() const;
};

class TestSigner {
public:
    using KeyId = std::array<std::uint8_t, 8>;

    // A fresh key pair with a random key id, or with the given one.
    TestSigner();
    explicit TestSigner(KeyId key_id);
    ~TestSigner();
    TestSigner(TestSigner&&) noexcept;
    TestSigner& operator=(TestSigner&&) noexcept;

    const KeyId& key_id() const { return key_id_; }
    // The two-line public key file, and that file in base64 (the updater's `pubkey`).
    std::string public_key_file() const;
    std::string pubkey_base64() const;

    // `prehashed` false makes the legacy "Ed" kind that signs the file itself.
    SignatureText sign(std::span<const std::uint8_t> file, std::string trusted_comment,
                       bool prehashed = true) const;
    SignatureText sign(std::string_view file, std::string trusted_comment,
                       bool prehashed = true) const;
    // A release signature: "timestamp:<t>\tfile:quillmark\tversion:<version>".
    std::string sign_release(std::string_view file, std::string_view version) const;

    // The global line for a trusted comment other than the one signed.
    std::string global_line_for(const SignatureText& signature, std::string_view comment) const;

private:
    struct Key;
    KeyId key_id_{};
    std::unique_ptr<Key> key_;
};

} // namespace qm::testing
