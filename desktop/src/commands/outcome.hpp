#pragma once
// Turning a body's typed answer into the dispatcher's outcome.
#include "commands/command.hpp"

namespace qm::commands {

inline Outcome to_outcome(Result<OrderedJson, AppError> answer) {
    if (!answer) return std::unexpected(CommandError(std::move(answer.error())));
    return std::move(*answer);
}

// Sign-in replies are the service's objects, whose members go out in name order.
inline Outcome to_outcome(Result<Json, AppError> answer) {
    if (!answer) return std::unexpected(CommandError(std::move(answer.error())));
    return OrderedJson(std::move(*answer));
}

} // namespace qm::commands
