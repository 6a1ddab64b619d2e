#pragma once
// Where the per-user proxy setting lives: a key holding typed values, opened, read and written
// one value at a time, plus a notification to the system after a complete write. The WinINet
// rules (wininet.hpp) run unchanged over every implementation: the GNOME desktop's settings in
// production, a file of typed values in tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sysproxy/native_snapshot.hpp"
#include "sysproxy/sys_proxy_error.hpp"
#include "sysproxy/wininet_values.hpp"
#include "util/result.hpp"

namespace qm {

enum class RegistryType {
    String,         // REG_SZ
    ExpandString,   // REG_EXPAND_SZ
    Binary,         // REG_BINARY
    Dword,          // REG_DWORD, little-endian
    DwordBigEndian, // REG_DWORD_BIG_ENDIAN
};

struct RegistryValue {
    RegistryType type = RegistryType::Binary;
    // Raw bytes; for the two string types, the text in UTF-8 (it may hold terminators).
    std::string data;

    static RegistryValue dword(std::uint32_t n);
    static RegistryValue string(std::string text) {
        return {RegistryType::String, std::move(text)};
    }
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// An opened settings key. Used by one thread for one operation, then dropped.
class InternetSettingsKey {
public:
    virtual ~InternetSettingsKey() = default;
    // None when the value does not exist.
    virtual std::optional<RegistryValue> get(std::string_view name) = 0;
    virtual Result<void, SysProxyError> set(std::string_view name, const RegistryValue& value) = 0;
    // Deleting a value that does not exist succeeds.
    virtual Result<void, SysProxyError> remove(std::string_view name) = 0;
};

class InternetSettingsStore {
public:
    virtual ~InternetSettingsStore() = default;

    // False when this machine has no proxy setting we can drive; every operation then fails
    // with Unsupported.
    virtual bool supported() const = 0;

    // Opens the settings for reading and writing; never creates them.
    virtual Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> open() = 0;

    // Tells running programs that the setting changed. Failures are not reported.
    virtual void notify_changed() = 0;

    // The four values, read, or written and announced, as one change. The default goes value by
    // value through open() by the WinINet rules (wininet.cpp); a store whose readers could see a
    // half-written setting makes the write one batch and reads it back.
    virtual Result<WinInetValues, SysProxyError> read_values();
    virtual Result<void, SysProxyError> write_values(const WinInetValues& values);

    // Stores whose native form says more than the four values save and restore that form
    // exactly. The default: no native form.
    virtual Result<std::optional<NativeSnapshot>, SysProxyError> read_native() {
        return std::optional<NativeSnapshot>{};
    }
    // Whether this store can put `snapshot` back exactly (written by this kind of store, whole
    // and valid); otherwise the four values are restored instead.
    virtual bool accepts_native(const NativeSnapshot& /*snapshot*/) const { return false; }
    virtual Result<void, SysProxyError> write_native(const NativeSnapshot& /*snapshot*/) {
        return std::unexpected(SysProxyError::unsupported("no native proxy settings"));
    }
    // The native form that writing `values` leaves behind; none without a native form.
    virtual Result<std::optional<NativeSnapshot>, SysProxyError>
    native_for(const WinInetValues& /*values*/) {
        return std::optional<NativeSnapshot>{};
    }
    // Whether two saved texts of the native setting `name` set it alike: a default left
    // implicit (none) is alike to the same value written out.
    virtual bool same_native_value(std::string_view /*name*/, const std::optional<std::string>& a,
                                   const std::optional<std::string>& b) const {
        return a == b;
    }
};

// Answers every operation with Unsupported; used where no real store can be driven.
class UnsupportedSettingsStore final : public InternetSettingsStore {
public:
    explicit UnsupportedSettingsStore(std::string reason)
        : reason_(std::move(reason)) {}
    bool supported() const override { return false; }
    Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> open() override {
        return std::unexpected(SysProxyError::unsupported(reason_));
    }
    void notify_changed() override {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

} // namespace qm
