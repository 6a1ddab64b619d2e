// The settings screen's local API commands: info, configure, the token (shown, copied, made
// anew), open the docs page. The token's keychain calls run on the keychain pool: a keyring may
// ask the person first.
#include <fmt/format.h>
#include "localapi/localapi_log.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/bodies.hpp"
#include "commands/main_thread.hpp"
#include "localapi/local_api.hpp"
#include "platform/clipboard.hpp"
#include "platform/url_opener.hpp"
#include "state/app_state.hpp"

namespace qm::commands {
namespace {

// Absent or null members change nothing; members not listed are ignored; a wrong type fails.
Result<LocalApiPatch, std::string> to_local_api_patch(const Json& value) {
    // A non-object argument, such as an array or a string, is refused before any member is read.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct LocalApiPatch"));
    LocalApiPatch patch;
    // The three members share this generic lambda. T is deduced from `out`, and the converter must
    // return a Result of the same T. It returns the error text, or nothing when the member is
    // valid or absent.
    auto read = [&]<class T>(const char* key, std::optional<T>& out,
                             Result<T, std::string> (*convert)(const Json&)) -> std::optional<std::string> {
        auto it = value.find(key);
        // An explicit null is treated like absence, so a client can send null to leave a setting
        // unchanged.
        if (it == value.end() || it->is_null()) return std::nullopt;
        auto converted = convert(*it);
        // The converter's message gets the key appended; for example, a string sent as "port"
        // gives "... at member `port`".
        if (!converted) return fmt::format("{} at member `{}`", converted.error(), key);
        out = *converted;
        return std::nullopt;
    };
    // Members are read in this order and the first failure returns, so a patch with a bad
    // "enabled" and a bad "port" reports only "enabled".
    if (auto e = read("enabled", patch.enabled, to_bool)) return std::unexpected(*e);
    if (auto e = read("port", patch.port, to_u16)) return std::unexpected(*e);
    if (auto e = read("allowPurchase", patch.allow_purchase, to_bool)) return std::unexpected(*e);
    return patch;
}

std::shared_ptr<LocalApi> local_api_of(const Call& call) {
    // The result is null when no API handle is registered or the handle is not a LocalApi; callers
    // answer that with missing_api.
    return std::dynamic_pointer_cast<LocalApi>(call.api);
}

Outcome missing_api() {
    return bridge_error(BridgeError{"local API is not available"});
}

// Read, or made and stored, on the keychain pool.
boost::asio::awaitable<Result<std::string, Failure>> token_of(const Call& call) {
    // token() may block on a keychain prompt, so it runs on the keychain pool. A failure to run it
    // there becomes the Failure side of the result.
    auto read = [api = call.api] { return api->token(); };
    co_return co_await call.services->runtime->run_keychain(std::move(read));
}

} // namespace

boost::asio::awaitable<Outcome> local_api_info(Call call) {
    auto api = local_api_of(call);
    if (!api) co_return missing_api();
    const LocalApiInfo info = co_await api->info(call.state);
    co_return info.serialize();
}

boost::asio::awaitable<Outcome> local_api_configure(Call call) {
    auto api = local_api_of(call);
    if (!api) co_return missing_api();
    auto patch = call.args.required<LocalApiPatch>("patch", to_local_api_patch);
    if (!patch) co_return bridge_error(patch.error());
    AppState& state = *call.state;
    // The port is checked against the keys' range from the current settings before configure runs.
    // A refused port therefore never reaches the server or the saved settings, and the command
    // answers with a "validation" error.
    if (patch->port) {
        if (auto refused = localapi::validate_api_port(*patch->port, state.settings().port_start))
            co_return app_error("validation", *refused);
    }
    co_await api->configure(call.state, *patch);
    // The settings are read back after configure because configure may save only part of the
    // patch; the log shows what took effect.
    const Settings now = state.settings();
    localapi_log().info("local api settings: enabled={} port={} purchases={}", now.local_api_enabled, now.local_api_port,
                 now.local_api_allow_purchase);
    // The reply is the info as it stands after configure, including any start error and suggested
    // port.
    const LocalApiInfo info = co_await api->info(call.state);
    co_return info.serialize();
}

boost::asio::awaitable<Outcome> local_api_regenerate_token(Call call) {
    auto api = local_api_of(call);
    if (!api) co_return missing_api();
    auto regenerate = [api] { return api->regenerate_token(); };
    // There are two layers of failure: the outer Result is the pool failing to run the job, and
    // the inner one is the keychain's save error.
    auto made = co_await call.services->runtime->run_keychain(std::move(regenerate));
    if (!made) co_return bridge_error(BridgeError{made.error().message});
    // The keychain's own words are in the log.
    if (!*made)
        co_return app_error("keychain",
                            fmt::format("Không lưu được token: {}.", kKeychainUnreachable));
    const LocalApiInfo info = co_await api->info(call.state);
    co_return info.serialize();
}

boost::asio::awaitable<Outcome> local_api_reveal_token(Call call) {
    // The reply is the bare token string as the JSON value.
    auto token = co_await token_of(call);
    if (!token) co_return bridge_error(BridgeError{token.error().message});
    co_return OrderedJson(std::move(*token));
}

boost::asio::awaitable<Outcome> local_api_copy_token(Call call) {
    auto token = co_await token_of(call);
    if (!token) co_return bridge_error(BridgeError{token.error().message});
    auto clipboard = call.services->clipboard;
    std::function<Result<void, std::string>()> copy = [clipboard, text = std::move(*token)] {
        return clipboard->write_text(text);
    };
    std::optional<Result<void, std::string>> written;
    // With a shell, the clipboard is written on the main thread. Without one, the copy runs inline
    // on the current thread.
    if (call.services->shell) written = co_await on_main_thread(*call.services->shell, std::move(copy));
    else written = copy();
    // An empty optional means the main-thread job never ran, which is reported as the window
    // closing.
    if (!written) co_return bridge_error(BridgeError{"the window is closing"});
    if (!*written) co_return app_error("clipboard", written->error());
    co_return OrderedJson(nullptr);
}

boost::asio::awaitable<Outcome> local_api_open_docs(Call call) {
    auto api = local_api_of(call);
    if (!api) co_return missing_api();
    const LocalApiInfo info = co_await api->info(call.state);
    // The docs address comes from info. When the server is not running, the command refuses with
    // "notRunning" instead of opening a page that nothing serves.
    if (!info.running) co_return app_error("notRunning", "API nội bộ chưa chạy. Bật API trước.");
    auto opener = call.services->opener;
    std::function<Result<void, std::string>()> open = [opener, url = info.docs_url] { return opener->open(url); };
    std::optional<Result<void, std::string>> opened;
    if (call.services->shell) opened = co_await on_main_thread(*call.services->shell, std::move(open));
    else opened = open();
    // Here a main-thread job that never ran is reported as an opener failure, unlike copy, which
    // reports the window closing.
    if (!opened) co_return app_error("opener", "Không mở được trình duyệt.");
    if (!*opened) co_return app_error("opener", opened->error());
    co_return OrderedJson(nullptr);
}

} // namespace qm::commands
