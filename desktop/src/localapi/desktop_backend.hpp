#pragma once
// The local API's operations over the shared application state: who must be signed in, when
// the cached key list is refreshed (at most once per two seconds of this backend's own and of one
// sign-in, a failed refresh standing for the list meanwhile), how a key is shown to scripts, and
// the application's errors as local API errors.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/async_mutex.hpp"
#include "localapi/backend.hpp"
#include "state/key_views.hpp"
#include "util/time.hpp"

namespace qm {

class AppState;

// The `Key` record of one key: its list row, its runtime status and its saved rotation.
localapi::Key build_key_view(const KeyView& view, const KeyStatus& status, std::optional<std::uint64_t> saved_rotate,
                             UtcTime now);

class DesktopBackend final : public localapi::LocalApiBackend {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit DesktopBackend(std::shared_ptr<AppState> state,
                            MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); });

    localapi::AppStatus status() override;
    bool purchases_allowed() override;
    localapi::ApiTask<UserInfo> account() override;
    localapi::ApiTask<std::vector<localapi::Key>> list_keys(bool refresh) override;
    localapi::ApiTask<localapi::Key> get_key(std::int64_t id) override;
    localapi::ApiTask<localapi::Key> start_key(std::int64_t id, std::optional<std::int64_t> province_id) override;
    localapi::ApiTask<std::vector<localapi::StartOutcome>> start_keys(std::vector<std::int64_t> ids,
                                                                      std::uint16_t start_port) override;
    localapi::ApiTask<localapi::Key> stop_key(std::int64_t id) override;
    localapi::ApiTask<localapi::Key> change_ip(std::int64_t id, std::optional<std::int64_t> province_id) override;
    localapi::ApiTask<localapi::Key> check_ip(std::int64_t id) override;
    localapi::ApiTask<localapi::Key> set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> seconds) override;
    localapi::ApiTask<localapi::Key> set_note(std::int64_t id, std::string note) override;
    localapi::ApiTask<localapi::Done> enable_system_proxy(std::int64_t key_id) override;
    localapi::ApiTask<localapi::Done> disable_system_proxy() override;
    localapi::ApiTask<std::vector<Province>> provinces() override;
    localapi::ApiTask<std::vector<PricingItem>> pricing() override;
    localapi::ApiTask<BankInfo> bank_info() override;
    localapi::ApiTask<DepositPage> deposits(std::uint32_t page, std::uint32_t limit) override;
    localapi::ApiTask<Json> redeem_gift(std::string code) override;
    localapi::ApiTask<localapi::BoughtKeys> buy_keys(KeyType type, std::uint32_t quantity,
                                                   std::uint32_t duration) override;
    localapi::ApiTask<localapi::RenewedKey> renew_key(std::int64_t id,
                                                      std::uint32_t duration) override;

private:
    // What a call answers when the app is signed out.
    static localapi::LocalApiError signed_out();
    std::optional<localapi::LocalApiError> require_logged_in() const;
    localapi::ApiTask<localapi::Done> ensure_keys(bool refresh);
    std::optional<localapi::Key> key_view(std::int64_t id) const;
    localapi::ApiTask<localapi::Key> find_key(std::int64_t id);
    localapi::ApiResult<localapi::Key> current_key(std::int64_t id) const;
    // The balance of account `payer` as the service tells it now, none while another account (or
    // none) is signed in or when it cannot be read.
    boost::asio::awaitable<std::optional<double>> balance_of(std::int64_t payer);

    std::shared_ptr<AppState> state_;
    MonotonicClock monotonic_;
    AsyncMutex refresh_lock_; // held while a refresh is on its way
    std::mutex refresh_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_refresh_;
    std::uint64_t last_refresh_sign_in_ = 0; // the sign-in whose list it asked for
    std::uint64_t refreshes_ended_ = 0;
    std::optional<localapi::LocalApiError> last_refresh_error_; // of the refresh that ended last
};

} // namespace qm
