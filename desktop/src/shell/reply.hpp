#pragma once
// The answer to one call from the page. Settled exactly once: the first resolve or reject wins,
// and a call whose every Reply copy is dropped unsettled is rejected, so no promise in the page
// ever hangs. Safe to settle from any thread: the answer travels to the main thread by itself.
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "util/json.hpp"

namespace qm::shell {

class Reply {
public:
    // `settle` runs on the main thread with (ok, the value or error as JSON text); `post` moves a
    // function onto the main thread.
    using Settle = std::function<void(bool ok, std::string json)>;
    using Post = std::function<void(std::function<void()>)>;

    Reply(Settle settle, Post post);

    void resolve(const Json& value) const;
    // The page's promise rejects with this value itself (an error object or a plain string).
    void reject(const Json& error) const;
    // Records whose member order is fixed. Constrained, so `nullptr` and text still pick Json.
    template <class T>
        requires std::same_as<std::remove_cvref_t<T>, OrderedJson>
    void resolve(const T& value) const {
        settle_text(true, dump_json(value));
    }
    template <class T>
        requires std::same_as<std::remove_cvref_t<T>, OrderedJson>
    void reject(const T& error) const {
        settle_text(false, dump_json(error));
    }

    bool settled() const;

private:
    void settle_text(bool ok, std::string json) const;

    struct State;
    std::shared_ptr<State> state_;
};

} // namespace qm::shell
