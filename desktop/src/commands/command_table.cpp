/*
 * Holds the fixed table of the page's 56 commands and the two lookups over it. Each entry gives
 * the name and whether the body runs inline or as a runtime task. It also says which managed
 * objects the dispatcher must find before calling the body, and carries a readable summary of the
 * JSON arguments and the body pointer. The table is a static array, so the view command_table
 * returns stays valid for the whole run. bind_commands relies on this when it captures entries by
 * reference.
 */
#include <algorithm>
#include <array>

#include "commands/bodies.hpp"
#include "commands/command.hpp"

namespace qm::commands {
namespace {

// The one-letter aliases keep each row short. An S row fills `sync` and an A row fills `async`.
constexpr auto S = RunMode::Sync;
constexpr auto A = RunMode::Async;

// name, run, state, api, JSON arguments, body. Commands without a body yet are not bound.
const std::array<CommandSpec, 56> kCommands = {{
    {"logout", A, true, false, "", nullptr, logout},
    {"app_info", S, true, false, "", app_info},
    {"get_user", A, true, false, "", nullptr, get_user},
    {"get_keys", A, true, false, "refresh boolean", nullptr, get_keys},
    {"auth_google", A, true, false, "", nullptr, auth_google},
    {"get_pricing", A, true, false, "", nullptr, get_pricing},
    {"redeem_gift", A, true, false, "code text", nullptr, redeem_gift},
    {"update_note", A, true, false, "keyId integer, note text", nullptr, update_note},
    {"connect_key", A, true, false, "keyId integer, provinceId integer?, systemProxy boolean",
     nullptr, connect_key},
    {"home_key_id", S, true, false, "", home_key_id},
    {"export_logs", S, true, false, "", export_logs},
    {"update_check", A, true, false, "", nullptr, update_check},
    {"auth_api_key", A, true, false, "apiKey text", nullptr, auth_api_key},
    {"get_deposits", A, true, false, "page u32", nullptr, get_deposits},
    {"fix_internet", A, true, false, "", nullptr, fix_internet},
    {"export_ports", A, true, false, "keyIds integers", nullptr, export_ports},
    {"get_settings", S, true, false, "", get_settings},
    {"reset_bypass", S, true, false, "", reset_bypass},
    {"auth_register", A, true, false, "email text, password text, showName text?, refCode text?",
     nullptr, auth_register},
    {"get_provinces", A, true, false, "", nullptr, get_provinces},
    {"get_bank_info", A, true, false, "", nullptr, get_bank_info},
    {"save_settings", A, true, false, "patch SettingsPatch", nullptr, save_settings},
    {"open_external", S, false, false, "url text", open_external},
    {"update_pending", S, true, false, "", update_pending},
    {"update_install", A, true, false, "", nullptr, update_install},
    {"activate_phone", A, true, false, "phone text", nullptr, activate_phone},
    {"disconnect_key", A, true, false, "keyId integer", nullptr, disconnect_key},
    {"install_helper", A, false, false, "", nullptr, install_helper},
    {"local_api_info", A, true, true, "", nullptr, local_api_info},
    {"auth_verify_otp", A, true, false, "identifier text, code text, refCode text?", nullptr,
     auth_verify_otp},
    {"set_auto_rotate", S, true, false, "keyId integer, seconds u64?", set_auto_rotate},
    {"auth_login_phone", A, true, false, "phone text, forceResend boolean", nullptr,
     auth_login_phone},
    {"set_system_proxy", A, true, false, "keyId integer?", nullptr, set_system_proxy},
    {"auth_cancel_google", S, true, false, "", auth_cancel_google},
    {"auth_login_password", A, true, false, "identifier text, password text, totp text?", nullptr,
     auth_login_password},
    {"auth_reset_password", A, true, false, "email text, otp text, newPassword text", nullptr,
     auth_reset_password},
    {"local_api_configure", A, true, true, "patch LocalApiPatch", nullptr, local_api_configure},
    {"local_api_open_docs", A, true, true, "", nullptr, local_api_open_docs},
    {"auth_forgot_password", A, true, false, "email text", nullptr, auth_forgot_password},
    {"local_api_copy_token", A, false, true, "", nullptr, local_api_copy_token},
    {"activate_phone_verify", A, true, false, "phone text, code text", nullptr,
     activate_phone_verify},
    {"renew_key", A, true, false, "keyId integer, duration u32", nullptr, renew_key},
    {"take_charge_outcomes", A, true, false, "", nullptr, take_charge_outcomes},
    {"charges_shown", S, true, false, "ids integers", charges_shown},
    {"change_ip", A, true, false, "keyId integer, provinceId integer?", nullptr, change_ip},
    {"copy_text", S, true, false, "kind CopyKind, keyId integer?", copy_text},
    {"buy_key", A, true, false, "keyType text, quantity u32, duration u32", nullptr, buy_key},
    {"key_status", S, true, false, "keyId integer", key_status},
    {"all_status", S, true, false, "", all_status},
    {"recheck_ip", S, true, false, "keyId integer", recheck_ip},
    {"test_proxy", A, true, false, "keyId integer", nullptr, test_proxy},
    {"plan_ports", S, true, false, "keyIds integers, startPort u16?", plan_ports},
    {"open_ports", A, true, false, "keyIds integers, startPort u16?", nullptr, open_ports},
    {"copy_ports", S, true, false, "keyIds integers", copy_ports},
    {"local_api_regenerate_token", A, true, true, "", nullptr, local_api_regenerate_token},
    {"local_api_reveal_token", A, false, true, "", nullptr, local_api_reveal_token},
}};

} // namespace

// The span covers every entry, whether or not it has a body; callers filter with has_body.
std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    // The projection compares the string_views by content and the first match wins, so names must
    // stay unique or the later row is hidden. An unknown name gives nullptr.
    auto it = std::ranges::find(kCommands, name, &CommandSpec::name);
    // A pointer into the static array stays valid for the program's whole run.
    return it == kCommands.end() ? nullptr : &*it;
}

} // namespace qm::commands
