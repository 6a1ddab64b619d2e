/*
 * Turns one invoke from the page into exactly one answer. dispatch builds the Call and refuses
 * with a bridge string when a managed object the entry needs is not registered. Otherwise it runs
 * a synchronous body inline, or spawns the asynchronous one on the runtime, whose completion
 * handler answers or reports a thrown exception. answer maps the three CommandError kinds to what
 * the page receives. bind_commands registers one dispatch closure per usable entry.
 */
#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/shell.hpp"
#include "state/runtime.hpp"

namespace qm::commands {
namespace {

spdlog::logger& logs() {
    // The function-local static fetches the logger once, on first use.
    static spdlog::logger& logger = qm::logger("commands");
    return logger;
}

// This is used on the completion handler's non-null exception_ptr. catch(...) covers anything
// thrown that does not derive from std::exception.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

BridgeError not_managed(std::string_view field, std::string_view command) {
    return {fmt::format("state not managed for field `{}` on command `{}`. You must call "
                        "`.manage()` before using this command",
                        field, command)};
}

void answer(const shell::Reply& reply, const Outcome& outcome) {
    if (outcome) {
        reply.resolve(*outcome);
        return;
    }
    if (const auto* error = std::get_if<AppError>(&outcome.error())) {
        reply.reject(to_json(*error));
    } else if (const auto* kept = std::get_if<KeptChargeError>(&outcome.error())) {
        // A kept charge rejects with the AppError object plus its `outcomeId`, so the page can
        // hand the id back later.
        OrderedJson body = to_json(kept->error);
        body["outcomeId"] = kept->outcome_id;
        reply.reject(body);
    } else {
        // A bridge failure goes out as a bare JSON string, not an object.
        reply.reject(Json(std::get<BridgeError>(outcome.error()).text));
    }
}

void dispatch(const CommandSpec& spec, const Json& payload, shell::Reply reply,
              std::shared_ptr<const CommandServices> services) {
    // state and api start null and are filled only for entries that declare them.
    Call call{Args(spec.name, payload), services, nullptr, nullptr};
    if (spec.takes_state) {
        call.state = services->state;
        if (!call.state) return answer(reply, bridge_error(not_managed("state", spec.name)));
    }
    if (spec.takes_api) {
        call.api = services->api;
        if (!call.api) return answer(reply, bridge_error(not_managed("api", spec.name)));
    }
    if (spec.sync) return answer(reply, spec.sync(call));
    // An entry with no async body, or no runtime, is answered "command {name} is not available".
    if (!spec.async || !services->runtime)
        return answer(reply, bridge_error({fmt::format("command {} is not available", spec.name)}));

    boost::asio::co_spawn(
        services->runtime->executor(), spec.async(std::move(call)),
        [reply = std::move(reply), name = spec.name](std::exception_ptr error, Outcome outcome) {
            if (error) {
                // One record per failed task; the page still gets its answer.
                const auto text = exception_text(error);
                logs().error("command {} failed: {}", name, text);
                reply.reject(Json(fmt::format("command {} failed: {}", name, text)));
                return;
            }
            answer(reply, outcome);
        });
}

void bind_commands(shell::Shell& shell, std::shared_ptr<const CommandServices> services) {
    for (const CommandSpec& spec : command_table()) {
        // Local API entries are bound even without a body, so the page gets the not-managed or
        // not-available text.
        if (!spec.has_body() && !spec.takes_api) continue;
        // `&spec` points into the static table; every closure shares the same services.
        shell.bind(std::string(spec.name), [&spec, services](const Json& args, shell::Reply reply) {
            dispatch(spec, args, std::move(reply), services);
        });
    }
}

} // namespace qm::commands
