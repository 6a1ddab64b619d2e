#pragma once
// A settings key kept in a JSON file of typed values. It lets the WinINet rules run against real
// files (across processes too), and can be told to fail where the registry might.
#include <filesystem>
#include <map>
#include <mutex>

#include "sysproxy/internet_settings_store.hpp"

namespace qm {

class FileSettingsStore final : public InternetSettingsStore {
public:
    // Opening fails while the file does not exist, as opening a missing key does.
    explicit FileSettingsStore(std::filesystem::path path);

    bool supported() const override { return true; }
    Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> open() override;
    void notify_changed() override;

    // Direct access, for seeding and checking. `put` creates the file when needed.
    Result<void, SysProxyError> put(const std::string& name, const RegistryValue& value);
    Result<std::map<std::string, RegistryValue>, SysProxyError> values() const;
    std::optional<RegistryValue> value(const std::string& name) const;

    // Failure injection: every open fails; the n-th set or remove from now on (1 = the next)
    // fails, once or (`and_later`) together with every one after it. 0 switches that off.
    void fail_open(bool fail);
    void fail_change(int nth, bool and_later = false);
    int notifications() const;

private:
    friend class FileSettingsKey;
    Result<void, SysProxyError> change(const std::string& name, const RegistryValue* value);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    bool fail_open_ = false;
    int fail_countdown_ = 0;
    bool fail_sticky_ = false;
    int notifications_ = 0;
};

} // namespace qm
