/*
 * Keeps the settle-once state that every copy of a Reply shares. The first finish wins through an
 * atomic exchange, and its settle function is posted to the main thread. If the last copy drops
 * the State unsettled, the destructor rejects the call with a fixed message.
 */
#include "shell/reply.hpp"

#include <atomic>

namespace qm::shell {

struct Reply::State {
    Settle settle;
    Post post;
    std::atomic<bool> done{false};

    void finish(bool ok, std::string json) {
        // exchange returns the old flag, so only one caller, on any thread, gets past this line.
        if (done.exchange(true)) return;
        post([settle = std::move(settle), ok, json = std::move(json)]() mutable {
            settle(ok, std::move(json));
        });
    }

    ~State() {
        if (!done.load()) finish(false, dump_json(Json("the command ended without an answer")));
    }
};

Reply::Reply(Settle settle, Post post)
    : state_(std::make_shared<State>(std::move(settle), std::move(post))) {}

void Reply::resolve(const Json& value) const {
    settle_text(true, dump_json(value));
}

void Reply::reject(const Json& error) const {
    settle_text(false, dump_json(error));
}

void Reply::settle_text(bool ok, std::string json) const {
    state_->finish(ok, std::move(json));
}

bool Reply::settled() const {
    return state_->done.load();
}

} // namespace qm::shell
