// The system-proxy routes on GNOME's proxy settings (keyfile back end in a private folder),
// read back with the gsettings tool.
#include <gtest/gtest.h>

#include "live_server.hpp"
#include "localapi/desktop_backend.hpp"
#include "localapi/server.hpp"
#include "peers/child_process.hpp"
#include "support.hpp"
#include "sysproxy/gsettings_store.hpp"

namespace qm {
namespace {

using localapi::test::http_fetch;

std::string gsettings_get(const std::string& schema, const char* key) {
    auto r = qm::testing::run_command({"gsettings", "get", schema, key});
    while (!r.output.empty() && r.output.back() == '\n')
        r.output.pop_back();
    return r.output;
}

class LocalApiGSettings : public test::StateFixture {
protected:
    void SetUp() override {
        auto store = GSettingsStore::open_default();
        if (!store) GTEST_SKIP() << "no GNOME proxy settings here: " << store.error();
        proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", *store);
        StateFixture::SetUp();
        sign_in();
        fake.with_account([](auto& a) {
            for (auto& k : a.keys)
                k.current_proxy = "127.0.0.1:9";
        });
        backend = std::make_shared<DesktopBackend>(state);
        auto started = localapi::start_server(runtime->executor(), backend, cache, 0);
        ASSERT_TRUE(started);
        server.emplace(std::move(*started));
    }
    std::shared_ptr<DesktopBackend> backend;
    std::shared_ptr<localapi::TokenCache> cache = std::make_shared<localapi::TokenCache>("qml_gs");
    std::optional<localapi::ServerHandle> server;
};

TEST_F(LocalApiGSettings, OnPointsGnomeAtTheKeysPortAndOffGivesTheSettingsBack) {
    const std::string before = gsettings_get("org.gnome.system.proxy", "mode");
    auto on = http_fetch(server->port(), "qml_gs", "PUT", "/v1/system-proxy", R"({"keyId":1})");
    ASSERT_EQ(on.status, 200u) << on.body;
    const auto port = on.json()["port"].get<std::uint16_t>();
    EXPECT_EQ(on.json()["supported"], true);
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), std::to_string(port));
    auto off = http_fetch(server->port(), "qml_gs", "DELETE", "/v1/system-proxy");
    ASSERT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), before);
}

} // namespace
} // namespace qm
