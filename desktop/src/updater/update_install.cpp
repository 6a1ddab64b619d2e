#include "updater/update_install.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/logging.hpp"
#include <fmt/format.h>

#include "util/file.hpp"

namespace qm::updater {
namespace asio = boost::asio;

namespace {
spdlog::logger& log() {
    return logger("updater");
}
} // namespace

namespace {

constexpr std::string_view kUpdateProgress = "update-progress";
constexpr std::string_view kUpdateInstalling = "update-installing";

AppError app_error(UpdateErrorText text) {
    return AppError(std::string(text.kind), std::string(text.message));
}

// Clears the installing flag on every way out of the routine once it has been set.
class InstallingFlag {
public:
    explicit InstallingFlag(std::atomic<bool>& flag)
        : flag_(flag) {}
    ~InstallingFlag() { flag_.store(false); }
    InstallingFlag(const InstallingFlag&) = delete;
    InstallingFlag& operator=(const InstallingFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

} // namespace

void emit_update_progress(AppState& state, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total) {
    state.emit_event(kUpdateProgress, update_progress_json(downloaded, total));
}

Result<bool, SysProxyError> release_network_blocking(SystemProxyControl& control,
                                                     bool had_system_proxy_key) {
    if (!had_system_proxy_key && !control.has_recovery()) return false;
    auto restored = control.restore();
    if (!restored) return std::unexpected(restored.error());
    return dealt_with(*restored);
}

asio::awaitable<Result<void, AppError>> update_install(UpdateContext context) {
    const std::shared_ptr<AppState> state = context.state;
    std::optional<PendingUpdate> update = *state->lock_pending_update();
    if (!update) co_return std::unexpected(app_error(kNoUpdateError));
    if (state->update_installing.exchange(true)) co_return std::unexpected(app_error(kBusyError));
    InstallingFlag installing(state->update_installing);

    log().info("downloading update {}", update->version);
    // Runs on the transfer thread, one chunk after another.
    auto throttle = std::make_shared<ProgressThrottle>(context.progress_clock);
    Updater::Progress progress = [state, throttle](std::uint64_t received,
                                                   std::optional<std::uint64_t> total) {
        if (throttle->due()) emit_update_progress(*state, received, total);
    };
    auto bytes = co_await context.updater->download(*update, std::move(progress));
    if (!bytes) {
        log().warn("update download failed: {}", bytes.error().detail);
        co_return std::unexpected(app_error(download_error_text(bytes.error())));
    }
    emit_update_progress(*state, bytes->size(), bytes->size());
    state->emit_event(kUpdateInstalling, OrderedJson(update->version));
    log().info("update {} downloaded and verified ({} bytes)", update->version, bytes->size());

    // The new program is written beside the old one before the network is touched: a folder
    // that cannot take it fails here, and the client runs on as it was.
    auto prepared = context.updater->prepare_install(*bytes);
    if (!prepared) {
        log().error("installing update failed: {}", prepared.error().message);
        co_return std::unexpected(app_error(kInstallError));
    }

    // The network first: installing ends this run, and nothing may be left pointing at ports
    // that are about to close. No switch on or off may run in between.
    auto switching = co_await state->proxy_switch_lock().lock();
    std::optional<std::int64_t> taken =
        std::exchange(*state->lock_system_proxy_key(), std::nullopt);
    // Named, not a temporary of the co_await expression: g++ 12 destroys owning captures of
    // such temporaries twice.
    auto release = [control = state->proxy_control, had = taken.has_value()] {
        return release_network_blocking(*control, had);
    };
    auto releasing = state->runtime().run_blocking(std::move(release));
    auto released = co_await std::move(releasing);
    std::optional<std::string> release_error;
    if (!released) {
        release_error = released.error().message;
    } else if (!*released) {
        const auto& error = released->error();
        release_error = error.detail.empty() ? error.display() : error.detail;
    }
    if (release_error) {
        if (taken) {
            auto key = state->lock_system_proxy_key();
            if (!*key) *key = taken;
        }
        log().error("update not installed, network not released: {}", *release_error);
        co_return std::unexpected(app_error(kNetworkNotReleasedError));
    }
    log().info("network released for update (system proxy restored={})", **released);
    state->arming().clear_run_once();
    const auto ids = state->running_key_ids();
    clear_running_keys(*state->lock_running());
    switching.release();
    for (auto id : ids)
        state->emit_status_changed(id);
    state->refresh_tray();

    if (auto marker = write_file_atomic(state->data_dir / kUpdateMarkerFile, update->version);
        !marker)
        log().warn("update marker not written: {}", marker.error().message);

    if (auto installed = prepared->put_in_place(); !installed) {
        log().error("installing update failed: {}", installed.error().message);
        co_return std::unexpected(app_error(kInstallError));
    }
    log().info("update {} installed; restarting", update->version);
    if (context.request_restart) context.request_restart();
    co_return Result<void, AppError>{};
}

} // namespace qm::updater
