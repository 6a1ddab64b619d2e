// Upstreams, IP checks, changes of IP and the auto-rotation setting.
#include <algorithm>

#include "state/app_state.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "state/key_timing.hpp"
#include "state/purchase_outcome.hpp"
#include "state/state_log.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

// The forwarder's form of the service's proxy text: trimmed, without a leading "http://" (all
// small or all capital letters) and trailing slashes; none unless host and port are both there.
std::optional<HostPort> forwarder_upstream(std::string_view text) {
    text = utf8_trim(text);
    if (text.starts_with("http://") || text.starts_with("HTTP://")) text.remove_prefix(7);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto parsed = parse_host_port(text, 0);
    if (!parsed || parsed->host.empty() || parsed->port == 0) return std::nullopt;
    return parsed;
}

std::uint64_t whole_seconds_until(std::optional<UtcTime> t, UtcTime now) {
    if (!t || *t <= now) return 0;
    return static_cast<std::uint64_t>(t->since(now).count() / 1'000'000);
}

// Clears a change's `changing` flag on every way out, cancellation included, as long as the
// record it was set on still runs.
class ChangingFlag {
public:
    ChangingFlag(AppState& state, std::int64_t id, std::uint64_t instance)
        : state_(&state)
        , id_(id)
        , instance_(instance) {}
    ChangingFlag(const ChangingFlag&) = delete;
    ChangingFlag& operator=(const ChangingFlag&) = delete;
    ~ChangingFlag() {
        if (!state_) return;
        auto running = state_->lock_running();
        if (auto* rk = find_running_key(*running, id_); rk && rk->instance == instance_)
            rk->changing = false;
    }
    void dismiss() { state_ = nullptr; }

private:
    AppState* state_;
    std::int64_t id_;
    std::uint64_t instance_;
};

// Gives `rk` the upstream of a service's answer (none when it names none).
void apply_upstream(RunningKey& rk, const ProxyInfo& answer,
                    std::optional<std::string> province_hint) {
    bool changed = false;
    if (answer.proxy) {
        rk.forwarder.set_upstream(forwarder_upstream(*answer.proxy));
        changed = !rk.upstream || *rk.upstream != *answer.proxy;
        rk.upstream = answer.proxy;
    } else {
        rk.forwarder.set_upstream(std::nullopt);
        changed = rk.upstream.has_value();
        rk.upstream.reset();
    }
    if (changed) {
        rk.public_ip.reset();
        rk.handled_failures = 0;
        // A check still running looks at the old upstream: its answer is dropped, and only a
        // check started from now on may say the key is checking.
        ++rk.upstream_generation;
        rk.checking_ip = false;
    }
    if (answer.province)
        rk.province = answer.province;
    else if (province_hint)
        rk.province = std::move(province_hint);
    else if (changed)
        rk.province.reset();
}

// Leaves `rk` with no address: it relays through none, and names none, until the service tells
// one. Nothing is read yet; the first read may go out at once.
void forget_address(RunningKey& rk, UtcTime now, std::uint64_t sign_in, std::uint64_t list_ticket) {
    apply_upstream(rk, ProxyInfo{}, std::nullopt);
    rk.forwarder.await_upstream();
    rk.public_ip.reset();
    rk.province.reset();
    rk.checking_ip = false;
    rk.unknown_address =
        UnknownAddress{.since = now, .due = now, .sign_in = sign_in, .list_ticket = list_ticket};
}

// The key's address is known again: it is asked for no more, and the auto change counts its
// interval from now, not from before the address was lost.
void end_unknown_address(RunningKey& rk, UtcTime now) {
    if (!rk.unknown_address) return;
    if (rk.unknown_address->holds_changing) rk.changing = false;
    rk.unknown_address.reset();
    if (rk.auto_rotate) rk.auto_rotate->anchor = now;
}

void settle_address(RunningKey& rk, const ProxyInfo& answer, UtcTime now) {
    apply_upstream(rk, answer, std::nullopt);
    end_unknown_address(rk, now);
}

// Takes the next read of the key's unknown address for the caller: the signal the read sets when
// it ends, for others to wait on.
std::shared_ptr<OnceSignal> claim_address_read(RunningKey& rk, UtcTime now,
                                               boost::asio::any_io_executor executor) {
    auto read = std::make_shared<OnceSignal>(std::move(executor));
    rk.unknown_address->read = read;
    rk.unknown_address->last_read = now;
    return read;
}

// Ends a claimed read on every way out, cancellation included: gives the claim back while the
// key still waits on this read, and wakes whoever waits on it.
class AddressReadClaim {
public:
    AddressReadClaim(AppState& state, std::int64_t id, std::uint64_t instance,
                     std::shared_ptr<OnceSignal> read)
        : state_(state)
        , id_(id)
        , instance_(instance)
        , read_(std::move(read)) {}
    AddressReadClaim(const AddressReadClaim&) = delete;
    AddressReadClaim& operator=(const AddressReadClaim&) = delete;
    ~AddressReadClaim() {
        {
            auto running = state_.lock_running();
            RunningKey* rk = find_running_key(*running, id_);
            if (rk && rk->instance == instance_ && rk->unknown_address &&
                rk->unknown_address->read == read_)
                rk->unknown_address->read.reset();
        }
        read_->set();
    }

private:
    AppState& state_;
    std::int64_t id_;
    std::uint64_t instance_;
    std::shared_ptr<OnceSignal> read_;
};

constexpr std::string_view kChangeUnsureUnread =
    "Chưa rõ IP đã được đổi chưa: mất liên lạc với máy chủ trước khi có kết quả, và chưa đọc lại được "
    "địa chỉ của key. Cổng local tạm ngừng chuyển tiếp; app sẽ tự hỏi lại máy chủ cho tới khi biết "
    "địa chỉ.";
constexpr std::string_view kChangeUnsure =
    "Chưa rõ IP đã được đổi chưa: mất liên lạc với máy chủ trước khi có kết quả. Địa chỉ đang hiện là "
    "địa chỉ máy chủ giữ cho key lúc này; hãy xem lại trước khi đổi tiếp.";

} // namespace

StateResult<KeyStatus> AppState::change_ip(std::int64_t id, std::optional<std::int64_t> province_id,
                                           IpChangeSource source) {
    std::string proxy_key;
    std::uint64_t instance = 0;
    {
        auto running = lock_running();
        RunningKey* rk = find_running_key(*running, id);
        if (!rk) co_return std::unexpected(AppError("notConnected", "Key chưa kết nối."));
        if (rk->changing) co_return std::unexpected(AppError("busy", "Đang đổi IP, vui lòng đợi."));
        if (const auto wait = whole_seconds_until(rk->can_change_at, now()); wait > 0) {
            AppError error("rateLimited", "Vui lòng đợi {} giây nữa để đổi IP.", wait);
            error.retry_after = wait;
            co_return std::unexpected(std::move(error));
        }
        rk->changing = true;
        proxy_key = rk->proxy_key;
        instance = rk->instance;
    }
    ChangingFlag flag(*this, id, instance);
    emit_status_changed(id);

    auto answer = co_await api->available_proxy(proxy_key, province_id);

    const UtcTime now = this->now();
    std::optional<AppError> failure;
    // The service may have moved the key before the answer was lost: taken as made for the pace
    // of changes, and the key stays changing until its address is read again.
    const bool unknown = !answer && outcome_unknown(AppError::from(answer.error()));
    const std::uint64_t list_ticket = unknown ? take_key_list_ticket() : 0;
    std::shared_ptr<OnceSignal> reread;
    {
        auto running = lock_running();
        RunningKey* rk = find_running_key(*running, id);
        flag.dismiss();
        if (!rk || rk->instance != instance)
            co_return std::unexpected(AppError("notConnected", "Key đã ngắt kết nối."));
        rk->changing = unknown;
        if (unknown) {
            const auto next = now.plus_seconds(default_change_wait_secs(rk->key_type));
            if (!rk->can_change_at || next > *rk->can_change_at) rk->can_change_at = next;
            failure = AppError::from(answer.error());
            // The service may have taken the old address away already: nothing goes out through
            // it from now on, and nothing names it, until the service tells the key's address.
            forget_address(*rk, now, api->sign_in(), list_ticket);
            rk->unknown_address->holds_changing = true;
            reread = claim_address_read(*rk, now, runtime().executor());
        } else if (!answer) {
            const ApiError& error = answer.error();
            if (error.kind == ApiErrorKind::RateLimited) {
                std::optional<UtcTime> next;
                if (error.can_change_at) next = UtcTime::parse_rfc3339(*error.can_change_at);
                if (error.retry_after) {
                    const auto after =
                        add_duration(now, std::max<std::uint64_t>(*error.retry_after, 1));
                    if (!next || after > *next) next = after;
                }
                if (!next) next = now.plus_seconds(default_change_wait_secs(rk->key_type));
                if (!rk->can_change_at || *next > *rk->can_change_at) rk->can_change_at = next;
            }
            failure = AppError::from(error);
        } else {
            std::optional<UtcTime> next;
            if (answer->can_change_at) next = UtcTime::parse_rfc3339(*answer->can_change_at);
            rk->can_change_at =
                next ? *next : now.plus_seconds(default_change_wait_secs(rk->key_type));
            if (rk->auto_rotate) rk->auto_rotate->anchor = now;
        }
    }
    if (unknown) {
        // What the service holds now is read rather than guessed; the change is not sent again.
        // One try: the caller is answered then, and the asking goes on at its own pace.
        state_log().info("key {} ip change got no answer ({}); its address is read again", id,
                         failure->kind);
        forget_listed_address(list_ticket, id);
        emit_status_changed(id);
        const bool known = co_await read_claimed_address(id, instance, proxy_key, reread);
        failure->message = std::string(known ? kChangeUnsure : kChangeUnsureUnread);
    }
    if (failure) {
        state_log().info("key {} ip change failed: {}", id, failure->kind);
        emit_status_changed(id);
        co_return std::unexpected(std::move(*failure));
    }
    if (!answer->proxy) {
        emit_status_changed(id);
        co_return std::unexpected(AppError(
            "noIp",
            answer->message.value_or("Hiện chưa có IP trống, vui lòng thử lại sau ít phút.")));
    }
    update_upstream(id, *answer, std::nullopt);
    state_log().info("key {} ip changed ({})", id, ip_change_source_name(source));
    emit_status_changed(id);
    start_ip_check(id);
    key_list_refresh_task_after_change(id);
    co_return key_status(id);
}

void AppState::key_list_refresh_task_after_change(std::int64_t id) {
    spawn("key list refresh",
          [](std::shared_ptr<AppState> self, std::int64_t id) -> boost::asio::awaitable<void> {
              if (!co_await self->refresh_keys()) co_return;
              self->emit_event(events::kKeysChanged);
              self->emit_status_changed(id);
          }(shared_from_this(), id));
}

void AppState::update_upstream(std::int64_t id, const ProxyInfo& answer,
                               std::optional<std::string> province_hint) {
    const UtcTime now = this->now();
    auto running = lock_running();
    RunningKey* rk = find_running_key(*running, id);
    if (!rk) return;
    apply_upstream(*rk, answer, std::move(province_hint));
    end_unknown_address(*rk, now);
}

bool AppState::leave_address_unread(std::int64_t id, std::uint64_t sign_in) {
    const UtcTime now = this->now();
    auto running = lock_running();
    RunningKey* rk = find_running_key(*running, id);
    // A key that relays through an address keeps it: a failed read does not say it changed.
    if (!rk || rk->upstream) return false;
    if (!rk->unknown_address) {
        forget_address(*rk, now, sign_in, take_key_list_ticket());
        // The start's own read was the first to fail.
        rk->unknown_address->last_read = now;
        rk->unknown_address->wait = kFirstAddressRead;
        rk->unknown_address->due = now.plus(kFirstAddressRead);
    }
    return true;
}

void AppState::forget_listed_address(std::uint64_t ticket, std::int64_t id) {
    // Stopped before the service tells it, the key shows no address rather than the one it may
    // have lost; a list asked for after this one names it again.
    (void)edit_key_list(ticket, [id](std::vector<KeyItem>& keys) {
        for (auto& key : keys)
            if (key.id == id) {
                key.current_proxy.reset();
                key.current_province.reset();
            }
    });
}

void AppState::settle_listed_addresses(std::uint64_t ticket, std::uint64_t sign_in,
                                       const std::vector<KeyItem>& list) {
    std::vector<std::int64_t> settled;
    {
        const UtcTime now = this->now();
        auto running = lock_running();
        if (api->sign_in() != sign_in) return;
        for (const auto& key : list) {
            RunningKey* rk = find_running_key(*running, key.id);
            // Only a list asked for after the address was lost speaks of the address now.
            if (!rk || !rk->unknown_address || rk->unknown_address->sign_in != sign_in ||
                ticket <= rk->unknown_address->list_ticket || !key.current_proxy)
                continue;
            ProxyInfo told;
            told.proxy = key.current_proxy;
            told.province = key.current_province;
            settle_address(*rk, told, now);
            settled.push_back(key.id);
        }
    }
    for (const auto id : settled) {
        state_log().info("key {} address told by the key list", id);
        emit_status_changed(id);
        start_ip_check(id);
    }
}

void AppState::start_ip_check(std::int64_t id) {
    std::uint16_t port = 0;
    std::uint64_t instance = 0, generation = 0;
    {
        auto running = lock_running();
        RunningKey* rk = find_running_key(*running, id);
        if (!rk || !rk->upstream) return;
        rk->checking_ip = true;
        port = rk->forwarder.port();
        instance = rk->instance;
        generation = rk->upstream_generation;
    }
    spawn("ip check",
          [](std::shared_ptr<AppState> self, std::int64_t id, std::uint16_t port,
             std::uint64_t instance, std::uint64_t generation) -> boost::asio::awaitable<void> {
              auto ip = co_await self->api->check_public_ip(
                  self->version, fmt::format("http://127.0.0.1:{}", port));
              {
                  auto running = self->lock_running();
                  RunningKey* rk = find_running_key(*running, id);
                  if (rk && rk->instance == instance && rk->upstream_generation == generation) {
                      rk->checking_ip = false;
                      if (ip) {
                          rk->public_ip = std::move(*ip);
                      } else if (rk->upstream) {
                          rk->public_ip = rk->upstream->substr(0, rk->upstream->find(':'));
                      } else {
                          rk->public_ip.reset();
                      }
                  }
              }
              self->emit_status_changed(id);
          }(shared_from_this(), id, port, instance, generation));
}

std::shared_ptr<OnceSignal> AppState::look_up_address(std::int64_t id) {
    std::shared_ptr<OnceSignal> read;
    std::uint64_t instance = 0;
    std::string proxy_key;
    {
        const UtcTime now = this->now();
        auto running = lock_running();
        RunningKey* rk = find_running_key(*running, id);
        if (!rk || !rk->unknown_address || rk->unknown_address->sign_in != api->sign_in())
            return nullptr;
        if (rk->unknown_address->read) return rk->unknown_address->read;
        if (!may_look_up_address(now, *rk)) return nullptr;
        read = claim_address_read(*rk, now, runtime().executor());
        instance = rk->instance;
        proxy_key = rk->proxy_key;
    }
    spawn_address_read(id, instance, std::move(proxy_key), read);
    return read;
}

boost::asio::awaitable<void> AppState::read_unknown_address(std::int64_t id) {
    if (auto read = look_up_address(id)) (void)co_await read->wait_for(kAddressLookLimit);
}

boost::asio::awaitable<void> AppState::read_unknown_addresses() {
    std::vector<std::int64_t> ids;
    {
        auto running = lock_running();
        for (const auto& [id, key] : *running)
            if (key.unknown_address) ids.push_back(id);
    }
    std::vector<std::shared_ptr<OnceSignal>> reads;
    for (const auto id : ids)
        if (auto read = look_up_address(id)) reads.push_back(std::move(read));
    // The reads run side by side, and the whole look waits no longer than one.
    const auto deadline = std::chrono::steady_clock::now() + kAddressLookLimit;
    for (const auto& read : reads) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        (void)co_await read->wait_for(left);
    }
}

void AppState::start_due_address_reads(UtcTime now) {
    struct Claimed {
        std::int64_t id;
        std::uint64_t instance;
        std::string proxy_key;
        std::shared_ptr<OnceSignal> read;
    };
    std::vector<Claimed> claimed;
    const std::uint64_t sign_in = api->sign_in();
    {
        auto running = lock_running();
        for (auto& [id, key] : *running)
            if (is_address_read_due(now, key) && key.unknown_address->sign_in == sign_in)
                claimed.push_back({id, key.instance, key.proxy_key,
                                   claim_address_read(key, now, runtime().executor())});
    }
    for (auto& c : claimed)
        spawn_address_read(c.id, c.instance, std::move(c.proxy_key), std::move(c.read));
}

void AppState::spawn_address_read(std::int64_t id, std::uint64_t instance, std::string proxy_key,
                                  std::shared_ptr<OnceSignal> read) {
    spawn("address read",
          [](std::shared_ptr<AppState> self, std::int64_t id, std::uint64_t instance,
             std::string proxy_key,
             std::shared_ptr<OnceSignal> read) -> boost::asio::awaitable<void> {
              (void)co_await self->read_claimed_address(id, instance, std::move(proxy_key),
                                                        std::move(read));
          }(shared_from_this(), id, instance, std::move(proxy_key), std::move(read)));
}

boost::asio::awaitable<bool> AppState::read_claimed_address(std::int64_t id, std::uint64_t instance,
                                                            std::string proxy_key,
                                                            std::shared_ptr<OnceSignal> read) {
    AddressReadClaim claim(*this, id, instance, read);
    const std::uint64_t sign_in = api->sign_in();
    auto current = co_await api->current_proxy_once(std::move(proxy_key));
    const UtcTime now = this->now();
    const bool same_sign_in = api->sign_in() == sign_in;
    std::chrono::seconds wait{0};
    {
        auto running = lock_running();
        RunningKey* rk = find_running_key(*running, id);
        // Only for the record and the read it was asked for: not for a record a reconnect made,
        // an address told another way meanwhile, nor across a change of sign-in.
        if (!rk || rk->instance != instance || !rk->unknown_address ||
            rk->unknown_address->read != read || !same_sign_in)
            co_return rk && rk->instance == instance && !rk->unknown_address;
        if (current) {
            settle_address(*rk, *current, now);
        } else {
            UnknownAddress& unknown = *rk->unknown_address;
            unknown.wait = unknown.wait == std::chrono::seconds::zero()
                               ? kFirstAddressRead
                               : std::min(unknown.wait * 2, kLongestAddressRead);
            unknown.due = now.plus(unknown.wait);
            wait = unknown.wait;
        }
    }
    if (!current) {
        state_log().info("key {} address still unread: {}; asked again in {} s", id,
                         AppError::from(current.error()).kind, wait.count());
        co_return false;
    }
    // As after a change: the key's new upstream is measured and the list follows the service.
    state_log().info("key {} address read again", id);
    emit_status_changed(id);
    start_ip_check(id);
    key_list_refresh_task_after_change(id);
    co_return true;
}

KeyStatus AppState::set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> interval_secs) {
    {
        auto running = lock_running();
        if (RunningKey* rk = find_running_key(*running, id)) {
            if (interval_secs)
                rk->auto_rotate =
                    AutoRotate{std::max(*interval_secs, min_auto_rotate_secs(rk->key_type)), now()};
            else
                rk->auto_rotate.reset();
        }
    }
    const auto cached = cached_key(id);
    const std::uint64_t minimum = min_auto_rotate_secs(cached ? cached->tier() : KeyType::NORMAL);
    {
        auto s = lock_settings();
        if (interval_secs)
            s->auto_rotate[key_id_text(id)] = std::max(*interval_secs, minimum);
        else
            s->auto_rotate.erase(key_id_text(id));
        save_settings(*s);
    }
    emit_status_changed(id);
    return key_status(id);
}

} // namespace qm
