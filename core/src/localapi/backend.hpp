#pragma once
// Everything the local API needs of the application, in one interface: the server lives in the
// core library and never sees the desktop's state; the desktop implements this over it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/records.hpp"
#include "localapi/local_api_error.hpp"
#include "localapi/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm::localapi {

template <class T> using ApiResult = Result<T, LocalApiError>;
template <class T> using ApiTask = boost::asio::awaitable<ApiResult<T>>;
using Done = std::monostate;

// A purchase the service made: `count` is what it sold, `key_ids` those of them the key list
// showed just after, which may be fewer when the list could not be read. `balance` is the
// paying account's as the service told it after the charge, none while another account (or
// none) is signed in or when it could not be read.
struct BoughtKeys {
    std::uint64_t count = 0;
    std::vector<std::int64_t> key_ids;
    std::optional<double> balance;
};

// A renewal the service made: the key's new expiry text when the service gives one, and the
// paying account's balance as for a purchase.
struct RenewedKey {
    std::optional<std::string> expired_at;
    std::optional<double> balance;
};

// One requested key of `start_keys`: no error means its port is open.
struct StartOutcome {
    std::int64_t id = 0;
    std::optional<LocalApiError> error;
};

class LocalApiBackend {
public:
    virtual ~LocalApiBackend() = default;

    virtual AppStatus status() = 0;
    virtual bool purchases_allowed() = 0;
    virtual ApiTask<UserInfo> account() = 0;
    virtual ApiTask<std::vector<Key>> list_keys(bool refresh) = 0;
    virtual ApiTask<Key> get_key(std::int64_t id) = 0;
    virtual ApiTask<Key> start_key(std::int64_t id, std::optional<std::int64_t> province_id) = 0;
    virtual ApiTask<std::vector<StartOutcome>> start_keys(std::vector<std::int64_t> ids,
                                                          std::uint16_t start_port) = 0;
    virtual ApiTask<Key> stop_key(std::int64_t id) = 0;
    virtual ApiTask<Key> change_ip(std::int64_t id, std::optional<std::int64_t> province_id) = 0;
    virtual ApiTask<Key> check_ip(std::int64_t id) = 0;
    // No seconds: auto-rotation off.
    virtual ApiTask<Key> set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> seconds) = 0;
    // An empty note clears it.
    virtual ApiTask<Key> set_note(std::int64_t id, std::string note) = 0;
    virtual ApiTask<Done> enable_system_proxy(std::int64_t key_id) = 0;
    virtual ApiTask<Done> disable_system_proxy() = 0;
    virtual ApiTask<std::vector<Province>> provinces() = 0;
    virtual ApiTask<std::vector<PricingItem>> pricing() = 0;
    virtual ApiTask<BankInfo> bank_info() = 0;
    virtual ApiTask<DepositPage> deposits(std::uint32_t page, std::uint32_t limit) = 0;
    virtual ApiTask<Json> redeem_gift(std::string code) = 0;
    virtual ApiTask<BoughtKeys> buy_keys(KeyType type, std::uint32_t quantity,
                                         std::uint32_t duration) = 0;
    virtual ApiTask<RenewedKey> renew_key(std::int64_t id, std::uint32_t duration) = 0;
};

} // namespace qm::localapi
