#pragma once
// A settings store kept in a file of a fresh temporary folder, seeded per test.
#include <gtest/gtest.h>

#include <memory>

#include "peers/temp_dir.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/wininet.hpp"

namespace qm::test {

inline RegistryValue raw(RegistryType type, std::string bytes) {
    return {type, std::move(bytes)};
}
inline RegistryValue text(std::string s) {
    return RegistryValue::string(std::move(s));
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<FileSettingsStore>(dir.path() / "internet-settings.json");
    }
    void seed(std::initializer_list<std::pair<std::string, RegistryValue>> values) {
        for (const auto& [name, value] : values)
            ASSERT_TRUE(store->put(name, value));
    }
    // The values as a user typically has them: a proxy on another machine, switched off.
    void seed_user_setting() {
        seed({{kProxyEnable, RegistryValue::dword(0)},
              {kProxyServer, text("proxy.corp.example:8080")},
              {kProxyOverride, text("*.corp.example;<local>")},
              {kAutoConfigUrl, text("http://wpad.corp.example/proxy.pac")}});
    }
    std::map<std::string, RegistryValue> all() {
        auto v = store->values();
        EXPECT_TRUE(v);
        return v ? *v : std::map<std::string, RegistryValue>{};
    }

    qm::testing::TempDir dir;
    std::shared_ptr<FileSettingsStore> store;
};

} // namespace qm::test
