#pragma once
// The updater: fetches the release manifest, downloads and verifies a release, and installs it
// by writing the verified bytes over our own executable. It holds no state of the application;
// the check and install routines drive it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "http/http_transport.hpp"
#include "state/app_state.hpp"
#include "updater/installer.hpp"
#include "updater/update_failure.hpp"
#include "util/result.hpp"

namespace qm::updater {

// The manifest has one limit as a whole, from connecting until the body is read. A release may
// take as long as it needs on a slow link, so long as it keeps coming: its download ends when
// nothing came for the stall limit.
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};
inline constexpr std::chrono::seconds kDownloadStallTimeout{30};
inline constexpr std::size_t kManifestMaxBytes = 1u << 20;
inline constexpr std::size_t kArtifactMaxBytes = 128u << 20;
inline constexpr int kMaxRedirects = 5;

// The manifest's platform key of this build: "linux-" and the machine's architecture.
std::string update_target();

struct UpdaterSettings {
    std::string endpoint; // the manifest's HTTPS URL
    std::string pubkey;   // base64 of the minisign public key file
    std::string current_version;
    std::string target = update_target();
    std::chrono::milliseconds timeout = kUpdateRequestTimeout;  // the manifest's, as a whole
    std::chrono::seconds stall_timeout = kDownloadStallTimeout; // the release's, without a byte
    std::optional<std::string> ca_file; // tests: the fake host's authority
    std::size_t manifest_max_bytes = kManifestMaxBytes;
    std::size_t artifact_max_bytes = kArtifactMaxBytes;
    std::filesystem::path executable; // what an install replaces
};

// From the build's configuration; nothing at run time changes the endpoint or the key.
UpdaterSettings updater_settings(const config::AppConfig& config, std::filesystem::path executable);

class Updater {
public:
    // Called on the transfer thread for every chunk: bytes so far, the announced length.
    using Progress =
        std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

    Updater(UpdaterSettings settings, std::shared_ptr<http::HttpTransport> transport);

    const UpdaterSettings& settings() const { return settings_; }

    // The release to offer, or none: none also when the manifest has no entry for our platform.
    // The signature is decoded here (our key, the manifest's version); its bytes are checked by
    // download().
    boost::asio::awaitable<Result<std::optional<PendingUpdate>, UpdateFailure>> check() const;

    // The release's bytes, verified against our key, its signature and its version.
    boost::asio::awaitable<Result<std::string, UpdateFailure>> download(const PendingUpdate& update,
                                                                        Progress progress) const;

    // Writes `bytes` beside the executable, ready to be put in its place: a new file in its
    // folder, flushed, mode 0755. A folder we cannot write fails here and changes nothing.
    Result<PreparedExecutable, Failure> prepare_install(std::string_view bytes) const;

private:
    http::Request request(std::string url, std::string accept, std::size_t max_bytes) const;

    UpdaterSettings settings_;
    std::shared_ptr<http::HttpTransport> transport_;
};

} // namespace qm::updater
