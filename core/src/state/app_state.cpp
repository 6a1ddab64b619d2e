/*
 * Builds the shared AppState from its config and holds its small helpers: reads of the settings
 * under the settings lock, the ids of the running keys, forwarding of page events and
 * notifications, and detached tasks on the runtime's executor. Each helper takes only the one lock
 * it needs and releases it before returning.
 */
#include "state/app_state.hpp"

#include <boost/asio/co_spawn.hpp>

#include "state/state_log.hpp"

namespace qm {

// The constructor is private, so std::make_shared cannot reach it and the object is built with
// new.
std::shared_ptr<AppState> AppState::create(AppStateConfig config) {
    return std::shared_ptr<AppState>(new AppState(config));
}

// Moves every field out of `config`, which create passes in as its own by-value copy. With no
// clock given, an empty-owner aliasing pointer refers to the SystemClock singleton, so releasing
// it never deletes that singleton.
AppState::AppState(AppStateConfig& config)
    : data_dir(std::move(config.data_dir))
    , log_dir(std::move(config.log_dir))
    , version(std::move(config.version))
    , api(std::move(config.api))
    , proxy_control(std::move(config.proxy_control))
    , recovered_on_start(config.recovered_on_start)
    , runtime_(std::move(config.runtime))
    , events_(std::move(config.events))
    , notifier_(std::move(config.notifier))
    , clock_(config.clock
                 ? std::move(config.clock)
                 : std::shared_ptr<const Clock>(std::shared_ptr<void>(), &SystemClock::instance()))
    , arming_(config.arming ? std::move(config.arming) : system_recovery_arming())
    , settings_(LockRank::Settings, std::move(config.settings))
    , just_updated_(LockRank::Leaf, std::move(config.just_updated)) {}

// The copy is taken while the lock is held; the lock is released when the returned copy is
// complete.
Settings AppState::settings() {
    return *lock_settings();
}

void AppState::save_settings(const Settings& settings) {
    // A failed write is only logged, so the caller's in-memory settings stay as they are.
    if (auto saved = settings.save(data_dir); !saved)
        state_log().warn("saving settings failed: {}", saved.error().message);
}

std::optional<std::uint16_t> AppState::remembered_port(std::int64_t key_id) {
    return lock_settings()->port_for(key_id);
}

std::optional<std::uint64_t> AppState::auto_rotate_interval(std::int64_t key_id) {
    return lock_settings()->auto_rotate_for(key_id);
}

std::vector<std::int64_t> AppState::running_key_ids() {
    auto running = lock_running();
    std::vector<std::int64_t> ids;
    // Reserving the map's size means the loop below never reallocates.
    ids.reserve(running->size());
    for (const auto& [id, key] : *running)
        ids.push_back(id);
    return ids;
}

void AppState::emit_event(std::string_view event, const OrderedJson& payload) {
    // With no event sink the event is dropped silently.
    if (events_) events_->emit(event, payload);
}

void AppState::emit_session_changed(bool signed_in) {
    emit_event(events::kSessionChanged, OrderedJson(signed_in));
}

void AppState::notify(const std::string& title, const std::string& body) {
    if (!notifier_) return;
    // A failed notification is logged at debug level only and never reaches the caller.
    if (auto shown = notifier_->show(title, body); !shown)
        state_log().debug("notification failed: {}", shown.error().message);
}

void AppState::spawn(std::string_view what, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(runtime_->executor(), std::move(task),
                          [what = std::string(what)](std::exception_ptr error) {
                              if (!error) return;
                              try {
                                  // The handler is given only an exception_ptr, so it is rethrown
                                  // here to reach the message for the log.
                                  std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                  state_log().error("{} failed: {}", what, e.what());
                              } catch (...) {
                                  state_log().error("{} failed", what);
                              }
                          });
}

void AppState::set_tray_view(std::shared_ptr<TrayView> tray) {
    *tray_.lock() = std::move(tray);
}

} // namespace qm
