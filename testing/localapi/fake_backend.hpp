#pragma once
// A LocalApiBackend over a made-up signed-in account, for tests of the local API: keys 101 to 104
// (NORMAL, VIP, VIP_1H, and an expired NORMAL one), ports handed out on start, and results,
// errors and delays that a test can program per operation. Every call is logged.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localapi/backend.hpp"

namespace qm::testing {

class FakeBackend final : public localapi::LocalApiBackend {
public:
    FakeBackend();

    // The proxy keys of the account: no response may ever hold one.
    std::vector<std::string> proxy_keys() const;
    static constexpr std::string_view kUserApiKey = "uak_fake_user_api_key_0123456789";

    // ---- programming
    void set_logged_in(bool logged_in);
    void set_purchases_allowed(bool allowed);
    void set_system_proxy_supported(bool supported);
    void set_port_start(std::uint16_t port_start);
    void set_balance(double balance);
    // The next calls of `operation` (its name as in the interface) fail with `error`.
    void fail(const std::string& operation, localapi::LocalApiError error);
    // The error of one key of `operation` (bulk rows).
    void fail_key(const std::string& operation, std::int64_t id, localapi::LocalApiError error);
    void clear_failures();
    // Each call of `operation` waits this long first (on a timer, never blocking a thread).
    void delay(const std::string& operation, std::chrono::milliseconds wait);
    void set_pricing(std::vector<PricingItem> pricing);
    void set_deposit_meta(Json meta);
    void set_gift_reply(Json reply);
    void set_bank_info(BankInfo bank);
    void set_payment_code(std::optional<std::string> code);

    // ---- observation
    // "name arg arg" per call, in call order.
    std::vector<std::string> calls() const;
    std::size_t count_calls(const std::string& operation) const;
    // The most calls that were in flight at once.
    std::size_t max_in_flight() const;

    // ---- LocalApiBackend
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
    struct FakeKey {
        localapi::Key view;
        std::string proxy_key;
    };

    // Logs the call, counts it in flight, waits its delay; the error programmed for it, if any.
    boost::asio::awaitable<std::optional<localapi::LocalApiError>> enter(const std::string& operation,
                                                                         std::string args);
    void leave();
    std::optional<localapi::LocalApiError> key_error(std::string_view operation, std::int64_t id);
    std::optional<localapi::LocalApiError> not_logged_in() const;
    localapi::ApiResult<localapi::Key> find(std::int64_t id) const;
    void open_port(FakeKey& key, std::uint16_t from);

    mutable std::mutex mutex_;
    bool logged_in_ = true;
    bool purchases_allowed_ = false;
    bool system_proxy_supported_ = true;
    std::uint16_t port_start_ = 21001;
    double balance_ = 186300;
    std::optional<std::int64_t> system_proxy_key_;
    std::map<std::int64_t, FakeKey> keys_;
    std::int64_t next_key_id_ = 201;
    std::vector<PricingItem> pricing_;
    Json deposit_meta_;
    Json gift_reply_;
    BankInfo bank_{"Ngân hàng TMCP Quân đội", "MB", "0123456789", "CONG TY QUILLMARK", false};
    std::optional<std::string> payment_code_ = "QM7";
    std::map<std::string, localapi::LocalApiError> failures_;
    std::map<std::pair<std::string, std::int64_t>, localapi::LocalApiError> key_failures_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::vector<std::string> calls_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
};

} // namespace qm::testing
