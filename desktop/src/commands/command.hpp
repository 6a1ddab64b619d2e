#pragma once
// What every command shares: its answer, the services its body reaches, and its entry in the
// command table.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "commands/args.hpp"
#include "state/app_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qm {
class AppState;
class Runtime;
} // namespace qm

namespace qm::shell {
class Shell;
}

namespace qm::platform {
class Clipboard;
class UrlOpener;
class FileRevealer;
class KnownFolders;
class Autostart;
class SaveDialog;
} // namespace qm::platform

namespace qm::updater {
struct UpdateContext;
}

namespace qm::commands {

// A charge that failed, whose outcome is kept until the page says it showed it: the error's
// object with the id as `outcomeId`.
struct KeptChargeError {
    AppError error;
    std::uint64_t outcome_id = 0;
};

// A command fails with its AppError (an object for the page) or a bridge failure (a string).
using CommandError = std::variant<AppError, BridgeError, KeptChargeError>;
// The result, in the member order the page expects.
using Outcome = Result<OrderedJson, CommandError>;

// The local API's desktop handle as the commands use it: the managed object `api`.
class LocalApiHandle {
public:
    virtual ~LocalApiHandle() = default;
    // The bearer token; never fails (a new one is made when none can be read).
    virtual std::string token() = 0;
};

// Everything a command body may reach. Built once by the start-up and kept for the whole run;
// asynchronous bodies hold it by reference count.
struct CommandServices {
    shell::Shell* shell = nullptr;
    std::shared_ptr<Runtime> runtime;    // where asynchronous bodies run
    std::shared_ptr<AppState> state;     // managed `state`; none until registered
    std::shared_ptr<LocalApiHandle> api; // managed `api`; none until registered
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::UrlOpener> opener;
    std::shared_ptr<platform::FileRevealer> revealer;
    std::shared_ptr<platform::KnownFolders> known_folders;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::SaveDialog> save_dialog;
    std::shared_ptr<const updater::UpdateContext> update; // none: the update commands fail
    bool update_check_loop = false; // the update check runs at start and on its timer
};

// One call as its body sees it. The managed objects it declares are there (the dispatcher
// answered the call otherwise); its JSON arguments are read by the body, in the table's order.
struct Call {
    Args args;
    std::shared_ptr<const CommandServices> services;
    std::shared_ptr<AppState> state;
    std::shared_ptr<LocalApiHandle> api;
};

enum class RunMode { Sync, Async };

using SyncBody = Outcome (*)(Call& call);
using AsyncBody = boost::asio::awaitable<Outcome> (*)(Call call);

struct CommandSpec {
    std::string_view name;
    RunMode run;
    bool takes_state;
    bool takes_api;
    // The JSON arguments as the page sends them, in reading order: "keyId integer, provinceId
    // integer?" ("?": optional, absent or null means none).
    std::string_view arguments;
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;

    bool has_body() const { return sync || async; }
};

// The 56 commands of the page.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Answers that carry only a kind and a message.
inline std::unexpected<CommandError> app_error(std::string kind, std::string message) {
    return std::unexpected(CommandError(AppError(std::move(kind), std::move(message))));
}
inline std::unexpected<CommandError> bridge_error(BridgeError error) {
    return std::unexpected(CommandError(std::move(error)));
}

} // namespace qm::commands
