#pragma once
// Errors are values: every fallible operation returns a Result whose error says what went wrong.
#include <expected>
#include <string>

namespace qm {

template <class T, class E> using Result = std::expected<T, E>;
using std::unexpected;

// The error of operations whose failure only needs to be told to a person or a log.
struct Failure {
    std::string message;
};

inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure{std::move(message)});
}

} // namespace qm
