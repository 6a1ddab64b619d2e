/*
 * Declares the body of each command the table binds, in the two shapes the table can hold. A body
 * that takes `Call&` runs synchronously and returns its Outcome at once. A body that takes `Call`
 * by value is a coroutine that owns its call for the whole task on the runtime. Each declaration
 * must match SyncBody or AsyncBody exactly to fit the table's sync or async slot. Two JSON
 * builders for the port plan and the settings screen are declared alongside.
 */
#pragma once
// The bodies of the commands built so far; the table names them.
#include "commands/command.hpp"

namespace qm {
// A forward declaration is enough, because the builders below take these types only by reference.
struct PortPlan;
class AppState;
} // namespace qm

namespace qm::commands {

// Synchronous bodies get the call by reference: they finish before dispatch returns, so the Call
// on dispatch's stack outlives them.
Outcome app_info(Call& call);
Outcome update_pending(Call& call);
// Asynchronous bodies take the Call by value: the dispatcher moves it into the coroutine, which
// keeps the Args and the shared services alive after dispatch has returned.
boost::asio::awaitable<Outcome> update_check(Call call);
boost::asio::awaitable<Outcome> update_install(Call call);
Outcome home_key_id(Call& call);
Outcome key_status(Call& call);
Outcome all_status(Call& call);
Outcome set_auto_rotate(Call& call);
Outcome recheck_ip(Call& call);
Outcome plan_ports(Call& call);
Outcome copy_text(Call& call);
Outcome export_logs(Call& call);
Outcome open_external(Call& call);
boost::asio::awaitable<Outcome> local_api_reveal_token(Call call);
boost::asio::awaitable<Outcome> local_api_copy_token(Call call);
Outcome get_settings(Call& call);
Outcome reset_bypass(Call& call);
boost::asio::awaitable<Outcome> save_settings(Call call);
boost::asio::awaitable<Outcome> local_api_info(Call call);
boost::asio::awaitable<Outcome> local_api_configure(Call call);
boost::asio::awaitable<Outcome> local_api_regenerate_token(Call call);
boost::asio::awaitable<Outcome> local_api_open_docs(Call call);

// Sign-in.
boost::asio::awaitable<Outcome> auth_login_phone(Call call);
boost::asio::awaitable<Outcome> auth_login_password(Call call);
boost::asio::awaitable<Outcome> auth_verify_otp(Call call);
boost::asio::awaitable<Outcome> auth_register(Call call);
boost::asio::awaitable<Outcome> auth_forgot_password(Call call);
boost::asio::awaitable<Outcome> auth_reset_password(Call call);
boost::asio::awaitable<Outcome> activate_phone(Call call);
boost::asio::awaitable<Outcome> activate_phone_verify(Call call);
boost::asio::awaitable<Outcome> auth_api_key(Call call);
boost::asio::awaitable<Outcome> auth_google(Call call);
// This body is synchronous, so it runs on the main thread, which is where cancel_google_sign_in
// must be called.
Outcome auth_cancel_google(Call& call);

// Account, prices, top-up.
boost::asio::awaitable<Outcome> get_user(Call call);
boost::asio::awaitable<Outcome> get_pricing(Call call);
boost::asio::awaitable<Outcome> get_provinces(Call call);
boost::asio::awaitable<Outcome> get_bank_info(Call call);
boost::asio::awaitable<Outcome> get_deposits(Call call);
boost::asio::awaitable<Outcome> redeem_gift(Call call);

// The key table.
boost::asio::awaitable<Outcome> get_keys(Call call);
boost::asio::awaitable<Outcome> connect_key(Call call);
boost::asio::awaitable<Outcome> disconnect_key(Call call);
boost::asio::awaitable<Outcome> change_ip(Call call);
boost::asio::awaitable<Outcome> set_system_proxy(Call call);
boost::asio::awaitable<Outcome> fix_internet(Call call);
boost::asio::awaitable<Outcome> install_helper(Call call);
boost::asio::awaitable<Outcome> test_proxy(Call call);

// The account's keys, many ports, port lists, sign-out.
boost::asio::awaitable<Outcome> logout(Call call);
boost::asio::awaitable<Outcome> update_note(Call call);
boost::asio::awaitable<Outcome> open_ports(Call call);
boost::asio::awaitable<Outcome> buy_key(Call call);
boost::asio::awaitable<Outcome> renew_key(Call call);
boost::asio::awaitable<Outcome> take_charge_outcomes(Call call);
// The synchronous partner of take_charge_outcomes: the page sends the outcome ids it has shown,
// and the kept charge failures are held only until then.
Outcome charges_shown(Call& call);
boost::asio::awaitable<Outcome> export_ports(Call call);
Outcome copy_ports(Call& call);


// {start, end, assignments [{keyId, port, from, running}], skipped [{keyId, reason}]}.
OrderedJson port_plan_json(const PortPlan& plan);

// The settings as the settings screen shows them: 12 members, `autostart` as the system has it.
OrderedJson settings_for_ui(AppState& state, const platform::Autostart& autostart);

} // namespace qm::commands
