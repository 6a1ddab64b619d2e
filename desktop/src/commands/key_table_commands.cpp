// The key table's asynchronous commands: the arguments, then the bodies of keys.hpp.
#include "commands/bodies.hpp"
#include "commands/keys.hpp"
#include "commands/outcome.hpp"
#include "state/app_state.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

// QM_READ declares `name` from an argument reader's result and leaves the coroutine with a bridge
// error when the result holds none. It can be used only inside a coroutine because it uses
// co_return, and the value stays wrapped, so later lines dereference it.
#define QM_READ(name, expression)                                                                  \
    auto name = (expression);                                                                      \
    if (!name) co_return bridge_error(std::move(name.error()))

// Each command takes its Call by value: a coroutine keeps reference parameters as references, and
// those could dangle after the first suspension.
boost::asio::awaitable<Outcome> get_keys(Call call) {
    QM_READ(refresh, call.args.boolean("refresh"));
    // The refresh flag decides whether key_rows may answer from the cached list.
    co_return to_outcome(co_await key_rows(*call.state, *refresh));
}

boost::asio::awaitable<Outcome> connect_key(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    QM_READ(province, call.args.optional_integer("provinceId"));
    QM_READ(system_proxy, call.args.boolean("systemProxy"));
    co_return to_outcome(co_await connect(*call.state, *id, *province, *system_proxy));
}

boost::asio::awaitable<Outcome> disconnect_key(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    co_return to_outcome(co_await disconnect(*call.state, *id));
}

boost::asio::awaitable<Outcome> change_ip(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    QM_READ(province, call.args.optional_integer("provinceId"));
    co_return to_outcome(co_await change_ip_now(*call.state, *id, *province));
}

boost::asio::awaitable<Outcome> set_system_proxy(Call call) {
    // An absent keyId gives an empty optional, which switch_system_proxy reads as turning the
    // system proxy off.
    QM_READ(id, call.args.optional_integer("keyId"));
    co_return to_outcome(co_await switch_system_proxy(*call.state, *id));
}

boost::asio::awaitable<Outcome> fix_internet(Call call) {
    co_return to_outcome(co_await fix_connection(*call.state));
}

boost::asio::awaitable<Outcome> install_helper(Call call) {
    // Overload resolution on the Runtime argument picks the install_helper in keys.hpp; the
    // command does not call itself.
    co_return to_outcome(co_await install_helper(*call.services->runtime));
}

boost::asio::awaitable<Outcome> test_proxy(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    co_return to_outcome(co_await test_proxy(*call.state, *id));
}

#undef QM_READ

} // namespace qm::commands
