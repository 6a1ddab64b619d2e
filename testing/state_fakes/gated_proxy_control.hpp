#pragma once
// A system-proxy control that passes every call to a real one, and can hold the next apply or
// restore at a gate (before it runs) until the test lets it through: what runs meanwhile is what
// a switch under way meets.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sysproxy/system_proxy_control.hpp"

namespace qm::testing {

class GatedProxyControl final : public SystemProxyControl {
public:
    enum class Step { Apply, Restore };

    explicit GatedProxyControl(std::shared_ptr<SystemProxyControl> inner)
        : inner_(std::move(inner)) {}

    // The next call of `step` waits at the gate.
    void hold(Step step) {
        std::lock_guard lock(mutex_);
        held_step_ = step;
        holding_ = true;
        arrived_ = false;
    }
    // Whether the held call has reached the gate; waits at most `limit` (a hang limit).
    bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

    Result<void, SysProxyError> apply(const ProxyConfig& config) override {
        pass(Step::Apply);
        return inner_->apply(config);
    }
    Result<RestoreOutcome, SysProxyError> restore() override {
        pass(Step::Restore);
        return inner_->restore();
    }
    Result<RestoreOutcome, SysProxyError> restore_and_clear() override {
        pass(Step::Restore);
        return inner_->restore_and_clear();
    }
    bool has_recovery() const override { return inner_->has_recovery(); }
    bool supported() const override { return inner_->supported(); }

private:
    void pass(Step step) {
        std::unique_lock lock(mutex_);
        if (!holding_ || step != held_step_ || arrived_) return;
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }

    std::shared_ptr<SystemProxyControl> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Step held_step_ = Step::Apply;
    bool holding_ = false;
    bool arrived_ = false;
};

} // namespace qm::testing
