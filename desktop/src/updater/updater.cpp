#include "updater/updater.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>

#include "updater/installer.hpp"
#include "updater/minisign.hpp"
#include "updater/update_manifest.hpp"

namespace qm::updater {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "i686";
#elif defined(__arm__)
constexpr std::string_view kArchitecture = "armv7";
#else
#error "no update target for this architecture"
#endif

bool url_parses(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

// A transport failure by the class the user is told about: what never left (not HTTPS, a bad
// address) and what was too large are not the network's fault.
UpdateFailure failure_of(const http::TransportError& error) {
    using Kind = http::TransportError::Kind;
    switch (error.kind) {
    case Kind::InvalidRequest:
    case Kind::InvalidText:
    case Kind::BodyTooLarge:
        return UpdateFailure::other(error.detail);
    case Kind::Timeout:
    case Kind::Connect:
    case Kind::Cancelled:
        break;
    }
    return UpdateFailure::network(error.detail);
}

// The body of a whole successful answer, or why there is none.
Result<std::string, UpdateFailure> body_of(http::Outcome outcome, std::string_view failed_with) {
    if (!outcome) return std::unexpected(failure_of(outcome.error()));
    if (outcome->body_error) return std::unexpected(failure_of(*outcome->body_error));
    if (outcome->status < 200 || outcome->status >= 300)
        return std::unexpected(
            UpdateFailure::network(std::string(failed_with) + std::to_string(outcome->status)));
    return std::move(outcome->body);
}

} // namespace

std::string update_target() {
    return "linux-" + std::string(kArchitecture);
}

UpdaterSettings updater_settings(const config::AppConfig& config,
                                 std::filesystem::path executable) {
    UpdaterSettings s;
    s.endpoint = std::string(config.updater.endpoint);
    s.pubkey = std::string(config.updater.pubkey);
    s.current_version = std::string(config.identity.version);
    s.executable = std::move(executable);
    return s;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<http::HttpTransport> transport)
    : settings_(std::move(settings))
    , transport_(std::move(transport)) {}

http::Request Updater::request(std::string url, std::string accept, std::size_t max_bytes) const {
    http::Request r;
    r.url = std::move(url);
    r.headers = {{"Accept", std::move(accept)}};
    r.user_agent = "Quillmark/" + settings_.current_version;
    r.total_timeout = settings_.timeout;
    r.max_body_bytes = max_bytes;
    r.https_only = true;
    r.max_redirects = kMaxRedirects;
    r.ca_file = settings_.ca_file;
    // No proxy: the system proxy may point at our own ports, which an update stops.
    r.proxy = std::nullopt;
    return r;
}

boost::asio::awaitable<Result<std::optional<PendingUpdate>, UpdateFailure>> Updater::check() const {
    if (!url_parses(settings_.endpoint))
        co_return std::unexpected(
            UpdateFailure{UpdateFailure::Kind::InvalidEndpoint, settings_.endpoint});
    if (!settings_.endpoint.starts_with("https://"))
        co_return std::unexpected(UpdateFailure::other("the update endpoint is not HTTPS"));
    auto key = parse_public_key(settings_.pubkey);
    if (!key) co_return std::unexpected(UpdateFailure::signature(key.error().message));

    auto outcome = co_await transport_->perform(
        request(settings_.endpoint, "application/json", settings_.manifest_max_bytes));
    auto body = body_of(std::move(outcome), "Manifest request failed with status: ");
    if (!body) co_return std::unexpected(body.error());
    co_return read_manifest(*body, {settings_.current_version, settings_.target, *key});
}

boost::asio::awaitable<Result<std::string, UpdateFailure>>
Updater::download(const PendingUpdate& update, Progress progress) const {
    if (!update.download_url.starts_with("https://"))
        co_return std::unexpected(UpdateFailure::other("the release is not offered over HTTPS"));
    auto key = parse_public_key(settings_.pubkey);
    if (!key) co_return std::unexpected(UpdateFailure::signature(key.error().message));

    auto r = request(update.download_url, "application/octet-stream", settings_.artifact_max_bytes);
    // On a slow link the release may take far longer than the manifest's limit; only a link that
    // stops bringing it, or never connects, ends it.
    r.total_timeout.reset();
    r.stall_timeout = settings_.stall_timeout;
    r.connect_timeout = settings_.stall_timeout;
    r.on_progress = std::move(progress);
    auto outcome = co_await transport_->perform(std::move(r));
    auto body = body_of(std::move(outcome), "Download request failed with status: ");
    if (!body) co_return std::unexpected(body.error());

    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->data()),
                                        body->size());
    if (auto verified = verify_release(bytes, update.signature, *key, update.version); !verified)
        co_return std::unexpected(UpdateFailure::signature(verified.error().message));
    co_return std::move(*body);
}

Result<PreparedExecutable, Failure> Updater::prepare_install(std::string_view bytes) const {
    return PreparedExecutable::write(settings_.executable, bytes);
}

} // namespace qm::updater
