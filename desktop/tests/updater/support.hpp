#pragma once
// The updater's tests: a fake update host over real TLS, a signer with a key made at run time,
// and updater settings pointing at both with short limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_update_host.hpp"
#include "peers/temp_dir.hpp"
#include "test_signer.hpp"
#include "updater/updater.hpp"

namespace qm::updater::test {

inline boost::asio::thread_pool& runtime() {
    static boost::asio::thread_pool pool(3);
    return pool;
}

template <class T> T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime()), std::move(task),
                                 boost::asio::use_future)
        .get();
}

inline std::shared_ptr<http::HttpTransport> transport() {
    static auto shared = http::HttpTransport::create().value();
    return shared;
}

inline UpdaterSettings settings_for(const testing::FakeUpdateHost& host,
                                    const testing::TestSigner& signer,
                                    std::filesystem::path executable = {}) {
    UpdaterSettings s;
    s.endpoint = host.manifest_url();
    s.pubkey = signer.pubkey_base64();
    s.current_version = "0.2.0";
    s.timeout = std::chrono::seconds(5);
    s.ca_file = host.ca_file().string();
    s.manifest_max_bytes = 16 * 1024;
    s.artifact_max_bytes = 4 * 1024 * 1024;
    s.executable = std::move(executable);
    return s;
}

// A manifest offering `version` at `artifact_url` with the given signature.
inline Json manifest_json(const std::string& version, const std::string& artifact_url,
                          const std::string& signature) {
    return {{"version", version},
            {"notes", "Bản sửa lỗi"},
            {"pub_date", "2026-12-10T08:00:00Z"},
            {"platforms",
             {{update_target(), {{"url", artifact_url}, {"signature", signature}}}}}};
}

// A folder in which no file can be made, whoever we run as: as root permissions do not stop
// us, but /proc takes no new files from anyone.
struct UnwritableFolder {
    testing::TempDir temp;
    std::filesystem::path path;
    UnwritableFolder() {
        if (geteuid() == 0) {
            path = "/proc";
        } else {
            path = temp.path() / "locked";
            std::filesystem::create_directory(path);
            ::chmod(path.c_str(), 0555);
        }
    }
    ~UnwritableFolder() {
        if (geteuid() != 0) ::chmod(path.c_str(), 0755);
    }
};

} // namespace qm::updater::test
