#pragma once
// The one shared state of the application: settings, the cached key list, the running keys, the
// key that holds the system proxy, the service client and the system-proxy control. Every
// command, background task, the tray and the local API reach the keys only through it.
//
// Lock order (checked in test builds): the key-list order lock, the key list, the running keys,
// the settings, the system-proxy key; the key list is never taken while the running keys are
// held. Locks are held for in-memory work and the settings write only, never across co_await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/async_mutex.hpp"
#include "api/records.hpp"
#include "state/app_error.hpp"
#include "state/ip_change_source.hpp"
#include "state/key_views.hpp"
#include "state/notifier.hpp"
#include "state/port_plan.hpp"
#include "state/purchase_outcome.hpp"
#include "state/ranked_mutex.hpp"
#include "state/recovery_arming.hpp"
#include "state/running_key.hpp"
#include "state/runtime.hpp"
#include "state/settings.hpp"
#include "state/tray_view.hpp"
#include "state/ui_events.hpp"
#include "sysproxy/system_proxy_control.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qm {

template <class T> using StateResult = boost::asio::awaitable<Result<T, AppError>>;

// An update found by the last check, kept for installing.
struct PendingUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    Json raw; // the manifest entry as published
};

// (notice kind, key id, expiry text) of the expiry notices already shown.
using ExpiryNotices = std::set<std::tuple<std::string, std::int64_t, std::string>>;

struct AppStateConfig {
    std::filesystem::path data_dir;
    std::filesystem::path log_dir;
    std::string version;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<SystemProxyControl> proxy_control;
    Settings settings = Settings::defaults();
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<UiEvents> events;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<const Clock> clock;     // none: the system clock
    std::shared_ptr<RecoveryArming> arming; // none: this user's entry and a real guardian
    std::optional<std::string> just_updated;
    bool recovered_on_start = false;
};

namespace events {
inline constexpr std::string_view kKeysChanged = "keys-changed";
inline constexpr std::string_view kStatusChanged = "status-changed";
inline constexpr std::string_view kSessionChanged = "session-changed";
inline constexpr std::string_view kSessionExpired = "session-expired";
inline constexpr std::string_view kIpUnhealthy = "ip-unhealthy";
// A purchase or renewal ended unseen: the account it is kept for takes it at its sign-in.
inline constexpr std::string_view kChargesUntold = "charges-untold";
} // namespace events

class AppState : public std::enable_shared_from_this<AppState> {
public:
    static std::shared_ptr<AppState> create(AppStateConfig config);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Read-only after creation.
    const std::filesystem::path data_dir;
    const std::filesystem::path log_dir;
    const std::string version;
    const std::shared_ptr<ApiClient> api;
    const std::shared_ptr<SystemProxyControl> proxy_control;

    Runtime& runtime() const { return *runtime_; }
    const Clock& clock() const { return *clock_; }
    UtcTime now() const { return clock_->now(); }

    // The guarded fields.
    Locked<Settings> lock_settings() { return settings_.lock(); }
    Locked<std::vector<KeyItem>> lock_keys() { return keys_.lock(); }
    Locked<RunningKeys> lock_running() { return running_.lock(); }
    Locked<std::optional<std::int64_t>> lock_system_proxy_key() { return system_proxy_key_.lock(); }
    Locked<std::function<void()>> lock_google_cancel() { return google_cancel_.lock(); }
    Locked<ExpiryNotices> lock_expiry_notices() { return expiry_notices_.lock(); }
    Locked<std::optional<PendingUpdate>> lock_pending_update() { return pending_update_.lock(); }
    Locked<std::optional<std::string>> lock_just_updated() { return just_updated_.lock(); }

    AsyncMutex update_check_lock;
    std::atomic<bool> update_installing{false};
    std::atomic<bool> recovered_on_start{false};

    // --- settings --------------------------------------------------------------------------
    // A copy taken under the settings lock.
    Settings settings();
    // Writes `settings` (held under the caller's settings lock) to the data folder; a failure is
    // logged as "saving settings failed: {}" and the change stays in memory.
    void save_settings(const Settings& settings);
    std::optional<std::uint16_t> remembered_port(std::int64_t key_id);
    std::optional<std::uint64_t> auto_rotate_interval(std::int64_t key_id);

    // --- key list --------------------------------------------------------------------------
    // GET the key list; on success the cache holds it, with provinces carried over to running
    // keys whose upstream the service lists byte for byte. Answers the list the cache holds
    // afterwards (a newer one when a later refresh stored first). Sends no event of the list;
    // a running key whose unknown address the list tells has its status sent.
    StateResult<std::vector<KeyItem>> refresh_keys();
    // From the cache, else after one refresh; "notFound" when the service does not list it.
    StateResult<KeyItem> find_key(std::int64_t id);
    std::optional<KeyItem> cached_key(std::int64_t id);
    std::vector<KeyView> key_views();
    KeyStatus key_status(std::int64_t id);

    // Every change of the cached list takes a ticket before it starts (a refresh: before its
    // service call). A list stores only when no refresh with a later ticket has stored yet, so a
    // slow refresh never hides a newer list; the edits made after it began are applied again on
    // top of it, so an edit never hides a list either. An edit is kept for that (it must own
    // what it uses) and is dropped once a list fetched after it is stored. Both return false
    // when a refresh with a later ticket stored first.
    std::uint64_t take_key_list_ticket();
    bool store_key_list(std::uint64_t ticket, const std::vector<KeyItem>& list);
    bool edit_key_list(std::uint64_t ticket,
                       const std::function<void(std::vector<KeyItem>&)>& edit);

    // --- running keys ----------------------------------------------------------------------
    std::vector<std::int64_t> running_key_ids();

    // Opens the key's port (or keeps the one it runs on), records it as running, then asks the
    // service for its upstream. `preset` is a forwarder the caller bound already; `remember`
    // records the key as the last one used.
    StateResult<KeyStatus> connect_key(std::int64_t id, std::optional<std::int64_t> province_id,
                                       std::optional<ForwarderHandle> preset, bool remember);
    // Gives the system proxy back first when it points at the key, then closes the port.
    StateResult<void> disconnect_key(std::int64_t id);
    // Asks the service for another upstream for a running key, with the service's pace.
    StateResult<KeyStatus> change_ip(std::int64_t id, std::optional<std::int64_t> province_id,
                                     IpChangeSource source);
    // Gives a running key the upstream of the service's answer.
    void update_upstream(std::int64_t id, const ProxyInfo& answer,
                         std::optional<std::string> province_hint);
    // A change whose answer was lost, or a start whose address read failed, leaves the key with
    // no upstream until the service tells its address (a lost change keeps it changing till
    // then): the monitor asks at a growing pace (running_key.hpp); a refresh of the list and a
    // look at the key join the read under way or start one, at most one per key every
    // kFirstAddressRead; a key list asked for afterwards that names the address tells it too.
    // Asking stops when the key stops or another sign-in comes.
    //
    // A look at running key `id` whose address is unknown: joins the read under way, or starts
    // one when the pace allows, and waits for it at most kAddressLookLimit.
    boost::asio::awaitable<void> read_unknown_address(std::int64_t id);
    // read_unknown_address for every running key whose address is unknown, side by side.
    boost::asio::awaitable<void> read_unknown_addresses();
    // Starts, without waiting for them, the reads due at `now`.
    void start_due_address_reads(UtcTime now);
    // Starts a check of the key's exit IP through its own port, without waiting for it.
    void start_ip_check(std::int64_t id);
    // None switches the rotation off; an interval is raised to the key type's minimum.
    KeyStatus set_auto_rotate(std::int64_t id, std::optional<std::uint64_t> interval_secs);

    // --- many ports ------------------------------------------------------------------------
    // Which port each requested key would get, testing the ports; changes nothing.
    Result<PortPlan, AppError> plan_ports(const std::vector<std::int64_t>& ids,
                                          std::optional<std::uint16_t> start);
    // Plans again and carries the plan out: binds, moves running keys, connects the others.
    StateResult<OpenPortsResult> open_ports(std::vector<std::int64_t> ids,
                                            std::optional<std::uint16_t> start);
    // "127.0.0.1:{port}" for each running key among `ids`, once each, in order.
    std::vector<std::string> port_lines(const std::vector<std::int64_t>& ids);
    std::optional<std::uint16_t> running_port(std::int64_t id);
    // Gives a running key `forwarder` in place of its own (same upstream and direct list); the
    // forwarder comes back when the key does not run.
    std::optional<ForwarderHandle> move_running_key(std::int64_t id, ForwarderHandle forwarder);

    // --- the account -----------------------------------------------------------------------
    struct BuyKeyResult {
        std::uint64_t count = 0;           // proxy keys named by the service's reply
        std::vector<std::int64_t> key_ids; // those found in the refreshed list, in its order
    };
    // What the caller of a charge learns besides its outcome.
    struct ChargeReceipt {
        // The window shows the outcome, and says so by its id (charges_shown): until then the
        // outcome is kept for its account, so that a sign-out that comes before the window shows
        // it leaves it for the account's next sign-in. Else the caller is told, and the outcome
        // is kept only when it ends while its account is signed out.
        bool window = false;
        std::int64_t payer = 0;    // the account charged; 0 when nothing was sent
        std::uint64_t outcome = 0; // the id its outcome is kept under; 0 when it is not kept
    };
    // Each charges the account: while a purchase waits for the service another of the same
    // account is refused ("busy"), and so is a second renewal of the same key, whoever sends
    // it (window or local API, this sign-in or one before). A second request would be a second
    // charge, not a retry. A failure that may follow a charge is looked for in the key list,
    // taken just before and again after: found, it is the success; not found where both lists
    // were read, the service's error stands; else the error is `unsure`.
    StateResult<BuyKeyResult> buy_key(std::string key_type, std::uint32_t quantity,
                                      std::uint32_t duration, ChargeReceipt* receipt = nullptr);
    // The reply's `expiredAt` as it came, null when it has none.
    StateResult<Json> renew_key(std::int64_t id, std::uint32_t duration,
                                ChargeReceipt* receipt = nullptr);

    // A purchase or renewal that ended while its account was not the one signed in: nobody saw
    // its outcome, which is kept for that account until the window says it showed it. So is the
    // window's own charge, whose answer may reach the page after its sign-out.
    struct ChargeOutcome {
        std::uint64_t id = 0; // what the window names once it has shown it
        bool renewal = false;
        ChargeVerdict verdict = ChargeVerdict::Unknown;
        std::string key_type; // a purchase's order
        std::uint32_t quantity = 0;
        std::uint32_t duration = 0;
        BuyKeyResult bought;           // a purchase made
        std::int64_t key_id = 0;       // a renewal's key
        Json expired_at;               // a renewal made: its new expiry, null when not known
        std::optional<AppError> error; // not made, or unknown (`unsure`)
    };
    // The outcomes kept for the account signed in, each handed once to a sign-in: one handed to
    // a sign-in that ended before the window showed it is handed to the next. One whose check
    // could not be made is checked now against the key list. Until one is handed to the sign-in
    // of now, that account's next purchase (or renewal of the same key) is refused as waiting to
    // be shown.
    StateResult<std::vector<ChargeOutcome>> take_untold_charges();
    // The window showed these kept outcomes (of whichever account): they are told to nobody again.
    void charges_shown(const std::vector<std::uint64_t>& ids);
    StateResult<void> update_note(std::int64_t id, std::string note);
    // Takes down everything of the session, in order; never fails.
    boost::asio::awaitable<void> logout();

    // --- system proxy ----------------------------------------------------------------------
    // Switches are serialised: on, off, fix and every disconnect's look at the holder.
    StateResult<KeyStatus> enable_system_proxy(std::int64_t id);
    StateResult<void> disable_system_proxy();
    // Like disable, and also switches off any system proxy still pointing at this machine.
    StateResult<void> fix_internet();

    // For the exit: from now on every switch-on fails without touching anything; then waits, at
    // most `limit`, for a switch already holding the switch lock to end, so that what it leaves
    // is seen. False when the wait ran out. Blocks: for the main thread's exit only.
    bool end_system_proxy_switching(std::chrono::milliseconds limit);
    bool system_proxy_switching_ended() const { return system_proxy_ended_.load(); }

    // For the update install, which gives the network back itself before the program is
    // replaced: the lock that serialises the switches, and the logon entry and guardian.
    AsyncMutex& proxy_switch_lock() { return proxy_switch_; }
    RecoveryArming& arming() { return *arming_; }

    // Runs `task` on the runtime without waiting for it; an exception is logged, never lost.
    void spawn(std::string_view what, boost::asio::awaitable<void> task);

    // --- events, tray, notifications -------------------------------------------------------
    void emit_event(std::string_view event, const OrderedJson& payload = nullptr);
    void emit_session_changed(bool signed_in);
    // "status-changed" with the key's status, then the tray's texts.
    void emit_status_changed(std::int64_t id);
    void notify(const std::string& title, const std::string& body);

    // The key the tray and the home screen act on, or none.
    std::optional<std::int64_t> home_key_id();
    // Does nothing until the tray exists.
    void refresh_tray();
    void set_tray_view(std::shared_ptr<TrayView> tray);

private:
    explicit AppState(AppStateConfig& config);

    // Under `proxy_switch_`: gives the user's setting back and clears the records of the holder.
    StateResult<void> switch_off_locked(bool fix);
    // On the blocking pool, before a switch-on writes anything: the logon entry, and a guardian
    // started and watching unless one of ours still is. Best effort, logged.
    void arm_recovery();
    // connect_key for work begun under sign-in `sign_in` (the count ApiClient::sign_in keeps):
    // under another, it opens nothing. `save` false leaves the settings file to the caller.
    StateResult<KeyStatus> connect_key_in(std::uint64_t sign_in, std::int64_t id,
                                          std::optional<std::int64_t> province_id,
                                          std::optional<ForwarderHandle> preset, bool remember,
                                          bool save);
    void key_list_refresh_task_after_change(std::int64_t id);
    // The read under way of key `id`'s unknown address, one started if the pace allows, or none.
    std::shared_ptr<OnceSignal> look_up_address(std::int64_t id);
    // The read `read` of an unknown address, claimed on record `instance` of key `id`, with one
    // try; true when the key's address is known afterwards.
    boost::asio::awaitable<bool> read_claimed_address(std::int64_t id, std::uint64_t instance,
                                                      std::string proxy_key,
                                                      std::shared_ptr<OnceSignal> read);
    // read_claimed_address without waiting for it.
    void spawn_address_read(std::int64_t id, std::uint64_t instance, std::string proxy_key,
                            std::shared_ptr<OnceSignal> read);
    // After a start under sign-in `sign_in` could not read key `id`'s address: the key, running
    // with no address, is left asking for it. False when it has one, or does not run.
    bool leave_address_unread(std::int64_t id, std::uint64_t sign_in);
    // Drops key `id`'s address from the cached list under list ticket `ticket`, as unknown.
    void forget_listed_address(std::uint64_t ticket, std::int64_t id);
    // A list asked for under list ticket `ticket` and sign-in `sign_in` tells the addresses it
    // names of running keys whose address went unknown before it was asked for.
    void settle_listed_addresses(std::uint64_t ticket, std::uint64_t sign_in,
                                 const std::vector<KeyItem>& list);
    // The account signed in under sign-in `under`; "notLoggedIn" once another sign-in came.
    StateResult<std::int64_t> payer_of(std::uint64_t under);
    // The key list fresh from the service, with the account it is of.
    boost::asio::awaitable<AccountKeys> account_keys();
    // An outcome nobody saw, with what its check needs.
    struct UntoldCharge {
        ChargeOutcome outcome;
        AccountKeys before;
        // The sign-in it went to (its own charge's answer, or a take), which the window may still
        // be showing it to; none while nobody was. It holds the account's charges under any other.
        std::optional<std::uint64_t> handed_to;
        bool to_check = false; // its check could not be made then: the next take makes it
    };
    // The sign-in of now when it is `account`'s (the sign-in `under` that sent the charge, or a
    // new one of the same account): only it is shown a charge's answer.
    boost::asio::awaitable<std::optional<std::uint64_t>> sign_in_of(std::int64_t account,
                                                                    std::uint64_t under);
    // Keeps a charge's outcome until the window shows it, and gives its id. One handed to nobody
    // now is kept for the account's next sign-in, which the window is asked to take it for.
    std::uint64_t keep_untold(std::int64_t payer, UntoldCharge charge);
    // The end of a charge sent under sign-in `under` for `payer`: kept when its account is not
    // signed in now, or when the window is shown it; the receipt tells the id.
    boost::asio::awaitable<void> keep_if_untold(std::int64_t payer, std::uint64_t under,
                                                ChargeOutcome& outcome, AccountKeys before,
                                                ChargeReceipt* receipt);
    // store_key_list, also copying out what the cache holds afterwards.
    bool store_listed(std::uint64_t ticket, const std::vector<KeyItem>& list,
                      std::vector<KeyItem>* cached);

    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<UiEvents> events_;
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<RecoveryArming> arming_;
    AsyncMutex proxy_switch_;
    std::atomic<std::uint64_t> next_instance_{1};
    std::atomic<bool> system_proxy_ended_{false}; // set once by the exit

    RankedMutex status_send_{LockRank::StatusSend};
    Guarded<Settings> settings_;
    struct KeyListOrder {
        std::uint64_t listed = 0; // the ticket of the refresh whose list the cache holds
        std::vector<std::pair<std::uint64_t, std::function<void(std::vector<KeyItem>&)>>> edits;
    };
    Guarded<KeyListOrder> key_list_order_{LockRank::KeyListOrder};
    std::atomic<std::uint64_t> next_key_list_ticket_{1};
    Guarded<std::vector<KeyItem>> keys_{LockRank::Keys};
    Guarded<RunningKeys> running_{LockRank::Running};
    Guarded<std::optional<std::int64_t>> system_proxy_key_{LockRank::SystemProxyKey};
    Guarded<std::function<void()>> google_cancel_{LockRank::Leaf};
    Guarded<ExpiryNotices> expiry_notices_{LockRank::Leaf};
    Guarded<std::optional<PendingUpdate>> pending_update_{LockRank::Leaf};
    Guarded<std::optional<std::string>> just_updated_{LockRank::Leaf};
    Guarded<std::shared_ptr<TrayView>> tray_{LockRank::Leaf};
    // Held per account (the service's id of its user): a new sign-in of the same account finds
    // its purchase still waiting, and another account is not held by it.
    struct PurchasesInFlight {
        std::set<std::int64_t> buying;                             // accounts
        std::set<std::pair<std::int64_t, std::int64_t>> renewing; // account, key id
        std::map<std::int64_t, std::vector<UntoldCharge>> untold; // by account, until shown
        std::set<std::int64_t> checking; // accounts whose kept outcomes a take is checking
        std::uint64_t last_id = 0;
        // Whether a kept one not handed to sign-in `now` holds the account's next charge of the
        // kind.
        bool holds_purchase(std::int64_t account, std::uint64_t now) const;
        bool holds_renewal(std::int64_t account, std::int64_t key, std::uint64_t now) const;
    };
    Guarded<PurchasesInFlight> purchases_{LockRank::Leaf};
};

} // namespace qm
