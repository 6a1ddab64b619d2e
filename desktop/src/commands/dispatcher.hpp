#pragma once
// The one way from the page's invoke to a command body: the name picks the table entry, the
// managed objects are checked, a synchronous body runs at once on the main thread, an
// asynchronous one runs as a task on the runtime; every call is answered exactly once.
#include <memory>

#include "commands/command.hpp"
#include "shell/reply.hpp"

namespace qm::commands {

// Binds each command that has a body, and the local API's commands (which answer the
// not-managed text until the local API is registered). Main thread.
void bind_commands(shell::Shell& shell, std::shared_ptr<const CommandServices> services);

// Runs one call of `spec` with the page's argument object.
void dispatch(const CommandSpec& spec, const Json& payload, shell::Reply reply,
              std::shared_ptr<const CommandServices> services);

// "state not managed for field `state` on command `x`. You must call `.manage()` ..."
BridgeError not_managed(std::string_view field, std::string_view command);

// Sends an outcome to the page: the value, an AppError object, or a bridge string.
void answer(const shell::Reply& reply, const Outcome& outcome);

} // namespace qm::commands
