// Port plans and opening many ports at once.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <variant>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "state/app_state.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/state_log.hpp"

namespace qm {
namespace {

// Ports below 1024 never enter a block, and a block whose last port would pass 65535 is out of
// range.
constexpr unsigned kLowestPort = 1024;
constexpr unsigned kHighestPort = 65535;

// Whether another program holds the port: a listener bound (as servers bind, address reuse on)
// and closed at once.
bool port_can_be_bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When no socket can be made, the probe reports the port as not bindable, the same as a port
    // in use.
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only the loopback address is tried.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both bind and listen must succeed. The socket is closed either way, so the probe holds the
    // port only for this moment, and another program can still take it before the forwarder binds.
    const bool ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

// The outcomes of checking a block. A failing outcome carries the first reserved or busy port, so
// the caller can name it or resume the search past it.
struct OutOfRange {};
struct Reserved {
    unsigned port;
    std::int64_t holder;
};
struct InUse {
    unsigned port;
};
struct Passes {};
using BlockCheck = std::variant<Passes, OutOfRange, Reserved, InUse>;

// The block start..start+count-1 (computed wider than 16 bits, so 65534 + 3 - 1 is out of range).
BlockCheck check_port_block(unsigned start, unsigned count,
                            const std::map<std::uint16_t, std::int64_t>& reserved,
                            const std::set<std::uint16_t>& own) {
    // Every caller passes a count of at least one, so last is never below start.
    const unsigned last = start + count - 1;
    if (start < kLowestPort || last > kHighestPort) return OutOfRange{};
    for (unsigned p = start; p <= last; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        // Reservations are checked before the planned keys' own ports, so a port that is both is
        // reported as reserved.
        if (auto it = reserved.find(port); it != reserved.end()) return Reserved{p, it->second};
        // Ports the planned keys already run on are not probed, because their own forwarders would
        // make them look busy.
        if (own.contains(port)) continue;
        if (!port_can_be_bound(port)) return InUse{p};
    }
    return Passes{};
}

// Names the key by its note in messages. A missing or empty note, or an id not in the list, gives
// "Key #" and the id.
std::string holder_label(const std::vector<KeyItem>& keys, std::int64_t holder) {
    for (const auto& k : keys)
        if (k.id == holder && k.note && !k.note->empty()) return *k.note;
    return fmt::format("Key #{}", holder);
}

AppError in_use(unsigned port) {
    return AppError("port", "Cổng {} đang bị ứng dụng khác dùng. Hãy chọn cổng bắt đầu khác.",
                    port);
}

// Up to 20 binds of exactly `port`, 50 ms apart: the port may have been given up a moment ago.
boost::asio::awaitable<Result<ForwarderHandle, std::error_code>>
bind_with_retries(const ForwarderExecutors& executors, std::uint16_t port) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int attempt = 1;; ++attempt) {
        auto bound = bind_forwarder(executors, port, port);
        // The 20th failure is returned as it is, after 19 waits of 50 ms, about 950 ms in all.
        if (bound || attempt == 20) co_return bound;
        timer.expires_after(std::chrono::milliseconds(50));
        // as_tuple keeps a timer error from being thrown. The wait's result is ignored and the
        // loop simply binds again.
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

} // namespace

std::optional<std::uint16_t> AppState::running_port(std::int64_t id) {
    auto running = lock_running();
    const RunningKey* rk = find_running_key(*running, id);
    // Empty when the key is not running.
    return rk ? std::optional(rk->forwarder.port()) : std::nullopt;
}

// Swaps a running key's forwarder for a new one, carrying over the old one's upstream, bypass and
// waiting state. If the key no longer runs, the new forwarder is handed back so the caller still
// owns it. An empty result means the swap took place.
std::optional<ForwarderHandle> AppState::move_running_key(std::int64_t id,
                                                          ForwarderHandle forwarder) {
    auto running = lock_running();
    RunningKey* rk = find_running_key(*running, id);
    if (!rk) return std::optional<ForwarderHandle>(std::move(forwarder));
    forwarder.set_upstream(rk->forwarder.upstream());
    // A key whose address is unknown keeps waiting for it on the new forwarder as well.
    if (rk->unknown_address) forwarder.await_upstream();
    forwarder.set_bypass(rk->forwarder.bypass());
    rk->forwarder = std::move(forwarder); // the old one closes here
    return std::nullopt;
}

std::vector<std::string> AppState::port_lines(const std::vector<std::int64_t>& ids) {
    std::vector<std::string> lines;
    std::unordered_set<std::int64_t> seen;
    auto running = lock_running();
    for (const auto id : ids) {
        if (!seen.insert(id).second) continue;
        if (const RunningKey* rk = find_running_key(*running, id))
            lines.push_back(fmt::format("127.0.0.1:{}", rk->forwarder.port()));
    }
    return lines;
}

// Assigns the listed keys one contiguous block of ports without binding anything. Only the probes
// in check_port_block touch sockets.
Result<PortPlan, AppError> AppState::plan_ports(const std::vector<std::int64_t>& ids,
                                                std::optional<std::uint16_t> start) {
    const std::vector<KeyItem> keys = *lock_keys();
    const UtcTime now = this->now();

    PortPlan plan;
    // Each usable key paired with the port it runs on now, or with none when it does not run.
    std::vector<std::pair<std::int64_t, std::optional<std::uint16_t>>> candidates;
    std::unordered_set<std::int64_t> seen;
    for (const auto id : ids) {
        // A repeated id is dropped, so its first place in the list decides its port.
        if (!seen.insert(id).second) continue;
        auto it = std::ranges::find(keys, id, &KeyItem::id);
        if (it == keys.end()) {
            plan.skipped.push_back({id, port_texts::kNotFound});
        } else if (!usable(*it, now)) {
            plan.skipped.push_back({id, port_texts::kExpired});
        } else {
            candidates.emplace_back(id, running_port(id));
        }
    }

    // Ports the planned keys run on now may lie inside the new block, because those keys will
    // either keep them or give them up.
    std::set<std::uint16_t> own;
    for (const auto& [id, port] : candidates)
        if (port) own.insert(*port);
    // Keys outside the plan keep their ports, both those remembered in settings and those running
    // now. The running pass comes second, so on a shared port the running key is the one named.
    std::map<std::uint16_t, std::int64_t> reserved;
    const Settings settings = this->settings();
    for (const auto& key : keys)
        if (!seen.contains(key.id))
            if (auto port = settings.port_for(key.id)) reserved[*port] = key.id;
    {
        auto running = lock_running();
        for (const auto& [id, rk] : *running)
            if (!seen.contains(id)) reserved[rk.forwarder.port()] = id;
    }

    if (candidates.empty())
        return std::unexpected(AppError("port", "Không có key nào còn hạn để bật cổng."));
    // From here n is at least one, which check_port_block relies on.
    const unsigned n = static_cast<unsigned>(candidates.size());

    std::optional<unsigned> chosen;
    // A start the caller names is taken or refused as a whole; no other start is searched.
    if (start) {
        const auto check = check_port_block(*start, n, reserved, own);
        if (std::holds_alternative<OutOfRange>(check))
            return std::unexpected(AppError("port", "Dải {} cổng phải nằm trong 1024–65535.", n));
        if (auto* r = std::get_if<Reserved>(&check))
            return std::unexpected(AppError("port",
                                            "Cổng {} đang dành cho {}. Hãy chọn cổng bắt đầu khác.",
                                            r->port, holder_label(keys, r->holder)));
        if (auto* u = std::get_if<InUse>(&check)) return std::unexpected(in_use(u->port));
        chosen = *start;
    } else {
        // Without a named start, the block beginning at the lowest port a planned key already runs
        // on is tried first. For example, with own ports 20000 and 20002 and n = 3, the block
        // 20000–20002 passes if 20001 is free, and both running keys stay where they are.
        if (!own.empty() &&
            std::holds_alternative<Passes>(check_port_block(*own.begin(), n, reserved, own)))
            chosen = *own.begin();
        // After a port fails, every start up to it would fail on it as well: go on past it.
        unsigned s = std::max<unsigned>(settings.port_start, kLowestPort);
        // For example, with n = 3 from 20000, if 20001 is busy the next start is 20002, because
        // the blocks starting at 20000 and 20001 both contain 20001. The loop stops once a block
        // would end past 65535.
        while (!chosen && s + n - 1 <= kHighestPort) {
            const auto check = check_port_block(s, n, reserved, own);
            if (std::holds_alternative<Passes>(check))
                chosen = s;
            else if (auto* r = std::get_if<Reserved>(&check))
                s = r->port + 1;
            else if (auto* u = std::get_if<InUse>(&check))
                s = u->port + 1;
            else
                break;
        }
        if (!chosen)
            return std::unexpected(AppError("port", "Không còn dải {} cổng trống liên tiếp.", n));
    }

    plan.start = static_cast<std::uint16_t>(*chosen);
    plan.end = static_cast<std::uint16_t>(*chosen + n - 1);
    // The i-th candidate, in the order ids were first given, gets port start + i.
    for (unsigned i = 0; i < n; ++i) {
        const auto& [id, current] = candidates[i];
        const auto port = static_cast<std::uint16_t>(*chosen + i);
        // running records whether the key ran at planning time. from is set only when the key runs
        // on a different port, so a running key already on its planned port needs neither a bind
        // nor a move.
        PortAssignment a{id, port, std::nullopt, current.has_value()};
        if (current && *current != port) a.from = current;
        plan.assignments.push_back(a);
    }
    return plan;
}

// Carries out a plan in stages. It binds the free planned ports, moves running keys onto them, and
// steps aside the running keys that hold ports other planned keys need. It then binds those ports
// with retries, saves the moved ports and re-enables the system proxy for a moved holder. Last, it
// connects the keys that were not running. The sign-in is read before any await, so a sign-out
// during the work makes connect_key_in refuse.
StateResult<OpenPortsResult> AppState::open_ports(std::vector<std::int64_t> ids,
                                                  std::optional<std::uint16_t> start) {
    const std::uint64_t sign_in = api->sign_in();
    auto planned = plan_ports(ids, start);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    const PortPlan plan = std::move(*planned);
    const auto& executors = runtime().forwarder_executors();

    // Ports that running keys of this plan are about to leave; binding them must wait until their
    // holders have moved off.
    std::set<std::uint16_t> moving;
    for (const auto& a : plan.assignments)
        if (a.running && a.from) moving.insert(*a.from);

    OpenPortsResult result;
    result.start = plan.start;
    result.end = plan.end;
    result.skipped = plan.skipped;

    // First binding: every planned port nobody of ours holds.
    std::map<std::int64_t, ForwarderHandle> fresh;
    std::vector<const PortAssignment*> deferred;
    for (const auto& a : plan.assignments) {
        if (a.running && !a.from) continue; // already on its planned port
        if (moving.contains(a.port)) {
            deferred.push_back(&a);
            continue;
        }
        auto bound = bind_forwarder(executors, a.port, a.port);
        // A failure here ends the call before any running key is touched.
        if (!bound) co_return std::unexpected(in_use(a.port)); // the fresh ones close here
        fresh.emplace(a.key_id, std::move(*bound));
    }

    // Moving the running keys whose planned port was free.
    for (const auto& a : plan.assignments) {
        if (!a.from) continue;
        auto it = fresh.find(a.key_id);
        if (it == fresh.end()) continue;
        ForwarderHandle f = std::move(it->second);
        fresh.erase(it);
        // A key that stopped since planning gets its forwarder back into fresh. Because it ran at
        // planning time it is not connected later, so that forwarder closes when the call returns.
        if (auto back = move_running_key(a.key_id, std::move(f)))
            fresh.emplace(a.key_id, std::move(*back));
    }
    // Freeing the ports other planned keys wait for: their holders step aside to any port.
    for (const auto* a : deferred) {
        if (!a->from) continue;
        // Port 0 lets the system pick any free port. If even that bind fails, the holder stays
        // put, and the deferred bind below keeps retrying against it.
        if (auto aside = bind_forwarder(executors, 0, 0))
            (void)move_running_key(a->key_id, std::move(*aside));
    }
    // Deferred binding.
    for (const auto* a : deferred) {
        // Retries because a port just given up may not be bindable at once.
        auto bound = co_await bind_with_retries(executors, a->port);
        if (bound) {
            if (a->running) {
                if (auto back = move_running_key(a->key_id, std::move(*bound)))
                    fresh.emplace(a->key_id, std::move(*back));
            } else {
                fresh.emplace(a->key_id, std::move(*bound));
            }
            continue;
        }
        // On failure, a moving key is sent back to the old port it gave up. If that also fails, it
        // keeps the stepped-aside port, which the saving step below then records.
        if (a->from) {
            if (auto old = co_await bind_with_retries(executors, *a->from))
                (void)move_running_key(a->key_id, std::move(*old));
        }
        result.failed.push_back({a->key_id, fmt::format("Không mở được cổng {}.", a->port)});
    }

    // Remembering the moved keys.
    std::vector<std::pair<std::int64_t, std::optional<std::uint16_t>>> moved;
    // Compares each key's port now against its old one, not against the plan, so keys left on a
    // stepped-aside port are saved too. A key that stopped has no port; it is logged as none and
    // not saved.
    for (const auto& a : plan.assignments) {
        if (!a.from) continue;
        const auto now_port = running_port(a.key_id);
        if (now_port != a.from) moved.emplace_back(a.key_id, now_port);
    }
    {
        auto s = lock_settings();
        for (const auto& [id, port] : moved)
            if (port) s->ports[key_id_text(id)] = *port;
        // Settings are saved even when no key moved.
        save_settings(*s);
    }
    const std::optional<std::int64_t> holder = *lock_system_proxy_key();
    for (const auto& [id, port] : moved) {
        state_log().info("key {} moved to port {}", id,
                         port ? std::to_string(*port) : std::string("none"));
        // A moved key that holds the system proxy is switched on again at its new port. A failure
        // is reported for that key only, not for the whole call.
        if (holder == id) {
            if (auto on = co_await enable_system_proxy(id); !on)
                result.failed.push_back({id, on.error().message});
        }
        emit_status_changed(id);
    }

    // Connecting the keys that did not run, each on its new forwarder; one save at the end.
    bool connected_any = false;
    // Each connect is told neither to save nor to become the last used key; the single save below
    // covers them all.
    for (const auto& a : plan.assignments) {
        if (a.running) continue;
        auto it = fresh.find(a.key_id);
        if (it == fresh.end()) continue;
        std::optional<ForwarderHandle> preset(std::move(it->second));
        fresh.erase(it);
        connected_any = true;
        auto connected =
            co_await connect_key_in(sign_in, a.key_id, std::nullopt, std::move(preset), false, false);
        // A failed connect is listed with its message; the other keys go on.
        if (!connected) result.failed.push_back({a.key_id, connected.error().message});
    }
    if (connected_any) {
        auto s = lock_settings();
        save_settings(*s);
    }

    // opened lists every planned key that runs after all the steps, with its port at this moment,
    // whatever this call did for it.
    for (const auto& a : plan.assignments)
        if (auto port = running_port(a.key_id)) result.opened.push_back({a.key_id, *port});
    state_log().info("opened ports {}–{} for {} keys", plan.start, plan.end,
                     plan.assignments.size());
    co_return result; // forwarders nobody took close with `fresh`
}

} // namespace qm
