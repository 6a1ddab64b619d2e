/*
 * Implements the local API backend over an in-memory account whose keys live in a map from id to a
 * FakeKey, which pairs the Key view returned to callers with the unmasked proxy key. Every
 * interface method first runs QM_ENTER, which logs the call, counts it in flight, waits any
 * programmed delay and returns any programmed error. Only then does the method take mutex_ to read
 * or change the key map. The in-flight count drops again when the coroutine body ends. The test
 * setters take the same mutex, so they can run while requests are being served, and port
 * assignment goes through open_port, which skips ports held by other running keys.
 */
#include "fake_backend.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "redact/redact.hpp"

namespace qm::testing {

using localapi::ApiResult;
using localapi::ApiTask;
using localapi::Key;
using localapi::LocalApiError;

namespace {

// Calls leave once when the coroutine body it lives in ends, whether by a normal result or by an
// early co_return of a programmed error, so each increment made by enter is matched by one
// decrement.
struct LeaveOnExit {
    std::function<void()> leave;
    ~LeaveOnExit() { leave(); }
};

// Builds an active key view that is not running. Only a masked form of the proxy key goes into the
// view; the full key stays beside it in FakeKey. The last part of the upstream address is id
// modulo 256, so ids 101 and 357 both give 101. The expiry string and the expired flag are set
// from one bool, so they always agree.
Key make_key(std::int64_t id, std::string type, std::string proxy_key, bool expired_at_past) {
    Key key;
    key.id = id;
    key.key_type = std::move(type);
    key.masked_key = mask(proxy_key);
    key.is_active = true;
    key.expired_at = expired_at_past ? "2020-01-01T00:00:00Z" : "2099-12-31T00:00:00Z";
    key.expired = expired_at_past;
    key.created_at = "2026-01-05T08:00:00Z";
    key.upstream = fmt::format("198.51.100.{}:8080", id % 256);
    key.province = "Hà Nội";
    return key;
}

} // namespace

FakeBackend::FakeBackend() {
    const struct {
        std::int64_t id;
        const char* type;
        bool expired;
    } seed[] = {{101, "NORMAL", false}, {102, "VIP", false}, {103, "VIP_1H", false}, {104, "NORMAL", true}};
    for (const auto& s : seed) {
        // The proxy key folds in the id and seven times the id, so key 101 carries 707 and each
        // seeded key differs from the others.
        std::string proxy_key = fmt::format("pk{}SecretProxyKeyValue{}", s.id, s.id * 7);
        keys_.emplace(s.id, FakeKey{make_key(s.id, s.type, proxy_key, s.expired), proxy_key});
    }
    // operator[] finds the seeded key 101 here; it would add a default key if the id were absent.
    keys_[101].view.note = "máy chính";
    pricing_ = {
        {1, "NORMAL", 30, 150000},
        {2, "NORMAL", 7, 45000},
        {3, "VIP", 30, 300000},
        {4, "VIP_1H", 24, 20000},
    };
    deposit_meta_ = Json{{"total", 2}, {"page", 1}, {"limit", 20}, {"totalPages", 1}};
    gift_reply_ = Json{{"message", "Đổi gift code thành công."}, {"amount", 50000}, {"balance", 236300.0}};
}

// Returns the full, unmasked proxy keys in ascending id order, bought keys included, so a test can
// check that none of them appears in any response.
std::vector<std::string> FakeBackend::proxy_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [_, key] : keys_)
        out.push_back(key.proxy_key);
    return out;
}

void FakeBackend::set_logged_in(bool v) {
    std::lock_guard lock(mutex_);
    logged_in_ = v;
}
void FakeBackend::set_purchases_allowed(bool v) {
    std::lock_guard lock(mutex_);
    purchases_allowed_ = v;
}
void FakeBackend::set_system_proxy_supported(bool v) {
    std::lock_guard lock(mutex_);
    system_proxy_supported_ = v;
}
void FakeBackend::set_port_start(std::uint16_t v) {
    std::lock_guard lock(mutex_);
    port_start_ = v;
}
void FakeBackend::set_balance(double v) {
    std::lock_guard lock(mutex_);
    balance_ = v;
}
// The error stays in place for every later call of that operation until clear_failures.
// Programming the same operation again replaces the earlier error.
void FakeBackend::fail(const std::string& operation, LocalApiError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(operation, std::move(error));
}
// Keyed by operation and id. It is read only by the per-key checks of start_key, start_keys,
// stop_key, change_ip and set_auto_rotate; the other operations ignore it.
void FakeBackend::fail_key(const std::string& operation, std::int64_t id, LocalApiError error) {
    std::lock_guard lock(mutex_);
    key_failures_.insert_or_assign({operation, id}, std::move(error));
}
void FakeBackend::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    key_failures_.clear();
}
// A zero wait is stored but has no effect, because enter only starts a timer for positive waits.
void FakeBackend::delay(const std::string& operation, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    delays_[operation] = wait;
}
void FakeBackend::set_pricing(std::vector<PricingItem> pricing) {
    std::lock_guard lock(mutex_);
    pricing_ = std::move(pricing);
}
void FakeBackend::set_deposit_meta(Json meta) {
    std::lock_guard lock(mutex_);
    deposit_meta_ = std::move(meta);
}
void FakeBackend::set_gift_reply(Json reply) {
    std::lock_guard lock(mutex_);
    gift_reply_ = std::move(reply);
}

void FakeBackend::set_bank_info(BankInfo bank) {
    std::lock_guard lock(mutex_);
    bank_ = std::move(bank);
}
void FakeBackend::set_payment_code(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    payment_code_ = std::move(code);
}

std::vector<std::string> FakeBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts log entries that are the bare name or the name followed by a space. So
// count_calls("start_key") does not count an entry "start_keys 101 21001", where the character
// after the name is 's'.
std::size_t FakeBackend::count_calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_)
        if (call == operation || call.starts_with(operation + " ")) ++n;
    return n;
}

// Includes calls that were still waiting in their delay, so delayed concurrent requests show up
// here as overlap.
std::size_t FakeBackend::max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
}

// Logs and counts the call and reads its delay and programmed error under one lock, then waits
// with the lock released. Other calls can enter during the wait, which is how max_in_flight rises
// above one. The error is copied out, so the map entry stays for later calls.
boost::asio::awaitable<std::optional<LocalApiError>> FakeBackend::enter(const std::string& operation,
                                                                        std::string args) {
    std::chrono::milliseconds wait{0};
    std::optional<LocalApiError> error;
    {
        std::lock_guard lock(mutex_);
        // With empty args the entry is just the name, which count_calls matches exactly.
        calls_.push_back(args.empty() ? operation : operation + " " + args);
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        if (auto it = delays_.find(operation); it != delays_.end()) wait = it->second;
        if (auto it = failures_.find(operation); it != failures_.end()) error = it->second;
    }
    if (wait.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        // as_tuple hands a timer error back as a value instead of throwing, so a cancelled wait
        // just ends the delay and the call goes on to its result.
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return error;
}

// Locks mutex_, so it must run only after the calling method's lock_guard has been released; the
// non-recursive mutex would otherwise deadlock.
void FakeBackend::leave() {
    std::lock_guard lock(mutex_);
    --in_flight_;
}

// Reads key_failures_ without locking; every caller already holds mutex_.
std::optional<LocalApiError> FakeBackend::key_error(std::string_view operation, std::int64_t id) {
    auto it = key_failures_.find({std::string(operation), id});
    if (it == key_failures_.end()) return std::nullopt;
    return it->second;
}

// Reads logged_in_ without locking; every caller already holds mutex_.
std::optional<LocalApiError> FakeBackend::not_logged_in() const {
    if (logged_in_) return std::nullopt;
    return LocalApiError::make(403, "NOT_LOGGED_IN", "Quillmark Desktop chưa đăng nhập. Mở app và đăng nhập trước.");
}

// Returns a copy of the view, or a key-not-found error; the caller holds mutex_.
ApiResult<Key> FakeBackend::find(std::int64_t id) const {
    auto it = keys_.find(id);
    if (it == keys_.end()) return unexpected(LocalApiError::key_not_found(id));
    return it->second.view;
}

// Probing starts at the key's own last port if it has one, so a stopped key that is started again
// gets its old port back when that port is free; otherwise probing starts at from. Each step
// rescans every other running key and moves up by one while any of them holds the port. With keys
// running on 21001 and 21002, a new key probed from 21001 ends on 21003. Stats restart from zero
// on every start.
void FakeBackend::open_port(FakeKey& key, std::uint16_t from) {
    std::uint16_t port = key.view.port.value_or(from);
    for (bool taken = true; taken;) {
        taken = false;
        for (const auto& [id, other] : keys_)
            if (id != key.view.id && other.view.running && other.view.port == port) taken = true;
        if (taken) ++port;
    }
    key.view.running = true;
    key.view.port = port;
    key.view.http_proxy = fmt::format("http://127.0.0.1:{}", port);
    key.view.socks5_proxy = fmt::format("socks5://127.0.0.1:{}", port);
    key.view.stats = ForwarderStats{};
}

// Counts running keys on each call instead of storing a count. The system proxy reports a port
// only while its key is running, and the end of the port range is derived from port_start_ by
// port_end_for.
localapi::AppStatus FakeBackend::status() {
    std::lock_guard lock(mutex_); // not logged: read on every status request, also in benchmarks
    localapi::AppStatus s;
    s.version = QM_VERSION;
    s.os = QM_PLATFORM_NAME;
    s.logged_in = logged_in_;
    if (logged_in_) s.login_kind = "session";
    for (const auto& [_, key] : keys_)
        s.running_keys += key.view.running ? 1 : 0;
    s.port_start = port_start_;
    s.port_end = localapi::port_end_for(port_start_);
    s.purchases_allowed = purchases_allowed_;
    s.system_proxy.supported = system_proxy_supported_;
    s.system_proxy.enabled = system_proxy_key_.has_value();
    s.system_proxy.key_id = system_proxy_key_;
    if (system_proxy_key_) {
        auto it = keys_.find(*system_proxy_key_);
        if (it != keys_.end() && it->second.view.running) s.system_proxy.port = it->second.view.port;
    }
    return s;
}

bool FakeBackend::purchases_allowed() {
    std::lock_guard lock(mutex_);
    return purchases_allowed_;
}

// The arguments are formatted in a statement of their own: g++ 12 mishandles temporaries of a
// conditional expression inside a co_await's full expression.
#define QM_ENTER(op, args)                                  \
    std::string enter_args = args;                          \
    auto programmed = co_await enter(op, std::move(enter_args)); \
    LeaveOnExit leave_on_exit{[this] { leave(); }};         \
    if (programmed) co_return unexpected(std::move(*programmed))

ApiTask<UserInfo> FakeBackend::account() {
    // QM_ENTER declares its LeaveOnExit before the lock_guard below, so on return the lock is
    // released first and leave can then take it. The lock is taken only after the single co_await,
    // so no lock is held while the coroutine is suspended; a co_await placed after the lock_guard
    // would break that.
    QM_ENTER("account", "");
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    UserInfo user;
    user.id = 7;
    user.user_name = "khach";
    user.email = "khach@example.com";
    user.show_name = "Khách Hàng";
    // Balance and payment code follow the setters; the other fields are fixed.
    user.balance = balance_;
    user.payment_code = payment_code_;
    user.created_at = "2025-06-01T10:00:00Z";
    user.api_key = std::string(kUserApiKey);
    co_return user;
}

ApiTask<std::vector<Key>> FakeBackend::list_keys(bool refresh) {
    // refresh only changes the log entry. The result is the same either way, in ascending id order
    // as the map keeps it.
    QM_ENTER("list_keys", refresh ? "refresh" : "");
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    std::vector<Key> out;
    for (const auto& [_, key] : keys_)
        out.push_back(key.view);
    co_return out;
}

ApiTask<Key> FakeBackend::get_key(std::int64_t id) {
    QM_ENTER("get_key", std::to_string(id));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    co_return find(id);
}

ApiTask<Key> FakeBackend::start_key(std::int64_t id, std::optional<std::int64_t> province_id) {
    // A missing province is logged as "-"; the province has no effect on the key.
    QM_ENTER("start_key", fmt::format("{} {}", id, province_id ? std::to_string(*province_id) : "-"));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    // The order of these checks decides which error wins. A signed-out backend reports
    // NOT_LOGGED_IN even for a key with a programmed error, and a programmed key error is returned
    // even for an unknown id.
    if (auto e = key_error("start_key", id)) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    if (it->second.view.expired)
        co_return unexpected(LocalApiError::make(409, "KEY_EXPIRED", "Key đã hết hạn."));
    // An already running key keeps its port; only a stopped key is given a port, probed from
    // port_start_.
    if (!it->second.view.running) open_port(it->second, port_start_);
    co_return it->second.view;
}

ApiTask<std::vector<localapi::StartOutcome>> FakeBackend::start_keys(std::vector<std::int64_t> ids,
                                                                     std::uint16_t start_port) {
    // Joins the ids with commas for the log, so ids 101 and 102 at port 30000 log "start_keys
    // 101,102 30000".
    std::string args;
    for (auto id : ids)
        args += (args.empty() ? "" : ",") + std::to_string(id);
    QM_ENTER("start_keys", fmt::format("{} {}", args, start_port));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    std::vector<localapi::StartOutcome> out;
    std::uint16_t next = start_port;
    // Produces one outcome per id, in the given order. A failing id does not stop the others; the
    // call as a whole fails only when signed out or when an error is programmed for the whole
    // operation.
    for (auto id : ids) {
        localapi::StartOutcome outcome;
        outcome.id = id;
        outcome.error = key_error("start_keys", id);
        auto it = keys_.find(id);
        if (!outcome.error && it == keys_.end()) outcome.error = LocalApiError::key_not_found(id);
        // it is dereferenced only while outcome.error is still empty, and a missing id has already
        // set an error.
        if (!outcome.error && it->second.view.expired)
            outcome.error = LocalApiError::make(409, "KEY_EXPIRED", "Key đã hết hạn.");
        if (!outcome.error) {
            // Port and running flag are cleared first, so open_port probes from next rather than
            // from the key's old port, even for a key that is already running. After each success
            // next moves one past the port given: ids 101 and 102 from 30000 get 30000 and 30001
            // when no other running key holds them.
            it->second.view.port.reset();
            it->second.view.running = false;
            open_port(it->second, next);
            next = static_cast<std::uint16_t>(*it->second.view.port + 1);
        }
        out.push_back(std::move(outcome));
    }
    co_return out;
}

ApiTask<Key> FakeBackend::stop_key(std::int64_t id) {
    QM_ENTER("stop_key", std::to_string(id));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    if (auto e = key_error("stop_key", id)) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    auto& view = it->second.view;
    // The port is left set, so a later start_key probes from it again. Stopping the key that holds
    // the system proxy also clears system_proxy_key_.
    view.running = false;
    view.http_proxy.reset();
    view.socks5_proxy.reset();
    view.stats.reset();
    view.public_ip.reset();
    if (system_proxy_key_ == id) system_proxy_key_.reset();
    view.system_proxy = false;
    co_return view;
}

// Needs a running key. The upstream's last part becomes (id + 1) modulo 256, a change a test can
// observe. public_ip is cleared, so check_ip must run again before an address is reported. The
// wait fields get fixed values.
ApiTask<Key> FakeBackend::change_ip(std::int64_t id, std::optional<std::int64_t> province_id) {
    QM_ENTER("change_ip", fmt::format("{} {}", id, province_id ? std::to_string(*province_id) : "-"));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    if (auto e = key_error("change_ip", id)) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    auto& view = it->second.view;
    if (!view.running) co_return unexpected(LocalApiError::make(409, "KEY_NOT_RUNNING", "Key chưa kết nối."));
    view.upstream = fmt::format("198.51.100.{}:8081", (id + 1) % 256);
    view.public_ip.reset();
    view.can_change_at = "2099-01-01T00:01:00Z";
    view.change_wait_seconds = 60;
    co_return view;
}

// Has no per-key programmed error, only the whole-operation one from QM_ENTER. The reported
// address ends in id modulo 256, as in make_key.
ApiTask<Key> FakeBackend::check_ip(std::int64_t id) {
    QM_ENTER("check_ip", std::to_string(id));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    auto& view = it->second.view;
    if (!view.running)
        co_return unexpected(LocalApiError::make(409, "KEY_NOT_RUNNING", "Key chưa bật cổng local."));
    view.public_ip = fmt::format("203.0.113.{}", id % 256);
    co_return view;
}

ApiTask<Key> FakeBackend::set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> seconds) {
    QM_ENTER("set_auto_rotate", fmt::format("{} {}", id, seconds ? std::to_string(*seconds) : "off"));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    if (auto e = key_error("set_auto_rotate", id)) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    auto& view = it->second.view;
    // Requested seconds are raised to a floor of 25 for VIP_1H keys and 65 for the others. For
    // example, 10 on a NORMAL key becomes 65, 100 stays 100, and an empty value turns rotation
    // off.
    const std::uint64_t minimum = view.key_type == "VIP_1H" ? 25 : 65;
    view.auto_rotate_seconds = seconds ? std::optional(std::max(*seconds, minimum)) : std::nullopt;
    co_return view;
}

ApiTask<Key> FakeBackend::set_note(std::int64_t id, std::string note) {
    QM_ENTER("set_note", fmt::format("{} {}", id, note));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    // An empty note clears the field instead of storing an empty string.
    it->second.view.note = note.empty() ? std::nullopt : std::optional(note);
    co_return it->second.view;
}

ApiTask<localapi::Done> FakeBackend::enable_system_proxy(std::int64_t key_id) {
    QM_ENTER("enable_system_proxy", std::to_string(key_id));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(key_id));
    if (it->second.view.expired)
        co_return unexpected(LocalApiError::make(409, "KEY_EXPIRED", "Key đã hết hạn."));
    // Enabling starts the key if needed, on a port probed from port_start_. Only one key carries
    // the system_proxy flag at a time: the previous holder's flag is cleared before the new id is
    // stored.
    if (!it->second.view.running) open_port(it->second, port_start_);
    if (system_proxy_key_) keys_[*system_proxy_key_].view.system_proxy = false;
    system_proxy_key_ = key_id;
    it->second.view.system_proxy = true;
    co_return localapi::Done{};
}

// Clears the flag and the holder without a login check, so this also works when signed out; with
// no holder it only logs the call.
ApiTask<localapi::Done> FakeBackend::disable_system_proxy() {
    QM_ENTER("disable_system_proxy", "");
    std::lock_guard lock(mutex_);
    if (system_proxy_key_) keys_[*system_proxy_key_].view.system_proxy = false;
    system_proxy_key_.reset();
    co_return localapi::Done{};
}

// A fixed list that touches no member state, so no lock is taken.
ApiTask<std::vector<Province>> FakeBackend::provinces() {
    QM_ENTER("provinces", "");
    co_return std::vector<Province>{{1, "Hà Nội"}, {2, "Hồ Chí Minh"}, {3, "Đà Nẵng"}};
}

ApiTask<std::vector<PricingItem>> FakeBackend::pricing() {
    QM_ENTER("pricing", "");
    std::lock_guard lock(mutex_);
    co_return pricing_;
}

ApiTask<BankInfo> FakeBackend::bank_info() {
    QM_ENTER("bank_info", "");
    std::lock_guard lock(mutex_);
    co_return bank_;
}

// Returns the same two items whatever page and limit are given. Only meta follows
// set_deposit_meta, so paging tests set meta to match what they expect.
ApiTask<DepositPage> FakeBackend::deposits(std::uint32_t page, std::uint32_t limit) {
    QM_ENTER("deposits", fmt::format("{} {}", page, limit));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    DepositPage out;
    out.data.push_back(DepositItem{11, 200000, 20000.0, "bank", "success", "QM7 nap tien", "2026-11-01T09:00:00Z"});
    out.data.push_back(DepositItem{12, 50000, std::nullopt, "gift", "success", std::nullopt, "2026-11-02T09:00:00Z"});
    out.meta = deposit_meta_;
    co_return out;
}

// The reply comes from set_gift_reply unchanged. The balance is not touched, and the code only
// appears in the log.
ApiTask<Json> FakeBackend::redeem_gift(std::string code) {
    QM_ENTER("redeem_gift", code);
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    co_return gift_reply_;
}

ApiTask<localapi::BoughtKeys> FakeBackend::buy_keys(KeyType type, std::uint32_t quantity,
                                                    std::uint32_t duration) {
    QM_ENTER("buy_keys", fmt::format("{} {} {}", key_type_name(type), quantity, duration));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    // Ids come from next_key_id_, which starts at 201 and only grows. Bought keys therefore stay
    // clear of the seeded 101 to 104, and a second purchase continues where the first ended. A
    // quantity of 0 adds nothing and returns an empty list, and the balance is returned unchanged.
    std::vector<std::int64_t> ids;
    for (std::uint32_t i = 0; i < quantity; ++i) {
        const std::int64_t id = next_key_id_++;
        std::string proxy_key = fmt::format("pk{}BoughtProxyKeyValue{}", id, id * 3);
        keys_.emplace(id, FakeKey{make_key(id, std::string(key_type_name(type)), proxy_key, false), proxy_key});
        ids.push_back(id);
    }
    // The one account of the fake paid, and is the one signed in.
    co_return localapi::BoughtKeys{ids.size(), ids, balance_};
}

// The new expiry is a fixed far-future value whatever the duration. Renewing also clears the
// expired flag, so the seeded expired key 104 can be started afterwards.
ApiTask<localapi::RenewedKey> FakeBackend::renew_key(std::int64_t id, std::uint32_t duration) {
    QM_ENTER("renew_key", fmt::format("{} {}", id, duration));
    std::lock_guard lock(mutex_);
    if (auto e = not_logged_in()) co_return unexpected(*e);
    auto it = keys_.find(id);
    if (it == keys_.end()) co_return unexpected(LocalApiError::key_not_found(id));
    it->second.view.expired_at = "2100-01-30T00:00:00Z";
    it->second.view.expired = false;
    co_return localapi::RenewedKey{it->second.view.expired_at, balance_};
}

} // namespace qm::testing
